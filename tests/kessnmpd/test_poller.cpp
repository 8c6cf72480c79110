// kessnmpd polling real snmpd agents on loopback (SNMPv2c): Q-BRIDGE-MIB and BRIDGE-MIB
// switches, uplinks, a MAC behind two switches, a switch that never answers, tables
// kept until MAX_AGE, the mapping file as override, and a community file others can read.

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kSnmpd = "/usr/sbin/snmpd";
const char *const kCommunity = "c0mmunity-Xq7";

// A UDP socket bound to a free loopback port; the port is handed to an agent once closed,
// or the socket stays open and silent as a switch that never answers.
int bind_udp(int *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

std::string mac_oid(const char *mac)
{
    unsigned char b[6];
    EXPECT_EQ(1, mtob(mac, b)) << mac;
    std::string s;
    for (unsigned char c : b)
        s += "." + std::to_string(c);
    return s;
}

// The rows of one switch, written for fdb_agent.py.
struct SwitchRows {
    std::string rows;
    void qfdb(const char *mac, int vlan, int port, int status = 3)
    {
        std::string idx = "." + std::to_string(vlan) + mac_oid(mac);
        rows += ".1.3.6.1.2.1.17.7.1.2.2.1.2" + idx + " integer " + std::to_string(port) + "\n";
        rows += ".1.3.6.1.2.1.17.7.1.2.2.1.3" + idx + " integer " + std::to_string(status) + "\n";
    }
    void dfdb(const char *mac, int port, int status = 3)
    {
        std::string idx = mac_oid(mac);
        rows += ".1.3.6.1.2.1.17.4.3.1.2" + idx + " integer " + std::to_string(port) + "\n";
        rows += ".1.3.6.1.2.1.17.4.3.1.3" + idx + " integer " + std::to_string(status) + "\n";
    }
    void port(int bridgePort, int ifIndex, const std::string &name)
    {
        rows += ".1.3.6.1.2.1.17.1.4.1.2." + std::to_string(bridgePort) + " integer " +
                std::to_string(ifIndex) + "\n";
        rows += ".1.3.6.1.2.1.31.1.1.1.1." + std::to_string(ifIndex) + " string " + name + "\n";
    }
};

struct SnmpPoller : ::testing::Test {
    kt::Sandbox sb;
    std::string mapFile = sb.path("/var/Kestwerk/kessnmpd.map");
    std::string confFile = sb.path("/var/Kestwerk/kessnmpd.conf");
    std::string secretFile = sb.path("/var/Kestwerk/community");
    std::vector<kt::Server> agents;
    kt::Server daemon;

    void SetUp() override
    {
        if (access(kSnmpd, X_OK) != 0)
            GTEST_SKIP() << kSnmpd << " is not installed (Debian package snmpd)";
        kt::write_file(mapFile, "");
        kt::write_file(secretFile, std::string(kCommunity) + "\n");
        ASSERT_EQ(0, chmod(secretFile.c_str(), 0600));
    }

    // An snmpd agent serving the rows; its "address:port".
    std::string agent(const std::string &name, const SwitchRows &rows)
    {
        std::string dir = sb.path("/tmp/agent-" + name);
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        kt::write_file(dir + "/rows", rows.rows);
        std::string script = kt::source_path("tests/kessnmpd/fdb_agent.py");
        kt::write_file(dir + "/snmpd.conf",
                       "[snmp] mibs :\n[snmp] persistentDir " + dir + "/state\n" + "rocommunity " +
                           kCommunity + " 127.0.0.1\n" + "pass_persist .1.3.6.1.2.1.17 " + script +
                           " " + dir + "/rows\n" +
                           // Above the agent's own IF-MIB, which would show the host's names.
                           "pass_persist -p 1 .1.3.6.1.2.1.31.1.1.1.1 " + script + " " + dir +
                           "/rows\n");
        int port = 0;
        int fd = bind_udp(&port);
        EXPECT_GE(fd, 0);
        close(fd);
        std::string address = "127.0.0.1:" + std::to_string(port);
        agents.push_back(kt::start_server(
            sb,
            {kSnmpd, "-f", "-Lo", "-C", "-I", "-smux", "-c", dir + "/snmpd.conf", "udp:" + address},
            ""));
        return address;
    }

    void start(const std::string &conf)
    {
        kt::write_file(confFile, conf);
        daemon = kt::start_server(sb, {kt::bin("kessnmpd"), "--map", mapFile}, Config->snmpSocket);
    }

    int log_count(const std::string &text)
    {
        int count = 0;
        for (const auto &l : sb.log_lines())
            count += l.find(text) != std::string::npos;
        return count;
    }
    bool wait_log(const std::string &text, int n = 1, int seconds = 15)
    {
        for (int i = 0; i < seconds * 100; ++i) {
            if (log_count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void TearDown() override
    {
        // A clean end joins the poller thread, even one waiting on a silent switch.
        if (daemon.running()) {
            EXPECT_EQ(0, daemon.stop());
        }
        for (const auto &l : sb.log_lines())
            EXPECT_EQ(std::string::npos, l.find(kCommunity)) << "the community was logged: " << l;
        EXPECT_EQ(std::string::npos, daemon.err().find(kCommunity));
    }
};

struct Expect {
    const char *what;
    const char *mac;
    int vlan;
    int16_t status;
    uint32_t id, sport, pport;
};

void check(const Expect &e)
{
    kest::SwitchData d{};
    ASSERT_EQ(1, kestResolveMacComplete(e.mac, e.vlan, &d)) << e.what;
    EXPECT_EQ(e.status, d.status) << e.what;
    EXPECT_EQ(e.id, d.switchId) << e.what;
    EXPECT_EQ(e.sport, d.switchPort) << e.what;
    EXPECT_EQ(e.pport, d.physicalPort) << e.what;
}

const std::string kHead = "POLL 1\nMAX_AGE 60\nTIMEOUT_MS 300\nRETRIES 0\n";

TEST_F(SnmpPoller, AnswersFromVlanAwareAndBridgeOnlySwitchesSkippingUplinks)
{
    SwitchRows q; // VLAN-aware: Q-BRIDGE-MIB rows (and BRIDGE-MIB ones it must not use)
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.qfdb("00:1a:2b:3c:4d:60", 10, 4, 4); // status "self": not a learned entry
    q.qfdb("02:00:00:00:00:0d", 10, 24);   // on the configured uplink
    q.qfdb("02:00:00:00:00:0e", 10, 25);   // on a port over the MAC-count threshold
    q.qfdb("02:00:00:00:00:0f", 10, 25);
    q.qfdb("02:00:00:00:00:10", 20, 25);
    q.dfdb("00:1a:2b:3c:4d:61", 3);
    q.port(3, 1003, "ge-0/0/3");
    q.port(4, 1004, "ge-0/0/4");
    q.port(24, 1024, "xe-0/1/0");
    q.port(25, 1025, "xe-0/1/1");
    SwitchRows d; // BRIDGE-MIB only
    d.dfdb("00:1a:2b:3c:4d:70", 2);
    d.dfdb("02:00:00:00:00:0d", 5); // behind both switches: here on its access port
    d.dfdb("02:00:00:00:00:0e", 6);
    d.dfdb("00:1a:2b:3c:4d:71", 7, 2); // status "invalid"
    d.port(2, 2002, "Fa0/2");
    d.port(5, 2005, "Fa0/5");
    d.port(6, 2006, "Fa0/6");
    d.port(7, 2007, "Fa0/7");
    std::string qa = agent("q", q), da = agent("d", d);
    start(kHead + "UPLINK_MAC_THRESHOLD 3\nSWITCHES core access\n" + "SWITCH_core " + qa + " v2c " +
          secretFile + "\nUPLINKS_core 24\nSWITCH_access " + da + " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 5 learned MACs")) << daemon.err();
    ASSERT_TRUE(wait_log("switch access (" + da + "): 3 learned MACs")) << daemon.err();

    const Expect cases[] = {
        {"Q-BRIDGE entry on its VLAN", "00:1a:2b:3c:4d:5e", 10, 1, 1, 3, 1003},
        {"Q-BRIDGE entry on another VLAN", "00:1a:2b:3c:4d:5e", 11, 2, 0, 0, 0},
        {"not learned", "00:1a:2b:3c:4d:60", 10, 2, 0, 0, 0},
        {"BRIDGE-MIB rows of a Q-BRIDGE switch are not used", "00:1a:2b:3c:4d:61", 10, 2, 0, 0, 0},
        {"BRIDGE-MIB switch, any VLAN", "00:1a:2b:3c:4d:70", 77, 1, 2, 2, 2002},
        {"BRIDGE-MIB invalid entry", "00:1a:2b:3c:4d:71", 10, 2, 0, 0, 0},
        {"configured uplink loses to the access port", "02:00:00:00:00:0d", 10, 1, 2, 5, 2005},
        {"threshold uplink loses to the access port", "02:00:00:00:00:0e", 10, 1, 2, 6, 2006},
        {"only on a threshold uplink", "02:00:00:00:00:0f", 10, 2, 0, 0, 0},
        {"on no switch", "0a:0b:0c:0d:0e:0f", 10, 2, 0, 0, 0},
    };
    for (const Expect &e : cases)
        check(e);

    uint32_t port = 0, v1 = 0, v2 = 0;
    unsigned char v6[6];
    char mac[18] = "00:1a:2b:3c:4d:5e";
    EXPECT_EQ(1003, kestResolveClient(mac, "00:00:00:00:00:00", "00:00:00:00:00:00", "10.0.0.5", 10,
                                      0, 0, &port, &v1, &v2, v6));
    EXPECT_EQ(1u, v1);
    EXPECT_EQ(3u, v2);
}

TEST_F(SnmpPoller, MappingFileOverridesTheSwitches)
{
    SwitchRows q;
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.port(3, 1003, "ge-0/0/3");
    std::string qa = agent("q", q);
    kt::write_file(mapFile, "00:1a:2b:3c:4d:5e 10 9 99 999 SUCCESS\n");
    start(kHead + "SWITCHES core\nSWITCH_core " + qa + " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 1 learned MACs")) << daemon.err();
    check({"the map's line", "00:1a:2b:3c:4d:5e", 10, 1, 9, 99, 999});
    check({"the switch where the map has no line", "00:1a:2b:3c:4d:5e", 12, 2, 0, 0, 0});

    // Without the override after a reload, the switch answers; its agent is gone by then,
    // so only the table kept across the reload can.
    agents[0].stop();
    kt::write_file(mapFile, "");
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log("kessnmpd.conf: 1 switches", 2)) << daemon.err();
    check({"the kept table", "00:1a:2b:3c:4d:5e", 10, 1, 1, 3, 1003});
}

TEST_F(SnmpPoller, SilentSwitchGivesNetworkErrorAloneAndIsLoggedOnce)
{
    int port = 0;
    int silent = bind_udp(&port); // open and never read: every request times out
    ASSERT_GE(silent, 0);
    std::string sa = "127.0.0.1:" + std::to_string(port);
    start(kHead + "SWITCHES dead\nSWITCH_dead " + sa + " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch dead (" + sa + ") failed: no answer")) << daemon.err();
    check({"every switch unreachable", "00:1a:2b:3c:4d:5e", 10, 4, 0, 0, 0});

    // With a good switch beside it, a MAC on no reachable switch is simply not found.
    SwitchRows q;
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.port(3, 1003, "ge-0/0/3");
    std::string qa = agent("q", q);
    kt::write_file(confFile, kHead + "SWITCHES dead core\nSWITCH_dead " + sa + " v2c " +
                                 secretFile + "\nSWITCH_core " + qa + " v2c " + secretFile + "\n");
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 1 learned MACs")) << daemon.err();
    check({"on the good switch", "00:1a:2b:3c:4d:5e", 10, 1, 2, 3, 1003});
    check({"on neither", "00:1a:2b:3c:4d:5f", 10, 2, 0, 0, 0});
    // Several more rounds fail, across the reload too (the switch stayed), but a failure
    // is logged once per change of state.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(1, log_count("switch dead (" + sa + ") failed"));
    close(silent);
}

