// The daemon against clients and peers that misbehave: connections that come faster than
// the database answers, a storm of signals while requests are served, another local user
// moving the backups; and a gateway whose daemon folder is missing.
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>

namespace {

using dt::Daemon;

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names = dt::files_beginning(dir, "");
    std::erase_if(names, [](const std::string &n) { return n == "." || n == ".."; });
    return names;
}

// Sends request 8 with the text as the account nobody (uid and gid 65534), the way any
// local user can reach a socket open to everyone: 0 accepted (120), 1 refused (-1),
// 2 another reply, 3 no reply, 4 could not become nobody.
int set_daemon_config_as_nobody(const kt::Sandbox &sb, const char *text)
{
    for (const char *dir : {"", "/var", "/var/Kestwerk"})
        if (chmod(sb.path(dir).c_str(), 0755) != 0)
            return 4;
    pid_t asker = fork();
    if (asker == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(4);
        auto r = dt::WebClient(sb).ask(8, text);
        _exit(!r ? 3 : r->type == 120u ? 0 : r->type == 0xffffffffu ? 1 : 2);
    }
    int status = 0;
    if (asker < 0 || waitpid(asker, &status, 0) != asker || !WIFEXITED(status))
        return 3;
    return WEXITSTATUS(status);
}

// The sandbox's folders open to other accounts, as a gateway's are (the socket itself is
// open to everyone unless WEB_SOCKET_GROUP is named).
bool open_to_other_accounts(const kt::Sandbox &sb)
{
    for (const char *dir : {"", "/var", "/var/Kestwerk"})
        if (chmod(sb.path(dir).c_str(), 0755) != 0)
            return false;
    return true;
}

// Runs body in a process of the account uid (and gid uid); its exit status, or 4 when
// the process could not become that account.
int as_account(uid_t uid, const std::function<int()> &body)
{
    pid_t p = fork();
    if (p == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(4);
        _exit(body());
    }
    int status = 0;
    if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status))
        return 5;
    return WEXITSTATUS(status);
}

// A process of another account that opens n connections, asks once on each and holds
// them all open until released: how many were answered, the rest closed at once.
struct ConnectionHolder {
    pid_t pid = -1;
    int answered = -1;
    kest::UniqueFd release;

    ConnectionHolder(const kt::Sandbox &sb, uid_t uid, int n)
    {
        int report[2], hold[2];
        if (pipe(report) != 0 || pipe(hold) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(report[0]);
            close(hold[1]);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(4);
            std::vector<dt::WebClient> held;
            int yes = 0;
            for (int i = 0; i < n; ++i) {
                held.emplace_back(sb, 10);
                auto r = held.back().ask(9, "");
                yes += r && r->type == 150u;
            }
            (void)!write(report[1], &yes, sizeof yes);
            char c;
            (void)!read(hold[0], &c, 1); // until the test lets go
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        release.reset(hold[1]);
        if (read(report[0], &answered, sizeof answered) != sizeof answered)
            answered = -1;
        close(report[0]);
    }
    ~ConnectionHolder()
    {
        release.reset();
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// A TCP port that takes connections and never says a word: a database server that hangs.
struct SilentServer {
    kest::UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    SilentServer()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd.get(), 128) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "no silent server: " << strerror(errno);
        port = ntohs(a.sin_port);
    }
};

// Each rebuild of the VLAN cache waits out the connect timeout of a database that never
// answers. Connections arriving together are all served within the client's wait; and a
// burst of connections with the database down leaves a few log lines, not one for each.
TEST_F(Daemon, ADatabaseThatNeverAnswersHoldsUpNoConnection)
{
    SilentServer db;
    use_database_at(db.port, 2);
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    std::vector<dt::WebClient> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(sb, 10);
        ASSERT_TRUE(clients.back().connected());
        ASSERT_TRUE(clients.back().send_bytes(dt::packet(19, "")));
    }
    // The last one first: its wait is the whole queue's.
    for (std::size_t i = clients.size(); i-- > 0;) {
        auto r = clients[i].read_reply();
        ASSERT_TRUE(r) << "client " << i << " was not answered within 10 s";
        EXPECT_EQ(r->type, 270u);
    }
    EXPECT_TRUE(daemon.running());
}

