// The room-number client: request bytes, the response parser, and whole exchanges with
// a responder on a loopback address of this test's own (127.x.y.z, port 9942), so that
// tests run side by side.

#include "lookups/lookups.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef PEXA_USER_MODULE
#error "PEXA_USER_MODULE must name the module that calls the exported entry point"
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// inet_addr() gives the address in network byte order, so the bytes lie in memory as 10, 1, 2, 3.
const uint32_t kClient = inet_addr("10.1.2.3");
const Bytes kRequest = {0x07, 0x00, 0x09, 0x00, 0x04, 0x03, 0x02, 0x01, 0x0A};
// Type 0x86 is 134 and the length 0x000D is 13. The IE repeats the reversed client address, and
// the room follows with its high byte first: 0x0000012C is 300.
const Bytes kRoom300 = {0x86, 0x00, 0x0D, 0x00, 0x04, 0x03, 0x02,
                        0x01, 0x0A, 0x00, 0x00, 0x01, 0x2C};

// A loopback address no other test process uses: 127, then the pid's bits 14-21 and
// 6-13, then its low 6 bits with n (0, 1 or 2) telling apart several in one process,
// kept within 1..192. Unique for every pid below 2^22, the kernel's limit.
uint32_t own_loopback(unsigned n)
{
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned last = 1 + (pid & 0x3f) * 3 + n % 3;
    return htonl((127u << 24) | (((pid >> 14) & 0xff) << 16) | (((pid >> 6) & 0xff) << 8) | last);
}

// The caller owns the descriptor and closes it. A failed bind is reported but does not end the
// test, and the negative value is returned. Port 0 lets the kernel pick a free port.
int udp_bound(uint32_t ip, uint16_t port)
{
    int fd = kest::udp_open(ip, port);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
}

// The device: takes one request, waits delay, then sends each reply datagram back to
// the requester (from the device's own address, or from `from` when that is set).
struct Responder {
    // Has to be declared before fd: members are initialised in declaration order, and the
    // constructor binds fd to this address.
    uint32_t ip;
    int fd;
    std::thread thread;
    // Written by the thread without a lock, so read it only after join().
    Bytes request;
    std::atomic<int> requests{0};

    Responder() : ip(own_loopback(0)), fd(udp_bound(ip, KEST_PEXA_PORT)) {}
    ~Responder()
    {
        // The thread waits on fd and sends through it, so it has to end before the descriptor is
        // closed.
        join();
        close(fd);
    }
    void answer(std::vector<Bytes> replies, std::chrono::milliseconds delay = {}, int fromFd = -1)
    {
        // Captured by value because the caller's list of replies is gone before the thread uses
        // it. One call serves one request. For another, call join() first: assigning to a
        // std::thread that is still joinable terminates the program.
        thread = std::thread([this, replies, delay, fromFd] {
            // The limit lets the thread end when no request comes; without it join() and the
            // destructor would hang.
            if (kest::wait_readable(fd, 10000) != 1)
                return;
            unsigned char buf[2000];
            kest::UdpPeer peer;
            long n = kest::udp_receive(fd, buf, sizeof buf, &peer);
            if (n < 0)
                return;
            request.assign(buf, buf + n);
            ++requests;
            std::this_thread::sleep_for(delay);
            for (const Bytes &r : replies)
                kest::udp_send(fromFd >= 0 ? fromFd : fd, r.data(), r.size(), peer);
        });
    }
    void join()
    {
        // Makes repeated calls harmless, so a test may join early and the destructor can join
        // again.
        if (thread.joinable())
            thread.join();
    }
    // Requests that arrived without answer() listening.
    bool pending() const { return kest::wait_readable(fd, 100) == 1; }
};

struct PexaTest : ::testing::Test {
    kt::Sandbox sb;
    bool logged(const std::string &text) const { return sb.log_contains(text); }
};

std::string dotted(uint32_t ip)
{
    // inet_ntoa() returns a static buffer that the next call overwrites. Returning a std::string
    // copies it, so two results can stand in one expression.
    in_addr a{ip};
    return inet_ntoa(a);
}

// ---------------------------------------------------------------------------- request

