// The command handlers of kescl and the commands that its dispatcher carries out itself.
// Each handler checks the parameters its command needs, makes its driver request through
// the access layer and shows what the command shows; argument messages go to standard
// error, results to standard output.

#include "cli/cli.h"

#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// "MAC first": the entry named by its MAC text when given, else by its assigned IP.
const char *mac_first(const char *macip, const char *aip) { return macip ? macip : aip; }

void say(const char *msg) { fputs(msg, stderr); }

// The START and END trace lines every handler writes under its own tag.
void trace(const char *tag, const char *what) { debug_output(tag, what, nullptr); }

// The buffers come from calloc, so they must go back through free and not through delete.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using TextBuffer = std::unique_ptr<char, FreeDeleter>;

// A writable copy of an identifier text with room for at least 16 bytes, into which the
// registration writes the assigned IP back. Null (after a message) when memory is short.
TextBuffer writable_copy(const char *text)
{
    size_t len = strlen(text);
    size_t size = len + 1 < 16 ? 16 : len + 1;
    // calloc zeroes the buffer and the size is at least len + 1, so the copy of len bytes below is
    // terminated without further work.
    TextBuffer buf(static_cast<char *>(calloc(size, 1)));
    if (!buf)
        say("kescl: out of memory\n");
    else
        memcpy(buf.get(), text, len);
    return buf;
}

// The seconds since the epoch that a date and time text names, read as local time
// unless the text carries its own offset from UTC. False, after a message, when the
// text names no time.
bool read_time(const char *text, time_t *out)
{
    time_t t;
    if (!kest::time_of_text(text, &t)) {
        say("Time parameter (--timestr) is not a date and time, e.g. \"2026-12-18 14:03:05\".\n");
        return false;
    }
    // -1 is the customary error value of time functions, so it is refused even after a successful
    // parse; the one real second it also stands for, just before the epoch, goes with it. The
    // caller's variable is written only on success.
    if (t == static_cast<time_t>(-1)) {
        say("Time parameter (--timestr) names no time that this system can represent.\n");
        return false;
    }
    *out = t;
    return true;
}

// Reads a dotted IPv4 text into a host-order number. False when it is not one.
bool read_ipv4(const char *text, uint32_t *out) { return kest::parse_ipv4(text, out) == 1; }

