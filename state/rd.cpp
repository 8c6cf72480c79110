// statedump's converter: the binary registration-state stream to its text form.
//
// Lines are built in a fixed buffer with std::to_chars and written with one fwrite each;
// the texts of MACs, times and counters come from the support library. The seven time
// columns and the counter column each remember their last value and text, since
// neighbouring entries of a state very often share them (unset times above all).
#include "state/state.h"

#include "driver/driver.h"
#include "platform/kestutil/kestutil.h"
#include "state/state_text.h"

#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <vector>

namespace {

// One output line under construction. Every line of the text form fits: the longest, a
// range with 256 ten-digit associated ranges, is under 3,500 characters.
struct LineBuf {
    char data[8192];
    char *cur = data;

    size_t len() const { return static_cast<size_t>(cur - data); }
    void clear() { cur = data; }
    void put(std::string_view s)
    {
        memcpy(cur, s.data(), s.size());
        cur += s.size();
    }
    void put(char c) { *cur++ = c; }
    void put_u64(uint64_t v) { cur = std::to_chars(cur, data + sizeof data, v).ptr; }
    void put_u32(uint32_t v) { put_u64(v); }
    void put_i32(int32_t v) { cur = std::to_chars(cur, data + sizeof data, v).ptr; }
    void put_hex(uint32_t v) { cur = std::to_chars(cur, data + sizeof data, v, 16).ptr; }
    // a.b.c.d of a host-order address: the byte at the highest offset first.
    void put_ip(uint32_t ip) { cur += kest::address_text(ip, cur); }
    void put_mac(const uint8_t *mac) { put(std::string_view(kest_btom(mac))); }
    // A room text: "0" when empty. The text form reads every column as one token, so a
    // blank or control character inside a room (which no reader could take back) is
    // written as '_'.
    void put_room(const char *room, size_t width)
    {
        size_t n = strnlen(room, width);
        if (n == 0) {
            put('0');
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(room[i]);
            put(c <= ' ' || c == 0x7f ? '_' : static_cast<char>(c));
        }
    }
    // glibc's fwrite may report the whole count for a write that failed: the stream's
    // error flag is what tells.
    bool write(FILE *out) const { return fwrite(data, 1, len(), out) == len() && !ferror(out); }
};

// A time column with the text of the last time it showed.
struct TimeText {
    bool valid = false;
    time_t t = 0;
    char text[32];
    size_t len = 0;

    std::string_view of(time_t value)
    {
        if (!valid || value != t) {
            t = value;
            len = kest::time_text(t, text);
            valid = true;
        }
        return {text, len};
    }
};

struct CounterText {
    bool valid = false;
    int32_t counters[2];
    char text[112];
    size_t len = 0;

