// The bulk reports of the web hooks: the driver's health statistics, the registration
// table in readable form and the raw entries that match a filter. Each sends its data
// packets itself and leaves the final reply to the dispatcher. The table reports walk
// the driver's state stream one record at a time: nothing but one buffer of it is ever held.
#include "webhooks/webhooks.h"

#include "driver/driver.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"
#include "webpackets/web_fields.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

template <class T>
std::span<const unsigned char> bytes_of(const T &rec)
{
    return {reinterpret_cast<const unsigned char *>(&rec), sizeof rec};
}

std::span<const unsigned char> text_bytes(const char *text)
{
    return {reinterpret_cast<const unsigned char *>(text), strlen(text)};
}

// A table report sends a packet per entry, each one send; a deep send queue lets the
// report run ahead of a front end that reads as fast as it is sent to, instead of the
// two taking turns every few packets. (void): the default queue only costs speed.
void deepen_send_queue(int fd)
{
    int queue = 4 * 1024 * 1024;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
}

// Why a table report could not be brought to the entries of the driver's state stream.
enum class TableFault { None, Open, Header, Ranges, Rest };

// Opens the stream (through the access layer's reader) and walks it up to its entries.
// The reports take a header of any version, as long as its counts are not negative: a
// negative count would have the entries read from the wrong place. A header announcing
// more than the stream holds is cut where the stream ends, like any other.
TableFault open_at_entries(kest::StateReader &s, KestDriverHeader *header, const char *tag)
{
    if (kest::open_driver_stream(s) != kest::StreamFault::None)
        return TableFault::Open;
    if (tag != nullptr)
        debug_output(tag, "About to read", nullptr);
    kest::StreamFault fault = kest::read_header(s, header);
    if (fault == kest::StreamFault::Version)
        fault = kest::header_counts_fault(*header);
    if (fault == kest::StreamFault::ShortHeader || fault == kest::StreamFault::NegativeCount)
        return TableFault::Header;
    if (tag != nullptr) {
        char n[12], size[12];
        debug_output(tag, "ranges = ", itoa(header->nranges, n), nullptr);
        debug_output(tag, "sizeof(sar) = ", itoa(int(sizeof(KestAddrRangeStr)), size), nullptr);
    }
    for (int32_t i = 0; i < header->nranges; i++) {
        if (tag != nullptr)
            debug_output(tag, "About to read again", nullptr);
        if (kest::next_range(s).stop != kest::StreamStop::None)
            return TableFault::Ranges;
    }
    if (kest::skip_to_entries(s).stop != kest::StreamStop::None)
        return TableFault::Rest;
    if (tag != nullptr)
        debug_output(tag, "Out of the loop!", nullptr);
    return TableFault::None;
}

// The next whole entry into *entry; false where the entries end. An entry the stream cuts
// short is not looked at.
bool next_whole_entry(kest::StateReader &s, KestRegStr *entry)
{
    const kest::StreamRecord rec = kest::next_entry(s);
    if (rec.stop != kest::StreamStop::None)
        return false;
    kest::stream_record(rec.bytes, entry);
    return true;
}

// Appends to a text of at most 1023 characters; an item that does not fit is cut there
// and nothing more is added.
struct Appender {
    char *text;
    size_t len = 0;
    bool cut = false;
    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        if (cut)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(text + len, GUI_TEXT_MAX + 1 - len, fmt, ap);
        va_end(ap);
        if (n < 0 || size_t(n) > GUI_TEXT_MAX - len) {
            // vsnprintf has filled the text to 1023 characters, or failed and written
            // nothing of this item.
            cut = true;
            if (n < 0)
                text[len] = '\0';
        } else {
            len += size_t(n);
        }
    }
};

// Length of a text field that may lack its terminator, never past the field.
std::string_view field_text(const char *text, size_t width) { return {text, strnlen(text, width)}; }

} // namespace

// ================================================================== health report

