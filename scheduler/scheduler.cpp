// The scheduler process: its wake-ups, the control port, the database connection of a
// wake-up and the statement runner both runs share.
#include "scheduler/scheduler.h"

#include "daemon_conf/daemon_conf.h"
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

kest::PgConn dbconn;
char sql_query[KEST_SQL_QUERY_SIZE];

namespace {

bool g_inTransaction = false;
int64_t g_runDeadline = 0; // monotonic ms; 0: no second try
// Set when a statement failed the way a lost connection fails: libpq does not always
// mark such a connection bad, and every later statement on it would fail too.
bool g_connectionLost = false;

bool lost_connection(const PGresult *r)
{
    if (r == nullptr || PQstatus(dbconn.get()) != CONNECTION_OK)
        return true;
    const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return state == nullptr || strncmp(state, "08", 2) == 0 || strncmp(state, "57P", 3) == 0;
}

constexpr char kRequestPrefix[] = "KESTRDI COLLECT USAGE STATS";
constexpr size_t kRequestPrefixLen = sizeof kRequestPrefix - 1; // 27
constexpr size_t kDatagramMax = 64;
// The most datagrams taken along with one request.
constexpr int kBurstMax = 1024;

bool datagram_waiting(int sock) { return kest::wait_readable(sock, 0) == 1; }
constexpr int64_t kWakePeriod = 60;     // seconds, the debit period too
constexpr int64_t kPerBytePeriod = 300; // seconds
constexpr int64_t kOutageRetry = 5;     // seconds between wake-ups while no database answers

// The scheduler's lock: held by the living scheduler of this gateway for its whole life
// (the system lets go of it when the process ends, however it ends).
constexpr const char *kLockFile = "/var/Kestwerk/kestrdi.scheduler.lock";

// SIGTERM: from the server at its end, or from the system when the server is gone
// (PR_SET_PDEATHSIG). Held outside the wait, so that a statement is never cut short.
volatile sig_atomic_t g_endRequest = 0;
extern "C" void on_end_request(int) { g_endRequest = 1; }
sigset_t g_waitMask;
pid_t g_parent = 0;

int abnormal_return(const char *reason)
{
    kest::log(LOG_ERR, "SCHEDULER: Abnormal Return: %s \n", reason);
    return 0;
}

int64_t period_ms(int64_t seconds) { return kest::scaled_us(seconds) / 1000; }

// Bytes of a datagram shown in a log line: printable ASCII as it is, anything else as
// \xNN, so that a sender cannot forge or break log lines.
std::string printable(const unsigned char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\') {
            s += static_cast<char>(p[i]);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", p[i]);
            s += hex;
        }
    }
    return s;
}

bool same_ignoring_case(const unsigned char *p, const char *text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = p[i], b = static_cast<unsigned char>(text[i]);
        if (a >= 'a' && a <= 'z')
            a = static_cast<unsigned char>(a - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

__attribute__((format(printf, 1, 0))) void vlog_as_data(const char *fmt, va_list ap)
{
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    kest::log(LOG_ERR, "%s", line);
}

} // namespace

void kest::sched::log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog_as_data(fmt, ap);
    va_end(ap);
}

void kest::sched::debug(const char *fmt, ...)
{
    if (g_ScheduleDebug != 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog_as_data(fmt, ap);
    va_end(ap);
}

bool kest::sched::ending()
{
    if (g_endRequest)
        return true;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1)
        g_endRequest = 1;
    return g_endRequest != 0;
}

int kest::sched::lock()
{
    const std::string path = kest::path(kLockFile);
    kest::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        kest::log(LOG_ERR, "SCHEDULER: cannot open its lock %s: %s; no usage is accounted",
                  path.c_str(), strerror(errno));
        return -1;
    }
    // A scheduler that is ending (its server has just gone, a restart is under way) holds
    // the lock until its last run's row is done: wait for it a little before refusing, so
    // that a quick restart does not leave the gateway with no scheduler at all.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int lockError = 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        lockError = errno;
        if (lockError != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp ||
            kest::sched::ending())
            break;
        lockError = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (lockError != 0) {
        if (lockError == EWOULDBLOCK)
            kest::log(LOG_ERR,
                      "SCHEDULER: another scheduler of this gateway is alive (it holds %s); this "
                      "one ends "
                      "without charging anyone: end the old daemon's processes and start the "
                      "daemon again",
                      path.c_str());
        else
            kest::log(LOG_ERR, "SCHEDULER: cannot lock %s: %s; no usage is accounted", path.c_str(),
                      strerror(lockError));
        return -1;
    }
    return fd.release();
}