    std::string_view of(const int32_t *value)
    {
        if (!valid || memcmp(value, counters, sizeof counters) != 0) {
            memcpy(counters, value, sizeof counters);
            n_strncpy(text, kestUTIL_countertoa(counters), sizeof text);
            len = strlen(text);
            valid = true;
        }
        return {text, len};
    }
};

// The fixed buffers of the entry line: created, registered, reg expires, entry expires,
// last used, NIP start, NIP end; and the counters.
TimeText g_times[7];
CounterText g_counters;

bool write_text(FILE *out, std::string_view s)
{
    return fwrite(s.data(), 1, s.size(), out) == s.size() && !ferror(out);
}

// Position, addresses, type, device type, leases, router MAC, VLAN, interface, state,
// origin, MAC range, associated ranges (written in full, however many digits).
void format_range(LineBuf &line, int id, const KestAddrRangeStr &r)
{
    line.put('\n');
    line.put_i32(id);
    line.put('\t');
    line.put_ip(r.start);
    line.put('\t');
    line.put_ip(r.end);
    line.put('\t');
    line.put(kest::range_type_text(r.type));
    line.put('\t');
    if (r.deviceType < KEST_DEVICE_TYPE_COUNT)
        line.put(KEST_DEVICE_TYPE_NAMES[r.deviceType]);
    line.put('\t');
    line.put_u32(r.unregLease);
    line.put('\t');
    line.put_u32(r.unregLeaseSpread);
    line.put('\t');
    line.put_u32(r.regLease);
    line.put('\t');
    line.put_u32(r.regLeaseSpread);
    line.put('\t');
    line.put_mac(r.routerMAC);
    line.put('\t');
    line.put_u32(r.vlan);
    line.put('\t');
    line.put_ip(r.interfaceIP);
    line.put('/');
    line.put_u32(r.bits);
    line.put('\t');
    line.put(r.state ? std::string_view("Active") : std::string_view("Inactive"));
    line.put('\t');
    line.put(r.origin ? std::string_view("Native") : std::string_view("Foreign"));
    line.put("\t[");
    line.put_hex(r.macRange[0]);
    line.put(',');
    line.put_hex(r.macRange[1]);
    line.put("]\t");
    if (r.nassoc == 0) {
        line.put("N/A");
        return;
    }
    for (uint32_t i = 0; i < r.nassoc; ++i) {
        if (i)
            line.put(',');
        line.put_i32(r.assoc[i]);
    }
}

void format_group(LineBuf &line, const KestVlanRoamingGroupStr &g)
{
    line.put('\n');
    line.put_u32(g.groupId);
    line.put(' ');
    for (uint32_t i = 0; i < g.count; ++i) {
        if (i)
            line.put(',');
        line.put_u32(g.vlans[i]);
    }
}

void format_entry(LineBuf &line, const KestRegStr &e)
{
    line.put_mac(e.mac);
    line.put('\t');
    line.put_mac(e.routerMAC);
    line.put('\t');
    line.put_mac(e.raiMAC);
    line.put('\t');
    line.put_ip(e.origIP);
    line.put('\t');
    line.put_ip(e.assignedIP);
    line.put('\t');
    line.put_ip(e.interfaceIP);
    line.put('\t');
    line.put_room(e.origRoom, sizeof e.origRoom);
    line.put('\t');
    line.put_u32(e.origPort);
    line.put('\t');
    line.put_room(e.currRoom, sizeof e.currRoom);
    line.put('\t');
    line.put_u32(e.currPort);
    line.put('\t');
    line.put_u32(e.flags);
    line.put('\t');
    line.put_u32(e.flags2);
    line.put('\t');
    line.put_u32(e.flags3);
    const int64_t times[5] = {e.created, e.registered, e.regExpires, e.entryExpires, e.lastUsed};
    for (int i = 0; i < 5; ++i) {
        line.put('\t');
        line.put(g_times[i].of(static_cast<time_t>(times[i])));
    }
    const uint64_t pairs[4][2] = {{e.bytesIn, e.bytesInLog},
                                  {e.bytesOut, e.bytesOutLog},
                                  {e.pktsIn, e.pktsInLog},
                                  {e.pktsOut, e.pktsOutLog}};
    for (const auto &p : pairs) {
        line.put('\t');
        line.put_u64(p[0]);
        line.put('(');
        line.put_u64(p[1]);
        line.put(')');
    }
    line.put('\t');
    line.put_u32(e.vlan);
    line.put('\t');
    line.put_u32(e.regVlan);
    line.put('\t');
    line.put_u32(e.vlanGroup);
    line.put('\t');
    line.put(g_counters.of(e.counters));
    line.put('\t');
    line.put_u32(e.uid);
    line.put('(');
    line.put_u32(e.qid);
    line.put(')');
    line.put('\t');
    line.put_ip(e.predecessorAIP);
    line.put('\t');
    line.put_ip(e.successorAIP);
    line.put('\t');
    line.put_ip(e.nip);
    line.put('\t');
    line.put_u32(e.nipPri);
    line.put('\t');
    line.put(g_times[5].of(static_cast<time_t>(e.nipStart)));
    line.put('\t');
    // The text shows the end of the NIP's validity, not its length. Added without
    // overflow: a start near the end of time gives a time no calendar shows, "-".
    const int64_t nip_end = static_cast<int64_t>(static_cast<uint64_t>(e.nipStart) + e.nipDuration);
    line.put(g_times[6].of(static_cast<time_t>(nip_end)));
    line.put('\t');
    line.put_ip(e.authAIP);
    line.put('\t');
    line.put_ip(e.authFIP);
    line.put('\t');
    line.put_ip(e.authConcIP);
    line.put('\t');
    line.put_mac(e.authConcMAC);
    line.put('\t');
    line.put_u32(e.authConcPort);
    line.put('\n');
}

const char STATUS_RUNNING[] = "Backup Status:\t0\n";
const char STATUS_DONE[] = "Backup Status:\t1\n";
static_assert(sizeof STATUS_RUNNING == sizeof STATUS_DONE);

const char RANGES_TITLE[] = "\n# IP RANGES\t\t#";
const char RANGES_COLUMNS[] =
    "\n# RANGE ID     START    END             TYPE    DEVICE TYPE             UNREG LEASE\t"
    "UNREG LEASE SPREAD\tREG LEASE\tREG LEASE SPREAD\tROUTER MAC              VLAN\t"
    "INTERFACE IP/BITS\tSTATE    ORIGIN   MAC RANGE\t ASSOCIATED RANGES #";
static_assert(sizeof RANGES_COLUMNS - 1 == 226);
const char GROUPS_TITLE[] = "\n# VLAN ROAMING GROUPS\n";
const char GROUPS_COLUMNS[] = "# GROUP ID\tMEMBER VLANS";
const char UIDS_TITLE[] = "\n# RESERVED UIDS";
const char ENTRY_COLUMNS[] =
    "\n# MAC ADDRESS\tROUTER MAC\tRAI MAC\tORIG IP\t\tAIP\t\tIIP\t\tO_ROOM\tO_PORT\tC_ROOM\t"
    "C_PORT\tFLAGS\tFLAGS2\tFLAGS3\tCREATED\t\t\tREGISTERED\tREG EXPIRES\t\tENTRY EXPIRES\t\t"
    "LAST USED\t\tBYTES_IN(LOG)\tBYTES_OUT(LOG)\tPKTS_IN(LOG)\tPKTS_OUT(LOG)\tVLAN\tREGVLAN\t"
    "VLANGROUP\tCOUNTERS\tUID(QID)\tPREDECESSOR AIP\tSUCCESSOR AIP\tNIP\tNIP PRI\tNIP START\t"
    "NIP DUR\tAUTH AIP\tAUTH FIP\tAUTH CONCIP\tAUTH CONC MAC\tAUTH CONC PORT#\n";
static_assert(sizeof ENTRY_COLUMNS - 1 == 378);

// The reader refuses another version than the driver's, which is the converters' one.
static_assert(KEST_STATE_VERSION == KEST_DRIVER_VERSION);

// Entries with this bit in FLAGS are written as they are read; the others afterwards.
constexpr uint32_t WRITTEN_AT_ONCE = 0x40;

LineBuf g_line;

[[noreturn]] void fatal_logged(const char *log_line, const char *msg, int code)
{
    kest::log(LOG_ERR, "%s", log_line);
    fatal(msg, code);
}

} // namespace