TEST_F(SnmpPoller, FailedSwitchKeepsItsTableUntilMaxAge)
{
    SwitchRows q;
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.port(3, 1003, "ge-0/0/3");
    std::string qa = agent("q", q);
    start("POLL 1\nMAX_AGE 4\nTIMEOUT_MS 200\nRETRIES 0\nSWITCHES core\nSWITCH_core " + qa +
          " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 1 learned MACs")) << daemon.err();
    // A first round may have failed before the agent was up: wait for a new failure.
    int before = log_count("switch core (" + qa + ") failed");
    agents[0].stop();
    ASSERT_TRUE(wait_log("switch core (" + qa + ") failed", before + 1)) << daemon.err();
    check({"table kept after a failure", "00:1a:2b:3c:4d:5e", 10, 1, 1, 3, 1003});
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    check({"table too old", "00:1a:2b:3c:4d:5e", 10, 4, 0, 0, 0});
}

TEST_F(SnmpPoller, RefusesACommunityFileOthersCanRead)
{
    const mode_t modes[] = {0644, 0640, 0604, 0660};
    for (mode_t mode : modes) {
        ASSERT_EQ(0, chmod(secretFile.c_str(), mode));
        kt::write_file(confFile, "SWITCHES core\nSWITCH_core 127.0.0.1:9 v2c " + secretFile + "\n");
        kt::RunResult r = kt::run({kt::bin("kessnmpd"), "--map", mapFile}, {});
        char m[8];
        snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(1, r.status) << m;
        EXPECT_NE(std::string::npos, r.err.find("community file " + secretFile + " refused"))
            << m << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("mode ") + m)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(kCommunity));
    }
    // A reload that meets one keeps the configuration read before.
    ASSERT_EQ(0, chmod(secretFile.c_str(), 0600));
    start("SWITCHES core\nSWITCH_core 127.0.0.1:9 v2c " + secretFile + "\n");
    ASSERT_EQ(0, chmod(secretFile.c_str(), 0644));
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log("kept the configuration read before")) << daemon.err();
    EXPECT_TRUE(daemon.running());
}

} // namespace