int kestFillHealthStr(char *text, int code)
{
    const char *tag = "(kestFillHealthStr)";
    char num[12];
    debug_output(tag, "START", nullptr);
    debug_output(tag, "code=", itoa(code, num), nullptr);
    text[0] = '\0';
    KestHealthStr stats{};
    if (kestGetHealthStats(&stats) != 1)
        return non_fatal("(kestFillHealthStr) ERROR Getting Health Stats", 0);
    debug_output(tag, "GOT STATS", nullptr);
    if (code < 0 || code >= KEST_HEALTH_SECTION_COUNT)
        return non_fatal("(kestFillHealthStr) UNKNOWN CODE", 0);
    if (code == 0)
        debug_output(tag, "GET DRIVER HEALTH", nullptr);

    const kest::HealthSection &section = KEST_HEALTH_SECTIONS[code];
    // Items are appended while they fit; the section text is cut at 1023 characters.
    Appender out{text};
    out.add("%s=%s", "TITLE", section.title);
    for (int i = section.first; i <= section.last; i++) {
        if (KEST_HEALTH_LABELS[i] == nullptr)
            continue;
        // The DRIVER section has always shown the low 32 bits of its counters.
        if (code == 0)
            out.add("%s%s=%d", GUI_DELIM, KEST_HEALTH_LABELS[i],
                    int32_t(uint32_t(stats.counter[i])));
        else
            out.add("%s%s=%" PRId64, GUI_DELIM, KEST_HEALTH_LABELS[i], stats.counter[i]);
    }
    out.add("%s", "@");
    if (out.cut && code == 0)
        return non_fatal("(kestFillHealthStr) output truncated", 0);
    debug_output(tag, "END", nullptr);
    return 1;
}

int kestSendHealthData(const char *field, int code, int fd, gui_packet *running)
{
    const char *tag = "(kestSendHealthData)";
    char num[12];
    debug_output(tag, "START", "packetnum=", itoa(int(kest::web::packet_number(*running)), num),
                 nullptr);
    if (field != nullptr && strcmp(field, ":-:") == 0) {
        debug_output(tag, "END", nullptr);
        return 1;
    }
    char text[GUI_TEXT_MAX + 1];
    if (kestFillHealthStr(text, code) != 1)
        return 0;
    if (kest_gui_SendDataPacket(fd, running, GUI_HEALTH_DATA, text_bytes(text)) != 1)
        return 0;
    debug_output(tag, "END", nullptr);
    return 1;
}

int kestParseHealthStr(int fd, gui_packet *running, char *text, char *reply)
{
    (void)reply; // the final reply of a health report carries no text
    debug_output("(kestParseHealthStr)", "START", nullptr);
    char *fields[KEST_HEALTH_SECTION_COUNT] = {};
    if (text != nullptr)
        strnparse(text, GUI_DELIM, fields, KEST_HEALTH_SECTION_COUNT);
    for (int k = 0; k < KEST_HEALTH_SECTION_COUNT; k++) {
        if (fields[k] == nullptr)
            continue;
        if (kestSendHealthData(fields[k], k, fd, running) != 1)
            return non_fatal("(kestParseHealthStr) ERROR obtaining health information", 0);
    }
    debug_output("(kestParseHealthStr)", "END", nullptr);
    return 1;
}

// ============================================================= driver data report

void kestInitRecUF(RecUF *rec)
{
    memset(rec->origRoom, 0, sizeof rec->origRoom);
    rec->origPort = 0;
    memset(rec->currRoom, 0, sizeof rec->currRoom);
    rec->currPort = 0;
    memset(rec->mac, 0, sizeof rec->mac);
    memset(rec->origIP, 0, sizeof rec->origIP);
    memset(rec->assignedIP, 0, sizeof rec->assignedIP);
    rec->flags = 0;
    memset(rec->created, 0, sizeof rec->created);
    memset(rec->registered, 0, sizeof rec->registered);
    memset(rec->regExpires, 0, sizeof rec->regExpires);
    memset(rec->entryExpires, 0, sizeof rec->entryExpires);
    memset(rec->lastUsed, 0, sizeof rec->lastUsed);
    memset(rec->lastUsedIP, 0, sizeof rec->lastUsedIP);
}