int kest_init_scheduler_control_port()
{
    return kest::udp_open(htonl(INADDR_ANY), static_cast<uint16_t>(kest::scheduler_port()));
}

bool kest::sched::sender_is_local(uint32_t ip)
{
    if ((ip >> 24) == 127)
        return true;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in a;
            memcpy(&a, i->ifa_addr, sizeof a);
            found = ntohl(a.sin_addr.s_addr) == ip;
        }
    }
    freeifaddrs(list);
    return found;
}

int kest_examine_scheduler_request(int sock)
{
    unsigned char buf[kDatagramMax];
    kest::UdpPeer from;
    long n = kest::udp_receive(sock, buf, sizeof buf, &from, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        kest::log(LOG_ERR, "Error recieving control socket data(%d) - %s",
                  static_cast<int>(getpid()), strerror(errno));
        return 0;
    }
    // Anyone on the guest network can reach the port: only the gateway itself may ask.
    uint32_t sender = ntohl(from.ip);
    if (!kest::sched::sender_is_local(sender)) {
        char ip[16];
        kest::log(LOG_ERR,
                  "SCHEDULER: ignored a control datagram from %s: only this gateway may ask for a "
                  "usage run",
                  ipconvert(sender, ip));
        return 0;
    }
    size_t len = static_cast<size_t>(n);
    if (len < kRequestPrefixLen || !same_ignoring_case(buf, kRequestPrefix, kRequestPrefixLen))
        return 0;
    std::string requester = len == kRequestPrefixLen
                                ? std::string("(null)")
                                : printable(buf + kRequestPrefixLen, len - kRequestPrefixLen);
    char line[128];
    snprintf(line, sizeof line, "SCHEDULER Received request to calculate user statistics from %s",
             requester.c_str());
    kest::log(LOG_ERR, "%s", line);
    return 1;
}

kest::PgConn connect_db()
{
    // The database of the port caches too: DB_NAME, "ipbilling" unless kestlib.conf
    // names another.
    std::string why;
    kest::PgConn c = kest::db_connect(&why);
    if (!c)
        kest::log(LOG_ERR, "Cannot connect to database: %s", why.c_str());
    return c;
}

void connect_db_status()
{
    if (dbconn && PQstatus(dbconn.get()) == CONNECTION_OK && !g_connectionLost)
        return;
    g_connectionLost = false;
    kest::log(LOG_INFO, "SCHEDULER: DB connection lost, resetting");
    dbconn.reset();
    dbconn = connect_db();
    if (!dbconn)
        kest::log(LOG_INFO, "SCHEDULER: Could not reset DB connection");
}

long GetTimeInMinutes(long t)
{
    long minutes = t / 60;
    kest::sched::debug("SCHEDULER: GetTimeInMinutes got %ld, retuning %ld", t, minutes);
    return minutes;
}

int kest::sched::sql_format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(sql_query, sizeof sql_query, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sql_query) {
        // A cut statement would do something else than meant: it is not run at all.
        kest::log(
            LOG_ERR,
            "SCHEDULER: a statement of %d characters does not fit its %zu-byte buffer, not run", n,
            sizeof sql_query);
        sql_query[0] = '\0';
        return 0;
    }
    return 1;
}

int kest::sched::sql_run(const char *tracePrefix, std::span<const kest::sched::SqlParam> params,
                         bool wantRows, PGresult **result)
{
    if (result)
        *result = nullptr;
    if (sql_query[0] == '\0')
        return 0;
    if (g_ScheduleDebug == 1 && tracePrefix) {
        std::string shown = sql_query;
        for (size_t i = 0; i < params.size(); ++i) {
            char masked[KEST_MASKED_CODE_SIZE];
            shown += i == 0 ? " [" : ", ";
            shown += "$" + std::to_string(i + 1) + "=";
            shown += params[i].value == nullptr ? "NULL"
                     : params[i].secret ? kest::sched::mask_access_code(params[i].value, masked)
                                        : params[i].value;
        }
        if (!params.empty())
            shown += "]";
        kest::sched::debug("%s%s", tracePrefix, shown.c_str());
    }
    if (!g_inTransaction)
        connect_db_status();
    if (!dbconn || PQstatus(dbconn.get()) != CONNECTION_OK)
        return 0;
    const char *values[8];
    int n = 0;
    for (const kest::sched::SqlParam &p : params) {
        if (n == 8)
            return 0;
        values[n++] = p.value;
    }
    kest::PgResult r(
        PQexecParams(dbconn.get(), sql_query, n, nullptr, values, nullptr, nullptr, 0));
    ExecStatusType want = wantRows ? PGRES_TUPLES_OK : PGRES_COMMAND_OK;
    if (!r || PQresultStatus(r.get()) != want) {
        g_connectionLost = g_connectionLost || lost_connection(r.get());
        return 0;
    }
    if (result)
        *result = r.release();
    return 1;
}

