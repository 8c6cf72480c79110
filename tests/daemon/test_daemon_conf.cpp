// The daemon's configuration in this process: the shared record, the keys of the
// configuration file and how they apply, the dump.
#include "daemon/daemon.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs the daemon's configuration code inside the test process, so the tests can look directly at
// the shared record behind s_ptr, at the per-process g_ settings and at the backup index in
// offset. A test usually writes a configuration file into its sandbox, has cld_init load it
// through start(), then rewrites the file and calls cld_read_conf, or passes values straight to
// cld_set_conf. The g_ settings and offset are globals that outlive a single test, so tests that
// depend on their starting value set it first.
class DaemonConf : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    std::string conf() const { return sb.path("/var/Kestwerk/kestrdi.conf"); }
    void start(const char *text)
    {
        // Null text writes nothing and leaves an earlier file in place; a test that wants none
        // after a first start must remove it.
        if (text)
            kt::write_file(conf(), text);
        // Cleared so that the 1 seen after a start comes from cld_init and not from an earlier
        // test.
        offset = 0;
        // The result must be 1 with or without a configuration file.
        ASSERT_EQ(cld_init(nullptr, nullptr, nullptr, nullptr), 1);
    }
    // What cld_dump_conf writes.
    std::string dump() const
    {
        std::string file = sb.path("/tmp/dump");
        // Flushed before descriptor 2 is switched, so that text still buffered cannot land in the
        // dump file.
        std::fflush(stderr);
        int saved = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        cld_dump_conf();
        // Flushed again while descriptor 2 still points at the file, or buffered dump text would
        // go to the real stderr.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        return kt::read_file(file);
    }
};

TEST_F(DaemonConf, AConfigurationWithZerosDumpsTheDefaultsItApplies)
{
    // On a freshly zeroed record a 0 has no earlier value to fall back on, so 300, 2 and 10 apply.
    start("WORKING_DIR /data\nBASE_BACKUP_FILENAME bk\nFREQUENCY 0\nBACKUPS_KEPT 0\n"
          "TRACK_USER_BANDWIDTH DISABLE\nSCHEDULE_DEBUG 0\nDEBIT_CODE_TIMEOUT 0\nMAIN_DEBUG 0\n");
    EXPECT_EQ(dump(),
              "WORKING_DIR\t/data\nBASE_BACKUP_FILENAME\tbk\nFREQUENCY\t300\nBACKUPS_KEPT\t2\n"
              "TRACK_USER_BANDWIDTH\tDISABLE\nSCHEDULE_DEBUG\t0\nDEBIT_CODE_TIMEOUT\t10\nMAIN_"
              "DEBUG\t0\n");
    EXPECT_EQ(offset, 1);
    EXPECT_TRUE(sb.log_contains(
        "info cld_set_conf: CONFIG path[/data], name[bk], freq[300], stored[2], usage[0], "
        "sd[0], dc[10], md[0]"));
}

TEST_F(DaemonConf, WithoutAFileTheRecordKeepsItsStartingValues)
{
    // The timeout is a process global that an earlier test may have left at 10; from 0, the check
    // below shows that a missing file does not set it.
    g_DebitCodeTimeout = 0;
    start(nullptr);
    EXPECT_TRUE(sb.log_contains("err unable to read config file " + conf()));
    EXPECT_STREQ(s_ptr->basePath, "/var/Kestwerk");
    EXPECT_STREQ(s_ptr->baseFile, "kest_backup");
    // Only the path and name get defaults here; the period and count stay 0 instead of becoming
    // 300 and 2.
    EXPECT_EQ(s_ptr->baseFreq, 0);
    EXPECT_EQ(s_ptr->baseRedun, 0);
    EXPECT_EQ(g_DebitCodeTimeout, 0);
    EXPECT_EQ(offset, 1);
    EXPECT_EQ(cld_read_conf(), 0);
}

