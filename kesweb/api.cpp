// The console's HTTP routes: the page's files, the JSON API the page stands on (and any
// other front end may use: /api/openapi.json), and /metrics.
//
// Every change (POST, PUT) wants a session of the operator role, its CSRF token in the
// X-CSRF-Token header and a JSON body; what it sends the daemon is checked here first,
// so that a request that could not be right never reaches the socket. Every change is
// logged with the operator's name.
#include "kesweb/kesweb.h"

#include "platform/kestutil/kestutil.h"
#include "webpackets/web_fields.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kest::console {

namespace {

using Json = nlohmann::ordered_json;
// The name is shared by login, which sets the cookie, cookie_token, which looks for it, and
// logout, which clears it. A changed name makes browsers that are logged in appear without a
// session.
constexpr const char *COOKIE = "kesweb_session";
// Counted in bytes by query. The message of its 400 spells the 64 out, so the two change together.
constexpr size_t SEARCH_MAX = 64;
constexpr size_t PER_PAGE_MAX = 1000;

// One line without indentation, non-ASCII left as it is. The replace handler matters: by default
// dump throws on bytes that are not valid UTF-8, and one such byte in a text passed on from
// elsewhere would turn a whole answer into a 500. Here it becomes the replacement character.
std::string dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void send_json(httplib::Response &res, int status, const Json &body)
{
    res.status = status;
    res.set_content(dump(body), "application/json");
}

// The one shape of a failure: {"error": why}. Helpers that return nothing have already called
// this, so their callers just return; answering again would overwrite the reason.
void send_error(httplib::Response &res, int status, const std::string &why)
{
    send_json(res, status, Json{{"error", why}});
}

// Walks the Cookie header pair by pair. With "a=1; kesweb_session=abc" the first piece is "a=1",
// which does not match; the second loses its leading space, matches "kesweb_session=" and gives
// "abc". The first match wins, and no match gives an empty token.
std::string cookie_token(const httplib::Request &req)
{
    const std::string cookies = req.get_header_value("Cookie");
    const std::string want = std::string(COOKIE) + "=";
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::string_view c(cookies.data() + at, end - at);
        while (!c.empty() && c.front() == ' ')
            c.remove_prefix(1);
        // The wanted text includes the "=", so a cookie whose name merely starts the same, such as
        // kesweb_session2, is passed over.
        if (c.substr(0, want.size()) == want)
            return std::string(c.substr(want.size()));
        at = end + 1;
    }
    return "";
}

// sodium_memcmp compares in a time that does not depend on where the texts differ, but it needs
// equal lengths, so the sizes are compared first. Two empty texts count as different: a request
// without the header reads as "" and must not match a token that happens to be empty.
bool same_secret(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A text an operator typed that goes into a request text: printable, and no "DELIM",
// which would split it into fields of the daemon's.
bool plain_text(std::string_view t)
{
    // The bytes are taken as unsigned, so those of UTF-8 letters (0x80 and up) pass; as signed
    // chars they would be negative and fall under 0x20.
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f)
            return false;
    return t.find(GUI_DELIM) == std::string_view::npos;
}

// A guest's key from the URL: a MAC (colons or dashes) in its canonical text, or a dotted
// quad. false when it is neither.
bool guest_key(const std::string &text, std::string *key, bool *is_mac)
{
    uint32_t ip = 0;
    // The address is tried first and written back from its number, so the key sent on is the text
    // ipconvert makes and not the one typed. The buffer's 16 bytes fit the longest dotted quad, 15
    // characters, and its terminator.
    if (kest::parse_ipv4(text.c_str(), &ip) == 1) {
        char buf[16];
        *key = ipconvert(ip, buf);
        *is_mac = false;
        return true;
    }
    // Six pairs of digits and five separators make 17. The loop below indexes up to text[16]
    // without further checks, so this test has to come first.
    if (text.size() != 17)
        return false;
    unsigned char mac[6];
    for (size_t i = 0; i < 6; ++i) {
        // Pair i starts at 3 * i and its separator stands at 3 * i + 2: for i = 1 the digits are
        // at 3 and 4, the separator at 5. The last pair has none. Each separator is judged by
        // itself, so a mix of colons and dashes is taken too.
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-')
            return false;
        // Both digits are checked before std::stoi sees them, since it would accept a sign or a
        // leading space and throws where it finds no number.
        if (!isxdigit(static_cast<unsigned char>(text[i * 3])) ||
            !isxdigit(static_cast<unsigned char>(text[i * 3 + 1])))
            return false;
        mac[i] = static_cast<unsigned char>(std::stoi(text.substr(i * 3, 2), nullptr, 16));
    }
    char buf[18];
    btom(mac, buf);
    *key = buf;
    *is_mac = true;
    return true;
}