// Reads up to n bytes from the start of the input, the number read: at offset 0 without
// moving the offset of a file that can be rewound; otherwise as they arrive, until n
// bytes or the end of the input.
size_t read_head(int fd, unsigned char *buf, size_t n, bool rewindable)
{
    size_t got = 0;
    // A pipe may deliver the bytes in pieces, so one short read does not mean the end of the
    // input.
    while (got < n) {
        ssize_t r = rewindable ? pread(fd, buf + got, n - got, static_cast<off_t>(got))
                               : read(fd, buf + got, n - got);
        // A signal that interrupts the call before any byte arrived is no error; the same read is
        // tried again.
        if (r < 0 && errno == EINTR)
            continue;
        // End of input and a read error both end the loop with a short count, which
        // is_state_stream_head then refuses.
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// A whole header of the driver's version whose sections fit a stream the driver takes:
// what every state stream starts with.
bool is_state_stream_head(const unsigned char *bytes, size_t n)
{
    KestDriverHeader h;
    // Must come before the copy, which would otherwise take bytes that were not read.
    if (n < sizeof h)
        return false;
    // Copied rather than cast, because a byte buffer need not be aligned for the header structure.
    memcpy(&h, bytes, sizeof h);
    return kest::header_fault(h) == kest::StreamFault::None;
}

} // namespace

// ---------------------------------------------------------- simple identifier handlers

int kest_status(const char *macip, const char *aip, const char *mask)
{
    // The pattern of the handlers that follow: START, the parameter checks, one driver request,
    // END. A refused call returns 0 at once, so its trace shows START without END.
    trace("(kest_status)", "START");
    if ((!macip && !aip) || !mask) {
        say("MAC or aIP and MASK parameters MUST be set.\n");
        return 0;
    }
    // When both identifiers are given, the MAC text is sent and the assigned IP is left out.
    int rc = kestGetStatus(mac_first(macip, aip), mask);
    trace("(kest_status)", "END");
    return rc;
}

int kest_perm(const char *macip, const char *aip, const char *oip)
{
    trace("(kest_perm)", "START");
    if (!macip && !aip) {
        say("MAC or aIP or oIP parameters MUST be set.\n");
        return 0;
    }
    // oip is passed on as it came, null included; here just the identifier is checked.
    int rc = kestSetPerm(mac_first(macip, aip), oip);
    trace("(kest_perm)", "END");
    return rc;
}

int kest_unperm(const char *macip, const char *aip, const char *oip)
{
    trace("(kest_unperm)", "START");
    if (!macip && !aip) {
        say("MAC or aIP or oIP parameters MUST be set.\n");
        return 0;
    }
    int rc = kestUnSetPerm(mac_first(macip, aip), oip);
    trace("(kest_unperm)", "END");
    return rc;
}

// Makes the same request as kest_perm, but with the assigned IP in the place that holds oip there.
// So the two are not alternatives here: both must be given, and each has its own message.
int kest_perm_mac(const char *macip, const char *aip)
{
    trace("(kest_perm_mac)", "START");
    if (!aip) {
        say("aIP parameter MUST be set.\n");
        return 0;
    }
    if (!macip) {
        say("MAC parameter (-M) MUST be set.\n");
        return 0;
    }
    int rc = kestSetPerm(macip, aip);
    trace("(kest_perm_mac)", "END");
    return rc;
}

int kest_reassign_ip(const char *macip, const char *aip)
{
    trace("(kest_reassign_ip)", "START");
    if (!macip && !aip) {
        say("MAC or aIP parameters MUST be set.\n");
        return 0;
    }
    int rc = kestReassignIP(mac_first(macip, aip));
    trace("(kest_reassign_ip)", "END");
    return rc;
}

int kest_reset_candidate_counter(const char *macip, const char *aip)
{
    trace("(kest_reset_candidate_counter)", "START");
    if (!macip && !aip) {
        say("MAC or aIP parameters MUST be set.\n");
        return 0;
    }
    int rc = kestResetCandidateCounter(mac_first(macip, aip));
    trace("(kest_reset_candidate_counter)", "END");
    return rc;
}

// macip is the present MAC and newmac its replacement. aip is optional here and goes to the
// request unchecked.
int kest_reassign_mac(const char *macip, const char *newmac, const char *aip)
{
    trace("(kest_reassign_mac)", "START");
    if (!macip || !newmac) {
        say("oldmac and newmac parameters MUST be set.\n");
        return 0;
    }
    int rc = kestReassignMAC(macip, newmac, aip);
    trace("(kest_reassign_mac)", "END");
    return rc;
}

int kest_get_reg_entry(const char *macip, const char *aip)
{
    trace("(kest_get_reg_entry)", "START");
    if (!macip && !aip) {
        say("One of MAC (-M) or AIP (-J) must be specified\n");
        return 0;
    }
    // Zeroed before the request and displayed only when the request succeeds, so a failed lookup
    // does not print an empty record.
    KestRegStr entry{};
    int rc = kestGetRegistrationEntry(mac_first(macip, aip), &entry);
    if (rc != 0)
        DisplayDriverRecord(&entry);
    else
        say("Failed to get registration entry\n");
    trace("(kest_get_reg_entry)", "END");
    return rc;
}

int kest_set_entry_vlan_id(const char *macip, const char *aip, const char *vlan)
{
    trace("(kest_set_entry_vlan_id)", "START");
    if (!macip && !aip) {
        say("MAC or aIP parameters MUST be set.\n");
        return 0;
    }
    // Without a value the request would set the VLAN id to 0.
    if (!vlan) {
        say("VLAN parameter (--entry_vlan_id) MUST be set.\n");
        return 0;
    }
    int rc = kestSetFallbackVLANID(mac_first(macip, aip), vlan);
    trace("(kest_set_entry_vlan_id)", "END");
    return rc;
}

int kest_set_range_relay_mac(const char *start, const char *end, const char *mac)
{
    trace("(kest_set_range_relay_mac)", "START");
    // The range needs both its ends and the MAC; there is no default for any of the three.
    if (!start || !end || !mac) {
        say("(kest_set_range_relay_mac)NULL parameter recieved.\n");
        return 0;
    }
    int rc = kestSetAddrRangeMAC(start, end, mac);
    trace("(kest_set_range_relay_mac)", "END");
    return rc;
}

int kest_set_counter_element(const char *macip, const char *aip, const char *counter,
                             const char *value)
{
    trace("(kest_set_counter_element)", "START");
    if (!macip && !aip) {
        say("One of MAC or aIP MUST be set.\n");
        return 0;
    }
    // Tested apart from the identifier so that the message says which part is missing. The value
    // is passed as text; its form is not checked here.
    if (!counter || !value) {
        say("Both the counter and new counter value must be specified\n");
        return 0;
    }
    int rc = kestSetCounterElement(mac_first(macip, aip), counter, value);
    trace("(kest_set_counter_element)", "END");
    return rc;
}

int kest_register(const char *macip, const char *aip, const char *room, const char *port,
                  uint16_t group, const char *typeofservice)
{
    trace("(kest_register)", "START");
    if (!macip && !aip) {
        say("MAC or aIP parameters MUST be set.\n");
        return 0;
    }
    // The null test must precede the strcmp calls below, which may not be given a null pointer.
    if (!typeofservice) {
        say("Type of Service parameter MUST be set.\n");
        return 0;
    }
    // The match is exact and depends on case: "Premium" is refused.
    if (strcmp(typeofservice, "standard") != 0 && strcmp(typeofservice, "premium") != 0) {
        say("Type of Service parameter is NOT valid (standard or premium)\n");
        return 0;
    }
    // The arguments are const, but the registration writes into the text it is given, so it gets a
    // copy of its own.
    TextBuffer id = writable_copy(mac_first(macip, aip));
    if (!id)
        return 0;
    // The request takes the address of a pointer, so it gets that of p. The buffer still belongs
    // to id and is freed on return, whatever becomes of p.
    char *p = id.get();
    int rc = kestRegister(&p, room, port, group, typeofservice);
    trace("(kest_register)", "END");
    return rc;
}

int kest_unregister(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_unregister)", "START");
    if (!macip && !aip) {
        say("MAC or aIP parameters MUST be set.\n");
        return 0;
    }
    // The same writable copy as in kest_register, because this request also takes a pointer to a
    // modifiable text.
    TextBuffer id = writable_copy(mac_first(macip, aip));
    if (!id)
        return 0;
    char *p = id.get();
    int rc = kestUnRegister(&p, room, port);
    trace("(kest_unregister)", "END");
    return rc;
}

