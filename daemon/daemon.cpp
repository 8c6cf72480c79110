// The daemon's processes: detaching, the server loop, the scheduler it forks, one
// connection child per web-hooks connection and one backup child per alarm.
#include "daemon/daemon.h"

#include "driver/driver.h"
#include "lookups/lookups.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"
#include "scheduler/scheduler.h"
#include "webhooks/webhooks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char *kPidFile = "/var/run/kestrdi.pid";

// The connection child's read wait and idle limit, in seconds before the time scale.
constexpr int kReadWait = 90;
constexpr int kIdleLimit = 299;
constexpr int kReadBackoff = 2;
// The server's longest wait for a connection, and the shortest backup period.
constexpr int kServerWait = 10;
constexpr int kMinBackupPeriod = 60;
// How long the launcher waits for the detached server to say that it serves, and the
// quiet time that ends a burst of refused connections (one log line a burst), in seconds.
constexpr int kStartReportWait = 60;
constexpr int64_t kRefusalBurstGapMs = 10000;
// After a connection took the spare, the server forks the next one once this long has
// passed without another connection (real milliseconds): the fork then takes the CPU
// from no one's answer.
constexpr int kSpareDelayMs = 1;
// The name a spare shows (ps, /proc) until a connection comes: it serves no one yet.
constexpr const char *kSpareName = "kestrdi-spare";

// The launcher's pipe: the detached server writes its error lines to it until it serves,
// then one NUL byte, and closes it. -1 in the foreground and once reported.
int g_startReport = -1;

// The server itself, its scheduler (a pidfd) and whether its pid file is written: what
// every way out of the server must clean up.
pid_t g_server = 0;
int g_schedulerHandle = -1;
bool g_pidFileWritten = false;

// The connection children alive, by pid, with the peer account each serves.
struct Connections {
    std::unordered_map<pid_t, uid_t> owner;
    std::unordered_map<uid_t, int> perAccount;
    // When each account was last refused: its burst goes on while refusals come closer
    // together than kRefusalBurstGapMs.
    std::unordered_map<uid_t, int64_t> lastRefusalMs;
};
Connections g_connections;

// The spare: a connection child forked ahead of need, settled and waiting on its channel
// (a socket pair) for the one connection it will serve, so that a new connection is
// answered without a fork of the server on its way. It is forked after the server's
// latest cache rebuild and configuration read, so that it serves with what a child
// forked at the connection would have; the server retires it (closes the channel, and
// the spare ends) whenever either is redone. pid -1: none.
struct Spare {
    pid_t pid = -1;
    int channel = -1;
};
Spare g_spare;

// What travels with the connection to the spare: the peer's address as accept gave it.
struct Handoff {
    socklen_t addrlen;
    sockaddr_un addr;
};

// The signals whose handlers only set flags: held everywhere in the server but in its
// wait, so that none arrives between a look at the flags and the wait.
sigset_t g_openMask; // the mask the server had before it held them; its children get it back
sigset_t g_waitMask; // the same without the held signals: what the server's wait lets in

// What the shared record names, copied out at once: another process may rewrite the
// record while this one builds a path from it.
std::string backup_file_path()
{
    char dir[sizeof s_ptr->basePath];
    char name[sizeof s_ptr->baseFile];
    std::memcpy(dir, s_ptr->basePath, sizeof dir);
    std::memcpy(name, s_ptr->baseFile, sizeof name);
    dir[sizeof dir - 1] = '\0';
    name[sizeof name - 1] = '\0';
    std::string path =
        std::string(dir) + "/" + name + std::to_string(offset); // offset: the backup index
    // The backup folder is one of the system's fixed paths when it is absolute.
    return path.front() == '/' ? kest::path(path) : path;
}

int backup_period()
{
    int freq = s_ptr->baseFreq;
    return freq > kMinBackupPeriod ? freq : kMinBackupPeriod;
}

