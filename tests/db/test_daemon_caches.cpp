// The daemon's port caches: kestrdi rebuilds its VLAN cache from the gateway database on
// every pass of its loop, its connection children answer from it, and a database that
// goes away leaves the last mappings in use. Asked through keshook, as an operator would.

#include "daemon/daemon_fixture.h"

namespace {

class DaemonCaches : public dt::Daemon {
  protected:
    std::unique_ptr<kt::PgCluster> pg;

    void SetUp() override
    {
        dt::Daemon::SetUp();
        pg = std::make_unique<kt::PgCluster>(sb);
        if (!pg->available())
            GTEST_SKIP() << pg->error;
    }

    // keshook's printed answer to a resolution of the client by method 1 (VLAN cache).
    std::string resolve(const std::string &mac)
    {
        kt::RunResult r = kt::run({kt::bin("keshook"), "RESOLVE", mac, "1"});
        return r.out + r.err;
    }
    static bool has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(DaemonCaches, ConnectionsAnswerFromTheMappingsTheDaemonLastRead)
{
    pg->psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (100, 12)");
    const std::string mac = "02:00:00:00:00:0a";
    ASSERT_EQ(kt::run({kt::bin("kesregsim"), "appear", "--mac", mac, "--vlan", "100"}).status, 0);
    start_daemon(30);

    std::string answer = resolve(mac);
    EXPECT_TRUE(has(answer, "PORT_ID=12")) << answer;
    EXPECT_TRUE(has(answer, "MAC_ADDRESS=" + mac)) << answer;

    // A changed mapping is in use after the daemon's next pass.
    pg->psql("UPDATE port_switch_map SET psm_port_id = 13");
    EXPECT_TRUE(dt::eventually([&] { return has(resolve(mac), "PORT_ID=13"); }));

    // The database goes away: the daemon goes on with what it read last.
    pg->stop();
    EXPECT_TRUE(dt::eventually(
        [&] { return log_count("vlan port mapping cache: cannot connect to DB for update") > 0; }));
    answer = resolve(mac);
    EXPECT_TRUE(has(answer, "PORT_ID=13")) << answer;
    EXPECT_TRUE(daemon.running());
}

// The server forks a process per connection, and a fork costs twice as much with the
// database library's chain mapped: its rebuilds, at start, in its loop and on a reload,
// run in a child that sends the caches back.
TEST_F(DaemonCaches, TheServerReadsTheMappingsWithoutLoadingTheDatabaseLibrary)
{
    pg->psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (100, 12)");
    const std::string mac = "02:00:00:00:00:0b";
    ASSERT_EQ(kt::run({kt::bin("kesregsim"), "appear", "--mac", mac, "--vlan", "100"}).status, 0);
    start_daemon(30);
    EXPECT_TRUE(has(resolve(mac), "PORT_ID=12"));

    pg->psql("UPDATE port_switch_map SET psm_port_id = 14");
    ASSERT_EQ(kill(daemon.pid, SIGHUP), 0);
    EXPECT_TRUE(dt::eventually([&] { return has(resolve(mac), "PORT_ID=14"); }));
    const std::string maps = kt::read_file("/proc/" + std::to_string(daemon.pid) + "/maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_FALSE(has(maps, "libpq")) << maps;
    EXPECT_TRUE(daemon.running());
}

} // namespace