TEST_F(DaemonConf, SettingsReadFromTheFile)
{
    // Keys missing from a case's file go back to 0, or to 10 for the timeout, so no case inherits
    // from the one before: after "45s" gives 45, "soon" gives 10 again. The bandwidth word is
    // case-sensitive, and a debug value counts as on only when positive, so 7 is stored as 1 and
    // -1 as 0.
    struct Case {
        const char *text;
        int track, sched, timeout, maindbg;
    } cases[] = {
        {"TRACK_USER_BANDWIDTH ENABLE\n", 1, 0, 10, 0},
        {"TRACK_USER_BANDWIDTH ENABLED\n", 1, 0, 10, 0},
        {"TRACK_USER_BANDWIDTH Enable\n", 0, 0, 10, 0},
        {"TRACK_USER_BANDWIDTH\n", 0, 0, 10, 0},
        {"DEBIT_CODE_TIMEOUT -5\n", 0, 0, 10, 0},
        {"DEBIT_CODE_TIMEOUT 0\n", 0, 0, 10, 0},
        {"DEBIT_CODE_TIMEOUT 45\n", 0, 0, 45, 0},
        {"DEBIT_CODE_TIMEOUT 45s\n", 0, 0, 45, 0},
        {"DEBIT_CODE_TIMEOUT soon\n", 0, 0, 10, 0},
        {"SCHEDULE_DEBUG 7\nMAIN_DEBUG 3\n", 0, 1, 10, 1},
        {"SCHEDULE_DEBUG -1\nMAIN_DEBUG x\n", 0, 0, 10, 0},
    };
    start(nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        kt::write_file(conf(), c.text);
        ASSERT_EQ(cld_read_conf(), 1);
        EXPECT_EQ(g_TrackAllUsage, c.track);
        EXPECT_EQ(g_ScheduleDebug, c.sched);
        EXPECT_EQ(g_DebitCodeTimeout, c.timeout);
        EXPECT_EQ(g_MainDebug, c.maindbg);
    }
}

TEST_F(DaemonConf, AZeroPeriodOrCountKeepsTheValueInForce)
{
    start("FREQUENCY 900\nBACKUPS_KEPT 4\n");
    EXPECT_EQ(s_ptr->baseFreq, 900);
    EXPECT_EQ(s_ptr->baseRedun, 4);
    // A word that is no number acts like 0, so both 900 and 4 stay in force.
    kt::write_file(conf(), "FREQUENCY 0\nBACKUPS_KEPT soon\n");
    ASSERT_EQ(cld_read_conf(), 1);
    EXPECT_EQ(s_ptr->baseFreq, 900);
    EXPECT_EQ(s_ptr->baseRedun, 4);
    // The daemon-configuration request gives the first four values only.
    cld_set_conf("/srv/b", "nightly", 0, 6, g_TrackAllUsage, g_ScheduleDebug, g_DebitCodeTimeout,
                 g_MainDebug);
    EXPECT_STREQ(s_ptr->basePath, "/srv/b");
    EXPECT_STREQ(s_ptr->baseFile, "nightly");
    EXPECT_EQ(s_ptr->baseFreq, 900);
    EXPECT_EQ(s_ptr->baseRedun, 6);
}

