// The real kesregd and kesregsim on a sandboxed device socket, reached through libkest
// and through raw sockets.
#include "tests/regdriver/regd_fixture.h"

#include "platform/kest/kest.h"
#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

// Starts the real driver program in a sandbox and talks to it in three ways: request calls through
// libkest, whole state streams written and read on the device, and hand-built frames on raw
// sockets. The fixture's start() writes a state file, keeps its bytes and launches the driver with
// it, so a test can later compare what the driver streams back byte for byte. Several tests fork,
// because a channel or a verdict belongs to one process. Whatever a test sends, the driver it
// started through the fixture must still be running at the end and stop with status 0.
uint32_t g_RC;

using namespace regdtest;
using namespace std::chrono_literals;

namespace {

// Reads the driver's whole state up to end of file. A failed open gives an empty vector, which
// then fails the comparison with any real stream.
std::vector<uint8_t> read_stream()
{
    FILE *f = kestOpenRegDriver();
    if (f == nullptr)
        return {};
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Writes the bytes on a device stream. With ask, the driver's verdict: 1 loaded, 0
// refused; without, the stream is only closed (1), and the driver loads it in its own
// time. -1 when the writing itself failed.
int write_stream(const std::vector<uint8_t> &bytes, bool ask = true)
{
    FILE *f = kestOpenRegDriver();
    if (f == nullptr)
        return -1;
    // A short write is remembered rather than returned at once, so the stream is still closed
    // below.
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The verdict has to be asked for while the stream is open, before fclose.
    int verdict = ask ? kestEndRegDriverWrite(f, 1) : 1;
    // fclose flushes what stdio still holds, so its failure is a failed write too. A short write
    // or a failed close hides the verdict and gives -1.
    return fclose(f) == 0 && ok ? verdict : -1;
}

// A writer that only closes its stream is loaded when the driver sees the end of the
// write; wait for its effect.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more try after the deadline: the condition may have come true during the last sleep.
    return done();
}

// Connects without libkest and sends nothing. The caller owns the descriptor and must close it; a
// negative value means that the connect failed.
int raw_connect(const kt::Sandbox &sb) { return kest::unix_connect(sb.path("/dev/kes")); }

// The greeting is three little-endian 32-bit words: magic, kind of connection and the sender's own
// descriptor number. The defaults make a valid request channel. The assertion inside ends only
// this helper, not the test that calls it.
void send_hello(int fd, uint32_t kind = KEST_CONN_REQUESTS, uint32_t magic = KEST_WIRE_MAGIC)
{
    uint8_t h[KEST_WIRE_HELLO_SIZE];
    kest::put_le32(h, magic);
    kest::put_le32(h + 4, kind);
    kest::put_le32(h + 8, uint32_t(fd));
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(send(fd, h, sizeof h, MSG_NOSIGNAL), ssize_t(sizeof h));
}

// Waits for the peer to close: true when recv reports end of file within the time.
bool closed_by_peer(int fd, int seconds = 5)
{
    // The limit applies to each recv, not to the whole wait. When it runs out recv returns -1 with
    // another errno, and the result is false.
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t b[64];
    ssize_t r;
    // Drops whatever the peer sent before closing.
    while ((r = recv(fd, b, sizeof b, 0)) > 0) {
    }
    // A peer that closes with unread input can cause a reset instead of a plain end of file, so
    // both count as closed.
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Holds one sandbox and at most one driver. Members are destroyed in reverse order, so the
// driver's handle goes before the sandbox it runs in.
class Kesregd : public testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server drv;
    // The exact bytes the driver was started with, for comparison with read_stream().
    std::vector<uint8_t> initial;

    // A driver loaded with a range of 10.0.0.1-10.0.0.200 and n entries.
    void start(size_t entries = 0)
    {
        StreamSpec s;
        s.ranges = {range(ip(10, 0, 0, 1), ip(10, 0, 0, 200))};
        s.entries = entries;
        initial = make_stream(s);
        std::string file = sb.path("/tmp/state.kst");
        kt::write_file(
            file, std::string_view(reinterpret_cast<const char *>(initial.data()), initial.size()));
        drv = kt::start_kesregd(sb, {"--load", file});
    }
    // Whatever a test did, the driver must still be serving and end cleanly.
    void TearDown() override
    {
        // Tests that never call start() have no driver here, and nothing is checked.
        if (drv.pid > 0) {
            ASSERT_TRUE(drv.running()) << "the driver has died: " << drv.err();
            // The driver's error output is searched after the stop, because some sanitizer reports
            // are printed only when the program ends.
            EXPECT_EQ(drv.stop(), 0);
            EXPECT_EQ(drv.err().find("runtime error"), std::string::npos) << drv.err();
            EXPECT_EQ(drv.err().find("Sanitizer"), std::string::npos) << drv.err();
        }
    }
    // Runs the operator's tool to its end and returns its status and output.
    kt::RunResult sim(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{kt::bin("kesregsim")};
        argv.insert(argv.end(), args.begin(), args.end());
        return kt::run(argv);
    }
};

// ---------------------------------------------------------------- start and stop

TEST_F(Kesregd, RefusesABadStateFileWithStatusOne)
{
    StreamSpec s;
    s.entries = 2;
    // A complete, valid stream whose version field alone is changed, so the refusal can only be
    // about the version.
    std::vector<uint8_t> v3 = make_stream(s);
    KestDriverHeader h = header_of(v3);
    h.version = 3;
    set_header(v3, h);
    struct Case {
        const char *what;
        std::string bytes;
        bool create;
        const char *message;
    } cases[] = {
        {"missing file", "", false, "cannot open state file"},
        {"version 3", std::string(v3.begin(), v3.end()), true, "version 3"},
        {"short header", std::string(20, '\x04'), true, "short header"},
        {"text state file", "version: 4\npurgetm: 300\n", true, "refused"},
    };
    for (const Case &c : cases) {
        std::string file = sb.path("/tmp/bad.kst");
        // Removes the previous case's file. The missing-file case relies on this.
        unlink(file.c_str());
        if (c.create)
            kt::write_file(file, c.bytes);
        kt::RunResult r = kt::run({kt::bin("kesregd"), "--load", file});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        struct stat st;
        EXPECT_NE(lstat(sb.path("/dev/kes").c_str(), &st), 0) << c.what << ": no socket is left";
    }
    kt::RunResult r = kt::run({kt::bin("kesregd"), "--bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: kesregd [--load FILE]"), std::string::npos);
}

TEST_F(Kesregd, EndsWithStatusZeroOnTermAndInt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        // A local driver, not the fixture's, so the test checks its end itself. The second pass
        // also shows that the socket path can be served again.
        kt::Server s = kt::start_kesregd(sb);
        EXPECT_EQ(s.stop(sig), 0) << sig;
        struct stat st;
        EXPECT_NE(lstat(sb.path("/dev/kes").c_str(), &st), 0) << "the socket is removed";
    }
}

