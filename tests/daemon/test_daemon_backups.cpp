// The daemon's rotating backups, against the real driver stand-in: rotation, period,
// defaults, the file's form and mode, the driver down, a failed copy.
#include "daemon_fixture.h"

#include <sys/resource.h>

namespace {

using dt::Daemon;

TEST_F(Daemon, RotationWithThreeFilesKeptStartsAtTheSecondFile)
{
    write_conf("WORKING_DIR /var/Kestwerk\nBASE_BACKUP_FILENAME kest_backup\nFREQUENCY "
               "60\nBACKUPS_KEPT 3\n");
    start_daemon(120);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 5; }))
        << kt::read_file(sb.log_file);
    std::vector<std::string> order = backups_written();
    ASSERT_GE(order.size(), 5u);
    std::vector<std::string> want{"kest_backup2", "kest_backup3", "kest_backup1", "kest_backup2",
                                  "kest_backup3"};
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5), want);
    for (int n : {1, 2, 3}) {
        struct stat st {};
        ASSERT_EQ(stat(backup(n).c_str(), &st), 0) << backup(n);
        // A backup holds every guest's MAC, address and room: the owner's alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << backup(n);
    }
    EXPECT_FALSE(dt::exists(backup(4)));
}

TEST_F(Daemon, TheBackupAlarmIsNeverShorterThanAMinute)
{
    struct Case {
        const char *conf; // nullptr: no configuration file
        const char *alarm;
    } cases[] = {
        {"FREQUENCY 30\n", "ALARM= 60"},    {"FREQUENCY 59\n", "ALARM= 60"},
        {"FREQUENCY -5\n", "ALARM= 60"},    {"FREQUENCY 90\n", "ALARM= 90"},
        {"FREQUENCY 0\n", "ALARM= 300"},                            // no period in force yet: 300
        {"BACKUPS_KEPT 2\n", "ALARM= 300"}, {nullptr, "ALARM= 60"}, // the zeroed record: a minute
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "no configuration file");
        std::remove(conf_path().c_str());
        std::remove(sb.log_file.c_str());
        if (c.conf)
            write_conf(c.conf);
        start_daemon(30);
        ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_process) ALARM=") >= 1; }));
        EXPECT_NE(log_with("(cld_process) ALARM=").front().find(c.alarm), std::string::npos)
            << log_with("(cld_process) ALARM=").front();
        EXPECT_EQ(daemon.stop(), 1);
    }
}

TEST_F(Daemon, WithoutConfigurationEveryBackupGoesToTheFirstDefaultFile)
{
    start_daemon(120);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 3; }));
    EXPECT_TRUE(sb.log_contains("unable to read config file " + conf_path()));
    for (const std::string &f : backups_written())
        EXPECT_EQ(f, "kest_backup1");
    EXPECT_EQ(dt::files_beginning(sb.path("/var/Kestwerk"), "kest_backup"),
              std::vector<std::string>{"kest_backup1"});
}

TEST_F(Daemon, ABackupIsByteForByteWhatKesclBackupWrites)
{
    registered("02:00:00:00:00:01");
    registered("02:00:00:00:00:02");
    write_conf("FREQUENCY 60\nBACKUPS_KEPT 1\n");
    start_daemon(120);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 1; }));
    std::string mine = sb.path("/tmp/by-kescl");
    ASSERT_EQ(kescl({"--backup", "--filename", mine}).status, 0);
    std::string expected = kt::read_file(mine);
    ASSERT_GT(expected.size(), 0u);
    EXPECT_TRUE(kt::read_file(backup(1)) == expected) << "the backup differs from kescl --backup";
    // A backup restores: the entries come back after the table is emptied.
    ASSERT_EQ(kescl({"--restore", "--filename", backup(1)}).status, 0);
    EXPECT_TRUE(entry("02:00:00:00:00:02").has_value());
}