const char *kest::sched::gateway() { return Config->gatewayId; }

void kest::sched::set_run_deadline(int64_t monotonicMs) { g_runDeadline = monotonicMs; }

bool kest::sched::again()
{
    if (!g_connectionLost && dbconn && PQstatus(dbconn.get()) == CONNECTION_OK)
        return false;
    if (kest::monotonic_ms() >= g_runDeadline)
        return false;
    kest::log(LOG_ERR, "SCHEDULER: the database connection was lost; reconnecting to do the "
                       "work again within this run");
    while (!kest::sched::ending()) {
        dbconn.reset();
        g_connectionLost = false;
        std::string why;
        dbconn = kest::db_connect(&why);
        if (dbconn)
            return true;
        if (kest::monotonic_ms() + kest::scaled_us(KEST_DB_RETRY_PAUSE_SECONDS) / 1000 >=
            g_runDeadline) {
            kest::log(LOG_ERR,
                      "SCHEDULER: no database took the connection within this run (%s); what is "
                      "left of the run waits for the next one",
                      why.c_str());
            return false;
        }
        // A server that is taking over refuses at first; asking at once would meet the same.
        kest::scaled_sleep(KEST_DB_RETRY_PAUSE_SECONDS);
    }
    return false;
}

namespace {

int run_plain(const char *statement)
{
    if (!dbconn)
        return 0;
    kest::PgResult r(PQexec(dbconn.get(), statement));
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK)
        return 1;
    g_connectionLost = g_connectionLost || lost_connection(r.get());
    return 0;
}

} // namespace

int kest::sched::sql_begin()
{
    connect_db_status();
    if (!run_plain("BEGIN"))
        return 0;
    g_inTransaction = true;
    return 1;
}

int kest::sched::sql_commit()
{
    g_inTransaction = false;
    return run_plain("COMMIT");
}

void kest::sched::sql_rollback()
{
    g_inTransaction = false;
    // A connection that was lost has rolled back by itself.
    (void)run_plain("ROLLBACK");
}

const char *kest::sched::mask_access_code(const char *code, char (&out)[KEST_MASKED_CODE_SIZE])
{
    size_t n = code ? strlen(code) : 0;
    memcpy(out, "****", 5);
    if (n >= 6) {
        out[4] = code[n - 2];
        out[5] = code[n - 1];
        out[6] = '\0';
    }
    return out;
}

void kest::sched::time_text(int64_t t, char (&out)[25])
{
    time_t tt = static_cast<time_t>(t);
    tm local{};
    if (localtime_r(&tt, &local) == nullptr ||
        strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local) == 0)
        out[0] = '\0';
}

bool kest::sched::parse_int(const char *text, int *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX || end == text)
        return false;
    *out = static_cast<int>(v);
    return true;
}

namespace {

int ended_on_request()
{
    if (getppid() != g_parent)
        kest::log(LOG_ERR, "SCHEDULER: the daemon's server has ended; the scheduler ends with it");
    else
        kest::log(LOG_ERR, "SCHEDULER: ordered to end (SIGTERM); the scheduler ends");
    return 1;
}

} // namespace

