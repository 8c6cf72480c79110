// kescl's start-up: usage texts, the order in which options act, the precedence of
// commands, the exit status, and errors in the command line.

#include "cli_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clit::Kescl;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// --------------------------------------------------------------------- usage texts

TEST(KesclUsage, NoArgumentPrintsTheShortUsageNamingTheDaemon)
{
    kt::Sandbox sb;
    kt::RunResult r = kt::run({kt::bin("kescl")});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, including the two tabs before the last newline.
    EXPECT_EQ(r.out, "usage: kestrdi [option ...] [other-arguments ...]\n"
                     "Try 'kestrdi --help' for more information.\t\t\n");
    EXPECT_EQ(r.err, "");
}

TEST(KesclUsage, HelpPrintsTheSectionsInOrderAndEndsWithTheClosingNote)
{
    kt::Sandbox sb;
    kt::RunResult r = kt::run({kt::bin("kescl"), "-h"});
    ASSERT_EQ(r.status, 0);
    // A backward search that starts at position 0 can match only there, so a result of 0 means
    // that the text begins with this line.
    EXPECT_EQ(r.out.rfind("usage: kescl [option ...] [other-arguments ...]\n", 0), 0u);
    const char *headings[] = {"\nGENERAL OPTIONS:\n", "\nI/O OPTIONS:\n", "\nDRIVER OPTIONS:\n",
                              "\nCLIENT OPTIONS:\n", "\nPARAMETERS:\n"};
    size_t at = 0;
    for (const char *h : headings) {
        // The search starts at the previous heading, so a section printed too early is not found
        // and the test stops there.
        size_t found = r.out.find(h, at);
        ASSERT_NE(found, std::string::npos) << h;
        at = found;
    }
    EXPECT_TRUE(
        contains(r.out, "\n-B, --backup              dump driver to stdout unless -F specified\n"));
    EXPECT_TRUE(contains(
        r.out, "\n-R, --restore             load driver from stdin unless -F specified\n"));
    // -5 prints a bare 0 when no limit is set: the help says so.
    EXPECT_TRUE(contains(
        r.out,
        "\n-5, --maxusers            print the maximum of registered users (0: no limit set)\n"));
    EXPECT_TRUE(contains(r.out, "run kescl in daemon mode"));
    EXPECT_TRUE(contains(r.out, "set driver debug mode on (1) or off (0)"));
    // The closing words take 24 characters with their newline. The five headings found above
    // already make the text longer than that, so the subtraction cannot wrap below zero.
    size_t end = r.out.size() - std::string("be scanned for options.\n").size();
    EXPECT_EQ(r.out.substr(end), "be scanned for options.\n");
    EXPECT_TRUE(
        contains(r.out, "\nA double-dash (`--') indicates that the rest of the line is not to\n"));
}

