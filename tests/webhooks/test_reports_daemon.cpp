// The bulk reports through the daemon kestrdi and its web socket: a large report while
// other connections register clients, and keshook's views of the reports.
#include "tests/webhooks/test_reports_support.h"

#include "driver/driver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>

using namespace reptest;

namespace {

// Runs the driver and then kestrdi in one sandbox, so each test drives real processes from end to
// end. A test builds a State, passes it to start, and then talks to the daemon either through
// Connection objects on its socket or by running the keshook program and reading its output and
// exit status. The state must be complete before start, because the driver loads it from a file at
// launch. TearDown then requires that both servers are still running and that the daemon's error
// output shows no sanitizer report.
class ReportsDaemon : public testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server drv, daemon;

    // With SIGPIPE ignored, a write to a connection whose other end has closed returns an error
    // instead of ending the test process.
    ReportsDaemon() { signal(SIGPIPE, SIG_IGN); }
    void start(const State &s)
    {
        // Set before either server starts, so that an environment they inherit already has UTC.
        setenv("TZ", "UTC", 1);
        drv = start_driver(sb, s);
        daemon = kt::start_server(sb, {kt::bin("kestrdi"), "-F"}, socket_path());
    }
    std::string socket_path() const { return sb.path(GUI_SOCKET_PATH); }
    void TearDown() override
    {
        // The daemon stops before the driver it depends on. Its error output is searched after the
        // stop, so that reports written during shutdown are included.
        if (daemon.pid > 0) {
            EXPECT_TRUE(daemon.running()) << daemon.err();
            daemon.stop();
            EXPECT_EQ(daemon.err().find("runtime error"), std::string::npos) << daemon.err();
            EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
        }
        if (drv.pid > 0) {
            EXPECT_TRUE(drv.running()) << drv.err();
            EXPECT_EQ(drv.stop(), 0);
        }
    }
    kt::RunResult keshook(std::vector<std::string> args)
    {
        args.insert(args.begin(), kt::bin("keshook"));
        return kt::run(args);
    }
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline and yields no extra element for a final one, so the tests can
    // compare line counts exactly.
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A report of 100,000 entries while four other connections register clients: the
// report's reader stops halfway while the others are served to the end, then it reads
// the rest: every entry, numbered without a gap.
TEST_F(ReportsDaemon, LargeReportLeavesOtherConnectionsServed)
{
    constexpr uint32_t N = 100000;
    State s;
    s.ranges = {range(ip(10, 0, 0, 1), ip(10, 3, 255, 254)),
                range(ip(10, 100, 0, 1), ip(10, 100, 3, 254))};
    s.groups = {group(7, {100})};
    s.uids = {1};
    for (uint32_t i = 0; i < N; i++)
        s.entries.push_back(entry(ip(10, i >> 16, (i >> 8) & 255, i & 255) + 1, i + 1));
    start(s);

    Connection report(socket_path());
    report.send(request(GET_DRIVER_DATA, ""));
    gui_packet p;
    // Half the packets are read here and then none until the other clients are done, so the daemon
    // has to hold an unfinished report while it serves them.
    for (uint32_t i = 0; i < N / 2; i++) {
        ASSERT_TRUE(report.receive(&p)) << "packet " << i;
        ASSERT_EQ(kest::web::packet_number(p), i);
    }

    constexpr int OTHERS = 4, EACH = 50;
    std::vector<std::unique_ptr<Connection>> others;
    for (int k = 0; k < OTHERS; k++)
        others.push_back(std::make_unique<Connection>(socket_path()));
    std::vector<std::string> registered;
    // Each round visits all four connections, so their requests interleave; 50 rounds make 200
    // registrations.
    for (int round = 0; round < EACH; round++) {
        for (int k = 0; k < OTHERS; k++) {
            uint8_t mac[6];
            // The numbers start at 0x800000, far above the 100000 loaded ones, and k * EACH +
            // round is distinct for each pair: k = 3, round = 49 gives 199.
            mac_of(0x800000 + uint32_t(k * EACH + round), mac);
            const std::string m = mac_text(mac);
            // A client new to the driver registers, then gets a flag set.
            const auto answer = others[k]->ask(REGISTER, m + "DELIMroom " + std::to_string(k) +
                                                             "DELIM1DELIMstandard");
            ASSERT_EQ(answer.size(), 1u);
            ASSERT_EQ(kest::web::packet_type(answer[0]), 110u) << m;
            // The reply text is kept because it serves as the lookup key in the check below.
            registered.push_back(text_of(answer[0]));
            const auto flag = others[k]->ask(SET_FLAG, m + "DELIMDELIM256");
            ASSERT_EQ(flag.size(), 1u);
            EXPECT_EQ(kest::web::packet_type(flag[0]), 170u);
        }
    }
    // Looks the clients up through the library instead of the daemon, so the replies alone are not
    // taken as proof. The mask requires both the registration and the flag 256 set afterwards.
    for (const std::string &a : registered) {
        KestRegStr e;
        ASSERT_EQ(kestGetRegistrationEntry(a.c_str(), &e), 1) << a;
        EXPECT_EQ(e.flags & (KEST_FLAG_REGISTERED | 256u), KEST_FLAG_REGISTERED | 256u) << a;
    }

    // Counting resumes at 50000, so a packet lost or repeated during the pause breaks the
    // numbering.
    uint32_t got = N / 2;
    // The loop ends on the final reply or on a broken stream; the type check on p below tells the
    // two apart.
    while (report.receive(&p) && kest::web::packet_more(p) == 1) {
        ASSERT_EQ(kest::web::packet_number(p), got);
        got++;
    }
    // Entries that arrived while the stream was read may or may not be in it.
    EXPECT_GE(got, N);
    // The upper bound is 100000 loaded entries plus the 200 registered meanwhile.
    EXPECT_LE(got, N + uint32_t(registered.size()));
    EXPECT_EQ(kest::web::packet_type(p), 160u);
    EXPECT_EQ(kest::web::packet_number(p), got);
}

// Three entries chosen so that filters can tell them apart: a and c share flags 0x1004, only a has
// a room, and c has an address outside the range, in 10.1 instead of 10.0.
State small_property()
{
    State s;
    s.ranges = {range(ip(10, 0, 0, 1), ip(10, 0, 0, 200))};
    s.uids = {3};
    KestRegStr a = entry(ip(10, 0, 0, 5), 5);
    snprintf(a.origRoom, sizeof a.origRoom, "%s", "Room 101");
    a.flags = 0x1004;
    KestRegStr b = entry(ip(10, 0, 0, 6), 6);
    b.flags = 0x4;
    KestRegStr c = entry(ip(10, 1, 0, 7), 0xabcdef);
    c.flags = 0x1004;
    s.entries = {a, b, c};
    return s;
}

TEST_F(ReportsDaemon, KeshookShowsHealthAsATable)
{
    start(small_property());
    // The place of a word selects the section and ":-:" skips one: here the first gives DRIVER and
    // the third IPFW. Packets are numbered by what is sent, so IPFW is 1 and the final reply 2.
    const kt::RunResult r = keshook({"GET_HEALTH", "x", ":-:", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "packetnum=0 DRIVER");
    EXPECT_EQ(lines[1], "  TOTAL ENTRIES                3");
    const auto ipfw = std::find(lines.begin(), lines.end(), "packetnum=1 IPFW");
    ASSERT_NE(ipfw, lines.end()) << r.out;
    EXPECT_EQ(lines.back(), "type=140 more=0 packetnum=2");

    const kt::RunResult j = keshook({"--json", "GET_HEALTH", ":-:", "x"});
    ASSERT_EQ(j.status, 0) << j.err;
    const auto objects = lines_of(j.out);
    ASSERT_EQ(objects.size(), 2u) << j.out;
    // rfind with position 0 tests for a prefix, which leaves the counter values after REQUESTS
    // open.
    EXPECT_EQ(
        objects[0].rfind(
            "{\"type\":99,\"more\":1,\"packetnum\":0,\"section\":{\"TITLE\":\"ARP\",\"REQUESTS\":",
            0),
        0u)
        << objects[0];
    EXPECT_EQ(objects[1], "{\"type\":140,\"more\":0,\"packetnum\":1,\"text\":\"\"}");
}

TEST_F(ReportsDaemon, KeshookShowsOneLinePerEntry)
{
    start(small_property());
    const kt::RunResult r = keshook({"GET_DRIVER_DATA"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // Room 101 is counted over all the lines, so the test does not depend on the order in which
    // the driver lists its entries.
    int room101 = 0;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(lines[i].rfind("packetnum=" + std::to_string(i) + "  ORIGINAL ROOM=", 0), 0u)
            << lines[i];
        room101 += lines[i].find("ORIGINAL ROOM=Room 101  ORIGINAL PORT=0") != std::string::npos;
    }
    EXPECT_EQ(room101, 1);
    EXPECT_EQ(lines[3], "type=160 more=0 packetnum=3");

    const kt::RunResult j = keshook({"--json", "GET_DRIVER_DATA"});
    const auto objects = lines_of(j.out);
    ASSERT_EQ(objects.size(), 4u) << j.out;
    EXPECT_NE(objects[0].find(",\"entry\":{\"ORIGINAL ROOM\":"), std::string::npos) << objects[0];
    EXPECT_NE(objects[0].find("\"COUNTERS\":\"0/0\"}}"), std::string::npos) << objects[0];
}

TEST_F(ReportsDaemon, KeshookFilterBuildsTheRawEntriesFilter)
{
    start(small_property());
    // entries is the number of records expected, or -1 where keshook must refuse the arguments.
    struct Case {
        std::vector<std::string> args;
        int entries;
    };
    const Case cases[] = {
        {{"--filter", "mac=02:00:00:00:00:00/3"}, 3},
        {{"--filter", "mac=02:00:00:00:00:00/3", "flags=0x1004"}, 2},
        {{"--filter", "mac=02:00:00:00:00:00/3 flags=0x1004 assignedIP=10.0.0.0/2"}, 1},
        {{"--filter", "origRoom=Room 101"}, 1},
        {{"--filter", "mac=02:00:00:00:00:00/7"}, 0},
        {{"--filter", "assignedIP=10.1.0.7", "GET_RAW_REGISTRATION_ENTRIES"}, -1}, // no type word
        {{"--filter", "vlan=0"}, 3},
    };
    for (const Case &tc : cases) {
        std::string joined;
        for (const auto &a : tc.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const kt::RunResult r = keshook(tc.args);
        if (tc.entries < 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("unknown filter condition \"GET_RAW_REGISTRATION_ENTRIES\""),
                      std::string::npos)
                << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        int records = 0;
        // Only lines that begin as a type 316 record count, so the final reply is left out.
        for (const std::string &l : lines_of(r.out))
            records += l.rfind("type=316 more=1", 0) == 0;
        EXPECT_EQ(records, tc.entries) << r.out;
        // The final reply carries the number of records before it, so an empty result ends with
        // packetnum=0.
        EXPECT_NE(r.out.find("type=317 more=0 packetnum=" + std::to_string(tc.entries)),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(ReportsDaemon, KeshookRefusesFilterConditionsItCannotBuild)
{
    start(small_property());
    // Each value breaks one rule: 70000 is above 65535, 0x1ffffffff needs 33 bits, 10.0.0 lacks an
    // octet and 40 letters exceed the 31 allowed.
    const std::pair<std::string, std::string> cases[] = {
        {"colour=red", "unknown filter condition \"colour=red\""},
        {"mac=zz:00", "filter condition mac wants a MAC address"},
        {"mac=02:00:00:00:00:00/x", "filter condition mac wants a match length"},
        {"assignedIP=10.0.0", "filter condition assignedIP wants a dotted IPv4 address"},
        {"vlan=70000", "filter condition vlan wants a number from 0 to 65535"},
        {"flags=0x1ffffffff", "filter condition flags wants a 32-bit number"},
        {"created=yesterday", "filter condition created wants seconds since 1970"},
        {"origRoom=" + std::string(40, 'r'),
         "filter condition origRoom wants a room text of 1 to 31 characters"},
    };
    for (const auto &[arg, message] : cases) {
        SCOPED_TRACE(arg);
        const kt::RunResult r = keshook({"--filter", arg});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        // Empty output shows that the refusal comes before any reply is printed.
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
