// kesweb's JSON API against the real kesweb, kestrdi and kesregd: logging in, the table
// paged, sorted, searched and filtered, a guest's record and actions, refused changes,
// roles, CSRF, the login limit, health, backups, /metrics and the OpenAPI document.
#include "tests/kesweb/kesweb_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <set>

namespace {

using kwt::ALICE;
using kwt::ALICE_PW;
using kwt::BOB;
using kwt::BOB_PW;
using kwt::Json;
using kwt::json_of;

using Login = kwt::Console;

// A sample line of the Prometheus text format: a metric name, optional labels
// {name="value",...} with \\, \" and \n escapes, a blank, a number.
bool prometheus_sample(const std::string &line)
{
    // One cursor runs through the whole line and the lambda moves it too, so the steps below must
    // keep the order of the format. For a{b="c"} 1 it passes a, the brace, b, =", c, the closing
    // quote, the closing brace and the blank, and leaves "1" as the value.
    size_t i = 0;
    // Consumes a name at the cursor and tells whether it was at least one character long. Metric
    // names may hold a colon, label names may not. A digit counts only after the first character,
    // so "9a 1" fails at once.
    auto name = [&](bool colon) {
        const size_t start = i;
        while (i < line.size() && (isalpha(static_cast<unsigned char>(line[i])) || line[i] == '_' ||
                                   (colon && line[i] == ':') ||
                                   (i > start && isdigit(static_cast<unsigned char>(line[i])))))
            i++;
        return i > start;
    };
    if (!name(true))
        return false;
    if (i < line.size() && line[i] == '{') {
        i++;
        while (i < line.size() && line[i] != '}') {
            // The quote must follow the equals sign directly: a{b=c} 1 is refused here. The cursor
            // is at most the line's length at this point, so compare cannot throw.
            if (!name(false) || line.compare(i, 2, "=\"") != 0)
                return false;
            // A backslash moves the cursor onto the character it escapes, which must be a
            // backslash, a quote or n. The loop then steps past it, so an escaped quote does not
            // end the value.
            for (i += 2; i < line.size() && line[i] != '"'; i++)
                if (line[i] == '\\' && ++i < line.size() && line[i] != '\\' && line[i] != '"' &&
                    line[i] != 'n')
                    return false;
            // The loop above stops at the closing quote or at the end of the line. The increment
            // steps over the quote; a value left open, as in a{b="c} 1, has run to the end and is
            // refused.
            if (i++ >= line.size())
                return false;
            // The comma is optional, so a trailing one before the closing brace passes.
            if (i < line.size() && line[i] == ',')
                i++;
        }
        if (i++ >= line.size())
            return false;
    }
    // A name with nothing after it, such as "kest_users", is refused here before the cursor could
    // read past the end.
    if (i >= line.size() || line[i++] != ' ')
        return false;
    // Everything after the blank has to be the number, so a sample with a timestamp behind its
    // value would be refused.
    const std::string value = line.substr(i);
    if (value == "+Inf" || value == "NaN")
        return true;
    char *end = nullptr;
    strtod(value.c_str(), &end);
    // strtod leaves end at the first character it could not use: for "1y" that is y, so the line
    // fails. An empty value would leave end on the terminator and look complete, hence the
    // separate check.
    return !value.empty() && *end == '\0';
}

TEST_F(Login, ARightPasswordGivesASessionCookieAndAWrongOneDoesNot)
{
    kwt::Browser b = browser();
    // These two failures stay under the fixture's LOGIN_LIMIT of 3; a third before the right
    // password would turn the 200 expected below into a 429.
    EXPECT_EQ(b.login(ALICE, "not-the-password"), 401);
    EXPECT_EQ(b.login("nobody", ALICE_PW), 401);
    // Posted directly because Browser::login returns just the status, while this test looks at the
    // cookie's attributes and the body.
    auto r = b.http->Post("/api/login", Json{{"name", ALICE}, {"password", ALICE_PW}}.dump(),
                          "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string cookie = r->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "no TLS, no Secure: " << cookie;
    const Json j = Json::parse(r->body);
    EXPECT_EQ(j["role"], "operator");
    EXPECT_EQ(j["csrf"].get<std::string>().size(), 64u);

    // A client sends back the name=value part alone, so the attributes from the first semicolon on
    // are cut off, as Browser::login does.
    b.cookie = cookie.substr(0, cookie.find(';'));
    b.csrf = j["csrf"];
    auto s = b.get("/api/session");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200);
    EXPECT_EQ(json_of(s)["name"], ALICE);
    EXPECT_TRUE(sb.log_contains("kesweb: operator alice logged in from 127.0.0.1"));
    EXPECT_TRUE(sb.log_contains("kesweb: failed login from 127.0.0.1"));
    // The password is never logged.
    for (const std::string &line : sb.log_lines())
        EXPECT_EQ(line.find(ALICE_PW), std::string::npos) << line;

    // The browser keeps sending the same cookie after this, so the 401 that follows shows that the
    // session ended in kesweb and not just in the client.
    auto out = b.post("/api/logout", "{}");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(b.get("/api/session")->status, 401);
}

TEST_F(Login, EveryViewWantsASessionButThePageAndItsDocumentDoNot)
{
    // This client never logs in, so its requests carry no cookie.
    kwt::Browser b = browser();
    for (const char *path :
         {"/api/entries", "/api/entries.csv", "/api/health", "/api/health/history", "/api/backups",
          "/api/entries/02:00:00:00:00:01", "/api/session"}) {
        auto r = b.get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 401) << path;
    }
    auto page = b.get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Gateway console</title>"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    for (const char *path : {"/kesweb.js", "/kesweb.css", "/chart.js", "/api/openapi.json"}) {
        auto r = b.get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_GT(r->body.size(), 100u) << path;
    }
}

