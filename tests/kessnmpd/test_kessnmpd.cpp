// The real kessnmpd, asked through the real client: both commands from a mapping file,
// reloading, refusing what it cannot parse, and its start and end.

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the daemon in a sandbox, asks it over its Unix socket and checks replies, log lines and
// exit codes. The fixture owns the sandbox, the map path and the daemon; start() writes the map
// and launches the daemon, and has to come before any request. Ordinary questions go through
// kestResolveMacComplete or resolve_client, while raw_connect serves the tests that send partial
// or malformed bytes. A reload happens some time after the signal, so those tests wait for its log
// line before asking again.
const char *const kMap =
    "# MAC VLAN SWITCH_ID SWITCH_PORT PHYSICAL_PORT STATUS [REPORTED_MAC [SWITCH_MAC]]\n"
    "00:1a:2b:3c:4d:5e 100 7 12 3 SUCCESS\n"
    "00:1a:2b:3c:4d:5e 200 8 13 4 1   # same client on another VLAN\n"
    "\n"
    "02:00:00:00:00:01 100 9 14 5 SUCCESS 02:00:00:00:00:99 0a:0b:0c:0d:0e:0f\n"
    "02:00:00:00:00:02 * 10 15 6 NETWORK_ERROR\n"
    "02:00:00:00:00:02 300 11 16 7 SUCCESS\n";

struct KessnmpdTest : ::testing::Test {
    // Declared first because mapFile's initialiser uses it, and so destroyed last, after the
    // daemon.
    kt::Sandbox sb;
    std::string mapFile = sb.path("/var/Kestwerk/kessnmpd.map");
    kt::Server daemon;

