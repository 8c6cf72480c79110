// libkest's request channel against a scripted driver in the test process: what goes
// out, what comes back, one channel per process, and no request sent twice.
#include "platform/kest/kest.h"
#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

uint32_t g_RC;

using namespace std::chrono_literals;

namespace {

// One request as loop() cut it out of the stream. A script gets it by reference, and whatever it
// leaves in rec is what goes back to the client.
struct Frame {
    uint32_t kind, cmd;
    std::vector<uint8_t> rec;
};

// What the scripted driver does with a frame: the result to answer, and the record to
// send back (the request's when left alone). CLOSE hangs up without an answer.
constexpr int CLOSE = -1000;
using Script = std::function<int(Frame &)>;

// A driver stand-in on sb.path("/dev/kes") that answers frames by a script, counting
// connections and frames. Served by one thread with poll, so several clients at once.
struct ScriptedDriver {
    // Closed after th is joined, so loop() can't poll a descriptor number that has since been
    // reused.
    int lfd = -1;
    std::thread th;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0}, frames{0};
    // Hangs up after the answer is sent, so the client gets its result first and loses the channel
    // afterwards.
    std::atomic<bool> close_after_reply{false};
    // Added to the announced length alone; the bytes sent stay the same. With 4, a 328-byte record
    // is announced as 332.
    std::atomic<int> reply_length_delta{0};
    // Held while a frame is recorded and the script runs on it. A script that called calls() would
    // block on itself, since std::mutex isn't recursive.
    std::mutex mu;
    Script script = [](Frame &) { return 1; };
    std::vector<Frame> seen;

    // The socket listens before the constructor returns, so a call made right after it finds the
    // driver. The thread starts in the body, when mu, script and seen, declared after th, are
    // already built. If listening fails the thread still runs, and poll skips the negative
    // descriptor.
    explicit ScriptedDriver(const kt::Sandbox &sb)
    {
        std::string why;
        lfd = kest::unix_listen(sb.path("/dev/kes"), 64, &why);
        if (lfd < 0)
            ADD_FAILURE() << why;
        th = std::thread([this] { loop(); });
    }
    ~ScriptedDriver()
    {
        // loop() notices the flag after one poll timeout at the latest, about 20 ms when nothing
        // arrives.
        stop = true;
        th.join();
        close(lfd);
    }
    // Each round builds a fresh poll list with the listener at index 0 and conns[i - 1] at index
    // i. The connection list belongs to this thread alone, so it needs no lock.
    void loop()
    {
        struct Conn {
            int fd;
            // Bytes received but not yet consumed. A stream socket may deliver a frame in pieces
            // or several at once, so parsing works on this buffer and not on single reads.
            std::vector<uint8_t> in;
            bool hello = false;
        };
        std::vector<Conn> conns;
        while (!stop) {
            std::vector<pollfd> p{{lfd, POLLIN, 0}};
            for (auto &c : conns)
                p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections++;
                    // A connection accepted in this round has no entry in p yet; the loop below
                    // stops at p.size(), and the newcomer is first read in the next round.
                    conns.push_back({fd, {}, false});
                }
            }
            for (size_t i = 1; i < p.size(); i++) {
                Conn &c = conns[i - 1];
                // POLLHUP is let through as well, so that recv reports the hang-up as 0 and the
                // connection gets closed.
                if (!(p[i].revents & (POLLIN | POLLHUP)))
                    continue;
                uint8_t buf[8192];
                ssize_t r = recv(c.fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    close(c.fd);
                    // Marked, not erased: removing the entry here would shift the ones after it
                    // and break the pairing of p[i] with conns[i - 1].
                    c.fd = -1;
                    continue;
                }
                c.in.insert(c.in.end(), buf, buf + r);
                // The greeting comes once per connection, ahead of the first frame. It is dropped
                // unread; bytes that arrived along with it stay in the buffer and are parsed as
                // frames.
                if (!c.hello && c.in.size() >= KEST_WIRE_HELLO_SIZE) {
                    c.hello = true;
                    c.in.erase(c.in.begin(), c.in.begin() + KEST_WIRE_HELLO_SIZE);
                }
                // A frame is a 16-byte header and its record: record length at offset 0, kind at
                // 4, command at 8. A 4-byte record is therefore complete at 20 bytes; with 19 the
                // loop waits for more. The check of c.fd ends the loop once a reply was followed
                // by a hang-up.
                while (c.hello && c.fd >= 0 && c.in.size() >= 16 &&
                       c.in.size() >= 16 + kest::get_le32(c.in.data())) {
                    uint32_t len = kest::get_le32(c.in.data());
                    Frame f{kest::get_le32(c.in.data() + 4), kest::get_le32(c.in.data() + 8),
                            std::vector<uint8_t>(c.in.begin() + 16, c.in.begin() + 16 + len)};
                    c.in.erase(c.in.begin(), c.in.begin() + 16 + len);
                    frames++;
                    int result;
                    {
                        std::lock_guard<std::mutex> g(mu);
                        // Stored before the script runs, so seen keeps the record as it came in,
                        // even when the script rewrites f.rec for the reply.
                        seen.push_back(f);
                        result = script(f);
                    }
                    if (result == CLOSE) {
                        close(c.fd);
                        c.fd = -1;
                        break;
                    }
                    // The reply header is 8 bytes, length then result, followed by the record. A
                    // negative result travels as its two's complement, -1 as 0xFFFFFFFF.
                    std::vector<uint8_t> reply(8);
                    kest::put_le32(reply.data(), uint32_t(int(len) + reply_length_delta));
                    kest::put_le32(reply.data() + 4, uint32_t(result));
                    reply.insert(reply.end(), f.rec.begin(), f.rec.end());
                    (void)send(c.fd, reply.data(), reply.size(),
                               MSG_NOSIGNAL); // (void): a gone client is its own loss
                    if (close_after_reply) {
                        close(c.fd);
                        c.fd = -1;
                    }
                }
            }
            // Index pairing with p is no longer needed here, so closed entries can go.
            std::erase_if(conns, [](const Conn &c) { return c.fd < 0; });
        }
        for (auto &c : conns)
            close(c.fd);
    }
    // Returns a copy, so a test can look through it while the driver thread goes on appending.
    std::vector<Frame> calls()
    {
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }
};