namespace {

// The entry text is written straight into its packet by a cursor that needs no bounds
// checks: every item has a longest form, and the longest text of all fits a packet's
// text (asserted below).
constexpr size_t TIME_MAX = 31;    // a time text, tconvert's buffer less its NUL
constexpr size_t ADDRESS_MAX = 15; // a dotted quad
constexpr size_t MAC_TEXT = 17;    // "aa:bb:cc:dd:ee:ff"
constexpr size_t NUMBER_MAX = 11;  // a 32-bit number with its sign
constexpr size_t COUNTERS_MAX = 23;
constexpr size_t ORIG_ROOM_MAX = sizeof(RecUF::origRoom) - 1;
constexpr size_t CURR_ROOM_MAX = sizeof(RecUF::currRoom) - 1;
constexpr size_t TIME_BUFFER = 32; // what tconvert may write at a point of the text

// Writes the items at p.
struct EntryText {
    char *p;
    template <size_t N>
    void lit(const char (&s)[N])
    {
        memcpy(p, s, N - 1);
        p += N - 1;
    }
    void room(const char *text, size_t width, size_t max)
    {
        const std::string_view r = field_text(text, width);
        if (r.empty()) {
            *p++ = '0';
            return;
        }
        const size_t n = std::min(r.size(), max);
        memcpy(p, r.data(), n);
        p += n;
    }
    void number(int32_t v) { p = std::to_chars(p, p + NUMBER_MAX, v).ptr; }
    void time(int64_t t) { p += kest::time_text(time_t(t), p); }
    void address(uint32_t ip) { p += kest::address_text(ip, p); }
    void mac(const uint8_t *m)
    {
        btom(m, p);
        p += MAC_TEXT;
    }
    void text(const char *t)
    {
        const size_t n = strlen(t);
        memcpy(p, t, n);
        p += n;
    }
    void counters(const int32_t *c) { text(kestUTIL_countertoa(c)); }
};

// Counts the characters of the keys and separators, for the bound; the items are not
// written.
struct EntryKeys {
    size_t keys = 0;
    template <size_t N>
    constexpr void lit(const char (&)[N])
    {
        keys += N - 1;
    }
    constexpr void room(const char *, size_t, size_t) {}
    constexpr void number(int32_t) {}
    constexpr void time(int64_t) {}
    constexpr void address(uint32_t) {}
    constexpr void mac(const uint8_t *) {}
    constexpr void text(const char *) {}
    constexpr void counters(const int32_t *) {}
};

// The items and their order are those of the report's format
// "%s=%s%s%s=%d%s%s=%s%s%s=%d%s%s=%s%s%s=%s%s%s=%s%s%s=%d%s%s=%s%s%s=%s%s...".
template <class Out>
constexpr void entry_text(Out &out, const KestRegStr &e)
{
    out.lit("ORIGINAL ROOM=");
    out.room(e.origRoom, sizeof e.origRoom, ORIG_ROOM_MAX);
    out.lit("DELIM");
    out.lit("ORIGINAL PORT=");
    out.number(int32_t(e.origPort));
    out.lit("DELIM");
    out.lit("CURRENT ROOM=");
    out.room(e.currRoom, sizeof e.currRoom, CURR_ROOM_MAX);
    out.lit("DELIM");
    out.lit("CURRENT PORT=");
    out.number(int32_t(e.currPort));
    out.lit("DELIM");
    out.lit("MAC ADDRESS=");
    out.mac(e.mac);
    out.lit("DELIM");
    out.lit("ORGINAL IP ADDRESS=");
    out.address(e.origIP);
    out.lit("DELIM");
    out.lit("ASSIGNED IP ADDRESS=");
    out.address(e.assignedIP);
    out.lit("DELIM");
    out.lit("FLAGS=");
    out.number(int32_t(e.flags));
    out.lit("DELIM");
    out.lit("CREATED=");
    out.time(e.created);
    out.lit("DELIM");
    out.lit("REGISTERED=");
    if (e.registered == 0)
        out.text("0/0/0,0:0:0");
    else
        out.time(e.registered);
    out.lit("DELIM");
    out.lit("REG EXPIRES=");
    out.time(e.regExpires);
    out.lit("DELIM");
    out.lit("ENTRY EXPIRES=");
    out.time(e.entryExpires);
    out.lit("DELIM");
    out.lit("LAST USED=");
    out.time(e.lastUsed);
    out.lit("DELIM");
    out.lit("LAST USED IP=");
    out.address(e.lastUsedIP);
    out.lit("DELIM");
    out.lit("VLAN ID=");
    out.number(int32_t(e.vlan));
    out.lit("DELIM");
    out.lit("COUNTERS=");
    out.counters(e.counters);
    out.lit("@");
}

constexpr size_t entry_keys()
{
    EntryKeys out;
    entry_text(out, KestRegStr{});
    return out.keys;
}

// The longest entry text, and the room it is written in: a time text may fill its
// buffer of 32.
constexpr size_t ENTRY_TEXT_MAX = entry_keys() + ORIG_ROOM_MAX + CURR_ROOM_MAX + MAC_TEXT +
                                  3 * ADDRESS_MAX + 4 * NUMBER_MAX + 5 * TIME_MAX + COUNTERS_MAX;
constexpr size_t ENTRY_TEXT_ROOM = ENTRY_TEXT_MAX + TIME_BUFFER;
static_assert(ENTRY_TEXT_ROOM <= GUI_UDATA_SIZE, "every entry text is written in its packet");
static_assert(ENTRY_TEXT_MAX <= GUI_TEXT_MAX);
// The separators are written as literals, so that their length is known where they go.
static_assert(std::string_view(GUI_DELIM) == "DELIM");

// Writes the text of e at text, which holds ENTRY_TEXT_ROOM bytes; its length.
size_t render_entry(const KestRegStr &e, char *text)
{
    EntryText out{text};
    entry_text(out, e);
    *out.p = '\0';
    return size_t(out.p - text);
}

} // namespace