// Lines the long text must show, each under its section and before the next quoted one.
TEST(KesclUsage, HelpListsTheDriverAndClientOptionsInTheirOrder)
{
    kt::Sandbox sb;
    kt::RunResult r = kt::run({kt::bin("kescl"), "--help"});
    ASSERT_EQ(r.status, 0);
    // Each list begins with its section's heading and ends with the text that closes the section.
    // An entry printed under a later section would move the search past that closing text, which
    // would then not be found. The trailing space in names such as "--setnip " keeps them from
    // matching a longer name such as --setnippri.
    const std::vector<std::vector<std::string>> orders = {
        {"DRIVER OPTIONS:",
         "-v, --version",
         "-5, --maxusers",
         "-6, --numusers",
         "-p, --purge",
         "-H, --halt",
         "-I, --init",
         "-7, --setnocandidates",
         "-8, --clearnocandidates",
         "--default_unreg_dhcp_lease=TIME[m]",
         "--default_reg_dhcp_lease=TIME[m]",
         "-e, --expiryt=TIME[m]",
         "-P, --purget=TIME[m]",
         "-O, --todgrace=TIME[m]",
         "--emailsperreg=n",
         "--unregonvlanchange=n",
         "--setmaxregusers N",
         "-D, --debug=BOOLEAN",
         "--ipsecdebug=BOOLEAN",
         "--scheddebug=BOOLEAN",
         "-m, --mode=TYPE",
         "-L, --health",
         "--arp ",
         "--noarp ",
         "--set_range_reg_lease_time ",
         "--set_range_reg_lease_time_spread",
         "--set_range_unreg_lease_time ",
         "--set_range_unreg_lease_time_spread",
         "--accept_range",
         "--deny_range",
         "--unfilter_range",
         "--range_network",
         "--range_netmask",
         "--unfilter_all_ranges",
         "--show_filtered_ranges",
         "--add_vlan_roaming_group --group N",
         "--del_vlan_roaming_group",
         "--clear_vlan_roaming_group ",
         "--add_vlan_to_roaming_group --group N --vlan V",
         "--del_vlan_from_roaming_group",
         "--clear_vlan_roaming_groups",
         "--updateports",
         "CLIENT OPTIONS:"},
        {"CLIENT OPTIONS:",
         "-r, --register",
         "-u, --unregister",
         "-d, --delete",
         "-s, --status",
         "-a, --assignfm=MAC",
         "--assign_orig_ip",
         "-f, --pairfa=aIP",
         "-o, --setoroom",
         "-c, --setcroom",
         "--setoip",
         "--setiip",
         "--setnip ",
         "--setnippri",
         "--setnipexp",
         "-b, --block",
         "-n, --unblock",
         "-!, --setperm",
         "-*, --unsetperm",
         "-@, --unsetcurr",
         "-~, --permmac",
         "-k, --reassign_ip",
         "--reserveuid",
         "--unreserveuid",
         "--reserveip",
         "-z, --reassign_mac",
         "-q, --setflag ",
         "--setflag2",
         "--setflag3",
         "--unsetflag ",
         "--unsetflag2",
         "--unsetflag3",
         "--setcounterelement",
         "--inccounter",
         "--deccounter",
         "--setregexpiry",
         "--getregentry",
         "--set_range_relay_mac",
         "--set_range_vlan_id",
         "--blockmac",
         "--unblockmac",
         "--unblockallmacs",
         "--showblockedmacs",
         "--set_entry_vlan_id",
         "--set_vlan_roaming_group_id",
         "--is_ip_upgradeable",
         "--gen_reg_nl",
         "--gen_unreg_nl",
         "PARAMETERS:"},
        {"PARAMETERS:",
         "-F, --filename",
         "-M, --macip",
         "-=, --newmac",
         "--oip",
         "-J, --aip",
         "-T, --typeofservice",
         "-#, --room",
         "-y, --port",
         "-A, --mask",
         "-Y, --flag",
         "--counter=",
         "--counters=",
         "--int_value",
         "--timestr",
         "--lease_time=",
         "--lease_time_spread",
         "--range_number",
         "--group",
         "be scanned for options."},
    };
    for (const auto &order : orders) {
        size_t at = r.out.find(order[0]);
        ASSERT_NE(at, std::string::npos) << order[0];
        for (size_t i = 1; i < order.size(); i++) {
            // The search begins at the last match, so an entry that stands above its predecessor
            // is missed unless its text occurs again further down.
            size_t found = r.out.find(order[i], at);
            ASSERT_NE(found, std::string::npos) << order[i] << " after " << order[i - 1];
            at = found;
        }
    }
    // Each entry is one line with a description after the option column.
    for (const char *line : {"-s, --status              get status for guest=aIP flags=MASK\n",
                             "-T, --typeofservice=TYPE  IP type (standard or premium)\n",
                             "    --arp                 enable Kestgate ARP responses\n",
                             "-q, --setflag             set flag1\n",
                             "    --setiip              set the interface ip\n"})
        EXPECT_TRUE(contains(r.out, line)) << line;
    // The letters that belong to earlier records are not shown for --oip and --unsetflag.
    EXPECT_FALSE(contains(r.out, "-I, --oip"));
    EXPECT_FALSE(contains(r.out, "-q, --unsetflag"));
}

