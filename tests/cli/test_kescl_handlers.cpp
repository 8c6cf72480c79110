// kescl's command handlers against kesregd: what each command changes in the driver,
// what it prints, and the exact message and status of every refusal.

#include "cli_fixture.h"

#include <ctime>
#include <string>
#include <vector>

namespace {

using clit::ip;
using clit::Kescl;

// Used where only part of the output is fixed. An empty part is found in every text, so a check
// with one would pass whatever was printed.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Some tests compare this text with what kescl prints, for instance the reply to -f, so its
// spelling (lower case, colons, two digits per byte) has to be the one kescl writes.
const std::string kMac = "02:00:00:00:01:01";

// Replaces the placeholders M and J of a case by the client's MAC and assigned IP.
std::vector<std::string> fill(std::vector<std::string> args, const std::string &aip)
{
    // Only an argument that is exactly "M" or "J" is replaced, so the options -M and -J pass
    // through unchanged. A value that must reach kescl as a bare M or J cannot be written in a
    // case table. The vector is a copy, which leaves the constant tables as they are.
    for (std::string &a : args) {
        if (a == "M")
            a = kMac;
        else if (a == "J")
            a = aip;
    }
    return args;
}

// ------------------------------------------------------------------------- refusals

// Every refusal for a missing or malformed parameter: its message on standard error,
// status 1, nothing on standard output and no change to the driver's state.
TEST_F(Kescl, RefusedCommandsSayWhyAndLeaveTheDriverAlone)
{
    // The client is registered before anything is refused, so that J has an address to stand for
    // and the driver holds an entry that a wrongly accepted command could alter.
    std::string aip = registered(kMac);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each row must fail on its own, for the one reason its message gives. Rows of the same
    // command leave out or spoil a different parameter, which also pins the order of the checks:
    // --setnipexp with a readable --timestr but no address complains about the address, and with
    // an address but no time it complains about the time.
    const Case cases[] = {
        {{"--assign_orig_ip", "-M", "M"}, "MAC (-M) and oIP (--oip) parameters MUST be set.\n"},
        {{"--status"}, "MAC or aIP and MASK parameters MUST be set.\n"},
        {{"--status", "-J", "J"}, "MAC or aIP and MASK parameters MUST be set.\n"},
        {{"--setperm"}, "MAC or aIP or oIP parameters MUST be set.\n"},
        {{"--unsetperm", "--oip", "10.0.0.1"}, "MAC or aIP or oIP parameters MUST be set.\n"},
        {{"--delete"}, "MAC or aIP or room or port parameters MUST be set.\n"},
        {{"--delete", "--port", "3"},
         "MAC or aIP or room parameters MUST be set: the port alone does not name the entry to "
         "delete.\n"},
        {{"--reserveip", "-M", "M", "--range_startip", "10.0.0.10"},
         "reserveip: Specify -M <client mac>, --range_startip <range start ip>, --range_type "
         "[unroutable|routable|maintenance]\n"},
        {{"--reserveuid", "--uid", "65536"}, "Parameter --uid must be between 0 and 65535.\n"},
        {{"--reassign_ip"}, "MAC or aIP parameters MUST be set.\n"},
        {{"--reassign_mac", "-M", "M"}, "oldmac and newmac parameters MUST be set.\n"},
        {{"--reassign_mac", "--newmac", "02:00:00:00:01:02"},
         "oldmac and newmac parameters MUST be set.\n"},
        {{"--setflag", "-Y", "4"}, "MAC or AIP parameter MUST be set.\n"},
        {{"--setflag", "-J", "J"}, "flag parameter MUST not equal 0.\n"},
        {{"--unsetflag3", "-Y", "4"}, "MAC or AIP parameter MUST be set.\n"},
        {{"--setoip", "-M", "M"}, "OIP not specified!\n"},
        {{"--setiip", "-M", "M"}, "NIP not specified!\n"},
        {{"--setnip", "-J", "J"}, "NIP not specified!\n"},
        {{"--setnippri"}, "MAC or AIP parameter MUST be set.\n"},
        {{"--setnipexp", "-M", "M"}, "Time parameter (--timestr) MUST be set.\n"},
        {{"--setnipexp", "--timestr", "2030-01-01 10:00"}, "MAC or AIP parameter MUST be set.\n"},
        {{"--setnipexp", "-M", "M", "--timestr", "tomorrow"},
         "Time parameter (--timestr) is not a date and time, e.g. \"2026-12-18 14:03:05\".\n"},
        {{"--setqid", "-M", "M"}, "QID parameter must be set.\n"},
        {{"--setqid", "--qid", "5"}, "MAC or AIP parameter MUST be set.\n"},
        {{"--set_entry_vlan_id", "--entry_vlan_id", "5"}, "MAC or aIP parameters MUST be set.\n"},
        {{"--set_entry_vlan_id", "-M", "M"}, "VLAN parameter (--entry_vlan_id) MUST be set.\n"},
        {{"--reset_candidate_counter"}, "MAC or aIP parameters MUST be set.\n"},
        {{"--setcounterelement", "--counter", "0"}, "One of MAC or aIP MUST be set.\n"},
        {{"--setcounterelement", "-M", "M", "--counter", "0"},
         "Both the counter and new counter value must be specified\n"},
        {{"--set_range_relay_mac", "--range_startip", "10.0.0.10", "--range_endip", "10.0.0.250"},
         "(kest_set_range_relay_mac)NULL parameter recieved.\n"},
        {{"--set_range_vlan_id", "--range_startip", "10.0.0.10", "--vlan", "3"},
         "Range parameters --range_startip and --range_endip MUST be set.\n"},
        {{"--inccounter"}, "One of MAC or aIP MUST be set.\n"},
        {{"--inccounter", "-M", "M"}, "Counter array with increment offsets must be specified\n"},
        {{"--deccounter", "-J", "J"}, "Counter array with decrement offsets must be specified\n"},
        {{"--setregexpiry"}, "One of MAC (-M) or AIP (-J) must be specified\n"},
        {{"--setregexpiry", "-M", "M"}, "Must specify registration expiry time\n"},
        {{"--setregexpiry", "-M", "M", "--timestr", "2040-01-01 00:00:00"},
         "Registration expiry time must lie between 1901-12-13 and 2038-01-19.\n"},
        {{"--getregentry"}, "One of MAC (-M) or AIP (-J) must be specified\n"},
        {{"--unregister", "--room", "1"}, "MAC or aIP parameters MUST be set.\n"},
        {{"--register", "-T", "standard"}, "MAC or aIP parameters MUST be set.\n"},
        {{"--register", "-M", "M"}, "Type of Service parameter MUST be set.\n"},
        {{"--register", "-M", "M", "-T", "gold"},
         "Type of Service parameter is NOT valid (standard or premium)\n"},
        {{"--register", "-M", "M", "-T", "standardX"},
         "Type of Service parameter is NOT valid (standard or premium)\n"},
        {{"--register", "-M", "M", "-T", "standard", "--group", "65536"},
         "Parameter --group must be between 0 and 65535.\n"},
        {{"--setcroom", "-M", "M", "--room", "5", "--port", "3"},
         "One of MAC, aIP, room or port parameters MUST be set.\n"},
        {{"--unsetcurr", "-M", "M"}, "MAC or aIP and room or port parameters MUST be set.\n"},
        {{"--unsetcurr", "--room", "5"}, "MAC or aIP and room or port parameters MUST be set.\n"},
        {{"--setoroom", "--port", "5"}, "MAC or IP and room or port parameters MUST be set.\n"},
        {{"--setoroom", "-J", "J"}, "MAC or IP and room or port parameters MUST be set.\n"},
        {{"--block"}, "MACIP or room or port parameters MUST be set.\n"},
        {{"--unblock"}, "MAC or aIP or room or port parameters MUST be set.\n"},
        {{"--permmac", "-M", "M"}, "aIP parameter MUST be set.\n"},
        {{"--permmac", "-J", "J"}, "MAC parameter (-M) MUST be set.\n"},
        {{"--blockmac"}, "MAC parameter (-M) MUST be set.\n"},
        {{"--unblockmac"}, "MAC parameter (-M) MUST be set.\n"},
        {{"--blockmac", "-M", "10.0.0.10"},
         "MAC parameter (-M) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n"},
        {{"--set_vlan_roaming_group_id", "--group", "5"}, "aIP parameter (-J) MUST be set.\n"},
        {{"--add_vlan_to_roaming_group", "--group", "5", "--vlan", "70000"},
         "Parameter --vlan must be between 0 and 65535.\n"},
        {{"--is_ip_upgradeable"}, "aIP parameter (-J) MUST be set.\n"},
        {{"--accept_range", "--range_netmask", "255.255.0.0"},
         "Range network parameter (--range_network) MUST be set.\n"},
        {{"--deny_range", "--range_network", "10.1.0.0"},
         "Range netmask parameter (--range_netmask) MUST be set.\n"},
        {{"--unfilter_range", "--range_network", "10.1.0", "--range_netmask", "255.255.0.0"},
         "Range network parameter (--range_network) is not a dotted IPv4 address.\n"},
        {{"--deny_range", "--range_network", "10.1.0.0", "--range_netmask", "all"},
         "Range netmask parameter (--range_netmask) is not a dotted IPv4 address.\n"},
        {{"--gen_reg_nl", "-M", "M", "-J", "J", "-T", "gold"},
         "MAC, AIP, standard|premium all required\n"},
        {{"--gen_reg_nl", "-M", "", "-J", "J", "-T", "standard"},
         "MAC, AIP, standard|premium all required\n"},
        {{"--gen_reg_nl", "-M", "M", "-J", "10.0.0", "-T", "standard"},
         "aIP parameter (-J) is not a dotted IPv4 address.\n"},
        {{"--gen_unreg_nl", "-M", "M"}, "MAC and AIP required\n"},
        // Malformed addresses are refused before they reach the driver as zeros.
        {{"--getregentry", "-M", "not-a-mac"},
         "MAC parameter (-M) is neither a MAC address nor a dotted IPv4 address.\n"},
        {{"--status", "-J", "10.0.0.300", "-A", "4"},
         "aIP parameter (-J) is not a dotted IPv4 address.\n"},
        {{"--setoip", "-M", "M", "--oip", "10.0.0"},
         "oIP parameter (--oip) is not a dotted IPv4 address.\n"},
        {{"--setnip", "-M", "M", "--nip", "nip"},
         "NIP parameter (--nip) is not a dotted IPv4 address.\n"},
        {{"--reassign_mac", "-M", "M", "--newmac", "02:00:00:00:01"},
         "New MAC parameter (--newmac) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n"},
        {{"--set_range_relay_mac", "--range_startip", "10.0.0.10", "--range_endip", "10.0.0.250",
          "--range_relay_mac", "relay"},
         "Relay MAC parameter (--range_relay_mac) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n"},
        {{"--set_range_vlan_id", "--range_startip", "10.0.0.10", "--range_endip", "x", "--vlan",
          "3"},
         "Range parameter (--range_endip) is not a dotted IPv4 address.\n"},
        {{"--set_vlan_roaming_group_id", "-J", "10.0.0", "--group", "5"},
         "aIP parameter (-J) is not a dotted IPv4 address.\n"},
        {{"--setflag", "-M", "M", "-J", "10.0.0.300", "-Y", "256"},
         "aIP parameter (-J) is not a dotted IPv4 address.\n"},
        {{"--reserveip", "-M", "M", "--range_startip", "start", "--range_type", "routable"},
         "Range parameter (--range_startip) is not a dotted IPv4 address.\n"},
        {{"--assign_orig_ip", "-M", "M", "--oip", "10.0"},
         "oIP parameter (--oip) is not a dotted IPv4 address.\n"},
    };
    // Taken after the registration and before the first row, so the entry made above is part of
    // what must stay the same.
    const std::string before = state();
    for (const Case &c : cases) {
        kt::RunResult r = kescl(fill(c.args, aip));
        // The label names only the command, and several rows share one, so the expected message in
        // the failure output is what tells them apart. These checks do not stop the loop, and one
        // run reports every row that differs.
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
    // The whole state is compared once, after all rows. A difference here means that some row
    // changed the driver but not which one; to find it, move the comparison into the loop.
    EXPECT_EQ(state(), before);
}

// A malformed address is refused only where the command hands it to its operation: one
// it ignores (beside -M for a command keyed MAC first, or of another command) changes
// nothing of what the command does.
TEST_F(Kescl, AnAddressTheCommandDoesNotHandOnIsIgnored)
{
    std::string aip = registered(kMac);
    struct Case {
        std::vector<std::string> args;
        // A plain function pointer, so the lambdas in the table cannot capture anything, aip
        // included; they see only the entry passed to them. A null pointer marks a row for which
        // the exit status and the absence of a complaint are the whole check.
        bool (*holds)(const KestRegStr &);
    };
    // Every row pairs a malformed address with parameters that are enough without it. Where -M and
    // a bad -J stand together, the MAC names the entry; the later rows give addresses to commands
    // that take none. The --status row needs the registered entry to carry flag 0x4.
    const Case cases[] = {
        {{"--status", "-M", "M", "-J", "", "-A", "4"}, nullptr},
        {{"--getregentry", "-M", "M", "-J", "10.0.0.300"}, nullptr},
        {{"--setqid", "-M", "M", "-J", "10.0.0.300", "--qid", "5"},
         [](const KestRegStr &e) { return e.qid == 5; }},
        {{"--setcroom", "-M", "M", "-J", "bogus", "--room", "5", "--port", "3"},
         [](const KestRegStr &e) { return std::string(e.currRoom) == "5" && e.currPort == 3; }},
        {{"--setregexpiry", "-M", "M", "-J", "x", "--oip", "y", "--timestr", "2030-01-02 03:04:05"},
         [](const KestRegStr &e) { return e.regExpires > 0; }},
        {{"--showblockedmacs", "-J", "10.0.0.300"}, nullptr},
        {{"--ismaster", "--oip", "x"}, nullptr},
        {{"--health", "-M", "nonsense", "--nip", "n", "--newmac", "m"}, nullptr},
    };
    for (const Case &c : cases) {
        kt::RunResult r = kescl(fill(c.args, aip));
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        // A zero status alone would miss a command that succeeds but still grumbles about the
        // ignored address. The two fragments cover both wordings of the address refusals: "is not
        // a dotted IPv4 address" or "is not a MAC address", and "is neither a MAC address nor a
        // dotted IPv4 address".
        EXPECT_EQ(r.err.find("is not a"), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("is neither"), std::string::npos) << c.args[0] << ": " << r.err;
        if (c.holds) {
            // The entry is dereferenced without a check, which relies on no row deleting it or
            // giving it another IP address. Keep that in mind when adding rows.
            EXPECT_TRUE(c.holds(*entry(aip))) << c.args[0];
        }
    }
    // The values a command does hand on stay refused when malformed: see
    // RefusedCommandsSayWhyAndLeaveTheDriverAlone.
}

// This query differs from the other refusals in that it writes to both streams: the answer "No" on
// standard output, so that a caller reading words still gets one, and the reason on standard
// error. The address is unreadable because 300 does not fit in an octet, whose largest value is
// 255.
TEST_F(Kescl, UpgradeableQueryWithAnUnreadableAddressAnswersNo)
{
    registered(kMac);
    kt::RunResult r = kescl({"--is_ip_upgradeable", "-J", "10.2.0.300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "No\n");
    EXPECT_EQ(r.err,
              "aIP parameter (-J) is not a dotted IPv4 address; the answer is for 0.0.0.0.\n");
}

// Tests both sides of a boundary one second wide. An expiry equal to the current second is
// accepted with a duration of 0, while one second earlier is refused and must leave the NIP fields
// alone. As kescl reads the clock itself, the test can only judge a try in which the clock did not
// move on.
TEST_F(Kescl, NIPExpiryInThePastIsRefusedAndNowIsTaken)
{
    std::string aip = registered(kMac);
    auto text_of = [](time_t t) {
        // The text has 19 characters and a terminating null, so 32 bytes are enough. It is written
        // in local time because kescl reads --timestr as local time; both processes therefore need
        // the same time zone.
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", localtime(&t));
        return std::string(text);
    };
    // "Now" is the second the run starts in: a pair of runs that stayed in one second
    // of the clock gives the boundary.
    for (int tries = 0; tries < 50; tries++) {
        // A try that left its second has already set the entry's NIP start: the past
        // expiry must leave whatever it holds.
        std::optional<KestRegStr> before = entry(aip);
        // The clock is read before the first run and again after the second. If both readings
        // agree, both runs fell within this second: with a reading of 1000, kescl saw 999 as past
        // and 1000 as the present. If they differ, the results prove nothing and the try is
        // repeated, up to 50 times.
        time_t now = time(nullptr);
        kt::RunResult past = kescl({"--setnipexp", "-M", kMac, "--timestr", text_of(now - 1)});
        // Read between the two runs on purpose, since the second run sets nipStart and nipDuration
        // and would hide whether the refused one had touched them.
        std::optional<KestRegStr> untouched = entry(aip);
        kt::RunResult atNow = kescl({"--setnipexp", "-M", kMac, "--timestr", text_of(now)});
        if (time(nullptr) != now)
            continue;
        EXPECT_EQ(past.status, 1);
        EXPECT_EQ(past.err, "NIP expiry time is in the past: give a time from now on.\n");
        EXPECT_EQ(untouched->nipDuration, before->nipDuration) << "the past expiry sent nothing";
        EXPECT_EQ(untouched->nipStart, before->nipStart);
        EXPECT_EQ(atNow.status, 0) << atNow.err;
        std::optional<KestRegStr> e = entry(aip);
        // The expiry is kept as a start and a duration in seconds. The start is the moment of the
        // command, and the duration is the expiry minus that start, here now - now = 0.
        EXPECT_EQ(e->nipStart, static_cast<int64_t>(now));
        EXPECT_EQ(e->nipDuration, 0u);
        return;
    }
    // Reached only when every try crossed into a new second, because a try that can be judged
    // returns from inside the loop, whether its checks passed or not.
    FAIL() << "no pair of runs stayed within one second";
}

// ------------------------------------------------------------- entry attributes

TEST_F(Kescl, AttributeCommandsChangeTheNamedEntry)
{
    // One entry serves the whole table, so each row finds what the earlier ones left behind.
    std::string aip = registered(kMac);
    struct Case {
        std::vector<std::string> args;
        bool (*holds)(const KestRegStr &);
        const char *what;
    };
    const Case cases[] = {
        {{"--setflag", "-J", "J", "-Y", "256"},
         [](const KestRegStr &e) { return (e.flags & 256) != 0; },
         "flags"},
        {{"--setflag2", "-M", "M", "-Y", "16"},
         [](const KestRegStr &e) { return e.flags2 == 16; },
         "flags2"},
        {{"--setflag3", "-M", "M", "-J", "J", "-Y", "48"},
         [](const KestRegStr &e) { return e.flags3 == 48; },
         "flags3"},
        {{"--unsetflag3", "-M", "M", "-Y", "16"},
         [](const KestRegStr &e) { return e.flags3 == 32; },
         "flags3 cleared"},
        {{"--unsetflag", "-J", "J", "-Y", "256"},
         [](const KestRegStr &e) { return (e.flags & 256) == 0; },
         "flags cleared"},
        {{"--setoip", "-M", "M", "--oip", "192.168.5.5"},
         [](const KestRegStr &e) { return e.origIP == ip(192, 168, 5, 5); },
         "origIP"},
        {{"--setnip", "-J", "J", "--nip", "172.16.0.9"},
         [](const KestRegStr &e) { return e.nip == ip(172, 16, 0, 9); },
         "nip"},
        {{"--setnippri", "-M", "M", "--nippri", "300"},
         [](const KestRegStr &e) { return e.nipPri == 44; },
         "nipPri"},
        {{"--setqid", "-M", "M", "--qid", "77"},
         [](const KestRegStr &e) { return e.qid == 77; },
         "qid"},
        {{"--set_entry_vlan_id", "-J", "J", "--entry_vlan_id", "120"},
         [](const KestRegStr &e) { return e.vlan == 120; },
         "vlan"},
        {{"-o", "-M", "M", "--room", "202", "--port", "7"},
         [](const KestRegStr &e) { return std::string(e.origRoom) == "202" && e.origPort == 7; },
         "origRoom"},
        {{"-c", "-M", "M", "-J", "J", "--room", "303", "--port", "9"},
         [](const KestRegStr &e) { return std::string(e.currRoom) == "303" && e.currPort == 9; },
         "currRoom"},
        {{"--setcounterelement", "-M", "M", "--counter", "1", "--int_value", "5"},
         [](const KestRegStr &e) { return e.counters[0] == 0 && e.counters[1] == 5; },
         "counter 1"},
        {{"--inccounter", "-J", "J", "--counters", "2/3"},
         [](const KestRegStr &e) { return e.counters[0] == 2 && e.counters[1] == 8; },
         "counters up"},
        {{"--deccounter", "-M", "M", "--counters", "0/1"},
         [](const KestRegStr &e) { return e.counters[0] == 2 && e.counters[1] == 7; },
         "counters down"},
        {{"-!", "-M", "M"},
         [](const KestRegStr &e) { return (e.flags & KEST_FLAG_PERMANENT) != 0; },
         "permanent"},
        {{"-*", "-J", "J"},
         [](const KestRegStr &e) { return (e.flags & KEST_FLAG_PERMANENT) == 0; },
         "not permanent"},
        {{"-b", "-M", "M"},
         [](const KestRegStr &e) { return (e.flags & KEST_FLAG_BLOCKED) != 0; },
         "blocked"},
        {{"-n", "-J", "J"},
         [](const KestRegStr &e) { return (e.flags & KEST_FLAG_BLOCKED) == 0; },
         "unblocked"},
        {{"--assign_orig_ip", "-M", "M", "--oip", "J"},
         [](const KestRegStr &e) { return e.origIP == e.assignedIP; },
         "origIP = assignedIP"},
    };
    for (const Case &c : cases) {
        kt::RunResult r = kescl(fill(c.args, aip));
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out << r.err;
        // The entry is looked up by MAC here and by IP address elsewhere; the fixture's entry()
        // takes either. A missing entry ends the test, since the check below dereferences it and
        // the later rows build on it.
        std::optional<KestRegStr> e = entry(kMac);
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_TRUE(c.holds(*e)) << c.what;
    }
}

// Bit 4 is chosen because a registered entry already has it in flag word 1. A command that cleared
// the wrong word would therefore show at once, which a bit that is unset in word 1 would not
// reveal. The assertion on word 1 before the clearing guards that precondition.
TEST_F(Kescl, UnsetFlag2ClearsTheBitInFlagWordTwoOnly)
{
    std::string aip = registered(kMac);
    ASSERT_EQ(kescl({"--setflag2", "-J", aip, "-Y", "4"}).status, 0);
    ASSERT_EQ(entry(aip)->flags & 4u, 4u) << "registered entries carry 0x4 in flag word 1";
    ASSERT_EQ(kescl({"--unsetflag2", "-J", aip, "-Y", "4"}).status, 0);
    EXPECT_EQ(entry(aip)->flags2, 0u);
    EXPECT_EQ(entry(aip)->flags & 4u, 4u);
}

TEST_F(Kescl, ExpiryTimesAreLocalDatesAndTimes)
{
    std::string aip = registered(kMac);
    ASSERT_EQ(kescl({"--setregexpiry", "-J", aip, "--timestr", "2030-01-02 03:04:05"}).status, 0);
    // The expected time is built field by field, independently of any date parser. tm_year counts
    // from 1900, so 130 is 2030, and tm_mon counts from 0, so 0 is January. The value -1 in
    // tm_isdst lets mktime decide whether daylight saving time applies; a fixed 0 could be an hour
    // off in some zones.
    struct tm tm {};
    tm.tm_year = 130;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    EXPECT_EQ(entry(aip)->regExpires, static_cast<int64_t>(mktime(&tm)));

    // An hour ahead, so the stored duration should be about 3600. It comes out slightly smaller,
    // and the start slightly later, if the clock ticks before kescl reads it: a run two seconds
    // later gives 3598. Hence the tolerance of three seconds on both fields.
    time_t later = time(nullptr) + 3600;
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", localtime(&later));
    ASSERT_EQ(kescl({"--setnipexp", "-M", kMac, "--timestr", text}).status, 0);
    std::optional<KestRegStr> e = entry(aip);
    EXPECT_NEAR(static_cast<double>(e->nipDuration), 3600.0, 3.0);
    EXPECT_NEAR(static_cast<double>(e->nipStart), static_cast<double>(later - 3600), 3.0);
}

TEST_F(Kescl, SetIIPAlwaysReportsTheMissingInterfaceIP)
{
    std::string aip = registered(kMac);
    // The first element spells out its type because the element type of the list is deduced from
    // it; the second can then be plain braces. The two rows name the entry by MAC and by IP
    // address, and the second adds --oip to show that another address option does not stand in for
    // the missing one.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--setiip", "-M", kMac},
                                                 {"--setiip", "-J", aip, "--oip", "10.0.0.1"}}) {
        kt::RunResult r = kescl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "NIP not specified!\n");
    }
}

// ------------------------------------------------------------ entry lifecycle

TEST_F(Kescl, ARegistrationLivesAndEnds)
{
    // The test issues the registration itself, so it starts with appear() and not with
    // registered(), and takes from it the address that the entry is checked under.
    std::string aip = appear(kMac);
    kt::RunResult r = kescl({"-r", "-M", kMac, "-T", "premium", "--room", "101", "--port", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::optional<KestRegStr> e = entry(aip);
    ASSERT_TRUE(e.has_value());
    // The mask 0x3004 picks out three bits: 0x2000, 0x1000 and 0x4. A premium registration must
    // set 0x2000 and 0x4 and leave 0x1000 clear, so comparing with 0x2004 checks the two set bits
    // and the clear one together.
    EXPECT_EQ(e->flags & 0x3004u, 0x2004u);
    EXPECT_STREQ(e->origRoom, "101");
    EXPECT_EQ(e->origPort, 3u);

    // The status answers through the exit status alone.
    struct Probe {
        const char *mask;
        int status;
    };
    // The status is 0 only if the entry has every bit of the mask. With 0x2004 set, 4 passes, 8196
    // (which is 0x2004) passes, and 6 (4 + 2) fails because bit 2 is missing. A mask of 0 demands
    // no bit and passes for an entry that exists; the check after the loop shows that it still
    // fails for one that does not.
    for (Probe p : {Probe{"4", 0}, Probe{"8196", 0}, Probe{"6", 1}, Probe{"0", 0}}) {
        r = kescl({"-s", "-J", aip, "-A", p.mask});
        EXPECT_EQ(r.status, p.status) << p.mask;
        EXPECT_EQ(r.out + r.err, "") << p.mask;
    }
    EXPECT_EQ(kescl({"-s", "-J", "10.0.0.249", "-A", "0"}).status, 1) << "no such entry";

    // The two lookups are inverses: -a turns a MAC into its IP address and -f turns an IP address
    // into its MAC. Each prints the bare value and a newline, which scripts can read directly.
    EXPECT_EQ(kescl({"-a", kMac}).out, aip + "\n");
    EXPECT_EQ(kescl({"-f", aip}).out, kMac + "\n");
    EXPECT_EQ(kescl({"-f", "10.0.0.249"}).status, 1);

    r = kescl({"--getregentry", "-J", aip});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, kMac));

    ASSERT_EQ(kescl({"-u", "-J", aip}).status, 0);
    // Unregistering clears all three registration bits but keeps the entry, which is why it can
    // still be dereferenced here. Only the deletion below makes entry() come back empty.
    EXPECT_EQ(entry(aip)->flags & 0x3004u, 0u);
    // Unregistering a client that is not registered does nothing and succeeds.
    EXPECT_EQ(kescl({"-u", "-M", kMac}).status, 0);

    ASSERT_EQ(kescl({"-d", "-M", kMac}).status, 0);
    EXPECT_FALSE(entry(aip).has_value());
    r = kescl({"--getregentry", "-M", kMac});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to get registration entry\n");
}

// Without -M or -J the request names the entries by room and port alone.
TEST_F(Kescl, BlockByRoomAloneBlocksTheEntriesOfThatRoom)
{
    std::string aip = appear(kMac);
    // The room and port are given at registration because the commands below find the entry by
    // them. Without them the block would match nothing and fail like the one for room 999.
    ASSERT_EQ(
        kescl({"--register", "-M", kMac, "-T", "standard", "--room", "101", "--port", "4"}).status,
        0);
    kt::RunResult r = kescl({"-V", "--block", "--room", "101"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With -V the request is traced on standard error even though the command succeeds, so a
    // non-empty r.err is no sign of failure here. The trace shows that the room reached the
    // request, and standard output stays empty.
    EXPECT_NE(r.err.find("(kestBlock) ROOM= 101"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(entry(aip).has_value());
    EXPECT_NE(entry(aip)->flags & 0x1u, 0u) << "blocked";
    EXPECT_EQ(kescl({"--unblock", "--room", "101", "--port", "4"}).status, 0);
    EXPECT_EQ(entry(aip)->flags & 0x1u, 0u) << "unblocked by room and port";
    // A block that matches no entry is reported as a failure, so a caller can notice a mistyped
    // room.
    EXPECT_EQ(kescl({"--block", "--room", "999"}).status, 1) << "no entry in room 999";
}

TEST_F(Kescl, ReassignmentsPrintAndMoveTheEntry)
{
    std::string aip = registered(kMac);
    kt::RunResult r = kescl({"-k", "-M", kMac});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    std::string now = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(entry(now).has_value()) << now;

    ASSERT_EQ(kescl({"-z", "-M", kMac, "--newmac", "02:00:00:00:01:09"}).status, 0);
    // Both lookups are needed: the old MAC must be gone and the new one present. Checking only the
    // new one would also accept a copy of the entry.
    EXPECT_FALSE(entry(kMac).has_value());
    EXPECT_TRUE(entry("02:00:00:00:01:09").has_value());
}

TEST_F(Kescl, PermMacNamesTheEntryByItsMac)
{
    std::string aip = registered(kMac);
    kt::RunResult r = kescl({"--permmac", "-M", kMac, "-J", aip});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(entry(aip)->flags & KEST_FLAG_PERMANENT, 0u);
}

TEST_F(Kescl, CounterRefusalsNameTheRefusedCounter)
{
    registered(kMac);
    // Counters are numbered from 0 by their position in the slash-separated list, so in 0/7 the
    // offending 7 belongs to counter 1. The refusal appears on both streams in different wording,
    // and only the text on standard output repeats the value.
    kt::RunResult r = kescl({"--deccounter", "-M", kMac, "--counters", "0/7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(
        r.out, "Failed to decrement counters; value supplied for counter 1 (7) is invalid\n"))
        << r.out;
    EXPECT_TRUE(
        contains(r.err, "Failed to decrement counters; invalid value specified for counter 1"))
        << r.err;
    // The message on standard error ends without a newline, and this check keeps it that way, so
    // it matters to anything that joins or compares the output.
    EXPECT_NE(r.err.back(), '\n');
    // An element that is not a number is a different refusal from a number the driver rejects: it
    // quotes the whole list and names no counter.
    r = kescl({"--inccounter", "-M", kMac, "--counters", "1/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Invalid counters array (1/x) supplied\n"));
}

// ------------------------------------------------------------ reservations, master

TEST_F(Kescl, ReservationsPrintWhatTheDriverReserved)
{
    // With --uid 0 the driver picks a number itself, so the test cannot know it beforehand and
    // reads it from the output. That number is then used for both releases.
    kt::RunResult r = kescl({"--reserveuid", "--uid", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    int uid = std::stoi(r.out);
    EXPECT_GT(uid, 0);
    // std::stoi stops at the first character that is not a digit, so "12abc" would also give 12.
    // Turning the number back into text and comparing the whole output shows that nothing else was
    // printed.
    EXPECT_EQ(r.out, std::to_string(uid) + "\n");
    r = kescl({"--unreserveuid", "--uid", std::to_string(uid)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Released\n");
    // Releasing the same number a second time has to fail, which shows that the first release took
    // effect in the driver and did not merely print its word.
    r = kescl({"--unreserveuid", "--uid", std::to_string(uid)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Not Released\n");

    r = kescl(
        {"--reserveip", "-M", kMac, "--range_startip", "10.0.0.10", "--range_type", "routable"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Which address is handed out is up to the driver, so only its bounds are checked. The
    // addresses are compared as integers, which works when the first octet is the most
    // significant, both here and in ip().
    uint32_t reserved = kestUTIL_inet_addr(r.out.substr(0, r.out.size() - 1).c_str());
    EXPECT_GE(reserved, ip(10, 0, 0, 10));
    EXPECT_LE(reserved, ip(10, 0, 0, 250));
    // A pool the driver does not have: an empty line.
    r = kescl(
        {"--reserveip", "-M", kMac, "--range_startip", "10.9.0.1", "--range_type", "routable"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
}

// The status tells whether the question could be answered, not what the answer is: "No" comes with
// status 0, and only "Unknown" comes with 1. The halt has to be the last change, because after it
// the role can no longer be asked for.
TEST_F(Kescl, ClusterMasterRoleIsToldInWords)
{
    kt::RunResult r = kescl({"--ismaster"});
    EXPECT_EQ(r.out, "No\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(kescl({"--setmaster"}).status, 0);
    EXPECT_EQ(kescl({"--ismaster"}).out, "Yes\n");
    ASSERT_EQ(kescl({"--unsetmaster"}).status, 0);
    EXPECT_EQ(kescl({"--ismaster"}).out, "No\n");
    ASSERT_EQ(kescl({"--halt"}).status, 0);
    r = kescl({"--ismaster"});
    EXPECT_EQ(r.out, "Unknown\n");
    EXPECT_EQ(r.status, 1);
}

// ----------------------------------------------------------- MACs and ranges

TEST_F(Kescl, BlockedMacsAreListedAndReleased)
{
    EXPECT_EQ(kescl({"--showblockedmacs"}).out, "");
    ASSERT_EQ(kescl({"--blockmac", "-M", "02:00:00:00:0a:01"}).status, 0);
    ASSERT_EQ(kescl({"--blockmac", "-M", "02:00:00:00:0a:02"}).status, 0);
    kt::RunResult r = kescl({"--showblockedmacs"});
    EXPECT_EQ(r.status, 0);
    // With two addresses in the list the test does not depend on their order and looks for each
    // line separately. Once a single address is left, the output is compared as a whole, which
    // also proves that the released one is gone.
    EXPECT_TRUE(contains(r.out, "02:00:00:00:0a:01\n"));
    EXPECT_TRUE(contains(r.out, "02:00:00:00:0a:02\n"));
    ASSERT_EQ(kescl({"--unblockmac", "-M", "02:00:00:00:0a:01"}).status, 0);
    EXPECT_EQ(kescl({"--showblockedmacs"}).out, "02:00:00:00:0a:02\n");
    ASSERT_EQ(kescl({"--unblockallmacs"}).status, 0);
    EXPECT_EQ(kescl({"--showblockedmacs"}).out, "");
}

TEST_F(Kescl, MacFilteringTakesOneRangeOfBytes)
{
    // The limits are read as hexadecimal, with or without 0x: 1FF is 511 and so above 0xFF, and -1
    // lies below 0. The accepted pair 0x0a and 0x20 is printed back as [a,20], without prefix or
    // leading zero. All these messages go to standard error, even on success.
    kt::RunResult r = kescl({"--setmacfiltering", "--minmacs", "10", "--maxmacs", "1FF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Hex values must be between 0x0 and 0xFF.\nMAC Ranges Not Updated\n");
    r = kescl({"--setmacfiltering", "--minmacs", "-1", "--maxmacs", "20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Hex values must be between 0x0 and 0xFF.\nMAC Ranges Not Updated\n");
    r = kescl({"--setmacfiltering", "--minmacs", "0x0a", "--maxmacs", "0x20"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "MAC Ranges Updated\nAllowing MAC Range: [a,20]\n");
    r = kescl({"--getmacfiltering"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Allowing MAC Range: [a,20]\n");
    // A refused update still lists what is in force.
    r = kescl({"--setmacfiltering", "--minmacs", "100", "--maxmacs", "1"});
    // The minimum of 100 is hexadecimal too, so it is 256, the first value beyond the limit of
    // 0xFF. The earlier refusals printed no range because none was in force yet; here [a,20] is,
    // and it must survive the refused update.
    EXPECT_EQ(r.err, "Hex values must be between 0x0 and 0xFF.\nMAC Ranges Not Updated\nAllowing "
                     "MAC Range: [a,20]\n");
    ASSERT_EQ(kescl({"--stopmacfiltering"}).status, 0);
    EXPECT_EQ(kescl({"--getmacfiltering"}).err, "");
}

TEST_F(Kescl, RangeFiltersShowTheListBeforeAndAfter)
{
    kt::RunResult r = kescl({"--show_filtered_ranges"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = kescl({"--deny_range", "--range_network", "10.1.0.0", "--range_netmask", "255.255.0.0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole text is compared, blank lines included. Nothing follows the "Previous" heading
    // because no filter exists yet, and the rule appears only under "New", which shows that the
    // list is fetched again after the change.
    EXPECT_EQ(r.out, "\n\nPrevious Range Filtering:\n\n"
                     "\nOperation Succeeded\n\n"
                     "\n\nNew Range Filtering:\n\n"
                     "Deny: \t10.1.0.0\t255.255.0.0\n");
    ASSERT_EQ(kescl({"--accept_range", "--range_network", "192.168.0.0", "--range_netmask",
                     "255.255.255.0"})
                  .status,
              0);
    // Comparing the complete output also fixes the order of the two rules. Removing the deny rule
    // below must then leave exactly the accept line.
    EXPECT_EQ(kescl({"--show_filtered_ranges"}).out,
              "Deny: \t10.1.0.0\t255.255.0.0\nAccept: \t192.168.0.0\t255.255.255.0\n");
    ASSERT_EQ(
        kescl({"--unfilter_range", "--range_network", "10.1.0.0", "--range_netmask", "255.255.0.0"})
            .status,
        0);
    EXPECT_EQ(kescl({"--show_filtered_ranges"}).out, "Accept: \t192.168.0.0\t255.255.255.0\n");
    r = kescl(
        {"--unfilter_range", "--range_network", "10.1.0.0", "--range_netmask", "255.255.0.0"});
    // The rule was removed just before, so a second removal matches nothing and must fail. Only
    // the verdict is searched for, as the output holds more than that line.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "\nOperation Failed, check current filtering rules\n\n"));
    ASSERT_EQ(kescl({"--unfilter_all_ranges"}).status, 0);
    EXPECT_EQ(kescl({"--show_filtered_ranges"}).out, "");
}

// The first range record of the driver's state stream.
KestAddrRangeStr first_range(const std::string &stream)
{
    // The record is zeroed first, so a stream too short to hold a range gives zeros instead of
    // reading past its end. The bytes are copied out because a position inside a string need not
    // be aligned for the struct. The header's range count is not consulted, so a caller has to
    // know that the driver has a range.
    KestAddrRangeStr r{};
    if (stream.size() >= sizeof(KestDriverHeader) + sizeof r)
        memcpy(&r, stream.data() + sizeof(KestDriverHeader), sizeof r);
    return r;
}

TEST_F(Kescl, RangeCommandsChangeTheNumberedRange)
{
    struct Case {
        std::vector<std::string> args;
        // A pointer to a member lets one table check different fields of the range record. It fits
        // only fields of type uint32_t; routerMAC is an array of bytes and is therefore checked
        // separately at the end.
        uint32_t KestAddrRangeStr::*field;
        uint32_t value;
    };
    // Only the first row gives --range_number; the others that leave it out must still act on
    // range 0, the one that first_range reads. The VLAN row names the range by its two end
    // addresses instead. The unregistered spread row also passes --lease_time 1, which that
    // command has to ignore.
    const Case cases[] = {
        {{"--set_range_reg_lease_time", "--lease_time", "7200", "--range_number", "0"},
         &KestAddrRangeStr::regLease,
         7200},
        {{"--set_range_reg_lease_time_spread", "--lease_time_spread", "40"},
         &KestAddrRangeStr::regLeaseSpread,
         40},
        {{"--set_range_unreg_lease_time", "--lease_time", "90"}, &KestAddrRangeStr::unregLease, 90},
        {{"--set_range_unreg_lease_time_spread", "--lease_time_spread", "7", "--lease_time", "1"},
         &KestAddrRangeStr::unregLeaseSpread,
         7},
        {{"--set_range_vlan_id", "--range_startip", "10.0.0.10", "--range_endip", "10.0.0.250",
          "--vlan", "300"},
         &KestAddrRangeStr::vlan,
         300},
    };
    for (const Case &c : cases) {
        kt::RunResult r = kescl(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
        EXPECT_EQ(first_range(state()).*c.field, c.value) << c.args[0];
    }
    // The other lease values stay as they were.
    KestAddrRangeStr r = first_range(state());
    EXPECT_EQ(r.regLease, 7200u);
    // The value is still 90 and not 1, although the spread command after it was given --lease_time
    // 1.
    EXPECT_EQ(r.unregLease, 90u);
    EXPECT_EQ(
        kescl({"--set_range_reg_lease_time", "--lease_time", "5", "--range_number", "3"}).status,
        1);

    ASSERT_EQ(kescl({"--set_range_relay_mac", "--range_startip", "10.0.0.10", "--range_endip",
                     "10.0.0.250", "--range_relay_mac", "02:aa:bb:cc:dd:ee"})
                  .status,
              0);
    // The bytes are compared in the order in which the address is written, so 02 is the first byte
    // of routerMAC.
    const uint8_t relay[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(memcmp(first_range(state()).routerMAC, relay, 6), 0);
}

// The VLAN roaming groups of the driver's state stream.
std::vector<KestVlanRoamingGroupStr> groups(const std::string &stream)
{
    std::vector<KestVlanRoamingGroupStr> out;
    KestDriverHeader h{};
    // A stream without a full header yields no groups, so the copy below never reads past the end.
    if (stream.size() < sizeof h)
        return out;
    memcpy(&h, stream.data(), sizeof h);
    // The groups follow the header and all address ranges, so their offset depends on the number
    // of ranges: with two ranges it is the size of the header plus twice the size of a range
    // record.
    size_t at = sizeof h + static_cast<size_t>(h.nranges) * sizeof(KestAddrRangeStr);
    // Two limits apply: the count in the header and the bytes that are really there. If the header
    // announces three groups but the stream ends after two, two are returned, so callers check the
    // size before they index.
    for (int i = 0; i < h.nvlangroups && at + sizeof(KestVlanRoamingGroupStr) <= stream.size();
         i++) {
        KestVlanRoamingGroupStr g;
        memcpy(&g, stream.data() + at, sizeof g);
        out.push_back(g);
        at += sizeof g;
    }
    return out;
}

TEST_F(Kescl, RoamingGroupsAreAddedFilledAndRemoved)
{
    ASSERT_EQ(kescl({"--add_vlan_roaming_group", "--group", "5"}).status, 0);
    ASSERT_EQ(kescl({"--add_vlan_roaming_group", "--group", "6"}).status, 0);
    ASSERT_EQ(kescl({"--add_vlan_to_roaming_group", "--group", "5", "--vlan", "120"}).status, 0);
    ASSERT_EQ(kescl({"--add_vlan_to_roaming_group", "--group", "5", "--vlan", "121"}).status, 0);
    std::vector<KestVlanRoamingGroupStr> g = groups(state());
    // Stops the test if a group is missing, since the lines below index the vector. The groups are
    // expected in the order in which they were added, 5 before 6.
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].groupId, 5);
    ASSERT_EQ(g[0].count, 2);
    EXPECT_EQ(g[0].vlans[0], 120);
    EXPECT_EQ(g[0].vlans[1], 121);

    ASSERT_EQ(kescl({"--del_vlan_from_roaming_group", "--group", "5", "--vlan", "120"}).status, 0);
    g = groups(state());
    ASSERT_EQ(g[0].count, 1);
    // When 120 is taken out, 121 moves to index 0, so the list has no gap and its first count
    // elements are the valid ones.
    EXPECT_EQ(g[0].vlans[0], 121);
    ASSERT_EQ(kescl({"--clear_vlan_roaming_group", "--group", "5"}).status, 0);
    // Clearing group 5 empties it but keeps it in the list, whereas deleting group 6 removes the
    // record. That leaves one group, and group 5 can still be assigned to the entry further down.
    EXPECT_EQ(groups(state())[0].count, 0);
    ASSERT_EQ(kescl({"--del_vlan_roaming_group", "--group", "6"}).status, 0);
    EXPECT_EQ(groups(state()).size(), 1u);

    std::string aip = registered(kMac);
    ASSERT_EQ(kescl({"--set_vlan_roaming_group_id", "-J", aip, "--group", "5"}).status, 0);
    EXPECT_EQ(entry(aip)->vlanGroup, 5);

    // This option differs from the one used for group 5 by a single letter: the singular form
    // empties one group, the plural form removes them all.
    ASSERT_EQ(kescl({"--clear_vlan_roaming_groups"}).status, 0);
    EXPECT_EQ(groups(state()).size(), 0u);
}

TEST_F(Kescl, UpgradeableQueryAnswersInWords)
{
    std::string aip = registered(kMac);
    kt::RunResult r = kescl({"--is_ip_upgradeable", "-J", aip});
    EXPECT_EQ(r.out, r.status == 0 ? "Yes\n" : "No\n");
    r = kescl({"--is_ip_upgradeable", "-J", "10.200.0.1"});
    EXPECT_EQ(r.out, "No\n");
    EXPECT_EQ(r.status, 1);
}

// Only the exit status is checked; the test does not listen for the events themselves.
TEST_F(Kescl, NetlinkEventsNeedBothAddresses)
{
    std::string aip = registered(kMac);
    EXPECT_EQ(kescl({"--gen_reg_nl", "-M", kMac, "-J", aip, "-T", "standard"}).status, 0);
    EXPECT_EQ(kescl({"--gen_unreg_nl", "-M", kMac, "-J", aip}).status, 0);
}

// ------------------------------------------------------------------- bad input

// Texts of any length and any bytes in the text options: a message or a refusal, a
// status of 0 or 1, never a crash.
TEST_F(Kescl, TextsOfAnyLengthOrBytesNeverCrash)
{
    std::string aip = registered(kMac);
    // Starts at 1 because a zero byte would end a command-line argument. The result holds the
    // other 255 byte values once each, including control characters and bytes that are not valid
    // UTF-8.
    std::string bytes;
    for (int c = 1; c < 256; c++)
        bytes += static_cast<char>(c);
    // The texts aim at different mistakes: a length beyond fixed buffers, unusual bytes, a number
    // too large for any integer type, and conversions that would act if the text were used as a
    // printf format. The first length also has to stay under Linux's limit of 128 KiB for one
    // argument, and the last command passes its text 16 times, about 1.6 million bytes.
    const std::string texts[] = {std::string(100000, 'A'), bytes, std::string(5000, '9'),
                                 "%s%n%x%s%s", ""};
    const std::vector<std::vector<std::string>> commands = {
        {"--register", "-J", "J", "-T", "standard", "--room", "T", "--port", "T"},
        {"--setoroom", "-M", "M", "--room", "T", "--port", "T"},
        {"--setcroom", "-M", "M", "-J", "J", "--room", "T", "--port", "T"},
        {"--block", "--room", "T"},
        {"--status", "-J", "J", "-A", "T"},
        {"--setcounterelement", "-M", "M", "--counter", "T", "--int_value", "T"},
        {"--inccounter", "-M", "M", "--counters", "T"},
        {"--setregexpiry", "-M", "M", "--timestr", "T"},
        {"--setnippri", "-M", "M", "--nippri", "T"},
        {"--set_entry_vlan_id", "-M", "M", "--entry_vlan_id", "T"},
        {"--setmacfiltering", "--minmacs", "T", "--maxmacs", "T"},
        {"--reserveip", "-M", "M", "--range_startip", "10.0.0.10", "--range_type", "T"},
        {"--register", "-M", "M", "-T", "T"},
        {"--getregentry", "-M", "T"},
        {"--getregentry", "-J", "T"},
        {"-e",
         "T",
         "-P",
         "T",
         "-O",
         "T",
         "-m",
         "T",
         "-D",
         "T",
         "--nodynmac",
         "T",
         "--ipsecnat",
         "T",
         "--ipsecdebug",
         "T",
         "--scheddebug",
         "T",
         "--emailsperreg",
         "T",
         "--unregonvlanchange",
         "T",
         "--default_unreg_dhcp_lease",
         "T",
         "--default_reg_dhcp_lease",
         "T",
         "-a",
         "T",
         "-f",
         "T",
         "-E",
         "T"},
    };
    for (const std::string &t : texts) {
        for (const auto &cmd : commands) {
            // M and J are filled in before T, so a text is never itself taken for one of those
            // placeholders. As with them, only a whole argument "T" is replaced, and the option -T
            // stays as it is.
            std::vector<std::string> args = fill(cmd, aip);
            for (std::string &a : args)
                if (a == "T")
                    a = t;
            kt::RunResult r = kescl(args);
            // Whether a text is accepted differs between commands, so either status will do. The
            // label gives the length of the text instead of the text itself, and the error output
            // is cut, to keep a failure readable.
            EXPECT_TRUE(r.status == 0 || r.status == 1)
                << cmd[0] << " with a text of " << t.size() << " bytes: status " << r.status << "\n"
                << r.err.substr(0, 300);
            // In a sanitized build a memory error shows here even when the status hides it.
            EXPECT_FALSE(contains(r.err, "Sanitizer")) << cmd[0] << "\n" << r.err.substr(0, 2000);
            // The undefined behaviour sanitizer words its reports "runtime error" and by default
            // lets the program go on, so the exit status can look normal. The check for
            // "Sanitizer" above covers reports that carry a tool's name, such as AddressSanitizer.
            EXPECT_FALSE(contains(r.err, "runtime error")) << cmd[0] << "\n"
                                                           << r.err.substr(0, 2000);
        }
    }
    // The driver still answers.
    EXPECT_EQ(kescl({"-v"}).out, "4\n");
}

} // namespace