TEST_F(Kesregd, SecondDriverOnTheSameSocketIsRefused)
{
    start();
    kt::RunResult r = kt::run({kt::bin("kesregd")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another driver already serves"), std::string::npos) << r.err;
    // Starts at 0, so that the 4 below must have come from the driver. The refused start must not
    // have removed or replaced the first driver's socket.
    int32_t v = 0;
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1) << "the first one still serves";
    EXPECT_EQ(v, 4);
}

// ------------------------------------------------------------ a client's whole life

TEST_F(Kesregd, ClientAppearsRegistersAndReadsBack)
{
    // Starts with no entries, so the totals of 1 at the end count this client alone.
    start();
    kt::RunResult a =
        sim({"appear", "--mac", "00:11:22:33:44:55", "--oip", "192.168.7.7", "--vlan", "12",
             "--router-mac", "00:aa:bb:cc:dd:ee", "--room", "101", "--port", "7"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "10.0.0.1\n");

    KestRegStr q{};
    // Fills the record from the text of a MAC here, and from a dotted address further down.
    ASSERT_EQ(kestMACIPrec("00:11:22:33:44:55", &q), 1);
    strcpy(q.origRoom, "101");
    q.origPort = 7;
    q.flags = KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD;
    ASSERT_EQ(kestExecIoctlRegStr(KEST_CMD_REGISTER, &q), 1);
    // The request named only the MAC; the driver writes the assigned address back into the record.
    EXPECT_EQ(q.assignedIP, ip(10, 0, 0, 1));

    // An idle time of 30 sets the last use 30 seconds back, which is checked below with 3 seconds
    // of slack for the time the programs take.
    kt::RunResult t = sim({"traffic", "--mac", "00:11:22:33:44:55", "--in", "1000", "--out", "20",
                           "--pkts-in", "9", "--pkts-out", "3", "--idle", "30"});
    ASSERT_EQ(t.status, 0) << t.err;

    KestRegStr back{};
    ASSERT_EQ(kestMACIPrec("10.0.0.1", &back), 1);
    ASSERT_EQ(kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &back), 1);
    EXPECT_EQ(back.flags, KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD);
    EXPECT_EQ(back.mac[5], 0x55);
    EXPECT_EQ(back.origIP, ip(192, 168, 7, 7));
    EXPECT_EQ(back.vlan, 12);
    EXPECT_EQ(back.routerMAC[1], 0xaa);
    EXPECT_EQ(std::string(back.currRoom), "101");
    EXPECT_EQ(back.bytesIn, 1000u);
    EXPECT_EQ(back.pktsOut, 3u);
    int64_t now = time(nullptr);
    EXPECT_NEAR(double(back.lastUsed), double(now - 30), 3.0);
    EXPECT_NEAR(double(back.registered), double(now), 3.0);

    int32_t n = 0;
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_GET_NUM_REG_USERS, &n), 1);
    EXPECT_EQ(n, 1);
    KestHealthStr h{};
    ASSERT_EQ(kestExecIoctlHealthStr(KEST_CMD_HEALTH, &h), 1);
    EXPECT_EQ(h.counter[KEST_HEALTH_TOTAL_ENTRIES], 1);
    EXPECT_EQ(h.counter[KEST_HEALTH_REGISTERED_ENTRIES], 1);
    EXPECT_EQ(h.counter[KEST_HEALTH_PAIR_LOOKUPS_OK], 1);
}

