// statepack's converter: the text form back to a binary registration-state stream,
// loaded into the driver.
//
// The whole text is converted into memory first. Only a text that converted completely
// halts the driver and is written, so a mistake in an edited file never leaves a cut
// stream on the device or a halted gateway; the error names the line to correct.
//
// Text is read as tokens separated by white space (a line end counts as white space),
// each into a buffer of fixed width; the group and UID lines are read as whole lines.
#include "state/state.h"

#include "driver/driver.h"
#include "platform/kestutil/kestutil.h"
#include "state/state_text.h"

#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Token buffers, terminator included.
constexpr size_t ASSOC_WIDTH = 769;
constexpr size_t DEVICE_WIDTH = 112; // the device type and the counters
constexpr size_t SHORT_WIDTH = 16;   // range type, state, origin, MAC range
constexpr size_t TOKEN_WIDTH = 32;   // every other token
constexpr size_t PAIR_WIDTH = 48;    // "N(N)" of two unsigned 64-bit numbers
constexpr size_t GROUP_LINE_MAX = 6143;
constexpr size_t UID_LINE_MAX = 65335;
constexpr size_t PIECE_MAX = 4; // digits of an associated range or member VLAN

// The blank, tab, newline, vertical tab, form feed and carriage return of the C locale.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The input, read in chunks, with the number of the line being read for the error
// messages. A chunk of one byte leaves the stream exactly after what was consumed (with
// release() handing back the one byte of look-ahead), for callers that go on reading
// the stream themselves.
struct Reader {
    FILE *f;
    char *buf; // chunk bytes of the caller's
    size_t chunk;
    long line = 1;
    long item_line = 1; // where the range, group, UID or entry line being read began
    size_t pos = 0, len = 0;

    // The next chunk; false at the end of the input (or a read error).
    bool refill()
    {
        pos = 0;
        len = fread(buf, 1, chunk, f);
        return len > 0;
    }
    int get()
    {
        if (pos == len && !refill())
            return EOF;
        int c = static_cast<unsigned char>(buf[pos++]);
        if (c == '\n')
            ++line;
        return c;
    }
    // Hands back the character the last get() returned.
    void unget(int c)
    {
        if (c == EOF)
            return;
        if (c == '\n')
            --line;
        --pos;
    }
    int peek()
    {
        int c = get();
        unget(c);
        return c;
    }
    void release()
    {
        for (size_t i = len; i > pos; --i)
            ungetc(static_cast<unsigned char>(buf[i - 1]), f);
        pos = len = 0;
    }
    // Skips white space; the number of tabs skipped.
    int skip_space()
    {
        // Through a local pointer: the bytes could alias the members for the compiler.
        int tabs = 0;
        for (;;) {
            if (pos == len && !refill())
                return tabs;
            const char *p = buf + pos, *end = buf + len;
            long lines = 0;
            while (p < end && is_space(static_cast<unsigned char>(*p))) {
                tabs += *p == '\t';
                lines += *p == '\n';
                ++p;
            }
            line += lines;
            pos = static_cast<size_t>(p - buf);
            if (p < end)
                return tabs;
        }
    }
    // Skips the rest of the line, its newline included.
    void skip_line()
    {
        int c;
        while ((c = get()) != EOF && c != '\n') {
        }
    }
    // Skips every consecutive line that begins with '#'.
    void skip_comment_lines()
    {
        while (peek() == '#')
            skip_line();
    }
};

enum class Tok { Ok, End, TooLong };

// One white-space separated token into buf (width bytes, terminator included). A token
// holds no newline, so it is copied straight from the reader's chunk.
Tok read_token(Reader &r, char *buf, size_t width)
{
    r.skip_space();
    size_t n = 0;
    bool any = false, too_long = false;
    for (;;) {
        if (r.pos == r.len && !r.refill())
            break;
        const char *p = r.buf + r.pos, *end = r.buf + r.len, *q = p;
        while (q < end && !is_space(static_cast<unsigned char>(*q)))
            ++q;
        size_t k = static_cast<size_t>(q - p);
        size_t room = width - 1 - n;
        if (k > room)
            too_long = true;
        memcpy(buf + n, p, k < room ? k : room);
        n += k < room ? k : room;
        r.pos += k;
        any = any || k > 0;
        if (q < end)
            break; // the white space after the token
    }
    buf[n] = '\0';
    if (!any)
        return Tok::End;
    return too_long ? Tok::TooLong : Tok::Ok;
}

