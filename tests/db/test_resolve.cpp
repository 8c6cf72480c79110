// The resolution requests (10, 26, 27) through the dispatcher, against the driver
// stand-in, the switch-resolution stand-in and the gateway database's port caches.

#include "daemon/daemon.h"
#include "driver/driver.h"
#include "lookups/lookups.h"
#include "platform/kestutil/kestutil.h"
#include "support/pg_test.h"
#include "webhooks/webhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The switch-resolution stand-in's view: a client (MAC, VLAN) on a physical port, with the
// switch's ID and port, and for A the MAC the switch knows it by and a switch MAC.
constexpr const char *SWITCH_MAP =
    "02:00:00:00:00:0a 100 1 12 7 SUCCESS 02:00:00:00:00:aa 0a:0b:0c:0d:0e:0f\n"
    "02:00:00:00:00:0b 0   2 13 9 SUCCESS\n";

class Resolve : public kt::PgTest {
  protected:
    kt::Server driver, snmp;

    void SetUp() override
    {
        kt::PgTest::SetUp();
        if (IsSkipped())
            return;
        kt::RunResult packed =
            kt::run({kt::bin("statepack"), kt::source_path("samples/property.txt")});
        ASSERT_EQ(packed.status, 0) << packed.err;
        kt::write_file(sb.path("/tmp/property.bin"), packed.out);
        driver = kt::start_kesregd(sb, {"--load", sb.path("/tmp/property.bin")});
        kt::write_file(sb.path("/tmp/switch.map"), SWITCH_MAP);
        snmp = kt::start_server(sb, {kt::bin("kessnmpd"), "--map", sb.path("/tmp/switch.map")},
                                sb.path("/var/Kestwerk/kessnmpd.sock"));

        pg.psql(
            "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (100, 12), (200, 21);"
            "INSERT INTO auth_concentrator (auth_concentrator_mac, auth_concentrator_ip, "
            "auth_concentrator_service_location) VALUES ('00:16:3e:00:10:01', '10.10.0.250', 1);"
            "INSERT INTO port_switch_map (psm_auth_concentrator_service_location_id, psm_port_id) "
            "VALUES (1, 31)");
        // The connection process starts with the daemon's VLAN cache.
        update_vlan_port_mapping_cache(0);
        g_MainDebug = 0;
    }

    // A client the driver knows, with its VLAN, flag word 2 and concentrator; its address.
    std::string client(const char *mac, const char *vlan, const char *flags2 = "0",
                       const char *concMAC = nullptr, const char *concIP = nullptr)
    {
        uint32_t aip = 0;
        EXPECT_EQ(kestAssignIPFromParamsWithRoaming(
                      &aip, mac, "00:16:3e:00:00:01", "02:00:00:00:77:01", nullptr, "0", flags2,
                      nullptr, vlan, nullptr, nullptr, nullptr, concMAC, concIP, nullptr),
                  1)
            << mac;
        char text[16];
        return ipconvert(aip, text);
    }

    struct Reply {
        uint32_t type;
        std::string text;
        KestRegWebHooksStr record;
    };
    static Reply ask(uint32_t type, const std::string &text)
    {
        gui_packet running{};
        running.packetnum = htonl(GUI_NO_PACKET_YET);
        GuiPacketPtr request = kest_gui_PackText(type, 0, 0, text);
        GuiPacketPtr reply = kestSetMessageReply(-1, &running, request.get());
        Reply r{};
        r.type = kest::web::packet_type(*reply);
        r.text = reinterpret_cast<const char *>(reply->udata);
        memcpy(&r.record, reply->udata, sizeof r.record);
        return r;
    }
    static std::string resolve10(const std::string &who, const std::string &method)
    {
        Reply r = ask(RESOLVE, who + "DELIM" + method);
        return r.type == 190 ? r.text : "reply " + std::to_string(static_cast<int32_t>(r.type));
    }
    static std::string answer(const std::string &mac, int port, uint32_t flags = 0)
    {
        return "MAC_ADDRESS=" + mac + "DELIMPORT_ID=" + std::to_string(port) +
               "DELIMFLAGS=" + std::to_string(flags);
    }
};