// The counter texts of an operator, through libkest: "-" is no value, and in a change
// it leaves that counter alone.
TEST_F(Kesregd, CounterTextsWithADashReachTheDriverAsNoChange)
{
    start(1);
    uint32_t aip = stream_entry(0).assignedIP; // counters 0 and 0
    // Returns the call's result together with the counter index as the driver left it. The default
    // index 2 names neither counter, so an index written back by the driver stands out.
    auto request = [&](uint32_t cmd, const char *text, int32_t index = 2) {
        KestRegStr q{};
        q.assignedIP = aip;
        q.counterIndex = index;
        const int32_t *c = kestUTIL_atocounter(text);
        EXPECT_NE(c, nullptr) << text;
        // A text that does not parse is reported above and leaves the counters at zero instead of
        // copying from a null pointer.
        if (c != nullptr)
            memcpy(q.counters, c, sizeof q.counters);
        int r = kestExecIoctlRegStr(cmd, &q);
        return std::pair<int, int32_t>(r, q.counterIndex);
    };
    auto counters = [&] {
        KestRegStr q{};
        q.assignedIP = aip;
        EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &q), 1);
        return std::string(kestUTIL_countertoa(q.counters));
    };
    // Setting takes the one counter that the index names. From 0/0 this gives 0/7, and the next
    // line gives 3/7.
    ASSERT_EQ(request(KEST_CMD_SET_COUNTER, "-/7", 1).first, 1);
    ASSERT_EQ(request(KEST_CMD_SET_COUNTER, "3/-", 0).first, 1);
    EXPECT_EQ(counters(), "3/7");
    // 3 + 5 is 8, and the dash leaves the 7 alone. The decrement by "-/2" then takes 7 to 5.
    EXPECT_EQ(request(KEST_CMD_INCREMENT_COUNTERS, "5/-").first, 1);
    EXPECT_EQ(counters(), "8/7");
    EXPECT_EQ(request(KEST_CMD_DECREMENT_COUNTERS, "-/2").first, 1);
    EXPECT_EQ(counters(), "8/5");
    // A change with no value on either side still succeeds and changes nothing.
    EXPECT_EQ(request(KEST_CMD_DECREMENT_COUNTERS, "-/-").first, 1);
    EXPECT_EQ(counters(), "8/5");
    // Index 1 selects the dash, so here it is stored: the second counter loses its value. In an
    // increment or decrement the same dash means no change.
    ASSERT_EQ(request(KEST_CMD_SET_COUNTER, "0/-", 1).first, 1);
    EXPECT_EQ(counters(), "8/-");
    // The returned index 1 names the counter that stopped the request. The first counter could
    // have gone to 9 but stays 8: the change is made to both or to neither.
    EXPECT_EQ(request(KEST_CMD_INCREMENT_COUNTERS, "1/1"), std::make_pair(0, 1))
        << "the second has no value";
    EXPECT_EQ(counters(), "8/-");
}