int kest_write_driver_header(FILE *out, const KestDriverHeader *header)
{
    debug_output("(kest_write_driver_header)", "START", nullptr);
    struct Line {
        const char *key;
        int32_t value;
        const char *failure;
    };
    const Line lines[] = {
        {"version:\t", header->version, "Error writing version number to backup"},
        {"\npurgetm:\t", header->purgetm, "Error writing purge interval to backup"},
        {"\nexpmode:\t", header->expmode, "Error writing expiry mode to backup"},
        {"\nexpires:\t", header->expires, "Error writing expiry time to backup"},
        {"\ntdgrace:\t", header->tdgrace, "Error writing time of day grace period to backup"},
        {"\nunreg dhcp lease:\t", header->unregDhcpLease,
         "Error writing unregistered DHCP lease time to backup"},
        {"\nreg dhcp lease:\t", header->regDhcpLease,
         "Error writing registered DHCP lease time to backup"},
        {"\nemailsperreg:\t", header->emailsperreg,
         "Error writing emails per registration to backup"},
        {"\nunregonvlanchange:\t", header->unregonvlanchange,
         "Error writing unregister on VLAN change setting to backup"},
        {"\nnranges:\t", header->nranges, "Error writing number of IP ranges to backup"},
        {"\nnvlangroups:\t", header->nvlangroups,
         "Error writing number of VLAN Roaming Groups to backup"},
        {"\nnreservedUIDs:\t", header->nreservedUIDs,
         "Error writing number of Reserved UIDs to backup"},
    };
    for (const Line &l : lines) {
        LineBuf &line = g_line;
        line.clear();
        line.put(std::string_view(l.key));
        line.put_i32(l.value);
        if (!line.write(out)) {
            kest::log(LOG_ERR, "%s", l.failure);
            return 0;
        }
    }
    debug_output("(kest_write_driver_header)", "END", nullptr);
    return 1;
}

