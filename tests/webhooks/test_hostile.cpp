// The web hooks against a hostile local client: request texts made to forge log lines,
// texts stored in the driver that would drive the terminal of an operator reading them
// with keshook, and a client that asks for a report of 100,000 entries and never reads.

#include "tests/webhooks/test_reports_support.h"

#include "webhooks_fixture.h"

#include <algorithm>
#include <memory>

using namespace wht;

namespace {

using Hostile = SocketFixture;

// Texts of the requests that are logged as they came: a line break in them starts no
// line of its own in the log.
TEST_F(Hostile, ALineBreakInARequestForgesNoLogLine)
{
    ServedConnection c;
    const std::string forged = "\nerr (kestParseRegisterStr) forged\r\nwarning forged too";
    struct Case {
        uint32_t type;
        std::string text;
    } cases[] = {
        {ASSIGN_IP_FROM_PARAMS_WITH_ROAMING, "02:00:00:00:09:01" + forged},
        {ASSIGN_IP_FROM_PARAMS_WITH_ROAMING,
         fields({"02:00:00:00:09:02", "x" + forged, "", "1.2.3.4" + forged})},
        {SREGISTER, fields({"10.0.0.1", "02:00:00:00:09:03", "1", "1", "standard" + forged})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Reply r = ask(c.fd, k.type, k.text);
        EXPECT_NE(r.type, -2) << "no answer";
    }
    std::vector<std::string> lines = sb.log_lines();
    ASSERT_FALSE(lines.empty());
    std::size_t shown = 0;
    for (const std::string &l : lines) {
        shown +=
            l.find("?err (kestParseRegisterStr) forged??warning forged too") != std::string::npos;
        EXPECT_NE(l.rfind("err (kestParseRegisterStr) forged", 0), 0u) << l;
        EXPECT_NE(l.rfind("warning forged", 0), 0u) << l;
    }
    EXPECT_GT(shown, 0u) << "the texts were not logged at all";
}

// A request the daemon does not answer (another packet version) is still logged, once,
// and the connection goes on serving.
TEST_F(Hostile, ADroppedRequestIsLogged)
{
    ServedConnection c;
    for (uint32_t version : {0u, 2u, 0xffffffffu}) {
        gui_packet req = request(GET_MAX_USERS, "", version);
        ASSERT_TRUE(send_all(c.fd, &req, sizeof req));
    }
    Reply r = ask(c.fd, GET_MAX_USERS);
    EXPECT_EQ(r.type, 270) << "the dropped requests were answered, or this one was not";
    EXPECT_EQ(r.packetnum, 0u);
    const std::vector<std::string> lines = sb.log_lines();
    for (const char *version : {"0", "2", "4294967295"}) {
        const std::string want =
            std::string("err (kest_gui_MonitorSocket) a request of packet version ") + version +
            " was dropped unanswered; the front end must send version 1";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    }
}

// A room the front end stored holds terminal controls: keshook shows them as \xNN in
// every view (the reply text, records by field, the report lines); JSON escapes them.
TEST_F(Hostile, KeshookShowsControlCharactersOfStoredTextsEscaped)
{
    const std::string mac = "02:00:00:00:09:10";
    appear(mac);
    ServedConnection c;
    const std::string room = "1\x1b]0;owned\x07"
                             "2";
    ASSERT_EQ(ask(c.fd, REGISTER, fields({mac, room, "3", "standard"})).type, 110);
    ASSERT_STREQ(entry_of(mac).origRoom, room.c_str());
    for (std::vector<std::string> args :
         {std::vector<std::string>{"GET_RAW_REGISTRATION_ENTRY", mac},
          std::vector<std::string>{"GET_RAW_REGISTRATION_ENTRIES"},
          std::vector<std::string>{"GET_DRIVER_DATA"},
          std::vector<std::string>{"--json", "GET_DRIVER_DATA"},
          std::vector<std::string>{"--json", "GET_RAW_REGISTRATION_ENTRY", mac}}) {
        SCOPED_TRACE(args.back());
        kt::RunResult r = keshook(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
        const bool json = args.front() == "--json";
        EXPECT_NE(r.out.find(json ? "1\\u001b]0;owned\\u00072" : "1\\x1b]0;owned\\x072"),
                  std::string::npos)
            << r.out;
    }
}

// A client asks for the driver data of 100,000 entries and reads nothing. Its connection
// process gives up once the socket stays full for the write wait; meanwhile and after,
// another client registers a guest and is answered, and the daemon runs on.
TEST(DeafReport, AClientThatNeverReadsAHugeReportHoldsUpNoOneElse)
{
    kt::Sandbox sb;
    signal(SIGPIPE, SIG_IGN);
    constexpr uint32_t N = 100000;
    reptest::State s;
    s.ranges = {regdtest::range(ip(10, 0, 0, 1), ip(10, 3, 255, 254)),
                regdtest::range(ip(10, 100, 0, 1), ip(10, 100, 3, 254))};
    for (uint32_t i = 0; i < N; i++)
        s.entries.push_back(reptest::entry(ip(10, i >> 16, (i >> 8) & 255, i & 255) + 1, i + 1));
    kt::Server drv = reptest::start_driver(sb, s);
    setenv("KEST_TIME_SCALE", "30", 1); // the write wait is 0.1 s
    const std::string socket = sb.path(GUI_SOCKET_PATH);
    kt::Server daemon = kt::start_server(sb, {kt::bin("kestrdi"), "-F"}, socket);
    unsetenv("KEST_TIME_SCALE");

    reptest::Connection deaf(socket);
    deaf.send(reptest::request(GET_DRIVER_DATA, ""));
    reptest::Connection other(socket);
    for (int i = 0; i < 20; ++i) {
        uint8_t mac[6];
        reptest::mac_of(0x900000 + uint32_t(i), mac);
        const std::string m = reptest::mac_text(mac);
        const auto answer = other.ask(REGISTER, m + "DELIM1DELIM1DELIMstandard");
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(kest::web::packet_type(answer[0]), 110u) << m;
        EXPECT_TRUE(entry_of(m).flags & KEST_FLAG_REGISTERED) << m;
    }
    bool gaveUp = false;
    for (int i = 0; i < 500 && !gaveUp; ++i) {
        gaveUp = sb.log_contains("Socket was not writable within 3 seconds");
        if (!gaveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(gaveUp) << "the deaf client's connection process never gave up";
    EXPECT_EQ(kest::web::packet_type(other.ask(GET_NUM_USERS, "")[0]), 280u);

    // What the deaf client finds once it reads: the packets that went out, numbered
    // from 0 without a gap, and then no more of that report.
    kest::set_io_timeout(deaf.fd, 2);
    gui_packet p;
    uint32_t got = 0;
    while (deaf.receive(&p) && kest::web::packet_more(p) == 1) {
        ASSERT_EQ(kest::web::packet_number(p), got);
        ++got;
    }
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, N);
    EXPECT_TRUE(daemon.running()) << daemon.err();
    daemon.stop();
    EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}

} // namespace