TEST_F(Kesregd, OperatorToolRefusesWithAMessage)
{
    start();
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"appear", "--mac", "zz:11"}, "not a MAC address"},
        {{"appear", "--mac", "00:11:22:33:44:55", "--oip", "10.0.0.300"},
         "not a dotted IPv4 address"},
        {{"appear", "--mac", "00:11:22:33:44:55", "--vlan", "5000"}, "not a VLAN id"},
        {{"appear", "--mac", "00:11:22:33:44:55", "--room", "12"}, "go together"},
        {{"appear", "--oip", "10.0.0.1"}, "--mac is required"},
        {{"traffic", "--mac", "00:11:22:33:44:66", "--in", "5"}, "the MAC is unknown"},
        {{"traffic", "--mac", "00:11:22:33:44:66", "--in", "-5"}, "not a count"},
        {{"jump"}, "usage"},
    };
    for (const Case &c : cases) {
        kt::RunResult r = sim(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A halted driver still answers, so a well-formed appear is refused by the driver and not by
    // the tool's own argument checks.
    ASSERT_EQ(kestExecIoctl(KEST_CMD_HALT), 1);
    kt::RunResult r = sim({"appear", "--mac", "00:11:22:33:44:55"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused"), std::string::npos);
}

// ---------------------------------------------------------------- the state stream

TEST_F(Kesregd, StreamOfAWholePropertyRoundTripsByteEqual)
{
    // At 328 bytes an entry this is about 33 MB, far more than one read or one socket buffer
    // holds.
    start(100000);
    std::vector<uint8_t> got = read_stream();
    // Sizes are compared first, so that a cut stream is reported by its length.
    ASSERT_EQ(got.size(), initial.size());
    EXPECT_TRUE(got == initial);

    // Load a different state through the device, with the EOW marker, and read it back.
    StreamSpec s;
    s.ranges = {range(ip(10, 9, 0, 1), ip(10, 9, 0, 9))};
    s.uids = {3, 4};
    s.entries = 1000;
    // Built before the marker is switched on: the driver accepts the marker at the end of a load
    // but does not send it back, so the state read must equal this version.
    std::vector<uint8_t> next = make_stream(s);
    s.eow = true;
    ASSERT_EQ(write_stream(make_stream(s)), 1);
    EXPECT_TRUE(read_stream() == next);
    EXPECT_TRUE(sb.log_contains("state loaded from the device: 1000 entries"));
}

TEST_F(Kesregd, RefusedLoadKeepsTheOldState)
{
    start(50);
    std::vector<uint8_t> bad = initial;
    KestDriverHeader h = header_of(bad);
    h.nranges = 2; // the stream ends inside the second range
    set_header(bad, h);
    // 52 bytes of header, 1088 of the first range and 500 more. The header now promises two
    // ranges, so the loader takes those 500 bytes as a second range and runs out in the middle of
    // it.
    bad.resize(52 + 1088 + 500);
    ASSERT_EQ(write_stream(bad), 0);
    EXPECT_TRUE(sb.log_contains("state stream refused"));
    EXPECT_TRUE(sb.log_contains("the stream ends inside the address ranges"));
    // A load replaces the whole state or nothing: the ranges read before the fault must leave no
    // trace.
    EXPECT_TRUE(read_stream() == initial);
    KestRegStr q{};
    q.assignedIP = stream_entry(7).assignedIP;
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &q), 1);
}

TEST_F(Kesregd, StreamLoadsWhileHaltedAndStateReportsTheHalt)
{
    start(10);
    ASSERT_EQ(kestExecIoctl(KEST_CMD_HALT), 1);
    // Preset to a value other than 0, so that the 0 for a halted driver must have been written by
    // the call.
    int32_t state = -1;
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_DRIVER_STATE, &state), 1);
    EXPECT_EQ(state, 0);
    StreamSpec s;
    s.entries = 3;
    std::vector<uint8_t> next = make_stream(s);
    ASSERT_EQ(write_stream(next), 1) << "the verdict is given while halted";
    EXPECT_TRUE(read_stream() == next);
    KestRegStr q{};
    q.assignedIP = stream_entry(1).assignedIP;
    // Entry 1 is part of the state just loaded, so the refusal comes from the halt and not from a
    // missing entry.
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &q), 0) << "halted";
    ASSERT_EQ(kestExecIoctl(KEST_CMD_INITIALIZE), 1);
    // Resuming keeps what was loaded during the halt.
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &q), 1);
}