// Every call, with a record of the right size filled with a pattern.
struct CallCase {
    const char *name;
    uint32_t kind;
    // Bytes expected on the wire, written as a number and not taken from sizeof, so a change in a
    // record's layout can't alter the expectation along with it.
    size_t size;
    bool fills; // the reply is copied into the caller's record
    std::function<int(uint32_t cmd, uint8_t *rec)> call;
};

// Each lambda casts the raw buffer to its record type, so the buffer passed in must be aligned for
// that type and at least size bytes long. The plain call ignores it.
std::vector<CallCase> all_calls()
{
    return {
        {"kestExecIoctl", KEST_CALL_PLAIN, 0, false,
         [](uint32_t c, uint8_t *) { return kestExecIoctl(c); }},
        {"Int", KEST_CALL_INT, 4, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlInt(c, reinterpret_cast<int32_t *>(r));
         }},
        {"RegStr", KEST_CALL_REGSTR, 328, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlRegStr(c, reinterpret_cast<KestRegStr *>(r));
         }},
        {"BinMAC", KEST_CALL_BINMAC, 6, false,
         [](uint32_t c, uint8_t *r) { return kestExecIoctlBinMAC(c, r); }},
        {"MACAndIndex", KEST_CALL_MAC_AND_INDEX, 12, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlMACAndIndex(c, reinterpret_cast<KestBlockedMACStr *>(r));
         }},
        {"MACPairStr", KEST_CALL_MAC_PAIR, 16, false,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlMACPairStr(c, reinterpret_cast<KestMACPairStr *>(r));
         }},
        {"AddrRangeStr", KEST_CALL_ADDR_RANGE, 1088, false,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlAddrRangeStr(c, reinterpret_cast<KestAddrRangeStr *>(r));
         }},
        {"RangeFiltering", KEST_CALL_RANGE_FILTER, 20, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlRangeFiltering(c, reinterpret_cast<KestRangeFilterStr *>(r));
         }},
        {"RangeLeaseTime", KEST_CALL_RANGE_LEASE, 24, false,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlRangeLeaseTime(c, reinterpret_cast<KestRangeLeaseTimeStr *>(r));
         }},
        {"Reservation", KEST_CALL_RESERVATION, 20, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlReservation(c, reinterpret_cast<KestReservationStr *>(r));
         }},
        {"VLANRoamingGroups", KEST_CALL_VLAN_GROUPS, 2060, false,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlVLANRoamingGroups(
                 c, reinterpret_cast<KestVlanRoamingGroupOpStr *>(r));
         }},
        {"HealthStr", KEST_CALL_HEALTH, 560, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlHealthStr(c, reinterpret_cast<KestHealthStr *>(r));
         }},
        {"Void", KEST_CALL_CONTROL, 28, true,
         [](uint32_t c, uint8_t *r) {
             return kestExecIoctlVoid(c, reinterpret_cast<KestControlStr *>(r));
         }},
    };
}