// -------------------------------------------------------------- room and port handlers

int kest_orig_room(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_orig_room)", "START");
    // An identifier is required, but of room and port one is enough; the missing one goes to the
    // request as null.
    if ((!room && !port) || (!macip && !aip)) {
        say("MAC or IP and room or port parameters MUST be set.\n");
        return 0;
    }
    int rc = kestSetRoom(mac_first(macip, aip), room, port);
    trace("(kest_orig_room)", "END");
    return rc;
}

int kest_unset_curr(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_unset_curr)", "START");
    // The same rule as in kest_orig_room: an identifier, and at least one of room and port.
    if ((!room && !port) || (!macip && !aip)) {
        say("MAC or aIP and room or port parameters MUST be set.\n");
        return 0;
    }
    int rc = kestUnSetCurrent(mac_first(macip, aip), room, port);
    trace("(kest_unset_curr)", "END");
    return rc;
}

int kest_curr_room(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_curr_room)", "START");
    if (!room || !port || !macip || !aip) {
        say("One of MAC, aIP, room or port parameters MUST be set.\n");
        return 0;
    }
    int rc = kestSetCurrRoom(macip, room, port);
    trace("(kest_curr_room)", "END");
    return rc;
}

int kest_block(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_block)", "START");
    // Any one of the four is enough. With just a room or a port, mac_first yields null and the
    // request goes out without an identifier.
    if (!room && !port && !macip && !aip) {
        say("MACIP or room or port parameters MUST be set.\n");
        return 0;
    }
    int rc = kestBlock(mac_first(macip, aip), room, port);
    trace("(kest_block)", "END");
    return rc;
}

int kest_unblock(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_unblock)", "START");
    // Accepts the same combinations as kest_block, so whatever can be named for blocking can be
    // named again to lift it.
    if (!room && !port && !macip && !aip) {
        say("MAC or aIP or room or port parameters MUST be set.\n");
        return 0;
    }
    int rc = kestUnBlock(mac_first(macip, aip), room, port);
    trace("(kest_unblock)", "END");
    return rc;
}

int kest_delete(const char *macip, const char *aip, const char *room, const char *port)
{
    trace("(kest_delete)", "START");
    // The port counts in this first test so that a port given alone reaches the check below, with
    // its more precise message.
    if (!room && !port && !macip && !aip) {
        say("MAC or aIP or room or port parameters MUST be set.\n");
        return 0;
    }
    // The delete request carries no port: with neither an identifier nor a room it
    // would name every entry without a room instead of the one on that port.
    if (!room && !macip && !aip) {
        say("MAC or aIP or room parameters MUST be set: the port alone does not name the entry to "
            "delete.\n");
        return 0;
    }
    int rc = kestDeleteAssignedIP(mac_first(macip, aip), room);
    trace("(kest_delete)", "END");
    return rc;
}

// ----------------------------------------------------------- flag and address handlers

namespace {

using FlagOperation = int (*)(const char *, const char *, int);

// The common body of the six flag handlers, which differ only in trace tag and operation. Unlike
// most handlers above, it passes MAC and assigned IP separately instead of choosing one through
// mac_first. A flag of 0 is not refused.
int flag_handler(const char *tag, FlagOperation op, const char *macip, const char *aip,
                 unsigned flag)
{
    trace(tag, "START");
    if (!macip && !aip) {
        say("MAC or AIP parameter MUST be set.\n");
        return 0;
    }
    // The flag word is 32 bits wide; the mask travels bit for bit.
    int rc = op(macip, aip, static_cast<int>(flag));
    trace(tag, "END");
    return rc;
}

using AddressOperation = int (*)(const char *, const char *, const char *);

// The same frame for the four operations that take their value as text; the operation receives
// both identifiers and the value as given.
int address_handler(const char *tag, AddressOperation op, const char *macip, const char *aip,
                    const char *value)
{
    trace(tag, "START");
    if (!macip && !aip) {
        say("MAC or AIP parameter MUST be set.\n");
        return 0;
    }
    // A missing value is reported by the operation itself, without a request.
    int rc = op(macip, aip, value);
    trace(tag, "END");
    return rc;
}

} // namespace

// A new flag word needs another thin wrapper like these: a tag for the trace and the access
// function with the FlagOperation signature.
int kest_setflag(const char *macip, const char *aip, unsigned flag)
{
    return flag_handler("(kest_setflag)", kestSetFlag, macip, aip, flag);
}

int kest_setflag2(const char *macip, const char *aip, unsigned flag)
{
    return flag_handler("(kest_setflag2)", kestSetFlag2, macip, aip, flag);
}

int kest_setflag3(const char *macip, const char *aip, unsigned flag)
{
    return flag_handler("(kest_setflag3)", kestSetFlag3, macip, aip, flag);
}

int kest_unsetflag(const char *macip, const char *aip, unsigned flag)
{
    return flag_handler("(kest_unsetflag)", kestUnSetFlag, macip, aip, flag);
}