void arm_backup_alarm()
{
    int period = backup_period();
    char b[12];
    debug_output("(cld_process)", "ALARM=", itoa(period, b), nullptr);
    if (!kest::scaled_alarm(period))
        kest::log(LOG_ERR, "(cld_process) cannot arm the backup alarm of %d seconds: %s", period,
                  std::strerror(errno));
}

void write_pid_file(pid_t scheduler)
{
    umask(022);
    std::string path = kest::path(kPidFile);
    kest::UniqueFile f(std::fopen(path.c_str(), "w"));
    if (!f) {
        kest::log(LOG_ERR, "error opening pidfile %s", path.c_str());
        return;
    }
    std::fprintf(f.get(), "%d %d\n", static_cast<int>(getpid()), static_cast<int>(scheduler));
    if (std::fflush(f.get()) != 0)
        kest::log(LOG_ERR, "error writing pidfile %s: %s", path.c_str(), std::strerror(errno));
}

void remove_pid_file()
{
    std::string path = kest::path(kPidFile);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        kest::log(LOG_ERR, "cannot remove pidfile %s: %s", path.c_str(), std::strerror(errno));
}

// Every way out of the server but SIGKILL comes here (an orderly end, fatal, exit): the
// scheduler is ended and the pid file goes, so that nothing is left charging guests and
// no file names a server that is gone. SIGKILL leaves the pid file; the scheduler then
// learns of the end through its parent-death signal.
void leave_nothing_behind()
{
    if (getpid() != g_server)
        return; // a child that ends through exit is not the server
    if (g_schedulerHandle >= 0) {
        (void)syscall(SYS_pidfd_send_signal, g_schedulerHandle, SIGTERM, nullptr,
                      0); // gone already: nothing to end
        close(g_schedulerHandle);
        g_schedulerHandle = -1;
    }
    if (g_pidFileWritten) {
        remove_pid_file();
        g_pidFileWritten = false;
    }
}

// Sends one notification to the service manager named by NOTIFY_SOCKET (a datagram
// socket: a path, or "@" for the abstract namespace), as the manager's notification
// protocol has it. Written out here rather than linked from libsystemd, whose chain of
// seven libraries every fork of the server (one per connection) would copy and tear down.
// 0 when sent; an errno value when not.
int notify_service_manager(const std::string &socketName, const std::string &message)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if ((socketName[0] != '/' && socketName[0] != '@') || socketName.size() < 2 ||
        socketName.size() > sizeof a.sun_path)
        return EAFNOSUPPORT;
    std::memcpy(a.sun_path, socketName.data(), socketName.size());
    if (a.sun_path[0] == '@')
        a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                            (socketName[0] == '/' ? 1 : 0));
    kest::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return errno;
    ssize_t n;
    do
        n = sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&a), len);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size()) ? 0 : n < 0 ? errno : EMSGSIZE;
}

// The server serves: the launcher ends with status 0, and a service manager that asked
// to be told (NOTIFY_SOCKET, a systemd unit of Type=notify) learns that the daemon is
// ready. Told once, here, after the web socket is open: a front end started after the
// daemon finds it answering.
void report_started()
{
    const char *manager = getenv("NOTIFY_SOCKET");
    if (manager != nullptr && *manager != '\0') {
        const int failed = notify_service_manager(
            manager, "READY=1\nSTATUS=serving " + kest::path(GUI_SOCKET_PATH) +
                         "\nMAINPID=" + std::to_string(getpid()));
        if (failed)
            kest::log(LOG_ERR,
                      "(cld_process) cannot tell the service manager that the daemon serves: %s",
                      std::strerror(failed));
    }
    if (g_startReport < 0)
        return;
    kest::copy_errors_to(-1);
    const char ready = '\0';
    ssize_t w = write(g_startReport, &ready, 1);
    (void)w; // a launcher that is gone has nobody to tell
    close(g_startReport);
    g_startReport = -1;
}