TEST_F(Login, TheLimitOfFailedLoginsRefusesEvenTheRightPasswordWithAClearAnswer)
{
    kwt::Browser b = browser();
    // Uses up LOGIN_LIMIT 3 from the fixture's kesweb.conf. The next attempt has the right
    // password and must still get 429, not 200.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(b.login(ALICE, "wrong-" + std::to_string(i)), 401);
    auto r = b.http->Post("/api/login", Json{{"name", ALICE}, {"password", ALICE_PW}}.dump(),
                          "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    const Json j = json_of(r);
    EXPECT_NE(j["error"].get<std::string>().find("too many failed logins from this address"),
              std::string::npos);
    // The wait is given twice, as a header and as a JSON number, and both must agree. It lies
    // between 1 and the fixture's LOGIN_WINDOW of 60 seconds.
    const int retry = std::stoi(r->get_header_value("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    EXPECT_EQ(j["retryAfter"], retry);
    // Without a cookie the refused attempt has opened no session, although its password was right.
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
}

// Shortens the login window so that a test can wait it out. The line is appended after the
// fixture's own LOGIN_WINDOW 60, so the test depends on the later of two equal settings winning.
class ShortLoginWindow : public kwt::Console {
    std::string extra_settings() const override { return "LOGIN_WINDOW 2\n"; }
};

TEST_F(ShortLoginWindow, AnAddressMayTryAgainOnceItsWindowHasPassed)
{
    kwt::Browser b = browser();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(b.login(ALICE, "wrong"), 401);
    EXPECT_EQ(b.login(ALICE, ALICE_PW), 429);
    // Just over the 2 second window, counted from after the last attempt, so all the failures
    // before it are older than the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(b.login(ALICE, ALICE_PW), 200);
}

// ------------------------------------------------------------------ the table

class Table : public kwt::Console {
  protected:
    // Rooms 1 to 12 (so that natural order differs from text order), one guest each, room
    // 7 and 11 unregistered; 3 blocked, 4 logged in, 5 expired.
    std::vector<std::string> macs;
    // The base SetUp has to come first: it starts the driver and kesweb, and guest() and the kest
    // calls below need the driver. They change the table without going through kesweb.
    void SetUp() override
    {
        kwt::Console::SetUp();
        for (int i = 1; i <= 12; ++i) {
            // Seventeen characters of a MAC and the terminator. Room 11 gets 02:00:00:00:0a:0b,
            // since the last byte is printed in hex; the searches by MAC below count on that.
            char mac[18];
            snprintf(mac, sizeof mac, "02:00:00:00:0a:%02x", i);
            macs.push_back(mac);
            // The MAC of room n is macs[n - 1], so macs[2], macs[3] and macs[4] below are rooms 3,
            // 4 and 5.
            guest(mac, "room " + std::to_string(i), i != 7 && i != 11);
        }
        EXPECT_EQ(kestBlock(macs[2].c_str(), nullptr, nullptr), 1);
        EXPECT_EQ(kestSetFlag(macs[3].c_str(), nullptr, int(KEST_FLAG_LOGGED_IN)), 1);
        // An expiry one hour in the past makes room 5 expired at once, with no waiting in the
        // tests.
        EXPECT_EQ(
            kestSetExpireTime(macs[4].c_str(), std::to_string(kest::wall_seconds() - 3600).c_str()),
            1);
    }
    // Uses EXPECT because a fatal assertion cannot return a value. After a failure json_of still
    // gives an object, so the caller goes on with that.
    Json page(kwt::Browser &b, const std::string &query)
    {
        auto r = b.get("/api/entries?" + query);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        return json_of(r);
    }
    // One member of each entry on the page, in page order. Strings are taken as they are and other
    // values as their JSON text, so a numeric column can be compared as strings as well.
    static std::vector<std::string> column(const Json &page, const char *name)
    {
        std::vector<std::string> out;
        for (const Json &e : page["entries"])
            out.push_back(e[name].is_string() ? e[name].get<std::string>() : e[name].dump());
        return out;
    }
};

// Twelve entries at five a page make pages of 5, 5 and 2. Text order would put "room 10" straight
// after "room 1"; natural order puts "room 2" there.
TEST_F(Table, APageHoldsItsShareOfEveryEntryInTheRoomsNaturalOrder)
{
    kwt::Browser b = logged_in();
    Json p1 = page(b, "per_page=5&page=1");
    EXPECT_EQ(p1["total"], 12);
    EXPECT_EQ(p1["pages"], 3);
    EXPECT_EQ(p1["table"]["entries"], 12);
    EXPECT_EQ(column(p1, "origRoom"),
              (std::vector<std::string>{"room 1", "room 2", "room 3", "room 4", "room 5"}));
    Json p3 = page(b, "per_page=5&page=3");
    EXPECT_EQ(column(p3, "origRoom"), (std::vector<std::string>{"room 11", "room 12"}));
    // A page past the end is no error: it has no entries but still tells the total, so a client
    // can find its way back.
    Json beyond = page(b, "per_page=5&page=9");
    EXPECT_EQ(beyond["total"], 12);
    EXPECT_TRUE(beyond["entries"].empty());
    // Every member a front end knows from keshook --json, with the driver's values.
    const Json &e = p1["entries"][0];
    // Read straight from the driver, past kesweb and the daemon, so the comparison covers the
    // whole way an entry takes to the API.
    const KestRegStr d = entry(macs[0]);
    EXPECT_EQ(e["mac"], macs[0]);
    EXPECT_EQ(e["flags"], d.flags);
    EXPECT_EQ(e["registered"], d.registered);
    EXPECT_EQ(e["regExpires"], d.regExpires);
    EXPECT_EQ(e["vlan"], d.vlan);
    char aip[16];
    EXPECT_EQ(e["assignedIP"], ipconvert(d.assignedIP, aip));
    EXPECT_EQ(e["states"], Json::array({"registered"}));
    for (const char *name : {"origRoom", "origPort", "currRoom", "currPort", "mac", "origIP",
                             "assignedIP", "flags", "created", "registered", "regExpires",
                             "entryExpires", "lastUsed", "lastUsedIP", "vlan", "counters"})
        EXPECT_TRUE(e.contains(name)) << name;
}

TEST_F(Table, SortsByAnyColumnEitherWay)
{
    kwt::Browser b = logged_in();
    std::vector<std::string> sorted = macs;
    // Sorting through reverse iterators leaves the vector in descending order. The MACs have one
    // length and one case, so text order is also their numeric order.
    std::sort(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(column(page(b, "sort=mac&order=desc"), "mac"), sorted);
    Json by_room_desc = page(b, "sort=origRoom&order=desc&per_page=3");
    EXPECT_EQ(column(by_room_desc, "origRoom"),
              (std::vector<std::string>{"room 12", "room 11", "room 10"}));
    // Unregistered entries are in this page too, so the test checks the order of the times and not
    // their values. All twelve have to fit on one page for that.
    Json by_expiry = page(b, "sort=regExpires&per_page=12");
    std::vector<long long> times;
    for (const Json &e : by_expiry["entries"])
        times.push_back(e["regExpires"]);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST_F(Table, SearchesFindAPartOfARoomMacOrAddressInAnyCase)
{
    kwt::Browser b = logged_in();
    // The driver assigns addresses as the guests appear, so the one of room 9 is looked up instead
    // of written into the cases.
    const std::string aip9 = column(page(b, "q=room%209&field=room"), "assignedIP").at(0);
    struct Case {
        std::string query;
        std::vector<std::string> rooms;
    };
    // "ROOM 1" matches as a substring, so it finds 10, 11 and 12 too. The MAC cases mix letter
    // case and use hyphens for colons: 00-0a-0c is the end of room 12's MAC. The last two join a
    // search with a state, and both must hold.
    const Case cases[] = {
        {"q=ROOM%201&field=room", {"room 1", "room 10", "room 11", "room 12"}},
        {"q=m%2012&field=room", {"room 12"}},
        {"q=0a:0B&field=mac", {"room 11"}},
        {"q=00-0a-0c&field=mac", {"room 12"}},
        {"q=" + aip9 + "&field=ip", {"room 9"}},
        {"q=nothing-like-it", {}},
        {"q=room%203&state=blocked", {"room 3"}},
        {"q=room%203&state=loggedIn", {}},
    };
    for (const Case &c : cases) {
        Json p = page(b, c.query);
        EXPECT_EQ(column(p, "origRoom"), c.rooms) << c.query;
        // The total counts the matches, not the twelve entries of the table.
        EXPECT_EQ(p["total"], c.rooms.size()) << c.query;
    }
    // The room search does not look at MACs, the MAC search not at rooms.
    EXPECT_EQ(page(b, "q=0a:0b&field=room")["total"], 0);
    EXPECT_EQ(page(b, "q=room&field=mac")["total"], 0);
}

TEST_F(Table, StatesFilterTheTable)
{
    kwt::Browser b = logged_in();
    struct Case {
        const char *state;
        std::vector<std::string> rooms;
    };
    // A comma joins states as "either of them". Registered leaves out 7 and 11, which did not
    // register, and 5, which has expired; 3 and 4 stay in, since being blocked or logged in does
    // not end a registration.
    const Case cases[] = {
        {"blocked", {"room 3"}},
        {"loggedIn", {"room 4"}},
        {"expired", {"room 5"}},
        {"blocked,expired", {"room 3", "room 5"}},
        {"registered",
         {"room 1", "room 2", "room 3", "room 4", "room 6", "room 8", "room 9", "room 10",
          "room 12"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(column(page(b, std::string("per_page=50&state=") + c.state), "origRoom"), c.rooms)
            << c.state;
    Json expired = page(b, "state=expired");
    // An expired entry shows this one state; "registered" is not listed beside it.
    EXPECT_EQ(expired["entries"][0]["states"], Json::array({"expired"}));
}

TEST_F(Table, TheCsvExportHoldsTheWholeViewAndKeepsFormulasAsText)
{
    // A room whose name a spreadsheet would run as a formula when it opens the export.
    guest("02:00:00:00:0b:01", "=HYPERLINK(1)");
    kwt::Browser b = logged_in();
    // The query asks for two entries a page on purpose: the export has to follow the state filter
    // and ignore the paging.
    auto r = b.get("/api/entries.csv?per_page=2&state=registered");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Content-Type").find("text/csv"), std::string::npos);
    EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    std::istringstream in(r->body);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("origRoom,origPort,currRoom,currPort,mac,", 0), 0u) << lines[0];
    // Every registered entry, not one page: nine of the twelve and the new one.
    EXPECT_EQ(lines.size(), 1u + 10u);
    // The apostrophe in front makes a spreadsheet take the cell as text, and the quotes keep it
    // one CSV field.
    EXPECT_NE(r->body.find("\"'=HYPERLINK(1)\""), std::string::npos) << r->body;
}

TEST_F(Table, BadQueriesAreRefusedWithTheirReason)
{
    kwt::Browser b = logged_in();
    struct Case {
        const char *query, *says;
    };
    // Each case pairs a query with words its error must contain, so a refusal for some other
    // reason does not pass. %01 is a control character, and DELIM is the word that separates the
    // fields of a request to the daemon.
    const Case cases[] = {
        {"page=0", "page"},        {"per_page=5000", "per_page"}, {"sort=password", "sort"},
        {"order=up", "order"},     {"state=happy", "state"},      {"field=name", "field"},
        {"q=%01x", "q is a part"}, {"q=aDELIMb", "q is a part"},
    };
    for (const Case &c : cases) {
        auto r = b.get(std::string("/api/entries?") + c.query);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, 400) << c.query;
        EXPECT_NE(json_of(r)["error"].get<std::string>().find(c.says), std::string::npos)
            << c.query << r->body;
    }
}

TEST_F(Table, AChangeMadeElsewhereShowsWithinTheRefreshAndARefreshShowsItAtOnce)
{
    kwt::Browser b = logged_in();
    // kesweb has shown the table with 12 entries before the next guest appears behind its back.
    EXPECT_EQ(page(b, "")["total"], 12);
    guest("02:00:00:00:0b:02", "room 99");
    auto r = b.post("/api/table/refresh", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json_of(r)["entries"], 13);
    EXPECT_EQ(page(b, "")["total"], 13);
    // This time nothing asks for a refresh: kesweb has to notice by itself, with TABLE_REFRESH 1
    // in its settings, within the 15 seconds that eventually allows.
    guest("02:00:00:00:0b:03", "room 98");
    EXPECT_TRUE(kwt::eventually([&] { return page(b, "")["total"] == 14; }));
}

// ------------------------------------------------------------------ one guest

using Guest = kwt::Console;

TEST_F(Guest, TheRecordIsTheDriversEntryByMacOrAddress)
{
    const std::string mac = "02:00:00:00:0c:01";
    const std::string aip = guest(mac, "305");
    kwt::Browser b = logged_in(BOB, BOB_PW); // a viewer sees it too
    // Three ways to name one guest: the MAC with colons, the same in capitals with hyphens, and
    // the assigned address. All must give the same record.
    for (const std::string &key : {mac, std::string("02-00-00-00-0C-01"), aip}) {
        auto r = b.get("/api/entries/" + key);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << key << r->body;
        const Json j = json_of(r);
        EXPECT_EQ(j["record"]["mac"], mac);
        EXPECT_EQ(j["record"]["assignedIP"], aip);
        EXPECT_EQ(j["record"]["origRoom"], "305");
        EXPECT_EQ(j["raw"]["flags"], entry(mac).flags);
        EXPECT_TRUE(j["raw"].contains("bytesIn"));
    }
    // A well-formed MAC without an entry is 404, while a key that is neither MAC nor address is
    // 400.
    EXPECT_EQ(b.get("/api/entries/02:00:00:00:0c:99")->status, 404);
    EXPECT_EQ(b.get("/api/entries/not-a-mac")->status, 400);
}

// The steps build on each other: each leaves the entry in the state the next one needs. After most
// of them the entry is read back from the driver, so a 200 alone is not taken as proof.
TEST_F(Guest, EveryActionGoesThroughItsRequestTypeAndIsLogged)
{
    const std::string mac = "02:00:00:00:0d:01";
    guest(mac, "410", false);
    kwt::Browser b = logged_in();
    // Posts one action for this guest and returns the status, or -1 without an answer, so that the
    // comparisons fail instead of reading a missing response.
    auto act = [&](const std::string &action, const Json &body = Json::object()) {
        auto r = b.post("/api/entries/" + mac + "/" + action, body.dump());
        EXPECT_TRUE(r);
        return r ? r->status : -1;
    };
    // The guest appeared in room 410; the 411 and port 7 read back below can therefore come from
    // this request alone.
    EXPECT_EQ(act("register", {{"room", "411"}, {"port", 7}, {"service", "premium"}}), 200);
    KestRegStr e = entry(mac);
    EXPECT_TRUE(e.flags & KEST_FLAG_REGISTERED);
    EXPECT_TRUE(e.flags & KEST_FLAG_PREMIUM);
    EXPECT_STREQ(e.origRoom, "411");
    EXPECT_EQ(e.origPort, 7u);

    const int64_t later = kest::wall_seconds() + 7200;
    EXPECT_EQ(act("expiry", {{"regExpires", later}}), 200);
    EXPECT_EQ(entry(mac).regExpires, later);

    EXPECT_EQ(act("disable"), 200);
    EXPECT_FALSE(entry(mac).flags & KEST_FLAG_REGISTERED);
    // Registers again so that the unregister after it has a registration to end. The empty body
    // shows that room, port and service may be left out.
    EXPECT_EQ(act("register"), 200);
    EXPECT_EQ(act("unregister"), 200);
    EXPECT_FALSE(entry(mac).flags & KEST_FLAG_REGISTERED);

    EXPECT_EQ(act("block"), 200);
    // The driver unblocks only a MAC it blocked: the block reached it.
    EXPECT_EQ(act("unblock"), 200);
    EXPECT_EQ(act("unblock"), 409);
    EXPECT_EQ(act("register"), 200);

    EXPECT_EQ(act("delete"), 200);
    // entry() returns a zeroed record when the driver has none for the MAC, so address 0 stands
    // for a missing entry.
    EXPECT_EQ(entry(mac).assignedIP, 0u) << "the entry is gone";
    for (const char *line : {"operator alice at 127.0.0.1: register 02:00:00:00:0d:01 (room 411, "
                             "port 7, premium): done",
                             "operator alice at 127.0.0.1: disable 02:00:00:00:0d:01: done",
                             "operator alice at 127.0.0.1: block 02:00:00:00:0d:01: done",
                             "operator alice at 127.0.0.1: delete 02:00:00:00:0d:01: done"})
        EXPECT_TRUE(sb.log_contains(line)) << line;
}

TEST_F(Guest, ARefusalShowsTheDaemonsReplyText)
{
    const std::string mac = "02:00:00:00:0d:02";
    // This guest was not blocked, so the driver has nothing to undo and the daemon answers the
    // unblock with a refusal.
    guest(mac, "412");
    kwt::Browser b = logged_in();
    auto r = b.post("/api/entries/" + mac + "/unblock", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    const Json j = json_of(r);
    // The daemon's reply is passed on as it came, beside a sentence for the operator made from the
    // same text.
    EXPECT_EQ(j["reply"]["type"], -1);
    EXPECT_EQ(j["reply"]["text"], "FALSE");
    EXPECT_NE(j["error"].get<std::string>().find(
                  "the daemon refused to unblock 02:00:00:00:0d:02: FALSE"),
              std::string::npos);
    EXPECT_TRUE(sb.log_contains("unblock 02:00:00:00:0d:02: refused (FALSE)"));
    // A refusal without text says that it came without one.
    auto gone = b.post("/api/entries/02:00:00:00:0d:77/disable", "{}");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 409);
    EXPECT_NE(json_of(gone)["error"].get<std::string>().find("(it gave no reason)"),
              std::string::npos);
}

TEST_F(Guest, InputThatCannotBeRightIsRefusedAndNeverReachesTheSocket)
{
    const std::string mac = "02:00:00:00:0d:03";
    // Left unregistered, so the flag check at the end would show it if one of the register cases
    // had gone through.
    const std::string aip = guest(mac, "413", false);
    kwt::Browser b = logged_in();
    struct Case {
        std::string path, body, type, says;
    };
    const std::string base = "/api/entries/" + mac;
    const std::string json = "application/json";
    // The first cases name no guest: a MAC one byte short, one with letters that are not hex, and
    // an address with 300 in it. The long room has 30 characters, one over the limit. In the raw
    // strings \n is a JSON escape, so kesweb sees a real line break after parsing.
    const Case cases[] = {
        {"/api/entries/02:00:00:00:0d/register", "{}", json, "named by its MAC"},
        {"/api/entries/02:00:00:00:0d:zz/disable", "{}", json, "named by its MAC"},
        {"/api/entries/10.0.0.300/disable", "{}", json, "named by its MAC"},
        {base + "/register", R"({"room":"123456789012345678901234567890"})", json,
         "at most 29 characters"},
        {base + "/register", R"({"room":"aDELIMb"})", json, "not the word DELIM"},
        {base + "/register", R"({"room":"a\nb"})", json, "printable"},
        {base + "/register", R"({"port":70000})", json, "port is a whole number"},
        {base + "/register", R"({"port":"3; rm"})", json, "port is a whole number"},
        {base + "/register", R"({"service":"gold"})", json, "service is standard or premium"},
        {base + "/expiry", R"({"regExpires":1000})", json, "in the past"},
        {base + "/expiry", R"({"regExpires":"2001-01-01T00:00:00+0000"})", json, "in the past"},
        {base + "/expiry", R"({"regExpires":"soon"})", json, "regExpires is seconds"},
        {base + "/expiry", R"({})", json, "regExpires"},
        {base + "/register", "room=101", json, "no JSON"},
        {base + "/register", "[1,2]", json, "no JSON object"},
        {base + "/register", R"({"room":"101"})", "text/plain", "Content-Type: application/json"},
        // The driver blocks MACs: an address names no MAC to block.
        {"/api/entries/" + aip + "/block", "{}", json, "by its MAC"},
    };
    for (const Case &c : cases) {
        auto r = b.post(c.path, c.body, c.type);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 400) << c.path << " " << c.body;
        EXPECT_NE(json_of(r)["error"].get<std::string>().find(c.says), std::string::npos)
            << c.body << " " << r->body;
    }
    // A type that was not sent may have no sample in /metrics; requests_sent gives 0 for that as
    // well, so both mean that nothing reached the daemon.
    for (const char *name : {"REGISTER", "SET_EXPIRE_TIME", "DISABLE_USER", "BLOCK_USER"})
        EXPECT_EQ(requests_sent(name), 0) << name;
    EXPECT_FALSE(entry(mac).flags & KEST_FLAG_REGISTERED);
    // An unknown action is a path that does not exist, so it gets 404 and not the 400 of bad
    // input.
    EXPECT_EQ(b.post(base + "/promote", "{}")->status, 404);
}

// ---------------------------------------------------------- roles and CSRF

using Roles = kwt::Console;

TEST_F(Roles, AViewerSeesButChangesNothing)
{
    const std::string mac = "02:00:00:00:0e:01";
    guest(mac, "501");
    kwt::Browser b = logged_in(BOB, BOB_PW);
    EXPECT_EQ(b.get("/api/entries")->status, 200);
    EXPECT_EQ(b.get("/api/health")->status, 200);
    EXPECT_EQ(b.get("/api/backups")->status, 200);
    // The session is valid and post() sends its CSRF token, so the 403 comes from the role, as the
    // text naming bob confirms.
    for (const char *action : {"disable", "unregister", "block", "delete"}) {
        auto r = b.post("/api/entries/" + mac + "/" + action, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << action;
        EXPECT_NE(json_of(r)["error"].get<std::string>().find("bob is a viewer"),
                  std::string::npos);
    }
    EXPECT_EQ(b.put("/api/backups", R"({"BACKUPS KEPT":4})")->status, 403);
    EXPECT_TRUE(entry(mac).flags & KEST_FLAG_REGISTERED);
    // Shows that kesweb itself turned the viewer away and did not leave it to the daemon.
    EXPECT_EQ(requests_sent("DISABLE_USER"), 0);
    // A viewer may have the table read again: it changes nothing.
    EXPECT_EQ(b.post("/api/table/refresh", "{}")->status, 200);
}

TEST_F(Roles, EveryChangeWantsThisSessionsCsrfToken)
{
    const std::string mac = "02:00:00:00:0e:02";
    guest(mac, "502");
    kwt::Browser alice = logged_in();
    // A second session of the same operator: its token is valid, but for another cookie.
    kwt::Browser other = logged_in();
    ASSERT_NE(alice.csrf, other.csrf);
    // No token, a made-up one and that of the other session. headers() leaves the X-CSRF-Token
    // header out when the token is empty.
    for (const std::string &token : {std::string(""), std::string("0000"), other.csrf}) {
        // Carries alice's cookie, so nothing but the token differs from a request that is
        // accepted.
        kwt::Browser b = alice.same_session();
        b.csrf = token;
        auto r = b.post("/api/entries/" + mac + "/disable", "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << "token '" << token << "'";
        EXPECT_EQ(b.put("/api/backups", R"({"BACKUPS KEPT":4})")->status, 403);
        // Logging out needs the token as well. Had one of these worked, the session would be gone
        // and the last request of this test would fail.
        EXPECT_EQ(b.post("/api/logout", "{}")->status, 403);
    }
    EXPECT_TRUE(entry(mac).flags & KEST_FLAG_REGISTERED);
    EXPECT_EQ(alice.post("/api/entries/" + mac + "/disable", "{}")->status, 200);
}

// ----------------------------------------------------------------- health

using Health = kwt::Console;

TEST_F(Health, TheFiveSectionsUsersAndOptionsAreTheDriversAndKeptOverTime)
{
    guest("02:00:00:00:0f:01", "601");
    guest("02:00:00:00:0f:02", "602");
    ASSERT_EQ(kestSetMaxRegUsers(50), 1);
    kwt::Browser b = logged_in();
    Json h;
    // kesweb samples the health once per HEALTH_PERIOD, so its first answers may date from before
    // the guests and the new maximum. The test waits until all three figures have arrived.
    ASSERT_TRUE(kwt::eventually([&] {
        h = json_of(b.get("/api/health"));
        return h["ok"] == true && h["users"] == 2 && h["maxUsers"] == 50;
    })) << h.dump();
    ASSERT_EQ(h["sections"].size(), 5u);
    std::vector<std::string> titles;
    for (const Json &s : h["sections"])
        titles.push_back(s["TITLE"]);
    EXPECT_EQ(titles,
              (std::vector<std::string>{"DRIVER", "ARP", "IPFW", "NAT INPUT", "NAT OUTPUT"}));
    KestHealthStr stats{};
    // The driver's own counters, read directly, to compare with what came through the daemon and
    // kesweb.
    ASSERT_EQ(kestGetHealthStats(&stats), 1);
    EXPECT_EQ(h["sections"][0]["TOTAL ENTRIES"], stats.counter[0]);
    EXPECT_EQ(h["sections"][0]["REGISTERED ENTRIES"], 2);
    EXPECT_EQ(h["driver"]["VERSION"], KEST_DRIVER_VERSION);
    EXPECT_EQ(h["driver"]["EXPIRY"], 86400);

    Json hist;
    // With one sample a second, three of them take a few seconds to gather.
    ASSERT_TRUE(kwt::eventually([&] {
        hist = json_of(b.get("/api/health/history?seconds=600&points=100"));
        return hist["times"].size() >= 3;
    })) << hist.dump();
    const auto times = hist["times"].get<std::vector<int64_t>>();
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(hist["sections"].size(), 5u);
    // The history is a set of parallel arrays: value n of each series belongs to time n, so their
    // lengths must match.
    EXPECT_EQ(hist["sections"][0]["counters"]["REGISTERED ENTRIES"].size(), times.size());
    EXPECT_EQ(hist["sections"][0]["counters"]["REGISTERED ENTRIES"].back(), 2);
    EXPECT_EQ(hist["users"].back(), 2);
    // points caps the number of samples returned. With two asked for, the history is thinned, and
    // its last time must still be the newest sample.
    auto thin = json_of(b.get("/api/health/history?seconds=600&points=2"));
    EXPECT_LE(thin["times"].size(), 2u);
    EXPECT_EQ(thin["times"].back(), hist["times"].back())
        << "the newest sample stands for its stretch";
    EXPECT_EQ(b.get("/api/health/history?seconds=0")->status, 400);
}

TEST_F(Health, MetricsAreValidPrometheusTextOfTheSameFigures)
{
    guest("02:00:00:00:0f:03", "603");
    guest("02:00:00:00:0f:04", "604", false);
    kwt::Browser b = logged_in();
    // Makes kesweb show the table before the scrape; the test later expects entry counts and at
    // least one GET_DRIVER_DATA round trip.
    ASSERT_EQ(b.get("/api/entries")->status, 200);
    // Two guests appeared and one registered: the unregistered one does not count as a user.
    ASSERT_TRUE(kwt::eventually([&] { return json_of(b.get("/api/health"))["users"] == 1; }));
    // A fresh client without a session: /metrics asks for no login, and the fixture sets no token.
    auto r = browser().get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Content-Type").find("text/plain; version=0.0.4"),
              std::string::npos);
    // Every line a comment (HELP, TYPE) or a sample: name, labels, a number.
    for (const char *wrong : {"kest_users", "a{b=c} 1", "x 1y", "a{b=\"c} 1", "9a 1"})
        EXPECT_FALSE(prometheus_sample(wrong)) << wrong;
    std::map<std::string, std::string> types;
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            // Skips the seven characters of "# TYPE ", which leaves the metric's name and its
            // type.
            std::istringstream t(line.substr(7));
            std::string name, type;
            t >> name >> type;
            types[name] = type;
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0)
            continue;
        EXPECT_TRUE(prometheus_sample(line)) << line;
    }
    EXPECT_EQ(types["kest_health_counter_total"], "counter");
    EXPECT_EQ(types["kest_entries"], "gauge");
    EXPECT_EQ(types["kest_users"], "gauge");
    EXPECT_EQ(types["kesweb_socket_round_trip_seconds"], "histogram");
    // One scrape serves all the checks below, so the histogram's buckets and its count come from
    // the same moment.
    auto m = metrics();
    EXPECT_EQ(m["kest_entries{state=\"all\"}"], 2);
    EXPECT_EQ(m["kest_entries{state=\"registered\"}"], 1);
    EXPECT_EQ(m["kest_users"], 1);
    EXPECT_EQ(m["kest_daemon_up"], 1);
    EXPECT_EQ(m["kest_health_counter_total{section=\"DRIVER\",counter=\"REGISTERED ENTRIES\"}"], 1);
    // The histogram's buckets grow to its count.
    const std::string h = "kesweb_socket_round_trip_seconds";
    // Looking up a missing sample in the map yields 0, so a renamed metric or label fails the
    // check on the next line.
    const double count = m[h + "_count{request=\"GET_HEALTH\"}"];
    EXPECT_GE(count, 1);
    double last = 0;
    // Prometheus buckets are cumulative: each counts the round trips up to its bound, so the
    // values may not fall from one to the next and +Inf must equal the count.
    for (const char *le : {"0.0005", "0.001", "0.01", "0.1", "1", "5", "+Inf"}) {
        const double v = m[h + "_bucket{request=\"GET_HEALTH\",le=\"" + le + "\"}"];
        EXPECT_GE(v, last) << le;
        last = v;
    }
    EXPECT_EQ(last, count);
    EXPECT_GE(m[h + "_count{request=\"GET_DRIVER_DATA\"}"], 1);
}

// Sets a token for /metrics, which the fixture otherwise leaves open.
class MetricsToken : public kwt::Console {
    std::string extra_settings() const override { return "METRICS_TOKEN scrape-token-123\n"; }
};

TEST_F(MetricsToken, MetricsWantTheBearerTokenWhenOneIsSet)
{
    kwt::Browser b = browser();
    EXPECT_EQ(b.get("/metrics")->status, 401);
    // Sent through the HTTP client directly because Browser::get adds no Authorization header. No
    // login comes first: the token alone is enough.
    auto r = b.http->Get("/metrics", {{"Authorization", "Bearer scrape-token-123"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("kest_daemon_up"), std::string::npos);
}

// ---------------------------------------------------------------- backups

using Backups = kwt::Console;

TEST_F(Backups, TheSettingsAreTheDaemonsAndTheFilesTheirTimesAndSizes)
{
    // Stands in for the first backup. BACKUPS KEPT 2 makes kesweb list two names, and the second,
    // which nothing has written, has to appear with exists false.
    kt::write_file(sb.path("/var/Kestwerk/kest_backup1"), std::string(1234, 'x'));
    kwt::Browser b = logged_in();
    const Json j = json_of(b.get("/api/backups"));
    EXPECT_EQ(j["settings"]["WORKING DIR"], "/var/Kestwerk");
    EXPECT_EQ(j["settings"]["BASE BACKUP"], "kest_backup");
    EXPECT_EQ(j["settings"]["BACKUP FREQUECNY"], 600);
    EXPECT_EQ(j["settings"]["BACKUPS KEPT"], 2);
    ASSERT_EQ(j["files"].size(), 2u);
    EXPECT_EQ(j["files"][0]["path"], sb.path("/var/Kestwerk/kest_backup1"));
    EXPECT_EQ(j["files"][0]["exists"], true);
    EXPECT_EQ(j["files"][0]["size"], 1234);
    // Compares the time of writing with the clock now, with a minute of slack for a slow run.
    EXPECT_NEAR(j["files"][0]["modified"].get<double>(), double(kest::wall_seconds()), 60);
    EXPECT_EQ(j["files"][1]["exists"], false);
}

TEST_F(Backups, AChangeGoesToTheDaemonAndTheAnswerTellsWhatIsInForce)
{
    kwt::Browser b = logged_in();
    auto r = b.put("/api/backups", R"({"BACKUP FREQUECNY":900,"BACKUPS KEPT":5})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json j = json_of(r);
    // The request has four fields joined by DELIM: working directory, base name, frequency and
    // number kept. The first two were not in the body and stay empty, so 900 and 5 come out as
    // DELIMDELIM900DELIM5.
    EXPECT_TRUE(sb.log_contains(
        "operator alice at 127.0.0.1: set the backups to DELIMDELIM900DELIM5: done"));
    // The daemon re-reads kestrdi.conf after the request: the answer says whether the new
    // values held, and shows the ones in force either way.
    const bool held = j["held"];
    // Either outcome passes, but held has to agree with the settings shown beside it, and a new
    // value that did not hold needs a note naming kestrdi.conf.
    EXPECT_EQ(held, j["settings"]["BACKUP FREQUECNY"] == 900 && j["settings"]["BACKUPS KEPT"] == 5)
        << j.dump();
    if (!held) {
        EXPECT_NE(j["note"].get<std::string>().find("kestrdi.conf"), std::string::npos);
    }
    const Json now = json_of(b.get("/api/backups"));
    EXPECT_EQ(now["settings"], j["settings"]);
    struct Case {
        const char *body, *says;
    };
    const Case bad[] = {
        {R"({"BACKUP FREQUECNY":10})", "60 to 604800"},
        {R"({"BACKUPS KEPT":0})", "1 to 100"},
        {R"({"WORKING DIR":"relative/dir"})", "absolute"},
        {R"({"WORKING DIR":"/var/../etc"})", "without .."},
        {R"({"BASE BACKUP":"a/b"})", "file name"},
        {R"({})", "at least one"},
    };
    // The accepted change above has already been counted, so the number is taken here and compared
    // after the bad bodies; it must not have grown.
    const double sent = requests_sent("SET_DAEMON_CONFIG");
    for (const Case &c : bad) {
        auto e = b.put("/api/backups", c.body);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, 400) << c.body;
        EXPECT_NE(json_of(e)["error"].get<std::string>().find(c.says), std::string::npos)
            << e->body;
    }
    EXPECT_EQ(requests_sent("SET_DAEMON_CONFIG"), sent);
}

// --------------------------------------------------------- the daemon's caps

using Connections = kwt::Console;

TEST_F(Connections, ManyRequestsAtOnceShareAFewConnectionsToTheDaemon)
{
    for (int i = 0; i < 5; ++i)
        guest("02:00:00:00:10:0" + std::to_string(i), "70" + std::to_string(i));
    // One login is enough: the threads below copy this session, each with an HTTP connection of
    // its own.
    kwt::Browser alice = logged_in();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::atomic<size_t> most{0};
    std::atomic<bool> done{false};
    // The daemon has one connection process per connection: counted while the requests
    // run. Its spare, waiting for a connection to come, serves none.
    std::thread counter([&] {
        // Keeps the highest number of children seen. This thread is the sole writer of most, so
        // reading and then storing it loses no update.
        while (!done)
            most = std::max(most.load(), kt::daemon_children(daemon.pid).size());
    });
    // Sixteen threads with five requests each make the 80 answers expected below. t is captured by
    // value because the loop goes on changing it while the threads run.
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            kwt::Browser b = alice.same_session();
            for (int i = 0; i < 5; ++i) {
                // Odd threads ask for one guest and even ones for the backups, so different kinds
                // of request compete for the connections.
                auto r = b.get(t % 2 ? "/api/entries/02:00:00:00:10:01" : "/api/backups");
                if (r && r->status == 200)
                    ok++;
            }
        });
    for (auto &t : threads)
        t.join();
    // Set after the workers have been joined, so the counting covers their whole run; the counter
    // is joined before its result is read.
    done = true;
    counter.join();
    EXPECT_EQ(ok, 80);
    // Four connections (SOCKET_CONNECTIONS) and the scheduler.
    EXPECT_LE(most.load(), 5u);
}

// ------------------------------------------------------------ the document

using Document = kwt::Console;

TEST_F(Document, TheOpenApiDocumentDescribesEveryRouteOfTheApi)
{
    auto r = browser().get("/api/openapi.json");
    ASSERT_TRUE(r);
    const Json j = json_of(r);
    // Finding "3." at position 0 is a prefix test: a document of any OpenAPI 3 version passes.
    EXPECT_EQ(j["openapi"].get<std::string>().rfind("3.", 0), 0u);
    std::set<std::string> paths;
    for (const auto &[p, v] : j["paths"].items())
        paths.insert(p);
    for (const char *p :
         {"/api/login", "/api/logout", "/api/session", "/api/entries", "/api/entries.csv",
          "/api/table/refresh", "/api/entries/{guest}", "/api/entries/{guest}/{action}",
          "/api/health", "/api/health/history", "/api/backups", "/metrics", "/api/openapi.json"})
        EXPECT_TRUE(paths.count(p)) << p;
    // The entry's members are the ones the API sends.
    kwt::Browser b = logged_in();
    // The refresh that follows brings this guest into kesweb's table at once; without an entry
    // there would be nothing to compare with the schema.
    guest("02:00:00:00:11:01", "801");
    ASSERT_EQ(b.post("/api/table/refresh", "{}")->status, 200);
    const Json e = json_of(b.get("/api/entries"))["entries"][0];
    for (const auto &[name, v] : e.items())
        EXPECT_TRUE(j["components"]["schemas"]["Entry"]["properties"].contains(name)) << name;
    // Each member sent was found in the schema above, so equal counts mean the two sets are the
    // same and the schema describes no member that the API leaves out.
    EXPECT_EQ(j["components"]["schemas"]["Entry"]["properties"].size(), e.size());
}

} // namespace
