// The daemon's life: detaching, the pid file, the scheduler child, and the signals
// (SIGHUP, SIGTSTP, SIGTERM), against the real driver stand-in.
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <grp.h>

namespace {

using dt::Daemon;

std::string link_of(pid_t pid, const std::string &what)
{
    char buf[4096];
    std::string p = "/proc/" + std::to_string(pid) + "/" + what;
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(Daemon, KesclDaemonDetachesAndTheLauncherEndsWithSuccess)
{
    write_conf("FREQUENCY 600\n");
    kt::RunResult r = kescl({"--daemon"}, {.env = {{"KEST_TIME_SCALE", "30"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(dt::eventually([&] { return dt::exists(pid_file()); }));
    dt::DetachedDaemon detached;
    ASSERT_TRUE(dt::wait_for_detached(pid_file(), &detached));
    const pid_t pid = detached.pid;
    EXPECT_NE(getppid(), pid);
    // Reparented, in a process group it does not lead, working in "/", and every one of
    // its standard descriptors reads /dev/null.
    std::string stat = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state;
    pid_t ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    EXPECT_NE(ppid, getpid());
    EXPECT_NE(pgrp, getpgrp());
    EXPECT_EQ(link_of(pid, "cwd"), "/");
    for (const char *fd : {"fd/0", "fd/1", "fd/2", "fd/200"})
        EXPECT_EQ(link_of(pid, fd), "/dev/null") << fd;
    ASSERT_TRUE(dt::eventually([&] { return dt::WebClient(sb).connected(); }));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(dt::eventually([&] { return kill(pid, 0) != 0; }));
    EXPECT_FALSE(dt::exists(pid_file()));
}

TEST_F(Daemon, KesclScheddebugReachesTheDaemonsScheduler)
{
    // No configuration file: nothing overrides what the command line asked for.
    const auto port = static_cast<uint16_t>(kt::free_udp_port()); // the scheduler binds it next
    ASSERT_NE(port, 0);
    kt::RunResult r =
        kescl({"--scheddebug=1", "--daemon"},
              {.env = {{"KEST_TIME_SCALE", "30"}, {"KEST_SCHEDULER_PORT", std::to_string(port)}}});
    EXPECT_EQ(r.status, 0) << r.err;
    dt::DetachedDaemon detached;
    ASSERT_TRUE(dt::wait_for_detached(pid_file(), &detached));
    const pid_t pid = detached.pid;
    kest::UniqueFd s(kest::udp_open());
    ASSERT_TRUE(s);
    const std::string ask = "KESTRDI COLLECT USAGE STATS: front desk";
    ASSERT_TRUE(dt::eventually([&] {
        kest::udp_send(s.get(), ask.data(), ask.size(), {htonl(INADDR_LOOPBACK), port});
        return sb.log_contains("SCHEDULER received REQUEST_CALCULATE request");
    })) << "the scheduler did not trace: --scheddebug was not handed to the daemon";
    kill(pid, SIGTERM);
    EXPECT_TRUE(dt::eventually([&] { return kill(pid, 0) != 0; }));
}

TEST_F(Daemon, KesclDaemonWithoutTheDaemonBesideItSaysSo)
{
    // A copy of kescl alone in a folder: nothing beside it to execute.
    std::string lone = sb.path("/tmp/kescl");
    kt::write_file(lone, kt::read_file(kt::bin("kescl")));
    ASSERT_EQ(chmod(lone.c_str(), 0755), 0);
    kt::RunResult r = kt::run({lone, "--daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kescl: cannot start the daemon " + sb.path("/tmp/kestrdi")),
              std::string::npos)
        << r.err;
}

TEST_F(Daemon, PidFileHoldsTheServerAndTheSchedulerOnOneLine)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    ASSERT_TRUE(dt::eventually([&] { return dt::exists(pid_file()); }));
    std::string line = kt::read_file(pid_file());
    // Digits, one blank, digits, a line end: nothing else.
    std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    std::string first = line.substr(0, blank), second = line.substr(blank + 1);
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(second.back(), '\n') << line;
    second.pop_back();
    auto digits = [](const std::string &t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    ASSERT_TRUE(digits(first) && digits(second)) << line;
    EXPECT_EQ(std::stoi(first), daemon.pid);
    EXPECT_NE(std::stoi(second), daemon.pid);
    EXPECT_GT(std::stoi(second), 0);
    struct stat st {};
    ASSERT_EQ(stat(pid_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The scheduler that ends (here: the database is unreachable, or the scheduler is not in
// this build) leaves the server answering and taking backups; the pid file still names it.
TEST_F(Daemon, TheServerServesOnWhenTheSchedulerEnds)
{
    write_conf("FREQUENCY 60\nBACKUPS_KEPT 2\n");
    ASSERT_EQ(mkdir(sb.path("/tmp/nopg").c_str(), 0755), 0);
    kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"), "DB_HOST " + sb.path("/tmp/nopg") + "\n");
    // Another program holds the scheduler's control port: the scheduler ends at its start.
    const auto port = static_cast<uint16_t>(kt::free_udp_port());
    ASSERT_NE(port, 0);
    kest::UniqueFd holder(kest::udp_open(htonl(INADDR_ANY), port));
    ASSERT_TRUE(holder);
    setenv("KEST_SCHEDULER_PORT", std::to_string(port).c_str(), 1);
    start_daemon(120);
    unsetenv("KEST_SCHEDULER_PORT");
    ASSERT_TRUE(dt::eventually([&] { return sb.log_contains("SCHEDULER: ended"); }))
        << kt::read_file(sb.log_file);
    const pid_t scheduler = scheduler_pid();
    EXPECT_TRUE(dt::eventually([&] {
        std::string st = kt::read_file("/proc/" + std::to_string(scheduler) + "/stat");
        return st.empty() || st.find(") Z") != std::string::npos;
    }));
    std::size_t ends = log_count("(cld_backup) END");
    EXPECT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= ends + 2; }));
    dt::WebClient c(sb);
    auto r = c.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    EXPECT_TRUE(daemon.running());
}

TEST_F(Daemon, SighupRereadsTheConfigurationAtOnce)
{
    write_conf("FREQUENCY 600\nBACKUPS_KEPT 2\n");
    // A database nobody serves: every cache refresh leaves its line in the log.
    ASSERT_EQ(mkdir(sb.path("/tmp/nopg").c_str(), 0755), 0);
    kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"), "DB_HOST " + sb.path("/tmp/nopg") + "\n");
    // Time scale 1: the server's wait for a connection is a real 10 seconds.
    start_daemon(1);
    ASSERT_TRUE(dt::eventually([&] { return sb.log_contains("freq[600], stored[2]"); }));
    ASSERT_TRUE(
        dt::eventually([&] { return sb.log_contains("vlan port mapping cache: cannot connect"); }));
    // The server refreshes the concentrator cache only when asked to re-read.
    EXPECT_EQ(log_count("auth port mapping cache: cannot connect"), 0u);
    write_conf("WORKING_DIR /var/Kestwerk\nFREQUENCY 900\nBACKUPS_KEPT 5\n");
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon.pid, SIGHUP), 0);
    ASSERT_TRUE(dt::eventually([&] { return sb.log_contains("freq[900], stored[5]"); },
                               std::chrono::seconds(15)));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5))
        << "re-read only after the wait";
    EXPECT_TRUE(sb.log_contains("(reloadRequest) reload request"));
    EXPECT_TRUE(
        dt::eventually([&] { return log_count("auth port mapping cache: cannot connect") == 1; },
                       std::chrono::seconds(3)));
    // The record the connection children read is the one the server re-read.
    dt::WebClient c(sb);
    auto r = c.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_NE(r->text.find("BACKUP FREQUECNY=900"), std::string::npos) << r->text;
    EXPECT_NE(r->text.find("BACKUPS KEPT=5"), std::string::npos) << r->text;
    EXPECT_TRUE(daemon.running());
}

TEST_F(Daemon, SigtstpDumpsTheConfigurationToDevNullAndTheDaemonRunsOn)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    ASSERT_EQ(kill(daemon.pid, SIGTSTP), 0);
    ASSERT_TRUE(dt::eventually([&] { return sb.log_contains("(cld_dump_conf) START"); }));
    EXPECT_TRUE(sb.log_contains("(statusRequest) status request"));
    // Not stopped: it still answers.
    std::string st = kt::read_file("/proc/" + std::to_string(daemon.pid) + "/stat");
    EXPECT_EQ(st.substr(st.rfind(')') + 2, 1), "S") << st;
    dt::WebClient c(sb);
    auto r = c.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    for (const char *fd : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(link_of(daemon.pid, fd), "/dev/null") << fd;
    EXPECT_TRUE(daemon.out().empty());
    EXPECT_TRUE(daemon.err().empty());
}

// The shutdown backup rewrites the file of the latest periodic backup with the state of
// the moment, the pid file goes (without a shell: no PATH here), the status is 1.
TEST_F(Daemon, SigtermRewritesTheLatestBackupRemovesThePidFileAndEndsWithOne)
{
    write_conf("FREQUENCY 60\nBACKUPS_KEPT 3\n");
    const char *path = getenv("PATH");
    std::string savedPath = path ? path : "";
    setenv("PATH", "/nonexistent", 1);
    start_daemon(30);
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 1; }));
    registered("02:00:00:00:00:07");
    std::string now = sb.path("/tmp/now");
    ASSERT_EQ(kescl({"--backup", "--filename", now}).status, 0);

