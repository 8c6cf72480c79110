// The registration table: every entry of the driver-data report (request 2), read into a
// snapshot that is only read afterwards, and the views an operator asks for on it.
//
// A snapshot keeps each entry in 88 bytes (rooms as numbers of its list of distinct
// rooms), so that a hundred thousand entries and a table being read beside them stay
// well under the entries' own 328 bytes each. What a search needs is built once per
// snapshot: the rooms lower-cased in one text with the entries of each room, and (at the
// first search of that kind) the MAC and address texts of every entry at fixed widths, so
// that a search is one memmem over a text instead of a text made per entry. The views
// (matched, filtered, sorted) are kept for a few queries, so that paging through one is
// a slice of a list.
#include "kesweb/kesweb.h"

#include "platform/kestutil/kestutil.h"
#include "webpackets/web_fields.h"

#include <malloc.h>
#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <unordered_map>

namespace kest::console {

// The distinct rooms of a table, each with its number.
struct RoomList {
    std::deque<std::string> texts; // a deque: the index's views stay where they point
    std::unordered_map<std::string_view, uint32_t> index;
    uint32_t add(std::string_view room)
    {
        auto it = index.find(room);
        if (it != index.end())
            return it->second;
        texts.emplace_back(room);
        const uint32_t n = uint32_t(texts.size() - 1);
        index.emplace(texts.back(), n);
        return n;
    }
};

struct View {
    std::string key;
    std::vector<uint32_t> rows;
};

struct Snapshot {
    int64_t time = 0;
    std::vector<Entry> entries;
    RoomList rooms;
    size_t unreadable = 0;
    std::vector<uint32_t> rank;       // by room number: its place in the natural order
    std::string room_text;            // the rooms lower-cased, each ended by a NUL
    std::vector<uint32_t> room_at;    // where each room begins in room_text
    std::vector<uint32_t> room_first; // by room number: where its entries begin in room_rows
    std::vector<uint32_t> room_rows;  // the entries of each room (original or current)

