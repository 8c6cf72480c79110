// The switch-resolution client against a scripted peer in the test: the request bytes it
// sends, the replies it takes and refuses, and the descriptors it leaves behind.

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Emits the low byte first by shifting the value, so the result does not depend on the host's byte
// order: 300 is 0x012c and gives 2c 01. Bits above the low 16 are dropped by the casts.
Bytes le16(unsigned v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
}
// Same scheme for 32 bits: 4242 is 0x1092 and gives 92 10 00 00.
Bytes le32(uint32_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}
// Joins the parts in order with nothing between them, so a message can be written field by field
// without struct padding getting into the expected bytes.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A peer on the socket Config names, serving one connection: it reads the request
// (requestSize bytes), sends reply, and then either closes or (hold) waits until the
// client closes its end, which shows the client did close.
struct FakeSnmp {
    // Opened in the constructor and closed in the destructor, so it outlives the one connection
    // that serve() handles.
    int listener = -1;
    std::thread thread;
    // Written by the serving thread without a lock; read it only after join(). It is empty when no
    // client came or the read failed.
    Bytes received;
    // Only the hold branch of serve() can set this, so it stays false for a peer started with hold
    // false. Like received, it is valid after join().
    bool clientClosed = false;

    // Listening starts here, in the test's own thread, so a client may connect before the serving
    // thread reaches accept4; the connection waits in the queue. EXPECT is used because ASSERT
    // returns from the function, which a constructor does not allow.
    explicit FakeSnmp(const std::string &path)
    {
        std::string why;
        listener = kest::unix_listen(path, 8, &why);
        EXPECT_GE(listener, 0) << why;
    }
    // The join comes first because the thread still uses this object and the listener, and because
    // destroying a joinable std::thread ends the program.
    ~FakeSnmp()
    {
        if (thread.joinable())
            thread.join();
        close(listener);
    }