// The launcher's side: the server's error lines on the terminal, and 0 once it serves,
// 1 when it ended (or said nothing within the wait) before.
int await_start(int fd)
{
    std::string said;
    bool ready = false, ended = false;
    const int64_t deadline = kest::monotonic_ms() + kStartReportWait * 1000;
    while (!ready && !ended) {
        int64_t left = deadline - kest::monotonic_ms();
        if (left <= 0 || kest::wait_readable(fd, static_cast<int>(left)) < 0)
            break;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        ended = n <= 0;
        if (n > 0)
            said.append(buf, static_cast<size_t>(n));
        ready = said.find('\0') != std::string::npos;
    }
    if (ready)
        said.resize(said.find('\0'));
    for (size_t from = 0; from < said.size();) {
        size_t end = said.find('\n', from);
        if (end == std::string::npos)
            end = said.size();
        std::fprintf(stderr, "kestrdi: %.*s\n", static_cast<int>(end - from), said.data() + from);
        from = end + 1;
    }
    if (ready)
        return 0;
    if (ended)
        std::fprintf(stderr,
                     "kestrdi: the daemon did not start (the system log has these lines too); mend "
                     "the cause and start it again\n");
    else
        std::fprintf(
            stderr,
            "kestrdi: the daemon has not said within %d s that it serves its web socket; see the "
            "system log, and stop it (%s) before starting it again\n",
            kStartReportWait, kest::path(kPidFile).c_str());
    return 1;
}

// What every child of the server does first: its signals as they were before the server
// held them, and SIGTERM back to its default, so that only the server writes the shutdown
// backup and removes the pid file.
void become_child()
{
    signal(SIGTERM, SIG_DFL);
    sigprocmask(SIG_SETMASK, &g_openMask, nullptr);
}

// The server's end of the spare's channel, in a child of the server: the spare must see
// the end when the server retires it, whatever other children live.
void close_spare_channel_copy()
{
    if (g_spare.channel >= 0)
        close(g_spare.channel);
    g_spare = {};
}

// What a connection child does before its connection: the child's signals, and none of
// the server's descriptors.
void settle_connection_child(int listenfd)
{
    become_child();
    close(listenfd);
    close_spare_channel_copy();
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
}

// Serves one connection under the idle rule, then ends.
[[noreturn]] void serve_connection(int conn, socklen_t addrlen, const sockaddr_un &addr)
{
    // One packet and the NUL the reader stores after it.
    char received[GUI_PACKET_SIZE + 1];
    int idle = 0;
    while (idle <= kIdleLimit) {
        int got = kest_gui_read_with_timeout(conn, kReadWait, received, GUI_PACKET_SIZE);
        // The peer has closed: nothing more can come, and waiting out the back-off would
        // keep a process and its driver channel for nobody.
        if (got == GUI_READ_END)
            break;
        if (got > 0) {
            idle = 0;
            (void)kest_gui_MonitorSocket(conn, addrlen, received,
                                         &addr); // a lost reply is logged there
        } else if (got == 0) {
            idle += kReadWait;
        } else {
            kest::scaled_sleep(kReadBackoff);
            idle += kReadWait;
        }
    }
    close(conn);
    _exit(0);
}

[[noreturn]] void connection_child(int listenfd, int conn, socklen_t addrlen,
                                   const sockaddr_un &addr)
{
    settle_connection_child(listenfd);
    serve_connection(conn, addrlen, addr);
}

