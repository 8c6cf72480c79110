// keshook's part for the bulk reports: the health sections as a table, one line per
// entry of the driver data, and the raw-entries filter built from named conditions.
#include "platform/kestutil/kestutil.h"
#include "webhooks/keshook.h"
#include "webpackets/web_fields.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The items of a packet's report text.
Items report_items(const gui_packet &p)
{
    const char *t = reinterpret_cast<const char *>(p.udata);
    return kest::web::report_items(std::string_view(t, strnlen(t, GUI_UDATA_SIZE)));
}

using kest::hook::Json;

// A health counter as a JSON number when its text is a 64-bit whole number, else as the
// text it is (the section's line stays valid JSON whatever the daemon sent).
Json counter_json(const std::string &value)
{
    const char *begin = value.data(), *end = begin + value.size();
    int64_t n = 0;
    if (auto [at, ec] = std::from_chars(begin, end, n);
        ec == std::errc() && at == end && begin != end)
        return n;
    uint64_t u = 0;
    if (auto [at, ec] = std::from_chars(begin, end, u);
        ec == std::errc() && at == end && begin != end)
        return u;
    return value;
}

} // namespace

namespace {

// One driver data entry as one line: its packet number, then each item as KEY=VALUE
// after two blanks, controls shown as \xNN. Written straight from the packet's text into
// one line kept from packet to packet: a report prints a hundred thousand of them.
void print_entry_line(const gui_packet &p)
{
    static std::string line;
    line.assign("packetnum=");
    char num[16];
    const auto [at, ec] = std::to_chars(num, num + sizeof num, kest::web::packet_number(p));
    (void)ec; // 16 places hold every 32-bit number
    line.append(num, at);
    const char *t = reinterpret_cast<const char *>(p.udata);
    kest::web::each_report_item(std::string_view(t, strnlen(t, GUI_UDATA_SIZE)),
                                [](std::string_view key, std::string_view value) {
                                    line.append("  ").append(key).append("=").append(value);
                                });
    const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!plain)
        line = kest::terminal_text(line);
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace

void kest::hook::print_report(const gui_packet &p, bool json, Json header)
{
    const bool health = kest::web::packet_type(p) == GUI_HEALTH_DATA;
    if (!json && !health) {
        print_entry_line(p);
        return;
    }
    const Items items = report_items(p);
    if (json) {
        // A key sent twice keeps its last value, as a reader of repeated names would take
        // it, so that the line names each member once.
        Json members = Json::object();
        for (const auto &[key, value] : items)
            members[key] = health && key != "TITLE" ? counter_json(value) : Json(value);
        header[health ? "section" : "entry"] = std::move(members);
        print_json(header);
        return;
    }
    if (health) {
        // The title, then one counter a line.
        printf("packetnum=%" PRIu32 " %s\n", kest::web::packet_number(p),
               !items.empty() && items[0].first == "TITLE"
                   ? kest::terminal_text(items[0].second).c_str()
                   : "?");
        for (size_t i = 1; i < items.size(); i++)
            printf("  %-28s %s\n", kest::terminal_text(items[i].first).c_str(),
                   kest::terminal_text(items[i].second).c_str());
        return;
    }
}

// ------------------------------------------------------------------ the filter

namespace {

using kest::web::Match;
using kest::web::RecordField;
using kest::web::Show;

// A member the filter holds as a condition, by name (any case); null for any other.
const RecordField *condition_named(std::string_view name)
{
    const RecordField *f = kest::web::reg_field_named(name);
    return f && f->match != Match::None ? f : nullptr;
}

// A whole number of the text (decimal, or 0x hexadecimal), within [lo, hi].
bool parse_number(const std::string &text, long long lo, long long hi, long long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

std::string names_list()
{
    std::string s;
    for (const RecordField &f : kest::web::reg_fields())
        if (f.match != Match::None)
            s += std::string(s.empty() ? "" : " ") + f.name;
    return s;
}

// Sets one condition "name=value" in the filter; false with the reason in *why.
bool set_condition(const std::string &arg, kest::RawEntriesFilter *f, std::string *why)
{
    const size_t eq = arg.find('=');
    const RecordField *c =
        eq == std::string::npos ? nullptr : condition_named(std::string_view(arg).substr(0, eq));
    if (c == nullptr) {
        *why = "unknown filter condition \"" + arg +
               "\"; the conditions are NAME=VALUE with NAME one of: " + names_list();
        return false;
    }
    std::string value = arg.substr(eq + 1);
    unsigned char *member = reinterpret_cast<unsigned char *>(&f->entry) + c->offset;
    const std::string wants = std::string("filter condition ") + c->name + " wants ";

    const bool pattern = c->match == Match::MacPattern || c->match == Match::IpPattern;
    if (pattern) {
        // An optional "/LENGTH": that many bytes of the value, found anywhere in the entry's.
        const size_t slash = value.rfind('/');
        if (slash != std::string::npos) {
            long long len = 0;
            if (!parse_number(value.substr(slash + 1), INT32_MIN, INT32_MAX, &len)) {
                *why = wants + "a match length after the /, such as /3";
                return false;
            }
            const int32_t l = int32_t(len);
            memcpy(reinterpret_cast<unsigned char *>(f) + c->lengthAt, &l, sizeof l);
            value.resize(slash);
        }
    }
    long long n = 0;
    switch (c->show) {
    case Show::Mac:
        if (mtob(value.c_str(), member) != 1) {
            *why = wants + "a MAC address such as aa:bb:cc:00:00:00, optionally /LENGTH";
            return false;
        }
        return true;
    case Show::Ip: {
        const uint32_t a = kestUTIL_inet_addr(value.c_str());
        if (a == 0 && value != "0.0.0.0") {
            *why = wants + "a dotted IPv4 address" + (pattern ? ", optionally /LENGTH" : "");
            return false;
        }
        memcpy(member, &a, sizeof a);
        return true;
    }
    case Show::U32:
        if (!parse_number(value, INT32_MIN, UINT32_MAX, &n)) {
            *why = wants + "a 32-bit number (decimal or 0x hexadecimal)";
            return false;
        }
        {
            const uint32_t v = uint32_t(n);
            memcpy(member, &v, sizeof v);
        }
        return true;
    case Show::U16:
        if (!parse_number(value, 0, UINT16_MAX, &n)) {
            *why = wants + "a number from 0 to 65535";
            return false;
        }
        {
            const uint16_t v = uint16_t(n);
            memcpy(member, &v, sizeof v);
        }
        return true;
    case Show::Time: {
        int64_t t = 0;
        if (parse_number(value, INT64_MIN, INT64_MAX, &n)) {
            t = n;
        } else {
            struct tm tm {};
            kestReadLiteral(&tm, value.c_str());
            const time_t tt = kestUTIL_mktime(&tm);
            if (tm.tm_year == 0 && tm.tm_mday == 0) {
                *why = wants + "seconds since 1970 or a time such as 2026-12-18T14:03:05+0100";
                return false;
            }
            t = int64_t(tt);
        }
        memcpy(member, &t, sizeof t);
        return true;
    }
    case Show::Text:
        if (value.empty() || value.size() >= c->size) {
            *why = wants + "a room text of 1 to " + std::to_string(c->size - 1) + " characters";
            return false;
        }
        memset(member, 0, c->size);
        memcpy(member, value.data(), value.size());
        return true;
    default: // no condition reads another kind
        return false;
    }
}

} // namespace

bool kest::hook::build_filter(const std::vector<std::string> &conditions,
                              kest::RawEntriesFilter *filter, std::string *why)
{
    memset(filter, 0, sizeof *filter);
    // A word that does not begin with a condition's name continues the value before it,
    // so that rooms may hold blanks: origRoom=Room 101 flags=4.
    std::vector<std::string> words;
    for (const std::string &group : conditions) {
        size_t at = 0;
        bool first = true;
        while (at < group.size()) {
            const size_t start = group.find_first_not_of(" \t", at);
            if (start == std::string::npos)
                break;
            size_t end = group.find_first_of(" \t", start);
            if (end == std::string::npos)
                end = group.size();
            const std::string word = group.substr(start, end - start);
            const size_t eq = word.find('=');
            const bool named =
                eq != std::string::npos && condition_named(std::string_view(word).substr(0, eq));
            if (named || words.empty() || first)
                words.push_back(word);
            else
                words.back() += " " + word;
            first = false;
            at = end;
        }
    }
    for (const std::string &word : words)
        if (!set_condition(word, filter, why))
            return false;
    return true;
}