int kestFormatDriverEntry(const KestRegStr *e, char *text, size_t size)
{
    if (size == 0)
        return -1;
    if (size >= ENTRY_TEXT_ROOM)
        return int(render_entry(*e, text));
    char whole[ENTRY_TEXT_ROOM];
    const size_t n = render_entry(*e, whole);
    const size_t kept = std::min(n, size - 1);
    memcpy(text, whole, kept);
    text[kept] = '\0';
    return int(n);
}

int kestSendDriverData(int fd, gui_packet *running)
{
    const char *tag = "(kestSendDriverData)";
    debug_output(tag, "START", nullptr);
    kest::StateReader s;
    KestDriverHeader header{};
    switch (open_at_entries(s, &header, tag)) {
    case TableFault::None: break;
    case TableFault::Open: return 0;
    case TableFault::Header:
        kest::log(LOG_ERR, "(kestSendDriverData) error reading driver header");
        return 0;
    case TableFault::Ranges:
        kest::log(LOG_ERR, "(kestSendDriverData) error reading ranges");
        return 0;
    case TableFault::Rest: return 0;
    }
    deepen_send_queue(fd);
    // Each entry's text is written straight into the packet that carries it, which is
    // the running record: once sent it is the last packet of the answer.
    KestRegStr entry;
    while (next_whole_entry(s, &entry)) {
        const int len = kestFormatDriverEntry(&entry, reinterpret_cast<char *>(running->udata),
                                              sizeof running->udata);
        if (len < 0 || size_t(len) > GUI_TEXT_MAX) {
            kest::log(LOG_ERR, "(kestSendDriverData) packet too large size is %d should be %d", len,
                      int(GUI_TEXT_MAX + 1));
            return 0;
        }
        if (kest_gui_SendFilledDataPacket(fd, running, GUI_DRIVER_DATA, running, size_t(len)) !=
            1) {
            kest::log(LOG_ERR, "kestSendDriverData) send of packet %d failed", 1);
            return 0;
        }
    }
    return 1;
}

// ============================================================ raw entries report