// The spare's connection from its channel; -1 when the server retired it (the channel's
// end) or the message was not a connection.
int receive_connection(int channel, Handoff *h)
{
    iovec io{h, sizeof *h};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(channel, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    const cmsghdr *c = n == static_cast<ssize_t>(sizeof *h) ? CMSG_FIRSTHDR(&m) : nullptr;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int conn;
    std::memcpy(&conn, CMSG_DATA(c), sizeof conn);
    return conn;
}

// name: the server's own name, which the spare takes back once it serves a connection.
[[noreturn]] void spare_child(int listenfd, int channel, const char *name)
{
    settle_connection_child(listenfd);
    // The driver channel is opened while nothing waits for it, not on the first request.
    (void)kest::open_request_channel();
    Handoff h{};
    const int conn = receive_connection(channel, &h);
    close(channel);
    if (conn < 0)
        _exit(0);
    (void)prctl(PR_SET_NAME, name);
    serve_connection(conn, h.addrlen, h.addr);
}

// Forks the spare unless there is one. Without one (no socket pair, no process) the
// next connection gets a child forked when it comes, as every one did before.
void fork_spare(int listenfd)
{
    if (g_spare.pid > 0)
        return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    // The spare names itself as its first act: renaming the server around the fork would
    // show the server under the spare's name for that moment, to ps, pgrep and monitors.
    char name[16] = {};
    (void)prctl(PR_GET_NAME, name); // cannot fail with a buffer of 16
    pid_t pid = fork();
    if (pid == 0) {
        (void)prctl(PR_SET_NAME, kSpareName);
        close(sv[0]);
        spare_child(listenfd, sv[1], name);
    }
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return;
    }
    g_spare = {pid, sv[0]};
}

// The spare ends once it sees its channel closed; it is reaped as any child.
void retire_spare()
{
    if (g_spare.channel >= 0)
        close(g_spare.channel);
    g_spare = {};
}

// Gives the connection to the spare: its pid, or -1 when there is none or it is gone (it
// is then retired, and the caller forks a child as before).
pid_t hand_to_spare(int conn, socklen_t addrlen, const sockaddr_un &addr)
{
    if (g_spare.pid <= 0)
        return -1;
    Handoff h{addrlen, addr};
    iovec io{&h, sizeof h};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &conn, sizeof conn);
    ssize_t n;
    do
        n = sendmsg(g_spare.channel, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    const pid_t pid = n == static_cast<ssize_t>(sizeof h) ? g_spare.pid : -1;
    retire_spare(); // taken, or gone: either way the next connection wants a new one
    return pid;
}

[[noreturn]] void backup_child(int listenfd)
{
    become_child();
    // A periodic backup runs to its end: stopped midway, it would only leave its
    // temporary file behind.
    signal(SIGTERM, SIG_IGN);
    // A file the system will not let grow is a failed copy, not a killed child.
    signal(SIGXFSZ, SIG_IGN);
    close(listenfd);
    close_spare_channel_copy();
    (void)cld_backup(); // its failures are logged; the next alarm tries again
    _exit(0);
}

// Reaps every ended child; a connection child gives its place back.
void reap_children()
{
    g_ChildEnded = 0;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0)
            return;
        if (pid == g_spare.pid)
            retire_spare(); // it ended before a connection came: the next one forks anew
        auto it = g_connections.owner.find(pid);
        if (it == g_connections.owner.end())
            continue; // the scheduler or a backup child
        if (--g_connections.perAccount[it->second] <= 0)
            g_connections.perAccount.erase(it->second);
        g_connections.owner.erase(it);
    }
}

// A connection over a cap is closed at once, never a process: one account holding its
// connections open cannot take the places of another's. The first refusal of an
// account's burst is logged; the rest of the burst (until a quiet ten seconds) is not.
bool refused_by_a_cap(uid_t account)
{
    const int open = static_cast<int>(g_connections.owner.size());
    const bool exempt = account == 0 || account == geteuid();
    const auto held = g_connections.perAccount.find(account);
    const int mine = held == g_connections.perAccount.end() ? 0 : held->second;
    const bool overTotal = open >= g_MaxConnections;
    if (!overTotal && (exempt || mine < g_MaxConnectionsPerAccount))
        return false;
    const int64_t now = kest::monotonic_ms();
    auto last = g_connections.lastRefusalMs.try_emplace(account, INT64_MIN / 2).first;
    if (now - last->second >= kRefusalBurstGapMs) {
        const std::string conf = kest::path(KEST_DAEMON_CONF_FILE);
        if (overTotal)
            kest::log(LOG_WARNING,
                      "(cld_processing) refused a connection of account %u: %d connections are "
                      "served, at most "
                      "%d (MAX_CONNECTIONS of %s); further refusals of this burst are not logged",
                      static_cast<unsigned>(account), open, g_MaxConnections, conf.c_str());
        else
            kest::log(LOG_WARNING,
                      "(cld_processing) refused a connection of account %u: it holds %d "
                      "connections, at most %d "
                      "per account (MAX_CONNECTIONS_PER_ACCOUNT of %s); further refusals of this "
                      "burst are not "
                      "logged",
                      static_cast<unsigned>(account), mine, g_MaxConnectionsPerAccount,
                      conf.c_str());
    }
    last->second = now;
    return true;
}