int kest_unsetflag2(const char *macip, const char *aip, unsigned flag)
{
    return flag_handler("(kest_unsetflag2)", kestUnSetFlag2, macip, aip, flag);
}

int kest_unsetflag3(const char *macip, const char *aip, unsigned flag)
{
    return flag_handler("(kest_unsetflag3)", kestUnSetFlag3, macip, aip, flag);
}

int kest_set_oip(const char *macip, const char *aip, const char *oip)
{
    return address_handler("(kest_set_oip)", kestSetOIP, macip, aip, oip);
}

int kest_set_iip(const char *macip, const char *aip, const char *iip)
{
    return address_handler("(kest_set_iip)", kestSetIIP, macip, aip, iip);
}

int kest_set_nip(const char *macip, const char *aip, const char *nip)
{
    return address_handler("(kest_set_nip)", kestSetNIP, macip, aip, nip);
}

int kest_set_nip_pri(const char *macip, const char *aip, const char *nippri)
{
    return address_handler("(kest_set_nip_pri)", kestSetNIPPRI, macip, aip, nippri);
}

int kest_set_qid(const char *macip, const char *aip, uint16_t qid)
{
    trace("(kest_set_qid)", "START");
    if (!macip && !aip) {
        say("MAC or AIP parameter MUST be set.\n");
        return 0;
    }
    // 0 stands for "not given", so it cannot be set as a value through this command.
    if (qid == 0) {
        say("QID parameter must be set.\n");
        return 0;
    }
    int rc = kestSetQID(macip, aip, qid);
    trace("(kest_set_qid)", "END");
    return rc;
}

int kest_set_nip_exp(const char *macip, const char *aip, const char *timestr)
{
    trace("(kest_set_nip_exp)", "START");
    // The time is checked before the identifier, so a call that lacks both reports the time.
    if (!timestr) {
        say("Time parameter (--timestr) MUST be set.\n");
        return 0;
    }
    time_t expiry = 0;
    if (!read_time(timestr, &expiry))
        return 0;
    if (!macip && !aip) {
        say("MAC or AIP parameter MUST be set.\n");
        return 0;
    }
    // The time travels as a 64-bit number, so the limit of 2038 that kest_set_reg_expiry checks
    // does not apply here.
    int rc = kestSetNIPEXP(macip, aip, static_cast<int64_t>(expiry));
    trace("(kest_set_nip_exp)", "END");
    return rc;
}

// --------------------------------------------------------------------- other handlers

int kest_set_reg_expiry(const char *macip, const char *aip, const char *timestr)
{
    trace("(kest_set_reg_expiry)", "START");
    if (!macip && !aip) {
        say("One of MAC (-M) or AIP (-J) must be specified\n");
        return 0;
    }
    if (!timestr) {
        say("Must specify registration expiry time\n");
        return 0;
    }
    time_t expiry = 0;
    if (!read_time(timestr, &expiry))
        return 0;
    // The driver request carries the time as a 32-bit decimal text; a later time would
    // wrap round to one in 1901.
    if (expiry > INT32_MAX || expiry < INT32_MIN) {
        say("Registration expiry time must lie between 1901-12-13 and 2038-01-19.\n");
        return 0;
    }
    // The longest text is "-2147483648": 11 characters and the terminator.
    char seconds[12];
    snprintf(seconds, sizeof seconds, "%d", static_cast<int>(expiry));
    int rc = kestSetExpireTime(mac_first(macip, aip), seconds);
    // A refusal by the driver gets a message but still runs on to END, unlike the parameter errors
    // above.
    if (rc == 0)
        say("Failed to set registration expiry time\n");
    trace("(kest_set_reg_expiry)", "END");
    return rc;
}

namespace {

// One body for both directions: increment chooses the trace tag, the request and the wording of
// the messages, so the two commands cannot drift apart in their checks.
int counter_handler(bool increment, const char *macip, const char *aip, const char *counters)
{
    const char *tag = increment ? "(kest_increment_counter)" : "(kest_decrement_counter)";
    trace(tag, "START");
    if (!macip && !aip) {
        say("One of MAC or aIP MUST be set.\n");
        return 0;
    }
    if (!counters) {
        say(increment ? "Counter array with increment offsets must be specified\n"
                      : "Counter array with decrement offsets must be specified\n");
        return 0;
    }
    // Set by the request to the counter whose value it refused; it starts at 0 so that the message
    // prints a defined number even if the request leaves it alone.
    int refused = 0;
    int rc = increment ? kestIncrementCounter(mac_first(macip, aip), counters, &refused)
                       : kestDecrementCounter(mac_first(macip, aip), counters, &refused);
    if (rc == 0 && increment)
        fprintf(stderr, "Failed to increment counters; invalid value specified for counter %d",
                refused);
    else if (rc == 0)
        fprintf(stderr, "Failed to decrement counters; invalid value specified for counter %d",
                refused);
    trace(tag, "END");
    return rc;
}

} // namespace

int kest_increment_counter(const char *macip, const char *aip, const char *counters)
{
    return counter_handler(true, macip, aip, counters);
}

int kest_decrement_counter(const char *macip, const char *aip, const char *counters)
{
    return counter_handler(false, macip, aip, counters);
}

