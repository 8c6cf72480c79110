// The dispatcher's own cases and the registration hooks, asked over a served connection
// as the front end asks them, against the real driver stand-in (and kessnmpd for the
// switch data); every change is checked afterwards in the driver itself.

#include "daemon/daemon.h"
#include "webhooks_fixture.h"

#include <csignal>
#include <memory>

using namespace wht;

namespace {

// Sends requests one at a time to a connection served by a child process, compares the type and
// text of the reply, then reads the driver's entry for the MAC to see what really changed. The
// set-up brings up the driver first and the connection second, and a test that needs a known
// client puts it into the driver with appear before asking. A refused request is expected as type
// -1. SwitchData adds kessnmpd on top of that order. The two tests that count hangups share one
// counter for the whole process.
class Hooks : public DriverFixture {
  protected:
    // Held by pointer so that the connection can be made in SetUp, after the base set-up, and not
    // when the fixture object is constructed.
    std::unique_ptr<ServedConnection> conn;

    void SetUp() override
    {
        DriverFixture::SetUp();
        conn = std::make_unique<ServedConnection>();
    }
    Reply ask(uint32_t type, std::string_view text = {}) { return wht::ask(conn->fd, type, text); }
};

std::string time_text(int64_t t)
{
    char buf[32];
    time_t tt = static_cast<time_t>(t);
    // The return type copies the text into a std::string, so nothing refers to the local buffer
    // once the function is left.
    return tconvert(&tt, buf);
}

bool registered(const std::string &mac) { return entry_of(mac).flags & KEST_FLAG_REGISTERED; }

// ------------------------------------------------------------ S-registration

TEST_F(Hooks, SRegisterRegistersTheClientAndAnswersWithItsEntry)
{
    const std::string mac = "02:00:00:00:01:01";
    // The client appears in room 101 on port 7 and is registered for room 205 and port 9, so the
    // entry can only match below if the request's values replaced the first ones.
    std::string aip = appear(mac, {"--room", "101", "--port", "7"});
    Reply r = ask(SREGISTER, fields({aip, mac, "205", "9", "standard"}));
    ASSERT_EQ(r.type, 200) << r.text;
    KestRegStr e = entry_of(mac);
    EXPECT_TRUE(e.flags & KEST_FLAG_REGISTERED);
    EXPECT_TRUE(e.flags & KEST_FLAG_STANDARD);
    EXPECT_STREQ(e.origRoom, "205");
    EXPECT_EQ(e.origPort, 9u);
    // The expected text is built from the driver's own entry, because the two times depend on when
    // the test runs. The flags are written as a signed decimal number.
    EXPECT_EQ(r.text, "AIP=" + aip + "DELIMRTIME=" + time_text(e.registered) +
                          "DELIMRXTIME=" + time_text(e.regExpires) +
                          "DELIMFLAGS=" + std::to_string(static_cast<int>(e.flags)));
}

TEST_F(Hooks, SRegisterRefusesWhatItCannotCheckAndRegistersNothing)
{
    // The last byte holds a letter on purpose: the same address written with 0A is among the
    // refused cases, which shows that the MACs are compared as text, case included.
    const std::string mac = "02:00:00:00:01:0a";
    std::string aip = appear(mac);
    // The cases follow the order of the checks. An address no client holds fails at the driver
    // lookup, before the MACs are compared, and a missing port is only noticed once the MAC has
    // matched. "Standard" is refused because the service name is matched in lower case.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "Assigned IP not given"},
        {aip, "MAC not given"},
        {fields({aip, ""}), "MAC not given"},
        {fields({"10.0.99.99", mac, "101", "7", "standard"}), "MAC from driver error"},
        {fields({aip, "02:00:00:00:01:0A", "101", "7", "standard"}),
         "Driver MAC does not match given"},
        {fields({aip, "02:00:00:00:01:03", "101", "7", "standard"}),
         "Driver MAC does not match given"},
        {fields({aip, mac, "101"}), "Port not given"},
        {fields({aip, mac, "101", "7"}), "Invalid Registration Service specified"},
        {fields({aip, mac, "101", "7", "Standard"}), "Invalid Registration Service specified"},
        {fields({aip, mac, "101", "7", "gold"}), "Invalid Registration Service specified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Reply r = ask(SREGISTER, c.text);
        EXPECT_EQ(r.type, -1);
        EXPECT_EQ(r.text, "");
        EXPECT_TRUE(sb.log_contains("(kestParseSRegisterStr) " + c.message));
        // Asked after each case and not once at the end, so that the trace names the request that
        // registered the client by mistake.
        EXPECT_FALSE(registered(mac));
    }
}

TEST_F(Hooks, SRegisterTakesServicesByTheirFirstLetters)
{
    // Only the beginning of the service field counts, so "premiumX" is premium. "groupie" is
    // accepted as well, but sets neither service bit: the client is registered and the masked
    // flags are 0.
    struct Case {
        const char *mac, *service;
        uint32_t bit;
    } cases[] = {
        {"02:00:00:00:01:11", "premiumX", KEST_FLAG_PREMIUM},
        {"02:00:00:00:01:12", "standard-plus", KEST_FLAG_STANDARD},
        {"02:00:00:00:01:13", "groupie", 0},
        // A sixth field stays part of the fifth, which still begins with the service.
        {"02:00:00:00:01:14", "standardDELIMextra", KEST_FLAG_STANDARD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.service);
        std::string aip = appear(c.mac);
        EXPECT_EQ(ask(SREGISTER, fields({aip, c.mac, "101", "7", c.service})).type, 200);
        KestRegStr e = entry_of(c.mac);
        EXPECT_TRUE(e.flags & KEST_FLAG_REGISTERED);
        EXPECT_EQ(e.flags & KEST_FLAG_SERVICE_MASK, c.bit);
    }
}

TEST_F(Hooks, SRegisterAtTheUserLimitReportsTheRefusal)
{
    // With a limit of 1, the REGISTER below takes the only place. The second client may still
    // appear and get an address, since only registered users count.
    ASSERT_EQ(kestSetMaxRegUsers(1), 1);
    ASSERT_EQ(ask(REGISTER, fields({"02:00:00:00:01:20", "1", "1", "standard"})).type, 110);
    const std::string mac = "02:00:00:00:01:21";
    std::string aip = appear(mac);
    EXPECT_EQ(ask(SREGISTER, fields({aip, mac, "101", "7", "standard"})).type, -1);
    // The address and MAC of this request are right, so it passes the hook's own checks and the
    // refusal comes from the driver's registration call.
    EXPECT_TRUE(sb.log_contains("(kestParseSRegisterStr) ERROR registering client"));
    EXPECT_FALSE(registered(mac));
}

TEST_F(Hooks, SRegisterWithAGroupTakesAnyMacAndKeepsTheGroup)
{
    const std::string mac = "02:00:00:00:01:31";
    std::string aip = appear(mac);
    // The fields are address, MAC, room, port, group and service. The MAC field has to be there
    // but is not compared with the driver's, and the client is found by its address alone.
    Reply r =
        ask(SREGISTER_VLAN_GROUP, fields({aip, "not-even-a-mac", "301", "4", "5", "premium"}));
    ASSERT_EQ(r.type, 200) << r.text;
    KestRegStr e = entry_of(mac);
    EXPECT_TRUE(e.flags & KEST_FLAG_PREMIUM);
    EXPECT_EQ(e.vlanGroup, 5u);
    EXPECT_EQ(r.text.rfind("AIP=" + aip + "DELIMRTIME=", 0), 0u) << r.text;
}

TEST_F(Hooks, SRegisterWithAGroupNamesItsOwnFailures)
{
    const std::string mac = "02:00:00:00:01:32";
    std::string aip = appear(mac);
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "Assigned IP not given"},
        {aip, "MAC not given"},
        {fields({aip, mac, "301"}), "Port not given"},
        {fields({aip, mac, "301", "4", "5", "silver"}), "Invalid Registration Service specified"},
        {fields({aip, mac, "301", "4", "5"}), "Invalid Registration Service specified"},
        {fields({"10.0.99.99", mac, "301", "4", "5", "standard"}), "ERROR registering client"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ask(SREGISTER_VLAN_GROUP, c.text).type, -1);
        EXPECT_TRUE(sb.log_contains("(kestParseSRegisterVLANGroupStr) " + c.message));
    }
    EXPECT_FALSE(registered(mac));
}

