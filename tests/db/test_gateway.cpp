// scripts/gateway start: a whole local gateway, or status 1 and nothing of it left running.

#include "db/gateway_scripts.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The build these tests run from: the programs are already built, so the script only
// installs and starts them.
std::string build_dir()
{
    // Cuts the program name and its bin folder off: /b/out/bin/kescl gives /b/out. The last
    // "/bin/" counts, so an earlier bin folder in the path does no harm.
    std::string kescl = kt::bin("kescl");
    return kescl.substr(0, kescl.rfind("/bin/"));
}

// A file of a root, made with its folders.
void put(const std::string &root, const std::string &fixed, const std::string &text)
{
    // The fixed part must begin with a slash: /pg/location makes the folder ROOT/pg and then the
    // file. A failed ASSERT leaves put alone, not the test that called it, though the test is then
    // marked as failed.
    std::string path = root + fixed;
    ASSERT_EQ(kt::run({"/bin/mkdir", "-p", path.substr(0, path.rfind('/'))}).status, 0);
    kt::write_file(path, text);
}

// Runs scripts/gateway on a root of the test's own and stops it afterwards. The helpers read the
// member root at the time of the call, so a test that changes it moves every later call,
// TearDown's included, to the new root.
class GatewayStart : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    std::string root; // in a folder the postgres account cannot enter

    void SetUp() override
    {
        // A skip here also skips the test body, but TearDown still runs. It finds root empty then
        // and has nothing to stop.
        if (access("/usr/lib/postgresql", X_OK) != 0)
            GTEST_SKIP() << "the PostgreSQL server programs are not installed";
        std::string closed = kt::closed_folder(sb.path("/tmp"));
        ASSERT_FALSE(closed.empty()) << "cannot make a folder for the root";
        root = closed + "/gw";
    }
    void TearDown() override
    {
        // Needed when a failed ASSERT ends a test early with pieces still running. It must happen
        // here because the sandbox, a member of the fixture, is destroyed after TearDown.
        if (!root.empty())
            gateway("stop");
    }

    kt::RunResult gateway(const std::string &cmd, const std::vector<std::string> &more = {})
    {
        // The script takes the root last, after the options. gateway("start", {"--db", "X"}) runs:
        // gateway start --build DIR --no-build --db X ROOT. The build options go to start alone.
        std::vector<std::string> argv{kt::source_path("scripts/gateway"), cmd};
        if (cmd == "start")
            argv.insert(argv.end(), {"--build", build_dir(), "--no-build"});
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(root);
        kt::RunOptions o;
        o.timeout = 120s;
        return kt::run(argv, o);
    }

    std::string pid_of(const std::string &piece) const
    {
        // Keeps what stands before the first space or newline, so "4711\n" gives "4711". Text with
        // neither is returned whole, and an empty file gives "", which a caller must rule out
        // before std::stoi, since that throws on it.
        std::string text = kt::read_file(root + "/var/run/" + piece + ".pid");
        return text.substr(0, text.find_first_of(" \n"));
    }

    kt::RunResult in_gateway(const std::vector<std::string> &argv)
    {
        kt::RunOptions o;
        // KEST_ROOT turns the client to this gateway. It is also the mark processes_of looks for,
        // so a client still running would be counted as a piece of the gateway.
        o.env["KEST_ROOT"] = root;
        o.env["KEST_LOG_FILE"] = root + "/client.log";
        return kt::run(argv, o);
    }
};

