// The support library: logging, conversions between the text and binary forms the
// whole system shares, request splitting, buffers, configuration files, the library's
// configuration record, the one resolver of fixed paths, sockets, signals and the clock.
//
// Files, in the order of this header:
//   kestmsg.cpp     logging: debug_output, fatal, non_fatal, kestMSG_Setup, the system-log sink
//   kestconv.cpp    conversions: numbers, MACs, IPs (parse_ipv4), counters, times
//                   (time_of_text, driver_zone_word), durations, terminal_text
//   kestparse.cpp   strnparse, xmalloc, readBuffer, writeBuffer
//   kestconfig.cpp  configuration files, Config, kest::path
//   kestsock.cpp    UNIX stream and UDP socket helpers (with the inline owners and byte
//                   order before them)
//   kestsignal.cpp  hold_signals, the signal set-up of a poll loop
//   kestclock.cpp   the clock seam: wall time, monotonic time, the test time scale
// The database connection helpers live apart in kestdb.h (library kestdb), so that a
// program that never talks to the database does not load libpq.
//
// Texts a call returns in "storage the library owns" are reused by later calls in the
// same process: copy or print them before calling again.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- logging (kestmsg.cpp)

// 0 until the command line's verbose option sets it (to 10); debug_output writes only
// when it is non-zero.
extern "C" int DebugLevel;

// One debug line: the tag, then every text up to the first null, joined by blanks.
// Written to standard error when the process has one and always to the system-log sink
// at LOG_DEBUG. The list must end with a null pointer.
void debug_output(const char *tag, ...) __attribute__((sentinel));

// Logs the message as an error (system-log sink, and standard error when it is open)
// and ends the process. The exit status is the
// code when it is between 1 and 255, and 1 otherwise (0, negative or larger codes), so a
// fatal stop is never mistaken for success.
[[noreturn]] void fatal(const char *msg, int code);

namespace kest {
// A hook fatal calls after logging, in place of ending the process; a hook that returns
// still ends it. Only harnesses that must survive a fatal stop (fuzz targets) set one.
using FatalHook = void (*)(const char *msg, int code);
void set_fatal_hook(kest::FatalHook hook);
} // namespace kest

// Logs the message as an error in the system-log sink (and on standard error when
// DebugLevel is non-zero) and returns the code unchanged.
int non_fatal(const char *msg, int code);

// The system log's facility for every program of the system: LOG_LOCAL0 (128).
constexpr int KEST_LOG_FACILITY = 16 << 3;
// Opens the system log under the identity with the facility (KEST_LOG_FACILITY). The two
// other arguments are reserved and ignored. Returns 1.
int kestMSG_Setup(const char *ident, int reserved1, int facility, int reserved2);