// ---------------------------------------------------- registration, removal

TEST_F(Hooks, RegisterUnregisterAndDisableReachTheDriver)
{
    const std::string mac = "02:00:00:00:02:01";
    std::string aip = appear(mac);
    // REGISTER takes a MAC or an assigned address as its first field. This call uses the MAC and
    // the one after the removal uses the address; both reach the same client.
    Reply r = ask(REGISTER, fields({mac, "410", "3", "premium"}));
    EXPECT_EQ(r.type, 110);
    EXPECT_EQ(r.text, aip);
    EXPECT_TRUE(entry_of(mac).flags & KEST_FLAG_PREMIUM);

    r = ask(UNREGISTER, fields({mac, "410", "3"}));
    EXPECT_EQ(r.type, 100);
    EXPECT_EQ(r.text, "UNREGISTERED");
    EXPECT_FALSE(registered(mac));

    // The client was unregistered just above, so it is registered again to give DISABLE_USER
    // something to undo.
    ASSERT_EQ(ask(REGISTER, fields({aip, "410", "3", "standard"})).type, 110);
    r = ask(DISABLE_USER, aip);
    EXPECT_EQ(r.type, 24);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(registered(mac));
}

TEST_F(Hooks, RegisterOfANewMacGivesItAnAddress)
{
    const std::string mac = "02:00:00:00:02:02";
    // The MAC has not appeared before, so the registration itself has to create the entry and
    // choose the address that the reply carries.
    Reply r = ask(REGISTER, fields({mac, "411", "1", "standard"}));
    ASSERT_EQ(r.type, 110);
    KestRegStr e = entry_of(mac);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its NUL.
    char aip[16];
    EXPECT_EQ(r.text, ipconvert(e.assignedIP, aip));
    EXPECT_TRUE(e.flags & KEST_FLAG_REGISTERED);
}