TEST_F(GatewayStart, RunsEveryPieceWithItsDatabaseAndStopsThemAll)
{
    kt::RunResult r = gateway("start");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line :
         {"kesregd serving", "kessnmpd serving", "kestrdi serving", "database ipbilling ready"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in: " << r.out;
    std::string status = gateway("status").out;
    // "kesregd running" is not a part of "kesregd not running", so these searches cannot succeed
    // on the line of a stopped piece.
    for (const char *line :
         {"kesregd running", "kessnmpd running", "kestrdi running", "PostgreSQL running"})
        EXPECT_NE(status.find(line), std::string::npos) << line << " in: " << status;

    // The pieces answer: the driver, the daemon on its web socket, the database.
    EXPECT_EQ(in_gateway({kt::bin("kescl"), "--numusers"}).status, 0);
    kt::RunResult hook = in_gateway({kt::bin("keshook"), "GET_DAEMON_CONFIG"});
    EXPECT_EQ(hook.status, 0) << hook.out << hook.err;
    EXPECT_EQ(in_gateway({kt::bin("kescl"), "--updateports"}).status, 0);
    // The test inserts no mapping itself, so this one can only come from the database that start
    // set up. It shows that the client, its settings and the database fit together.
    EXPECT_NE(
        kt::read_file(root + "/client.log").find("kescl: read vlan port mapping: VLAN 10 port 3"),
        std::string::npos)
        << kt::read_file(root + "/client.log");

    // Taken from the output of start before the stop, since the checks after the stop need the
    // name of a folder that should be gone by then.
    const std::string outside = kt::outside_cluster(r.out);
    // Run as root, the server works under the postgres account, which the 0700 folder above the
    // root shuts out. Run by another user, it may work inside the root, so nothing is demanded
    // then.
    if (geteuid() == 0) {
        EXPECT_NE(outside, "") << "a cluster in a root the server cannot enter: " << r.out;
    }
    kt::RunResult stop = gateway("stop");
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    // Goes by the environment of the processes rather than by pid files, so a child that has no
    // pid file is found too. A process that has ended and waits to be reaped has an empty environ
    // and does not count.
    EXPECT_EQ(kt::processes_of(root), std::vector<pid_t>{}) << "a piece outlived the stop";
    if (!outside.empty()) {
        EXPECT_NE(access(outside.c_str(), F_OK), 0) << outside << " is left behind";
    }
    status = gateway("status").out;
    for (const char *line : {"kesregd not running", "kessnmpd not running", "kestrdi not running",
                             "PostgreSQL not running"})
        EXPECT_NE(status.find(line), std::string::npos) << line << " in: " << status;
}

// A piece that does not start, and what the start says then.
struct FailCase {
    // Shown in the trace and also the last part of the case's root, so it must be unique in the
    // table and usable as a folder name.
    const char *name;
    // Called before start, when the root does not exist yet, so it has to make the folders it
    // needs, as put does.
    std::function<void(const std::string &root)> arrange;
    std::vector<std::string> args; // more arguments of start
    const char *said;              // the gateway's line naming the piece
    const char *reason;            // the piece's own words, passed on
};

// The group does not exist, which keeps kestrdi from starting. Its name is what the daemon's case
// looks for in the error output, so the two must change together.
const char kDaemonConfWithoutItsGroup[] =
    "WORKING_DIR /var/Kestwerk\nWEB_SOCKET_GROUP no-such-group\n";

// Each case blocks one piece and leaves those before it able to start: a regular file where a
// socket belongs, a location file that names a folder which is no cluster, a server that cannot be
// reached, or a bad setting.
const FailCase kFailCases[] = {
    {"TheGatewaysOwnDatabase",
     [](const std::string &root) { put(root, "/pg/location", "/etc\n"); },
     {},
     "gateway: the database did not start",
     "not a cluster folder of the gateway's"},
    {"TheServerNamedByDb",
     [](const std::string &) {},
     {"--db", "host=/nowhere user=kest"},
     "gateway: the database named by --db cannot be used",
     "cannot load db/schema.sql"},
    {"TheDriver",
     [](const std::string &root) { put(root, "/dev/kes", "a file\n"); },
     {},
     "gateway: kesregd did not start",
     "exists and is not a socket"},
    {"TheSwitchResolution",
     [](const std::string &root) { put(root, "/var/Kestwerk/kessnmpd.sock", "a file\n"); },
     {},
     "gateway: kessnmpd did not start",
     "exists and is not a socket"},
    {"TheDaemon",
     [](const std::string &root) {
         put(root, "/var/Kestwerk/kestrdi.conf", kDaemonConfWithoutItsGroup);
     },
     {},
     "gateway: kestrdi did not start",
     "no-such-group"},
};

// Each piece in a root of its own, so that the pieces before it start and are taken back.
TEST_F(GatewayStart, APieceThatDoesNotStartEndsItWithStatus1AndNothingRunning)
{
    // Drops the "/gw" of SetUp, so the roots of the cases stay inside the closed folder.
    const std::string parent = root.substr(0, root.rfind('/'));
    for (const FailCase &c : kFailCases) {
        SCOPED_TRACE(c.name);
        root = parent + "/" + c.name;
        c.arrange(root);
        // The checks from here on are EXPECTs, so a case that fails still reaches the stop at its
        // end and the cases after it still run.
        kt::RunResult r = gateway("start", c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("scripts/gateway start again"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("The gateway runs in"), std::string::npos) << r.out;

        // Must come before the stop below: it measures what the failed start took back by itself.
        EXPECT_EQ(kt::processes_of(root), std::vector<pid_t>{}) << "the start left a piece running";
        const std::string outside = kt::outside_cluster(r.out);
        if (!outside.empty()) {
            EXPECT_NE(access(outside.c_str(), F_OK), 0) << outside << " is left behind";
        }
        for (const char *piece : {"kesregd", "kessnmpd", "kestrdi"})
            EXPECT_NE(access((root + "/var/run/" + piece + ".pid").c_str(), F_OK), 0) << piece;
        // Clears up after a case whose checks failed. TearDown stops the last root alone, so this
        // has to happen before root moves on.
        gateway("stop");
    }
}

// A second start, after the daemon alone ended, fails on the daemon: what the first start
// brought up and still serves stays up.
TEST_F(GatewayStart, AFailedStartLeavesRunningWhatItFoundRunning)
{
    kt::RunResult r = gateway("start");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string driver = pid_of("kesregd"), switches = pid_of("kessnmpd"),
                      daemon = pid_of("kestrdi");
    // An empty pid would make the std::stoi calls below throw. The pid of kessnmpd is compared as
    // text alone and needs no such check.
    ASSERT_FALSE(driver.empty());
    ASSERT_FALSE(daemon.empty());
    ASSERT_EQ(kill(std::stoi(daemon), SIGTERM), 0);
    // Waits up to 200 times 50 ms, which is 10 seconds. The script started the daemon, so the test
    // cannot wait for it as for a child and has to poll.
    for (int i = 0; i < 200 && kt::alive(std::stoi(daemon)); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(kt::alive(std::stoi(daemon))) << "the daemon did not end on SIGTERM";
    // Written after the first start, which needed a daemon that works. The pieces already running
    // are left as they are, so the second start can fail on kestrdi alone.
    put(root, "/var/Kestwerk/kestrdi.conf", kDaemonConfWithoutItsGroup);

    r = gateway("start");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The newline straight after kestrdi matters: it shows that the list of stopped pieces ends
    // there and names no other.
    EXPECT_NE(r.err.find("stopped what this start had started: kestrdi\n"), std::string::npos)
        << r.err;
    // An unchanged pid file shows that the driver was not started anew, but it could outlive its
    // process, so alive is asked as well.
    EXPECT_EQ(pid_of("kesregd"), driver);
    EXPECT_EQ(pid_of("kessnmpd"), switches);
    EXPECT_TRUE(kt::alive(std::stoi(driver))) << "the driver, with its guests, was stopped";
    std::string status = gateway("status").out;
    for (const char *line :
         {"kesregd running", "kessnmpd running", "kestrdi not running", "PostgreSQL running"})
        EXPECT_NE(status.find(line), std::string::npos) << line << " in: " << status;
}

} // namespace