TEST(PexaRequest, ClientAddressGoesOutWithItsBytesReversed)
{
    const std::pair<const char *, Bytes> cases[] = {
        {"10.1.2.3", kRequest},
        {"192.168.0.255", {0x07, 0x00, 0x09, 0x00, 0x04, 0xff, 0x00, 0xa8, 0xc0}},
    };
    for (const auto &[ip, bytes] : cases) {
        kest::PexaRequest r;
        // The filler makes any byte the function fails to write show up in the comparison.
        memset(&r, 0xcc, sizeof r);
        EXPECT_EQ(0, kest_pexa_construct_get_room_number_request(&r, inet_addr(ip)));
        Bytes got(reinterpret_cast<unsigned char *>(&r), reinterpret_cast<unsigned char *>(&r) + 9);
        EXPECT_EQ(bytes, got) << ip;
    }
}

// ----------------------------------------------------------------------------- parser

Bytes ie(uint8_t type, const char *ip, uint32_t room, uint8_t length = 8)
{
    // s_addr is in network byte order, so b[0] is the address's first byte; writing b[3] to b[0]
    // reverses it as on the wire. An IE is 10 bytes: type, length, four of address and four of
    // room, high byte first. The default length of 8 differs from the 4 in kRoom300, which does
    // not matter because the parser ignores that byte.
    in_addr a{inet_addr(ip)};
    auto *b = reinterpret_cast<unsigned char *>(&a.s_addr);
    return {type,
            length,
            b[3],
            b[2],
            b[1],
            b[0],
            static_cast<unsigned char>(room >> 24),
            static_cast<unsigned char>(room >> 16),
            static_cast<unsigned char>(room >> 8),
            static_cast<unsigned char>(room)};
}

// The length field covers the 3 header bytes too, so a message with one IE says 13. Passing length
// writes that number instead of the true one, for messages that misstate their size.
Bytes response(uint8_t type, std::vector<Bytes> ies, int length = -1)
{
    Bytes out = {type, 0, 0};
    for (const Bytes &i : ies)
        out.insert(out.end(), i.begin(), i.end());
    unsigned len = length < 0 ? static_cast<unsigned>(out.size()) : static_cast<unsigned>(length);
    out[1] = static_cast<unsigned char>(len >> 8);
    out[2] = static_cast<unsigned char>(len);
    return out;
}

TEST(PexaParse, ResponsesForTheClient)
{
    struct Case {
        const char *name;
        Bytes datagram;
        int result;
        uint32_t room;
    };
    // The parser stops at the message length or the end of the datagram, whichever comes first.
    // With two IEs the datagram has 23 bytes, but a stated length of 13 hides the second, and 3
    // leaves room for none. A stated 1500 does no harm, as the one IE lies within the 13 bytes
    // received. IEs of another type or for another client are passed over until one matches.
    const Case cases[] = {
        {"the documented example", kRoom300, 0, 300},
        {"type 133", response(133, {ie(0, "10.1.2.3", 300)}), -1, 0},
        {"only another client", response(134, {ie(0, "10.1.2.4", 300)}), -1, 0},
        {"12 bytes of type 134", Bytes(kRoom300.begin(), kRoom300.begin() + 12), -1, 0},
        {"first IE of type 1", response(134, {ie(1, "10.1.2.3", 5), ie(0, "10.1.2.3", 6)}), 0, 6},
        {"another client first", response(134, {ie(0, "10.9.9.9", 5), ie(0, "10.1.2.3", 7)}), 0, 7},
        {"first match wins", response(134, {ie(0, "10.1.2.3", 8), ie(0, "10.1.2.3", 9)}), 0, 8},
        {"IE length byte ignored", response(134, {ie(0, "10.1.2.3", 11, 0xff)}), 0, 11},
        {"largest room number", response(134, {ie(0, "10.1.2.3", 0xffffffffu)}), 0, 0xffffffffu},
        {"IE beyond the message length",
         response(134, {ie(1, "10.1.2.3", 1), ie(0, "10.1.2.3", 2)}, 13), -1, 0},
        {"message length 3", response(134, {ie(0, "10.1.2.3", 2)}, 3), -1, 0},
        {"message length larger than the datagram", response(134, {ie(0, "10.1.2.3", 12)}, 1500), 0,
         12},
    };
    for (const Case &c : cases) {
        uint32_t room = 0;
        EXPECT_EQ(c.result,
                  kest_pexa_parse_get_room_num_response(
                      &room, c.datagram.data(), static_cast<unsigned>(c.datagram.size()), kClient))
            << c.name;
        EXPECT_EQ(c.room, room) << c.name;
    }
}

