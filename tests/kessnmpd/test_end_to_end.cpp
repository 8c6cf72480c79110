// The clients of the switch resolution, answered from a switch that kessnmpd polls (a real
// snmpd agent, SNMPv3): the web hooks RESOLVE_MAC_COMPLETE (12), NOTIFICATION (22) and
// RESOLVE (10) as keshook sends them, and the access layer's switch-port lookup.

#include "platform/kessnmpd/kestswitch.h"
#include "tests/kessnmpd/snmp_agent.h"
#include "tests/webhooks/webhooks_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wht::fields;

const char *const kClient = "02:00:00:00:05:01";
const char *const kStranger = "02:00:00:00:05:02"; // known to the driver, on no switch

// Runs kessnmpd against one snmpd agent whose rows put kClient on bridge port 3 and nothing on
// kStranger. SetUp works in dependency order: the agent's address and the secret files go into the
// configuration, the daemon reads that when it starts, and the clients appear only once the first
// walk is logged.
class PolledSwitch : public wht::SocketFixture {
  protected:
    kst::Agents agents{sb, {}, {}};
    kt::Server snmp;
    std::string aip, strangerAip;

    void SetUp() override
    {
        // Checked before the base SetUp, so a host without snmpd skips before any of the fixture's
        // servers are set up.
        if (!kst::Agents::available())
            GTEST_SKIP() << kst::kSnmpd << " is not installed (Debian package snmpd)";
        SocketFixture::SetUp();
        kst::SwitchRows rows;
        // VLAN 100 learns into filtering database 100, so the entries below answer for the VLAN on
        // which both clients appear.
        rows.qvlan(100, 100);
        rows.qfdb(kClient, 100, 3);
        rows.qfdb("02:00:00:00:09:09", 100, 24); // the uplink, with the gateway behind it
        // Bridge port 3 has ifIndex 1003: answers give the first as the switch port and the second
        // as the physical port.
        rows.port(3, 1003, "ge-0/0/3");
        rows.port(24, 1024, "xe-0/1/0");
        const kst::V3User user{"kest-e2e", "SHA-256", "auth-Zp4ke9", "AES", "priv-Wc6ua1"};
        std::string address = agents.start("floor1", rows, {user});
        std::string authFile = sb.path("/var/Kestwerk/floor1.auth");
        std::string privFile = sb.path("/var/Kestwerk/floor1.priv");
        kst::write_secret(authFile, user.authPass);
        kst::write_secret(privFile, user.privPass);
        kt::write_file(sb.path("/var/Kestwerk/kessnmpd.conf"),
                       "POLL 60\nTIMEOUT_MS 1000\nRETRIES 0\nSWITCHES floor1\nSWITCH_floor1 " +
                           address + " v3 kest-e2e SHA-256 " + authFile + " AES " + privFile +
                           "\nUPLINKS_floor1 24\n");
        std::string map = sb.path("/var/Kestwerk/kessnmpd.map");
        // An empty map overrides nothing, so every answer below has to come from the polled
        // switch.
        kt::write_file(map, "");
        snmp = kt::start_server(sb, {kt::bin("kessnmpd"), "--map", map}, Config->snmpSocket);
        // The count is 2 because the MAC on uplink port 24 is counted as learned too, though an
        // uplink does not place a client. Without this wait a hook could ask before the first
        // table is in.
        ASSERT_TRUE(kst::wait_log(sb, "switch floor1 (" + address + "): 2 learned MACs"))
            << snmp.err();
        aip = kt::appear(kClient, {"--vlan", "100"});
        strangerAip = kt::appear(kStranger, {"--vlan", "100"});
    }

    kt::RunResult hook(const std::vector<std::string> &args)
    {
        kt::RunResult r = keshook(args);
        // Exit status 2 is taken as no answer at all; the result is still returned, so the
        // caller's own checks run and show the output.
        EXPECT_NE(2, r.status) << "no answer: " << r.err;
        return r;
    }
};

TEST_F(PolledSwitch, WebHooksAnswerFromThePolledSwitch)
{
    kt::RunResult r = hook({"RESOLVE_MAC_COMPLETE", kClient});
    EXPECT_EQ(0, r.status) << r.err;
    // Switch_ID is the switch's place in SWITCHES, counted from 1, and Status=1 means found.
    EXPECT_NE(std::string::npos,
              r.out.find("type=12 more=0 packetnum=0\nPhysical_Port=1003 Switch_ID=1 "
                         "Switch_Port=3 Status=1"))
        << r.out;

    r = hook({"NOTIFICATION", aip, "ignored"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("MAC_ADDRESS=" + std::string(kClient) + "DELIMASSIGNED_IP=" + aip +
                         "DELIMSWITCH_ID=1DELIMPORT_ID=1003DELIMswitch_port=3@"))
        << r.out;

    // Method 2: the switch-resolution daemon only.
    r = hook({"RESOLVE", kClient, "2"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("type=190 more=0 packetnum=0\nMAC_ADDRESS=" +
                                            std::string(kClient) + "DELIMPORT_ID=1003DELIMFLAGS="))
        << r.out;

    // A client on no switch: the switch data says so; its port is 0.
    r = hook({"RESOLVE_MAC_COMPLETE", kStranger});
    EXPECT_NE(std::string::npos, r.out.find("Physical_Port=0 Switch_ID=0 Switch_Port=0 Status=2"))
        << r.out;
    r = hook({"RESOLVE", kStranger, "2"});
    EXPECT_NE(std::string::npos, r.out.find("DELIMPORT_ID=0DELIMFLAGS=")) << r.out;
}

TEST_F(PolledSwitch, SwitchPortLookupOfTheAccessLayerAnswersFromThePolledSwitch)
{
    kest::SwitchData sd{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, kestDumpSNMPData(kClient, &sd));
    // A successful lookup prints nothing; only the failing one below writes to standard output.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, sd.status);
    EXPECT_EQ(1u, sd.switchId);
    EXPECT_EQ(3u, sd.switchPort);
    EXPECT_EQ(1003u, sd.physicalPort);

    // Asked by its address, as an operator may.
    sd = {};
    // sd was cleared first, so the 1003 checked next cannot be left over from the lookup by MAC.
    EXPECT_EQ(1, kestDumpSNMPData(aip.c_str(), &sd));
    EXPECT_EQ(1003u, sd.physicalPort);

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, kestDumpSNMPData(kStranger, &sd));
    EXPECT_EQ("ERROR:  Resolving the MAC with SNMP\nSNMP Return Code = FAILED\n",
              testing::internal::GetCapturedStdout());
}

} // namespace