namespace {

// Is pattern (len bytes) found at some position of value (size bytes)? A length out of
// 1..size matches nothing.
bool pattern_found(const uint8_t *value, size_t size, const uint8_t *pattern, int32_t len)
{
    if (len < 1 || size_t(len) > size)
        return false;
    for (size_t at = 0; at + size_t(len) <= size; at++)
        if (memcmp(value + at, pattern, size_t(len)) == 0)
            return true;
    return false;
}

using kest::web::Match;
using kest::web::RecordField;

// The conditions a filter holds, taken from the field table once per report: only the
// members the filter sets, each with its match length.
struct Condition {
    const RecordField *field;
    int32_t length; // the patterns: the bytes to find
};
struct Conditions {
    Condition list[48];
    size_t count = 0;
};

bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// The address's bytes most significant first, as a pattern is written.
void address_bytes(const unsigned char *le, uint8_t *out)
{
    const uint32_t ip = kest::get_le32(le);
    out[0] = uint8_t(ip >> 24);
    out[1] = uint8_t(ip >> 16);
    out[2] = uint8_t(ip >> 8);
    out[3] = uint8_t(ip);
}

Conditions conditions_of(const kest::RawEntriesFilter &filter)
{
    Conditions c;
    const auto *f = reinterpret_cast<const unsigned char *>(&filter.entry);
    for (const RecordField &field : kest::web::reg_fields()) {
        // A room is a condition by its text: bytes after its end say nothing.
        const bool unset = field.match == Match::Room ? f[field.offset] == 0
                                                      : all_zero(f + field.offset, field.size);
        if (field.match == Match::None || unset)
            continue;
        int32_t length = 0;
        if (field.match == Match::MacPattern || field.match == Match::IpPattern) {
            memcpy(&length, reinterpret_cast<const unsigned char *>(&filter) + field.lengthAt,
                   sizeof length);
            if (length == 0)
                length = int32_t(field.size);
        }
        if (c.count < std::size(c.list))
            c.list[c.count++] = {&field, length};
    }
    return c;
}

bool matches(const KestRegStr &entry, const kest::RawEntriesFilter &filter, const Conditions &c)
{
    const auto *e = reinterpret_cast<const unsigned char *>(&entry);
    const auto *f = reinterpret_cast<const unsigned char *>(&filter.entry);
    for (size_t i = 0; i < c.count; i++) {
        const RecordField &field = *c.list[i].field;
        const unsigned char *ev = e + field.offset, *fv = f + field.offset;
        switch (field.match) {
        case Match::Equal:
            if (memcmp(ev, fv, field.size) != 0)
                return false;
            break;
        case Match::AllBits:
            if ((kest::get_le32(ev) & kest::get_le32(fv)) != kest::get_le32(fv))
                return false;
            break;
        case Match::Room:
            if (field_text(reinterpret_cast<const char *>(ev), field.size) !=
                field_text(reinterpret_cast<const char *>(fv), field.size))
                return false;
            break;
        case Match::MacPattern:
            if (!pattern_found(ev, field.size, fv, c.list[i].length))
                return false;
            break;
        case Match::IpPattern: {
            uint8_t value[4], pattern[4];
            address_bytes(ev, value);
            address_bytes(fv, pattern);
            if (!pattern_found(value, 4, pattern, c.list[i].length))
                return false;
            break;
        }
        case Match::None: break;
        }
    }
    return true;
}

} // namespace

int kestRawEntryMatches(const KestRegStr *e, const kest::RawEntriesFilter *filter)
{
    return matches(*e, *filter, conditions_of(*filter)) ? 1 : 0;
}

int kestSendRawRegistrationEntries(int fd, gui_packet *running, const unsigned char *payload)
{
    debug_output("(kestSendRawRegistrationEntries)", "START", nullptr);
    kest::RawEntriesFilter filter;
    memset(&filter, 0, sizeof filter);
    if (payload != nullptr)
        memcpy(&filter, payload, sizeof filter);
    kest::StateReader s;
    KestDriverHeader header{};
    if (open_at_entries(s, &header, nullptr) != TableFault::None)
        return 0;
    deepen_send_queue(fd);
    const Conditions conditions = conditions_of(filter);
    KestRegStr entry;
    while (next_whole_entry(s, &entry)) {
        if (!matches(entry, filter, conditions))
            continue;
        if (kest_gui_SendDataPacket(fd, running, GUI_RAW_ENTRY, bytes_of(entry)) != 1)
            return 0;
    }
    debug_output("(kestSendRawRegistrationEntries)", "END", nullptr);
    return 1;
}
