// The control port and the scheduler's small helpers: which datagrams ask for a usage
// run, what the log shows of them, and the minute count of a time.
#include "tests/scheduler/scheduler_fixture.h"

#include <ifaddrs.h>

#include <random>

using namespace schedtest;

namespace {

// The log helper returns each line with its priority as the first word, so the expected text
// begins with "err " and a test appends only the requester part to get the complete line.
constexpr char kLogPrefix[] = "err SCHEDULER Received request to calculate user statistics from ";

// Each test gets its own sandbox and a control port that is really open, and the examining
// function is called directly in the test process, without the scheduler's loop around it.
struct ControlPort : ::testing::Test {
    kt::Sandbox sb;
    int port = 0;
    kest::UniqueFd sock;

    void SetUp() override
    {
        port = free_udp_port();
        ASSERT_NE(port, 0);
        // The port number reaches the scheduler through the environment, so it has to be set
        // before the socket is opened; the next assertion proves that the value was taken up.
        setenv("KEST_SCHEDULER_PORT", std::to_string(port).c_str(), 1);
        ASSERT_EQ(kest::scheduler_port(), port);
        sock.reset(kest_init_scheduler_control_port());
        ASSERT_TRUE(sock) << "cannot open the control port " << port;
    }

    // Sends the datagram and examines it once it has arrived.
    int examine(const std::string &bytes)
    {
        send_datagram(port, bytes);
        // An EXPECT is used because ASSERT cannot stand in a function that returns a value.
        // Waiting first keeps a slow delivery from being mistaken for a refused request.
        EXPECT_EQ(kest::wait_readable(sock.get(), 5000), 1) << "the datagram did not arrive";
        return kest_examine_scheduler_request(sock.get());
    }
};

std::string prefix_and(const std::string &rest) { return "KESTRDI COLLECT USAGE STATS" + rest; }

} // namespace

TEST_F(ControlPort, ADatagramIsARequestWhenItBeginsWithThePrefixInAnyCase)
{
    struct Case {
        std::string bytes;
        int valid;
        std::string logged; // requester text as logged
    } cases[] = {
        {prefix_and(": web"), 1, ": web"},
        {"kestrdi collect usage stats: web", 1, ": web"},
        {"Kestrdi Collect Usage Stats", 1, "(null)"},
        {"KESTRDI COLLECT USAGE STAT", 0, ""},
        {prefix_and(": 100%s %n %% %d done"), 1, ": 100%s %n %% %d done"},
        {"KESTRDI COLLECT USAGE STATISTICS", 0, ""},
        {"", 0, ""},
        {"HELLO", 0, ""},
        {std::string("KESTRDI\0COLLECT USAGE STATS: web", 32), 0, ""},
        {prefix_and(": " + std::string(100, 'x')), 1,
         ": " + std::string(35, 'x')}, // 64 bytes received
        {prefix_and(": a\nerr forged line"), 1, ": a\\x0aerr forged line"},
        {prefix_and(std::string(": \xff\x01\\", 5)), 1, ": \\xff\\x01\\x5c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        // The count before each datagram shows that a valid one adds exactly one line and a
        // refused one adds none.
        size_t before = sb.log_lines().size();
        EXPECT_EQ(examine(c.bytes), c.valid);
        std::vector<std::string> lines = sb.log_lines();
        if (c.valid) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), kLogPrefix + c.logged);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
    // A newline inside a datagram must stay escaped within its own line; rfind with position 0
    // tests whether a line starts with the text.
    for (const std::string &line : sb.log_lines())
        EXPECT_NE(line.rfind("err forged", 0), 0u) << "a datagram wrote a line of its own";
}

TEST_F(ControlPort, TheLoggedLineIsAtMost127Characters)
{
    // 27 bytes of prefix and 37 control bytes fill the 64 that are received. Escaped, the 37
    // become 148 characters, which with the 61 of fixed text would make 209, so the message has to
    // be cut to 127.
    ASSERT_EQ(examine(prefix_and(std::string(37, '\x01'))), 1);
    std::string line = sb.log_lines().back();
    // Drops the priority word, which does not count towards the limit.
    std::string message = line.substr(line.find(' ') + 1);
    EXPECT_EQ(message.size(), 127u);
    EXPECT_EQ(
        message.rfind("SCHEDULER Received request to calculate user statistics from \\x01\\x01", 0),
        0u);
}