// A whole number of a JSON member, a number or a text of digits, within [lo, hi].
bool json_whole(const Json &v, int64_t lo, int64_t hi, int64_t *out)
{
    // On failure *out is left alone, which callers use: a default they put there beforehand
    // outlives a refused value. A number with a fraction is refused even when it is whole in
    // value, as 3.0 is no integer to the JSON library.
    int64_t n = 0;
    if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else if (v.is_string()) {
        const std::string t = v.get<std::string>();
        char *end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so a value left
        // by an earlier call would make a good number look bad. *end tells whether the whole text
        // was used: "12a" stops at the "a" and is refused.
        errno = 0;
        n = strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0' || errno != 0)
            return false;
    } else {
        return false;
    }
    if (n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

// The JSON value of a record's member, as keshook --json prints it.
Json field_json(const unsigned char *rec, const kest::web::RecordField &f)
{
    // The 64-bit members have a reader of their own, so they are picked out before the general
    // test for numbers.
    if (f.show == kest::web::Show::U64)
        return kest::web::field_u64(rec, f);
    if (kest::web::is_number(f.show))
        return kest::web::field_number(rec, f);
    return kest::web::field_text(rec, f);
}

// The members come out in the order of fields, as Json is the ordered kind. rec must really be a
// record of the layout that fields describe; nothing here can tell, so guest checks the answer's
// type first.
Json record_json(const unsigned char *rec, std::span<const kest::web::RecordField> fields)
{
    Json out = Json::object();
    for (const auto &f : fields)
        out[f.name] = field_json(rec, f);
    return out;
}

// A report's items as an object: numbers as numbers (health counters, settings), the rest
// as text; a key sent twice keeps its last value, as keshook --json does.
Json items_json(const std::vector<std::pair<std::string, std::string>> &items)
{
    Json out = Json::object();
    for (const auto &[k, v] : items) {
        int64_t n = 0;
        const char *b = v.data(), *e = b + v.size();
        // from_chars has to use the whole text for the value to count as a number: "42" becomes
        // 42, while "42 s", "+42" and a number too large for 64 bits stay texts. An empty value
        // stays a text as well.
        auto [at, ec] = std::from_chars(b, e, n);
        if (b != e && ec == std::errc() && at == e)
            out[k] = n;
        else
            out[k] = v;
    }
    return out;
}

// Holds nothing but the reference to the Console. One object serves all the routes, and httplib
// runs handlers on several threads, so whatever belongs to a single request is kept in locals; a
// member added here would be shared between requests.
struct Api {
    Console &c;

    // ------------------------------------------------------------ sessions

    // The session of the request, or an answer (401, 403) and nothing. change: the request
    // changes something, and needs the operator role (unless viewer_may), its CSRF token
    // and a JSON body.
    std::optional<Session> who(const httplib::Request &req, httplib::Response &res, bool change,
                               bool viewer_may = false)
    {
        // The checks go from who is asking to what they may do: no session is a 401, then for a
        // change a wrong token is a 403, then a viewer is a 403. Reads stop after the first. The
        // body is not looked at here; act and set_backups call body() once this has passed.
        std::optional<Session> s = c.gate->session(cookie_token(req));
        if (!s) {
            send_error(res, 401, "log in first (POST /api/login)");
            return std::nullopt;
        }
        if (!change)
            return s;
        if (!same_secret(req.get_header_value("X-CSRF-Token"), s->csrf)) {
            send_error(res, 403, "the X-CSRF-Token header does not carry this session's token");
            return std::nullopt;
        }
        if (!viewer_may && s->role != Role::Operator) {
            send_error(res, 403, "changes need the operator role; " + s->name + " is a viewer");
            return std::nullopt;
        }
        return s;
    }

    // The JSON body of a change, or a 400 and nothing.
    std::optional<Json> body(const httplib::Request &req, httplib::Response &res)
    {
        // Only the start of the header is compared, so "application/json; charset=utf-8" passes
        // and a missing header does not.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            send_error(res, 400, "the body must be JSON, sent as Content-Type: application/json");
            return std::nullopt;
        }
        // The third argument turns exceptions off: text that does not parse comes back as a
        // discarded value and is answered with a 400 instead of reaching guarded as a 500. Arrays
        // and bare values are refused too, since callers look members up by name.
        Json j = Json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            send_error(res, 400, "the body is no JSON object");
            return std::nullopt;
        }
        return j;
    }

    // Called by act and set_backups once the request has gone to the daemon, with "done",
    // "refused" or "no answer". A request turned away by the checks before that is not logged
    // here.
    void audit(const Session &s, const httplib::Request &req, const std::string &what,
               const std::string &outcome)
    {
        kest::log(LOG_NOTICE, "kesweb: operator %s at %s: %s: %s", s.name.c_str(),
                  req.remote_addr.c_str(), what.c_str(), outcome.c_str());
    }

    void login(const httplib::Request &req, httplib::Response &res)
    {
        Json j = Json::parse(req.body, nullptr, false);
        // The order of the tests counts: a member is looked at only after the value is known to be
        // an object that contains it, and its type is checked because the conversion to
        // std::string below throws on anything but a text.
        if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() ||
            !j.contains("password") || !j["password"].is_string()) {
            send_error(res, 400, "the body is {\"name\": TEXT, \"password\": TEXT}");
            return;
        }
        const std::string name = j["name"], password = j["password"];
        std::string token;
        Session s;
        int retry = 0;
        // The gate fills what belongs to its verdict: retry is used for Limited, token and s for
        // Done. Neither the password nor the name that was tried is written to the log when a
        // login fails.
        switch (c.gate->login(req.remote_addr, name, password, &token, &s, &retry)) {
        case Gate::Login::Limited:
            // The wait is given twice, as the standard header for HTTP clients and as retryAfter
            // in the body for the page.
            res.set_header("Retry-After", std::to_string(retry));
            send_json(res, 429,
                      Json{{"error", "too many failed logins from this address: try again in " +
                                         std::to_string(retry) + " seconds"},
                           {"retryAfter", retry}});
            kest::log(LOG_WARNING,
                      "kesweb: login from %s refused: the limit of failed logins is reached",
                      req.remote_addr.c_str());
            return;
        case Gate::Login::Wrong:
            kest::log(LOG_WARNING, "kesweb: failed login from %s", req.remote_addr.c_str());
            send_error(res, 401, "wrong name or password");
            return;
        case Gate::Login::Done: break;
        }
        // The session token travels only in this HttpOnly cookie, which scripts cannot read. The
        // CSRF token goes the other way, in the JSON answer, so that the page's script can send it
        // back in X-CSRF-Token.
        std::string cookie =
            std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
        // Browsers do not send a Secure cookie back over plain HTTP, so setting it without TLS
        // would make each login seem to be forgotten at once.
        if (c.settings.tls())
            cookie += "; Secure";
        res.set_header("Set-Cookie", cookie);
        kest::log(LOG_NOTICE, "kesweb: operator %s logged in from %s", s.name.c_str(),
                  req.remote_addr.c_str());
        send_json(res, 200, Json{{"name", s.name}, {"role", role_name(s.role)}, {"csrf", s.csrf}});
    }

    // Counted as a change, so the CSRF token is needed and another site cannot log the operator
    // out; viewers may do it as well. The body is not read.
    void logout(const httplib::Request &req, httplib::Response &res)
    {
        auto s = who(req, res, true, true);
        if (!s)
            return;
        // The session is ended at the gate first, so the token is of no use even if the browser
        // keeps it. The expired cookie then repeats the name and Path of the one login set, as a
        // browser replaces a cookie only when these agree. s is a copy and still holds the name
        // for the log.
        c.gate->logout(cookie_token(req));
        res.set_header("Set-Cookie",
                       std::string(COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
        kest::log(LOG_NOTICE, "kesweb: operator %s logged out", s->name.c_str());
        send_json(res, 200, Json{{"done", true}});
    }

    // Gives a page that was reloaded its CSRF token back: the cookie survives a reload, the
    // script's variables do not.
    void session(const httplib::Request &req, httplib::Response &res)
    {
        auto s = who(req, res, false);
        if (s)
            send_json(res, 200,
                      Json{{"name", s->name}, {"role", role_name(s->role)}, {"csrf", s->csrf}});
    }

    // --------------------------------------------------------------- the table

    // The query of the URL's parameters, or a 400 and nothing.
    std::optional<Query> query(const httplib::Request &req, httplib::Response &res)
    {
        Query q;
        // False means that the 400 is already sent. A parameter that is absent returns true and
        // leaves the default of Query in place; the value goes through json_whole as a text, so
        // "20" is taken and "20x" is not.
        auto whole = [&](const char *name, size_t lo, size_t hi, size_t &into) {
            if (!req.has_param(name))
                return true;
            int64_t v = 0;
            if (!json_whole(Json(req.get_param_value(name)), int64_t(lo), int64_t(hi), &v)) {
                send_error(res, 400,
                           std::string(name) + " wants a whole number from " + std::to_string(lo) +
                               " to " + std::to_string(hi));
                return false;
            }
            into = size_t(v);
            return true;
        };
        // The || stops at the first bad parameter, so only one answer is written.
        if (!whole("page", 1, 1000000000, q.page) ||
            !whole("per_page", 1, PER_PAGE_MAX, q.per_page))
            return std::nullopt;
        q.q = req.get_param_value("q");
        if (q.q.size() > SEARCH_MAX || !plain_text(q.q)) {
            send_error(res, 400,
                       "q is a part of a room, MAC or address: at most 64 printable characters");
            return std::nullopt;
        }
        if (req.has_param("field")) {
            q.field = req.get_param_value("field");
            if (q.field != "any" && q.field != "room" && q.field != "mac" && q.field != "ip") {
                send_error(res, 400, "field is one of any, room, mac, ip");
                return std::nullopt;
            }
        }
        if (req.has_param("sort")) {
            q.sort = req.get_param_value("sort");
            if (!sortable(q.sort)) {
                send_error(res, 400,
                           "sort names a member of an entry, such as origRoom, mac, assignedIP, "
                           "regExpires");
                return std::nullopt;
            }
        }
        // A missing parameter reads as an empty text, which counts as ascending.
        const std::string order = req.get_param_value("order");
        if (!order.empty() && order != "asc" && order != "desc") {
            send_error(res, 400, "order is asc or desc");
            return std::nullopt;
        }
        q.descending = order == "desc";
        std::stringstream states(req.get_param_value("state"));
        // The names are split at commas and their bits joined: "registered,blocked" sets two.
        // "all" and empty pieces add no bit, so "all,blocked" comes to the same as "blocked". One
        // unknown name refuses the whole list.
        for (std::string st; std::getline(states, st, ',');) {
            if (st == "registered")
                q.states |= STATE_REGISTERED;
            else if (st == "expired")
                q.states |= STATE_EXPIRED;
            else if (st == "blocked")
                q.states |= STATE_BLOCKED;
            else if (st == "loggedIn")
                q.states |= STATE_LOGGED_IN;
            else if (st != "all" && !st.empty()) {
                send_error(res, 400,
                           "state is a list of registered, expired, blocked, loggedIn (or all)");
                return std::nullopt;
            }
        }
        return q;
    }

    // A null pointer means that the 502 is already sent. Handlers keep the returned pointer in a
    // local until their answer is built, since rows are looked up in the snapshot they were chosen
    // from.
    SnapshotPtr table(httplib::Response &res)
    {
        std::string why;
        SnapshotPtr s = c.table->current(&why);
        if (!s)
            send_error(res, 502, why);
        return s;
    }

    void entries(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, false))
            return;
        auto q = query(req, res);
        if (!q)
            return;
        SnapshotPtr s = table(res);
        if (!s)
            return;
        // The clock is read once and used both to choose the rows and to print them. With two
        // readings an entry that expires in between could be chosen in one state and shown in
        // another.
        const int64_t now = kest::wall_seconds();
        const Page p = run_query(*s, *q, now);
        std::string out;
        // A guess at the final size that spares the string repeated growth; a longer answer still
        // fits, as the string grows.
        out.reserve(256 + p.rows.size() * 420);
        // The object is put together as text, without a Json tree for each row. pages is rounded
        // up: 101 entries at 50 a page give (101 + 49) / 50 = 3, and none give 0. per_page has to
        // be at least 1, which query() ensures for a value from the URL.
        out += "{\"total\":" + std::to_string(p.total) + ",\"page\":" + std::to_string(q->page) +
               ",\"per_page\":" + std::to_string(q->per_page) +
               ",\"pages\":" + std::to_string((p.total + q->per_page - 1) / q->per_page) +
               ",\"table\":{\"entries\":" + std::to_string(snapshot_size(*s)) +
               ",\"read\":" + std::to_string(snapshot_time(*s)) +
               ",\"unreadable\":" + std::to_string(snapshot_unreadable(*s)) + "},\"entries\":[";
        for (size_t i = 0; i < p.rows.size(); ++i) {
            // entry_json appends to out between the braces written here, and the comma goes before
            // each row but the first, so none trails at the end.
            out += i ? ",{" : "{";
            entry_json(*s, snapshot_entry(*s, p.rows[i]), now, out);
            out += '}';
        }
        out += "]}";
        res.set_content(out, "application/json");
    }

    void entries_csv(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, false))
            return;
        auto q = query(req, res);
        if (!q)
            return;
        SnapshotPtr s = table(res);
        if (!s)
            return;
        // Takes the same parameters as entries and refuses the same ones, so a list on the page
        // can be saved with its own search, order and states.
        const int64_t now = kest::wall_seconds();
        const Page p = run_query(*s, *q, now, true);
        res.set_header("Content-Disposition", "attachment; filename=\"kesweb-entries.csv\"");
        res.set_content(rows_csv(*s, p.rows, now), "text/csv; charset=utf-8");
    }

    // Viewers may ask for this since it changes nothing about the guests, but the CSRF token is
    // still needed.
    void refresh(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, true, true))
            return;
        // The steady clock is used because the wall clock can be set while the table is being
        // read, which would falsify the seconds reported.
        const auto start = std::chrono::steady_clock::now();
        std::string why;
        SnapshotPtr s = c.table->refresh(&why);
        if (!s) {
            send_error(res, 502, why);
            return;
        }
        send_json(
            res, 200,
            Json{
                {"entries", snapshot_size(*s)},
                {"read", snapshot_time(*s)},
                {"unreadable", snapshot_unreadable(*s)},
                {"seconds",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()}});
    }

    // ---------------------------------------------------------------- one guest

    void guest(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, false))
            return;
        std::string key;
        bool is_mac = false;
        if (!guest_key(req.matches[1], &key, &is_mac)) {
            send_error(res, 400,
                       "a guest is named by its MAC (aa:bb:cc:dd:ee:ff) or its assigned IP");
            return;
        }
        // Both requests must get an answer, else it is a 502. Beyond that they differ: without the
        // first record there is no guest and the answer is a 404, while a refused raw record only
        // leaves "raw" out.
        Answer web, raw;
        std::string why;
        if (!c.pool->ask_text(GET_REGISTRATION_ENTRY, key, &web, &why) ||
            !c.pool->ask_text(GET_RAW_REGISTRATION_ENTRY, key, &raw, &why)) {
            send_error(res, 502, why);
            return;
        }
        // The type is checked along with the refusal because it says which record the bytes hold;
        // record_json would read the fields of any other answer wrongly.
        if (web.refused() || web.type != GUI_WEBHOOKS_ENTRY) {
            send_error(res, 404, "the driver has no entry for " + key);
            return;
        }
        Json out{{"key", key},
                 {"record", record_json(web.final.udata, kest::web::webhooks_fields())}};
        if (!raw.refused() && raw.type == GUI_RAW_ENTRY)
            out["raw"] = record_json(raw.final.udata, kest::web::reg_fields());
        send_json(res, 200, out);
    }

    // One of the guest's actions: the request type and its text, checked before it goes.
    struct Action {
        uint32_t type = 0;
        // text is what the daemon gets. what is for people: it goes to the log and into "the
        // daemon refused to ...", so it has to start with a verb.
        std::string text, what;
    };

    std::optional<Action> action(const std::string &name, const std::string &key, bool is_mac,
                                 const Json &b, httplib::Response &res)
    {
        Action a;
        // Returns nullopt so that a refusal can be written as one return statement; the answer is
        // sent by then.
        auto bad = [&](const std::string &why) {
            send_error(res, 400, why);
            return std::nullopt;
        };
        if (name == "register") {
            std::string room;
            if (b.contains("room")) {
                if (!b["room"].is_string())
                    return bad("room is a text");
                room = b["room"];
                if (room.size() > KEST_ORIG_ROOM_MAX)
                    return bad("room holds at most " + std::to_string(KEST_ORIG_ROOM_MAX) +
                               " characters");
                if (!plain_text(room))
                    return bad("room holds printable characters only, and not the word DELIM");
            }
            int64_t port = 0;
            if (b.contains("port") && !json_whole(b["port"], 0, 65535, &port))
                return bad("port is a whole number from 0 to 65535");
            const std::string service = b.value("service", "standard");
            if (service != "standard" && service != "premium")
                return bad("service is standard or premium");
            // The four fields are sent in a fixed order and are all present, even when the body
            // names none of them: {"room": "101"} sends the key, 101, 0 and standard. plain_text
            // above keeps the delimiter out of the room, which would otherwise shift the fields
            // after it.
            a.type = REGISTER;
            a.text =
                key + GUI_DELIM + room + GUI_DELIM + std::to_string(port) + GUI_DELIM + service;
            a.what = "register " + key + " (room " + room + ", port " + std::to_string(port) +
                     ", " + service + ")";
        } else if (name == "unregister" || name == "delete" || name == "disable") {
            a.type = name == "unregister" ? UNREGISTER
                     : name == "delete"   ? DELETE_ENTRY
                                          : DISABLE_USER;
            a.text = key;
            a.what = name + " " + key;
        } else if (name == "expiry") {
            if (!b.contains("regExpires"))
                return bad("the body is {\"regExpires\": SECONDS or a time such as "
                           "2026-12-18T14:03:05+0100}");
            // A number is taken as seconds; a text is read by time_of_text and not by json_whole,
            // so this member follows other rules than port does.
            const Json &v = b["regExpires"];
            int64_t t = 0;
            time_t parsed = 0;
            if (v.is_number_integer())
                t = v.get<int64_t>();
            else if (v.is_string() &&
                     kest::time_of_text(v.get<std::string>().c_str(), &parsed) == 1 && parsed > 0)
                t = int64_t(parsed);
            else
                return bad(
                    "regExpires is seconds since 1970 or a time such as 2026-12-18T14:03:05+0100");
            // The limits are taken from the console's clock: the time must lie after now and at
            // most 20 years of 365 days ahead, which is 630720000 seconds.
            const int64_t now = kest::wall_seconds();
            if (t <= now)
                return bad("regExpires lies in the past");
            if (t > now + 20LL * 365 * 86400)
                return bad("regExpires lies more than 20 years ahead");
            a.type = SET_EXPIRE_TIME;
            a.text = key + GUI_DELIM + std::to_string(t);
            a.what = "set the expiry of " + key + " to " + std::to_string(t);
        } else if (name == "block" || name == "unblock") {
            // guest_key accepts an address too, so this is where a block by address is stopped.
            if (!is_mac)
                return bad("blocking names the guest by its MAC");
            a.type = name == "block" ? BLOCK_USER : UNBLOCK_USER;
            a.text = key;
            a.what = name + " " + key;
        } else {
            // The route lets any word of small letters through to here, so a mistyped action gets
            // this 404 and its reason.
            send_error(res, 404, "no such action: " + name);
            return std::nullopt;
        }
        return a;
    }

    // Nothing is sent to the daemon until the session, body, key and action have all passed, and
    // each of these steps has written its own answer when it fails. From then on every outcome is
    // logged: no answer (502), refused (409) or done (200).
    void act(const httplib::Request &req, httplib::Response &res)
    {
        auto s = who(req, res, true);
        if (!s)
            return;
        auto b = body(req, res);
        if (!b)
            return;
        std::string key;
        bool is_mac = false;
        if (!guest_key(req.matches[1], &key, &is_mac)) {
            send_error(res, 400,
                       "a guest is named by its MAC (aa:bb:cc:dd:ee:ff) or its assigned IP");
            return;
        }
        auto a = action(req.matches[2], key, is_mac, *b, res);
        if (!a)
            return;
        Answer r;
        std::string why;
        if (!c.pool->ask_text(a->type, a->text, &r, &why)) {
            audit(*s, req, a->what, "no answer: " + why);
            send_error(res, 502, why);
            return;
        }
        // Told for any answer, before it is known whether the daemon refused, so the table is also
        // marked after a refusal.
        c.table->changed();
        // The type is shown as a signed number, so one with all bits set reads as -1 and not as
        // 4294967295.
        const Json reply{{"type", int32_t(r.type)}, {"text", r.text}};
        if (r.refused()) {
            audit(*s, req, a->what, "refused" + (r.text.empty() ? "" : " (" + r.text + ")"));
            send_json(res, 409,
                      Json{{"error", "the daemon refused to " + a->what +
                                         (r.text.empty() ? " (it gave no reason)" : ": " + r.text)},
                           {"reply", reply}});
            return;
        }
        audit(*s, req, a->what, "done");
        send_json(res, 200, Json{{"done", true}, {"reply", reply}});
    }

    // ------------------------------------------------------------------ health

    void health(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, false))
            return;
        HealthSample h = c.health->latest();
        // A time of 0 means that no sample has been taken yet, as just after the start. One is
        // taken within this request, so the first caller waits for it and gets figures instead of
        // an empty answer.
        if (h.time == 0) {
            c.health->sample();
            h = c.health->latest();
        }
        const HealthLayout &layout = health_layout();
        Json sections = Json::array();
        if (h.ok)
            for (const auto &sec : layout.sections) {
                Json one{{"TITLE", sec.title}};
                // The counters of all sections lie in one array, and a section owns the stretch
                // that begins at sec.first: with first = 10, its third label is counters[12]. When
                // the sample failed, sections stays an empty list.
                for (size_t i = 0; i < sec.labels.size(); ++i)
                    one[sec.labels[i]] = h.counters[sec.first + i];
                sections.push_back(std::move(one));
            }
        send_json(res, 200,
                  Json{{"time", h.time},
                       {"ok", h.ok},
                       {"period", c.health->period()},
                       {"users", h.users},
                       {"maxUsers", h.max_users},
                       {"sections", sections},
                       {"driver", items_json(c.health->driver_options())}});
    }

    void history(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, false))
            return;
        // The defaults hold for a parameter that is not given, since json_whole writes only on
        // success.
        int64_t seconds = 3600, points = 240;
        if ((req.has_param("seconds") &&
             !json_whole(Json(req.get_param_value("seconds")), 1, 86400, &seconds)) ||
            (req.has_param("points") &&
             !json_whole(Json(req.get_param_value("points")), 1, 2000, &points))) {
            send_error(res, 400, "seconds is 1 to 86400, points 1 to 2000");
            return;
        }
        const auto samples = c.health->history(seconds, size_t(points));
        const HealthLayout &layout = health_layout();
        Json times = Json::array(), ok = Json::array(), users = Json::array(),
             max_users = Json::array();
        // The answer is laid out by column: place k in times, ok, users, maxUsers and in each
        // counter belongs to the same sample. Each loop therefore adds one value per sample and
        // skips none.
        for (const auto &s : samples) {
            times.push_back(s.time);
            ok.push_back(s.ok);
            users.push_back(s.users);
            max_users.push_back(s.max_users);
        }
        Json sections = Json::array();
        for (const auto &sec : layout.sections) {
            Json counters = Json::object();
            for (size_t i = 0; i < sec.labels.size(); ++i) {
                Json values = Json::array();
                // A failed sample gives null and not 0, so that a gap cannot be taken for a
                // counter that fell to zero, and the columns keep their length.
                for (const auto &s : samples)
                    values.push_back(s.ok ? Json(s.counters[sec.first + i]) : Json(nullptr));
                counters[sec.labels[i]] = std::move(values);
            }
            sections.push_back(Json{{"TITLE", sec.title}, {"counters", std::move(counters)}});
        }
        send_json(res, 200,
                  Json{{"period", c.health->period()},
                       {"times", times},
                       {"ok", ok},
                       {"users", users},
                       {"maxUsers", max_users},
                       {"sections", sections}});
    }

    // ----------------------------------------------------------------- backups

    // The settings of request 9, or nothing (and an answer).
    std::optional<std::vector<std::pair<std::string, std::string>>>
    backup_settings(httplib::Response &res)
    {
        // Used by backups, and again by set_backups to see what came of a change. Nothing returned
        // means a 502 is already written into res.
        Answer a;
        std::string why;
        if (!c.pool->ask_text(GET_DAEMON_CONFIG, "", &a, &why)) {
            send_error(res, 502, why);
            return std::nullopt;
        }
        if (a.refused()) {
            send_error(res, 502,
                       "the daemon did not give its backup settings (request 9 was answered -1)");
            return std::nullopt;
        }
        return report_items(a.text);
    }

    static std::string item(const std::vector<std::pair<std::string, std::string>> &items,
                            const char *key)
    {
        // The first pair with the key wins; a key that is not there gives an empty text.
        for (const auto &[k, v] : items)
            if (k == key)
                return v;
        return "";
    }

    Json backups_json(const std::vector<std::pair<std::string, std::string>> &items)
    {
        const std::string dir = item(items, "WORKING DIR"), name = item(items, "BASE BACKUP");
        const int kept = s_atoi(item(items, "BACKUPS KEPT").c_str());
        Json files = Json::array();
        // Backups are numbered from 1: with the base name "b" and 3 kept, the files are b1, b2 and
        // b3. The cap of 100 equals the most that set_backups accepts, and bounds the number of
        // stat calls whatever the daemon reports.
        for (int i = 1; i <= std::min(kept, 100); ++i) {
            // Named as the daemon names them: an absolute folder is one of the fixed paths.
            std::string path = dir + "/" + name + std::to_string(i);
            if (!path.empty() && path.front() == '/')
                path = kest::path(path);
            struct stat st {};
            Json f{{"name", name + std::to_string(i)}, {"path", path}};
            // Any failure of stat counts as "exists": false, also a folder that this process may
            // not enter, and so does a folder bearing the file's name. size and modified are
            // present only for a regular file.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                f["exists"] = true;
                f["size"] = int64_t(st.st_size);
                f["modified"] = int64_t(st.st_mtime);
            } else {
                f["exists"] = false;
            }
            files.push_back(std::move(f));
        }
        return Json{{"settings", items_json(items)}, {"files", files}};
    }

    void backups(const httplib::Request &req, httplib::Response &res)
    {
        if (!who(req, res, false))
            return;
        if (auto items = backup_settings(res))
            send_json(res, 200, backups_json(*items));
    }

    void set_backups(const httplib::Request &req, httplib::Response &res)
    {
        auto s = who(req, res, true);
        if (!s)
            return;
        auto b = body(req, res);
        if (!b)
            return;
        auto bad = [&](const std::string &why) { send_error(res, 400, why); };
        std::string dir, name;
        // Empty and 0 stand for "not given" throughout this method. That works because the ranges
        // below begin at 60 and 1 and an empty folder is refused, so a client cannot send these
        // values itself.
        int64_t freq = 0, kept = 0;
        if (b->contains("WORKING DIR")) {
            if (!(*b)["WORKING DIR"].is_string())
                return bad("WORKING DIR is a text");
            dir = (*b)["WORKING DIR"];
            // The path is wrapped in slashes before the search so that ".." is found as a whole
            // part at the end too: "/a/.." becomes "//a/../" and is refused, while "/a..b" passes.
            if (dir.empty() || dir.front() != '/' || dir.size() > 4095 || !plain_text(dir) ||
                ("/" + dir + "/").find("/../") != std::string::npos)
                return bad("WORKING DIR is an absolute folder of printable characters, without ..");
        }
        if (b->contains("BASE BACKUP")) {
            if (!(*b)["BASE BACKUP"].is_string())
                return bad("BASE BACKUP is a text");
            name = (*b)["BASE BACKUP"];
            if (!valid_operator_name(name) || name.size() > 31)
                return bad(
                    "BASE BACKUP is a file name of 1 to 31 letters, digits, '.', '_' or '-'");
        }
        // The key's spelling is part of the interface: the same text looks the value up in the
        // daemon's report further down, so all its uses have to change together.
        if (b->contains("BACKUP FREQUECNY") &&
            !json_whole((*b)["BACKUP FREQUECNY"], 60, 7 * 86400, &freq))
            return bad("BACKUP FREQUECNY is seconds from 60 to 604800");
        if (b->contains("BACKUPS KEPT") && !json_whole((*b)["BACKUPS KEPT"], 1, 100, &kept))
            return bad("BACKUPS KEPT is a number from 1 to 100");
        if (dir.empty() && name.empty() && freq == 0 && kept == 0)
            return bad(
                "name at least one of WORKING DIR, BASE BACKUP, BACKUP FREQUECNY, BACKUPS KEPT");
        // An empty field and 0 leave a setting as it is.
        const std::string text = dir + GUI_DELIM + name + GUI_DELIM + std::to_string(freq) +
                                 GUI_DELIM + std::to_string(kept);
        const std::string what = "set the backups to " + text;
        Answer r;
        std::string why;
        if (!c.pool->ask_text(SET_DAEMON_CONFIG, text, &r, &why)) {
            audit(*s, req, what, "no answer: " + why);
            send_error(res, 502, why);
            return;
        }
        if (r.refused()) {
            audit(*s, req, what, "refused");
            send_error(res, 409,
                       "the daemon refused the backup settings: only root, the daemon's account or "
                       "the group of "
                       "WEB_SOCKET_GROUP may change them");
            return;
        }
        audit(*s, req, what, "done");
        // The daemon then re-reads kestrdi.conf, whose values are the ones that last: the
        // answer shows what is in force once it has done so.
        std::optional<std::vector<std::pair<std::string, std::string>>> now;
        // Asks up to ten times, a tenth of a second apart, and stops early once a given setting
        // differs from what was asked, which shows that the configuration file has overruled it.
        // While the values still hold, the re-read may be yet to come, so a change that lasts
        // takes the full second. The worker thread waits all this time.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = backup_settings(res);
            // The change itself was taken and logged as done by now; the 502 only says that the
            // settings could not be read back.
            if (!now)
                return;
            if ((!dir.empty() && item(*now, "WORKING DIR") != dir) ||
                (!name.empty() && item(*now, "BASE BACKUP") != name) ||
                (freq && s_atoi(item(*now, "BACKUP FREQUECNY").c_str()) != freq) ||
                (kept && s_atoi(item(*now, "BACKUPS KEPT").c_str()) != kept))
                break;
        }
        Json out = backups_json(*now);
        // Only the settings that were given are compared, with the last report read. The answer is
        // a 200 either way, as the daemon did accept the request; held tells whether the values
        // lasted.
        const bool held = (dir.empty() || item(*now, "WORKING DIR") == dir) &&
                          (name.empty() || item(*now, "BASE BACKUP") == name) &&
                          (!freq || s_atoi(item(*now, "BACKUP FREQUECNY").c_str()) == freq) &&
                          (!kept || s_atoi(item(*now, "BACKUPS KEPT").c_str()) == kept);
        out["held"] = held;
        if (!held)
            out["note"] = "the daemon took the settings, then re-read kestrdi.conf, whose values "
                          "are the ones in "
                          "force: change them there to keep them";
        send_json(res, 200, out);
    }

    // ----------------------------------------------------------------- metrics

    void metrics(const httplib::Request &req, httplib::Response &res)
    {
        // This route goes by its own token and not by a session, so a collector needs no login.
        // The whole header is compared, "Bearer " included, and only when a token is set.
        if (!c.settings.metrics_token.empty() &&
            !same_secret(req.get_header_value("Authorization"),
                         "Bearer " + c.settings.metrics_token)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_content("METRICS_TOKEN is set: send it as Authorization: Bearer TOKEN\n",
                            "text/plain");
            return;
        }
        HealthSample h = c.health->latest();
        // The last table is enough here, so regular polling does not ask for a newer one. Only
        // when there is none yet is current() called; should that fail, t stays null, metrics_text
        // is handed the null and why goes unused.
        SnapshotPtr t = c.table->last();
        if (!t) {
            std::string why;
            t = c.table->current(&why);
        }
        res.set_content(metrics_text(h, t.get(), kest::wall_seconds(), c.pool->round_trips()),
                        "text/plain; version=0.0.4; charset=utf-8");
    }
};