constexpr const char *A = "02:00:00:00:00:0a"; // VLAN 100: switch port 7, cache port 12
constexpr const char *A_SWITCH = "02:00:00:00:00:aa";
constexpr const char *B = "02:00:00:00:00:0b"; // VLAN 0: switch port 9
constexpr const char *C = "02:00:00:00:00:0c"; // VLAN 200: unknown to the switch, cache port 21
constexpr const char *D = "02:00:00:00:00:0d"; // VLAN 300: known to neither

TEST_F(Resolve, EveryMethodAnswersFromItsSource)
{
    client(A, "100");
    client(B, "0");
    client(C, "200");
    client(D, "300");
    struct Case {
        const char *who, *method;
        std::string reply;
    } cases[] = {
        {A, "0", answer(A, 0)},
        {A, "1", answer(A, 12)},
        {A, "2", answer(A_SWITCH, 7)}, // the switch daemon's MAC replaces the entry's
        {A, "3", answer(A, 12)},       // from the cache: the switch daemon is not asked
        {A, "4", answer(A_SWITCH, 7)}, // the switch answers: the cache is not consulted
        {A, "5", answer(A, 0)},        // no concentrator
        {A, "9", answer(A_SWITCH, 7)}, // no such method: as 2
        {A, "-1", answer(A_SWITCH, 7)},
        {A, "", answer(A, 0)}, // no method given reads as 0
        {B, "1", answer(B, 0)},
        {B, "3", answer(B, 9)}, // VLAN 0 goes to the switch daemon
        {B, "4", answer(B, 9)},
        {C, "2", answer(C, 0)}, // the switch daemon has nothing
        {C, "3", answer(C, 21)},
        {C, "4", answer(C, 21)}, // nothing from the switch: the cache
        {D, "3", answer(D, 0)},
        {D, "4", answer(D, 0)},
        {"02:00:00:00:00:99", "2", "reply -1"}, // a client the driver does not know
        {"", "2", "reply -1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(resolve10(c.who, c.method), c.reply) << c.who << " method " << c.method;
    EXPECT_TRUE(sb.log_contains("warning (kescl) Resolving port with NO PORT RESOLUTION method"));
}

TEST_F(Resolve, AClientMarkedUnresolvableIsNeverResolved)
{
    client(A, "100", "32");
    std::string before = kt::read_file(sb.log_file);
    for (const char *method : {"0", "1", "2", "3", "4", "5", "9"})
        EXPECT_EQ(resolve10(A, method), answer(A, 0)) << "method " << method;
    EXPECT_EQ(kt::read_file(sb.log_file), before) << "not even the warning of method 0";

    // Request 27: the entry comes back with port 0 and no switch data.
    std::string aip = client(B, "0", "32");
    Reply r = ask(RESOLVE_IP_TO_NON_OBSOLETE, aip + "DELIM2");
    ASSERT_EQ(r.type, 314u);
    EXPECT_EQ(r.record.currPort, 0u);
    EXPECT_EQ(r.record.switchValue1, 0u);
}

TEST_F(Resolve, AClientBehindAConcentratorIsResolvedThroughItWhateverTheMethod)
{
    client(A, "100", "128", nullptr, "10.10.0.250");           // by IP, the MAC all zero
    client(B, "0", "160", "00:16:3e:00:10:01", "192.0.2.1");   // 0x80 with 0x20: by MAC
    client(C, "200", "128", "00:16:3e:00:10:09", "192.0.2.1"); // an unknown concentrator
    for (const char *method : {"0", "1", "2", "4"}) {
        EXPECT_EQ(resolve10(A, method), answer(A, 31)) << "method " << method;
        EXPECT_EQ(resolve10(B, method), answer(B, 31)) << "method " << method;
        EXPECT_EQ(resolve10(C, method), answer(C, 0)) << "method " << method;
    }
    // The concentrator cache is read afresh for every such resolution.
    pg.psql("UPDATE port_switch_map SET psm_port_id = 70001 WHERE "
            "psm_auth_concentrator_service_location_id = 1");
    EXPECT_EQ(resolve10(A, "2"), answer(A, 70001 & 0xffff));
}

TEST_F(Resolve, TheSwitchDaemonUnreachableIsAnsweredFromTheCacheByMethodFour)
{
    client(A, "100");
    client(B, "0");
    snmp.stop();
    EXPECT_EQ(resolve10(A, "4"), answer(A, 12));
    EXPECT_EQ(resolve10(A, "2"), answer(A, 0));
    EXPECT_EQ(resolve10(B, "4"), answer(B, 0));
    EXPECT_TRUE(sb.log_contains("(getsfd) can't connect to snmp daemon"));
}

TEST_F(Resolve, AVlanAboveTheirRangeFindsNothingInTheCache)
{
    pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (4196, 44)");
    update_vlan_port_mapping_cache(0);
    client(D, "4196");
    EXPECT_EQ(resolve10(D, "1"), answer(D, 0));
}

TEST_F(Resolve, SmartResolutionRepliesWithTheRequestAndTheAssignedAddress)
{
    std::string aip = client(A, "100");
    Reply r = ask(SMART_RESOLVE, std::string(A) + "DELIM3");
    EXPECT_EQ(r.type, 190u);
    EXPECT_EQ(r.text, std::string("MAC_ADDRESS=") + A + "DELIMIP_ADDRESS=" + aip +
                          "DELIMPORT_ID=12DELIMFLAGS=0");
    r = ask(SMART_RESOLVE, aip + "DELIM2");
    EXPECT_EQ(r.text,
              "MAC_ADDRESS=" + aip + "DELIMIP_ADDRESS=" + aip + "DELIMPORT_ID=7DELIMFLAGS=0");
    r = ask(SMART_RESOLVE, "10.99.0.1DELIM2");
    EXPECT_EQ(static_cast<int32_t>(r.type), -1);
    EXPECT_EQ(r.text, "");

    uint32_t ip = 0;
    int port = 0;
    char text[] = "x";
    EXPECT_EQ(kestSmartParseResolveStr(text, nullptr, &port, &ip), -1);
}

TEST_F(Resolve, ResolutionByAddressRepliesWithTheEntryItsPortAndSwitchData)
{
    std::string aip = client(A, "100");
    g_MainDebug = 1;
    Reply r = ask(RESOLVE_IP_TO_NON_OBSOLETE, aip + "DELIM2");
    ASSERT_EQ(r.type, 314u);
    EXPECT_EQ(r.record.currPort, 7u);
    unsigned char switchMAC[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, reported[6];
    ASSERT_EQ(mtob(A_SWITCH, reported), 1);
    EXPECT_EQ(memcmp(r.record.mac, reported, 6), 0) << "the MAC the switch daemon knows";
    EXPECT_EQ(r.record.switchValue1, 1u);
    EXPECT_EQ(r.record.switchValue2, 12u);
    EXPECT_EQ(memcmp(r.record.switchMAC, switchMAC, 6), 0);
    for (const std::string &line :
         {"received RESOLVE_IP_TO_NON_OBSOLETE call [" + aip + "DELIM2]",
          "(kestParseResolveIPToNonObsolete) dstr[" + aip + "DELIM2]",
          "(kestParseResolveIPToNonObsolete) aip[" + aip + "], res method[2]",
          std::string("(kestParseResolveIPToNonObsolete) mac_address=[") + A + "]",
          std::string("(kest_resolve_port) mac[") + A + "], res_method[2]",
          std::string("(kestParseResolveIPToNonObsolete) kest_resolve_port with res_method[2]"),
          std::string("(kestParseResolveIPToNonObsolete) kest_resolve_port ret[7]"),
          std::string("(kestParseResolveIPToNonObsolete) return TRUE"),
          std::string("kestParseResolveIPToNonObsolete returned [1]")})
        EXPECT_TRUE(sb.log_contains("err " + line)) << line;

    r = ask(RESOLVE_IP_TO_NON_OBSOLETE, aip + "DELIM1");
    EXPECT_EQ(r.record.currPort, 12u);
    EXPECT_EQ(r.record.switchValue1, 0u) << "only the switch daemon fills the switch data";
    r = ask(RESOLVE_IP_TO_NON_OBSOLETE, aip + "DELIM0");
    EXPECT_EQ(r.type, 314u);
    EXPECT_EQ(r.record.currPort, 0u);

    // An address the driver does not know fails, and the reply still carries a record.
    r = ask(RESOLVE_IP_TO_NON_OBSOLETE, "10.99.0.1DELIM2");
    EXPECT_EQ(static_cast<int32_t>(r.type), -1);
    KestRegWebHooksStr zero{};
    EXPECT_EQ(memcmp(&r.record, &zero, sizeof zero), 0);
}

} // namespace