int kest_health(const char *filename)
{
    trace("(kest_health)", "START");
    FILE *out = stdout;
    // Without a name the statistics go to standard output. "w+" creates the file or empties an
    // existing one before the driver is asked, so a failed request leaves an empty file. The code
    // below uses the stream unchecked and relies on fatal not returning.
    if (filename) {
        out = fopen(filename, "w+");
        if (!out)
            fatal("(kest_health) ERROR OPENING OUTPUT FILE", 1);
    }
    KestHealthStr stats{};
    int rc = kestGetHealthStats(&stats);
    // Statistics of a driver that did not answer would all read 0, which looks like a
    // driver that has done nothing; say so instead.
    if (rc == 1)
        kestDisplayStats(out, stats);
    else
        say("Failed to get the driver's health statistics\n");
    // Also closes standard output when no file was named, so nothing may be printed there after
    // this handler.
    fclose(out);
    trace("(kest_health)", "END");
    return rc;
}

// Returns 1 for success and 0 for failure like the other handlers, while kestBinaryBackup reports
// success as 0; each path below converts the result.
int kest_backup(const char *filename)
{
    debug_output("(kest_backup)", "fn=", filename, nullptr);
    struct stat st {};
    // lstat does not follow a link, so a link is seen as one and written through; with stat it
    // would look like its target and be replaced by a regular file.
    bool exists = filename && lstat(filename, &st) == 0;
    if (!filename) {
        debug_output("(kest_backup)", "Redirecing to stdio", nullptr);
        // Text already written through stdout's buffer goes out before the stream.
        fflush(stdout);
        int copy = kestBinaryBackup(stdout);
        if (copy != 0)
            say("Failed to back up the driver's state: check that the driver is running\n");
        return copy == 0 ? 1 : 0;
    }
    // A regular file (or a new one) is replaced whole, keeping its mode; a FIFO, a device
    // or a link is written through as named.
    int swapped = -1;
    if (!exists || S_ISREG(st.st_mode)) {
        // The umask can be read only by setting it, so it is set to 0 and put back at once. It
        // belongs to the whole process: a file created between the two calls would get too wide a
        // mode.
        mode_t mask = umask(0);
        umask(mask);
        // An existing file passes on its own permission bits. A new one gets what fopen would give
        // it: with a umask of 022, 0666 becomes 0644.
        swapped = kestBinaryBackupToFile(filename, exists ? st.st_mode & 07777 : 0666 & ~mask);
    }
    bool ok;
    // A negative value comes here in two ways: the target is not a regular file, or
    // kestBinaryBackupToFile itself returned one. Both fall back to writing through the name.
    if (swapped >= 0) {
        ok = swapped == 1;
    } else {
        kest::UniqueFile out(fopen(filename, "w+"));
        if (!out)
            fatal("(kest_backup) ERROR OPENING BACKUP FILE", 1);
        int copy = kestBinaryBackup(out.get());
        // fclose stands first so that it runs whether or not the copy worked, and so that a failed
        // flush counts as a failed backup. release() gives up ownership, or the stream would be
        // closed a second time.
        ok = fclose(out.release()) == 0 && copy == 0;
    }
    if (!ok)
        say("Failed to back up the driver's state: check that the driver is running and the file's "
            "disk has room\n");
    return ok ? 1 : 0;
}

// The input is examined before the driver is touched: a text backup ends the run with status 1,
// and anything else without a proper header returns 0. Only then are the bytes copied, from the
// file itself or, for a pipe, from the saved head onwards.
int kest_restore(const char *filename)
{
    trace("(kest_restore)", "START");
    // "r+" needs a file that exists and may be written, although it is only read here; the message
    // below tells the operator so.
    kest::UniqueFile opened(filename ? fopen(filename, "r+") : nullptr);
    // opened owns just a file opened by name. For standard input it stays null, so the resets
    // below do not close stdin.
    FILE *in = filename ? opened.get() : stdin;
    if (!in) {
        // The operator learns which file and why, beside the system's own message.
        fprintf(stderr,
                "kescl: cannot open %s to restore from it: %s; name a backup file that exists and "
                "that you may "
                "write; nothing was loaded\n",
                filename, strerror(errno));
        fatal("(kest_restore) ERROR READING RESTORE FILE", 1);
    }
    // From here the descriptor is read directly, so nothing may have been read through the stream
    // before: bytes in its buffer would be missing from the head.
    int fd = fileno(in);
    // The head is looked at as soon as it has arrived. A file is then copied from its
    // first byte; input that cannot be rewound (a pipe) goes on to the driver straight
    // after the head, bounded by the driver's own limit, never kept on disk.
    bool rewindable = lseek(fd, 0, SEEK_CUR) >= 0;
    unsigned char head[sizeof(KestDriverHeader)];
    // For a file this leaves the offset alone; for a pipe the bytes are consumed and now exist
    // only in head.
    size_t n = read_head(fd, head, sizeof head, rewindable);
    // Recognizes the text forms by their first word, to give a more useful message than the header
    // check would. The tests on n keep memcmp to bytes that were really read.
    if ((n >= 8 && memcmp(head, "version:", 8) == 0) ||
        (n >= 7 && memcmp(head, "backup:", 7) == 0)) {
        say("binary backup file required\n");
        // exit does not run the destructors of local objects, so the file is closed by hand.
        opened.reset();
        exit(1);
    }
    if (!is_state_stream_head(head, n)) {
        say("kescl: the input is not a binary state stream (no header of version 4 at its start); "
            "nothing was "
            "loaded and the driver keeps its state\n");
        return 0;
    }
    // The head was read at offset 0, so the copy must start there too. Redirected standard input
    // can arrive with its offset further on.
    if (rewindable && lseek(fd, 0, SEEK_SET) < 0)
        fatal("(kest_restore) ERROR READING RESTORE FILE", 1);
    // A driver that goes away mid-copy makes the write fail rather than end the run.
    signal(SIGPIPE, SIG_IGN);
    // The second form gets head and n because those bytes can no longer be read from the pipe.
    // KEST_STREAM_MAX bounds input whose length is not known beforehand.
    int copy =
        rewindable ? kestBinaryRestore(in) : kestBinaryRestoreFrom(fd, head, n, KEST_STREAM_MAX);
    opened.reset();
    // Tested before the general failure, since too long an input has its own message and returns
    // without calling kestInitialize.
    if (copy == -2) {
        say("kescl: the input is longer than the largest state stream the driver takes (1 GiB); "
            "nothing was "
            "loaded and the driver keeps its state\n");
        return 0;
    }
    // Runs after a failed copy as well, but its result becomes the handler's only when the copy
    // succeeded.
    int rc = kestInitialize();
    if (copy != 0) {
        say("Failed to load the backup into the driver: the driver keeps its previous state\n");
        return 0;
    }
    trace("(kest_restore)", "END");
    return rc;
}