void accept_connection(int listenfd)
{
    sockaddr_un addr{};
    socklen_t addrlen = sizeof addr;
    int conn = accept4(listenfd, reinterpret_cast<sockaddr *>(&addr), &addrlen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            non_fatal("(cld_processing) cannot accept new socket", 0);
        return;
    }
    // Children that ended since the last look give their places back first.
    reap_children();
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    // A peer the system cannot name counts as one account of its own, never as root.
    uid_t account = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0
                        ? peer.uid
                        : static_cast<uid_t>(-2);
    if (refused_by_a_cap(account)) {
        close(conn);
        return;
    }
    pid_t pid = hand_to_spare(conn, addrlen, addr);
    if (pid < 0)
        pid = fork();
    if (pid == 0)
        connection_child(listenfd, conn, addrlen, addr);
    // Out of processes (a flood of connections): this one is dropped, the others are
    // served and the server goes on.
    if (pid < 0)
        non_fatal("(cld_processing) could not fork child", 0);
    if (pid > 0) {
        g_connections.owner[pid] = account;
        ++g_connections.perAccount[account];
    }
    close(conn);
}

void start_backup(int listenfd)
{
    cld_advance_offset();
    pid_t pid = fork();
    if (pid == 0)
        backup_child(listenfd);
    if (pid < 0)
        non_fatal("(cld_processing) could not fork child", 0);
    arm_backup_alarm();
    do_backup = 0;
}

void rebuild_caches(int listenfd, bool auth);

void reload(int listenfd)
{
    debug_output("(reloadRequest)", "reload request", nullptr);
    cld_read_conf();
    rebuild_caches(listenfd, true);
    retire_spare(); // forked with the old configuration and caches
    g_SIGHUP = 0;
}

void dump_status()
{
    g_StatusRequest = 0;
    debug_output("(statusRequest)", "status request", nullptr);
    cld_dump_conf();
}

// The orderly end: the backup of the current index rewritten, the scheduler ended, the
// pid file removed.
void shut_down()
{
    (void)cld_backup(); // a failure is logged; the server ends either way
    debug_output("abortRequest)", "abort request", nullptr);
    leave_nothing_behind();
}

// Waits up to the server's wait for a connection, with the held signals let in; *quiet
// tells that the whole wait passed with neither.
bool wait_for_connection(int listenfd, bool *quiet)
{
    const int64_t deadline = kest::monotonic_ms() + (kest::scaled_us(kServerWait) + 999) / 1000;
    const int n = kest::wait_until(listenfd, POLLIN, deadline, nullptr, &g_waitMask);
    *quiet = n == 0 && kest::monotonic_ms() >= deadline;
    return n > 0;
}

// The port caches are rebuilt in a child of the server's own, which connects to the
// database and sends the caches back: the server never loads the database client
// library, whose chain of libraries would double the cost of its fork per connection.
// Sent as this record, then the VLAN mappings, then the concentrator mappings.
struct RebuiltCaches {
    uint32_t vlans;
    uint32_t auths; // kNotRebuilt: that cache was not rebuilt
};
static_assert(sizeof(RebuiltCaches) == 8);
static_assert(offsetof(RebuiltCaches, auths) == 4);
constexpr uint32_t kNotRebuilt = UINT32_MAX;