// The one system-log sink: syslog, and when KEST_LOG_FILE names a file, one line
// "<priority> <message>" appended to it (priority as a word: emerg ... debug). Every
// system-log line of the programs goes through here.
namespace kest {
void log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vlog(int priority, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// While fd is not -1, every line of error priority or worse that the sink takes is also
// written to fd, one line per write: a detached daemon hands the reasons of a failed
// start back to the terminal that launched it. -1 stops the copies.
void copy_errors_to(int fd);
} // namespace kest

// ------------------------------------------------------------ conversions (kestconv.cpp)

// Writes the decimal text of value into buf (at least 12 bytes); returns buf.
char *itoa(int value, char *buf);

// Decimal value of a text: optional blanks, an optional sign, digits. A null, empty or
// non-numeric text gives 0; digits after the number are ignored; a value out of range
// is clamped to the type's limits (s_atoui and s_atoull read a leading '-' as 0).
int s_atoi(const char *text);
unsigned int s_atoui(const char *text);
unsigned long long s_atoull(const char *text);

// Copies at most n-1 characters of src and always terminates (n > 0); a null source
// gives an empty text. Returns dst.
char *n_strncpy(char *dst, const char *src, size_t n);

// MAC text to 6 bytes. Accepted: six groups of one or two hexadecimal digits (either
// case) separated by ':' or '-', and twelve hexadecimal digits with no separator.
// Returns 1 and writes the bytes on success; 0 and leaves mac untouched otherwise
// (null text included).
int mtob(const char *text, unsigned char *mac);
// 6 bytes to "aa:bb:cc:dd:ee:ff" in dst (at least 18 bytes); returns 1 (0 for nulls).
int btom(const unsigned char *mac, char *dst);
// As btom into storage the library owns. kest_btom rotates eight buffers, so a text
// stays valid across seven further calls; kestUTIL_btom shares the same ring.
char *kest_btom(const unsigned char *mac);
char *kestUTIL_btom(const unsigned char *mac);
// As mtob; a null text leaves mac unchanged and returns 0.
int kestUTIL_mtob(const char *text, unsigned char *mac);

// Host-order IPv4 number to its dotted quad in buf (at least 16 bytes); returns buf.
char *ipconvert(uint32_t ip, char *buf);
// Dotted quad to its host-order number; a null text or one that is not a dotted quad
// of four numbers 0..255 gives 0.
uint32_t kestUTIL_inet_addr(const char *text);

// The binary value that stands for a counter's "-" (no value).
constexpr int32_t KEST_COUNTER_NONE = INT32_MIN;
// Counter text "A/B" (each a decimal number, optionally signed, or "-") to the two
// counters, in storage the library owns; null when the text is not a counter text
// (a number that does not fit 32 bits, a missing "/", anything after B).
int32_t *kestUTIL_atocounter(const char *text);
// The two counters to their text, in storage the library owns (two rotating buffers).
char *kestUTIL_countertoa(const int32_t *counters);

// The time text: local time with its offset from UTC, "YYYY-MM-DDTHH:MM:SS+hhmm"
// (24 characters, no blank or tab), e.g. "2026-12-18T14:03:05+0100". It names one
// instant even in the hour a daylight-saving change repeats. Writes into buf (32 bytes)
// and returns buf; a time the calendar cannot show gives "-".
char *tconvert(const time_t *t, char *buf);

// Fills the date and time fields of tm from a time text. Accepted, with the date and
// the time separated by 'T', ',', '_' or blanks:
//   the time text of tconvert ("2026-12-18T14:03:05+0100"; also "Z" or "+01:00");
//   what an administrator types: "2026-12-18 14:03:05", "2026-12-18 14:03",
//   "2026/12/18,14:03", "12/18/2026 14:03:05", a date alone (midnight).
// A text with an offset records it, so that kestUTIL_mktime gives back that instant
// exactly whatever tm_isdst the caller sets; plain mktime reads the fields as local
// time. A text that is none of these leaves tm zeroed (1900-01-00 00:00:00).
void kestReadLiteral(struct tm *tm, const char *text);

// The time tm denotes: the instant recorded by kestReadLiteral when its text carried
// an offset, otherwise what mktime computes. -1 when the fields name no time.
time_t kestUTIL_mktime(struct tm *tm);

// Duration text "N" or "Nm" to seconds (N, or 60*N). A null or non-numeric text is 0.
int kestConvertTime(const char *text);

namespace kest {

// How strictly parse_ipv4 reads a dotted quad. Strict: four decimal numbers 0..255 and
// nothing else, the form an administrator types. Standard: also what the standard
// dotted-quad parser takes ("10.1" is 10.0.0.1; hexadecimal and octal parts).
enum class IpText { Strict, Standard };
// Dotted quad to its host-order number: 1 with *ip set; 0 with *ip untouched otherwise
// (null text included).
int parse_ipv4(const char *text, uint32_t *ip, IpText form = IpText::Strict);

// A date and time text (the forms of kestReadLiteral) to seconds since the epoch, read as
// local time unless the text carries its own offset: 1 with *t set to what
// kestUTIL_mktime gives (-1 for a time this system cannot represent); 0 with *t untouched
// for a text that is no time text.
int time_of_text(const char *text, time_t *t);

// The time-zone word the driver keeps its local times with: seconds west of UTC of local
// standard time, one hour less when the zone has daylight-saving rules at all.
int32_t driver_zone_word();

// ipconvert and tconvert (of a time that is there) that give the length of the text they
// wrote, for a writer that goes on after it: a report of a hundred thousand entries would
// otherwise read every text back for its length.
size_t address_text(uint32_t ip, char *buf);
size_t time_text(time_t t, char *buf);

// A stored text as a program shows it on a terminal: every control character as \xNN,
// so that a room the front end stored cannot drive the terminal of whoever reads it.
std::string terminal_text(std::string_view text);

} // namespace kest

// ---------------------------------------- splitting, memory and I/O (kestparse.cpp)

// Splits text in place at each occurrence of sep: a terminator is written at the first
// character of every separator that ends one of the first n fields, and fields[i] points
// to the start of field i+1. Fields the text does not supply are null. The n-th field
// keeps the rest of the text, later separators included. A null or empty sep leaves the
// whole text as the one field.
void strnparse(char *text, const char *sep, char **fields, int n);

// Memory of that size (at least one byte), released with free. Ends the process through
// fatal when the system has none.
void *xmalloc(size_t size);

// Read or write exactly n bytes, retrying partial transfers and interrupted calls.
// n on success; -1 on an error or (readBuffer) when the peer closed before n bytes.
int readBuffer(int fd, void *buf, int n);
int writeBuffer(int fd, const void *buf, int n);

// ---------------------------------------- configuration files, paths (kestconfig.cpp)

namespace kest {
// A configuration file is a list of "KEY VALUE" or "KEY=VALUE" lines; blanks around
// the key, the '=' and the value are dropped, lines starting with '#' and lines with
// no key are skipped, and when a key appears twice the later line wins. A line may be
// of any length; a value keeps its inner blanks.
struct ConfigList;
} // namespace kest

// 0 with *list set on success; non-zero (errno of the failed open or read) otherwise,
// *list then null.
int kest_ConfigRead(const char *path, kest::ConfigList **list);
// The value of key, or "" when the file lacks it (never null; a null list or key also
// gives ""). The text lives until kest_FreeConfigList.
const char *kest_GetConfigItem(const kest::ConfigList *list, const char *key);
void kest_FreeConfigList(kest::ConfigList *list);

namespace kest {
// The support library's configuration record, filled at program start from
// /var/Kestwerk/kestlib.conf (keys in brackets); a missing key keeps its default.
// Clients read it by field; the switch-resolution client finds the daemon's socket path
// in the thirteenth pointer-sized field, as the record has always carried it.
struct LibConfig {
    const char *configFile; // path the record was read from
    const char *dbHost;     // [DB_HOST] default: libpq's (PGHOST, its socket)
    const char *dbPort;     // [DB_PORT] default: libpq's
    const char *dbName;     // [DB_NAME] default "ipbilling"
    const char *dbUser;     // [DB_USER] default: libpq's (PGUSER, the login)
    const char *dbPassword; // [DB_PASSWORD] default: libpq's (PGPASSWORD, PGPASSFILE); never logged
    const char *dbConnectTimeout; // [DB_CONNECT_TIMEOUT] seconds a connect may wait, default "10"
    const char *gatewayId; // [GATEWAY_ID] this gateway's name in a shared database, default none
    const char *reserved[4];
    const char *snmpSocket; // [SNMP_SOCKET] default /var/Kestwerk/kessnmpd.sock under KEST_ROOT
};
static_assert(offsetof(kest::LibConfig, snmpSocket) == 12 * sizeof(void *));
} // namespace kest
extern "C" kest::LibConfig *Config;

// Re-reads kestlib.conf into Config (start-up does it once; tests and a reload call it).
void kestUTIL_LoadConfig();

// The one resolver of the system's fixed paths ("/var/Kestwerk/...", "/dev/kes",
// "/var/run/kestrdi.pid"): KEST_ROOT, when set and not empty, is put in front.
namespace kest {
std::string path(std::string_view fixed);
} // namespace kest

// ------------------------------------------ descriptors, files, byte order (inline)

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sys/time.h>
#include <unistd.h>

// In namespace kest so that they meet no file-local helper of the same name.
namespace kest {

// Owns a descriptor: closed when the owner goes out of scope.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o) {
            reset(o.fd);
            o.fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f)
            fclose(f);
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Byte order at the wire: little-endian (driver, state stream, switch resolution) and
// big-endian (web packets, room-number device). p points to at least the value's width.
inline uint16_t get_le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get_le64(const unsigned char *p)
{
    return static_cast<uint64_t>(get_le32(p)) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}
inline void put_le16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char *p, uint64_t v)
{
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t get_be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
inline void put_be16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put_be32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// UNIX stream sockets (kestsock.cpp), for every client and server of the system.
// A connected socket, or -1 with errno (ENAMETOOLONG when the path does not fit a
// socket address). A positive timeout bounds every later read and write.
int unix_connect(const std::string &path, int io_timeout_seconds = 0);
// A non-blocking listening socket on path. A socket file nobody answers on is replaced;
// a path that is not a socket, or one another server answers on, is refused. -1 with an
// operator-facing reason in *why.
int unix_listen(const std::string &path, int backlog, std::string *why);
// Bounds every read and write on fd to that many seconds.
void set_io_timeout(int fd, int seconds);

// UDP sockets (kestsock.cpp), IPv4, for the room-number client and the scheduler's control
// port. Addresses in network order (as in_addr holds them), ports in host order.
struct UdpPeer {
    uint32_t ip = 0;
    uint16_t port = 0;
};
// A UDP socket, bound to ip:port unless both are 0; port 0 takes a free port. -1 with
// errno. The port is held alone (no SO_REUSEADDR): a second socket on it fails with
// EADDRINUSE, so a second scheduler of a gateway never shares its control port.
int udp_open(uint32_t ip = 0, uint16_t port = 0);
// One datagram to `to`: the bytes sent, or -1 with errno.
long udp_send(int fd, const void *data, size_t len, UdpPeer to);
// One datagram into buf (flags as recvfrom's), its sender into *from when from is set:
// the datagram's length, or -1 with errno.
long udp_receive(int fd, void *buf, size_t size, UdpPeer *from, int flags = 0);
// The address fd is bound to; zeros when it has none.
UdpPeer udp_local(int fd);
// 1 when fd turns readable within timeout_ms (negative: no limit), 0 when it does not,
// -1 on an error. An interrupted wait gives 0 early. poll, not select: any descriptor
// number works.
int wait_readable(int fd, int timeout_ms);
// Waits until fd reports one of events or the monotonic clock reaches deadline_ms
// (monotonic_ms): 1 ready (what it reported in *revents when given), 0 when the deadline
// passed, -1 on an error. Without a mask an interrupted wait goes on with the time left;
// with one (hold's), the wait lets the held signals in (ppoll) and gives 0 early when one
// arrives, for the caller to look at its flags.
int wait_until(int fd, short events, int64_t deadline_ms, short *revents = nullptr,
               const sigset_t *mask = nullptr);

// Signals of a poll loop (kestsignal.cpp): installs each handler, holds its signal, and
// returns the mask to wait with in ppoll (the mask before, without them), so that no
// signal lands between a check of the flags and the wait. SIGPIPE is ignored: a peer
// that goes away is an error of the write, not the end of the process.
struct SignalHandler {
    int signal;
    void (*handler)(int);
};
sigset_t hold_signals(std::initializer_list<SignalHandler> handlers);
// Holds the signals whose handlers the caller installs itself, and returns the mask to
// wait with in wait_until or ppoll (the mask before, without them).
sigset_t hold(std::initializer_list<int> signals);

// The clock (kestclock.cpp): the one seam to wall time, monotonic time and the test time
// scale. KEST_TIME_SCALE (a whole number, default 1; tests only) divides every wait and
// period of the daemon and the scheduler, exactly (3 s at scale 2 is 1.5 s); it never
// changes a clock reading. Read once per process.
int64_t wall_seconds();
int64_t wall_ms(); // the wall clock in milliseconds since the epoch
int64_t monotonic_ms();
int time_scale();
// A wait of that many seconds under the time scale, in microseconds / as a select timeout.
int64_t scaled_us(int64_t seconds);
timeval scaled_timeval(int64_t seconds);
// Arms SIGALRM after that many scaled seconds (at least 1 us); cancels nothing else.
// 1 done, 0 refused by the system.
int scaled_alarm(int64_t seconds);
// Sleeps that many scaled seconds, through interruptions.
void scaled_sleep(int64_t seconds);
// The scheduler's UDP control port: 65206, or KEST_SCHEDULER_PORT (tests only) when it
// holds a port number. Read once per process.
int scheduler_port();

} // namespace kest