TEST_F(Hooks, RegisterAndUnregisterRefusalsAreFailures)
{
    const std::string mac = "02:00:00:00:02:03"; // new to the driver, and blocked
    unsigned char bytes[6];
    mtob(mac.c_str(), bytes);
    // The block must be in place before the request: a new MAC would otherwise be given an address
    // and registered, as in the test above.
    ASSERT_EQ(kestBlockMAC(bytes), 1);
    EXPECT_EQ(ask(REGISTER, fields({mac, "1", "1", "standard"})).type, -1);
    EXPECT_EQ(ask(REGISTER, "").type, -1);
    EXPECT_EQ(ask(UNREGISTER, "10.0.99.98").type, -1);
    EXPECT_EQ(ask(DISABLE_USER, "nobody").type, -1);
}

TEST_F(Hooks, OriginalIPTakesAMacAndAnIPInEitherOrder)
{
    const std::string mac = "02:00:00:00:03:01";
    appear(mac);
    EXPECT_EQ(ask(ASSIGN_OIP_AND_MAC, fields({mac, "192.168.5.5"})).type, 170);
    EXPECT_EQ(entry_of(mac).origIP, ip(192, 168, 5, 5));
    EXPECT_EQ(ask(ASSIGN_OIP_AND_MAC, fields({"192.168.5.6", mac})).type, 170);
    EXPECT_EQ(entry_of(mac).origIP, ip(192, 168, 5, 6));

    EXPECT_EQ(ask(ASSIGN_OIP_AND_MAC, mac).type, -1);
    EXPECT_TRUE(sb.log_contains("(kestParseAssignOIPAndMACStr) Need MAC and OIP specified"));
    // The request with only a MAC must leave the address set before it untouched.
    EXPECT_EQ(entry_of(mac).origIP, ip(192, 168, 5, 6));
}

TEST_F(Hooks, TheAssignedIPOfAMacIsBareForOneRequestAndPrefixedForTheOther)
{
    const std::string mac = "02:00:00:00:03:02";
    std::string aip = appear(mac);
    // The three extra fields are ignored, and the answer is the address of the MAC in the first
    // one.
    Reply bare = ask(GET_ASS_FROM_MAC, fields({mac, "x", "y", "z"}));
    EXPECT_EQ(bare.type, 320);
    EXPECT_EQ(bare.text, aip);
    Reply prefixed = ask(SET_ASSIGN_IP_FROM_MAC, mac);
    EXPECT_EQ(prefixed.type, 170);
    EXPECT_EQ(prefixed.text, "AIP=" + aip);
    EXPECT_EQ(ask(GET_ASS_FROM_MAC, "02:00:00:00:03:99").type, -1);
    EXPECT_EQ(ask(SET_ASSIGN_IP_FROM_MAC, "02:00:00:00:03:99").type, -1);
}