TEST(KestIoctl, EveryCallIsZeroWithoutADriver)
{
    kt::Sandbox sb;
    for (const CallCase &c : all_calls()) {
        // Room for the largest record, 2060 bytes, and aligned for the casts in all_calls().
        alignas(8) uint8_t rec[4096] = {};
        EXPECT_EQ(c.call(17, rec), 0) << c.name;
    }
    EXPECT_EQ(kestOpenRegDriver(), nullptr);
}

TEST(KestIoctl, EachCallSendsItsRecordAndTakesTheReplyBack)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    // Inverting changes every byte whatever its value, so a byte that wasn't copied back can't
    // pass for one that was.
    drv.script = [](Frame &f) {
        for (uint8_t &b : f.rec)
            b ^= 0xFF;
        return 1;
    };
    uint32_t cmd = 100;
    for (const CallCase &c : all_calls()) {
        alignas(8) uint8_t rec[4096], sent[4096];
        // Neighbouring bytes differ by 7 and the pattern repeats after 256 bytes, so a record sent
        // from a shifted position shows. The size moves the start: with 328 the first bytes are
        // 72, 79, 86.
        for (size_t i = 0; i < sizeof rec; i++)
            rec[i] = uint8_t(i * 7 + c.size);
        // Kept aside because the calls marked fills overwrite rec with the reply.
        memcpy(sent, rec, sizeof rec);
        // The command number rises with each call, from 101 on, so a frame left from the call
        // before can't match. The test has to stop on failure here: back() on an empty list would
        // be undefined.
        ASSERT_EQ(c.call(++cmd, rec), 1) << c.name;
        Frame f = drv.calls().back();
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.cmd, cmd) << c.name;
        ASSERT_EQ(f.rec.size(), c.size) << c.name;
        EXPECT_TRUE(std::equal(f.rec.begin(), f.rec.end(), sent))
            << c.name << ": every byte of the record goes out";
        for (size_t i = 0; i < c.size; i++)
            ASSERT_EQ(rec[i], c.fills ? uint8_t(sent[i] ^ 0xFF) : sent[i])
                << c.name << " byte " << i;
        // The first byte beyond the record must keep its pattern; for the plain call, with size 0,
        // that is rec[0].
        EXPECT_EQ(rec[c.size], sent[c.size]) << c.name << ": nothing written past the record";
    }
    EXPECT_EQ(drv.connections.load(), 1) << "one channel for every call";
}

// Callers may compare with 1 or test for non-zero and get the same meaning: 7, 2 and -1 from the
// driver all become 0.
TEST(KestIoctl, ResultIsExactlyOneOrZero)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    struct Case {
        int answered, expected;
    } cases[] = {{1, 1}, {0, 0}, {7, 0}, {-1, 0}, {2, 0}};
    for (const Case &c : cases) {
        drv.script = [&](Frame &) { return c.answered; };
        int32_t v = 0;
        EXPECT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, &v), c.expected) << c.answered;
    }
}