// The verdict on a written stream (kest_wire.h): given after the load, only to the
// process that wrote the stream, and about the newest stream of a descriptor.
TEST_F(Kesregd, VerdictOnAWrittenStreamIsTheWritersOwn)
{
    start(50);
    StreamSpec s;
    s.entries = 3;
    std::vector<uint8_t> first = make_stream(s);
    FILE *f = kestOpenRegDriver();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(first.data(), 1, first.size(), f), first.size());
    // Sends everything before the fork. Bytes still in the stdio buffer would be copied into the
    // child and would not yet have reached the driver.
    ASSERT_EQ(fflush(f), 0);
    int32_t fd = fileno(f);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process naming the parent's descriptor names a stream of its own.
        int32_t v = fd;
        // _exit skips the destructors and the test framework's shutdown, which belong to the
        // parent. Both calls must return 0 in the child, although it names the right descriptor
        // number.
        _exit(kestExecIoctlInt(KEST_CMD_STREAM_LOADED, &v) == 0 &&
                      kestExecIoctlInt(KEST_CMD_STREAM_ABANDON, &v) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "another process reached the stream";
    // Also shows that the child's attempt to abandon the stream did not touch the parent's.
    EXPECT_EQ(kestEndRegDriverWrite(f, 1), 1);
    // No wait is needed, because the verdict is given only after the load has taken effect.
    EXPECT_TRUE(read_stream() == first) << "the verdict came before the load";
    fclose(f);

    int32_t unknown = 999;
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_STREAM_LOADED, &unknown), 0);
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_STREAM_ABANDON, &unknown), 0);

    // Abandoned: a valid stream is refused whole.
    s.entries = 7;
    std::vector<uint8_t> second = make_stream(s);
    f = kestOpenRegDriver();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(second.data(), 1, second.size(), f), second.size());
    // With 0 as its second argument the call abandons the stream; the 1 returned says that this
    // was accepted, not that anything was loaded.
    EXPECT_EQ(kestEndRegDriverWrite(f, 0), 1);
    fclose(f);
    // The refusal is logged in the driver's own time, so the log is polled.
    ASSERT_TRUE(wait_for([&] { return sb.log_contains("its writer abandoned it"); }));
    EXPECT_TRUE(read_stream() == first);

    // A refused stream closed without asking, then a good one on the same descriptor:
    // the verdict is the newer stream's.
    std::vector<uint8_t> bad = second;
    bad.resize(40);
    // The 1 means only that the bytes were written and the stream closed. Forty bytes do not even
    // fill the 52-byte header, so the driver will refuse them.
    ASSERT_EQ(write_stream(bad, false), 1);
    f = kestOpenRegDriver();
    ASSERT_NE(f, nullptr);
    // An open takes the lowest free descriptor number, so the number just closed comes back. The
    // driver then knows two streams of this process under one number.
    EXPECT_EQ(fileno(f), fd) << "the descriptor was not reused; the case below proves less";
    ASSERT_EQ(fwrite(second.data(), 1, second.size(), f), second.size());
    EXPECT_EQ(kestEndRegDriverWrite(f, 1), 1);
    fclose(f);
    EXPECT_TRUE(read_stream() == second);
}