int kest_reserve_ip(const char *macip, const char *start, const char *type)
{
    trace("(kest_reserve_ip)", "START");
    // All three are required, and the MAC cannot be replaced by an assigned IP here.
    if (!macip || !start || !type) {
        say("reserveip: Specify -M <client mac>, --range_startip <range start ip>, --range_type "
            "[unroutable|routable|maintenance]\n");
        return 0;
    }
    // Holds a dotted address with room to spare. Zeroed, so that the line printed below is empty
    // when the request writes nothing; the result code tells success from failure.
    char reserved[20] = {};
    int rc = kestReserveIP(macip, start, type, reserved);
    printf("%s\n", reserved);
    trace("(kest_reserve_ip)", "END");
    return rc;
}

int kest_reserve_uid(uint16_t uid)
{
    trace("(kest_reserve_uid)", "START");
    // Goes in as the wanted number and comes back as the request left it. It is printed whatever
    // the result, so the return value must be consulted as well.
    uint16_t place = uid;
    int rc = kestReserveUID(&place);
    printf("%hu\n", place);
    trace("(kest_reserve_uid)", "END");
    return rc;
}

int kest_unreserve_uid(uint16_t uid)
{
    trace("(kest_unreserve_uid)", "START");
    int rc = kestUnreserveUID(uid);
    // Any result but 1 prints "Not Released", a request that failed included.
    fputs(rc == 1 ? "Released\n" : "Not Released\n", stdout);
    trace("(kest_unreserve_uid)", "END");
    return rc;
}

int kest_is_cluster_master()
{
    trace("(kest_is_cluster_master)", "START");
    unsigned master = 0;
    // Two separate answers: rc says whether the driver replied, master what it said.
    int rc = kestIsClusterMaster(&master);
    if (rc != 1) {
        fputs("Unknown\n", stdout);
        return 0;
    }
    fputs(master ? "Yes\n" : "No\n", stdout);
    trace("(kest_is_cluster_master)", "END");
    // 1 for "No" as well as for "Yes": the result reports that the question was answered, and the
    // role itself is read from standard output.
    return 1;
}

int kest_set_max_reg_users(unsigned n)
{
    // The trace tag is shorter than the function's name; search a trace for this text.
    trace("(kest_set_max_users)", "START");
    int rc = kestSetMaxRegUsers(n);
    fputs(rc == 1 ? "\nRD max reg user limit updated\n"
                  : "\nFailed to update RD max reg user limit\n",
          stdout);
    trace("(kest_set_max_users)", "END");
    return rc;
}

int kest_get_mac_filtering()
{
    trace("(kest_get_mac_filtering)", "START");
    KestMacFilterList list{};
    int rc = kestGetMacFiltering(&list);
    if (rc == 1 && list.count > 0) {
        // The count comes from the driver and is held to the size of the array, so that a larger
        // one cannot lead the loop past its end.
        uint32_t count = list.count < KEST_MAC_FILTER_MAX ? list.count : KEST_MAC_FILTER_MAX;
        for (uint32_t i = 0; i < count; i++)
            fprintf(stderr, "Allowing MAC Range: [%x,%x]\n", list.ranges[i].low,
                    list.ranges[i].high);
    }
    trace("(kest_get_mac_filtering)", "END");
    return rc;
}