int scheduler_main()
{
    signal(SIGHUP, SIG_IGN);
    g_parent = getppid();
    g_waitMask = kest::hold_signals({{SIGTERM, on_end_request}});
    kest::UniqueFd lock(kest::sched::lock());
    if (!lock)
        return abnormal_return("Cannot take the scheduler's lock");
    kest::UniqueFd control(kest_init_scheduler_control_port());
    if (!control) {
        kest::log(
            LOG_ERR,
            "SCHEDULER: UDP port %d is held by another program (another gateway's scheduler?): %s; "
            "free it, or end that program, and start the daemon again",
            kest::scheduler_port(), strerror(errno));
        return abnormal_return("Cannot establish scheduler control port");
    }

    int64_t start = kest::wall_seconds();
    int64_t lastDebitRun = start - 60;
    int64_t lastPerByteRun = start - 300;
    // Due times on the monotonic clock, so that a step of the wall clock neither skips
    // nor repeats a charge; the wall clock gives the times that are stored.
    int64_t nextDebitRun = 0;
    int64_t nextPerByteRun = 0;
    // The next timed wake-up. Datagrams, valid or not, do not put it off: however many
    // arrive, the debit run comes once a minute.
    int64_t wakeAt = kest::monotonic_ms() + period_ms(kWakePeriod);
    int failedWakeUps = 0;
    bool forced = false;

    for (;;) {
        if (kest::sched::ending())
            return ended_on_request();
        // SIGTERM is let in only here: it cuts the wait short.
        int r = kest::wait_until(control.get(), POLLIN, wakeAt, nullptr, &g_waitMask);
        if (r < 0)
            return abnormal_return("select() returned error condition");
        if (kest::sched::ending())
            return ended_on_request();
        // A signal cuts the wait short: wait again for what is left of it.
        if (r == 0 && kest::monotonic_ms() < wakeAt)
            continue;
        if (r > 0) {
            if (!kest_examine_scheduler_request(control.get()))
                continue;
            // The requests that came with it are answered by the same run: a burst of
            // them is one run, not a run each that holds the database and the next charge.
            for (int more = 0; more < kBurstMax && datagram_waiting(control.get()); ++more)
                (void)kest_examine_scheduler_request(control.get());
            forced = true; // kept until a run answers it, the database away or not
            kest::sched::debug("SCHEDULER received REQUEST_CALCULATE request");
        }
        int64_t woke = kest::monotonic_ms();

        std::string why;
        dbconn = kest::db_connect(&why);
        g_connectionLost = false;
        if (!dbconn) {
            // The runs that are due stay due: they run as soon as a server answers (a
            // standby taking over, a server restarted), without a twin of any. Said once
            // per outage, not at every try.
            if (failedWakeUps++ == 0) {
                kest::log(LOG_ERR, "Cannot connect to database: %s", why.c_str());
                kest::log(LOG_ERR,
                          "SCHEDULER: Cannot connect to the DB! The runs that are due wait for it, "
                          "asked again every %d seconds; see that a server named by DB_HOST of "
                          "kestlib.conf runs and takes writes",
                          static_cast<int>(kOutageRetry));
            }
            wakeAt = woke + period_ms(kOutageRetry);
            continue;
        }
        if (failedWakeUps > 0)
            kest::log(LOG_ERR, "SCHEDULER: the database answers again after %d wake-ups without it",
                      failedWakeUps);
        failedWakeUps = 0;
        cld_read_conf();

        int64_t now = kest::wall_seconds();
        char nowText[25];
        kest::sched::time_text(now, nowText);

        if (nextDebitRun <= woke) {
            nextDebitRun = woke + period_ms(kWakePeriod);
            wakeAt = nextDebitRun;
            kest::sched::debug("SCHEDULER debit: nextDebitInterval = %ld",
                               static_cast<long>(now + kest::scaled_us(kWakePeriod) / 1000000));
            // A connection lost in the run is reopened and the run's work done again until
            // shortly before the next run is due.
            kest::sched::set_run_deadline(nextDebitRun - period_ms(kWakePeriod) / 10);
            process_debit_minute_clients(now, nowText, lastDebitRun);
            lastDebitRun = now;
        }
        if (nextPerByteRun <= woke || forced) {
            char lastText[25];
            kest::sched::time_text(lastPerByteRun, lastText);
            nextPerByteRun = woke + period_ms(kPerBytePeriod);
            kest::sched::debug("SCHEDULER: nextOtherInterval = %ld",
                               static_cast<long>(now + kest::scaled_us(kPerBytePeriod) / 1000000));
            kest::log(LOG_INFO, "SCHEDULER: running for byte counters, debug flag [%d]",
                      g_ScheduleDebug);
            kest::sched::set_run_deadline(nextDebitRun - period_ms(kWakePeriod) / 10);
            process_per_byte_clients(kest::wall_ms(), nowText, lastText, lastPerByteRun);
            lastPerByteRun = now;
            forced = false;
        }
        kest::sched::set_run_deadline(0);
        dbconn.reset();
    }
}