// The cache rebuild runs in a child of the server's; one killed while it waits on the
// database (here the only child but the scheduler) is said in the log, and the server
// serves on with the mappings it had.
TEST_F(Daemon, ACacheRebuildKilledMidwayLeavesTheServerServing)
{
    SilentServer db;
    use_database_at(db.port, 60);
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    const pid_t scheduler = scheduler_pid();
    ASSERT_GT(scheduler, 0);
    std::vector<pid_t> kids;
    ASSERT_TRUE(dt::eventually([&] {
        kids = children_but(scheduler);
        return kids.size() == 1;
    }));
    ASSERT_EQ(kill(kids[0], SIGKILL), 0);
    EXPECT_TRUE(dt::eventually(
        [&] { return log_count("the port caches' rebuild ended by signal Killed") == 1; }));
    auto r = dt::WebClient(sb).ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    EXPECT_TRUE(daemon.running());
}

TEST_F(Daemon, ABurstOfConnectionsIsNotABurstOfDatabaseQueries)
{
    // Nothing listens at this database's port: every rebuild fails at once and says so.
    SilentServer taken;
    int port = taken.port;
    taken.fd.reset();
    use_database_at(port, 2);
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    auto failed_rebuilds = [&] {
        return log_count("VLAN Database connection") + log_count("vlan port mapping cache");
    };
    std::size_t before = failed_rebuilds();
    constexpr int kConnections = 100;
    for (int i = 0; i < kConnections; ++i) {
        auto r = dt::WebClient(sb).ask(19, "");
        ASSERT_TRUE(r) << "connection " << i;
        ASSERT_EQ(r->type, 270u);
    }
    // One rebuild per (scaled) 10 s wait at most, and one after each quiet wait.
    EXPECT_LT(failed_rebuilds() - before, std::size_t{kConnections / 2});
    EXPECT_TRUE(daemon.running());
}

// SIGHUP after SIGHUP while clients ask: every request is answered, the server reads its
// file again and keeps serving, and no child takes the signal for its own.
TEST_F(Daemon, ASighupStormDuringRequestsLosesNoRequest)
{
    write_conf("FREQUENCY 600\nBACKUPS_KEPT 3\n");
    start_daemon(30);
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        while (!stop)
            kill(daemon.pid, SIGHUP);
    });
    dt::WebClient steady(sb);
    ASSERT_TRUE(steady.connected());
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        auto r = i % 2 ? steady.ask(9, "") : dt::WebClient(sb).ask(9, "");
        if (r && r->type == 150u && r->text.find("BACKUPS KEPT=3@") != std::string::npos)
            ++answered;
    }
    stop = true;
    storm.join();
    EXPECT_EQ(answered, 200);
    EXPECT_TRUE(daemon.running());
    EXPECT_GT(log_count("cld_set_conf: CONFIG"), 1u);
}

// The daemon-configuration request names the folder and file that the daemon, as root,
// writes every backup into. Through a socket open to every local user, another user may
// not choose them; root still may. Without a configuration file nothing re-read would
// undo the request's values.
TEST_F(Daemon, OnlyRootMovesTheBackupsThroughASocketOpenToEveryone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "asking as another user needs root";
    start_daemon(30);
    EXPECT_EQ(set_daemon_config_as_nobody(sb, "/etc/cron.dDELIMkestDELIM60DELIM3"), 1)
        << "0: accepted, 2: another reply, 3: no reply, 4: could not become nobody";
    auto conf = dt::WebClient(sb).ask(9, "");
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->text.rfind("WORKING DIR=/var/KestwerkDELIMBASE BACKUP=kest_backupDELIM", 0), 0u)
        << conf->text;
    EXPECT_EQ(log_count("daemon configuration refused to uid 65534"), 1u);

    auto set = dt::WebClient(sb).ask(8, "/srv/backupsDELIMnightlyDELIM600DELIM3");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->type, 120u);
    conf = dt::WebClient(sb).ask(9, "");
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->text.rfind("WORKING DIR=/srv/backupsDELIMBASE BACKUP=nightlyDELIM", 0), 0u)
        << conf->text;
}