int kest_set_mac_filtering(const char *minmacs, const char *maxmacs)
{
    trace("(kest_set_mac_filtering)", "START");
    // Stays 0 for missing or out-of-range values; otherwise it takes the driver's result, and any
    // but 1 leads to the message at the end.
    int rc = 0;
    if (!minmacs || !maxmacs) {
        say("Both minimum and maximum hex values are required\n");
    } else {
        // Base 16 accepts the number with or without 0x in front: "1F" and "0x1F" both give 31.
        unsigned long low = strtoul(minmacs, nullptr, 16);
        unsigned long high = strtoul(maxmacs, nullptr, 16);
        // strtoul reads "-1" as the largest number, so a negative value is refused here too.
        if (low > 0xFF || high > 0xFF) {
            say("Hex values must be between 0x0 and 0xFF.\n");
        } else {
            // The command sets a single range: the first element is filled and the count is 1, the
            // rest stays zero.
            KestMacFilterList list{};
            list.ranges[0].low = static_cast<uint8_t>(low);
            list.ranges[0].high = static_cast<uint8_t>(high);
            list.count = 1;
            rc = kestSetMacFiltering(&list);
            if (rc == 1) {
                say("MAC Ranges Updated\n");
                // Reads the list back from the driver, so the operator sees what is in force
                // rather than what was typed.
                kest_get_mac_filtering();
                trace("(kest_set_mac_filtering)", "END");
                return 1;
            }
        }
    }
    // Reached by missing values, values out of range and a refusal by the driver alike; the list
    // shown next is the one still in force.
    say("MAC Ranges Not Updated\n");
    kest_get_mac_filtering();
    return rc;
}

namespace {

using MacOperation = int (*)(const unsigned char *);

// Shared by the block and unblock commands. They need the MAC in binary, so an assigned IP is no
// substitute here.
int mac_handler(const char *tag, MacOperation op, const char *macip)
{
    trace(tag, "START");
    if (!macip) {
        say("MAC parameter (-M) MUST be set.\n");
        return 0;
    }
    unsigned char mac[6] = {};
    // A text that is not a MAC would leave the bytes zero and name 00:00:00:00:00:00.
    if (!mtob(macip, mac)) {
        say("MAC parameter (-M) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n");
        return 0;
    }
    int rc = op(mac);
    trace(tag, "END");
    return rc;
}

} // namespace

int kest_block_mac(const char *macip)
{
    return mac_handler("(kest_block_mac)", kestBlockMAC, macip);
}

int kest_unblock_mac(const char *macip)
{
    return mac_handler("(kest_unblock_mac)", kestUnblockMAC, macip);
}

// One filter request. rec carries the range in and, on success, the driver's answer out; it may be
// null for an operation without a range, and the fields then stay zero.
int kest_range_filtering(KestRangeFilterStr *rec, uint32_t operation, uint32_t index)
{
    KestRangeFilterStr filter{};
    if (rec) {
        // Just these three fields are taken over; the operation and the index come from the
        // arguments, whatever rec holds.
        filter.network = rec->network;
        filter.netmask = rec->netmask;
        filter.deny = rec->deny;
    }
    filter.operation = operation;
    // The index has a meaning for reading alone; for the other operations it is left at 0.
    if (operation == KEST_FILTER_READ)
        filter.index = index;
    int rc = kestRangeFiltering(&filter);
    // The request works on the local copy, so after a failure the caller's record is unchanged.
    if (rc == 1 && rec) {
        rec->network = filter.network;
        rec->netmask = filter.netmask;
        rec->deny = filter.deny;
    }
    return rc;
}