TEST_F(Kesregd, WriterThatNeverReadsAndReaderThatLeavesEarlyDoNotStall)
{
    start(100000);
    // A reader that takes 10 bytes and leaves.
    for (int i = 0; i < 5; i++) {
        // Each early close leaves the driver with most of its output unsent. It must drop that and
        // go on serving.
        FILE *f = kestOpenRegDriver();
        ASSERT_NE(f, nullptr);
        char b[10];
        ASSERT_EQ(fread(b, 1, sizeof b, f), sizeof b);
        fclose(f);
    }
    // A writer that never reads the 33 MB the driver offers.
    StreamSpec s;
    s.entries = 5;
    std::vector<uint8_t> next = make_stream(s);
    ASSERT_EQ(write_stream(next, false), 1);
    int32_t v = 0;
    // Requests are answered even though the writer's load may still be under way.
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1);
    ASSERT_TRUE(wait_for([&] { return read_stream() == next; }));

    // A device stream that is opened and left open does not hold anyone up.
    FILE *idle = kestOpenRegDriver();
    // This stream is neither read nor written while the hundred requests below are made.
    ASSERT_NE(idle, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1);
    fclose(idle);
}

TEST_F(Kesregd, ReaderOfTheStreamWhileOthersRegister)
{
    start(20000);
    pid_t child = fork();
    if (child == 0) {
        // Registers and unregisters existing entries while the parent reads.
        int bad = 0;
        // Register, unregister, register again: the last round leaves all 2000 entries registered,
        // which the count at the end relies on.
        for (int round = 0; round < 3; round++)
            for (size_t i = 0; i < 2000; i++) {
                KestRegStr q{};
                q.assignedIP = stream_entry(i).assignedIP;
                q.flags = KEST_FLAG_REGISTERED | KEST_FLAG_PREMIUM;
                bad += kestExecIoctlRegStr(round == 1 ? KEST_CMD_UNREGISTER : KEST_CMD_REGISTER,
                                           &q) != 1;
            }
        _exit(bad == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // A slow reader: the stream is taken in small pieces.
    FILE *f = kestOpenRegDriver();
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    size_t n;
    int pieces = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        got.insert(got.end(), buf, buf + n);
        // Pauses after every 256 KB. The stream is about 6.5 MB, so some 25 pauses spread the read
        // over the child's changes.
        if (++pieces % 64 == 0)
            std::this_thread::sleep_for(1ms);
    }
    fclose(f);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "every registration was carried out";
    // What was read is a whole stream of the same entries, each as it stood when read.
    ASSERT_EQ(got.size(), initial.size());
    // The bytes cannot be compared with the initial state, since entries changed during the read.
    // Parsing them shows that the stream is still well formed and holds every entry once the
    // loader has finished.
    StreamLoader l;
    loader_start(l);
    ASSERT_EQ(loader_feed(l, got.data(), got.size()), 1);
    auto t = loader_finish(l);
    ASSERT_NE(t, nullptr) << l.error;
    EXPECT_EQ(t->nlive, 20000u);
    int32_t users = 0;
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_GET_NUM_REG_USERS, &users), 1);
    // stream_entry(i) is registered for i % 3 == 0; the child registered 0..1999.
    int expected = 2000;
    // Entries 2000 to 19999 contain 6000 multiples of 3, so 8000 users are expected in all.
    for (size_t i = 2000; i < 20000; i++)
        expected += i % 3 == 0;
    EXPECT_EQ(users, expected);
}

