// What the scheduler's tests share: a sandbox with a throwaway database and a driver
// loaded with clients whose times and counters the test chooses, the database rows of
// their sessions, and a free UDP port for the control port.
#pragma once

#include "daemon/daemon.h"
#include "driver/driver.h"
#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"
#include "scheduler/scheduler.h"
#include "support/harness.h"
#include "support/state_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace schedtest {

constexpr uint32_t kLoggedIn = KEST_FLAG_LOGGED_IN;
constexpr uint32_t kRegistered = KEST_FLAG_REGISTERED;

// Client n: address 10.1.<n/256>.<n%256>, MAC 02:00:00:00:<n/256>:<n%256>.
inline std::string ip_of(int n)
{
    return "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}
inline std::string mac_of(int n)
{
    char m[18];
    snprintf(m, sizeof m, "02:00:00:00:%02x:%02x", (n / 256) & 255, n & 255);
    return m;
}

// A registered client of the driver; the caller sets flags, times and counters.
inline KestRegStr client(int n, uint32_t flags, int64_t lastUsed)
{
    KestRegStr e{};
    e.assignedIP = kestUTIL_inet_addr(ip_of(n).c_str());
    mtob(mac_of(n).c_str(), e.mac);
    e.flags = flags;
    e.created = lastUsed - 3600;
    e.registered = lastUsed - 1800;
    e.lastUsed = lastUsed;
    snprintf(e.origRoom, sizeof e.origRoom, "%d", 100 + n);
    return e;
}

// A driver state stream holding the clients and nothing else; nothing in it expires.
inline std::string state_stream(const std::vector<KestRegStr> &clients)
{
    kt::StateStream s;
    s.header.version = 4;
    s.header.purgetm = 86400;
    s.header.expmode = 1;
    s.entries = clients;
    return kt::stream_bytes(s);
}

// Single quotes doubled, for literals in the tests' own SQL.
inline std::string lit(const std::string &text)
{
    std::string s = "'";
    for (char c : text) {
        s += c;
        if (c == '\'')
            s += '\'';
    }
    return s + "'";
}

inline std::string time_text(int64_t t)
{
    char text[25];
    kest::sched::time_text(t, text);
    return text;
}

using kt::free_udp_port;

// Sends the bytes as one datagram to the port on the loopback address.
inline void send_datagram(int port, const std::string &bytes)
{
    kest::UniqueFd s(kest::udp_open());
    ASSERT_EQ(kest::udp_send(s.get(), bytes.data(), bytes.size(),
                             {htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)}),
              static_cast<long>(bytes.size()));
}

// A sandbox with the database and, once load_driver is called, the driver.
struct SchedulerTest : ::testing::Test {
    kt::Sandbox sb;
    std::unique_ptr<kt::PgCluster> pg;
    kt::Server regd;

    void SetUp() override
    {
        pg = std::make_unique<kt::PgCluster>(sb);
        if (!pg->available())
            GTEST_SKIP() << pg->error;
        g_ScheduleDebug = 0;
        g_TrackAllUsage = 1;
        g_DebitCodeTimeout = 10;
    }
    void TearDown() override { dbconn.reset(); }

    void load_driver(const std::vector<KestRegStr> &clients)
    {
        std::string file = sb.path("/tmp/state.kst");
        kt::write_file(file, state_stream(clients));
        regd = kt::start_kesregd(sb, {"--load", file});
    }

    // psql's unaligned output without its last line end.
    std::string sql(const std::string &statement) const
    {
        std::string out = pg->psql(statement);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // The client's flags in the driver now.
    uint32_t driver_flags(int n) const
    {
        uint32_t flags = 0;
        EXPECT_EQ(kestGetFlagFromAss(ip_of(n).c_str(), &flags), 1)
            << "client " << n << " is gone from the driver";
        return flags;
    }

    void connect()
    {
        dbconn = connect_db();
        ASSERT_TRUE(dbconn) << "the scheduler cannot reach the test database";
    }

    // The log lines (without their priority) that contain the text.
    std::vector<std::string> lines_with(const std::string &text) const
    {
        std::vector<std::string> found;
        for (const std::string &l : sb.log_lines())
            if (l.find(text) != std::string::npos)
                found.push_back(l);
        return found;
    }
};

} // namespace schedtest