int kest_show_filtered_ranges()
{
    int count = 0;
    // If the count cannot be had, the list is shown as empty and the result is still 1.
    if (kestGetNumFilteredRanges(&count) != 1)
        count = 0;
    for (int i = 0; i < count; i++) {
        KestRangeFilterStr filter{};
        // A rule that cannot be read is passed over, and the remaining ones are still shown.
        if (kest_range_filtering(&filter, KEST_FILTER_READ, static_cast<uint32_t>(i)) != 1)
            continue;
        // Both are numbers in host order with the first octet on top: 0xC0A80100 prints as
        // 192.168.1.0.
        uint32_t n = filter.network, m = filter.netmask;
        printf("%s\t%u.%u.%u.%u\t%u.%u.%u.%u\n", filter.deny ? "Deny: " : "Accept: ", n >> 24,
               (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, m >> 24, (m >> 16) & 0xFF,
               (m >> 8) & 0xFF, m & 0xFF);
    }
    return 1;
}

// ------------------------------------------------------ commands of the dispatcher

int kest::cli::range_lease_time(uint32_t operation, unsigned value, unsigned range_number)
{
    KestRangeLeaseTimeStr op{};
    // The value goes into the one field that its operation sets, and the others stay 0. An
    // operation not listed here carries no value, so the argument is dropped.
    switch (operation) {
    case KEST_LEASE_SET_REG: op.regLease = value; break;
    case KEST_LEASE_SET_UNREG: op.unregLease = value; break;
    case KEST_LEASE_SET_REG_SPREAD: op.regLeaseSpread = value; break;
    case KEST_LEASE_SET_UNREG_SPREAD: op.unregLeaseSpread = value; break;
    default: break;
    }
    op.range = range_number;
    op.operation = operation;
    return kestDoRangeLeaseTimeOp(&op);
}

int kest::cli::vlan_roaming_group(uint32_t operation, uint16_t group, uint16_t vlan)
{
    KestVlanRoamingGroupOpStr op{};
    op.operation = operation;
    // Clearing everything names no group, so the field stays 0 whatever was passed.
    if (operation != KEST_VGROUP_CLEAR_ALL)
        op.group.groupId = group;
    // These two operations work on one VLAN, which goes into the first place of the list; for the
    // others the argument is ignored.
    if (operation == KEST_VGROUP_ADD_VLAN || operation == KEST_VGROUP_REMOVE_VLAN)
        op.group.vlans[0] = vlan;
    return kestVLANRoamingGroups(&op);
}

int kest::cli::set_range_vlan_id(const char *start, const char *end, unsigned vlan)
{
    // The operation refuses these silently; the command says why.
    if (!start || !end) {
        say("Range parameters --range_startip and --range_endip MUST be set.\n");
        return 0;
    }
    // The numbers serve only to check the texts; the request below gets the texts themselves.
    uint32_t first = 0, last = 0;
    if (!read_ipv4(start, &first) || !read_ipv4(end, &last)) {
        say("Range parameters --range_startip and --range_endip must be dotted IPv4 addresses.\n");
        return 0;
    }
    return kestSetRangeVLANID(start, end, static_cast<int>(vlan));
}

int kest::cli::is_ip_upgradeable(const char *aip)
{
    if (!aip) {
        say("aIP parameter (-J) MUST be set.\n");
        return 0;
    }
    // An unreadable text asks about address 0, which the driver answers "No": scripts
    // read the answer on standard output, the note goes beside it.
    uint32_t address = 0;
    if (!read_ipv4(aip, &address))
        say("aIP parameter (-J) is not a dotted IPv4 address; the answer is for 0.0.0.0.\n");
    int rc = kestIsIPUpgradeable(address);
    // "No" is also printed when the request fails, as any result but 1 counts as no.
    fputs(rc == 1 ? "Yes\n" : "No\n", stdout);
    return rc;
}

// Carries out one change of the filter list and shows the list before and after it. All parameters
// are checked before the first output, so a refused command prints just its message.
int kest::cli::range_filter_command(int accept, int deny, int unfilter, int unfilter_all,
                                    const char *network, const char *netmask)
{
    KestRangeFilterStr filter{};
    // Holds when unfilter_all is the only flag given; the filter then stays zero, as no range is
    // needed.
    uint32_t operation = KEST_FILTER_REMOVE_ALL;
    if (accept || deny || unfilter) {
        // Adding goes before removing: unfilter counts only without accept and deny, and
        // unfilter_all only without all three.
        operation = unfilter && !accept && !deny ? KEST_FILTER_REMOVE : KEST_FILTER_ADD;
        // accept wins over deny: with both set, the range is added with deny 0.
        filter.deny = !accept && deny ? 1 : 0;
        if (!network) {
            say("Range network parameter (--range_network) MUST be set.\n");
            return 0;
        }
        if (!netmask) {
            say("Range netmask parameter (--range_netmask) MUST be set.\n");
            return 0;
        }
        // An unreadable text would filter 0.0.0.0 with mask 0, which matches every address.
        if (!read_ipv4(network, &filter.network)) {
            say("Range network parameter (--range_network) is not a dotted IPv4 address.\n");
            return 0;
        }
        if (!read_ipv4(netmask, &filter.netmask)) {
            say("Range netmask parameter (--range_netmask) is not a dotted IPv4 address.\n");
            return 0;
        }
    } else if (!unfilter_all) {
        // None of the four flags is set: nothing to do, and no message.
        return 0;
    }
    printf("%s\n", "\n\nPrevious Range Filtering:\n");
    kest_show_filtered_ranges();
    int rc = kest_range_filtering(&filter, operation, 0);
    printf("%s\n", rc == 1 ? "\nOperation Succeeded\n"
                           : "\nOperation Failed, check current filtering rules\n");
    printf("%s\n", "\n\nNew Range Filtering:\n");
    // Shown after a failure too, so the operator can compare the two lists and see whether
    // anything changed.
    kest_show_filtered_ranges();
    return rc;
}

namespace {

// The events name the client by both; unreadable texts would announce MAC zero or
// address zero.
void event_addresses_or_exit(const char *macip, const char *aip)
{
    // The converted values are thrown away: the conversions serve as checks, and the event
    // functions receive the texts. Both pointers must be non-null, which the callers make sure of
    // first. A bad text ends the run with status 1 instead of returning 0.
    unsigned char mac[6];
    uint32_t address;
    if (!mtob(macip, mac)) {
        say("MAC parameter (-M) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n");
        exit(1);
    }
    if (!read_ipv4(aip, &address)) {
        say("aIP parameter (-J) is not a dotted IPv4 address.\n");
        exit(1);
    }
}

} // namespace

int kest::cli::gen_reg_nl(const char *macip, const char *aip, const char *typeofservice)
{
    // An empty text counts as missing. The order matters: the null tests stop the condition before
    // a null pointer is read or compared.
    if (!macip || !*macip || !aip || !*aip || !typeofservice ||
        (strcmp(typeofservice, "standard") != 0 && strcmp(typeofservice, "premium") != 0)) {
        say("MAC, AIP, standard|premium all required\n");
        exit(1);
    }
    event_addresses_or_exit(macip, aip);
    return kestGenRegNL(macip, aip, typeofservice);
}

int kest::cli::gen_unreg_nl(const char *macip, const char *aip)
{
    // The same rule as for gen_reg_nl, without a type of service; it must come before the address
    // check, which reads both texts.
    if (!macip || !*macip || !aip || !*aip) {
        say("MAC and AIP required\n");
        exit(1);
    }
    event_addresses_or_exit(macip, aip);
    return kestGenUnregNL(macip, aip);
}