// After a length that doesn't fit, the client can't tell where the next reply would begin, so the
// channel has to be given up. The second connection shows that it was.
TEST(KestIoctl, AReplyOfTheWrongLengthIsZeroAndTheNextCallReconnects)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    drv.reply_length_delta = 4;
    KestRegStr q{};
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_LOOKUP, &q), 0);
    drv.reply_length_delta = 0;
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_LOOKUP, &q), 1);
    EXPECT_EQ(drv.connections.load(), 2);
}

// When the channel closes without an answer, the client can't know whether the driver already
// acted. Sending again could add the same counters twice, so the call has to report 0 instead.
TEST(KestIoctl, ARequestThatWentOutIsNeverSentTwice)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    drv.script = [](Frame &) { return CLOSE; };
    KestRegStr q{};
    q.counters[0] = 1;
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_INCREMENT_COUNTERS, &q), 0);
    // Time for a repeated request to arrive, which would raise frames to 2.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(drv.frames.load(), 1);
    EXPECT_EQ(drv.connections.load(), 1);
    drv.script = [](Frame &) { return 1; };
    // A new call by the caller is a new request, and it must go through in spite of the lost
    // channel.
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_INCREMENT_COUNTERS, &q), 1);
    EXPECT_EQ(drv.frames.load(), 2);
}

TEST(KestIoctl, AChannelTheDriverDroppedIsReopenedBeforeSending)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    drv.close_after_reply = true; // as a restarted driver: the old channel is gone
    for (int i = 0; i < 3; i++) {
        int32_t v = i;
        EXPECT_EQ(kestExecIoctlInt(KEST_CMD_SET_PURGE_TIME, &v), 1) << i;
        // Lets the driver's close reach the client, so the next call meets a channel that is
        // already dead before it writes anything. Without the pause the request could go out on
        // the old one and be lost.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(drv.frames.load(), 3) << "each request went out once";
    EXPECT_EQ(drv.connections.load(), 3);
}

TEST(KestIoctl, ForkedChildGetsItsOwnChannel)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    // Each process sends its pid and expects pid + 1 back: a shared channel would mix them.
    drv.script = [](Frame &f) {
        int32_t v;
        // Copied with memcpy because the record is a plain byte buffer, not an int32_t object.
        memcpy(&v, f.rec.data(), 4);
        v++;
        memcpy(f.rec.data(), &v, 4);
        return 1;
    };
    // Returns the number of wrong answers in 300 requests. A process with pid 4000 must read 4001
    // each time; 4002 would be a neighbour's reply.
    auto ask = [] {
        int bad = 0;
        for (int i = 0; i < 300; i++) {
            int32_t v = int32_t(getpid());
            bad += kestExecIoctlInt(KEST_CMD_VERSION, &v) != 1 || v != int32_t(getpid()) + 1;
        }
        return bad;
    };
    // Opens the parent's channel before the forks, so the children inherit a connected descriptor,
    // which is the case under test.
    ASSERT_EQ(ask(), 0);
    ASSERT_EQ(drv.connections.load(), 1);
    pid_t kids[3];
    for (pid_t &k : kids) {
        k = fork();
        // fork copies the calling thread alone, so the child has no driver thread and is served by
        // the parent's. It leaves with _exit, without going on into the rest of the test or
        // running exit handlers.
        if (k == 0)
            _exit(ask() == 0 ? 0 : 1);
        ASSERT_GT(k, 0);
    }
    // Runs while the children are asking too, so requests from up to four processes overlap.
    EXPECT_EQ(ask(), 0);
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One channel for the parent, kept across the forks, and one for each of three children. The
    // counters are read in the parent, where the driver thread raises them.
    EXPECT_EQ(drv.connections.load(), 4);
    // Two rounds by the parent and one by each child: five times 300, 1500 frames.
    EXPECT_EQ(drv.frames.load(), 5 * 300);
}