TEST(PexaParse, CutOffIeIsNotReadPastTheDatagram)
{
    // The room IE's last bytes are missing; the parser must neither match it nor read on.
    Bytes d = response(134, {ie(1, "10.9.9.9", 1), ie(0, "10.1.2.3", 0x01020304)});
    // The whole message is 23 bytes. Cutting 1 to 9 leaves 22 to 14, so the first IE stays
    // complete and the second always has at least one byte but never all ten. The length field
    // still says 23, so the datagram's size has to stop the parser.
    for (size_t cut = 1; cut < 10; ++cut) {
        Bytes shorter(d.begin(), d.end() - static_cast<long>(cut));
        std::vector<unsigned char> exact(shorter); // exactly sized, so ASan sees an overread
        uint32_t room = 0;
        EXPECT_EQ(-1, kest_pexa_parse_get_room_num_response(
                          &room, exact.data(), static_cast<unsigned>(exact.size()), kClient))
            << cut;
        EXPECT_EQ(0u, room);
    }
}

// --------------------------------------------------------------------------- exchanges

TEST_F(PexaTest, ExchangeSendsTheRequestAndReturnsTheRoom)
{
    Responder dev;
    // The device's socket is already bound by the constructor, so a request sent before the thread
    // starts listening waits in the socket and is not lost.
    dev.answer({kRoom300});
    // Counted after the responder has opened its socket, so a difference afterwards can only be a
    // descriptor the client left open.
    int before = kt::open_fd_count();
    uint32_t room = 0;
    EXPECT_EQ(0, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 2, 0));
    // The thread fills in dev.request, so it has to finish before the comparison below.
    dev.join();
    EXPECT_EQ(300u, room);
    EXPECT_EQ(kRequest, dev.request);
    EXPECT_EQ(before, kt::open_fd_count());
}

TEST_F(PexaTest, RefusedResponsesGiveMinusOneAndCloseTheSocket)
{
    const std::pair<const char *, Bytes> cases[] = {
        {"empty datagram", {}},
        {"short datagram", Bytes(kRoom300.begin(), kRoom300.begin() + 12)},
        {"wrong type", response(133, {ie(0, "10.1.2.3", 300)})},
        {"another client's IE", response(134, {ie(0, "10.1.2.4", 300)})},
    };
    for (const auto &[name, datagram] : cases) {
        // A new responder for each case binds the same address and port, which works because the
        // previous one closed its socket at the end of the loop body.
        Responder dev;
        dev.answer({datagram});
        int before = kt::open_fd_count();
        // Not 0, so that a refused response that wrote to the caller's variable would be noticed.
        uint32_t room = 77;
        EXPECT_EQ(-1, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 2, 0)) << name;
        dev.join();
        EXPECT_EQ(77u, room) << name;
        // Shows that the client did send its request, so the -1 comes from the answer and not from
        // an earlier failure.
        EXPECT_EQ(1, dev.requests.load()) << name;
        EXPECT_EQ(before, kt::open_fd_count()) << name;
    }
}

TEST_F(PexaTest, AnswerAfterTheTimeoutIsTooLateAndOneWithinItCounts)
{
    {
        Responder dev;
        // The answer comes 2.5 s after the request, well past the client's 1 s timeout. The
        // enclosing block makes the destructor wait for this late thread and free the address
        // before the second responder binds it.
        dev.answer({kRoom300}, std::chrono::milliseconds(2500));
        int before = kt::open_fd_count();
        uint32_t room = 0;
        EXPECT_EQ(-1, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 1, 1));
        EXPECT_EQ(before, kt::open_fd_count());
        EXPECT_TRUE(logged("kest_pexa_get_room_number_for_ip(): Error reading response from pexa "
                           "device " +
                           dotted(dev.ip) + " timeout 1"));
    }
    Responder dev;
    // 0.3 s is well inside the 3 s allowed.
    dev.answer({kRoom300}, std::chrono::milliseconds(300));
    uint32_t room = 0;
    EXPECT_EQ(0, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 3, 0));
    EXPECT_EQ(300u, room);
}

