/*
 * Exercises the helpers for Unix stream sockets, UDP sockets and held signals on real descriptors
 * within one process. UniqueFd closes the descriptors at the end of their scope, and one test
 * relies on that to leave a stale socket file behind. Failures show as -1, with the reason in a
 * text for unix_listen and in errno for unix_connect and the UDP calls.
 */
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

using kest::UniqueFd;

TEST(UnixSocket, ListenerAcceptsAClientAndBothEndsTalk)
{
    kt::Sandbox sb;
    std::string path = sb.path("/var/Kestwerk/test.sock");
    std::string why;
    UniqueFd listener(kest::unix_listen(path, 8, &why));
    ASSERT_TRUE(listener) << why;
    // The connection completes in the listener's queue before accept is called, which is why one
    // thread can play both ends.
    UniqueFd client(kest::unix_connect(path, 2));
    ASSERT_TRUE(client);
    UniqueFd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);
    ASSERT_EQ(writeBuffer(client.get(), "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(readBuffer(server.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(UnixSocket, StaleSocketFileIsReplacedButALiveServerIsNot)
{
    kt::Sandbox sb;
    std::string path = sb.path("/var/Kestwerk/test.sock");
    std::string why;
    {
        UniqueFd first(kest::unix_listen(path, 8, &why));
        ASSERT_TRUE(first) << why;
        EXPECT_EQ(kest::unix_listen(path, 8, &why), -1);
        EXPECT_NE(why.find("another server already listens"), std::string::npos) << why;
    } // the first server ends without removing its socket file
    // The file left by the first server still occupies the path, and a plain bind on it would
    // fail, so unix_listen has to remove it first.
    UniqueFd second(kest::unix_listen(path, 8, &why));
    EXPECT_TRUE(second) << why;
}

TEST(UnixSocket, PathsThatCannotBeASocketAreRefused)
{
    kt::Sandbox sb;
    std::string why;
    std::string file = sb.path("/var/Kestwerk/plain");
    kt::write_file(file, "x");
    EXPECT_EQ(kest::unix_listen(file, 8, &why), -1);
    EXPECT_NE(why.find("is not a socket"), std::string::npos) << why;
    // Replacing a stale file applies to sockets only: a plain file at the path must keep its
    // content.
    EXPECT_EQ(kt::read_file(file), "x");

    // A Unix socket address on Linux holds 108 bytes of path, fewer than the 120 letters alone.
    std::string long_path = sb.path("/") + std::string(120, 'p');
    EXPECT_EQ(kest::unix_listen(long_path, 8, &why), -1);
    EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(kest::unix_connect(long_path), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(kest::unix_connect(sb.path("/var/Kestwerk/nobody.sock")), -1);

    EXPECT_EQ(kest::unix_listen(sb.path("/no/such/folder/x.sock"), 8, &why), -1);
    EXPECT_NE(why.find("check that its folder exists"), std::string::npos) << why;
}

TEST(UnixSocket, TimeoutBoundsAReadFromASilentPeer)
{
    kt::Sandbox sb;
    std::string path = sb.path("/var/Kestwerk/test.sock");
    std::string why;
    UniqueFd listener(kest::unix_listen(path, 8, &why));
    ASSERT_TRUE(listener) << why;
    // Nobody accepts or answers this client, so its one-second timeout is what ends the read.
    UniqueFd client(kest::unix_connect(path, 1));
    ASSERT_TRUE(client);
    char c;
    EXPECT_LT(readBuffer(client.get(), &c, 1), 0); // returns after about a second
}

TEST(UdpSocket, DatagramGoesBothWaysAndNamesItsSender)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and udp_local then tells which one to send to.
    UniqueFd server(kest::udp_open(loopback, 0));
    ASSERT_TRUE(server) << strerror(errno);
    kest::UdpPeer where = kest::udp_local(server.get());
    EXPECT_EQ(where.ip, loopback);
    ASSERT_NE(where.port, 0);

    UniqueFd client(kest::udp_open());
    ASSERT_TRUE(client);
    EXPECT_EQ(kest::wait_readable(server.get(), 0), 0) << "nothing has been sent yet";
    ASSERT_EQ(kest::udp_send(client.get(), "ping", 4, where), 4);
    ASSERT_EQ(kest::wait_readable(server.get(), 2000), 1);
    char buf[16];
    kest::UdpPeer from;
    ASSERT_EQ(kest::udp_receive(server.get(), buf, sizeof buf, &from), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(from.ip, loopback);
    EXPECT_EQ(from.port, kest::udp_local(client.get()).port);

    ASSERT_EQ(kest::udp_send(server.get(), "pong", 4, from), 4);
    ASSERT_EQ(kest::udp_receive(client.get(), buf, sizeof buf, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    // The queue is empty again, so without MSG_DONTWAIT this call would not return at once with
    // EAGAIN.
    EXPECT_EQ(kest::udp_receive(client.get(), buf, sizeof buf, nullptr, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(UdpSocket, APortIsHeldAloneWhoeverBoundItFirst)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // A port held by another program, and one held by udp_open itself: neither is shared.
    int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    UniqueFd plainFd(plain);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback;
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(plain, reinterpret_cast<sockaddr *>(&a), &len), 0);
    UniqueFd ours(kest::udp_open(loopback, 0));
    ASSERT_TRUE(ours);
    // The port in a sockaddr is in network order, while udp_open and UdpPeer use host order, hence
    // the ntohs.
    for (uint16_t port : {ntohs(a.sin_port), kest::udp_local(ours.get()).port}) {
        errno = 0;
        EXPECT_EQ(kest::udp_open(loopback, port), -1) << port;
        EXPECT_EQ(errno, EADDRINUSE) << port;
        // The wildcard address includes loopback, so it must not get the port either.
        EXPECT_EQ(kest::udp_open(htonl(INADDR_ANY), port), -1) << port;
    }
}

namespace {
volatile sig_atomic_t g_seen = 0;
void on_usr1(int) { g_seen = 1; }
} // namespace

TEST(Signals, HeldSignalWaitsForTheLoopsWaitAndIgnoredPipeDoesNotEndTheProcess)
{
    // SIGUSR1 is blocked from here on; the returned mask leaves it open and is meant for the wait.
    sigset_t waiting = kest::hold_signals({{SIGUSR1, on_usr1}});
    raise(SIGUSR1);
    EXPECT_EQ(g_seen, 0) << "held until the wait";
    EXPECT_FALSE(sigismember(&waiting, SIGUSR1));
    timespec none{0, 0};
    // ppoll installs the mask as it starts to wait, so the pending signal is delivered at that
    // point. The call ends with EINTR although its timeout is zero.
    EXPECT_EQ(ppoll(nullptr, 0, &none, &waiting), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(g_seen, 1);
    raise(SIGPIPE); // ends the test program unless it is ignored
}