// ------------------------------------------------------------------------ linking

// A run that touches no database must not pay for loading the database client.
TEST(KesclLinking, KesclLoadsNoDatabaseClientLibrary)
{
    // ldd also lists the libraries that other libraries bring in, so an indirect dependency would
    // show as well. The single quotes keep a path with spaces in one piece.
    kt::RunResult r = kt::run({"/bin/sh", "-c", "ldd '" + kt::bin("kescl") + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Finding libc first proves that ldd printed a real list; otherwise the two absences below
    // would hold for empty output too.
    EXPECT_TRUE(contains(r.out, "libc.so")) << r.out;
    EXPECT_FALSE(contains(r.out, "libpq")) << r.out;
    EXPECT_FALSE(contains(r.out, "libssl")) << r.out;
}

// Libraries loaded into kescl find the room-number entry point in the program.
TEST(KesclLinking, KesclExportsTheRoomNumberEntryPoint)
{
    // The option -D reads the dynamic symbol table, which is where a library loaded at run time
    // looks for symbols, and --defined-only leaves out the names that the program merely imports.
    kt::RunResult r = kt::run({"/bin/sh", "-c", "nm -D --defined-only '" + kt::bin("kescl") + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The letter T marks a global function in the code section. The newline after the name keeps a
    // longer name from matching.
    EXPECT_TRUE(contains(r.out, " T kest_pexa_get_room_number_for_ip\n")) << r.out;
}

// ----------------------------------------------- options acting in command-line order

TEST_F(Kescl, HelpStopsTheRunBeforeAnyLaterOption)
{
    kt::RunResult r = kescl({"--help", "--halt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: kescl", 0), 0u);
    // The driver's state outlasts a run, so a second run can ask whether it still answers: a count
    // of 0 means it is up, while a halted driver gives the error text seen below.
    EXPECT_EQ(kescl({"-6"}).out, "0\n") << "the driver was halted";

    r = kescl({"--halt", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kescl({"-6"}).out, "ERROR in kestPrintNumUsers().\n")
        << "the halt ran before the help";
}

TEST_F(Kescl, OptionsActInCommandLineOrderAndTheLastResultIsTheStatus)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The cases share one driver, so their order matters. The fourth leaves it halted, which is
    // why the fifth starts with an error and prints counts after its -I; the seventh halts it
    // again and the last brings it back. The status is the last result turned round: in the fourth
    // case the final -6 fails, giving 1, although the first one printed its count.
    const Case cases[] = {
        {{"-v"}, "4\n", 0},
        {{"-M", "aa:bb:cc:dd:ee:ff"}, "", 0}, // no operation: g_RC is still 1
        {{"--", "--halt"}, "", 0},            // after the double dash nothing is an option
        {{"-6", "--halt", "-6"}, "0\nERROR in kestPrintNumUsers().\n", 1},
        {{"-6", "-I", "-6", "-5"}, "ERROR in kestPrintNumUsers().\n0\n0\n", 0},
        {{"--setmaxregusers", "7", "-5"}, "\nRD max reg user limit updated\n7\n", 0},
        {{"-v", "-H", "-5"}, "4\nERROR in kestPrintMaxUsers().\n", 1},
        {{"-I"}, "", 0},
    };
    for (const Case &c : cases) {
        kt::RunResult r = kescl(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0] << " ... " << c.args.back();
        EXPECT_EQ(r.status, c.status) << c.args[0] << " ... " << c.args.back() << "\n" << r.err;
    }
}

TEST_F(Kescl, SettingsActWhileParsingAndReachTheDriver)
{
    // A time ending in m is in minutes and a plain one is taken as it stands: 5m arrives as 300,
    // 2m as 120 and 1m as 60, while 10 and 7200 are unchanged. No command is given, so the
    // settings must take effect as they are parsed.
    kt::RunResult r = kescl({"-e", "5m", "-P", "10", "-O", "2m", "--default_unreg_dhcp_lease=1m",
                             "--default_reg_dhcp_lease", "7200", "--emailsperreg=7",
                             "--unregonvlanchange=1", "-m", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string s = state();
    // The header is copied from the front of the state, so a shorter state has to stop the test
    // before the memcpy reads past its end.
    ASSERT_GE(s.size(), sizeof(KestDriverHeader));
    KestDriverHeader h;
    memcpy(&h, s.data(), sizeof h);
    EXPECT_EQ(h.expires, 300);
    EXPECT_EQ(h.purgetm, 10);
    EXPECT_EQ(h.tdgrace, 120);
    EXPECT_EQ(h.unregDhcpLease, 60);
    EXPECT_EQ(h.regDhcpLease, 7200);
    EXPECT_EQ(h.emailsperreg, 7);
    EXPECT_EQ(h.unregonvlanchange, 1);
    EXPECT_EQ(h.expmode, 2);
}

TEST_F(Kescl, VerboseTracesOnlyWhatComesAfterIt)
{
    kt::RunResult r = kescl({"-p", "-V", "-6"});
    EXPECT_EQ(r.status, 0);
    // The purge stands before -V on the line and has already run when tracing is switched on, so
    // it leaves no trace.
    EXPECT_FALSE(contains(r.err, "(kestPurge)"));
    EXPECT_TRUE(contains(r.err, "Debug ON"));
    EXPECT_TRUE(contains(r.err, "(kestPrintNumUsers) START"));
    EXPECT_TRUE(contains(r.err, "(main) END"));
}

TEST_F(Kescl, PurgeBeforeARegistrationRunsFirstAndTheStatusIsTheRegistrations)
{
    appear("02:00:00:00:00:01");
    kt::RunResult r =
        kescl({"-V", "--purge", "--register", "-M", "02:00:00:00:00:01", "-T", "standard"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The purge acts while the options are still being parsed and the registration runs as the
    // command after that. Both leave a trace on the same stream, so comparing their positions in
    // it compares the order in which they ran.
    size_t purge = r.err.find("(kestPurge) START");
    size_t reg = r.err.find("(main) COMMAND= --register");
    ASSERT_NE(purge, std::string::npos);
    ASSERT_NE(reg, std::string::npos);
    EXPECT_LT(purge, reg);
    // The same purge with a registration the driver refuses: the registration's status.
    r = kescl({"--purge", "--register", "-J", "10.0.0.249", "-T", "standard"});
    // The registration is the last to give a result, so its refusal decides the status whatever
    // the purge returned.
    EXPECT_EQ(r.status, 1);
}

TEST_F(Kescl, ShortLettersBelongToTheFirstRecordThatCarriesThem)
{
    std::string aip = registered("02:00:00:00:00:02");
    // -I is --init: it brings a halted driver back and never sets an original IP.
    ASSERT_EQ(kescl({"--halt"}).status, 0);
    // As --init takes no argument, the address after -I is a leftover word and must not end up in
    // the entry. The count of 1 also shows that the registered entry outlives the halt and the
    // restart.
    kt::RunResult r = kescl({"-I", "10.9.9.9", "-6"});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(entry(aip)->origIP, 0u);
    // -q is --setflag: it sets bits, it never clears them.
    ASSERT_EQ(kescl({"-q", "-J", aip, "-Y", "64"}).status, 0);
    // The mask picks out bit 64, so other flags that the entry may carry do not matter. The same
    // command is then run a second time, because one that toggled the bit would pass here and fail
    // there.
    EXPECT_EQ(entry(aip)->flags & 64u, 64u);
    ASSERT_EQ(kescl({"-q", "-J", aip, "-Y", "64"}).status, 0);
    EXPECT_EQ(entry(aip)->flags & 64u, 64u);
}

TEST_F(Kescl, AnOptionGivenTwiceKeepsItsLastValue)
{
    std::string aip = registered("02:00:00:00:00:03");
    // The first MAC has no registration in this test, so the lookup can succeed only if the second
    // one replaced it.
    kt::RunResult r =
        kescl({"--getregentry", "-M", "02:00:00:00:00:99", "-M", "02:00:00:00:00:03"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "02:00:00:00:00:03"));
    ASSERT_EQ(kescl({"--setflag2", "-J", aip, "-Y", "1", "--flag=8"}).status, 0);
    // The option -Y and --flag are two spellings of one option, so the 8 replaces the 1. Had the
    // two values been combined, the flags would be 9.
    EXPECT_EQ(entry(aip)->flags2, 8u);
    // The same holds when the long form comes first: -# 202 replaces --room 101.
    ASSERT_EQ(kescl({"--setoroom", "-J", aip, "--room", "101", "-#", "202", "--port", "4"}).status,
              0);
    EXPECT_STREQ(entry(aip)->origRoom, "202");
}

// ---------------------------------------------------------------------- precedence

// The commands in their order of precedence; order 68 is one command of four flags.
const std::vector<std::string> kPrecedence = {
    "assign_orig_ip",
    "clearallnips",
    "health",
    "status",
    "setperm",
    "unsetperm",
    "delete",
    "updateports",
    "unreserveuid",
    "reserveuid",
    "reserveip",
    "reassign_ip",
    "reassign_mac",
    "setflag",
    "setflag2",
    "setflag3",
    "unsetflag",
    "unsetflag2",
    "unsetflag3",
    "setoip",
    "setiip",
    "setnip",
    "setnippri",
    "setnipexp",
    "setqid",
    "set_entry_vlan_id",
    "reset_candidate_counter",
    "setcounterelement",
    "set_range_relay_mac",
    "set_range_vlan_id",
    "inccounter",
    "deccounter",
    "setregexpiry",
    "getregentry",
    "unregister",
    "register",
    "setcroom",
    "unsetcurr",
    "setoroom",
    "block",
    "unblock",
    "permmac",
    "backup",
    "restore",
    "daemon",
    "blockmac",
    "unblockmac",
    "showblockedmacs",
    "unblockallmacs",
    "ismaster",
    "setmaster",
    "unsetmaster",
    "setmacfiltering",
    "getmacfiltering",
    "stopmacfiltering",
    "set_range_reg_lease_time",
    "set_range_reg_lease_time_spread",
    "set_range_unreg_lease_time",
    "set_range_unreg_lease_time_spread",
    "set_vlan_roaming_group_id",
    "add_vlan_roaming_group",
    "del_vlan_roaming_group",
    "clear_vlan_roaming_group",
    "clear_vlan_roaming_groups",
    "add_vlan_to_roaming_group",
    "del_vlan_from_roaming_group",
    "is_ip_upgradeable",
    "accept_range",
    "show_filtered_ranges",
    "gen_reg_nl",
    "gen_unreg_nl",
};

// Takes the name of the command that ran from the trace, so the run needs -V; without a trace line
// the result is empty. For a line "(main) COMMAND= --register" at position 0 the mark is 18
// characters long and the newline is at 26, which leaves 26 - 0 - 18 = 8 characters: "register".
std::string chosen(const std::string &err)
{
    const std::string mark = "(main) COMMAND= --";
    size_t at = err.find(mark);
    if (at == std::string::npos)
        return "";
    size_t end = err.find('\n', at);
    return err.substr(at + mark.size(), end - at - mark.size());
}

// A run whose command was --daemon left a detached daemon in the sandbox: it is ended
// here, so that none outlives the test.
void end_daemon_if_started(const kt::Sandbox &sb, const std::string &command)
{
    // Callers pass whatever command was chosen, so for the others this returns at once.
    if (command != "daemon")
        return;
    const std::string pidFile = sb.path("/var/run/kestrdi.pid");
    pid_t pid = 0;
    // The daemon is detached and may write its pid file after the run has returned. Up to 500
    // tries 10 ms apart give it about five seconds.
    for (int i = 0; i < 500 && pid <= 0; ++i) {
        // A file that is absent or still empty leaves pid at 0, and the loop tries again.
        std::ifstream(pidFile) >> pid;
        if (pid <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This has to stand before the kill: a pid of 0 would send the signal to the test's own
    // process group, and -1 to every process it may signal.
    ASSERT_GT(pid, 0) << "the daemon wrote no pid file";
    kill(pid, SIGTERM);
    // Signal 0 is not delivered and just asks whether the process exists. The loop waits up to
    // about five seconds more for it to go, so that the next run does not meet a daemon that is
    // still closing down.
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(Kescl, OfTwoCommandsTheEarlierInPrecedenceRunsWhateverTheirOrder)
{
    // Neighbours are compared, which takes one run for each pair: if each command beats the one
    // after it, the whole list is in order. The bound i + 1 keeps the second index inside the
    // list.
    for (size_t i = 0; i + 1 < kPrecedence.size(); i++) {
        const std::string &first = kPrecedence[i], &second = kPrecedence[i + 1];
        kt::RunOptions in;
        // With empty input --restore meets the end of its data at once instead of waiting for
        // some.
        in.input = ""; // --restore reads standard input
        // The command that should lose comes first on the line, so a program that simply took the
        // first one would fail here.
        kt::RunResult r = kescl({"-V", "--" + second, "--" + first}, in);
        EXPECT_EQ(chosen(r.err), first) << "--" << first << " with --" << second;
        EXPECT_EQ(r.err.find("COMMAND= --" + second), std::string::npos);
        // Most of these commands lack their parameters and may fail with 1. A status of 99 would
        // mean that the command line itself was refused.
        EXPECT_LT(r.status, 2) << first;
        // The command that really ran is passed, not the expected one, so a daemon started by
        // mistake is ended too.
        end_daemon_if_started(sb, chosen(r.err));
    }
    // In the loop the last name appears just as the loser, so this run shows that it is accepted
    // and chosen when it stands alone.
    kt::RunResult r = kescl({"-V", "--gen_unreg_nl"});
    EXPECT_EQ(chosen(r.err), "gen_unreg_nl");
}

TEST_F(Kescl, EveryCommandOutranksTheLastAndIsOutrankedByTheFirst)
{
    // The first and the last name are the fixed opponents, so the loop runs from 1 to the last but
    // one.
    for (size_t i = 1; i + 1 < kPrecedence.size(); i++) {
        kt::RunOptions in;
        in.input = "";
        // Here the winner comes second on the line, and in the run below it does so again, so the
        // position on the line cannot explain the choice in either.
        kt::RunResult r = kescl({"-V", "--gen_unreg_nl", "--" + kPrecedence[i]}, in);
        EXPECT_EQ(chosen(r.err), kPrecedence[i]);
        // The daemon has to be ended before r is overwritten by the next run, since the command is
        // read from its trace.
        end_daemon_if_started(sb, chosen(r.err));
        r = kescl({"-V", "--" + kPrecedence[i], "--assign_orig_ip"}, in);
        EXPECT_EQ(chosen(r.err), "assign_orig_ip") << kPrecedence[i];
    }
}

TEST_F(Kescl, AnyOfTheFourRangeFilterFlagsSelectsTheRangeFilterCommand)
{
    // The first of the four in their own order decides the operation.
    kt::RunResult r = kescl({"--unfilter_all_ranges", "--is_ip_upgradeable"});
    // The complaint about the missing aIP comes from --is_ip_upgradeable, which stands ahead of
    // the range filter in the list. It shows that the fourth flag does not lift its command above
    // that place.
    EXPECT_TRUE(contains(r.err, "aIP parameter (-J) MUST be set."));
    for (const char *flag : {"--accept_range", "--deny_range", "--unfilter_range"}) {
        r = kescl({flag, "--show_filtered_ranges"});
        // The message is compared whole: the filter command was chosen over the listing and
        // stopped at its missing network before printing anything else on this stream.
        EXPECT_EQ(r.err, "Range network parameter (--range_network) MUST be set.\n") << flag;
        EXPECT_EQ(r.status, 1);
    }
    // Removing all filters needs no network, so this run succeeds. The two headings tell the
    // filter command, which lists the filters before and after, from the plain listing.
    r = kescl({"--show_filtered_ranges", "--unfilter_all_ranges"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Previous Range Filtering:"));
    EXPECT_TRUE(contains(r.out, "New Range Filtering:"));
}

TEST_F(Kescl, DeleteWithStatusRunsTheStatus)
{
    std::string aip = registered("02:00:00:00:00:04");
    kt::RunResult r = kescl({"--delete", "--status", "-J", aip, "-A", "4"});
    EXPECT_EQ(r.status, 0);
    // The entry is looked up after the run: had the delete been chosen, or run along with the
    // status, it would be gone.
    EXPECT_TRUE(entry(aip).has_value()) << "the delete ran";
}

// ------------------------------------------------------- errors in the command line

TEST_F(Kescl, ErrorsInTheCommandLineEndTheRunWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Numbers are decimal, so 0x10 is refused as text. The -5 after --uid is taken as its value
    // and found out of range, not read as the option -5. An abbreviation is judged by the part
    // before the equals sign, so --unset=1 is as ambiguous as --unset. The --p case fits --purge
    // and --port among others.
    const Case cases[] = {
        {{"--bogus"}, "unrecognized option `--bogus'"},
        {{"-x"}, "unrecognized option `-x'"},
        {{"-M"}, "requires an argument"},
        {{"--macip"}, "requires an argument"},
        {{"--setflag", "-Y", "abc"}, "invalid number `abc'"},
        {{"--setflag", "-Y", "0x10"}, "invalid number `0x10'"},
        {{"--reserveuid", "--uid", "-5"}, "out of range"},
        {{"--setmaxregusers", "99999999999"}, "out of range"},
        {{"--p"}, "option `--p' is ambiguous"},
        {{"--set"}, "option `--set' is ambiguous"},
        {{"--unset=1"}, "option `--unset' is ambiguous"},
        {{"-M", "x", "--de"}, "option `--de' is ambiguous"},
    };
    for (const Case &c : cases) {
        kt::RunResult r = kescl(c.args);
        // The status 99 sets an unusable command line apart from a command that ran and failed,
        // which gives 1.
        EXPECT_EQ(r.status, 99) << c.args[0];
        EXPECT_TRUE(contains(r.err, c.message)) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "Try 'kescl --help' for more information.")) << c.args[0];
        EXPECT_FALSE(contains(r.err, "\n\n")) << c.args[0] << ": no empty line in " << r.err;
        EXPECT_EQ(r.err.substr(0, 7), "kescl: ") << c.args[0];
        // Nothing may reach standard output, so a script that reads it does not take an error for
        // a result.
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

TEST_F(Kescl, AnAmbiguousAbbreviationIsRefusedBeforeAnythingActs)
{
    // Acting strictly in line order would halt the driver before --h was looked at. The
    // abbreviations therefore have to be checked over the whole line first, and the -6 below
    // confirms that the driver is still up.
    kt::RunResult r = kescl({"--halt", "--h"});
    EXPECT_EQ(r.status, 99);
    EXPECT_TRUE(contains(r.err, "--help --halt --health")) << r.err;
    EXPECT_EQ(kescl({"-6"}).out, "0\n") << "the halt ran";
    // An abbreviation of one name alone still works, and so does the argument after it.
    r = kescl({"--numu"});
    EXPECT_EQ(r.out, "0\n");
    // The r is what makes this unique: --setmaster and --setmacfiltering share the start --setma.
    // The 3 is still taken as the option's argument, as the limit printed by -5 shows.
    r = kescl({"--setmaxr", "3", "-5"});
    EXPECT_EQ(r.out, "\nRD max reg user limit updated\n3\n");
    // A word that is an option's argument is not read as an option.
    r = kescl({"--getregentry", "-M", "--p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "MAC parameter (-M) is neither")) << r.err;
}

} // namespace