TEST_F(PexaTest, ZeroTimeoutTakesOnlyADatagramAlreadyWaiting)
{
    uint32_t device = own_loopback(0);
    int dev = udp_bound(device, KEST_PEXA_PORT);
    // Bound to its own address so that the device has somewhere to send to; the port, picked by
    // the kernel, is read back by udp_local().
    int sock = udp_bound(own_loopback(1), 0);
    kest::UdpPeer me = kest::udp_local(sock);

    uint32_t room = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, kest_pexa_read_get_room_number_response(&room, sock, kClient, device, 0));
    // The margin allows for a slow machine while still showing that the call did not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    kest::udp_send(dev, kRoom300.data(), kRoom300.size(), me);
    // Delivery has to be complete first: with a timeout of 0, the next call would miss a datagram
    // still on its way.
    ASSERT_EQ(1, kest::wait_readable(sock, 2000));
    EXPECT_EQ(0, kest_pexa_read_get_room_number_response(&room, sock, kClient, device, 0));
    EXPECT_EQ(300u, room);
    close(sock);
    close(dev);
}

TEST_F(PexaTest, DatagramFromAnotherSenderIsDropped)
{
    // Uses the device's port on another address, so the address alone tells the two senders apart.
    int stranger = udp_bound(own_loopback(2), KEST_PEXA_PORT);
    {
        // A stranger answers first with another room; the device's later answer wins.
        Responder dev;
        // The thread is written out here because answer() sends all its replies from one socket.
        // It captures by reference, which holds because dev's destructor joins it before the block
        // ends.
        dev.thread = std::thread([&] {
            if (kest::wait_readable(dev.fd, 10000) != 1)
                return;
            unsigned char buf[64];
            kest::UdpPeer peer;
            if (kest::udp_receive(dev.fd, buf, sizeof buf, &peer) < 0)
                return;
            Bytes fake = response(134, {ie(0, "10.1.2.3", 666)});
            kest::udp_send(stranger, fake.data(), fake.size(), peer);
            // The pause lets the false answer arrive first. The client has to drop it and go on
            // waiting within the same timeout.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kest::udp_send(dev.fd, kRoom300.data(), kRoom300.size(), peer);
        });
        uint32_t room = 0;
        EXPECT_EQ(0, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 2, 1));
        EXPECT_EQ(300u, room);
        EXPECT_TRUE(
            logged("dropped 13 bytes from " + dotted(own_loopback(2)) + ", not the pexa device"));
    }
    // Only the stranger answers: nothing is taken from it.
    Responder dev;
    // The device takes the request, but the reply leaves through the stranger's socket, so the
    // client runs into its 1 s timeout.
    dev.answer({response(134, {ie(0, "10.1.2.3", 666)})}, {}, stranger);
    uint32_t room = 0;
    EXPECT_EQ(-1, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 1, 0));
    EXPECT_EQ(0u, room);
    close(stranger);
}

TEST_F(PexaTest, MissingPlaceOrZeroClientSendsNothing)
{
    Responder dev;
    int before = kt::open_fd_count();
    uint32_t room = 5;
    EXPECT_EQ(-1, kest_pexa_get_room_number_for_ip(&room, 0, dev.ip, 1, 1));
    EXPECT_EQ(-1, kest_pexa_get_room_number_for_ip(nullptr, kClient, dev.ip, 1, 1));
    EXPECT_EQ(5u, room);
    // No answer() was started, so a request that had been sent would still be waiting in the
    // device's socket.
    EXPECT_FALSE(dev.pending());
    EXPECT_EQ(before, kt::open_fd_count());
    EXPECT_TRUE(logged("info kest_pexa_get_room_number_for_ip(): Parameter error"));
    // The reader also checks its own arguments: a negative socket and a client address of 0 are
    // both refused.
    EXPECT_EQ(-1, kest_pexa_read_get_room_number_response(&room, -1, kClient, dev.ip, 0));
    EXPECT_EQ(-1, kest_pexa_read_get_room_number_response(&room, dev.fd, 0, dev.ip, 0));
}