TEST_F(Hooks, AssignmentWithRoamingTakesMissingFieldsAsAbsent)
{
    const std::string mac = "02:00:00:00:03:03";
    Reply r = ask(ASSIGN_IP_FROM_PARAMS_WITH_ROAMING, fields({mac, "", "", "192.168.7.7"}));
    ASSERT_EQ(r.type, 170) << r.text;
    KestRegStr e = entry_of(mac);
    ASSERT_NE(e.assignedIP, 0u);
    char aip[16];
    EXPECT_EQ(r.text, std::string("AIP=") + ipconvert(e.assignedIP, aip));
    EXPECT_EQ(e.origIP, ip(192, 168, 7, 7));
    EXPECT_EQ(ask(ASSIGN_IP_FROM_PARAMS_WITH_ROAMING, "00:00:00:00:00:00").type, -1);
}

// ------------------------------------------------------- driver settings

TEST_F(Hooks, DriverSettingsAreReportedFromTheHeader)
{
    Reply r = ask(GET_DRIVER_OPTS);
    EXPECT_EQ(r.type, 130);
    EXPECT_EQ(r.text, "VERSION=4DELIMPURGE=300DELIMMODE=0DELIMEXPIRY=86400DELIMTODGRACE=0DELIM"
                      "UNREG_DHCP_LEASE=600DELIMREG_DHCP_LEASE=3600DELIMEMAILSPERREG=0@");
}

TEST_F(Hooks, DriverSettingsChangeInOrderUntilTheFirstRefusal)
{
    // One field sets the purge time alone. The six settings after it keep their values, as the
    // full text below shows.
    EXPECT_EQ(ask(SET_DRIVER_OPTS, "120").type, 170);
    EXPECT_EQ(ask(GET_DRIVER_OPTS).text,
              "VERSION=4DELIMPURGE=120DELIMMODE=0DELIMEXPIRY=86400DELIMTODGRACE=0DELIM"
              "UNREG_DHCP_LEASE=600DELIMREG_DHCP_LEASE=3600DELIMEMAILSPERREG=0@");

    // The expiry mode is refused: the purge time before it stays, nothing after it is tried.
    Reply r = ask(SET_DRIVER_OPTS, fields({"130", "-1", "500", "5", "700", "7000", "3"}));
    EXPECT_EQ(r.type, -1);
    EXPECT_EQ(ask(GET_DRIVER_OPTS).text,
              "VERSION=4DELIMPURGE=130DELIMMODE=0DELIMEXPIRY=86400DELIMTODGRACE=0DELIM"
              "UNREG_DHCP_LEASE=600DELIMREG_DHCP_LEASE=3600DELIMEMAILSPERREG=0@");

    // All seven fields are accepted and land in the order of the report: purge 140, mode 1, expiry
    // 500, grace 5, leases 700 and 7000, and 3 for the last.
    EXPECT_EQ(ask(SET_DRIVER_OPTS, fields({"140", "1", "500", "5", "700", "7000", "3"})).type, 170);
    EXPECT_EQ(ask(GET_DRIVER_OPTS).text,
              "VERSION=4DELIMPURGE=140DELIMMODE=1DELIMEXPIRY=500DELIMTODGRACE=5DELIM"
              "UNREG_DHCP_LEASE=700DELIMREG_DHCP_LEASE=7000DELIMEMAILSPERREG=3@");
}

TEST_F(Hooks, DriverSettingsOfADriverThatIsDownFail)
{
    // The connection was made while the driver still ran, so it is the request that meets the
    // missing device and has to turn it into a failure reply.
    driver.stop();
    EXPECT_EQ(ask(GET_DRIVER_OPTS).type, -1);
    EXPECT_TRUE(sb.log_contains("(kestGetDriverOpts) error opening /dev/kest"));
    EXPECT_EQ(ask(GET_MAX_USERS).type, -1);
}

// ---------------------------------------------------- daemon configuration

volatile sig_atomic_t hangups = 0;
// The handler touches nothing but a volatile sig_atomic_t, which is what a signal handler may
// write. The counter is not reset between tests, so the test that expects 0 must run before the
// one that expects 1.
void count_hangup(int) { hangups = hangups + 1; }