// ------------------------------------------------------------------ many processes

TEST_F(Kesregd, EightProcessesCountExactly)
{
    start(1);
    uint32_t aip = stream_entry(0).assignedIP;
    int32_t v = 0;
    // The children inherit the parent's open channel. Each must end up with one of its own, or the
    // replies of several processes would get mixed.
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1)
        << "the parent's channel is open before the forks";
    std::vector<pid_t> kids;
    for (int k = 0; k < 8; k++) {
        pid_t p = fork();
        if (p == 0) {
            int failed = 0;
            for (int i = 0; i < 10000; i++) {
                // A fresh record for each call, since a call may write its answer into the record.
                KestRegStr q{};
                q.assignedIP = aip;
                q.counters[0] = 1;
                failed += kestExecIoctlRegStr(KEST_CMD_INCREMENT_COUNTERS, &q) != 1;
            }
            _exit(failed == 0 ? 0 : 1);
        }
        ASSERT_GT(p, 0);
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KestRegStr q{};
    q.assignedIP = aip;
    ASSERT_EQ(kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &q), 1);
    // Entry 0 starts at 0, so the result must be 8 times 10000. A lost update would make it
    // smaller.
    EXPECT_EQ(q.counters[0], stream_entry(0).counters[0] + 80000);
}

// ------------------------------------------------------------------------ bad input

TEST_F(Kesregd, BadRequestsAreRefusedOrClosedAndOthersGoOn)
{
    start(10);
    // A channel in use by a well-behaved client throughout.
    int32_t v = 0;
    // Opens libkest's channel before the bad input starts; the same process uses it again during
    // the flood.
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1);

    // Wrong hello: closed.
    int fd = raw_connect(sb);
    ASSERT_GE(fd, 0);
    send_hello(fd, KEST_CONN_REQUESTS, 0x12345678);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);

    // A frame longer than any record: closed.
    fd = raw_connect(sb);
    send_hello(fd);
    uint8_t h[16];
    // Announces 1048576 bytes, but only the 16-byte head is sent. The driver has to close on the
    // announced length alone instead of waiting for the body.
    kest::put_le32(h, 1u << 20);
    kest::put_le32(h + 4, KEST_CALL_REGSTR);
    kest::put_le32(h + 8, KEST_CMD_LOOKUP);
    kest::put_le32(h + 12, 0);
    ASSERT_EQ(send(fd, h, 16, MSG_NOSIGNAL), 16);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);

    // Unknown kind, unknown command, wrong size: answered 0 with the record back.
    fd = raw_connect(sb);
    send_hello(fd);
    // The first three are refused and the last is a good request. It comes last on the same
    // channel to show that each refused body was read in full: a driver out of step would misread
    // it.
    struct Case {
        uint32_t len, kind, cmd;
    } cases[] = {{4, 99, 17},
                 {328, KEST_CALL_REGSTR, 250},
                 {100, KEST_CALL_REGSTR, KEST_CMD_LOOKUP},
                 {4, KEST_CALL_INT, KEST_CMD_VERSION}};
    for (const Case &c : cases) {
        // The body is filled with 0xEE, so a record that comes back unchanged can be recognised.
        std::vector<uint8_t> frame(16 + c.len, 0xEE);
        kest::put_le32(frame.data(), c.len);
        kest::put_le32(frame.data() + 4, c.kind);
        kest::put_le32(frame.data() + 8, c.cmd);
        kest::put_le32(frame.data() + 12, 0);
        ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        // A reply is the length, the result and then a record of the same length as the request's.
        std::vector<uint8_t> reply(8 + c.len);
        ASSERT_EQ(readBuffer(fd, reply.data(), int(reply.size())), int(reply.size())) << c.kind;
        EXPECT_EQ(kest::get_le32(reply.data()), c.len);
        int32_t result = int32_t(kest::get_le32(reply.data() + 4));
        if (c.kind == KEST_CALL_INT) {
            EXPECT_EQ(result, 1) << "the good request on the same channel";
            // The driver's version, 4, in place of the 0xEE bytes that were sent.
            EXPECT_EQ(kest::get_le32(reply.data() + 8), 4u);
        } else {
            EXPECT_EQ(result, 0) << c.kind << "/" << c.cmd;
            EXPECT_EQ(reply[8], 0xEE);
        }
    }
    close(fd);

    // Half a frame, left hanging; and a flood of connections that say nothing.
    int half = raw_connect(sb);
    send_hello(half);
    // Ten of the 16 head bytes, so the driver is left waiting for the rest until the descriptor is
    // closed.
    ASSERT_EQ(send(half, h, 10, MSG_NOSIGNAL), 10);
    std::vector<int> flood;
    for (int i = 0; i < 600; i++) {
        int f = raw_connect(sb);
        if (f >= 0)
            flood.push_back(f);
    }
    // Not every connect has to succeed, but more than 500 must, so that the requests below really
    // run beside a crowd of silent connections.
    EXPECT_GT(flood.size(), 500u);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1) << i;
    for (int f : flood)
        close(f);
    close(half);

    // The state is untouched and the driver alive.
    EXPECT_TRUE(drv.running());
    EXPECT_TRUE(read_stream() == initial);
}