    void start(const std::string &map = kMap)
    {
        // The map must be on disk first: the daemon exits with status 1 when it cannot read it.
        kt::write_file(mapFile, map);
        daemon = kt::start_server(sb, {kt::bin("kessnmpd"), "--map", mapFile}, Config->snmpSocket);
    }
    // Waits until the log holds the text n times (a reload reports itself).
    bool wait_log_count(const std::string &text, int n)
    {
        // 400 tries 10 ms apart, so about four seconds. The whole log is counted each time, so n
        // includes lines written at startup.
        for (int i = 0; i < 400; ++i) {
            int count = 0;
            for (const auto &l : sb.log_lines())
                count += l.find(text) != std::string::npos;
            if (count >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

struct ClientAnswer {
    int result = -1;
    std::string mac;
    uint32_t port = 0, v1 = 0, v2 = 0;
    unsigned char v6[6] = {};
};

ClientAnswer resolve_client(const char *mac, int vlan)
{
    ClientAnswer a;
    // 17 characters and the terminator. It is a writable copy because the call may replace the MAC
    // with the one the daemon reports.
    char text[18];
    n_strncpy(text, mac, sizeof text);
    a.result = kestResolveClient(text, "00:00:00:00:00:00", "00:00:00:00:00:00", "10.0.0.5", vlan,
                                 0, 0, &a.port, &a.v1, &a.v2, a.v6);
    a.mac = text;
    return a;
}

int raw_connect(const std::string &path)
{
    int fd = kest::unix_connect(path);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // caller gets the negative descriptor.
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    return fd;
}

// True when the daemon closes the connection (end of file) within two seconds.
bool closed_by_peer(int fd)
{
    // poll comes first so that read cannot block. Only a read of 0 bytes counts as closed; a reply
    // makes this false.
    pollfd p{fd, POLLIN, 0};
    unsigned char b[128];
    return poll(&p, 1, 2000) == 1 && read(fd, b, sizeof b) == 0;
}

TEST_F(KessnmpdTest, ResolveMacAnswersFromTheMapAndFailsUnknownClients)
{
    start();
    struct Case {
        const char *mac;
        int vlan;
        uint32_t pport, id, sport;
        int16_t status;
    };
    // The columns are not in the map's order: "100 7 12 3" (switch, port, physical port last) is
    // expected as 3, 7, 12. Status 1 is SUCCESS, 2 FAILED and 4 NETWORK_ERROR.
    const Case cases[] = {
        {"00:1a:2b:3c:4d:5e", 100, 3, 7, 12, 1},
        {"00:1A:2B:3C:4D:5E", 200, 4, 8, 13, 1},  // the other VLAN's line
        {"00:1a:2b:3c:4d:5e", 101, 0, 0, 0, 2},   // no line for this VLAN
        {"02:00:00:00:00:02", 300, 7, 11, 16, 1}, // its own line beats "*"
        {"02:00:00:00:00:02", 5, 6, 10, 15, 4},   // the "*" line
        {"aa:bb:cc:dd:ee:ff", 100, 0, 0, 0, 2},   // unknown MAC: FAILED
    };
    // Compared again after the loop: a request must not leave its connection open, whether or not
    // the client was found.
    int before = kt::open_fd_count();
    for (const Case &c : cases) {
        kest::SwitchData d{};
        // 1 means that an answer arrived, even one with status FAILED; with no daemon listening
        // the call gives 0.
        ASSERT_EQ(1, kestResolveMacComplete(c.mac, c.vlan, &d)) << c.mac << " " << c.vlan;
        EXPECT_EQ(c.pport, d.physicalPort) << c.mac << " " << c.vlan;
        EXPECT_EQ(c.id, d.switchId) << c.mac << " " << c.vlan;
        EXPECT_EQ(c.sport, d.switchPort) << c.mac << " " << c.vlan;
        EXPECT_EQ(c.status, d.status) << c.mac << " " << c.vlan;
        unsigned char mac[6];
        ASSERT_EQ(1, mtob(c.mac, mac));
        EXPECT_EQ(0, memcmp(d.opaque, mac, 6)) << "the MAC asked for comes back first";
        // The byte after the MAC is the low byte of the VLAN: 300 comes back as 300 - 256 = 44.
        EXPECT_EQ(c.vlan & 0xff, d.opaque[6]);
    }
    EXPECT_EQ(before, kt::open_fd_count());
    EXPECT_TRUE(daemon.running());
}

TEST_F(KessnmpdTest, ResolveClientReportsPortSwitchValuesAndTheDaemonsMac)
{
    start();
    ClientAnswer plain = resolve_client("00:1a:2b:3c:4d:5e", 100);
    // The result is the physical port, the same value as port; v1 is the switch id and v2 the
    // switch port.
    EXPECT_EQ(3, plain.result);
    EXPECT_EQ("00:1a:2b:3c:4d:5e", plain.mac);
    EXPECT_EQ(3u, plain.port);
    EXPECT_EQ(7u, plain.v1);
    EXPECT_EQ(12u, plain.v2);
    EXPECT_EQ(0, memcmp(plain.v6, "\0\0\0\0\0\0", 6));

    ClientAnswer routed = resolve_client("02:00:00:00:00:01", 100);
    EXPECT_EQ(5, routed.result);
    // This line has a REPORTED_MAC, which replaces the MAC in the caller's buffer.
    EXPECT_EQ("02:00:00:00:00:99", routed.mac);
    EXPECT_EQ(9u, routed.v1);
    EXPECT_EQ(14u, routed.v2);
    EXPECT_EQ(0, memcmp(routed.v6, "\x0a\x0b\x0c\x0d\x0e\x0f", 6));

    // Unknown: status FAILED with port 0, which the client hands on as its 0.
    DebugLevel = 10;
    // DebugLevel is global, so it is raised for this call alone.
    ClientAnswer unknown = resolve_client("aa:bb:cc:dd:ee:ff", 100);
    DebugLevel = 0;
    EXPECT_EQ(0, unknown.result);
    EXPECT_EQ("aa:bb:cc:dd:ee:ff", unknown.mac);
    EXPECT_TRUE(sb.log_contains("(kestResolveClient) STATUS= FAILED"));
}

TEST_F(KessnmpdTest, SighupRereadsTheMap)
{
    start();
    ASSERT_EQ(3, resolve_client("00:1a:2b:3c:4d:5e", 100).result);
    kt::write_file(mapFile, "00:1a:2b:3c:4d:5e 100 7 12 33 SUCCESS\n");
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    // Two, because the first load at startup already logged one such line; waiting for one would
    // return at once, perhaps with the old map still in use.
    ASSERT_TRUE(wait_log_count("kessnmpd: mapping file", 2));
    EXPECT_EQ(33, resolve_client("00:1a:2b:3c:4d:5e", 100).result);
    // This client is missing from the new map, so 0 shows that a reload replaces the table instead
    // of merging into it.
    EXPECT_EQ(0, resolve_client("02:00:00:00:00:01", 100).result);

    // A map that cannot be read keeps the one read before.
    ASSERT_EQ(0, unlink(mapFile.c_str()));
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log_count("kessnmpd: kept the mapping read before", 1));
    // 33 and not 3: what is kept is the last map that was read, not the one from startup.
    EXPECT_EQ(33, resolve_client("00:1a:2b:3c:4d:5e", 100).result);
}

TEST_F(KessnmpdTest, UnparsableRequestClosesOnlyItsConnection)
{
    start();
    // A client stopped halfway through its header must not hold up anyone else.
    int halfway = raw_connect(Config->snmpSocket);
    ASSERT_EQ(5, write(halfway, "\x01\x00\x01\x00\x00", 5));

    auto header = [](uint16_t magic, uint16_t command, uint32_t length) {
        return kestPackSnmpHeader({magic, command, 1, length});
    };
    // Each case is refused on its 12 header bytes alone, as no body is sent. The lengths go with
    // the command: 12 belongs to command 1, so the same 12 is wrong for command 10.
    const std::pair<const char *, std::array<unsigned char, 12>> cases[] = {
        {"first word 2", header(2, 1, 12)},
        {"command 5", header(1, 5, 12)},
        {"command 1 with length 32", header(1, 1, 32)},
        {"command 10 with length 12", header(1, 10, 12)},
        {"huge length", header(1, 10, 0xffffffffu)},
    };
    for (const auto &[name, bytes] : cases) {
        int fd = raw_connect(Config->snmpSocket);
        ASSERT_EQ(12, write(fd, bytes.data(), bytes.size())) << name;
        EXPECT_TRUE(closed_by_peer(fd)) << name;
        close(fd);
        // A fresh request after each refusal, with the halfway connection still open, shows that
        // the daemon goes on serving others.
        kest::SwitchData d{};
        EXPECT_EQ(1, kestResolveMacComplete("00:1a:2b:3c:4d:5e", 100, &d)) << name;
        EXPECT_EQ(3u, d.physicalPort) << name;
    }
    EXPECT_TRUE(sb.log_contains("kessnmpd: refused a request (first word 2, command 1"));

    // The one stopped halfway can still finish its request and gets its answer.
    kest::ResolveMac body{};
    ASSERT_EQ(1, mtob("00:1a:2b:3c:4d:5e", body.mac));
    body.vlan = 200;
    auto rest = kestPackSnmpHeader({1, 1, 1, 12});
    auto b = kestPackResolveMac(body);
    // Five header bytes went out at the top of the test; these seven make up the twelve, and the
    // 12-byte body follows.
    ASSERT_EQ(7, write(halfway, rest.data() + 5, 7));
    ASSERT_EQ(12, write(halfway, b.data(), b.size()));
    // A 12-byte header and 32 bytes of switch data, the length checked below.
    unsigned char reply[44];
    ASSERT_EQ(44, readBuffer(halfway, reply, sizeof reply));
    kest::SnmpHeader rh{};
    ASSERT_EQ(1, kestUnpackSnmpHeader(std::span<const unsigned char>(reply, 12), &rh));
    EXPECT_EQ(1, rh.magic);
    EXPECT_EQ(1, rh.command);
    EXPECT_EQ(32u, rh.length);
    kest::SwitchData d{};
    ASSERT_EQ(1, kestUnpackSwitchData(std::span<const unsigned char>(reply + 12, 32), &d));
    // 4 is the physical port on the VLAN 200 line; the VLAN 100 line would give 3.
    EXPECT_EQ(4u, d.physicalPort);
    close(halfway);
    EXPECT_TRUE(daemon.running());
}

TEST_F(KessnmpdTest, ConnectionStoppedHalfwayIsClosedAfterTheIdleLimit)
{
    start();
    int fd = raw_connect(Config->snmpSocket);
    ASSERT_EQ(5, write(fd, "\x01\x00\x01\x00\x00", 5));
    pollfd p{fd, POLLIN, 0};
    // The wait is longer than the limit to leave room for a slow machine, so this test takes about
    // ten seconds when it passes.
    ASSERT_EQ(1, poll(&p, 1, 15000)) << "still open after the 10-second idle limit";
    unsigned char b;
    EXPECT_EQ(0, read(fd, &b, 1));
    close(fd);
    EXPECT_TRUE(daemon.running());
}

TEST_F(KessnmpdTest, MapLinesThatDoNotParseAreSkippedWithTheirNumber)
{
    start("00:1a:2b:3c:4d:5e 100 7 12 3 SUCCESS\n"
          "00:1a:2b:3c:4d:5f 100 7 12\n"
          "zz:1a:2b:3c:4d:5e 100 7 12 3 SUCCESS\n"
          "00:1a:2b:3c:4d:60 65536 7 12 3 SUCCESS\n"
          "00:1a:2b:3c:4d:61 100 7 12 3 BROKEN\n"
          "00:1a:2b:3c:4d:62 100 7 12 -3 SUCCESS\n"
          "00:1a:2b:3c:4d:63 100 7 12 3 1 not-a-mac\n"
          "00:1a:2b:3c:4d:64 100 7 12 3 1 - 0a:0b:0c:0d:0e:0f extra\n"
          "00:1a:2b:3c:4d:65 100 7 12 3 -7\n");
    for (int line = 2; line <= 8; ++line)
        EXPECT_TRUE(sb.log_contains("kessnmpd.map line " + std::to_string(line) + " skipped"))
            << line;
    EXPECT_FALSE(sb.log_contains("line 9 skipped"));
    EXPECT_TRUE(sb.log_contains("2 clients, 7 lines skipped"));
    EXPECT_EQ(3, resolve_client("00:1a:2b:3c:4d:5e", 100).result);
    kest::SwitchData d{};
    ASSERT_EQ(1, kestResolveMacComplete("00:1a:2b:3c:4d:65", 100, &d));
    // A status may be given as a number, and a negative one reaches the client with its sign.
    EXPECT_EQ(-7, d.status);
}

TEST_F(KessnmpdTest, SigtermEndsTheDaemonAndRemovesItsSocket)
{
    start();
    EXPECT_EQ(0, daemon.stop(SIGTERM));
    struct stat st {};
    EXPECT_NE(0, stat(Config->snmpSocket, &st));
    kest::SwitchData d{};
    // With nobody listening the client reports 0 rather than an answer with status FAILED.
    EXPECT_EQ(0, kestResolveMacComplete("00:1a:2b:3c:4d:5e", 100, &d));
}

TEST_F(KessnmpdTest, StartIsRefusedWithoutItsMapOrWhileAnotherServesTheSocket)
{
    kt::RunResult noMap = kt::run({kt::bin("kessnmpd"), "--map", sb.path("/nowhere.map")});
    EXPECT_EQ(1, noMap.status);
    EXPECT_NE(std::string::npos, noMap.err.find("cannot read the mapping file")) << noMap.err;

    kt::RunResult badArg = kt::run({kt::bin("kessnmpd"), "--mapp"});
    // Bad arguments end with 2, while a start that fails for other reasons ends with 1.
    EXPECT_EQ(2, badArg.status);
    EXPECT_NE(std::string::npos, badArg.err.find("usage: kessnmpd [--map FILE]"));

    start();
    kt::RunResult second = kt::run({kt::bin("kessnmpd"), "--map", mapFile});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.err.find("another server already listens on"))
        << second.err;
    // The refused second daemon must not have removed or taken over the socket of the first.
    EXPECT_EQ(3, resolve_client("00:1a:2b:3c:4d:5e", 100).result);

    // A socket file left by a daemon that was killed is taken over.
    daemon.stop(SIGKILL);
    // SIGKILL cannot be caught, so unlike after SIGTERM the socket file is still there when this
    // start binds.
    start();
    EXPECT_EQ(3, resolve_client("00:1a:2b:3c:4d:5e", 100).result);
}

TEST_F(KessnmpdTest, DefaultMapIsReadFromTheGatewayFolder)
{
    kt::write_file(mapFile, kMap);
    // No --map here: mapFile lies where the daemon looks by default, and the 3 below can only come
    // from that file.
    daemon = kt::start_server(sb, {kt::bin("kessnmpd")}, Config->snmpSocket);
    EXPECT_EQ(3, resolve_client("00:1a:2b:3c:4d:5e", 100).result);
}

} // namespace
