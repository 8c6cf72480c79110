// What the report and maintenance tests share: a driver stand-in loaded with a state
// stream built here, and connection processes that serve the web-hooks packets of one
// socket pair each, as the daemon's connection children do.
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestutil.h"
#include "regdriver/regd_fixture.h"
#include "support/harness.h"
#include "support/state_stream.h"
#include "webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace reptest {

using regdtest::ip;
using regdtest::mac_of;
using regdtest::range;

// A state: the shared builder's, with the header a loaded property of these tests has.
struct State : kt::StateStream {
    State()
    {
        header.version = 4;
        header.purgetm = 300;
        header.expires = 86400;
    }
};

inline KestRegStr entry(uint32_t aip, uint32_t macNumber)
{
    KestRegStr e;
    memset(&e, 0, sizeof e);
    e.assignedIP = aip;
    e.origIP = aip;
    mac_of(macNumber, e.mac);
    e.created = 1700000000;
    e.lastUsed = 1700000100;
    e.entryExpires = 1700086400;
    return e;
}

inline KestVlanRoamingGroupStr group(uint16_t id, std::vector<uint16_t> vlans)
{
    KestVlanRoamingGroupStr g;
    memset(&g, 0, sizeof g);
    g.groupId = id;
    g.count = uint16_t(vlans.size());
    for (size_t i = 0; i < vlans.size(); i++)
        g.vlans[i] = vlans[i];
    return g;
}

inline std::string mac_text(const uint8_t *mac)
{
    char buf[18];
    btom(mac, buf);
    return buf;
}

inline std::string ip_text(uint32_t addr)
{
    char buf[16];
    return ipconvert(addr, buf);
}

// Starts the driver loaded with the state (or empty when it has no header to give).
inline kt::Server start_driver(const kt::Sandbox &sb, const State &state)
{
    const std::string file = sb.path("/tmp/state.kst");
    kt::write_file(file, kt::stream_bytes(state));
    return kt::start_kesregd(sb, {"--load", file});
}

// A request packet of the type with a text or binary payload.
inline gui_packet request(uint32_t type, std::string_view payload)
{
    gui_packet p;
    memset(&p, 0, sizeof p);
    p.pkt_ver = htonl(GUI_PKT_VER);
    p.type = htonl(type);
    memcpy(p.udata, payload.data(), std::min(payload.size(), sizeof p.udata));
    return p;
}

inline std::string text_of(const gui_packet &p)
{
    return std::string(reinterpret_cast<const char *>(p.udata),
                       strnlen(reinterpret_cast<const char *>(p.udata), sizeof p.udata));
}

// A connection process: a forked child that reads request packets from its end of a
// socket pair and answers each through kest_gui_MonitorSocket, until the test's end
// closes.
// The test's ends of the live connections: a new connection process closes them, so
// that each process sees the end of its own stream when the test closes that end.
inline std::vector<int> &test_ends()
{
    static std::vector<int> ends;
    return ends;
}

struct Connection {
    int fd = -1;
    pid_t child = -1;

    Connection()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            ADD_FAILURE() << "socketpair: " << strerror(errno);
        child = fork();
        if (child == 0) {
            close(sv[0]);
            for (int other : test_ends())
                close(other);
            char buf[GUI_PACKET_SIZE + 1];
            while (kest_gui_read_with_timeout(sv[1], 60, buf, int(GUI_PACKET_SIZE)) ==
                   int(GUI_PACKET_SIZE))
                kest_gui_MonitorSocket(sv[1], 0, buf, nullptr);
            _exit(0);
        }
        close(sv[1]);
        fd = sv[0];
        test_ends().push_back(fd);
        kest::set_io_timeout(fd, 60);
    }
    // A client of a listening web socket (the daemon's), with no process of its own.
    explicit Connection(const std::string &socketPath)
    {
        fd = kest::unix_connect(socketPath, 60);
        if (fd < 0)
            ADD_FAILURE() << "cannot connect to " << socketPath << ": " << strerror(errno);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection()
    {
        if (fd >= 0) {
            std::erase(test_ends(), fd);
            close(fd);
        }
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
        }
    }

    void send(const gui_packet &p)
    {
        ASSERT_EQ(::send(fd, &p, sizeof p, MSG_NOSIGNAL), ssize_t(sizeof p));
    }
    // One whole packet, or false at the end of the stream or a timeout.
    bool receive(gui_packet *p)
    {
        size_t got = 0;
        auto *b = reinterpret_cast<unsigned char *>(p);
        while (got < sizeof *p) {
            const ssize_t n = recv(fd, b + got, sizeof *p - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }
    // Every packet of the answer to one request, its final reply last.
    std::vector<gui_packet> ask(const gui_packet &req)
    {
        std::vector<gui_packet> out;
        send(req);
        gui_packet p;
        while (receive(&p)) {
            out.push_back(p);
            if (kest::web::packet_more(p) == 0)
                break;
        }
        EXPECT_FALSE(out.empty()) << "no answer to request " << kest::web::packet_type(req);
        return out;
    }
    std::vector<gui_packet> ask(uint32_t type, std::string_view payload)
    {
        return ask(request(type, payload));
    }
};

// Checks the numbering of one answer: data packets of the type numbered 0..N-1 with
// more 1, then the final reply numbered N with more 0.
inline void expect_numbered(const std::vector<gui_packet> &answer, uint32_t dataType)
{
    ASSERT_FALSE(answer.empty());
    for (size_t i = 0; i < answer.size(); i++) {
        const bool last = i + 1 == answer.size();
        EXPECT_EQ(kest::web::packet_number(answer[i]), uint32_t(i)) << "packet " << i;
        EXPECT_EQ(kest::web::packet_more(answer[i]), last ? 0u : 1u) << "packet " << i;
        EXPECT_EQ(kest::web::packet_version(answer[i]), GUI_PKT_VER);
        if (!last) {
            EXPECT_EQ(kest::web::packet_type(answer[i]), dataType) << "packet " << i;
        }
    }
}

// Splits a reply text "K=VDELIMK=V...@" into its key-value pairs.
inline std::vector<std::pair<std::string, std::string>> pairs_of(std::string text)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!text.empty() && text.back() == '@')
        text.pop_back();
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find("DELIM", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t eq = item.find('=');
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        at = end + 5;
    }
    return out;
}

} // namespace reptest