// The end of a write on a device stream: the verdict of the driver is asked about that
// stream by its descriptor, after its sending side is shut (commit) or before (abandon),
// and the bytes stdio still held go out first.
TEST(KestIoctl, EndOfAWriteAsksTheVerdictOfThatStream)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    struct Case {
        const char *what;
        int commit, answered, expected;
        uint32_t cmd;
        // Whether the far end must already have met end of file when the request arrives.
        bool shutBeforeRequest;
    } cases[] = {
        {"loaded", 1, 1, 1, KEST_CMD_STREAM_LOADED, true},
        {"refused", 1, 0, 0, KEST_CMD_STREAM_LOADED, true},
        {"abandoned", 0, 1, 1, KEST_CMD_STREAM_ABANDON, false},
        {"abandon of a stream the driver does not know", 0, 0, 0, KEST_CMD_STREAM_ABANDON, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        // sv[0], wrapped in stdio, plays the device stream; the script and the checks read the far
        // end, sv[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        FILE *stream = fdopen(sv[0], "r+");
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(fwrite("abc", 1, 3, stream), 3u); // still in the stdio buffer
        // Starts at -2, a value the script doesn't store, so a request that never came can't look
        // like a result. Atomic because the script runs on the driver's thread.
        std::atomic<int> seenAtRequest{-2}; // what the far end read at the request: 0 end of file
        drv.script = [&](Frame &) {
            char b[8];
            ssize_t n = recv(sv[1], b, sizeof b, MSG_DONTWAIT);
            // The first read takes the flushed "abc", the second tells what follows: 0 if the
            // sending side is shut, -1 if it is still open with nothing to read. MSG_DONTWAIT
            // keeps the driver thread from hanging in the open case.
            if (n == 3)
                n = recv(sv[1], b, sizeof b, MSG_DONTWAIT);
            seenAtRequest = n < 0 ? -1 : int(n);
            return c.answered;
        };
        // One driver serves all cases and its list keeps growing, so the count is taken relative
        // to this point.
        size_t before = drv.calls().size();
        EXPECT_EQ(kestEndRegDriverWrite(stream, c.commit), c.expected);
        std::vector<Frame> calls = drv.calls();
        ASSERT_EQ(calls.size(), before + 1);
        const Frame &f = calls.back();
        EXPECT_EQ(f.kind, uint32_t(KEST_CALL_INT));
        EXPECT_EQ(f.cmd, c.cmd);
        ASSERT_EQ(f.rec.size(), 4u);
        EXPECT_EQ(kest::get_le32(f.rec.data()), uint32_t(sv[0]))
            << "the stream is named by its descriptor";
        EXPECT_EQ(seenAtRequest.load(), c.shutBeforeRequest ? 0 : -1);
        // Either way the stream's sending side ends, and the caller still closes it.
        char b[8];
        // The script has already drained "abc", so 0 here is end of file. For an abandoned stream
        // this shows the shutdown that followed the request.
        ssize_t n = recv(sv[1], b, sizeof b, MSG_DONTWAIT);
        EXPECT_EQ(n, 0);
        fclose(stream);
        close(sv[1]);
    }

    // A device that is not the driver's socket told its verdict by its writes.
    std::string path = sb.root + "/device";
    kt::write_file(path, "");
    for (int commit : {1, 0}) {
        FILE *f = fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        size_t before = drv.calls().size();
        // For a regular file the function hands back commit itself, 1 or 0, with the driver left
        // out of it.
        EXPECT_EQ(kestEndRegDriverWrite(f, commit), commit);
        EXPECT_EQ(drv.calls().size(), before) << "nothing to ask";
        fclose(f);
    }
    EXPECT_EQ(kestEndRegDriverWrite(nullptr, 1), 0);
}

// The null check must come before the request is sent; the pause gives a stray frame time to be
// counted. Only frames are checked, so whether a channel gets opened is left open.
TEST(KestIoctl, NullRecordIsZeroWithoutARequest)
{
    kt::Sandbox sb;
    ScriptedDriver drv(sb);
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_VERSION, nullptr), 0);
    EXPECT_EQ(kestExecIoctlRegStr(KEST_CMD_LOOKUP, nullptr), 0);
    EXPECT_EQ(kestExecIoctlBinMAC(KEST_CMD_BLOCK_MAC, nullptr), 0);
    EXPECT_EQ(kestExecIoctlHealthStr(KEST_CMD_HEALTH, nullptr), 0);
    EXPECT_EQ(kestExecIoctlVoid(KEST_CMD_CONTROL, nullptr), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(drv.frames.load(), 0);
}

} // namespace