TEST_F(Hooks, DaemonConfigurationIsSetAndReported)
{
    // Without a handler a SIGHUP would end the test process, and a wrongly sent signal would show
    // up as a crash instead of a count.
    signal(SIGHUP, count_hangup);
    EXPECT_EQ(ask(SET_DAEMON_CONFIG, fields({"/srv/backups", "gw_backup", "600", "4"})).type, 120);
    Reply r = ask(GET_DAEMON_CONFIG);
    EXPECT_EQ(r.type, 150);
    EXPECT_EQ(r.text, "WORKING DIR=/srv/backupsDELIMBASE BACKUP=gw_backupDELIMBACKUP "
                      "FREQUECNY=600DELIMBACKUPS KEPT=4@");
    // A missing field keeps what is in force.
    EXPECT_EQ(ask(SET_DAEMON_CONFIG, "/srv/other").type, 120);
    EXPECT_EQ(ask(GET_DAEMON_CONFIG).text,
              "WORKING DIR=/srv/otherDELIMBASE BACKUP=gw_backupDELIMBACKUP "
              "FREQUECNY=600DELIMBACKUPS KEPT=4@");
    // The test is the connection process's parent, not a daemon: it is not signalled.
    EXPECT_EQ(hangups, 0);
}

TEST_F(Hooks, DaemonConfigurationSignalsTheDaemonThatForkedTheConnection)
{
    signal(SIGHUP, count_hangup);
    // This process stands for the daemon: its pid file names it, as the server's does.
    kt::write_file(sb.path("/var/run/kestrdi.pid"), std::to_string(getpid()) + " 1\n");
    // The pid file has to be written before this request, because the connection's process
    // compares it with its parent when the configuration is set.
    EXPECT_EQ(ask(SET_DAEMON_CONFIG, fields({"/srv/b", "b", "60", "2"})).type, 120);
    // The signal comes from another process and may arrive after the reply, so the test waits up
    // to 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && hangups == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(hangups, 1);
}

// ------------------------------------------------------- users, IDs, NIPs

TEST_F(Hooks, UserCountsComeFromTheDriver)
{
    EXPECT_EQ(ask(GET_MAX_USERS).text, "0");
    ASSERT_EQ(kestSetMaxRegUsers(25), 1);
    Reply max = ask(GET_MAX_USERS);
    EXPECT_EQ(max.type, 270);
    EXPECT_EQ(max.text, "25");
    EXPECT_EQ(ask(GET_NUM_USERS).text, "0");
    // This reply is not looked at: the user count that follows is 1 only if the registration went
    // through.
    ask(REGISTER, fields({"02:00:00:00:04:01", "1", "1", "standard"}));
    Reply num = ask(GET_NUM_USERS);
    EXPECT_EQ(num.type, 280);
    EXPECT_EQ(num.text, "1");
}

TEST_F(Hooks, UserIDsAreReservedAndReleased)
{
    Reply first = ask(RESERVE_UID, "");
    EXPECT_EQ(first.type, 57);
    EXPECT_EQ(first.text, "1") << "an empty field asks for the lowest free ID";
    // 70000 does not fit in 16 bits, and 70000 - 65536 leaves 4464. The calls below use that
    // number to show that it is the one really reserved, refused a second time and free again
    // after its release.
    Reply chosen = ask(RESERVE_UID, fields({"70000", "x", "y"}));
    EXPECT_EQ(chosen.type, 57);
    EXPECT_EQ(chosen.text, "4464") << "cut to 16 bits";
    EXPECT_EQ(ask(RESERVE_UID, "4464").type, -1);
    EXPECT_EQ(ask(UNRESERVE_UID, "4464").type, 58);
    EXPECT_EQ(ask(UNRESERVE_UID, "4464").type, -1);
    EXPECT_EQ(ask(RESERVE_UID, "4464").text, "4464");
}

TEST_F(Hooks, AnAddressIsReservedInARange)
{
    const std::string mac = "02:00:00:00:04:02";
    Reply r = ask(RESERVE_IP, fields({mac, "10.0.0.1", "unroutable"}));
    ASSERT_EQ(r.type, 28);
    KestRegStr e = entry_of(mac);
    char aip[16];
    EXPECT_EQ(r.text, ipconvert(e.assignedIP, aip));
    EXPECT_EQ(ask(RESERVE_IP, fields({mac, "10.9.0.1", "unroutable"})).type, -1);
    EXPECT_EQ(ask(RESERVE_IP, mac).type, -1);
}

TEST_F(Hooks, ClearingAllNIPsSucceeds)
{
    Reply r = ask(CLEAR_ALL_NIPS);
    EXPECT_EQ(r.type, 170);
    EXPECT_EQ(r.text, "");
}