[[noreturn]] void rebuild_child(int listenfd, int out, bool auth)
{
    settle_connection_child(listenfd);
    update_vlan_port_mapping_cache(0);
    if (auth)
        update_auth_port_mapping_cache(0);
    // Whatever the rebuilds made of the caches: a failed one kept what the server has.
    const std::span<const kest::VlanPortMapping> v = kest::ports::vlan_cache();
    const std::span<const kest::AuthPortMapping> a = kest::ports::auth_cache();
    const RebuiltCaches h{static_cast<uint32_t>(v.size()),
                          auth ? static_cast<uint32_t>(a.size()) : kNotRebuilt};
    const bool sent =
        writeBuffer(out, &h, sizeof h) == int(sizeof h) &&
        (v.empty() || writeBuffer(out, v.data(), int(v.size_bytes())) == int(v.size_bytes())) &&
        (!auth || a.empty() ||
         writeBuffer(out, a.data(), int(a.size_bytes())) == int(a.size_bytes()));
    _exit(sent ? 0 : 1);
}

// Reads count records of the rebuild child into mappings; false when it sent fewer.
template <typename Mapping>
bool read_mappings(int in, uint32_t count, std::vector<Mapping> *mappings)
{
    // No more than a database of mappings holds, nor more than a read takes in one call.
    if (count > (INT_MAX / sizeof(Mapping)))
        return false;
    mappings->resize(count);
    return count == 0 || readBuffer(in, mappings->data(), int(count * sizeof(Mapping))) ==
                             int(count * sizeof(Mapping));
}

// Rebuilds the VLAN cache, and the concentrator cache too when auth; a spare forked
// with other VLAN mappings is retired, so that every connection is served with the cache
// as it stands. A rebuild that cannot run keeps both caches as they are.
void rebuild_caches(int listenfd, bool auth)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        kest::log(LOG_ERR,
                  "(cld_process) cannot rebuild the port caches: pipe: %s; the previous "
                  "mappings are kept",
                  std::strerror(errno));
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        rebuild_child(listenfd, p[1], auth);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        non_fatal("(cld_process) could not fork the port caches' rebuild; the previous mappings "
                  "are kept",
                  0);
        return;
    }
    RebuiltCaches h{};
    std::vector<kest::VlanPortMapping> vlans;
    std::vector<kest::AuthPortMapping> auths;
    const bool whole = readBuffer(p[0], &h, sizeof h) == int(sizeof h) &&
                       read_mappings(p[0], h.vlans, &vlans) &&
                       (h.auths == kNotRebuilt || read_mappings(p[0], h.auths, &auths));
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!whole) {
        // The child's own lines say what failed where it could tell; a signal cannot.
        const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        kest::log(LOG_ERR,
                  "(cld_process) the port caches' rebuild ended%s%s before it sent the caches; the "
                  "previous mappings are kept",
                  sig ? " by signal " : "", sig ? strsignal(sig) : "");
        return;
    }
    const std::span<const kest::VlanPortMapping> before = kest::ports::vlan_cache();
    const auto same = [](const kest::VlanPortMapping &a, const kest::VlanPortMapping &b) {
        return a.vlan == b.vlan && a.port == b.port;
    };
    if (!std::equal(before.begin(), before.end(), vlans.begin(), vlans.end(), same)) {
        (void)kest::ports::set_vlan_cache(vlans);
        retire_spare();
    }
    if (h.auths != kNotRebuilt)
        (void)kest::ports::set_auth_cache(auths);
}

// True when the server has a signal's work to do.
bool flag_raised()
{
    return g_AbortRequest || g_SIGHUP || do_backup || g_StatusRequest || g_ChildEnded;
}

// True when the spare should be forked now: there is none, and no connection came and
// no signal arrived within kSpareDelayMs.
bool spare_due(int listenfd)
{
    if (g_spare.pid > 0 || flag_raised())
        return false;
    const int64_t deadline = kest::monotonic_ms() + kSpareDelayMs;
    return kest::wait_until(listenfd, POLLIN, deadline, nullptr, &g_waitMask) == 0 &&
           !flag_raised();
}

// The terminal's signals and a closed reader are ignored; standard output and error
// append to /dev/null. Without /dev/null the launch ends with status 0 at once.
void leave_the_terminal()
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int out = open("/dev/null", O_WRONLY | O_APPEND);
    if (out < 0)
        _exit(0);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out > STDERR_FILENO)
        close(out);
}

} // namespace

