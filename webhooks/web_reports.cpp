// The bulk reports of the web hooks: the driver's health statistics, the registration
// table in readable form and the raw entries that match a filter. Each sends its data
// packets itself and leaves the final reply to the dispatcher. The table reports walk
// the driver's state stream one record at a time: nothing but one entry is ever held.
#include <sys/syslog.h>

#include <arpa/inet.h>

#include <cinttypes>
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"
#include "driver/driver.h"
#include "webhooks/webhooks.h"

namespace {

constexpr const char *DELIM = "DELIM";
constexpr int TEXT_MAX = 1023; // characters of a packet's text, before its NUL

template <class T>
std::span<const unsigned char> bytes_of(const T &rec)
{
    return {reinterpret_cast<const unsigned char *>(&rec), sizeof rec};
}

std::span<const unsigned char> text_bytes(const char *text)
{
    return {reinterpret_cast<const unsigned char *>(text), strlen(text)};
}

// ------------------------------------------------------------------ the state stream

// The driver's state stream, read one whole record at a time: a record cut short by the
// end of the stream is never looked at.
struct StateStream {
    kest::UniqueFile f;
    bool read(void *rec, size_t size) { return fread(rec, 1, size, f.get()) == size; }
    bool skip(size_t size, long long count)
    {
        unsigned char buf[sizeof(KestVlanRoamingGroupStr)];
        static_assert(sizeof buf >= sizeof(KestAddrRangeStr));
        for (long long i = 0; i < count; i++)
            if (!read(buf, size))
                return false;
        return true;
    }
};

// Why the stream could not be brought to its entries.
enum class StreamFault { None, Open, Header, Ranges, Rest };

// Opens the stream and reads up to its entries. The header's counts are the driver's; a
// negative count is read as a header that does not parse rather than as no records,
// since the entries would then be read from the wrong place.
StreamFault open_at_entries(StateStream &s, KestDriverHeader *header, const char *tag)
{
    s.f.reset(kestOpenRegDriver());
    if (!s.f)
        return StreamFault::Open;
    if (tag != nullptr)
        debug_output(tag, "About to read", nullptr);
    if (!s.read(header, sizeof *header) || header->nranges < 0 || header->nvlangroups < 0 ||
        header->nreservedUIDs < 0)
        return StreamFault::Header;
    if (tag != nullptr) {
        char n[12], size[12];
        debug_output(tag, "ranges = ", itoa(header->nranges, n), nullptr);
        debug_output(tag, "sizeof(sar) = ", itoa(int(sizeof(KestAddrRangeStr)), size), nullptr);
    }
    for (int32_t i = 0; i < header->nranges; i++) {
        if (tag != nullptr)
            debug_output(tag, "About to read again", nullptr);
        if (!s.skip(sizeof(KestAddrRangeStr), 1))
            return StreamFault::Ranges;
    }
    if (!s.skip(sizeof(KestVlanRoamingGroupStr), header->nvlangroups) ||
        !s.skip(sizeof(uint16_t), header->nreservedUIDs))
        return StreamFault::Rest;
    if (tag != nullptr)
        debug_output(tag, "Out of the loop!", nullptr);
    return StreamFault::None;
}

// Appends to a text of at most 1023 characters; once an item does not fit the text ends
// before it and nothing more is added.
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
        const int n = vsnprintf(text + len, size_t(TEXT_MAX + 1) - len, fmt, ap);
        va_end(ap);
        if (n < 0 || size_t(n) > size_t(TEXT_MAX) - len) {
            cut = true;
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

    const KestHealthSection &section = KEST_HEALTH_SECTIONS[code];
    // Items are appended while they fit; the section text is cut at 1023 characters.
    Appender out{text};
    out.add("%s=%s", "TITLE", section.title);
    for (int i = section.first; i <= section.last; i++) {
        if (KEST_HEALTH_LABELS[i] == nullptr)
            continue;
        // The DRIVER section has always shown the low 32 bits of its counters.
        if (code == 0)
            out.add("%s%s=%d", DELIM, KEST_HEALTH_LABELS[i], int32_t(uint32_t(stats.counter[i])));
        else
            out.add("%s%s=%" PRId64, DELIM, KEST_HEALTH_LABELS[i], stats.counter[i]);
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
    debug_output(tag, "START", "packetnum=", itoa(int(gui_packetnum(*running)), num), nullptr);
    if (field != nullptr && strcmp(field, ":-:") == 0) {
        debug_output(tag, "END", nullptr);
        return 1;
    }
    char text[TEXT_MAX + 1];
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
        strnparse(text, DELIM, fields, KEST_HEALTH_SECTION_COUNT);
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

void time_text(int64_t t, char *buf)
{
    const time_t tt = time_t(t);
    tconvert(&tt, buf);
}

// The readable form of one entry. Rooms are taken up to their terminator or the end of
// their field, whichever comes first, and cut to the widths of the readable form.
void fill_recuf(RecUF *u, const KestRegStr &e)
{
    const std::string_view orig = field_text(e.origRoom, sizeof e.origRoom);
    const std::string_view curr = field_text(e.currRoom, sizeof e.currRoom);
    if (orig.empty())
        u->origRoom[0] = '0';
    else
        memcpy(u->origRoom, orig.data(), std::min(orig.size(), sizeof u->origRoom - 1));
    if (curr.empty())
        u->currRoom[0] = '0';
    else
        memcpy(u->currRoom, curr.data(), std::min(curr.size(), sizeof u->currRoom - 1));
    u->origPort = int32_t(e.origPort);
    u->currPort = int32_t(e.currPort);
    btom(e.mac, u->mac);
    ipconvert(e.origIP, u->origIP);
    ipconvert(e.assignedIP, u->assignedIP);
    u->flags = int32_t(e.flags);
    time_text(e.created, u->created);
    if (e.registered == 0)
        snprintf(u->registered, sizeof u->registered, "0/0/0,0:0:0");
    else
        time_text(e.registered, u->registered);
    time_text(e.regExpires, u->regExpires);
    time_text(e.entryExpires, u->entryExpires);
    time_text(e.lastUsed, u->lastUsed);
    ipconvert(e.lastUsedIP, u->lastUsedIP);
}

} // namespace

namespace {

// A text built by appending, never past its end; the length it needed is counted on.
// Keys and separators are literals of known length, so that their copies are a few
// moves; values are short.
struct TextOut {
    char *p, *end;
    size_t need = 0;
    template <size_t N>
    void lit(const char (&s)[N])
    {
        need += N - 1;
        if (size_t(end - p) >= N - 1) {
            memcpy(p, s, N - 1);
            p += N - 1;
        } else {
            const size_t n = size_t(end - p);
            memcpy(p, s, n);
            p += n;
        }
    }
    void put(const char *s)
    {
        for (; *s != '\0'; s++, need++)
            if (p < end)
                *p++ = *s;
    }
    void put(int32_t v)
    {
        char buf[12];
        *std::to_chars(buf, buf + sizeof buf - 1, v).ptr = '\0';
        put(buf);
    }
};

} // namespace

// The items and their order are those of the report's format
// "%s=%s%s%s=%d%s%s=%s%s%s=%d%s%s=%s%s%s=%s%s%s=%s%s%s=%d%s%s=%s%s%s=%s%s..."; it is
// written by hand because the report renders a hundred thousand of them in a row.
int kestFormatDriverEntry(const KestRegStr *e, char *text, size_t size)
{
    RecUF u;
    kestInitRecUF(&u);
    fill_recuf(&u, *e);
    if (size == 0)
        return -1;
    TextOut out{text, text + size - 1};
    out.lit("ORIGINAL ROOM=");
    out.put(u.origRoom);
    out.lit("DELIM");
    out.lit("ORIGINAL PORT=");
    out.put(u.origPort);
    out.lit("DELIM");
    out.lit("CURRENT ROOM=");
    out.put(u.currRoom);
    out.lit("DELIM");
    out.lit("CURRENT PORT=");
    out.put(u.currPort);
    out.lit("DELIM");
    out.lit("MAC ADDRESS=");
    out.put(u.mac);
    out.lit("DELIM");
    out.lit("ORGINAL IP ADDRESS=");
    out.put(u.origIP);
    out.lit("DELIM");
    out.lit("ASSIGNED IP ADDRESS=");
    out.put(u.assignedIP);
    out.lit("DELIM");
    out.lit("FLAGS=");
    out.put(u.flags);
    out.lit("DELIM");
    out.lit("CREATED=");
    out.put(u.created);
    out.lit("DELIM");
    out.lit("REGISTERED=");
    out.put(u.registered);
    out.lit("DELIM");
    out.lit("REG EXPIRES=");
    out.put(u.regExpires);
    out.lit("DELIM");
    out.lit("ENTRY EXPIRES=");
    out.put(u.entryExpires);
    out.lit("DELIM");
    out.lit("LAST USED=");
    out.put(u.lastUsed);
    out.lit("DELIM");
    out.lit("LAST USED IP=");
    out.put(u.lastUsedIP);
    out.lit("DELIM");
    out.lit("VLAN ID=");
    out.put(int32_t(e->vlan));
    out.lit("DELIM");
    out.lit("COUNTERS=");
    out.put(kestUTIL_countertoa(e->counters));
    out.lit("@");
    *out.p = '\0';
    return int(out.need);
}

int kestSendDriverData(int fd, gui_packet *running)
{
    const char *tag = "(kestSendDriverData)";
    debug_output(tag, "START", nullptr);
    StateStream s;
    KestDriverHeader header{};
    switch (open_at_entries(s, &header, tag)) {
    case StreamFault::None:
        break;
    case StreamFault::Open:
        return 0;
    case StreamFault::Header:
        kest_syslog(LOG_ERR, "(kestSendDriverData) error reading driver header");
        return 0;
    case StreamFault::Ranges:
        kest_syslog(LOG_ERR, "(kestSendDriverData) error reading ranges");
        return 0;
    case StreamFault::Rest:
        return 0;
    }
    KestRegStr entry;
    char text[2 * (TEXT_MAX + 1)];
    while (s.read(&entry, sizeof entry)) {
        const int len = kestFormatDriverEntry(&entry, text, sizeof text);
        if (len < 0 || len > TEXT_MAX) {
            kest_syslog(LOG_ERR, "(kestSendDriverData) packet too large size is %d should be %d",
                        len, TEXT_MAX + 1);
            return 0;
        }
        GuiPacketPtr pkt = kest_gui_PackData(GUI_PKT_VER, GUI_DRIVER_DATA, 1,
                                             kest_gui_NextPacketNumber(running),
                                             {reinterpret_cast<const unsigned char *>(text), size_t(len)});
        if (pkt == nullptr) {
            kest_syslog(LOG_ERR, "(kestSendDriverData) packet %d not allocated", 1);
            return 0;
        }
        if (kest_gui_SendPacketToClient(pkt.get(), fd) != 1) {
            kest_syslog(LOG_ERR, "kestSendDriverData) send of packet %d failed", 1);
            return 0;
        }
        memcpy(running, pkt.get(), sizeof *running);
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

bool mac_set(const uint8_t *mac)
{
    for (int i = 0; i < 6; i++)
        if (mac[i] != 0)
            return true;
    return false;
}

bool mac_matches(const uint8_t *entry, const uint8_t *filter, int32_t len)
{
    return !mac_set(filter) || pattern_found(entry, 6, filter, len == 0 ? 6 : len);
}

bool room_matches(const char *entry, const char *filter, size_t width)
{
    const std::string_view f = field_text(filter, width);
    return f.empty() || field_text(entry, width) == f;
}

template <class T>
bool equal_or_unset(T entry, T filter)
{
    return filter == 0 || entry == filter;
}

bool all_bits(uint32_t entry, uint32_t filter) { return (entry & filter) == filter; }

void address_bytes(uint32_t ip, uint8_t *out)
{
    out[0] = uint8_t(ip >> 24);
    out[1] = uint8_t(ip >> 16);
    out[2] = uint8_t(ip >> 8);
    out[3] = uint8_t(ip);
}

} // namespace

int kestRawEntryMatches(const KestRegStr *e, const KestRawEntriesFilterStr *filter)
{
    const KestRegStr &f = filter->entry;
    if (!equal_or_unset(e->origIP, f.origIP) || !equal_or_unset(e->interfaceIP, f.interfaceIP) ||
        !equal_or_unset(e->currPort, f.currPort) || !equal_or_unset(e->origPort, f.origPort) ||
        !equal_or_unset(e->created, f.created) || !equal_or_unset(e->registered, f.registered) ||
        !equal_or_unset(e->regExpires, f.regExpires) ||
        !equal_or_unset(e->entryExpires, f.entryExpires) ||
        !equal_or_unset(e->lastUsed, f.lastUsed) || !equal_or_unset(e->vlan, f.vlan) ||
        !equal_or_unset(e->uid, f.uid) || !equal_or_unset(e->nip, f.nip))
        return 0;
    if (!all_bits(e->flags, f.flags) || !all_bits(e->flags2, f.flags2) ||
        !all_bits(e->flags3, f.flags3))
        return 0;
    if (!room_matches(e->origRoom, f.origRoom, sizeof f.origRoom) ||
        !room_matches(e->currRoom, f.currRoom, sizeof f.currRoom))
        return 0;
    if (f.assignedIP != 0) {
        uint8_t value[4], pattern[4];
        address_bytes(e->assignedIP, value);
        address_bytes(f.assignedIP, pattern);
            const int32_t len = filter->assignedIPLength == 0 ? 4 : filter->assignedIPLength;
        if (!pattern_found(value, 4, pattern, len))
            return 0;
    }
    if (!mac_matches(e->mac, f.mac, filter->macLength) ||
        !mac_matches(e->routerMAC, f.routerMAC, filter->routerMACLength) ||
        !mac_matches(e->raiMAC, f.raiMAC, filter->raiMACLength))
        return 0;
    return 1;
}

int kestSendRawRegistrationEntries(int fd, gui_packet *running, const unsigned char *payload)
{
    debug_output("(kestSendRawRegistrationEntries)", "START", nullptr);
    KestRawEntriesFilterStr filter;
    memset(&filter, 0, sizeof filter);
    if (payload != nullptr)
        memcpy(&filter, payload, sizeof filter);
    StateStream s;
    KestDriverHeader header{};
    if (open_at_entries(s, &header, nullptr) != StreamFault::None)
        return 0;
    KestRegStr entry;
    while (s.read(&entry, sizeof entry)) {
        if (kestRawEntryMatches(&entry, &filter) != 1)
            continue;
        if (kest_gui_SendDataPacket(fd, running, GUI_RAW_ENTRY, bytes_of(entry)) != 1)
            return 0;
    }
    debug_output("(kestSendRawRegistrationEntries)", "END", nullptr);
    return 1;
}