    EXPECT_EQ(daemon.stop(SIGTERM), 1);
    EXPECT_FALSE(dt::exists(pid_file()));
    std::vector<std::string> order = backups_written();
    ASSERT_GE(order.size(), 2u);
    // The last file written is the one of the periodic backup before it, not the next.
    EXPECT_EQ(order.back(), order[order.size() - 2]);
    EXPECT_TRUE(kt::read_file(sb.path("/var/Kestwerk/" + order.back())) == kt::read_file(now))
        << "the shutdown backup is not the state of the moment";
    EXPECT_TRUE(sb.log_contains("abortRequest) abort request"));
}

TEST_F(Daemon, SigtermBeforeAnyPeriodicBackupWritesTheFirstFile)
{
    write_conf("FREQUENCY 600\nBACKUPS_KEPT 3\n");
    start_daemon(1);
    registered("02:00:00:00:00:08");
    EXPECT_EQ(daemon.stop(SIGTERM), 1);
    EXPECT_EQ(backups_written(), std::vector<std::string>{"kest_backup1"});
    EXPECT_TRUE(dt::exists(backup(1)));
    EXPECT_FALSE(dt::exists(backup(2)));
}

// A child of the server that gets SIGTERM ends alone: no shutdown backup, the pid file
// stays, the server answers on.
TEST_F(Daemon, SigtermToAConnectionChildEndsOnlyThatChild)
{
    write_conf("FREQUENCY 600\nBACKUPS_KEPT 3\n");
    start_daemon(30);
    const pid_t scheduler = scheduler_pid();
    ASSERT_GT(scheduler, 0);
    auto connection_children = [&] { return children_but(scheduler); };
    // The harness's readiness probe has a child too, which may not be forked yet; it ends
    // within a third of a second at this scale.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(dt::eventually([&] { return connection_children().empty(); }));
    dt::WebClient c(sb);
    ASSERT_TRUE(c.ask(9, ""));
    std::vector<pid_t> kids = connection_children();
    ASSERT_EQ(kids.size(), 1u);
    ASSERT_EQ(kill(kids[0], SIGTERM), 0);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(dt::eventually([&] { return connection_children().empty(); }));
    EXPECT_TRUE(dt::exists(pid_file()));
    EXPECT_TRUE(backups_written().empty());
    EXPECT_FALSE(dt::exists(backup(1)));
    dt::WebClient other(sb);
    auto r = other.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    EXPECT_TRUE(daemon.running());
}