void cld_settle(int reap)
{
    leave_the_terminal();
    // Every descriptor the daemon inherited now reads /dev/null, so nothing it writes by
    // habit to standard output (the access layer prints in places) reaches a client, and
    // an accepted socket never takes a low number. The system log reconnects afterwards.
    closelog();
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
        for (int fd = 0; fd < 256; ++fd)
            if (fd != in && fd != g_startReport)
                dup2(in, fd);
        if (in >= 256)
            close(in);
    }
    kestMSG_Setup("kestrdi", 0, 128, 0);
    if (chdir("/") != 0)
        non_fatal("(cld_start) cannot change to the folder /", 0);
    umask(0);
    if (reap)
        signal(SIGCHLD, SIG_IGN);
}

void cld_start(int reap)
{
    debug_output("(cld_start)", "START", nullptr);
    debug_output("(cld_start)", "detaching...", nullptr);
    // The launcher stays on the terminal until the detached server serves or ends, so
    // that a start that fails is never reported as success. Above the standard
    // descriptors, which the daemon points at /dev/null.
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) == 0) {
        for (int &end : report) {
            int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
            close(end);
            end = moved;
        }
    } else {
        non_fatal(
            "(cld_start) cannot make the pipe of the start report; the launcher will not wait", 0);
    }
    std::fflush(stdout);
    std::fflush(stderr);

    char b[12];
    pid_t pid = fork();
    if (pid > 0) {
        debug_output("(cld_start)", "CHILDPID1=", itoa(static_cast<int>(pid), b), nullptr);
        if (report[1] >= 0)
            close(report[1]);
        signal(SIGPIPE, SIG_IGN);
        _exit(report[0] >= 0 ? await_start(report[0]) : 0);
    }
    if (pid < 0)
        non_fatal("(cld_start) error forking first child", 0);
    if (report[0] >= 0)
        close(report[0]);
    g_startReport = report[1];
    kest::copy_errors_to(g_startReport);
    leave_the_terminal();
    if (setpgid(0, 0) != 0)
        non_fatal("(cld_start) error changing process group", 0);
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid > 0) {
        debug_output("(cld_start)", "CHILDPID2=", itoa(static_cast<int>(pid), b), nullptr);
        _exit(0);
    }
    if (pid < 0)
        non_fatal("(cld_start) error forking second child", 0);

    cld_settle(reap);
    debug_output("(cld_start)", "END", nullptr);
}

int cld_backup()
{
    debug_output("(cld_backup)", "START", nullptr);
    std::string file = backup_file_path();
    debug_output("(cld_backup)", "thisFile=", file.c_str(), nullptr);
    int state = 0;
    if (kestGetDriverState(&state) != 1)
        return non_fatal("(kestBinaryBackup) unable to determine driver state", 0);
    if (state != 1) {
        kest::log(LOG_ERR, "(kestBinaryBackup) reg driver down, not performing backup");
        return 1;
    }
    // 0600: a backup holds every guest's MAC, address and room.
    int r = kestBinaryBackupToFile(file.c_str(), 0600);
    if (r < 0) {
        kest::log(LOG_ERR, "(cld_backup) cannot create a file beside %s: %s", file.c_str(),
                  std::strerror(errno));
        return non_fatal("(cld_backup) error opening backup file", 0);
    }
    if (r != 1) {
        kest::log(LOG_ERR, "(cld_backup) %s was not replaced, the previous copy stays: %s",
                  file.c_str(), std::strerror(errno));
        return non_fatal("(cld_backup) error performing backup", 0);
    }
    debug_output("(cld_backup)", "END", nullptr);
    return 1;
}