// A whole decimal text without sign that fits max.
bool parse_unsigned(std::string_view s, uint64_t max, uint64_t *out)
{
    if (s.empty())
        return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
        unsigned d = static_cast<unsigned>(ch - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// "A(B)" of two unsigned decimals, each within max.
bool parse_pair(std::string_view s, uint64_t max, uint64_t *a, uint64_t *b)
{
    size_t open = s.find('(');
    if (open == std::string_view::npos || s.size() < open + 3 || s.back() != ')')
        return false;
    return parse_unsigned(s.substr(0, open), max, a) &&
           parse_unsigned(s.substr(open + 1, s.size() - open - 2), max, b);
}

// A strict dotted quad to its host-order number.
bool parse_ip(const char *text, uint32_t *ip) { return kest::parse_ipv4(text, ip) == 1; }

// Hexadecimal digits at *p (at least one); the value, saturated at 32 bits.
bool parse_hex(const char *&p, uint32_t *out)
{
    uint64_t v = 0;
    const char *start = p;
    while (isxdigit(static_cast<unsigned char>(*p))) {
        int c = tolower(static_cast<unsigned char>(*p));
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (v > UINT32_MAX)
            v = UINT32_MAX;
        ++p;
    }
    *out = static_cast<uint32_t>(v);
    return p != start;
}

void append(std::string &out, const void *data, size_t n)
{
    out.append(static_cast<const char *>(data), n);
}

// Why a conversion stopped: the message the system log receives and a hint for the
// administrator.
struct Failure {
    const char *msg = nullptr;
    const char *detail = nullptr;
    long line = 0;
};

// The sixteen columns of a range line. They outlive the line: a column the input ends
// before keeps the value of the previous line.
struct RangeColumns {
    uint32_t id = 0;
    char start[TOKEN_WIDTH] = "";
    char end[TOKEN_WIDTH] = "";
    char type[SHORT_WIDTH] = "";
    char device[DEVICE_WIDTH] = "";
    bool device_empty = false;
    uint32_t unregLease = 0, unregLeaseSpread = 0, regLease = 0, regLeaseSpread = 0;
    char routerMac[TOKEN_WIDTH] = "";
    uint32_t vlan = 65535;
    char interface[TOKEN_WIDTH] = "";
    char state[SHORT_WIDTH] = "";
    char origin[SHORT_WIDTH] = "";
    char macRange[SHORT_WIDTH] = "";
    char assoc[ASSOC_WIDTH] = "";
};

// Entries are kept in blocks of this size: a property's list grows without being copied
// to ever larger buffers.
constexpr size_t ENTRY_BLOCK = 4096 * sizeof(KestRegStr);

struct Converter {
    Reader in;
    std::string out; // the stream up to the entries
    Failure failure;
    KestDriverHeader header{};
    std::vector<std::string> entries; // the entry list, in blocks of ENTRY_BLOCK

    bool fail(const char *msg, const char *detail)
    {
        failure.msg = msg;
        failure.detail = detail;
        failure.line = in.item_line;
        return false;
    }

    // ----------------------------------------------------------------- header

    // The literal key at the input: a blank in it matches any white space, as the
    // header's scanf-style formats always have.
    bool match_key(const char *key)
    {
        for (const char *k = key; *k; ++k) {
            if (*k == ' ') {
                in.skip_space();
                continue;
            }
            int c = in.get();
            if (c != *k) {
                in.unget(c);
                return false;
            }
        }
        return true;
    }

    // "key" then a signed decimal that fits 32 bits, then any white space.
    bool read_header_value(const char *key, int32_t *value)
    {
        if (!match_key(key))
            return false;
        in.skip_space();
        bool negative = false;
        int c = in.get();
        if (c == '-' || c == '+') {
            negative = c == '-';
            c = in.get();
        }
        int64_t v = 0;
        int digits = 0;
        for (; c != EOF && isdigit(c); c = in.get(), ++digits)
            if (v <= INT64_C(1) << 32)
                v = v * 10 + (c - '0');
        in.unget(c);
        if (negative)
            v = -v;
        if (digits == 0 || v < INT32_MIN || v > INT32_MAX)
            return false;
        *value = static_cast<int32_t>(v);
        in.skip_space();
        return true;
    }

    void read_header()
    {
        // statedump writes 0 here while it converts and 1 once every entry is written:
        // a 0 is a backup that stopped part way, whose missing entries no line shows.
        int32_t status = 1;
        if (in.peek() == 'B' && read_header_value("Backup Status:", &status) && status == 0) {
            kest::log(LOG_ERR,
                      "(kestRestore) Error, backup status 0: the text is an unfinished backup");
            fatal("(kestRestore) Error reading driver header from file", 2);
        }

        if (!read_header_value("version:", &header.version)) {
            kest::log(LOG_ERR, "(kestRestore) Error reading version");
            fatal("(kestRestore) Error reading driver header from file", 2);
        }
        if (header.version != KEST_STATE_VERSION) {
            kest::log(LOG_ERR, "(kestRestore) Error, version %d not supported", header.version);
            fatal("(kestRestore) Error reading driver header from file", 2);
        }
        struct Field {
            const char *key;
            int32_t *value;
            const char *failure;
        };
        const Field fields[] = {
            {"purgetm:", &header.purgetm, "(kestRestore) Error reading purge interval"},
            {"expmode:", &header.expmode, "(kestRestore) Error reading expiry mode"},
            {"expires:", &header.expires, "(kestRestore) Error reading expiry time"},
            {"tdgrace:", &header.tdgrace, "(kestRestore) Error reading time of day grace period"},
            {"unreg dhcp lease:", &header.unregDhcpLease,
             "(kestRestore) Error reading unregistered DHCP lease time"},
            {"reg dhcp lease:", &header.regDhcpLease,
             "(kestRestore) Error reading registered DHCP lease time"},
            {"emailsperreg:", &header.emailsperreg,
             "(kestRestore) Error reading emails per registration"},
            {"unregonvlanchange:", &header.unregonvlanchange,
             "(kestRestore) Error reading unreg on vlan change setting"},
            {"nranges:", &header.nranges, "(kestRestore) Error reading number of IP ranges"},
            {"nvlangroups:", &header.nvlangroups,
             "(kestRestore) Error reading number of VLAN Roaming Groups"},
            {"nreservedUIDs:", &header.nreservedUIDs,
             "(kestRestore) Error reading number of Reserved UIDs"},
        };
        for (const Field &f : fields) {
            if (!read_header_value(f.key, f.value)) {
                kest::log(LOG_ERR, "%s", f.failure);
                fatal("(kestRestore) Error reading driver header from file", 2);
            }
            if (f.value == &header.expires)
                header.tzOffset = kest::driver_zone_word();
        }
        // Its counts may still change to what the stream turns out to hold; the final
        // header replaces these bytes once the text has converted.
        append(out, &header, sizeof header);
    }

    // ----------------------------------------------------------------- ranges

    RangeColumns cols;

    // Reads the columns of one range line; false with the failure set.
    bool read_range_columns()
    {
        static const char *const range_msg = "(kestRestore) error reading address range";
        in.skip_space();
        in.item_line = in.line;
        // One token column: the input ending before it leaves the previous line's value.
        auto token = [&](char *buf, size_t width) -> int {
            char tmp[ASSOC_WIDTH];
            Tok t = read_token(in, tmp, width);
            if (t == Tok::End)
                return 0;
            if (t == Tok::TooLong)
                return -1;
            memcpy(buf, tmp, strlen(tmp) + 1);
            return 1;
        };
        auto number = [&](uint32_t *value) -> int {
            char tmp[TOKEN_WIDTH];
            Tok t = read_token(in, tmp, sizeof tmp);
            if (t == Tok::End)
                return 0;
            uint64_t v;
            if (t == Tok::TooLong || !parse_unsigned(tmp, UINT32_MAX, &v))
                return -1;
            *value = static_cast<uint32_t>(v);
            return 1;
        };
        int r = number(&cols.id);
        if (r == 0)
            return fail(range_msg, "the input ends where an address range line is expected");
        if (r < 0)
            return fail(range_msg, "the RANGE ID column is not a number");
        struct Step {
            int kind; // 0 token, 1 number, 2 device type
            void *place;
            size_t width;
        };
        const Step steps[] = {
            {0, cols.start, TOKEN_WIDTH},     {0, cols.end, TOKEN_WIDTH},
            {0, cols.type, SHORT_WIDTH},      {2, cols.device, DEVICE_WIDTH},
            {1, &cols.unregLease, 0},         {1, &cols.unregLeaseSpread, 0},
            {1, &cols.regLease, 0},           {1, &cols.regLeaseSpread, 0},
            {0, cols.routerMac, TOKEN_WIDTH}, {1, &cols.vlan, 0},
            {0, cols.interface, TOKEN_WIDTH}, {0, cols.state, SHORT_WIDTH},
            {0, cols.origin, SHORT_WIDTH},    {0, cols.macRange, SHORT_WIDTH},
            {0, cols.assoc, ASSOC_WIDTH},
        };
        for (const Step &s : steps) {
            if (s.kind == 2) {
                // An empty DEVICE TYPE column shows as two tabs in a row after TYPE.
                if (in.skip_space() >= 2) {
                    cols.device_empty = true;
                    continue;
                }
                cols.device_empty = false;
            }
            r = s.kind == 1 ? number(static_cast<uint32_t *>(s.place))
                            : token(static_cast<char *>(s.place), s.width);
            if (r == 0)
                return true; // the input ended: the rest keep their previous values
            if (r < 0)
                return fail(range_msg, s.kind == 1
                                           ? "a lease, spread or VLAN column is not a number "
                                             "that fits 32 bits"
                                           : "a column is longer than its field");
        }
        in.skip_space();
        return true;
    }

    bool read_ranges()
    {
        KestAddrRangeStr range;
        for (int32_t i = 0; i < header.nranges; ++i) {
            if (!read_range_columns())
                return false;
            memset(&range, 0, sizeof range);
            if (cols.device_empty) {
                range.deviceType = KEST_DEVICE_TYPE_UNSPECIFIED;
            } else {
                char padded[18];
                snprintf(padded, sizeof padded, "%-17.17s", cols.device);
                range.deviceType = KEST_DEVICE_TYPE_DEFAULT;
                if (strlen(cols.device) <= 17)
                    for (uint32_t d = 0; d < KEST_DEVICE_TYPE_COUNT; ++d)
                        if (KEST_DEVICE_TYPE_NAMES[d] == padded)
                            range.deviceType = d;
            }
            range.unregLease = cols.unregLease;
            range.unregLeaseSpread = cols.unregLeaseSpread;
            range.regLease = cols.regLease;
            range.regLeaseSpread = cols.regLeaseSpread;
            range.vlan = cols.vlan;
            if (!parse_ip(cols.start, &range.start))
                return fail("(kestRestore) error converting IP",
                            "START is not a dotted IPv4 address");
            if (const char *slash = strchr(cols.interface, '/')) {
                range.bits = s_atoui(slash + 1);
                char addr[TOKEN_WIDTH];
                n_strncpy(addr, cols.interface, static_cast<size_t>(slash - cols.interface) + 1);
                if (!parse_ip(addr, &range.interfaceIP))
                    range.interfaceIP = 0xffffffffu;
            }
            if (!parse_ip(cols.end, &range.end))
                return fail("(kestRestore) error converting IP",
                            "END is not a dotted IPv4 address");
            if (strncmp(cols.type, "YP", 2) == 0) {
                range.type = KEST_RANGE_ROUTABLE_P;
            } else {
                switch (cols.type[0]) {
                case 'Y': range.type = KEST_RANGE_ROUTABLE; break;
                case 'N': range.type = KEST_RANGE_UNROUTABLE; break;
                case 'A': range.type = KEST_RANGE_AUTH; break;
                case 'M': range.type = KEST_RANGE_MAINTENANCE; break;
                default:
                    return fail("(kestRestore) error converting IP",
                                "TYPE is none of Y, YP, N, M, A");
                }
            }
            (void)mtob(cols.routerMac, range.routerMAC); // an unreadable relay MAC stays zero
            range.state = strncasecmp(cols.state, "Active", 10) == 0 ? 1 : 0;
            range.origin = strncasecmp(cols.origin, "Native", 10) == 0 ? 1 : 0;
            if (!read_assoc(range))
                return false;
            if (cols.macRange[0] == '[') {
                const char *p = cols.macRange + 1;
                uint32_t v;
                if (parse_hex(p, &v)) {
                    range.macRange[0] = static_cast<uint8_t>(v);
                    if (*p == ',' && parse_hex(++p, &v))
                        range.macRange[1] = static_cast<uint8_t>(v);
                }
            }
            append(out, &range, sizeof range);
        }
        return true;
    }

    bool read_assoc(KestAddrRangeStr &range)
    {
        static const char *const range_msg = "(kestRestore) error reading address range";
        if (strcmp(cols.assoc, "N/A") == 0)
            return true;
        std::string_view list(cols.assoc);
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view piece = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (piece.empty())
                continue;
            uint64_t index;
            if (piece.size() > PIECE_MAX || !parse_unsigned(piece, 9999, &index))
                return fail(range_msg,
                            "an associated range is not a number of at most four digits");
            if (range.nassoc == KEST_RANGE_MAX_ASSOC)
                return fail(range_msg, "a range lists more than 256 associated ranges");
            if (static_cast<int64_t>(index) >= header.nranges)
                return fail(range_msg, "an associated range is not below nranges");
            range.assoc[range.nassoc++] = static_cast<int32_t>(index);
        }
        return true;
    }

    // ------------------------------------------------------ groups and UIDs

    // One whole line, without its newline, into buf (max characters and a terminator).
    // 0 at the end of the input, -1 for a longer line, 1 otherwise; *len its length.
    int read_line(char *buf, size_t max, size_t *len)
    {
        in.item_line = in.line;
        size_t n = 0;
        int c = in.get();
        if (c == EOF)
            return 0;
        while (c != EOF && c != '\n') {
            if (n == max) {
                in.skip_line();
                return -1;
            }
            buf[n++] = static_cast<char>(c);
            c = in.get();
        }
        buf[n] = '\0';
        *len = n;
        return 1;
    }

    // A line buffer allocated on first use and kept for the life of the process.
    static char *line_buffer(char *&buf, size_t size, const char *no_space)
    {
        if (!buf) {
            buf = static_cast<char *>(malloc(size));
            if (!buf) {
                kest::log(LOG_ERR, "%s", no_space);
                fatal(no_space, 2);
            }
        }
        return buf;
    }

    void skip_comment_line()
    {
        if (in.peek() == '#')
            in.skip_line();
    }

    bool read_groups()
    {
        static const char *const group_msg = "(kestRestore) error reading vlan roaming group";
        static char *buf = nullptr;
        char *line = line_buffer(buf, GROUP_LINE_MAX + 1,
                                 "Error reading VLAN Roaming group line: no space?");
        KestVlanRoamingGroupStr group;
        for (int32_t i = 0; i < header.nvlangroups; ++i) {
            size_t len = 0;
            int r = read_line(line, GROUP_LINE_MAX, &len);
            if (r == 0)
                return fail(group_msg,
                            "the input ends where a VLAN roaming group line is expected");
            if (r < 0)
                return fail(group_msg, "the line is longer than 6143 characters");
            if (len > 0 && line[len - 1] == '\r')
                --len; // a line of a file written with CR LF line ends
            memset(&group, 0, sizeof group);
            std::string_view text(line, len);
            size_t sep = text.find_first_of(" \t");
            uint64_t v;
            if (!parse_unsigned(text.substr(0, sep), UINT16_MAX, &v))
                return fail(group_msg, "the group id is not a number up to 65535");
            group.groupId = static_cast<uint16_t>(v);
            std::string_view rest =
                sep == std::string_view::npos ? std::string_view() : text.substr(sep);
            while (!rest.empty()) {
                size_t b = rest.find_first_not_of(", \t\n\r");
                if (b == std::string_view::npos)
                    break;
                rest = rest.substr(b);
                size_t e = rest.find_first_of(", \t\n\r");
                std::string_view piece = rest.substr(0, e);
                rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
                if (group.count == KEST_VLAN_GROUP_MAX_VLANS)
                    break; // members beyond 1024 are ignored
                if (piece.size() > PIECE_MAX || !parse_unsigned(piece, 9999, &v))
                    return fail(group_msg, "a member VLAN is not a number of at most four digits");
                group.vlans[group.count++] = static_cast<uint16_t>(v);
            }
            append(out, &group, sizeof group);
        }
        return true;
    }

    bool read_uids()
    {
        static const char *const uid_msg = "(kestRestore) error reading reserved UIDs line";
        static char *buf = nullptr;
        char *line =
            line_buffer(buf, UID_LINE_MAX + 1, "Error reading reserved UIDs line: no space?");
        size_t len = 0;
        int r = read_line(line, UID_LINE_MAX, &len);
        if (r == 0)
            return fail(uid_msg, "the input ends where the reserved UIDs line is expected");
        if (r < 0)
            return fail(uid_msg, "the line is longer than 65335 characters");
        if (len > 0 && line[len - 1] == '\r')
            --len; // a line of a file written with CR LF line ends
        // Every blank or tab ends a piece, so two in a row make an empty piece, which
        // counts towards nreservedUIDs but writes nothing.
        std::string_view text(line, len);
        int32_t taken = 0, written = 0;
        while (taken < header.nreservedUIDs) {
            size_t e = text.find_first_of(" \t");
            std::string_view piece = text.substr(0, e);
            ++taken;
            if (!piece.empty()) {
                uint64_t v;
                if (!parse_unsigned(piece, UINT16_MAX, &v))
                    return fail(uid_msg, "a reserved UID is not a number up to 65535");
                uint16_t uid = static_cast<uint16_t>(v);
                append(out, &uid, sizeof uid);
                ++written;
            }
            if (e == std::string_view::npos)
                break;
            text = text.substr(e + 1);
        }
        // The header must announce the UIDs the stream holds, or every entry after them
        // would be read two bytes off.
        header.nreservedUIDs = written;
        return true;
    }

    // From the ranges to the entries. The comment lines before the groups and the UIDs
    // may already be behind the input (they follow the ranges' titles directly when
    // there are no ranges), so each is skipped only where it stands.
    bool read_sections()
    {
        skip_comment_line();
        skip_comment_line();
        if (in.peek() == '#') {
            in.skip_line();
            // No group lines: the header announces what the stream holds.
            header.nvlangroups = header.nvlangroups > 0 ? 0 : header.nvlangroups;
        } else {
            if (!read_groups())
                return false;
            skip_comment_line();
        }
        if (header.nreservedUIDs > 0) {
            if (in.peek() == '#')
                header.nreservedUIDs = 0; // no UID line
            else if (!read_uids())
                return false;
        }
        return true;
    }

    // --------------------------------------------------------------- entries

    bool read_time(const char *text, time_t *t)
    {
        if (!kest::time_of_text(text, t))
            return fail("(kestRestore) error converting time", "a time column is not a time text");
        return true;
    }

    // One entry line into e; 0 when the entries have ended, -1 on an error, 1 otherwise.
    int read_entry(KestRegStr &e)
    {
        static const char *const entry_msg = "(kestRestore) error reading registration entry";
        in.skip_space();
        in.item_line = in.line;
        enum Col {
            MAC,
            ROUTER_MAC,
            RAI_MAC,
            ORIG_IP,
            AIP,
            IIP,
            O_ROOM,
            O_PORT,
            C_ROOM,
            C_PORT,
            FLAGS,
            FLAGS2,
            FLAGS3,
            CREATED,
            REGISTERED,
            REG_EXPIRES,
            ENTRY_EXPIRES,
            LAST_USED,
            BYTES_IN,
            BYTES_OUT,
            PKTS_IN,
            PKTS_OUT,
            VLAN,
            REGVLAN,
            VLANGROUP,
            COUNTERS,
            UID_QID,
            PRED_AIP,
            SUCC_AIP,
            NIP,
            NIP_PRI,
            NIP_START,
            NIP_DUR,
            AUTH_AIP,
            AUTH_FIP,
            AUTH_CONCIP,
            AUTH_CONC_MAC,
            AUTH_CONC_PORT,
            COLUMNS
        };
        static_assert(COLUMNS == 38);
        char tok[COLUMNS][DEVICE_WIDTH];
        for (int c = 0; c < COLUMNS; ++c) {
            // A counter pair is two numbers, not a text: room for two 20-digit values.
            size_t width = c == COUNTERS                      ? DEVICE_WIDTH
                           : (c >= BYTES_IN && c <= PKTS_OUT) ? PAIR_WIDTH
                                                              : TOKEN_WIDTH;
            Tok t = read_token(in, tok[c], width);
            if (t == Tok::End) {
                if (c == 0)
                    return 0;
                fail(entry_msg, "the input ends inside an entry line");
                return -1;
            }
            if (t == Tok::TooLong) {
                fail(entry_msg, "a column is longer than its field");
                return -1;
            }
        }
        memset(&e, 0, sizeof e);
        n_strncpy(e.origRoom, tok[O_ROOM], sizeof e.origRoom);
        n_strncpy(e.currRoom, tok[C_ROOM], sizeof e.currRoom);
        struct Num {
            int col;
            uint64_t max;
            void *place;
            int size;
        };
        const Num nums[] = {
            {O_PORT, UINT32_MAX, &e.origPort, 4},
            {C_PORT, UINT32_MAX, &e.currPort, 4},
            {FLAGS, UINT32_MAX, &e.flags, 4},
            {FLAGS2, UINT32_MAX, &e.flags2, 4},
            {FLAGS3, UINT32_MAX, &e.flags3, 4},
            {VLAN, UINT16_MAX, &e.vlan, 2},
            {REGVLAN, UINT16_MAX, &e.regVlan, 2},
            {VLANGROUP, UINT16_MAX, &e.vlanGroup, 2},
            {AUTH_CONC_PORT, UINT32_MAX, &e.authConcPort, 4},
        };
        for (const Num &n : nums) {
            uint64_t v;
            if (!parse_unsigned(tok[n.col], n.max, &v)) {
                fail(entry_msg, "a port, flag or VLAN column is not a number that fits its field");
                return -1;
            }
            if (n.size == 4) {
                uint32_t v32 = static_cast<uint32_t>(v);
                memcpy(n.place, &v32, 4);
            } else {
                uint16_t v16 = static_cast<uint16_t>(v);
                memcpy(n.place, &v16, 2);
            }
        }
        struct Pair {
            int col;
            uint64_t *first, *second;
        };
        const Pair pairs[] = {{BYTES_IN, &e.bytesIn, &e.bytesInLog},
                              {BYTES_OUT, &e.bytesOut, &e.bytesOutLog},
                              {PKTS_IN, &e.pktsIn, &e.pktsInLog},
                              {PKTS_OUT, &e.pktsOut, &e.pktsOutLog}};
        for (const Pair &p : pairs) {
            if (!parse_pair(tok[p.col], UINT64_MAX, p.first, p.second)) {
                fail(entry_msg, "a byte or packet column is not of the form N(N)");
                return -1;
            }
        }
        uint64_t uid, qid, pri;
        if (!parse_pair(tok[UID_QID], UINT16_MAX, &uid, &qid)) {
            fail(entry_msg, "UID(QID) is not of the form N(N) with numbers up to 65535");
            return -1;
        }
        e.uid = static_cast<uint16_t>(uid);
        e.qid = static_cast<uint16_t>(qid);
        if (!parse_unsigned(tok[NIP_PRI], UINT16_MAX, &pri)) {
            fail(entry_msg, "NIP PRI is not a number up to 65535");
            return -1;
        }
        // Stored as 16 bits over the priority byte and the reserved byte after it.
        uint16_t pri16 = static_cast<uint16_t>(pri);
        memcpy(reinterpret_cast<unsigned char *>(&e) + offsetof(KestRegStr, nipPri), &pri16, 2);

        const int time_cols[6] = {CREATED,       REGISTERED, REG_EXPIRES,
                                  ENTRY_EXPIRES, LAST_USED,  NIP_START};
        int64_t *const time_places[6] = {&e.created,      &e.registered, &e.regExpires,
                                         &e.entryExpires, &e.lastUsed,   &e.nipStart};
        for (int i = 0; i < 6; ++i) {
            time_t t;
            if (!read_time(tok[time_cols[i]], &t))
                return -1;
            *time_places[i] = t;
        }
        time_t nip_end;
        if (!read_time(tok[NIP_DUR], &nip_end))
            return -1;
        // The text shows the end of the NIP's validity; the record holds its length.
        e.nipDuration = static_cast<uint32_t>(static_cast<uint64_t>(nip_end) -
                                              static_cast<uint64_t>(e.nipStart));

        struct Ip {
            int col;
            uint32_t *place;
            const char *msg;
        };
        const Ip ips1[] = {{ORIG_IP, &e.origIP, "(kestRestore) error converting oIP"},
                           {NIP, &e.nip, "(kestRestore) error converting nIP"},
                           {AUTH_AIP, &e.authAIP, "(kestRestore) error converting aAIP"},
                           {AUTH_FIP, &e.authFIP, "(kestRestore) error converting aFIP"},
                           {AUTH_CONCIP, &e.authConcIP, "(kestRestore) error converting aConcIP"}};
        for (const Ip &ip : ips1)
            if (!parse_ip(tok[ip.col], ip.place)) {
                fail(ip.msg, "not a dotted IPv4 address");
                return -1;
            }
        struct Mac {
            int col;
            uint8_t *place;
            const char *msg;
        };
        const Mac macs[] = {
            {MAC, e.mac, "(kestRestore) error converting client mac"},
            {ROUTER_MAC, e.routerMAC, "(kestRestore) error converting client router mac"},
            {RAI_MAC, e.raiMAC, "(kestRestore) error converting client RAI mac"},
            {AUTH_CONC_MAC, e.authConcMAC,
             "(kestRestore) error converting client auth concentrator mac"}};
        for (const Mac &m : macs)
            if (!mtob(tok[m.col], m.place)) {
                fail(m.msg, "not a MAC address");
                return -1;
            }
        if (!parse_ip(tok[AIP], &e.assignedIP)) {
            fail("(kestRestore) error converting aIP", "AIP is not a dotted IPv4 address");
            return -1;
        }
        if (e.assignedIP == 0) {
            fail(
                "(kestRestore) error converting aIP",
                "AIP 0.0.0.0 would end the entry list of the stream; every entry needs an address");
            return -1;
        }
        if (!parse_ip(tok[IIP], &e.interfaceIP)) {
            fail("(kestRestore) error converting iIP", "IIP is not a dotted IPv4 address");
            return -1;
        }
        const int32_t *counters = kestUTIL_atocounter(tok[COUNTERS]);
        if (!counters) {
            fail("(kestRestore) error converting counters array",
                 "COUNTERS is not of the form A/B");
            return -1;
        }
        memcpy(e.counters, counters, sizeof e.counters);
        if (!parse_ip(tok[PRED_AIP], &e.predecessorAIP) ||
            !parse_ip(tok[SUCC_AIP], &e.successorAIP)) {
            fail("(kestRestore) error converting aIP",
                 "PREDECESSOR AIP or SUCCESSOR AIP is not a dotted IPv4 address");
            return -1;
        }
        return 1;
    }

    bool read_entries()
    {
        in.skip_comment_lines();
        KestRegStr e;
        for (;;) {
            int r = read_entry(e);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
            if (entries.empty() || entries.back().size() + sizeof e > ENTRY_BLOCK) {
                entries.emplace_back();
                entries.back().reserve(ENTRY_BLOCK);
            }
            append(entries.back(), &e, sizeof e);
        }
    }

    bool convert()
    {
        read_header();
        in.skip_comment_lines();
        if (!read_ranges() || !read_sections() || !read_entries())
            return false;
        memcpy(out.data(), &header, sizeof header);
        return true;
    }
};

// A write to the driver failed after statepack halted it: restart the driver when it was
// running, then end the process.
[[noreturn]] void write_failed(int state, const char *log_line, const char *msg)
{
    if (state != 0)
        (void)kestInitialize(); // the fatal report below is what the operator sees
    if (log_line)
        kest::log(LOG_ERR, "%s", log_line);
    fatal(msg, 2);
}

void write_section(FILE *out, const char *data, size_t n, int state, const char *log_line,
                   const char *msg)
{
    // glibc's fwrite may report the whole count for a write that failed: the stream's
    // error flag is what tells.
    if (n > 0 && (fwrite(data, 1, n, out) != n || ferror(out)))
        write_failed(state, log_line, msg);
}

} // namespace