TEST_F(Daemon, WebSocketIsOpenToEveryoneWithOneWarningUnlessAGroupIsNamed)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    struct stat st {};
    ASSERT_EQ(stat(sb.path("/var/Kestwerk/unix_web_socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0766u);
    std::vector<std::string> warnings = log_with("open to every local user");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("warning ", 0), 0u) << warnings[0];
    EXPECT_EQ(daemon.stop(), 1);

    // A group other than the daemon's own, so that the socket's group shows it was given.
    const group *g = getgrnam("nogroup");
    if (!g)
        g = getgrnam("daemon");
    ASSERT_NE(g, nullptr) << "no group to give the socket to";
    gid_t gid = g->gr_gid;
    ASSERT_NE(gid, getegid());
    std::remove(sb.log_file.c_str());
    write_conf(std::string("FREQUENCY 600\nWEB_SOCKET_GROUP ") + g->gr_name + "\n");
    start_daemon(30);
    ASSERT_EQ(stat(sb.path("/var/Kestwerk/unix_web_socket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(log_count("open to every local user"), 0u);
}

} // namespace

namespace {

using dt::Daemon;

// True when the UDP port can be bound alone now: no scheduler holds it.
bool udp_port_free(int port)
{
    kest::UniqueFd s(kest::udp_open(htonl(INADDR_ANY), static_cast<uint16_t>(port)));
    return static_cast<bool>(s);
}

// A start that fails after the scheduler was forked (here: an unknown WEB_SOCKET_GROUP)
// says why on the terminal and ends with 1, and leaves nothing behind: no pid file, no
// scheduler holding the gateway's control port (the time scale of 1 would keep an
// orphan alive for a minute before its first wake-up).
TEST_F(Daemon, AFailedStartSaysWhyAndLeavesNothingBehind)
{
    write_conf("FREQUENCY 600\nWEB_SOCKET_GROUP no-such-group-kest\n");
    const int port = std::stoi(getenv("KEST_SCHEDULER_PORT"));
    for (std::vector<std::string> argv : {std::vector<std::string>{kt::bin("kescl"), "--daemon"},
                                          std::vector<std::string>{kt::bin("kestrdi"), "-F"}}) {
        SCOPED_TRACE(argv[0]);
        // Whichever it saw first: the order to end, or its server gone.
        auto scheduler_ends = [&] {
            return log_count("SCHEDULER: the daemon's server ") +
                   log_count("SCHEDULER: ordered to end");
        };
        const std::size_t ends = scheduler_ends();
        kt::RunResult r = kt::run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        if (argv.size() == 2 && argv[1] == "--daemon") {
            EXPECT_NE(
                r.err.find(
                    "kestrdi: (setup_domain_socket) group no-such-group-kest of the web socket is "
                    "unknown; create it or correct WEB_SOCKET_GROUP"),
                std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("kestrdi: (cld_process) error opening UNIX socket"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("kestrdi: the daemon did not start"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(dt::exists(pid_file()));
        EXPECT_TRUE(dt::eventually([&] { return udp_port_free(port); }, std::chrono::seconds(5)))
            << "a scheduler outlived its failed server";
        EXPECT_TRUE(dt::eventually([&] { return scheduler_ends() > ends; }))
            << "the scheduler did not say why it ended";
    }
}

// The socket's path belongs to the daemon: a file left there is replaced, with a warning.
TEST_F(Daemon, ARegularFileAtTheSocketPathIsReplacedWithAWarning)
{
    write_conf("FREQUENCY 600\n");
    kt::write_file(sb.path("/var/Kestwerk/unix_web_socket"), "left by somebody");
    kt::RunResult r = kescl({"--daemon"}, {.env = {{"KEST_TIME_SCALE", "30"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    dt::DetachedDaemon detached;
    ASSERT_TRUE(dt::wait_for_detached(pid_file(), &detached));
    auto reply = dt::WebClient(sb).ask(9, "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 150u);
    EXPECT_EQ(log_count("warning (setup_domain_socket) removed the regular file at " +
                        sb.path("/var/Kestwerk/unix_web_socket")),
              1u);
}

TEST_F(Daemon, ASecondDaemonIsRefusedAndTheFirstKeepsItsFiles)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    ASSERT_TRUE(dt::eventually([&] { return dt::exists(pid_file()); }));
    std::string pidLine = kt::read_file(pid_file());
    std::string shared = kt::read_file(sb.path("/var/Kestwerk/kestrdi.shared"));
    kt::RunResult r = kescl({"--daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestrdi: a daemon already answers on " +
                         sb.path("/var/Kestwerk/unix_web_socket")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(kt::read_file(pid_file()), pidLine);
    EXPECT_TRUE(kt::read_file(sb.path("/var/Kestwerk/kestrdi.shared")) == shared);
    dt::WebClient c(sb);
    auto reply = c.ask(9, "");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text.find("BACKUP FREQUECNY=600"), std::string::npos) << reply->text;
    EXPECT_EQ(daemon.stop(), 1);
}

} // namespace

namespace {

using dt::Daemon;

// A daemon-configuration request changes the shared record and has the server re-read
// its file at once, so the file's values are the ones that last.
TEST_F(Daemon, ADaemonConfigurationRequestHasTheServerRereadItsFile)
{
    write_conf("FREQUENCY 600\nBACKUPS_KEPT 2\n");
    start_daemon(1);
    dt::WebClient c(sb);
    std::size_t reloads = log_count("(reloadRequest) reload request");
    auto r = c.ask(8, "/srv/elsewhereDELIMnightlyDELIM900DELIM7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 120u);
    ASSERT_TRUE(
        dt::eventually([&] { return log_count("(reloadRequest) reload request") > reloads; },
                       std::chrono::seconds(5)));
    ASSERT_TRUE(dt::eventually([&] {
        auto now = c.ask(9, "");
        return now && now->text ==
                          "WORKING DIR=/var/KestwerkDELIMBASE BACKUP=kest_backupDELIMBACKUP "
                          "FREQUECNY=600DELIMBACKUPS KEPT=2@";
    }));
    EXPECT_TRUE(sb.log_contains("path[/srv/elsewhere], name[nightly], freq[900], stored[7]"));
}

} // namespace