TEST_F(Kesregd, PurgeRunsByItselfEveryPurgeInterval)
{
    start();
    // Entries expire 3 s after they appear: room enough, on a busy machine, to mark the
    // second one permanent before a purge could take it.
    int32_t expiry = 3, one = 1;
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_SET_EXPIRY_TIME, &expiry), 1);
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_SET_PURGE_TIME, &one), 1);
    ASSERT_EQ(sim({"appear", "--mac", "00:11:22:33:44:02"}).status, 0);
    KestRegStr perm{};
    ASSERT_EQ(kestMACIPrec("00:11:22:33:44:02", &perm), 1);
    // Has to arrive within the 3 seconds before this entry expires.
    ASSERT_EQ(kestExecIoctlRegStr(KEST_CMD_SET_PERM, &perm), 1);
    ASSERT_EQ(sim({"appear", "--mac", "00:11:22:33:44:01"}).status, 0);
    KestRegStr q{};
    ASSERT_EQ(kestMACIPrec("00:11:22:33:44:01", &q), 1);
    EXPECT_TRUE(wait_for(
        [&] {
            // Each poll works on a copy, because the call may change the record it is given.
            KestRegStr k = q;
            // 0 means that the entry is no longer found. With a purge every second it should go
            // soon after its 3 seconds, well inside the 15 allowed.
            return kestExecIoctlRegStr(KEST_CMD_LOOKUP, &k) == 0;
        },
        15s));
    KestRegStr p = perm;
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_LOOKUP, &p), 1) << "a permanent entry stays";
    KestHealthStr h{};
    ASSERT_EQ(kestExecIoctlHealthStr(KEST_CMD_HEALTH, &h), 1);
    // Exactly one entry has expired: the permanent one was not counted either.
    EXPECT_EQ(h.counter[KEST_HEALTH_EXPIRED_ENTRIES], 1);
}

TEST_F(Kesregd, LibraryReachesARestartedDriver)
{
    start(3);
    int32_t v = 0;
    // Opens the channel that the restart below makes stale.
    ASSERT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1);
    EXPECT_EQ(drv.stop(), 0);
    // With the old channel dead and no socket to connect to, the call has to fail with 0 rather
    // than hang or end the process.
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 0) << "no driver";
    start(3);
    v = 0;
    // The first call after the restart must already succeed: the library connects again by itself,
    // without any call from its user.
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), 1);
    EXPECT_EQ(v, 4);
}

} // namespace
