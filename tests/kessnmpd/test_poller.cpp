// kessnmpd polling real snmpd agents on loopback (SNMPv2c and SNMPv3): Q-BRIDGE-MIB and
// BRIDGE-MIB switches, shared VLAN learning, uplinks, a MAC behind two switches, a switch
// that never answers, tables kept until MAX_AGE, a fresh walk after a miss, 10,000 MACs,
// the mapping file as override, and secrets in files others can read.

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"
#include "tests/kessnmpd/snmp_agent.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using kst::kCommunity;
using kst::SwitchRows;
using kst::V3User;

// Passphrases of the v3 users: none may reach the log or standard error.
const V3User kUsers[] = {
    {"kest-sha", "SHA", "auth-Pw7kq2", "AES", "priv-Qm3zt8"},
    {"kest-sha256", "SHA-256", "auth-Rt5vn1", "AES-256", "priv-Lw9xd4"},
    {"kest-sha512", "SHA-512", "auth-Hb2cs6", "AES-192", "priv-Jn8fy3"},
};

struct SnmpPoller : ::testing::Test {
    kt::Sandbox sb;
    std::string mapFile = sb.path("/var/Kestwerk/kessnmpd.map");
    std::string confFile = sb.path("/var/Kestwerk/kessnmpd.conf");
    std::string secretFile = sb.path("/var/Kestwerk/community");
    kst::Agents agents{sb, {}, {}};
    kt::Server daemon;

    void SetUp() override
    {
        if (!kst::Agents::available())
            GTEST_SKIP() << kst::kSnmpd << " is not installed (Debian package snmpd)";
        kt::write_file(mapFile, "");
        kst::write_secret(secretFile, kCommunity);
    }

    std::string agent(const std::string &name, const SwitchRows &rows,
                      const std::vector<V3User> &users = {})
    {
        return agents.start(name, rows, users);
    }

    // The configuration line of a v3 switch for the user, its secrets written to files.
    std::string v3_switch(const std::string &address, const V3User &u)
    {
        std::string a = sb.path("/var/Kestwerk/" + u.name + ".auth");
        std::string p = sb.path("/var/Kestwerk/" + u.name + ".priv");
        kst::write_secret(a, u.authPass);
        kst::write_secret(p, u.privPass);
        return address + " v3 " + u.name + " " + u.auth + " " + a + " " + u.priv + " " + p;
    }

    void start(const std::string &conf)
    {
        kt::write_file(confFile, conf);
        daemon = kt::start_server(sb, {kt::bin("kessnmpd"), "--map", mapFile}, Config->snmpSocket);
    }

    int log_count(const std::string &text) { return kst::log_count(sb, text); }
    bool wait_log(const std::string &text, int n = 1, int seconds = 20)
    {
        return kst::wait_log(sb, text, n, seconds);
    }

    void TearDown() override
    {
        // A clean end joins the poller thread, even one waiting on a silent switch.
        if (daemon.running()) {
            EXPECT_EQ(0, daemon.stop());
        }
        std::vector<std::string> secrets = {kCommunity};
        for (const V3User &u : kUsers) {
            secrets.push_back(u.authPass);
            secrets.push_back(u.privPass);
        }
        for (const std::string &secret : secrets) {
            for (const auto &l : sb.log_lines())
                EXPECT_EQ(std::string::npos, l.find(secret)) << "a secret was logged: " << l;
            EXPECT_EQ(std::string::npos, daemon.err().find(secret));
        }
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

    // A port taken as an uplink by its MAC count is said once, not once per round.
    const std::string said = "switch core port 25 (xe-0/1/1) carries 3 MACs, at least "
                             "UPLINK_MAC_THRESHOLD 3: taken as an uplink";
    ASSERT_TRUE(wait_log(said)) << daemon.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(1, log_count(said));
    EXPECT_EQ(0, log_count("switch core port 24 ")) << "a configured uplink is not said";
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
    agents.servers[0].stop();
    kt::write_file(mapFile, "");
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log("kessnmpd.conf: 1 switches", 2)) << daemon.err();
    check({"the kept table", "00:1a:2b:3c:4d:5e", 10, 1, 1, 3, 1003});
}