TEST_F(PexaTest, LoggingSwitchWritesEveryStepAtInformationalPriority)
{
    Responder dev;
    dev.answer({kRoom300});
    uint32_t room = 0;
    ASSERT_EQ(0, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 2, 1));
    // The last argument of each call sets this global and it stays set afterwards; the second call
    // below puts it back to 0.
    EXPECT_EQ(1, g_kest_pexa_do_logging);
    std::string d = dotted(dev.ip);
    // Lines that go on with a socket number are cut before it, since the number differs from run
    // to run. In "(2c010000)" the room's four bytes 00 00 01 2c are shown as a little-endian
    // machine reads them, before they are turned round into 300.
    const std::string lines[] = {
        "Enter kest_pexa_get_room_number_for_ip(): client ip 10.1.2.3 pexa ip " + d + " timeout 2",
        "Enter kest_pexa_construct_get_room_number_request(): client ip 10.1.2.3",
        "kest_pexa_construct_get_room_number_request(): Request: ClientIP 10.1.2.3 Message Length "
        "9 IE Length 4",
        "Leaving kest_pexa_construct_get_room_number_request(): client ip 10.1.2.3, retval 0",
        "Enter kest_pexa_send_get_room_number_request(): pexa ip " + d,
        "kest_pexa_send_get_room_number_request(): ClientIP 10.1.2.3 Message Length 9 IE Length 4",
        "kest_pexa_send_get_room_number_request(): Sent 9 bytes over socket ",
        "Leaving kest_pexa_send_get_room_number_request(), retval 0",
        "Enter kest_pexa_read_get_room_number_response(): client ip 10.1.2.3 pexa ip " + d +
            " socket ",
        "kest_pexa_read_get_room_number_response(): Calling select() on socket ",
        "kest_pexa_read_get_room_number_response(): read 13 bytes from socket ",
        "Enter kest_pexa_parse_get_room_num_response(): client ip 10.1.2.3, buffer length 13",
        "kest_pexa_parse_get_room_num_response(): Response: ClientIP 10.1.2.3 Message Type 134 "
        "Message Length 13 First IE Type 0 First IE Length 4 Room Number 300",
        "kest_pexa_parse_get_room_num_response(): response message type is 134, expected 134",
        "kest_pexa_parse_get_room_num_response(): Found room number 300, (2c010000) for client ip "
        "10.1.2.3",
        "Leaving kest_pexa_parse_get_room_num_response() for client ip 10.1.2.3, retval 0",
        "Leaving kest_pexa_read_get_room_number_response() for client 10.1.2.3, retval 0",
        "Leaving kest_pexa_get_room_number_for_ip(): client ip 10.1.2.3, retval 0",
    };
    for (const std::string &l : lines)
        EXPECT_TRUE(logged("info " + l)) << l;

    // Emptied so that the final check sees nothing but what the second call writes.
    kt::write_file(sb.log_file, "");
    // The first thread has to be joined before answer() assigns a new one.
    dev.join();
    dev.answer({kRoom300});
    ASSERT_EQ(0, kest_pexa_get_room_number_for_ip(&room, kClient, dev.ip, 2, 0));
    EXPECT_EQ(0, g_kest_pexa_do_logging);
    EXPECT_FALSE(logged("kest_pexa"));
}

// ---------------------------------------------------------------------------- export

TEST(PexaExport, ProgramExportsTheEntryPointToLoadedLibraries)
{
    char self[4096];
    // readlink() does not add a terminating zero, so one byte of the buffer is kept for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // With -D, nm lists the dynamic symbols, the ones a loaded library can bind to; "T" marks a
    // global function defined in the program.
    kt::RunResult r = kt::run({"/usr/bin/nm", "-D", "--defined-only", self});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" T kest_pexa_get_room_number_for_ip\n")) << r.out;

    // A module with the entry point left undefined binds to the program's at load time.
    void *module = dlopen(PEXA_USER_MODULE, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the module's undefined function inside dlopen(), so a program that does
    // not export it fails here, with dlerror() saying why, and not at the later call.
    ASSERT_NE(nullptr, module) << dlerror();
    using Fn = int (*)(uint32_t *);
    auto ask = reinterpret_cast<Fn>(dlsym(module, "pexa_user_ask_for_client_zero"));
    ASSERT_NE(nullptr, ask);
    uint32_t room = 9;
    EXPECT_EQ(-1, ask(&room)); // client 0 is a parameter error, answered without traffic
    EXPECT_EQ(9u, room);
    dlclose(module);
}

} // namespace