    mutable std::once_flag mac_once, ip_once, grams_once;
    mutable std::vector<uint64_t> grams;   // (three lower-cased characters) << 32 | room, sorted
    mutable std::string mac_text, ip_text; // fixed widths: MAC_WIDTH, IP_WIDTH
    mutable std::mutex views_mu;
    mutable std::list<std::shared_ptr<const View>> views; // newest first
};

namespace {

constexpr size_t MAC_WIDTH = 18; // "aa:bb:cc:dd:ee:ff" and a NUL
constexpr size_t IP_WIDTH = 16;  // a dotted quad and NULs to fill
constexpr size_t VIEWS_KEPT = 8;

// ---------------------------------------------------------------- reading a text

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool digits(std::string_view t, size_t at, size_t n, int *out)
{
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (i >= t.size() || t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
}

// The report's time text "YYYY-MM-DDTHH:MM:SS+hhmm" to seconds; "0/0/0,0:0:0" (never
// registered) and "-" (no calendar time) are 0.
bool parse_time(std::string_view t, int64_t *out)
{
    int y, mo, d, h, mi, s, zh, zm;
    if (t.size() == 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
        t[16] == ':' && (t[19] == '+' || t[19] == '-') && digits(t, 0, 4, &y) &&
        digits(t, 5, 2, &mo) && digits(t, 8, 2, &d) && digits(t, 11, 2, &h) &&
        digits(t, 14, 2, &mi) && digits(t, 17, 2, &s) && digits(t, 20, 2, &zh) &&
        digits(t, 22, 2, &zm) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
        const int64_t zone = (zh * 3600 + zm * 60) * (t[19] == '-' ? -1 : 1);
        *out =
            days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s - zone;
        return true;
    }
    if (t == "0/0/0,0:0:0" || t == "-") {
        *out = 0;
        return true;
    }
    return false;
}

bool parse_u32(std::string_view t, uint32_t *out)
{
    // The report writes its numbers signed: flags above 2^31 come as negative numbers.
    int64_t v = 0;
    auto [at, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || at != t.data() + t.size() || v < INT32_MIN ||
        v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

bool parse_ip(std::string_view t, uint32_t *out)
{
    uint32_t ip = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        unsigned v = 0;
        size_t n = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9' && n < 3) {
            v = v * 10 + unsigned(t[at++] - '0');
            n++;
        }
        if (n == 0 || v > 255)
            return false;
        ip = ip << 8 | v;
        if (part < 3 && (at >= t.size() || t[at++] != '.'))
            return false;
    }
    *out = ip;
    return at == t.size();
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool parse_mac(std::string_view t, uint8_t *mac)
{
    if (t.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        const int hi = hex_digit(t[size_t(i) * 3]), lo = hex_digit(t[size_t(i) * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && t[size_t(i) * 3 + 2] != ':'))
            return false;
        mac[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool parse_counter(std::string_view t, int32_t *out)
{
    if (t == "-") {
        *out = KEST_COUNTER_NONE;
        return true;
    }
    auto [at, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return !t.empty() && ec == std::errc() && at == t.data() + t.size();
}

// The items of an entry text, in the report's order; each value runs up to the next
// item's key, so that a room holding "DELIM" or "=" is read whole.
constexpr std::string_view KEYS[] = {
    "ORIGINAL ROOM=",
    "DELIMORIGINAL PORT=",
    "DELIMCURRENT ROOM=",
    "DELIMCURRENT PORT=",
    "DELIMMAC ADDRESS=",
    "DELIMORGINAL IP ADDRESS=",
    "DELIMASSIGNED IP ADDRESS=",
    "DELIMFLAGS=",
    "DELIMCREATED=",
    "DELIMREGISTERED=",
    "DELIMREG EXPIRES=",
    "DELIMENTRY EXPIRES=",
    "DELIMLAST USED=",
    "DELIMLAST USED IP=",
    "DELIMVLAN ID=",
    "DELIMCOUNTERS=",
};
constexpr size_t ITEMS = std::size(KEYS);

// ------------------------------------------------------------ writing JSON and CSV

void append_number(std::string &out, int64_t v)
{
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec; // 24 characters hold every 64-bit number
    out.append(buf, size_t(p - buf));
}

} // namespace

// A room is whatever the front end stored: the JSON must stay valid and drive no terminal.
void append_json_string(std::string &out, std::string_view t)
{
    static const char hexd[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += char(c);
            i++;
            continue;
        }
        if (c < 0x80) {
            const char *named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
            if (named)
                out += named;
            else
                out += std::string("\\u00") + hexd[c >> 4] + hexd[c & 15];
            i++;
            continue;
        }
        // The length of a UTF-8 character led by c, and whether its bytes are one.
        size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xf0 && c <= 0xf4 ? 4
                                            : 0;
        bool ok = n > 0 && i + n <= t.size();
        for (size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(t[i + k]) & 0xc0) == 0x80;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(t[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(t[i + 1]);
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (!ok) {
            out += "\\ufffd";
            i++;
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(t[i + 1]) <= 0x9f) {
            const auto c1 = static_cast<unsigned char>(t[i + 1]);
            out += std::string("\\u00") + hexd[c1 >> 4] + hexd[c1 & 15];
            i += 2;
        } else {
            out.append(t.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

namespace {

std::string ip_text(uint32_t ip)
{
    char buf[16];
    return std::string(buf, kest::address_text(ip, buf));
}

std::string mac_text_of(const uint8_t *mac)
{
    char buf[18];
    btom(mac, buf);
    return buf;
}

std::string counters_text(const int32_t *c)
{
    auto one = [](int32_t v) {
        return v == KEST_COUNTER_NONE ? std::string("-") : std::to_string(v);
    };
    return one(c[0]) + "/" + one(c[1]);
}

// The members of an entry by the names every front end uses (web_fields.h), checked
// against that table once, so that a name here cannot drift from keshook's.
constexpr const char *NAMES[] = {"origRoom", "origPort",   "currRoom",   "currPort",
                                 "mac",      "origIP",     "assignedIP", "flags",
                                 "created",  "registered", "regExpires", "entryExpires",
                                 "lastUsed", "lastUsedIP", "vlan",       "counters"};
enum Column {
    ORIG_ROOM,
    ORIG_PORT,
    CURR_ROOM,
    CURR_PORT,
    MAC,
    ORIG_IP,
    ASSIGNED_IP,
    FLAGS,
    CREATED,
    REGISTERED,
    REG_EXPIRES,
    ENTRY_EXPIRES,
    LAST_USED,
    LAST_USED_IP,
    VLAN,
    COUNTERS,
    COLUMNS
};
static_assert(std::size(NAMES) == COLUMNS);

const char *name_of(Column c)
{
    static const bool checked = [] {
        for (const char *n : NAMES)
            if (kest::web::reg_field_named(n) == nullptr)
                fatal("(kesweb) a table column has no member of that name in web_fields.h", 1);
        return true;
    }();
    (void)checked;
    return NAMES[c];
}

int column_named(std::string_view name)
{
    for (int c = 0; c < COLUMNS; ++c)
        if (name == NAMES[c])
            return c;
    return -1;
}

const char *STATE_NAMES[] = {"registered", "expired", "blocked", "loggedIn"};

// A room's text in the natural order: digits compare as numbers, so that room 9 comes
// before room 10.
bool natural_less(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] == '0')
                ei++;
            while (ej < b.size() && b[ej] == '0')
                ej++;
            size_t ni = ei, nj = ej;
            while (ni < a.size() && a[ni] >= '0' && a[ni] <= '9')
                ni++;
            while (nj < b.size() && b[nj] >= '0' && b[nj] <= '9')
                nj++;
            if (ni - ei != nj - ej)
                return ni - ei < nj - ej;
            const int cmp = a.substr(ei, ni - ei).compare(b.substr(ej, nj - ej));
            if (cmp != 0)
                return cmp < 0;
            i = ni;
            j = nj;
            continue;
        }
        const auto ca = static_cast<unsigned char>(tolower(static_cast<unsigned char>(a[i])));
        const auto cb = static_cast<unsigned char>(tolower(static_cast<unsigned char>(b[j])));
        if (ca != cb)
            return ca < cb;
        i++;
        j++;
    }
    return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// What a snapshot builds once its entries are read: the rooms' order, their search text
// and the entries of each room.
void index_rooms(Snapshot &s)
{
    const size_t n = s.rooms.texts.size();
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return natural_less(s.rooms.texts[a], s.rooms.texts[b]);
    });
    s.rank.assign(n, 0);
    for (uint32_t r = 0; r < n; ++r)
        s.rank[order[r]] = r;
    s.room_at.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        s.room_at[i] = uint32_t(s.room_text.size());
        for (char c : s.rooms.texts[i])
            s.room_text += char(tolower(static_cast<unsigned char>(c)));
        s.room_text += '\0';
    }
    s.room_first.assign(n + 1, 0);
    for (const Entry &e : s.entries) {
        s.room_first[e.origRoom + 1]++;
        if (e.currRoom != e.origRoom)
            s.room_first[e.currRoom + 1]++;
    }
    for (size_t i = 1; i <= n; ++i)
        s.room_first[i] += s.room_first[i - 1];
    s.room_rows.resize(s.room_first[n]);
    std::vector<uint32_t> fill(s.room_first.begin(), s.room_first.end() - 1);
    for (uint32_t row = 0; row < s.entries.size(); ++row) {
        const Entry &e = s.entries[row];
        s.room_rows[fill[e.origRoom]++] = row;
        if (e.currRoom != e.origRoom)
            s.room_rows[fill[e.currRoom]++] = row;
    }
}

const std::string &mac_search_text(const Snapshot &s)
{
    std::call_once(s.mac_once, [&] {
        s.mac_text.assign(s.entries.size() * MAC_WIDTH, '\0');
        for (size_t i = 0; i < s.entries.size(); ++i)
            btom(s.entries[i].mac, s.mac_text.data() + i * MAC_WIDTH);
    });
    return s.mac_text;
}

const std::string &ip_search_text(const Snapshot &s)
{
    std::call_once(s.ip_once, [&] {
        s.ip_text.assign(s.entries.size() * IP_WIDTH, '\0');
        for (size_t i = 0; i < s.entries.size(); ++i) {
            char buf[16];
            const size_t len = kest::address_text(s.entries[i].assignedIP, buf);
            memcpy(s.ip_text.data() + i * IP_WIDTH, buf, len);
        }
    });
    return s.ip_text;
}

// Adds the entries whose fixed-width text (width bytes each, NUL-padded) holds needle.
void search_fixed(const std::string &text, size_t width, std::string_view needle,
                  std::vector<uint32_t> &hit)
{
    const char *base = text.data();
    const char *p = base, *end = base + text.size();
    while (p < end) {
        const void *at = memmem(p, size_t(end - p), needle.data(), needle.size());
        if (!at)
            break;
        const size_t row = size_t(static_cast<const char *>(at) - base) / width;
        hit.push_back(uint32_t(row));
        p = base + (row + 1) * width;
    }
}

// Adds the entries of every room whose text holds needle: the search runs over the
// distinct rooms, never over the entries. An entry whose two rooms both match is added
// once, under its original room.
uint64_t gram_at(const char *p)
{
    return uint64_t(static_cast<unsigned char>(p[0])) << 16 |
           uint64_t(static_cast<unsigned char>(p[1])) << 8 |
           uint64_t(static_cast<unsigned char>(p[2]));
}

// Every three characters of every room, with the room: a search of three characters or
// more looks at the rooms that hold its rarest three only.
const std::vector<uint64_t> &room_grams(const Snapshot &s)
{
    std::call_once(s.grams_once, [&] {
        for (size_t r = 0; r < s.room_at.size(); ++r) {
            const char *t = s.room_text.data() + s.room_at[r];
            const size_t len = strlen(t);
            for (size_t i = 0; i + 3 <= len; ++i)
                s.grams.push_back(gram_at(t + i) << 32 | r);
        }
        std::sort(s.grams.begin(), s.grams.end());
        s.grams.erase(std::unique(s.grams.begin(), s.grams.end()), s.grams.end());
    });
    return s.grams;
}

std::string_view room_search_text(const Snapshot &s, size_t room)
{
    const char *t = s.room_text.data() + s.room_at[room];
    return {t, strlen(t)};
}

// Adds the entries of every room whose text holds needle: the search runs over the
// distinct rooms, never over the entries. An entry whose two rooms both match is added
// once, under its original room.
void search_rooms(const Snapshot &s, std::string_view needle, std::vector<uint32_t> &hit)
{
    std::vector<uint32_t> rooms;
    if (needle.size() >= 3) {
        const std::vector<uint64_t> &grams = room_grams(s);
        auto range = [&](uint64_t g) {
            return std::make_pair(std::lower_bound(grams.begin(), grams.end(), g << 32),
                                  std::lower_bound(grams.begin(), grams.end(), (g + 1) << 32));
        };
        auto best = range(gram_at(needle.data()));
        for (size_t i = 1; i + 3 <= needle.size(); ++i) {
            auto r = range(gram_at(needle.data() + i));
            if (r.second - r.first < best.second - best.first)
                best = r;
        }
        for (auto it = best.first; it != best.second; ++it) {
            const auto room = uint32_t(*it);
            if (room_search_text(s, room).find(needle) != std::string_view::npos)
                rooms.push_back(room);
        }
    } else {
        for (size_t room = 0; room < s.room_at.size(); ++room)
            if (room_search_text(s, room).find(needle) != std::string_view::npos)
                rooms.push_back(uint32_t(room));
    }
    std::vector<bool> matched(s.rank.size(), false);
    for (uint32_t room : rooms)
        matched[room] = true;
    for (uint32_t room : rooms)
        for (uint32_t i = s.room_first[room]; i < s.room_first[room + 1]; ++i) {
            const uint32_t row = s.room_rows[i];
            const Entry &e = s.entries[row];
            if (e.origRoom == room || !matched[e.origRoom])
                hit.push_back(row);
        }
}

// The 64-bit key an entry sorts by in a column (rooms by their natural rank).
uint64_t sort_key(const Snapshot &s, const Entry &e, int column)
{
    auto signed_key = [](int64_t v) { return uint64_t(v) ^ (uint64_t(1) << 63); };
    switch (column) {
    case ORIG_ROOM: return s.rank[e.origRoom];
    case CURR_ROOM: return s.rank[e.currRoom];
    case ORIG_PORT: return e.origPort;
    case CURR_PORT: return e.currPort;
    case MAC: {
        uint64_t k = 0;
        for (uint8_t b : e.mac)
            k = k << 8 | b;
        return k;
    }
    case ORIG_IP: return e.origIP;
    case ASSIGNED_IP: return e.assignedIP;
    case LAST_USED_IP: return e.lastUsedIP;
    case FLAGS: return e.flags;
    case CREATED: return signed_key(e.created);
    case REGISTERED: return signed_key(e.registered);
    case REG_EXPIRES: return signed_key(e.regExpires);
    case ENTRY_EXPIRES: return signed_key(e.entryExpires);
    case LAST_USED: return signed_key(e.lastUsed);
    case VLAN: return e.vlan;
    case COUNTERS: return signed_key(e.counters[0]) >> 1 | uint64_t(uint32_t(e.counters[1]));
    default: return 0;
    }
}

std::string lower(std::string_view t)
{
    std::string out(t);
    for (char &c : out)
        c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The whole view of a query: matched, filtered, sorted.
std::vector<uint32_t> build_view(const Snapshot &s, const Query &q)
{
    const size_t n = s.entries.size();
    std::vector<uint32_t> hit;
    if (!q.q.empty()) {
        const std::string needle = lower(q.q);
        const bool one_kind = q.field != "any";
        if (q.field == "any" || q.field == "room")
            search_rooms(s, needle, hit);
        if (q.field == "any" || q.field == "mac") {
            std::string mac = needle;
            std::replace(mac.begin(), mac.end(), '-', ':');
            search_fixed(mac_search_text(s), MAC_WIDTH, mac, hit);
        }
        if (q.field == "any" || q.field == "ip")
            search_fixed(ip_search_text(s), IP_WIDTH, needle, hit);
        // An entry found by its room and by its MAC is one entry of the view; one kind of
        // search finds each entry once.
        if (!one_kind) {
            std::sort(hit.begin(), hit.end());
            hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
        }
    }
    int column = column_named(q.sort);
    if (column < 0)
        column = ORIG_ROOM;
    // Most columns' keys fit 32 bits: key and entry then sort as one 64-bit number.
    const bool narrow = column != MAC && column != CREATED && column != REGISTERED &&
                        column != REG_EXPIRES && column != ENTRY_EXPIRES && column != LAST_USED &&
                        column != COUNTERS;
    const size_t candidates = q.q.empty() ? n : hit.size();
    auto row_at = [&](size_t i) { return q.q.empty() ? uint32_t(i) : hit[i]; };
    auto wanted = [&](uint32_t row) {
        return q.states == 0 || (entry_states(s.entries[row], s.time) & q.states) != 0;
    };
    std::vector<uint32_t> rows;
    if (narrow) {
        std::vector<uint64_t> keyed;
        keyed.reserve(candidates);
        for (size_t i = 0; i < candidates; ++i)
            if (const uint32_t row = row_at(i); wanted(row))
                keyed.push_back(sort_key(s, s.entries[row], column) << 32 | row);
        std::sort(keyed.begin(), keyed.end());
        rows.resize(keyed.size());
        for (size_t i = 0; i < keyed.size(); ++i)
            rows[i] = uint32_t(keyed[i]);
    } else {
        std::vector<std::pair<uint64_t, uint32_t>> keyed;
        keyed.reserve(candidates);
        for (size_t i = 0; i < candidates; ++i)
            if (const uint32_t row = row_at(i); wanted(row))
                keyed.emplace_back(sort_key(s, s.entries[row], column), row);
        std::sort(keyed.begin(), keyed.end());
        rows.resize(keyed.size());
        for (size_t i = 0; i < keyed.size(); ++i)
            rows[i] = keyed[i].second;
    }
    if (q.descending)
        std::reverse(rows.begin(), rows.end());
    return rows;
}

std::shared_ptr<const View> view_of(const Snapshot &s, const Query &q)
{
    const std::string key = q.q + '\0' + q.field + '\0' + std::to_string(q.states) + '\0' + q.sort +
                            '\0' + (q.descending ? "d" : "a");
    {
        std::lock_guard<std::mutex> g(s.views_mu);
        for (auto it = s.views.begin(); it != s.views.end(); ++it)
            if ((*it)->key == key) {
                auto v = *it;
                s.views.erase(it);
                s.views.push_front(v);
                return v;
            }
    }
    auto v = std::make_shared<View>(View{key, build_view(s, q)});
    std::lock_guard<std::mutex> g(s.views_mu);
    s.views.push_front(v);
    if (s.views.size() > VIEWS_KEPT)
        s.views.pop_back();
    return v;
}

void csv_cell(std::string &out, std::string_view t)
{
    // A cell that a spreadsheet would read as a formula is kept as text.
    const bool formula = !t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@');
    const bool quote = formula || t.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quote) {
        out.append(t);
        return;
    }
    out += '"';
    if (formula)
        out += '\'';
    for (char c : t) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

std::string local_time_text(int64_t t)
{
    if (t == 0)
        return "";
    const time_t tt = time_t(t);
    struct tm tm {};
    char buf[32];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
        return std::to_string(t);
    return buf;
}

} // namespace

uint8_t entry_states(const Entry &e, int64_t now)
{
    uint8_t st = 0;
    if (e.flags & KEST_FLAG_REGISTERED)
        st |= e.regExpires != 0 && e.regExpires <= now ? STATE_EXPIRED : STATE_REGISTERED;
    if (e.flags & KEST_FLAG_BLOCKED)
        st |= STATE_BLOCKED;
    if (e.flags & KEST_FLAG_LOGGED_IN)
        st |= STATE_LOGGED_IN;
    return st;
}

bool parse_entry(std::string_view text, RoomList &rooms, Entry *e)
{
    if (!text.empty() && text.back() == '@')
        text.remove_suffix(1);
    std::string_view values[ITEMS];
    size_t at = 0;
    for (size_t i = 0; i < ITEMS; ++i) {
        if (text.compare(at, KEYS[i].size(), KEYS[i]) != 0)
            return false;
        at += KEYS[i].size();
        const size_t next = i + 1 < ITEMS ? text.find(KEYS[i + 1], at) : text.size();
        if (next == std::string_view::npos)
            return false;
        values[i] = text.substr(at, next - at);
        at = next;
    }
    uint32_t vlan = 0;
    if (!parse_u32(values[1], &e->origPort) || !parse_u32(values[3], &e->currPort) ||
        !parse_mac(values[4], e->mac) || !parse_ip(values[5], &e->origIP) ||
        !parse_ip(values[6], &e->assignedIP) || !parse_u32(values[7], &e->flags) ||
        !parse_time(values[8], &e->created) || !parse_time(values[9], &e->registered) ||
        !parse_time(values[10], &e->regExpires) || !parse_time(values[11], &e->entryExpires) ||
        !parse_time(values[12], &e->lastUsed) || !parse_ip(values[13], &e->lastUsedIP) ||
        !parse_u32(values[14], &vlan) || vlan > 0xffff)
        return false;
    e->vlan = uint16_t(vlan);
    const size_t slash = values[15].find('/');
    if (slash == std::string_view::npos ||
        !parse_counter(values[15].substr(0, slash), &e->counters[0]) ||
        !parse_counter(values[15].substr(slash + 1), &e->counters[1]))
        return false;
    e->origRoom = rooms.add(values[0]);
    e->currRoom = rooms.add(values[2]);
    return true;
}

bool sortable(std::string_view column) { return column_named(column) >= 0; }

Page run_query(const Snapshot &s, const Query &q, int64_t, bool whole_view)
{
    const auto view = view_of(s, q);
    Page p;
    p.total = view->rows.size();
    if (whole_view) {
        p.rows = view->rows;
        return p;
    }
    const size_t first = (q.page - 1) * q.per_page;
    if (first < p.total)
        p.rows.assign(view->rows.begin() + long(first),
                      view->rows.begin() + long(std::min(p.total, first + q.per_page)));
    return p;
}

void entry_json(const Snapshot &s, const Entry &e, int64_t, std::string &out)
{
    // Written straight into out, with no text made on the way: a page is a hundred of these.
    char buf[32];
    auto key = [&](Column c) {
        out += '"';
        out += name_of(c);
        out += "\":";
    };
    auto number = [&](Column c, int64_t v) {
        key(c);
        append_number(out, v);
        out += ',';
    };
    auto address = [&](Column c, uint32_t ip) {
        key(c);
        out += '"';
        out.append(buf, kest::address_text(ip, buf));
        out += "\",";
    };
    key(ORIG_ROOM);
    append_json_string(out, s.rooms.texts[e.origRoom]);
    out += ',';
    number(ORIG_PORT, e.origPort);
    key(CURR_ROOM);
    append_json_string(out, s.rooms.texts[e.currRoom]);
    out += ',';
    number(CURR_PORT, e.currPort);
    key(MAC);
    btom(e.mac, buf);
    out += '"';
    out.append(buf, 17);
    out += "\",";
    address(ORIG_IP, e.origIP);
    address(ASSIGNED_IP, e.assignedIP);
    number(FLAGS, e.flags);
    number(CREATED, e.created);
    number(REGISTERED, e.registered);
    number(REG_EXPIRES, e.regExpires);
    number(ENTRY_EXPIRES, e.entryExpires);
    number(LAST_USED, e.lastUsed);
    address(LAST_USED_IP, e.lastUsedIP);
    number(VLAN, e.vlan);
    key(COUNTERS);
    out += '"';
    for (int i = 0; i < 2; ++i) {
        if (i)
            out += '/';
        if (e.counters[i] == KEST_COUNTER_NONE)
            out += '-';
        else
            append_number(out, e.counters[i]);
    }
    out += "\",\"states\":[";
    const uint8_t st = entry_states(e, s.time);
    bool first = true;
    for (int i = 0; i < 4; ++i)
        if (st & (1 << i)) {
            out += first ? "\"" : ",\"";
            out += STATE_NAMES[i];
            out += '"';
            first = false;
        }
    out += "]";
}

std::string rows_csv(const Snapshot &s, std::span<const uint32_t> rows, int64_t)
{
    std::string out;
    out.reserve(rows.size() * 200 + 256);
    for (int c = 0; c < COLUMNS; ++c) {
        out += name_of(Column(c));
        out += ',';
    }
    out += "states\r\n";
    for (uint32_t row : rows) {
        const Entry &e = s.entries[row];
        auto cell = [&](std::string_view t) {
            csv_cell(out, t);
            out += ',';
        };
        cell(s.rooms.texts[e.origRoom]);
        cell(std::to_string(e.origPort));
        cell(s.rooms.texts[e.currRoom]);
        cell(std::to_string(e.currPort));
        cell(mac_text_of(e.mac));
        cell(ip_text(e.origIP));
        cell(ip_text(e.assignedIP));
        cell(std::to_string(e.flags));
        for (int64_t t : {e.created, e.registered, e.regExpires, e.entryExpires, e.lastUsed})
            cell(local_time_text(t));
        cell(ip_text(e.lastUsedIP));
        cell(std::to_string(e.vlan));
        cell(counters_text(e.counters));
        std::string states;
        const uint8_t st = entry_states(e, s.time);
        for (int i = 0; i < 4; ++i)
            if (st & (1 << i))
                states += std::string(states.empty() ? "" : " ") + STATE_NAMES[i];
        csv_cell(out, states);
        out += "\r\n";
    }
    return out;
}

size_t snapshot_size(const Snapshot &s) { return s.entries.size(); }
int64_t snapshot_time(const Snapshot &s) { return s.time; }
size_t snapshot_unreadable(const Snapshot &s) { return s.unreadable; }
const Entry &snapshot_entry(const Snapshot &s, uint32_t row) { return s.entries[row]; }

std::array<size_t, 4> snapshot_state_counts(const Snapshot &s, int64_t)
{
    std::array<size_t, 4> n{};
    for (const Entry &e : s.entries) {
        const uint8_t st = entry_states(e, s.time);
        for (int i = 0; i < 4; ++i)
            if (st & (1 << i))
                n[size_t(i)]++;
    }
    return n;
}

namespace {

// One data packet's text into the snapshot being read.
void add_text(Snapshot &s, std::string_view text)
{
    Entry e{};
    if (parse_entry(text, s.rooms, &e))
        s.entries.push_back(e);
    else
        s.unreadable++;
}

SnapshotPtr finish(std::shared_ptr<Snapshot> s)
{
    s->entries.shrink_to_fit();
    index_rooms(*s);
    return s;
}

} // namespace

SnapshotPtr snapshot_of(std::span<const std::string> texts, int64_t time)
{
    auto s = std::make_shared<Snapshot>();
    s->time = time;
    for (const std::string &t : texts)
        add_text(*s, t);
    return finish(std::move(s));
}

SnapshotPtr read_table(SocketPool &pool, std::string *why, size_t expected)
{
    auto s = std::make_shared<Snapshot>();
    s->time = kest::wall_seconds();
    // Room for the entries the last reading had and a few more: a table grown by doubling
    // would hold up to twice its size while it is read.
    s->entries.reserve(expected + expected / 16 + 64);
    // Each packet is read into the snapshot as it arrives: the report is sent as fast as
    // the daemon walks the driver's state, and the entry is read while it writes the next.
    Answer a;
    const bool answered = pool.ask_text(GET_DRIVER_DATA, "", &a, why, [&](const gui_packet &p) {
        if (kest::web::packet_type(p) == GUI_DRIVER_DATA)
            add_text(*s, packet_text(p));
        else
            s->unreadable++;
    });
    if (!answered)
        return nullptr;
    if (a.refused()) {
        *why = "the daemon could not read the driver's table (request 2 was answered -1)";
        return nullptr;
    }
    return finish(std::move(s));
}

// ------------------------------------------------------------------ the table

Table::Table(SocketPool &pool, int refresh_seconds) : pool_(pool), refresh_(refresh_seconds)
{
    thread_ = std::thread([this] { loop(); });
}

Table::~Table()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

SnapshotPtr Table::refresh(std::string *why)
{
    std::lock_guard<std::mutex> one(reading_);
    SnapshotPtr old = last();
    SnapshotPtr s = read_table(pool_, why, old ? snapshot_size(*old) : 0);
    if (s) {
        std::lock_guard<std::mutex> g(mu_);
        snap_ = s;
        stale_ = false;
    }
    // The old table goes once its last reader is done; what it took, and what reading the
    // new one took in this thread's malloc arena, goes back to the system rather than
    // waiting in every server thread's arena for a table that never comes.
    old.reset();
    malloc_trim(0);
    return s;
}

SnapshotPtr Table::current(std::string *why)
{
    SnapshotPtr s;
    {
        std::lock_guard<std::mutex> g(mu_);
        last_look_ = kest::monotonic_ms();
        s = snap_;
        // Nobody watched for a while and the background refresh let the table age: read it
        // now rather than show a table of long ago.
        if (s && !stale_ && kest::wall_seconds() - snapshot_time(*s) < 2 * int64_t(refresh_) + 5)
            return s;
    }
    // None yet, a change was made since, or too old: read it now, as the one who looks
    // waits for what it just changed.
    if (SnapshotPtr fresh = refresh(why))
        return fresh;
    return s;
}

void Table::changed()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stale_ = true;
    }
    wake_.notify_all();
}

SnapshotPtr Table::last() const
{
    std::lock_guard<std::mutex> g(mu_);
    return snap_;
}

void Table::loop()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::seconds(refresh_));
        if (stop_)
            break;
        // Nobody has looked for a minute: the daemon is spared the report.
        const bool watched = last_look_ != 0 && kest::monotonic_ms() - last_look_ < 60000;
        const bool old = !snap_ || kest::wall_seconds() - snapshot_time(*snap_) >= refresh_;
        if (!watched || !(old || stale_))
            continue;
        lock.unlock();
        std::string why;
        if (!refresh(&why))
            kest::log(LOG_WARNING, "kesweb: the registration table was not read: %s", why.c_str());
        lock.lock();
    }
}

} // namespace kest::console