TEST_F(Hooks, ARawEntryIsTheDriversRecordByteForByte)
{
    const std::string mac = "02:00:00:00:04:03";
    std::string aip = appear(mac, {"--vlan", "33"});
    Reply r = ask(GET_RAW_REGISTRATION_ENTRY, aip);
    ASSERT_EQ(r.type, 316);
    KestRegStr e = entry_of(mac);
    // The whole struct is compared, so the entry must not change between the request and the
    // reading of it here. The rest of the payload has to be zero.
    EXPECT_EQ(memcmp(r.packet.udata, &e, sizeof e), 0);
    for (size_t i = sizeof e; i < GUI_UDATA_SIZE; ++i)
        ASSERT_EQ(r.packet.udata[i], 0);
    EXPECT_EQ(ask(GET_RAW_REGISTRATION_ENTRY, "10.0.99.97").type, -1);
}

TEST_F(Hooks, TheActualVlanIsReported)
{
    const std::string mac = "02:00:00:00:04:04";
    appear(mac, {"--vlan", "100"});
    Reply r = ask(GET_ACTUAL_VLAN_ID, mac);
    EXPECT_EQ(r.type, 300);
    EXPECT_EQ(r.text, "VLAN ID=100@");
}

// ------------------------------------------------------------- switch data

class SwitchData : public Hooks {
  protected:
    kt::Server snmp;
    const std::string mac = "02:00:00:00:05:01";
    std::string aip;

    void SetUp() override
    {
        // The base set-up comes first because the map file goes into the sandbox and appear below
        // needs the running driver.
        Hooks::SetUp();
        std::string map = sb.path("/var/Kestwerk/kessnmpd.map");
        // Each line gives MAC, VLAN, switch ID, switch port, physical port and status. The replies
        // show them again: 7, 12 and 3 for the first client. The second line has * for the VLAN
        // and answers a question on VLAN 0.
        kt::write_file(map, "02:00:00:00:05:01 100 7 12 3 SUCCESS\n"
                            "02:00:00:00:05:02 * 8 13 4 NETWORK_ERROR\n");
        snmp = kt::start_server(sb, {kt::bin("kessnmpd"), "--map", map}, Config->snmpSocket);
        // VLAN 100 is the one in the first line of the map, so a lookup with the client's real
        // VLAN finds that line.
        aip = appear(mac, {"--vlan", "100"});
    }
};

TEST_F(SwitchData, ResolveMacCompleteAnswersTheSwitchData)
{
    Reply r = ask(RESOLVE_MAC_COMPLETE, mac);
    EXPECT_EQ(r.type, 12);
    EXPECT_EQ(r.text, "Physical_Port=3 Switch_ID=7 Switch_Port=12 Status=1");
    // A client the driver does not know is asked about on VLAN 0.
    r = ask(RESOLVE_MAC_COMPLETE, "02:00:00:00:05:02");
    // A switch status of NETWORK_ERROR is still a successful reply of type 12. The trouble is told
    // only by Status=4 in the text.
    EXPECT_EQ(r.type, 12);
    EXPECT_EQ(r.text, "Physical_Port=4 Switch_ID=8 Switch_Port=13 Status=4");
    EXPECT_TRUE(sb.log_contains("(kestSetMessageReply) Error determining client vlan id"));
}

TEST_F(SwitchData, NotificationAnswersTheClientAndItsSwitch)
{
    Reply r = ask(NOTIFICATION, fields({aip, "ignored"}));
    EXPECT_EQ(r.type, 22);
    // PORT_ID is the physical port, 3, and switch_port the port on the switch, 12. Swapping the
    // two would give a text that looks right but is not.
    EXPECT_EQ(r.text, "MAC_ADDRESS=" + mac + "DELIMASSIGNED_IP=" + aip +
                          "DELIMSWITCH_ID=7DELIMPORT_ID=3DELIMswitch_port=12@");
    EXPECT_EQ(ask(NOTIFICATION, "10.0.99.96").type, -1);
}

TEST_F(SwitchData, ASwitchDaemonThatIsDownFailsTheRequests)
{
    // The client is still known to the driver, so the failures below come from the switch lookup
    // and not from an unknown MAC or address.
    snmp.stop();
    EXPECT_EQ(ask(RESOLVE_MAC_COMPLETE, mac).type, -1);
    EXPECT_EQ(ask(NOTIFICATION, aip).type, -1);
    EXPECT_TRUE(sb.log_contains("(kestSetMessageReply) error dumping SNMP data"));
    EXPECT_EQ(ask(RESOLVE_MAC_COMPLETE, "not a mac").type, -1);
}

} // namespace