void pass_commented_lines_2(FILE *in)
{
    char one;
    Reader r{in, &one, 1};
    r.skip_comment_lines();
    r.release();
}

int kest_read_and_convert_textual_state(FILE *in, FILE *out)
{
    debug_output("(kest_read_and_convert_textual_state)", "START", nullptr);
    static char chunk[64 * 1024]; // the input's read buffer, one per process
    Converter c{Reader{in, chunk, sizeof chunk}, {}, {}, {}, {}};
    bool ok = false;
    try {
        ok = c.convert();
    } catch (const std::bad_alloc &) {
        fatal("(kestRestore) Error: no memory to hold the converted stream", 2);
    }
    if (ok && ferror(in))
        ok = c.fail("(kestRestore) error reading the text state file",
                    "the input could not be read to its end");
    if (!ok) {
        // Nothing reached the output and the driver was never halted.
        fprintf(stderr,
                "statepack: line %ld: %s: %s.\nNothing was loaded; the driver keeps its state. "
                "Correct the file and run statepack again.\n",
                c.failure.line, c.failure.msg, c.failure.detail);
        fclose(out);
        return non_fatal(c.failure.msg, 0);
    }

    int state = 0;
    if (kestGetDriverState(&state) != 1)
        state = 1;
    (void)kestHalt(); // a driver that cannot be halted still takes the stream

    // Section boundaries, for the message of a write that fails.
    const char *s = c.out.data();
    const size_t header_end = sizeof(KestDriverHeader);
    size_t ranges_end = header_end;
    if (c.header.nranges > 0)
        ranges_end += static_cast<size_t>(c.header.nranges) * sizeof(KestAddrRangeStr);
    size_t groups_end = ranges_end;
    if (c.header.nvlangroups > 0)
        groups_end += static_cast<size_t>(c.header.nvlangroups) * sizeof(KestVlanRoamingGroupStr);
    size_t uids_end = groups_end;
    if (c.header.nreservedUIDs > 0)
        uids_end += static_cast<size_t>(c.header.nreservedUIDs) * sizeof(uint16_t);
    write_section(out, s, header_end, state,
                  "(kestRestore) Error writing driver header to registration driver",
                  "(kestRestore) Error writing driver header");
    write_section(out, s + header_end, ranges_end - header_end, state, nullptr,
                  "(kestRestore) ERROR WRITING ADDRESS RANGE");
    write_section(out, s + ranges_end, groups_end - ranges_end, state, nullptr,
                  "(kestRestore) ERROR WRITING VLAN ROAMING GROUP");
    write_section(out, s + groups_end, uids_end - groups_end, state, nullptr,
                  "(kestRestore) ERROR WRITING RESERVED UID");
    for (const std::string &block : c.entries)
        write_section(out, block.data(), block.size(), state, nullptr,
                      "(kestRestore) ERROR WRITING RECORD TO DEVICE");
    write_section(out, KEST_EOW_MARKER, KEST_EOW_SIZE, state, nullptr,
                  "(kestRestore) ERROR WRITING EOW TO DEVICE");
    // Buffered bytes reach the device only now.
    if (fflush(out) != 0)
        write_failed(state, nullptr, "(kestRestore) ERROR WRITING EOW TO DEVICE");
    if (state != 0)
        (void)kestInitialize();
    debug_output("(kest_read_and_convert_textual_state)", "END", nullptr);
    return 1;
}