TEST_F(DaemonConf, AbsentTextValuesNameTheDefaultsAndTooLongOnesKeepTheCurrent)
{
    start("WORKING_DIR /srv/backups\nBASE_BACKUP_FILENAME gw\n");
    EXPECT_STREQ(s_ptr->basePath, "/srv/backups");
    // A file without the keys names the defaults; it never moves the backups to "/".
    kt::write_file(conf(), "FREQUENCY 600\nWORKING_DIR\n");
    ASSERT_EQ(cld_read_conf(), 1);
    // Unlike the numbers, a missing text key does not keep the value in force: /srv/backups and gw
    // both give way to the defaults.
    EXPECT_STREQ(s_ptr->basePath, "/var/Kestwerk");
    EXPECT_STREQ(s_ptr->baseFile, "kest_backup");
    // The daemon-configuration request's empty field is no value either.
    cld_set_conf("", "", 0, 0, 0, 0, 0, 0);
    EXPECT_STREQ(s_ptr->basePath, "/var/Kestwerk");
    kt::write_file(conf(), "WORKING_DIR /srv/backups\nBASE_BACKUP_FILENAME gw\n");
    ASSERT_EQ(cld_read_conf(), 1);
    EXPECT_STREQ(s_ptr->baseFile, "gw");
    // 31 characters are taken; 32 are refused with a log line, never cut to another folder.
    std::string fits = "/" + std::string(30, 'a');
    // The slash plus 31 letters makes 32 characters, one over the limit.
    std::string tooLong = "/" + std::string(31, 'b');
    kt::write_file(conf(),
                   "WORKING_DIR " + fits + "\nBASE_BACKUP_FILENAME " + std::string(32, 'n') + "\n");
    ASSERT_EQ(cld_read_conf(), 1);
    EXPECT_EQ(std::string(s_ptr->basePath), fits);
    // Each key is judged alone: the path from this file was taken although its name was refused.
    EXPECT_STREQ(s_ptr->baseFile, "gw");
    EXPECT_TRUE(sb.log_contains("BASE_BACKUP_FILENAME is longer than 31 characters"));
    kt::write_file(conf(), "WORKING_DIR " + tooLong + "\n");
    ASSERT_EQ(cld_read_conf(), 1);
    EXPECT_EQ(std::string(s_ptr->basePath), fits);
    EXPECT_TRUE(sb.log_contains("WORKING_DIR is longer than 31 characters"));
}

TEST_F(DaemonConf, TheRecordIsSharedWithForkedProcessesThroughItsFile)
{
    start("FREQUENCY 600\nBACKUPS_KEPT 3\n");
    struct stat st {};
    ASSERT_EQ(stat(sb.path("/var/Kestwerk/kestrdi.shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4360);
    pid_t pid = fork();
    if (pid == 0) {
        cld_set_conf("/from/child", nullptr, 1200, 0, 1, 1, 99, 1);
        // Leaves at once, so the child neither runs the fixture's destructors on the parent's
        // sandbox nor carries on with the remaining tests.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child ensures its changes are made before the parent reads the record.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_STREQ(s_ptr->basePath, "/from/child");
    EXPECT_EQ(s_ptr->baseFreq, 1200);
    // The child passed a count of 0, which keeps the 3 already in the record.
    EXPECT_EQ(s_ptr->baseRedun, 3);
    // The process settings are the child's own.
    EXPECT_EQ(g_DebitCodeTimeout, 10);
    EXPECT_EQ(g_TrackAllUsage, 0);
}

TEST_F(DaemonConf, EachStartBeginsWithAZeroedRecord)
{
    start("FREQUENCY 600\nBACKUPS_KEPT 3\nWORKING_DIR /x\n");
    ASSERT_EQ(s_ptr->baseFreq, 600);
    // With no file to supply values, a 600 left from the first start would show up below.
    std::remove(conf().c_str());
    start(nullptr);
    EXPECT_EQ(s_ptr->baseFreq, 0);
    EXPECT_STREQ(s_ptr->basePath, "/var/Kestwerk");
    struct stat st {};
    ASSERT_EQ(stat(sb.path("/var/Kestwerk/kestrdi.shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DaemonConf, TheBackupIndexRotatesThroughTheFilesKept)
{
    // The index moves on before it is returned, so with 3 kept it goes from 1 to 2, then 3, then
    // wraps to 1. A count of 1, 0 or below always yields file 1.
    struct Case {
        int kept;
        std::vector<int> order; // after a start (index 1)
    } cases[] = {
        {3, {2, 3, 1, 2}}, {2, {2, 1, 2}}, {1, {1, 1}}, {0, {1, 1}}, {-4, {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kept);
        s_ptr->baseRedun = c.kept;
        offset = 1;
        std::vector<int> got;
        for (std::size_t i = 0; i < c.order.size(); ++i)
            got.push_back(cld_advance_offset());
        EXPECT_EQ(got, c.order);
    }
}

} // namespace