TEST_F(Daemon, WorkingDirAndBaseNameNameTheFiles)
{
    ASSERT_EQ(mkdir(sb.path("/data").c_str(), 0755), 0);
    write_conf("WORKING_DIR /data\nBASE_BACKUP_FILENAME bk\nFREQUENCY 60\nBACKUPS_KEPT 2\n");
    start_daemon(120);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 2; }));
    EXPECT_TRUE(dt::exists(sb.path("/data/bk1")));
    EXPECT_TRUE(dt::exists(sb.path("/data/bk2")));
    EXPECT_FALSE(dt::exists(backup(1)));
}

TEST_F(Daemon, DriverDownAtBackupTimeTouchesNoFile)
{
    write_conf("FREQUENCY 60\nBACKUPS_KEPT 1\n");
    start_daemon(120);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 1; }));
    ASSERT_EQ(kescl({"--halt"}).status, 0);
    // A backup that began before the halt may still be finishing.
    std::size_t before = log_count("(cld_backup) START");
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) START") >= before + 1; }));
    std::string kept = kt::read_file(backup(1));
    struct stat st {};
    ASSERT_EQ(stat(backup(1).c_str(), &st), 0);
    ASSERT_TRUE(
        dt::eventually([&] { return log_count("reg driver down, not performing backup") >= 2; }));
    struct stat after {};
    ASSERT_EQ(stat(backup(1).c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_TRUE(kt::read_file(backup(1)) == kept) << "the backup was touched";
    EXPECT_TRUE(sb.log_contains("err (kestBinaryBackup) reg driver down, not performing backup"));
}

TEST_F(Daemon, DriverGoneAtBackupTimeIsLoggedAndTheDaemonServesOn)
{
    write_conf("FREQUENCY 60\nBACKUPS_KEPT 1\n");
    start_daemon(120);
    driver.stop();
    ASSERT_TRUE(dt::eventually(
        [&] { return log_count("(kestBinaryBackup) unable to determine driver state") >= 2; }));
    EXPECT_TRUE(daemon.running());
    dt::WebClient c(sb);
    auto r = c.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
}

// A copy that fails midway (here: the file would pass the size the system allows the
// daemon's files) leaves the previous file of that number whole and no temporary file.
TEST_F(Daemon, AFailedCopyKeepsThePreviousBackupWhole)
{
    widen_range();
    add_clients(2000);
    write_conf("FREQUENCY 60\nBACKUPS_KEPT 1\n");
    start_daemon(120);
    std::string good = sb.path("/tmp/good");
    ASSERT_EQ(kescl({"--backup", "--filename", good}).status, 0);
    std::string goodBytes = kt::read_file(good);
    ASSERT_TRUE(dt::eventually([&] { return kt::read_file(backup(1)) == goodBytes; }));
    // Backup children inherit the limit: the state as it is fits, one with 1000 more
    // entries (some 330 KB) does not. The log file starts afresh, far below it.
    std::remove(sb.log_file.c_str());
    const rlim_t limit = goodBytes.size() + 128 * 1024;
    rlimit lim{limit, limit};
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_FSIZE, &lim, nullptr), 0);
    ASSERT_TRUE(dt::eventually([&] { return log_count("(cld_backup) END") >= 1; }));
    ASSERT_TRUE(kt::read_file(backup(1)) == goodBytes) << "the backup is not the state";

    add_clients(1000, 2000);
    std::remove(sb.log_file.c_str());
    ASSERT_TRUE(dt::eventually([&] {
        return log_count("(cld_backup) error performing backup") >= 2;
    })) << kt::read_file(sb.log_file);
    EXPECT_TRUE(kt::read_file(backup(1)) == goodBytes) << "the previous backup was spoiled";
    EXPECT_EQ(dt::files_beginning(sb.path("/var/Kestwerk"), "kest_backup"),
              std::vector<std::string>{"kest_backup1"});
    // No temporary copy is left behind.
    EXPECT_EQ(dt::files_beginning(sb.path("/var/Kestwerk"), "."),
              (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(daemon.running());
}

} // namespace