namespace {

[[noreturn]] void scheduler_child()
{
    if (g_startReport >= 0) {
        close(g_startReport);
        g_startReport = -1;
    }
    kest::copy_errors_to(-1);
    // The scheduler never outlives its server, however the server ends: the system sends
    // it SIGTERM when the server is gone, which it takes after the statement in progress.
    // A server that ended before this was set is seen through the parent's pid.
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM); // cannot fail with a valid signal
    if (getppid() != g_server) {
        kest::log(
            LOG_ERR,
            "SCHEDULER: the daemon's server ended before its scheduler began; the scheduler ends");
        _exit(0);
    }
    int r = scheduler_main();
    if (r == 0) {
        char b[12];
        kest::log(LOG_ERR,
                  "SCHEDULER: ended (scheduler_main returned %s); the daemon serves on without it",
                  itoa(r, b));
        _exit(1);
    }
    _exit(0);
}

} // namespace

int cld_process()
{
    g_server = getpid();
    // The scheduler keeps the dispositions of cld_start: it is forked before the handlers.
    // SIGTERM is held across the fork, so that the scheduler takes one only in its wait
    // or between two clients, never in a statement.
    sigset_t term, beforeFork;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &beforeFork);
    pid_t scheduler = fork();
    if (scheduler == 0)
        scheduler_child();
    sigprocmask(SIG_SETMASK, &beforeFork, nullptr);
    if (scheduler < 0) {
        non_fatal("(cld_process) could not fork the scheduler; the daemon runs without it", 0);
        scheduler = 0;
    }
    // The scheduler is ended by this handle: its pid alone may name another process by
    // then, once the scheduler has ended and been reaped.
    g_schedulerHandle =
        scheduler > 0 ? static_cast<int>(syscall(SYS_pidfd_open, scheduler, 0)) : -1;
    std::atexit(leave_nothing_behind);
    write_pid_file(scheduler);
    g_pidFileWritten = true;

    // The flags' signals are held everywhere but in the server's wait, so that none lands
    // between a look at the flags and the wait; the handlers are the daemon's own.
    sigprocmask(SIG_SETMASK, nullptr, &g_openMask);
    g_waitMask = kest::hold({SIGHUP, SIGTERM, SIGTSTP, SIGALRM, SIGCHLD});
    cld_install_alarm_handler();
    initializeHandlers();
    // The server reaps its children itself, to know how many connections it serves.
    cld_install_child_handler();
    arm_backup_alarm();

    int listenfd = -1;
    const std::string group = g_WebSocketGroup; // as read at start
    if (group.empty())
        kest::log(
            LOG_WARNING,
            "(cld_process) the web socket %s is open to every local user; name the web front end's "
            "group in WEB_SOCKET_GROUP of %s to restrict it",
            kest::path(GUI_SOCKET_PATH).c_str(), kest::path(KEST_DAEMON_CONF_FILE).c_str());
    if (gui_setup_domain_socket(&listenfd, group.c_str()) != 0)
        fatal("(cld_process) error opening UNIX socket", 1);
    report_started();

    // The VLAN cache is rebuilt after every quiet wait and, while connections keep coming,
    // once a wait: a flood of connections must not become a flood of database queries,
    // nor wait once per connection for a database that does not answer.
    bool quiet = true;
    int64_t lastRefresh = 0;
    for (;;) {
        if (g_AbortRequest)
            break;
        if (quiet || kest::monotonic_ms() - lastRefresh >= kest::scaled_us(kServerWait) / 1000) {
            rebuild_caches(listenfd, false);
            lastRefresh = kest::monotonic_ms();
        }
        if (spare_due(listenfd))
            fork_spare(listenfd);
        // A signal that came in the spare's wait is seen to first.
        bool arrived = false;
        if (flag_raised())
            quiet = false;
        else
            arrived = wait_for_connection(listenfd, &quiet);
        if (arrived)
            accept_connection(listenfd);
        if (g_ChildEnded)
            reap_children();
        if (g_AbortRequest)
            break;
        if (g_SIGHUP)
            reload(listenfd);
        if (do_backup)
            start_backup(listenfd);
        if (g_StatusRequest)
            dump_status();
    }
    close(listenfd);
    retire_spare();
    // Connection children serve out their connections under the idle rule.
    shut_down();
    return 1;
}
