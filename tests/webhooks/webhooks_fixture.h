// Shared pieces of the web-hooks tests: a driver state with one range, clients made to
// appear, a connection served by the real request handling in a forked connection
// process, a listening web socket served the same way, and a client side that sends
// packets and reads every packet of an answer.
#pragma once

#include "driver/driver.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/harness.h"
#include "tests/support/state_stream.h"
#include "webhooks/webhooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wht {

constexpr auto ip = kest::ipv4;

// A binary state stream: default settings and one active unroutable range
// 10.0.0.1 - 10.0.255.254.
inline void write_state(const std::string &path)
{
    ASSERT_TRUE(
        kt::write_stream_file(path, kt::one_range_state(ip(10, 0, 0, 1), ip(10, 0, 255, 254))));
}

using kt::appear;

// The driver's entry of a MAC or IP (zeroed when it has none).
inline KestRegStr entry_of(const std::string &macip)
{
    KestRegStr e{};
    if (kestGetRegistrationEntry(macip.c_str(), &e) != 1)
        e = KestRegStr{};
    return e;
}

// The read loop of a connection process: every packet is handled, a failed read or the
// peer's end of stream ends the process.
[[noreturn]] inline void serve_connection(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[GUI_PACKET_SIZE + 1];
    for (;;) {
        int n = kest_gui_read_with_timeout(fd, 90, buf, static_cast<int>(GUI_PACKET_SIZE));
        if (n > 0)
            kest_gui_MonitorSocket(fd, 0, buf, nullptr);
        else if (n < 0)
            _exit(0);
    }
}

// A forked process that serves one end of a socket pair.
struct ServedConnection {
    int fd = -1; // the client's end
    pid_t pid = -1;

    ServedConnection()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            ADD_FAILURE() << "socketpair: " << strerror(errno);
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            serve_connection(sv[1]);
        }
        close(sv[1]);
        fd = sv[0];
    }
    ~ServedConnection()
    {
        if (fd >= 0)
            close(fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ServedConnection(const ServedConnection &) = delete;
    ServedConnection &operator=(const ServedConnection &) = delete;

    // True when the connection process has ended (waits up to the timeout).
    bool ended(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// The web socket served as the daemon serves it: one connection process per accepted
// connection. Stopped (with its connection processes) by the destructor.
struct ServedSocket {
    pid_t pid = -1;
    std::string path = kest::path(GUI_SOCKET_PATH);

    ServedSocket()
    {
        int lfd = -1;
        if (gui_setup_domain_socket(&lfd) != 0) {
            ADD_FAILURE() << "the web socket could not be set up";
            return;
        }
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            signal(SIGCHLD, SIG_IGN);
            for (;;) {
                pollfd p{lfd, POLLIN, 0};
                if (poll(&p, 1, -1) <= 0)
                    continue;
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                if (fork() == 0) {
                    close(lfd);
                    serve_connection(c);
                }
                close(c);
            }
        }
        close(lfd);
        setpgid(pid, pid);
    }
    ~ServedSocket()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ServedSocket(const ServedSocket &) = delete;
    ServedSocket &operator=(const ServedSocket &) = delete;
};

// A request packet: version, type and payload as given (the rest zero).
inline gui_packet request(uint32_t type, std::string_view payload = {},
                          uint32_t pkt_ver = GUI_PKT_VER)
{
    gui_packet p{};
    p.pkt_ver = htonl(pkt_ver);
    p.type = htonl(type);
    if (!payload.empty())
        memcpy(p.udata, payload.data(), std::min(payload.size(), GUI_UDATA_SIZE));
    return p;
}

inline bool send_all(int fd, const void *data, size_t n)
{
    return writeBuffer(fd, data, static_cast<int>(n)) == static_cast<int>(n);
}

// Reads one packet within the timeout; false when none came whole.
inline bool read_packet(int fd, gui_packet *out, int timeout_ms = 10000)
{
    unsigned char bytes[GUI_PACKET_SIZE];
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < sizeof bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue; // a signal the test waits for
        if (rc <= 0)
            return false;
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return kest_gui_UnpackPacket(bytes, out) == 1;
}

// Every packet of one answer, up to and including the final reply (more 0).
inline std::vector<gui_packet> answer(int fd, int timeout_ms = 10000)
{
    std::vector<gui_packet> packets;
    gui_packet p;
    while (read_packet(fd, &p, timeout_ms)) {
        packets.push_back(p);
        if (kest::web::packet_more(p) == 0)
            break;
    }
    return packets;
}

// The reply's text.
inline std::string text(const gui_packet &p)
{
    const char *t = reinterpret_cast<const char *>(p.udata);
    return std::string(t, strnlen(t, GUI_UDATA_SIZE));
}

// One request on the connection and its final reply; the reply type is -2 when no
// whole answer came.
struct Reply {
    int32_t type = -2;
    uint32_t more = 0, packetnum = 0;
    std::string text;
    gui_packet packet{};
};
inline Reply ask(int fd, uint32_t type, std::string_view payload = {})
{
    gui_packet req = request(type, payload);
    Reply r;
    if (!send_all(fd, &req, sizeof req))
        return r;
    std::vector<gui_packet> packets = answer(fd);
    if (packets.empty() || kest::web::packet_more(packets.back()) != 0)
        return r;
    r.packet = packets.back();
    r.type = static_cast<int32_t>(kest::web::packet_type(r.packet));
    r.more = kest::web::packet_more(r.packet);
    r.packetnum = kest::web::packet_number(r.packet);
    r.text = text(r.packet);
    return r;
}

// Fields joined by the separator.
inline std::string fields(std::initializer_list<std::string> parts)
{
    std::string s;
    bool first = true;
    for (const std::string &p : parts) {
        if (!first)
            s += GUI_DELIM;
        s += p;
        first = false;
    }
    return s;
}

// Waits until the log holds the text.
inline bool wait_log(const kt::Sandbox &sb, std::string_view t,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (sb.log_contains(t))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A sandbox with the driver stand-in loaded with one range, and waits of the daemon
// scaled down 30 times (the 90 s read wait is 3 s, the 3 s write wait 0.1 s).
class DriverFixture : public testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server driver;

    void SetUp() override
    {
        setenv("KEST_TIME_SCALE", "30", 1);
        std::string state = sb.root + "/state.kst";
        write_state(state);
        driver = kt::start_kesregd(sb, {"--load", state});
    }
};

// DriverFixture with the web socket served, and keshook run against it.
class SocketFixture : public DriverFixture {
  protected:
    std::unique_ptr<ServedSocket> server;

    void SetUp() override
    {
        DriverFixture::SetUp();
        server = std::make_unique<ServedSocket>();
    }
    kt::RunResult keshook(std::vector<std::string> args)
    {
        args.insert(args.begin(), kt::bin("keshook"));
        return kt::run(args);
    }
};

} // namespace wht