TEST_F(SnmpPoller, SilentSwitchGivesNetworkErrorAloneAndIsLoggedOnce)
{
    // Open and never read: every request times out.
    kest::UniqueFd silent(kest::udp_open(htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(silent);
    std::string sa = "127.0.0.1:" + std::to_string(kest::udp_local(silent.get()).port);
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
}

TEST_F(SnmpPoller, SilentSwitchesDoNotHoldUpTheOthers)
{
    // Every switch of a round is walked at once: one after another, three silent switches
    // of a minute's timeout each would keep the good one unpolled for three minutes. The
    // open of a v3 switch waits for its engine discovery, so a silent one (listed first
    // here) is opened after the others are walking.
    std::vector<kest::UniqueFd> silent;
    std::vector<std::string> dead;
    for (int i = 0; i < 4; ++i) {
        silent.emplace_back(kest::udp_open(htonl(INADDR_LOOPBACK), 0));
        ASSERT_TRUE(silent.back());
        dead.push_back("127.0.0.1:" + std::to_string(kest::udp_local(silent.back().get()).port));
    }
    SwitchRows q;
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.port(3, 1003, "ge-0/0/3");
    std::string qa = agent("q", q);
    start("POLL 3600\nMAX_AGE 7200\nTIMEOUT_MS 60000\nRETRIES 0\n"
          "SWITCHES deadv3 dead1 dead2 dead3 core\n"
          "SWITCH_deadv3 " +
          v3_switch(dead[0], kUsers[0]) + "\nSWITCH_dead1 " + dead[1] + " v2c " + secretFile +
          "\nSWITCH_dead2 " + dead[2] + " v2c " + secretFile + "\nSWITCH_dead3 " + dead[3] +
          " v2c " + secretFile + "\nSWITCH_core " + qa + " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 1 learned MACs")) << daemon.err();
    check({"the good switch answers", "00:1a:2b:3c:4d:5e", 10, 1, 5, 3, 1003});
    // A clean end would wait for the v3 discovery under way (a minute here).
    daemon.stop(SIGKILL);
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
    agents.servers[0].stop();
    ASSERT_TRUE(wait_log("switch core (" + qa + ") failed", before + 1)) << daemon.err();
    check({"table kept after a failure", "00:1a:2b:3c:4d:5e", 10, 1, 1, 3, 1003});
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    check({"table too old", "00:1a:2b:3c:4d:5e", 10, 4, 0, 0, 0});
}

TEST_F(SnmpPoller, RefusesSecretsOthersCanReadAndWeakOrBadSwitchLines)
{
    const V3User &u = kUsers[0];
    std::string good = v3_switch("127.0.0.1:9", u);
    std::string authFile = sb.path("/var/Kestwerk/" + u.name + ".auth");
    std::string privFile = sb.path("/var/Kestwerk/" + u.name + ".priv");
    std::string shortFile = sb.path("/var/Kestwerk/short");
    kst::write_secret(shortFile, "seven77");
    struct Case {
        const char *what;
        std::string file; // chmod to mode first ("" for none)
        mode_t mode;
        std::string line;
        std::string reason;
    } cases[] = {
        {"community 0644", secretFile, 0644, "127.0.0.1:9 v2c " + secretFile,
         "community file " + secretFile + " refused"},
        {"community 0640", secretFile, 0640, "127.0.0.1:9 v2c " + secretFile, "(mode 0640;"},
        {"community 0604", secretFile, 0604, "127.0.0.1:9 v2c " + secretFile, "(mode 0604;"},
        {"community 0660", secretFile, 0660, "127.0.0.1:9 v2c " + secretFile, "chmod 600 it"},
        {"v3 auth secret 0644", authFile, 0644, good,
         "auth secret file " + authFile +
             " refused: it must be a file of this account that no "
             "one else can read (mode 0644"},
        {"v3 priv secret 0640", privFile, 0640, good, "priv secret file " + privFile + " refused"},
        {"a missing secret file", "", 0, "127.0.0.1:9 v2c " + secretFile + ".gone",
         "community file " + secretFile + ".gone: No such file"},
        {"MD5", "", 0, "127.0.0.1:9 v3 u MD5 " + authFile + " AES " + privFile,
         "auth protocol \"MD5\" is not SHA"},
        {"DES", "", 0, "127.0.0.1:9 v3 u SHA " + authFile + " DES " + privFile,
         "priv protocol \"DES\" is not AES"},
        {"a passphrase under 8 characters", "", 0,
         "127.0.0.1:9 v3 u SHA " + shortFile + " AES " + privFile,
         "a passphrase in " + shortFile + " is shorter than 8 characters"},
        {"v1", "", 0, "127.0.0.1:9 v1 " + secretFile,
         "must be \"ADDRESS:PORT v2c COMMUNITY_FILE\""},
        {"v3 without the priv file", "", 0, "127.0.0.1:9 v3 u SHA " + authFile + " AES",
         "or \"ADDRESS:PORT v3 USER AUTH AUTH_FILE PRIV PRIV_FILE\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &f : {secretFile, authFile, privFile})
            ASSERT_EQ(0, chmod(f.c_str(), 0600));
        if (!c.file.empty()) {
            ASSERT_EQ(0, chmod(c.file.c_str(), c.mode));
        }
        kt::write_file(confFile, "SWITCHES core\nSWITCH_core " + c.line + "\n");
        kt::RunResult r = kt::run({kt::bin("kessnmpd"), "--map", mapFile}, {});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("kessnmpd.conf: SWITCH_core: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(kCommunity));
        EXPECT_EQ(std::string::npos, r.err.find(u.authPass));
    }
    // A reload that meets one keeps the configuration read before.
    ASSERT_EQ(0, chmod(secretFile.c_str(), 0600));
    start("SWITCHES core\nSWITCH_core 127.0.0.1:9 v2c " + secretFile + "\n");
    ASSERT_EQ(0, chmod(secretFile.c_str(), 0644));
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log("kept the configuration read before")) << daemon.err();
    EXPECT_TRUE(daemon.running());
}

TEST_F(SnmpPoller, V3SwitchesAnswerWithEachProtocolAndAWrongPassphraseFails)
{
    SwitchRows q;
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.port(3, 1003, "ge-0/0/3");
    std::vector<V3User> users(std::begin(kUsers), std::end(kUsers));
    std::string qa = agent("v3", q, users);
    // Switches of their own for the wrong passphrases: a switch is one engine, and net-snmp
    // keeps one set of keys per engine and user.
    std::string wp = agent("wrong-priv", q, {kUsers[0]}), wa = agent("wrong-auth", q, {kUsers[0]});
    std::string conf = kHead + "SWITCHES sha sha256 sha512 wrong wrongauth\n";
    conf += "SWITCH_sha " + v3_switch(qa, kUsers[0]) + "\n";
    conf += "SWITCH_sha256 " + v3_switch(qa, kUsers[1]) + "\n";
    conf += "SWITCH_sha512 " + v3_switch(qa, kUsers[2]) + "\n";
    // The first user again, with a priv passphrase the agent does not know.
    std::string wrongPriv = sb.path("/var/Kestwerk/wrong.priv");
    kst::write_secret(wrongPriv, "priv-not-this-one");
    std::string authFile = sb.path("/var/Kestwerk/" + kUsers[0].name + ".auth");
    conf += "SWITCH_wrong " + wp + " v3 " + kUsers[0].name + " SHA " + authFile + " AES " +
            wrongPriv + "\n";
    std::string privFile = sb.path("/var/Kestwerk/" + kUsers[0].name + ".priv");
    conf += "SWITCH_wrongauth " + wa + " v3 " + kUsers[0].name + " SHA " + wrongPriv + " AES " +
            privFile + "\n";
    start(conf);
    for (const char *name : {"sha", "sha256", "sha512"})
        ASSERT_TRUE(wait_log(std::string("switch ") + name + " (" + qa + "): 1 learned MACs"))
            << name << ": " << daemon.err();
    ASSERT_TRUE(wait_log("switch wrong (" + wp +
                         ") failed: no answer (timeout) after the engine "
                         "discovery: check the user's priv protocol and passphrase"))
        << daemon.err();
    ASSERT_TRUE(wait_log("switch wrongauth (" + wa +
                         ") failed: request failed: Authentication "
                         "failure"))
        << daemon.err();
    check({"from the first v3 switch", "00:1a:2b:3c:4d:5e", 10, 1, 1, 3, 1003});

    // The right passphrase after a reload: the keys made from the wrong one are gone.
    kst::write_secret(wrongPriv, kUsers[0].privPass);
    ASSERT_EQ(0, kill(daemon.pid, SIGHUP));
    ASSERT_TRUE(wait_log("switch wrong (" + wp + "): 1 learned MACs")) << daemon.err();
    EXPECT_EQ(1, log_count("switch wrong (" + wp + ") failed"));
}

TEST_F(SnmpPoller, SharedVlanLearningAnswersEveryVlanOfTheFilteringDatabase)
{
    SwitchRows q;
    q.qvlan(100, 5); // VLANs 100 and 101 share filtering database 5
    q.qvlan(101, 5);
    q.qvlan(200, 200);
    q.qfdb("00:1a:2b:3c:4d:5e", 5, 3);
    q.qfdb("00:1a:2b:3c:4d:5f", 200, 4);
    q.qfdb("00:1a:2b:3c:4d:60", 7, 5); // a database without a VLAN row: taken as VLAN 7
    q.port(3, 1003, "ge-0/0/3");
    q.port(4, 1004, "ge-0/0/4");
    q.port(5, 1005, "ge-0/0/5");
    std::string qa = agent("q", q);
    start(kHead + "SWITCHES core\nSWITCH_core " + qa + " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 3 learned MACs")) << daemon.err();
    const Expect cases[] = {
        {"first VLAN of the database", "00:1a:2b:3c:4d:5e", 100, 1, 1, 3, 1003},
        {"second VLAN of the database", "00:1a:2b:3c:4d:5e", 101, 1, 1, 3, 1003},
        {"the database's number is no VLAN here", "00:1a:2b:3c:4d:5e", 5, 2, 0, 0, 0},
        {"a VLAN of another database", "00:1a:2b:3c:4d:5e", 200, 2, 0, 0, 0},
        {"VLAN unknown to the gateway matches any", "00:1a:2b:3c:4d:5e", 0, 1, 1, 3, 1003},
        {"database of one VLAN", "00:1a:2b:3c:4d:5f", 200, 1, 1, 4, 1004},
        {"database without a VLAN row", "00:1a:2b:3c:4d:60", 7, 1, 1, 5, 1005},
        {"database without a VLAN row, other VLAN", "00:1a:2b:3c:4d:60", 100, 2, 0, 0, 0},
    };
    for (const Expect &e : cases)
        check(e);
}

TEST_F(SnmpPoller, AMissStartsOneFreshWalkPerInterval)
{
    SwitchRows q;
    q.qfdb("00:1a:2b:3c:4d:5e", 10, 3);
    q.port(3, 1003, "ge-0/0/3");
    q.port(4, 1004, "ge-0/0/4");
    std::string qa = agent("q", q);
    // No round of its own for an hour: only a miss makes the daemon walk again.
    std::string conf = "POLL 3600\nMAX_AGE 7200\nTIMEOUT_MS 500\nRETRIES 0\nSWITCHES core\n"
                       "SWITCH_core " +
                       qa + " v2c " + secretFile + "\n";
    start(conf); // REFRESH_ON_MISS not set: off
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 1 learned MACs")) << daemon.err();
    SwitchRows learned = q;
    learned.qfdb("02:00:00:00:00:01", 10, 4);
    kt::write_file(agents.rowFiles[0], learned.rows);
    check({"off: a miss stays a miss", "02:00:00:00:00:01", 10, 2, 0, 0, 0});
    daemon.stop();

    kt::write_file(agents.rowFiles[0], q.rows);
    start(conf + "REFRESH_ON_MISS 2\n");
    ASSERT_TRUE(wait_log("switch core (" + qa + "): 1 learned MACs", 2)) << daemon.err();
    kt::write_file(agents.rowFiles[0], learned.rows);
    check({"the fresh walk finds it", "02:00:00:00:00:01", 10, 1, 1, 4, 1004});
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    check({"a walk that does not find it", "02:00:00:00:00:02", 10, 2, 0, 0, 0});
    learned.qfdb("02:00:00:00:00:02", 10, 4);
    kt::write_file(agents.rowFiles[0], learned.rows);
    check({"within the interval: no walk", "02:00:00:00:00:02", 10, 2, 0, 0, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    check({"after the interval", "02:00:00:00:00:02", 10, 1, 1, 4, 1004});
}

TEST_F(SnmpPoller, WalksATableOfTenThousandMacs)
{
    SwitchRows q;
    char mac[18];
    for (int i = 0; i < 10000; ++i) {
        snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        q.qfdb(mac, 10 + i % 3, 1 + i % 40);
    }
    for (int p = 1; p <= 40; ++p)
        q.port(p, 1000 + p, "ge-0/0/" + std::to_string(p));
    std::string qa = agent("big", q);
    start("POLL 3600\nMAX_AGE 7200\nTIMEOUT_MS 5000\nRETRIES 0\nSWITCHES big\nSWITCH_big " + qa +
          " v2c " + secretFile + "\n");
    ASSERT_TRUE(wait_log("switch big (" + qa + "): 10000 learned MACs", 1, 240)) << daemon.err();
    const Expect cases[] = {
        {"the first", "02:00:00:00:00:00", 10, 1, 1, 1, 1001},
        {"one in the middle", "02:00:00:00:13:88", 10 + 5000 % 3, 1, 1, 1 + 5000 % 40,
         1001 + 5000 % 40},
        {"the last", "02:00:00:00:27:0f", 10 + 9999 % 3, 1, 1, 1 + 9999 % 40, 1001 + 9999 % 40},
        {"the last on another VLAN", "02:00:00:00:27:0f", 10 + 9998 % 3, 2, 0, 0, 0},
        {"one past the last", "02:00:00:00:27:10", 10, 2, 0, 0, 0},
    };
    for (const Expect &e : cases)
        check(e);
}

} // namespace