    // Returns at once while the thread waits for the client, hence the copies of requestSize and
    // reply in the lambda. Call it once per object: assigning over a std::thread that is still
    // joinable terminates the process.
    void serve(size_t requestSize, Bytes reply, bool hold = true)
    {
        thread = std::thread([this, requestSize, reply, hold] {
            // The ten second limit keeps join() from hanging when the client under test never
            // connects.
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // The buffer gets its full size before the read, and a failed read empties it again,
            // so a size check in the test tells the two outcomes apart.
            received.resize(requestSize);
            if (readBuffer(fd, received.data(), static_cast<int>(requestSize)) < 0)
                received.clear();
            if (!reply.empty())
                (void)writeBuffer(fd, reply.data(), static_cast<int>(reply.size()));
            // A read of 0 bytes is end of file, meaning the client closed; a stray extra byte
            // would give 1 and leave clientClosed false. Without hold the descriptor is closed
            // straight after the reply, so a client that wants more bytes meets end of file
            // instead of silence.
            if (hold) {
                unsigned char b;
                pollfd q{fd, POLLIN, 0};
                clientClosed = poll(&q, 1, 15000) == 1 && read(fd, &b, 1) == 0;
            }
            close(fd);
        });
    }
    // Makes the thread's results visible to the test. The destructor then finds the thread no
    // longer joinable and skips its own join.
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    // True when a connection waits that nobody accepted.
    bool pending() const
    {
        // A listening socket polls readable while a connection is queued. The zero timeout only
        // takes a snapshot, which is enough once the client call under test has returned.
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

const Bytes kMacBytes = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const char *const kMac = "00:1a:2b:3c:4d:5e";

// Twelve bytes: two 16-bit fields, then two 32-bit ones, the last being the body length. The 4242
// sits where the requests carry the client's process id, so the tests that use this header expect
// a reply to be taken without that field matching.
Bytes reply_header(unsigned command, size_t body)
{
    return cat({le16(1), le16(command), le32(4242), le32(static_cast<uint32_t>(body))});
}

// A switch data reply body: opaque bytes, ports, status.
Bytes switch_body(uint32_t pport, uint32_t id, uint32_t sport, int16_t status)
{
    // The body comes to 16 + 4 + 4 + 4 + 2 + 2 = 32 bytes. The opaque bytes run from a0 to af and
    // the tail is ee ff, so a field read at the wrong offset shows up as a wrong value.
    Bytes opaque(16);
    for (int i = 0; i < 16; ++i)
        opaque[i] = static_cast<unsigned char>(0xa0 + i);
    return cat({opaque,
                le32(pport),
                le32(id),
                le32(sport),
                le16(static_cast<uint16_t>(status)),
                {0xee, 0xff}});
}

// The fields add up to 6 + 6 + 24 + 4 + 4 + 4 + 6 + 2 = 56 bytes. The 0x11 and 0x22 runs are
// filler around the MAC, which therefore starts at byte 6, with port at byte 36.
Bytes client_body(const Bytes &mac, uint32_t port, uint32_t v1, uint32_t v2, const Bytes &v6,
                  int16_t status)
{
    return cat({Bytes(6, 0x11), mac, Bytes(24, 0x22), le32(port), le32(v1), le32(v2), v6,
                le16(static_cast<uint16_t>(status))});
}

struct StreamTest : ::testing::Test {
    kt::Sandbox sb;
    // The peer has to listen on the same path the client reads from Config, so both take it from
    // there.
    std::string path() const { return Config->snmpSocket; }
    // Loops over cases call this first, since a message left by an earlier case would otherwise
    // satisfy log_contains for a later one.
    void clear_log() const { kt::write_file(sb.log_file, ""); }
    // DebugLevel is global. Resetting it here covers a test that raised it and then stopped early
    // on a failed assertion.
    void TearDown() override { DebugLevel = 0; }
};

// -------------------------------------------------------------------------- wire forms

TEST(SwitchWire, RecordsPackToTheDocumentedLittleEndianBytes)
{
    auto h = kestPackSnmpHeader({1, 10, 0x01020304, 32});
    EXPECT_EQ(Bytes(h.begin(), h.end()), cat({{1, 0, 10, 0}, {4, 3, 2, 1}, {32, 0, 0, 0}}));

    kest::SwitchData d{};
    // The switch port 0x10000 does not fit in 16 bits and the status is negative, so a field
    // unpacked too narrow or without its sign would fail below.
    Bytes body = switch_body(0x0a0b0c0d, 7, 0x10000, -3);
    ASSERT_EQ(1, kestUnpackSwitchData(body, &d));
    EXPECT_EQ(0x0a0b0c0du, d.physicalPort);
    EXPECT_EQ(7u, d.switchId);
    EXPECT_EQ(0x10000u, d.switchPort);
    EXPECT_EQ(-3, d.status);
    EXPECT_EQ(0xa0, d.opaque[0]);
    EXPECT_EQ(0xff, d.opaque2[1]);
    // Packing the unpacked record must give back all 32 bytes, including the opaque ones that the
    // field checks above only sample.
    auto back = kestPackSwitchData(d);
    EXPECT_EQ(body, Bytes(back.begin(), back.end()));

    kest::ResolveClientReply r{};
    Bytes cbody = client_body({1, 2, 3, 4, 5, 6}, 9, 10, 11, {7, 8, 9, 10, 11, 12}, 4);
    ASSERT_EQ(1, kestUnpackResolveClientReply(cbody, &r));
    EXPECT_EQ(0, memcmp(r.mac, "\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(9u, r.port);
    EXPECT_EQ(10u, r.switchValue1);
    EXPECT_EQ(11u, r.switchValue2);
    EXPECT_EQ(0, memcmp(r.switchValue6, "\x07\x08\x09\x0a\x0b\x0c", 6));
    EXPECT_EQ(4, r.status);
}

TEST(SwitchWire, UnpackRefusesEveryOtherLengthAndLeavesTheRecord)
{
    // The lengths lie just beside the record sizes 12, 32 and 56, plus 0 and 1. The exact sizes
    // are left out because each would be accepted by one of the three functions. The presets 9 and
    // 77 reveal a record that was written despite the refusal.
    for (size_t len : {0, 1, 11, 13, 31, 33, 55, 57}) {
        Bytes b(len, 0x5a);
        kest::SnmpHeader h{9, 9, 9, 9};
        kest::SwitchData d{};
        d.status = 77;
        kest::ResolveClientReply r{};
        r.status = 77;
        EXPECT_EQ(0, kestUnpackSnmpHeader(b, &h)) << len;
        EXPECT_EQ(0, kestUnpackSwitchData(b, &d)) << len;
        EXPECT_EQ(0, kestUnpackResolveClientReply(b, &r)) << len;
        EXPECT_EQ(9, h.magic);
        EXPECT_EQ(77, d.status);
        EXPECT_EQ(77, r.status);
    }
}

TEST(SwitchWire, StatusTextsOfTheDebugTrace)
{
    // Only 1 to 4 have a text of their own; the other rows probe just outside that range, a
    // negative value and the largest 16-bit status.
    const std::pair<int, const char *> cases[] = {
        {1, "SUCCESS"}, {2, "FAILED"},  {3, "INTERNAL ERROR"}, {4, "NETWORK ERROR"},
        {0, "UNKNOWN"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"},       {32767, "UNKNOWN"}};
    for (auto [code, text] : cases)
        EXPECT_STREQ(text, kestSnmpStatusText(code)) << code;
}

// ------------------------------------------------------------------------------ getsfd

TEST_F(StreamTest, MissingDaemonSocketIsReportedAndNothingStaysOpen)
{
    // No FakeSnmp is created in this test, so nothing listens on the configured path and both
    // resolve calls below must fail at the connection.
    int before = kt::open_fd_count();
    EXPECT_EQ(-1, getsfd());
    EXPECT_TRUE(sb.log_contains("(getsfd) can't connect to snmp daemon"));
    kest::SwitchData d{};
    EXPECT_EQ(0, kestResolveMacComplete(kMac, 1, &d));
    char mac[18] = "00:1a:2b:3c:4d:5e";
    uint32_t port = 5, v1 = 6, v2 = 7;
    unsigned char v6[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(0, kestResolveClient(mac, kMac, kMac, "10.0.0.1", 1, 0, 0, &port, &v1, &v2, v6));
    EXPECT_EQ(5u, port);
    EXPECT_EQ(before, kt::open_fd_count());
}

TEST_F(StreamTest, SocketPathMustFitAUnixSocketAddress)
{
    // 107 characters is the longest path sun_path holds with its terminator.
    std::string dir = sb.root + "/";
    // Padding stops at 101 characters; "/sock" then makes 106 and one more "k" makes 107. A
    // sandbox root too long for this is caught by the length assertion below.
    while (dir.size() < 107 - 6)
        dir += "d";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string fits = dir + "/sock";
    while (fits.size() < 107)
        fits += "k";
    ASSERT_EQ(107u, fits.size());
    std::string tooLong = fits + "k";

    {
        // This peer never serves: the connection only has to reach the listen queue. The inner
        // scope closes the listener before the descriptors are counted for the failing paths.
        FakeSnmp peer(fits);
        Config->snmpSocket = fits.c_str();
        int fd = getsfd();
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
    }
    int before = kt::open_fd_count();
    Config->snmpSocket = tooLong.c_str();
    EXPECT_EQ(-1, getsfd());
    EXPECT_TRUE(sb.log_contains("(getsfd) can't connect to snmp daemon"));
    EXPECT_EQ(before, kt::open_fd_count());
    // A null path must be refused like one that is too long.
    Config->snmpSocket = nullptr;
    EXPECT_EQ(-1, getsfd());
    // Config was pointed at strings local to this test, so the configuration is loaded anew before
    // they go away.
    kestUTIL_LoadConfig();
}

// --------------------------------------------------------------------- resolve MAC

TEST_F(StreamTest, ResolveMacSendsItsRequestAndFillsTheRecordFromTheReply)
{
    FakeSnmp peer(path());
    // The request is 24 bytes, a 12-byte header and a 12-byte body; the reply is 12 + 32 = 44.
    peer.serve(24, cat({reply_header(1, 32), switch_body(17, 3, 42, 1)}));
    // Counted while the peer's thread still waits for a connection, and compared after join(),
    // when its accepted descriptor is closed again. Any difference then comes from the client.
    int before = kt::open_fd_count();
    kest::SwitchData d{};
    EXPECT_EQ(1, kestResolveMacComplete(kMac, 300, &d));
    peer.join();
    EXPECT_EQ(before, kt::open_fd_count());
    EXPECT_TRUE(peer.clientClosed);

    // The body is the MAC, the VLAN as 2c 01 and four zero bytes.
    Bytes expected = cat({le16(1),
                          le16(1),
                          le32(static_cast<uint32_t>(getpid())),
                          le32(12),
                          kMacBytes,
                          le16(300),
                          {0, 0, 0, 0}});
    EXPECT_EQ(expected, peer.received);
    EXPECT_EQ(17u, d.physicalPort);
    EXPECT_EQ(3u, d.switchId);
    EXPECT_EQ(42u, d.switchPort);
    EXPECT_EQ(1, d.status);
    EXPECT_EQ(0xa0, d.opaque[0]);
}

TEST_F(StreamTest, ResolveMacSendsTheLow16BitsOfTheVlan)
{
    // Values outside 16 bits wrap instead of being refused: 0x12345 goes out as 0x2345 and -1 as
    // 0xffff.
    const std::pair<int, unsigned> cases[] = {
        {0, 0}, {65535, 65535}, {65536 + 7, 7}, {0x12345, 0x2345}, {-1, 0xffff}};
    for (auto [vlan, sent] : cases) {
        FakeSnmp peer(path());
        peer.serve(24, cat({reply_header(1, 32), switch_body(1, 1, 1, 1)}));
        kest::SwitchData d{};
        EXPECT_EQ(1, kestResolveMacComplete(kMac, vlan, &d)) << vlan;
        peer.join();
        // Must stop the test here, because the iterators below would run past the end of an
        // emptied buffer. Bytes 18 and 19 follow the 12-byte header and the 6-byte MAC.
        ASSERT_EQ(24u, peer.received.size());
        EXPECT_EQ(le16(sent), Bytes(peer.received.begin() + 18, peer.received.begin() + 20))
            << vlan;
    }
}

TEST_F(StreamTest, ReplyStatusIsReportedNotActedOn)
{
    // A return of 1 means the exchange worked, whatever the daemon answered; callers have to look
    // at status themselves. The -5 also checks that the sign survives.
    for (int16_t status : {2, 3, 4, 7, 0, -5}) {
        FakeSnmp peer(path());
        peer.serve(24, cat({reply_header(1, 32), switch_body(9, 8, 7, status)}));
        kest::SwitchData d{};
        EXPECT_EQ(1, kestResolveMacComplete(kMac, 1, &d)) << status;
        EXPECT_EQ(status, d.status);
        EXPECT_EQ(9u, d.physicalPort);
    }
}

TEST_F(StreamTest, ResolveMacWithAnUnconvertibleMacMakesNoConnectionAndNoMessage)
{
    // One peer serves every case without accepting, so a connection made by any of them would stay
    // queued and show in pending().
    FakeSnmp peer(path());
    // The cast gives the null entry the same type as the literals; a bare nullptr would stop the
    // compiler from deducing the list's element type.
    for (const char *mac : {"", "zz:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d", "not a mac",
                            static_cast<const char *>(nullptr)}) {
        kest::SwitchData d{};
        EXPECT_EQ(0, kestResolveMacComplete(mac, 1, &d)) << (mac ? mac : "(null)");
        EXPECT_FALSE(peer.pending()) << (mac ? mac : "(null)");
    }
    EXPECT_TRUE(sb.log_lines().empty());
}

TEST_F(StreamTest, ResolveMacFailsOnEveryShortReply)
{
    Bytes full = cat({reply_header(1, 32), switch_body(17, 3, 42, 1)});
    struct Case {
        size_t replyBytes;
        int result;
        bool readMessage; // "(kestResolveMacComplete) error reading buffer"
    };
    // Below 12 bytes the header itself is cut and the function's own message is not expected. From
    // 12 to 43 the header is whole and the body short, which logs it. At 44 the reply is complete.
    const Case cases[] = {
        {0, 0, false}, {5, 0, false}, {11, 0, false}, {12, 0, true},
        {13, 0, true}, {43, 0, true}, {44, 1, false},
    };
    for (const Case &c : cases) {
        clear_log();
        FakeSnmp peer(path());
        // Passing false for hold ends each cut reply with end of file, so the short cases need not
        // wait for a timeout.
        peer.serve(24, Bytes(full.begin(), full.begin() + static_cast<long>(c.replyBytes)), false);
        int before = kt::open_fd_count();
        kest::SwitchData d{};
        d.status = 99;
        EXPECT_EQ(c.result, kestResolveMacComplete(kMac, 1, &d)) << c.replyBytes;
        peer.join();
        EXPECT_EQ(before, kt::open_fd_count()) << c.replyBytes;
        EXPECT_EQ(c.readMessage, sb.log_contains("(kestResolveMacComplete) error reading buffer"))
            << c.replyBytes;
        // The preset 99 must survive a failure; only the complete reply replaces it with its
        // status 1.
        EXPECT_EQ(c.result ? 1 : 99, d.status) << c.replyBytes;
    }
}

TEST_F(StreamTest, ResolveMacTakesNoMoreThanItsReplyFromALongerOne)
{
    FakeSnmp peer(path());
    // The header still announces 32 bytes, so the 100 trailing ones are surplus. opaque2 is the
    // end of the body and would show 0x77 if the client read too far.
    peer.serve(24, cat({reply_header(1, 32), switch_body(5, 6, 7, 1), Bytes(100, 0x77)}));
    kest::SwitchData d{};
    EXPECT_EQ(1, kestResolveMacComplete(kMac, 1, &d));
    EXPECT_EQ(5u, d.physicalPort);
    EXPECT_EQ(0xee, d.opaque2[0]);
}

TEST_F(StreamTest, PeerThatNeverAnswersIsGivenUpWithinTheIoTimeout)
{
    FakeSnmp peer(path());
    // An empty reply with hold left on keeps the connection open and silent, so only the client's
    // own timeout can end the call. The peer holds for up to 15 seconds, longer than the 8 allowed
    // below, and so still sees the client close.
    peer.serve(24, {});
    int before = kt::open_fd_count();
    auto start = std::chrono::steady_clock::now();
    kest::SwitchData d{};
    EXPECT_EQ(0, kestResolveMacComplete(kMac, 1, &d));
    auto waited = std::chrono::steady_clock::now() - start;
    peer.join();
    EXPECT_TRUE(peer.clientClosed);
    EXPECT_EQ(before, kt::open_fd_count());
    EXPECT_LT(waited, std::chrono::seconds(8));
}

// ------------------------------------------------------------------ resolve client

TEST_F(StreamTest, ResolveClientSendsTheIdentityAndTakesTheDaemonsAnswer)
{
    FakeSnmp peer(path());
    Bytes daemonMac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    // The request is 44 bytes: the header plus 4 + 3 * 6 + 2 + 4 + 4 = 32. The answer differs from
    // the request in its MAC, which shows that the caller's buffer is rewritten.
    peer.serve(44, cat({reply_header(10, 56),
                        client_body(daemonMac, 23, 0x01020304, 99, {6, 5, 4, 3, 2, 1}, 2)}));
    int before = kt::open_fd_count();
    char mac[18] = "00:1a:2b:3c:4d:5e";
    uint32_t port = 0, v1 = 0, v2 = 0;
    unsigned char v6[6] = {};
    // The result is the port from the reply, 23, even though the reply's status is 2.
    EXPECT_EQ(23, kestResolveClient(mac, "00:00:00:00:00:01", "10:20:30:40:50:60", "10.1.2.3",
                                    0x10005, 0x80000001u, 0x20u, &port, &v1, &v2, v6));
    peer.join();
    EXPECT_EQ(before, kt::open_fd_count());
    EXPECT_TRUE(peer.clientClosed);

    // The address goes out in the order it is written, 10 1 2 3, unlike the little-endian integers
    // around it. 0x10005 is cut to its low 16 bits, 5.
    Bytes expected = cat({le16(1),
                          le16(10),
                          le32(static_cast<uint32_t>(getpid())),
                          le32(32),
                          {10, 1, 2, 3},
                          kMacBytes,
                          {0, 0, 0, 0, 0, 1},
                          {0x10, 0x20, 0x30, 0x40, 0x50, 0x60},
                          le16(5),
                          le32(0x80000001u),
                          le32(0x20)});
    EXPECT_EQ(expected, peer.received);
    EXPECT_STREQ("02:aa:bb:cc:dd:ee", mac);
    EXPECT_EQ(23u, port);
    EXPECT_EQ(0x01020304u, v1);
    EXPECT_EQ(99u, v2);
    EXPECT_EQ(0, memcmp(v6, "\x06\x05\x04\x03\x02\x01", 6));
}

TEST_F(StreamTest, AssignedIpIsSentAsTheStandardParserGivesIt)
{
    // An unparsable text becomes 255.255.255.255; the parser's short forms stay valid.
    const std::pair<const char *, Bytes> cases[] = {
        {"", Bytes(4, 0xff)},
        {"bogus", Bytes(4, 0xff)},
        {"10.1.2.300", Bytes(4, 0xff)},
        {nullptr, Bytes(4, 0xff)},
        {"192.168.7.9", {192, 168, 7, 9}},
        {"10.1.2", {10, 1, 0, 2}},
    };
    for (const auto &[ip, sent] : cases) {
        FakeSnmp peer(path());
        peer.serve(44, cat({reply_header(10, 56), client_body(kMacBytes, 1, 0, 0, Bytes(6), 1)}));
        char mac[18] = "00:1a:2b:3c:4d:5e";
        uint32_t port = 0, v1 = 0, v2 = 0;
        unsigned char v6[6];
        EXPECT_EQ(1, kestResolveClient(mac, kMac, kMac, ip, 1, 0, 0, &port, &v1, &v2, v6));
        peer.join();
        ASSERT_EQ(44u, peer.received.size());
        EXPECT_EQ(sent, Bytes(peer.received.begin() + 12, peer.received.begin() + 16))
            << (ip ? ip : "(null)");
    }
}

TEST_F(StreamTest, ResolveClientNamesTheMacThatDoesNotConvert)
{
    struct Case {
        const char *client, *router, *rai, *message;
    };
    // In the last row both the router and the RAI MAC are bad and the Router message is expected,
    // so the router has to be checked first.
    const Case cases[] = {
        {"bad", kMac, kMac, "(kestResolveClient) could not convert Client MAC"},
        {kMac, "00:11", kMac, "(kestResolveClient) could not convert Router MAC"},
        {kMac, kMac, nullptr, "(kestResolveClient) could not convert RAI MAC"},
        {kMac, nullptr, "bad", "(kestResolveClient) could not convert Router MAC"},
    };
    FakeSnmp peer(path());
    for (const Case &c : cases) {
        clear_log();
        char mac[18];
        // The client MAC is both input and output and needs a writable buffer; comparing it with
        // c.client afterwards shows it was not touched.
        n_strncpy(mac, c.client, sizeof mac);
        uint32_t port = 5, v1 = 6, v2 = 7;
        unsigned char v6[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(
            0, kestResolveClient(mac, c.router, c.rai, "10.0.0.1", 1, 0, 0, &port, &v1, &v2, v6));
        EXPECT_TRUE(sb.log_contains(c.message)) << c.message;
        EXPECT_STREQ(c.client, mac);
        EXPECT_EQ(5u, port);
        EXPECT_FALSE(peer.pending());
    }
}

TEST_F(StreamTest, FailedClientExchangeLeavesEveryOutputAsItWas)
{
    Bytes full = cat(
        {reply_header(10, 56), client_body({2, 2, 2, 2, 2, 2}, 23, 24, 25, {1, 1, 1, 1, 1, 1}, 1)});
    // The full reply is 68 bytes. These lengths cut it before and inside the header, right after
    // it, inside the body and one byte short of the end. Here one message covers every cut, unlike
    // in the MAC lookup.
    for (size_t replyBytes : {0, 7, 12, 40, 67}) {
        clear_log();
        FakeSnmp peer(path());
        peer.serve(44, Bytes(full.begin(), full.begin() + static_cast<long>(replyBytes)), false);
        int before = kt::open_fd_count();
        char mac[18] = "00:1a:2b:3c:4d:5e";
        uint32_t port = 5, v1 = 6, v2 = 7;
        unsigned char v6[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(0, kestResolveClient(mac, kMac, kMac, "10.0.0.1", 1, 0, 0, &port, &v1, &v2, v6))
            << replyBytes;
        peer.join();
        EXPECT_EQ(before, kt::open_fd_count());
        EXPECT_TRUE(sb.log_contains("(kestResolveClient) ERROR r/w kessnmpd")) << replyBytes;
        EXPECT_STREQ("00:1a:2b:3c:4d:5e", mac);
        EXPECT_EQ(5u, port);
        EXPECT_EQ(6u, v1);
        EXPECT_EQ(7u, v2);
        EXPECT_EQ(9, v6[0]);
    }
}

TEST_F(StreamTest, ResolveClientTraceShowsPortAndStatusText)
{
    DebugLevel = 10;
    // The port 31 is returned for each status, so the status text in the trace is what differs
    // between the cases.
    const std::pair<int16_t, const char *> cases[] = {
        {1, "SUCCESS"}, {2, "FAILED"}, {3, "INTERNAL ERROR"}, {4, "NETWORK ERROR"}, {6, "UNKNOWN"}};
    for (auto [status, text] : cases) {
        clear_log();
        FakeSnmp peer(path());
        peer.serve(44,
                   cat({reply_header(10, 56), client_body(kMacBytes, 31, 0, 0, Bytes(6), status)}));
        char mac[18] = "00:1a:2b:3c:4d:5e";
        uint32_t port = 0, v1 = 0, v2 = 0;
        unsigned char v6[6];
        EXPECT_EQ(31, kestResolveClient(mac, kMac, kMac, "10.0.0.1", 1, 0, 0, &port, &v1, &v2, v6));
        peer.join();
        EXPECT_TRUE(sb.log_contains("(kestResolveClient) START MAC= 00:1a:2b:3c:4d:5e"));
        EXPECT_TRUE(sb.log_contains("(kestResolveClient) pport= 31"));
        EXPECT_TRUE(sb.log_contains(std::string("(kestResolveClient) STATUS= ") + text)) << text;
    }
}

} // namespace