// The page's files, read once at start.
struct Files {
    // Filled by add_routes before the handlers are registered and not changed after that, which
    // lets several threads read it without a lock. A file changed on disk shows only after a
    // restart.
    std::map<std::string, std::pair<std::string, std::string>> by_path; // path: content, type
};

bool read_whole(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // An empty file still returns true, with an empty content. add_routes treats such a content
    // like a missing file and gives it no route.
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Wraps a handler so that nothing it throws leaves it: a 500 with the reason instead.
template <class F>
httplib::Server::Handler guarded(F f)
{
    // f is copied into the handler, which lives as long as the server. The handlers count on this
    // wrapper for exceptions of the JSON library and the standard library; send_error then
    // replaces whatever content had been set before the throw.
    return [f](const httplib::Request &req, httplib::Response &res) {
        try {
            f(req, res);
        } catch (const std::exception &e) {
            kest::log(LOG_ERR, "kesweb: %s %s failed: %s", req.method.c_str(), req.path.c_str(),
                      e.what());
            send_error(res, 500, std::string("the console failed: ") + e.what());
        }
    };
}

} // namespace

void add_routes(httplib::Server &server, Console &c)
{
    // Each handler holds a share of api and files, so both outlive this call. The Console is only
    // referred to, and must outlive the server.
    auto api = std::make_shared<Api>(Api{c});
    auto files = std::make_shared<Files>();
    const std::pair<const char *, const char *> page[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"kesweb.js", "text/javascript; charset=utf-8"},
        {"kesweb.css", "text/css; charset=utf-8"},
    };
    for (const auto &[name, type] : page) {
        // Set up anew for each file: when one cannot be read, its content stays empty and does not
        // repeat the file before it.
        std::string content;
        if (!read_whole(c.settings.www + "/" + name, &content))
            kest::log(LOG_ERR, "kesweb: the page's file %s/%s cannot be read",
                      c.settings.www.c_str(), name);
        files->by_path[std::string("/") + name] = {content, type};
    }
    // A copy, so it has to come after the loop has read index.html. If that failed, both entries
    // are empty and neither gets a route.
    files->by_path["/"] = files->by_path["/index.html"];
    std::string chart;
    if (read_whole(c.settings.chartjs + "/chart.min.js", &chart))
        files->by_path["/chart.js"] = {chart, "text/javascript; charset=utf-8"};
    else
        kest::log(
            LOG_WARNING,
            "kesweb: %s/chart.min.js cannot be read (libjs-chart.js): the page draws no charts",
            c.settings.chartjs.c_str());

    // Sent with each response. The policy allows scripts and styles from this server only and no
    // inline ones, so the page has to keep its code in kesweb.js and its styles in kesweb.css, and
    // the chart library is served from here instead of from another host.
    httplib::Headers headers{
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
         "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    };
    if (c.settings.tls())
        headers.emplace("Strict-Transport-Security", "max-age=31536000");
    server.set_default_headers(headers);
    // httplib turns larger bodies away before a handler runs. The JSON that the routes take is far
    // smaller.
    server.set_payload_max_length(64 * 1024);

    for (const auto &[path, file] : files->by_path) {
        // Without a route the path falls to the error handler below, which answers with a 404 in
        // place of an empty page.
        if (file.first.empty())
            continue;
        server.Get(path,
                   guarded([files, p = path](const httplib::Request &, httplib::Response &res) {
                       const auto &f = files->by_path.at(p);
                       res.set_content(f.first, f.second.c_str());
                   }));
    }
    using Req = const httplib::Request &;
    using Res = httplib::Response &;
    server.Post("/api/login", guarded([api](Req q, Res r) { api->login(q, r); }));
    server.Post("/api/logout", guarded([api](Req q, Res r) { api->logout(q, r); }));
    server.Get("/api/session", guarded([api](Req q, Res r) { api->session(q, r); }));
    server.Get("/api/entries", guarded([api](Req q, Res r) { api->entries(q, r); }));
    server.Get("/api/entries.csv", guarded([api](Req q, Res r) { api->entries_csv(q, r); }));
    server.Post("/api/table/refresh", guarded([api](Req q, Res r) { api->refresh(q, r); }));
    // The key is any text without a slash, judged by guest_key and not by the pattern. In the next
    // route the second group is the action's name, which act reads as matches[2].
    server.Get(R"(/api/entries/([^/]+))", guarded([api](Req q, Res r) { api->guest(q, r); }));
    server.Post(R"(/api/entries/([^/]+)/([a-z]+))",
                guarded([api](Req q, Res r) { api->act(q, r); }));
    server.Get("/api/health", guarded([api](Req q, Res r) { api->health(q, r); }));
    server.Get("/api/health/history", guarded([api](Req q, Res r) { api->history(q, r); }));
    server.Get("/api/backups", guarded([api](Req q, Res r) { api->backups(q, r); }));
    server.Put("/api/backups", guarded([api](Req q, Res r) { api->set_backups(q, r); }));
    server.Get("/api/openapi.json",
               guarded([](Req, Res r) { r.set_content(openapi_json(), "application/json"); }));
    server.Get("/metrics", guarded([api](Req q, Res r) { api->metrics(q, r); }));
    server.set_error_handler([](Req q, Res r) {
        // httplib also calls this for errors that the handlers answered themselves. Those have a
        // body, such as the 404 for an unknown guest, and keep it; only a path that no route took
        // gets this text.
        if (r.body.empty() && r.status == 404)
            send_error(r, 404, "no such page: " + q.path);
    });
}

} // namespace kest::console