TEST_F(ControlPort, AnyBytesOfAnyLengthAreJudgedByTheirFirst27)
{
    // The seed changes with each run and is put in the failure trace, so that a failing sequence
    // can be repeated.
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string prefix = "KESTRDI COLLECT USAGE STATS";
    for (int i = 0; i < 400; ++i) {
        // Lengths run from 0 to 119, which covers datagrams shorter than the prefix and longer
        // than the 64 bytes received.
        size_t len = rng() % 120;
        std::string d(len, '\0');
        for (char &ch : d)
            ch = static_cast<char>(rng());
        // Half of them start with the prefix in mixed case, some cut inside it.
        if (rng() % 2) {
            for (size_t k = 0; k < prefix.size() && k < len; ++k)
                d[k] = static_cast<char>(rng() % 2 ? prefix[k] : tolower(prefix[k]));
        }
        // The expected answer is worked out independently: at least 27 bytes, each equal to the
        // prefix once upper-cased. The cast matters because toupper is undefined for negative char
        // values.
        bool expected = len >= 27;
        for (size_t k = 0; expected && k < 27; ++k)
            expected = toupper(static_cast<unsigned char>(d[k])) == prefix[k];
        ASSERT_EQ(examine(d), expected ? 1 : 0) << "datagram " << i;
    }
}

TEST_F(ControlPort, AFailedReceiveIsLoggedAndAsksForNothing)
{
    // A pipe end is a valid descriptor but not a socket, so the receive fails at once instead of
    // blocking.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kest::UniqueFd r(p[0]), w(p[1]);
    EXPECT_EQ(kest_examine_scheduler_request(r.get()), 0);
    EXPECT_TRUE(sb.log_contains("Error recieving control socket data(" + std::to_string(getpid()) +
                                ") - Socket operation on non-socket"));
}

TEST_F(ControlPort, APortHeldByAnotherProgramEndsTheScheduler)
{
    // The fixture already holds the port, so it must let go before the other socket can bind it.
    sock.reset();
    // Bound by another program, by hand.
    kest::UniqueFd holder(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(kest_init_scheduler_control_port(), -1);
    // scheduler_main runs inside the test process here, so this also checks that it returns to its
    // caller when the port is taken.
    EXPECT_EQ(scheduler_main(), 0);
    EXPECT_TRUE(
        sb.log_contains("err SCHEDULER: Abnormal Return: Cannot establish scheduler control port"));
}

// Addresses are passed in host byte order, hence the ntohl below. The whole 127 network counts as
// local, and so does each IPv4 address on an interface of the machine; address 0 does not.
TEST(ControlSender, OnlyAddressesOfThisGatewayMayAsk)
{
    EXPECT_TRUE(kest::sched::sender_is_local(kest::ipv4(127, 0, 0, 1)));
    EXPECT_TRUE(kest::sched::sender_is_local(kest::ipv4(127, 1, 2, 3)));
    EXPECT_FALSE(kest::sched::sender_is_local(kest::ipv4(192, 0, 2, 77)));
    EXPECT_FALSE(kest::sched::sender_is_local(0));
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in a;
            memcpy(&a, i->ifa_addr, sizeof a);
            EXPECT_TRUE(kest::sched::sender_is_local(ntohl(a.sin_addr.s_addr))) << i->ifa_name;
        }
    }
    freeifaddrs(list);
}

TEST(GetTimeInMinutes, CountsWholeMinutesTowardZero)
{
    // The negative case tells truncation from rounding down: -61 / 60 gives -1, where a floor
    // would give -2.
    struct {
        long t, minutes;
    } cases[] = {{0, 0}, {59, 0}, {60, 1}, {119, 1}, {120, 2}, {1766000000, 29433333}, {-61, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(GetTimeInMinutes(c.t), c.minutes) << c.t;
}

TEST(SchedulerParseInt, TakesWholeNumbersInIntRangeOnly)
{
    // The two values around 2147483647 pin the upper limit of int, and the twenty nines overflow
    // 64 bits too. A leading space is accepted, but characters after the number are not.
    struct {
        const char *text;
        bool ok;
        int value;
    } cases[] = {{"42", true, 42},         {"-7", true, -7},
                 {"", false, 0},           {nullptr, false, 0},
                 {"12x", false, 0},        {"abc", false, 0},
                 {"2147483648", false, 0}, {"2147483647", true, 2147483647},
                 {" 5", true, 5},          {"99999999999999999999", false, 0}};
    for (const auto &c : cases) {
        int v = 0;
        EXPECT_EQ(kest::sched::parse_int(c.text, &v), c.ok) << (c.text ? c.text : "(null)");
        // The output is compared only on success; what a failed parse leaves in it is not part of
        // this test.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}