int kestOutputRegEntry(FILE *out, int version, KestRegStr entry)
{
    (void)version; // one entry layout for the only version either converter accepts
    g_line.clear();
    format_entry(g_line, entry);
    return g_line.write(out) ? 1 : 0;
}

int kest_read_and_convert_binary_state(FILE *in, FILE *out)
{
    debug_output("(kest_read_and_convert_binary_state)", "START", nullptr);
    const bool to_file = out != stdout;
    if (to_file && !write_text(out, STATUS_RUNNING)) {
        fclose(out);
        return non_fatal("(kestBackup) ERROR WRITING BACKUP STATE", 0);
    }

    // The stream is walked by the access layer's reader; what each of its stops means for
    // the text is decided here.
    kest::StateReader reader;
    if (kest::open_file_stream(reader, in) != kest::StreamFault::None)
        fatal("(kestBackup) Error: no memory for reading the stream", 2);
    KestDriverHeader header;
    // Only the version refuses a stream here: a negative count means no records of its
    // section, and a header announcing more than the stream holds stops where it is cut.
    const kest::StreamFault fault = kest::read_header(reader, &header);
    if (fault == kest::StreamFault::ShortHeader)
        fatal("(kestBackup) Error reading driver header information", 0);
    if (fault == kest::StreamFault::Version) {
        kest::log(LOG_ERR, "(kestBackup) stream version %d, only version 4 is converted",
                  header.version);
        fclose(in);
        return non_fatal("(kestBackup) INVALID VERSION", 0);
    }
    if (kest_write_driver_header(out, &header) != 1)
        fatal("(kestBackup) Error writing driver header information to file", 0);

    // Ranges.
    if (!write_text(out, RANGES_TITLE) || !write_text(out, RANGES_COLUMNS))
        fatal("(kestBackup) ERROR WRITING RANGE", 1);
    KestAddrRangeStr range;
    for (int32_t i = 0; i < header.nranges; ++i) {
        const kest::StreamRecord rec = kest::next_range(reader);
        if (rec.stop != kest::StreamStop::None)
            fatal("(kestBackup) ERROR READING RANGE", 2);
        kest::stream_record(rec.bytes, &range);
        if (range.nassoc > KEST_RANGE_MAX_ASSOC)
            fatal_logged(
                "(kestBackup) Error: an address range holds more than 256 associated ranges",
                "(kestBackup) ERROR READING RANGE", 2);
        for (uint32_t a = 0; a < range.nassoc; ++a) {
            if (range.assoc[a] < 0 || range.assoc[a] >= header.nranges) {
                fprintf(
                    out,
                    "(KESTBACKUP) Error: Associated Range %d Out of Bounds of num ip ranges %d\n",
                    range.assoc[a], header.nranges);
                fflush(out);
                fatal("(KESTBACKUP) Error: Associated Range Out of Bounds", range.assoc[a]);
            }
        }
        g_line.clear();
        format_range(g_line, i, range);
        if (!g_line.write(out))
            fatal("(kestBackup) ERROR WRITING RANGE", 1);
    }

    // VLAN roaming groups. The group in which the input ends (or a read fails) is still
    // written from what was read; a header announcing groups beyond it describes a cut
    // stream.
    if (!write_text(out, GROUPS_TITLE) || !write_text(out, GROUPS_COLUMNS))
        fatal("(kestBackup) Error displaying VLAN Roaming Group", 0);
    static KestVlanRoamingGroupStr *group = nullptr;
    if (!group)
        group = static_cast<KestVlanRoamingGroupStr *>(xmalloc(sizeof *group));
    bool input_ended = false;
    for (int32_t i = 0; i < header.nvlangroups; ++i) {
        if (input_ended)
            fatal_logged("(kestBackup) Error: the stream ends before the VLAN roaming groups its "
                         "header announces",
                         "(kestBackup) ERROR READING VLAN ROAMING GROUP", 2);
        const kest::StreamRecord rec = kest::next_group(reader);
        kest::stream_record(rec.bytes, group);
        if (rec.stop != kest::StreamStop::None)
            input_ended = true;
        if (group->count > KEST_VLAN_GROUP_MAX_VLANS)
            fatal_logged(
                "(kestBackup) Error: a VLAN roaming group holds more than 1024 member VLANs",
                "(kestBackup) ERROR READING VLAN ROAMING GROUP", 2);
        g_line.clear();
        format_group(g_line, *group);
        if (!g_line.write(out))
            fatal("(kestBackup) Error displaying VLAN Roaming Group", 0);
    }

    // Reserved UIDs, likewise: the UID in which the input ends is written as 0.
    if (!write_text(out, UIDS_TITLE))
        fatal("(kestBackup) Error displaying Reserved UID", 0);
    if (header.nreservedUIDs > 0) {
        if (!write_text(out, "\n"))
            fatal("(kestBackup) Error displaying Reserved UID", 0);
        for (int32_t i = 0; i < header.nreservedUIDs; ++i) {
            if (input_ended)
                fatal_logged("(kestBackup) Error: the stream ends before the reserved UIDs its "
                             "header announces",
                             "(kestBackup) ERROR READING RESERVED UID", 2);
            const kest::StreamRecord rec = kest::next_uid(reader);
            if (rec.stop == kest::StreamStop::ReadError)
                continue; // a read error away from the end: this UID is skipped
            uint16_t uid = 0;
            if (rec.stop == kest::StreamStop::None)
                uid = kest::get_le16(rec.bytes.data());
            else
                input_ended = true;
            g_line.clear();
            g_line.put_u32(uid);
            g_line.put(' ');
            if (!g_line.write(out))
                fatal("(kestBackup) Error displaying Reserved UID", 0);
        }
    }

    // Entries: those flagged 0x40 at once, the others last-in first-out at the end. The
    // list ends at the end of the input or at an entry whose AIP is 0 (the end-of-write
    // marker reads as one); an entry the input cuts short has its missing bytes zero.
    if (!write_text(out, ENTRY_COLUMNS))
        fatal("(kestBackup) Error writing registration entries to backup", 0);
    std::vector<KestRegStr> deferred;
    KestRegStr entry;
    bool read_failed = false;
    for (;;) {
        const kest::StreamRecord rec = kest::next_entry(reader);
        read_failed = rec.stop == kest::StreamStop::ReadError;
        if (rec.bytes.empty())
            break;
        kest::stream_record(rec.bytes, &entry);
        if (entry.assignedIP == 0)
            break;
        if (entry.flags & WRITTEN_AT_ONCE) {
            if (kestOutputRegEntry(out, KEST_STATE_VERSION, entry) != 1)
                fatal("(kestBackup) Error writing registration entries to backup", 0);
        } else {
            try {
                deferred.push_back(entry);
            } catch (const std::bad_alloc &) {
                fatal("(kestBackup) Error: no memory for the entries written last", 2);
            }
        }
        if (rec.stop != kest::StreamStop::None)
            break;
    }
    // An entry list ended by a read error, not by the end of the stream, is not a backup.
    if (read_failed)
        fatal("(kestBackup) ERROR READING REGISTRATION ENTRIES", 2);
    for (auto it = deferred.rbegin(); it != deferred.rend(); ++it)
        if (kestOutputRegEntry(out, KEST_STATE_VERSION, *it) != 1)
            fatal("(kestBackup) Error writing registration entries to backup", 0);
    std::vector<KestRegStr>().swap(deferred);

    if (to_file) {
        if (fflush(out) != 0)
            fatal("(kestBackup) Error writing registration entries to backup", 0);
        if (fseek(out, 0, SEEK_SET) != 0) {
            fclose(out);
            return non_fatal("(kestBackup) ERROR SEEKING TO SOF", 0);
        }
        if (!write_text(out, STATUS_DONE)) {
            fclose(out);
            return non_fatal("(kestBackup) ERROR WRITING BACKUP STATE", 0);
        }
    }
    // Buffered text reaches the output only here; a failure now is a lost backup.
    if (fclose(out) != 0)
        return non_fatal("(kestBackup) Error writing registration entries to backup", 0);
    debug_output("(kest_read_and_convert_binary_state)", "END", nullptr);
    return 1;
}