// With the socket restricted to the front end's group, a member of it may move them.
TEST_F(Daemon, TheWebSocketsGroupMayMoveTheBackups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "asking as another user needs root";
    struct group *g = getgrgid(65534);
    if (!g)
        GTEST_SKIP() << "no group 65534";
    write_conf(std::string("WEB_SOCKET_GROUP ") + g->gr_name + "\n");
    start_daemon(30);
    EXPECT_EQ(set_daemon_config_as_nobody(sb, "/srv/frontDELIMdeskDELIM600DELIM3"), 0)
        << "1: refused, 2: another reply, 3: no reply, 4: could not become nobody";
    EXPECT_EQ(log_count("daemon configuration refused"), 0u);
}

// One account holding connections open has its own cap, so that the front end's account
// is still answered; root keeps only the total cap; a connection over a cap is closed at
// once, never a process, with one log line for the burst.
TEST_F(Daemon, AnAccountHoldingConnectionsCannotLockOutAnother)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "connecting as other accounts needs root";
    write_conf("FREQUENCY 600\nMAX_CONNECTIONS 20\nMAX_CONNECTIONS_PER_ACCOUNT 5\n");
    start_daemon(30);
    ASSERT_TRUE(open_to_other_accounts(sb));
    const std::string capLine =
        "refused a connection of account 65534: it holds 5 connections, at most 5 per account";

    ConnectionHolder nobody(sb, 65534, 30);
    EXPECT_EQ(nobody.answered, 5) << "the account's cap is 5";
    EXPECT_EQ(log_count(capLine), 1u) << "one line for the burst of 25 refusals";
    std::vector<pid_t> kids = dt::children_of(daemon.pid);
    EXPECT_LE(kids.size(), 6u) << "a refused connection got a process";

    // The front end's account (any other) is answered meanwhile.
    EXPECT_EQ(as_account(65533,
                         [&] {
                             auto r = dt::WebClient(sb).ask(9, "");
                             return r && r->type == 150u ? 0 : 1;
                         }),
              0);

    // Root holds more than an account may, within the total: 5 of nobody's and 15 of root's.
    std::vector<dt::WebClient> mine;
    int answered = 0;
    for (int i = 0; i < 16; ++i) {
        mine.emplace_back(sb);
        auto r = mine.back().ask(9, "");
        answered += r && r->type == 150u;
    }
    EXPECT_EQ(answered, 15);
    EXPECT_EQ(log_count("refused a connection of account 0: 20 connections are served, at most 20 "
                        "(MAX_CONNECTIONS"),
              1u);

    // Once the holder lets go, its places come back.
    nobody.release.reset();
    mine.clear();
    EXPECT_TRUE(dt::eventually([&] {
        return as_account(65534, [&] {
                   auto r = dt::WebClient(sb).ask(9, "");
                   return r && r->type == 150u ? 0 : 1;
               }) == 0;
    }));
    EXPECT_TRUE(daemon.running());
}

// Without its folder the daemon cannot keep its shared record: it says so on the
// terminal and ends with 1 before it detaches, so the launcher does not report success.
TEST_F(Daemon, AMissingDaemonFolderIsReportedOnTheTerminal)
{
    for (const std::string &f : files_in(sb.path("/var/Kestwerk")))
        std::remove((sb.path("/var/Kestwerk/") + f).c_str());
    ASSERT_EQ(rmdir(sb.path("/var/Kestwerk").c_str()), 0) << strerror(errno);
    for (std::vector<std::string> argv : {std::vector<std::string>{kt::bin("kescl"), "--daemon"},
                                          std::vector<std::string>{kt::bin("kestrdi"), "-F"}}) {
        SCOPED_TRACE(argv[0]);
        kt::RunResult r = kt::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kestrdi: cannot keep the daemon's files in " +
                             sb.path("/var/Kestwerk") +
                             ": No such file or directory; create that folder"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(dt::exists(pid_file()));
}

} // namespace
