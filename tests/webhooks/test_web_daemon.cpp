// The web hooks through the real daemon kestrdi: a guest registered with keshook, the
// daemon-configuration request that makes the daemon re-read its file, and a socket
// restricted to a group.

#include "daemon_fixture.h"

#include <grp.h>
#include <sys/stat.h>

namespace {

using DaemonHooks = dt::Daemon;

TEST_F(DaemonHooks, AGuestRegisteredWithKeshookIsRegisteredInTheDriver)
{
    start_daemon(30);
    const std::string mac = "02:00:00:00:07:01";
    std::string aip = appear(mac);
    kt::RunResult r = kt::run({kt::bin("keshook"), "SREGISTER", aip, mac, "707", "2", "premium"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("type=200 more=0 packetnum=0\nAIP=" + aip + "DELIM", 0), 0u) << r.out;
    KestRegStr e{};
    ASSERT_EQ(kestGetRegistrationEntry(mac.c_str(), &e), 1);
    EXPECT_TRUE(e.flags & KEST_FLAG_REGISTERED);
    EXPECT_TRUE(e.flags & KEST_FLAG_PREMIUM);
    EXPECT_STREQ(e.origRoom, "707");
}

TEST_F(DaemonHooks, TheDaemonConfigurationRequestLeavesTheFilesValuesInForce)
{
    write_conf("WORKING_DIR /var/Kestwerk\nBASE_BACKUP_FILENAME kest_backup\n"
               "FREQUENCY 600\nBACKUPS_KEPT 3\n");
    start_daemon(30);
    dt::WebClient c(sb);
    ASSERT_TRUE(c.connected());
    auto set = c.ask(8, "/srv/elsewhereDELIMotherDELIM900DELIM5");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->type, 120u);
    // The daemon was told and re-read its file: the request's values do not last.
    std::string want = "WORKING DIR=/var/KestwerkDELIMBASE BACKUP=kest_backupDELIMBACKUP "
                       "FREQUECNY=600DELIMBACKUPS KEPT=3@";
    std::string last;
    EXPECT_TRUE(dt::eventually([&] {
        auto got = dt::WebClient(sb).ask(9, "");
        last = got ? got->text : "no answer";
        return last == want;
    })) << last
        << "\n"
        << kt::read_file(pid_file());
}

TEST_F(DaemonHooks, AWebSocketGroupLimitsWhoMayConnect)
{
    struct group *g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    write_conf(std::string("WEB_SOCKET_GROUP ") + g->gr_name + "\n");
    start_daemon(30);
    struct stat st {};
    ASSERT_EQ(stat(sb.path("/var/Kestwerk/unix_web_socket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    auto r = dt::WebClient(sb).ask(19, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 270u);
}

} // namespace
