// kescl's commands that move files: --backup, --restore and --health, with a file and
// with standard input and output.

#include "cli_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using clit::Kescl;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Each test gets its own fixture object, so it begins with the driver that SetUp loaded from
// start_stream(): one address range and no clients.
class KesclFiles : public Kescl {
  protected:
    // A state worth saving: three clients, one registered with a room, a roaming group.
    void populate()
    {
        registered("02:00:00:00:02:01");
        appear("02:00:00:00:02:02");
        std::string aip = appear("02:00:00:00:02:03");
        // ASSERT_EQ returns from the enclosing function, which must therefore return void. A
        // failure here ends populate() alone, not the test that called it.
        ASSERT_EQ(kescl({"-r", "-J", aip, "-T", "premium", "--room", "404", "--port", "2"}).status,
                  0);
        ASSERT_EQ(kescl({"--add_vlan_roaming_group", "--group", "9"}).status, 0);
        ASSERT_EQ(kescl({"--setqid", "-J", aip, "--qid", "12"}).status, 0);
    }

    // Back to the state the driver started with.
    void reset_driver()
    {
        kt::RunOptions in;
        in.input = clit::start_stream();
        ASSERT_EQ(kescl({"--restore"}, in).status, 0);
    }
};

TEST_F(KesclFiles, BackupToAFileAndToStandardOutputRestoresTheSameState)
{
    populate();
    // The reference for all comparisons below. They are byte for byte, so nothing may change the
    // driver's state between this read and the two backups.
    const std::string saved = state();
    ASSERT_GT(saved.size(), sizeof(KestDriverHeader));

    std::string file = sb.path("/tmp/backup.bin");
    kt::RunResult r = kescl({"--backup", "-F", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kt::read_file(file), saved);

    r = kescl({"-B"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, saved);

    struct Way {
        const char *what;
        std::vector<std::string> args;
        std::string input;
    };
    const Way ways[] = {
        {"from the file", {"--restore", "-F", file}, ""},
        {"from standard input", {"-R"}, saved},
        {"from standard input as a file", {"-R"}, ""},
    };
    for (const Way &w : ways) {
        // Resetting first, and checking that the state now differs, keeps a restore that does
        // nothing from passing on what the previous round loaded.
        reset_driver();
        ASSERT_NE(state(), saved);
        kt::RunOptions in;
        in.input = w.input;
        // The label doubles as the selector here. This row's args and input go unused, because the
        // shell has to open the file itself to make it kescl's standard input.
        if (std::string(w.what) == "from standard input as a file") {
            // A file on standard input is read from its first byte as well.
            std::vector<std::string> sh = {"/bin/sh", "-c", kt::bin("kescl") + " -R < " + file};
            r = kt::run(sh);
        } else {
            r = kescl(w.args, in);
        }
        EXPECT_EQ(r.status, 0) << w.what << ": " << r.err;
        EXPECT_EQ(state(), saved) << w.what;
    }
}

TEST_F(KesclFiles, BackupWritesNothingElseIntoTheStream)
{
    populate();
    // The version printed while parsing goes out ahead of the stream, not into it.
    kt::RunResult r = kescl({"-v", "--backup"});
    ASSERT_EQ(r.status, 0);
    // The expected output is two bytes, "4" and a newline, followed by the exact stream. state()
    // reads the device after the run, which is sound because a backup leaves the state as it was.
    EXPECT_EQ(r.out, "4\n" + state());
}

TEST_F(KesclFiles, ATextStateFileIsRefusedAndTheDriverUntouched)
{
    populate();
    const std::string before = state();
    // The last two heads lack the tab and value: "version:" followed by "ranges:" makes the line
    // "version:ranges:", so the keyword alone must be enough for the refusal.
    for (const char *head : {"version:\t4\n", "backup:\t2026-12-18\n", "version:", "backup:"}) {
        std::string file = sb.path("/tmp/state.txt");
        kt::write_file(file, std::string(head) + "ranges:\t0\n");
        kt::RunResult r = kescl({"--restore", "-F", file});
        EXPECT_EQ(r.status, 1) << head;
        EXPECT_EQ(r.err, "binary backup file required\n") << head;
        kt::RunOptions in;
        in.input = std::string(head) + "ranges:\t0\n";
        r = kescl({"--restore"}, in);
        EXPECT_EQ(r.status, 1) << head;
        EXPECT_EQ(r.err, "binary backup file required\n") << head;
        EXPECT_EQ(state(), before) << head;
    }
    // The driver was not initialized either: a halted driver stays halted.
    ASSERT_EQ(kescl({"--halt"}).status, 0);
    kt::RunOptions in;
    in.input = "version:\t4\n";
    EXPECT_EQ(kescl({"-R"}, in).status, 1);
    // This error is the sign of a halted driver. Had the refused restore initialized it, the
    // command would print a count instead.
    EXPECT_EQ(kescl({"-6"}).out, "ERROR in kestPrintNumUsers().\n");
}

// A pipe is looked at as its head arrives: input that is no state stream stops the run
// at once, the rest of the pipe unread, nothing kept on disk and the driver untouched
// (a halted driver stays halted). A stream from a pipe still loads.
TEST_F(KesclFiles, RestoreFromAPipeStopsAtOnceOnInputThatIsNoStateStream)
{
    populate();
    const std::string before = state();
    ASSERT_EQ(kescl({"--halt"}).status, 0);
    const long total = 50000000;
    // Both commands in the braces share one pipe, so wc counts exactly the bytes kescl left
    // unread. The shell reports the status of wc, the last command, which is why kescl's own
    // status is echoed into the output.
    kt::RunResult r = kt::run({"/bin/sh", "-c",
                               "yes | head -c " + std::to_string(total) + " | { " +
                                   kt::bin("kescl") + " --restore; echo status $?; wc -c; }"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string word;
    // If the output ends early, the extraction leaves -1 in place and the checks below fail.
    int status = -1;
    long unread = -1;
    out >> word >> status >> unread;
    EXPECT_EQ(status, 1);
    // Allows kescl up to 65536 bytes of input, so at least 49934464 of the 50000000 must remain
    // for wc.
    EXPECT_GE(unread, total - 65536) << "kescl read on past the head";
    EXPECT_TRUE(contains(r.err, "the input is not a binary state stream")) << r.err;
    EXPECT_EQ(kescl({"-6"}).out, "ERROR in kestPrintNumUsers().\n") << "the driver was initialized";
    // A state stream can be compared again only once the driver is running. Initializing it must
    // bring back the populated state unchanged.
    ASSERT_EQ(kescl({"--init"}).status, 0);
    EXPECT_EQ(state(), before);

    // Too short for a header, or a header of another version: no stream either.
    std::string other = clit::start_stream();
    // All other bytes stay those of a stream that loads, so only this first byte can cause the
    // refusal.
    other[0] = 5;
    for (const std::string &input : {std::string("\x04\0\0\0"), other}) {
        kt::RunOptions in;
        in.input = input;
        r = kescl({"--restore"}, in);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "the input is not a binary state stream")) << r.err;
    }
    EXPECT_EQ(state(), before);

    kt::RunOptions in;
    in.input = clit::start_stream();
    // Going through cat makes standard input a pipe however the harness passes its input. kescl is
    // last in the pipeline, so the shell's status is its own.
    r = kt::run({"/bin/sh", "-c", "cat | " + kt::bin("kescl") + " --restore"}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    // populate() registered two clients and the start stream holds none, so 0 shows that the old
    // state was replaced and not added to.
    EXPECT_EQ(kescl({"-6"}).out, "0\n");
}

TEST_F(KesclFiles, RestoreInitializesTheDriver)
{
    std::string file = sb.path("/tmp/start.bin");
    kt::write_file(file, clit::start_stream());
    // Halting first makes the count at the end meaningful: it can be printed only if the restore
    // itself initialized the driver.
    ASSERT_EQ(kescl({"--halt"}).status, 0);
    kt::RunResult r = kescl({"-R", "-F", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kescl({"-6"}).out, "0\n");
}

TEST_F(KesclFiles, FilesThatCannotBeOpenedEndTheRunThroughFatal)
{
    // The parent directory does not exist either, so opening fails for the commands that would
    // create the file as well as for the one that reads it.
    std::string missing = sb.path("/tmp/no/such/dir/file");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--backup", "-F", missing}, "(kest_backup) ERROR OPENING BACKUP FILE"},
        {{"--health", "-F", missing}, "(kest_health) ERROR OPENING OUTPUT FILE"},
        {{"--restore", "-F", missing}, "(kest_restore) ERROR READING RESTORE FILE"},
    };
    for (const Case &c : cases) {
        kt::RunResult r = kescl(c.args);
        EXPECT_NE(r.status, 0) << c.args[0];
        // Shells report death by a signal as 128 plus its number; staying below that asks for an
        // ordinary failing exit.
        EXPECT_LT(r.status, 128) << c.args[0];
        EXPECT_TRUE(contains(r.err, c.message)) << c.args[0] << ": " << r.err;
        // The message must reach the sandbox's log as well as standard error.
        EXPECT_TRUE(sb.log_contains(c.message)) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
}

// Which file could not be opened, and why, is said beside the system's message.
TEST_F(KesclFiles, ARestoreFileThatCannotBeOpenedIsNamedWithTheReason)
{
    const std::string folder = sb.path("/tmp");
    const std::string missing = sb.path("/tmp/no-such-backup");
    struct Case {
        // On Linux a directory can be opened for reading but not for writing, so the second reason
        // fits a message that asks for a file you may write.
        std::string file, reason;
    } cases[] = {{missing, "No such file or directory"}, {folder, "Is a directory"}};
    for (const Case &c : cases) {
        kt::RunResult r = kescl({"--restore", "-F", c.file});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_TRUE(contains(
            r.err,
            "kescl: cannot open " + c.file + " to restore from it: " + c.reason +
                "; name a backup file that exists and that you may write; nothing was loaded"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "(kest_restore) ERROR READING RESTORE FILE")) << r.err;
    }
}

TEST_F(KesclFiles, AFailedBackupLeavesThePreviousFile)
{
    populate();
    std::string file = sb.path("/tmp/backup.bin");
    ASSERT_EQ(kescl({"--backup", "-F", file}).status, 0);
    chmod(file.c_str(), 0640);
    // A backup over an existing one replaces it whole and keeps its mode.
    ASSERT_EQ(kescl({"--setmaster"}).status, 0);
    // Changes the state after the first backup. The file can equal state() below only if the
    // second backup really replaced its contents.
    ASSERT_EQ(kescl({"--add_vlan_roaming_group", "--group", "11"}).status, 0);
    ASSERT_EQ(kescl({"--backup", "-F", file}).status, 0);
    const std::string good = kt::read_file(file);
    EXPECT_EQ(good, state());

    // With the driver gone the next backup cannot get a state, while the target file and its
    // directory remain writable.
    driver.stop();
    kt::RunResult r = kescl({"--backup", "-F", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Failed to back up the driver's state")) << r.err;
    EXPECT_EQ(kt::read_file(file), good);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions set by
    // chmod above.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    r = kt::run({"/bin/sh", "-c", "ls -a " + sb.path("/tmp") + " | grep -c kest-backup"});
    // grep -c prints 0 when nothing matches but exits with 1, so the output is checked and the
    // status is not.
    EXPECT_EQ(r.out, "0\n");
}

TEST_F(KesclFiles, BackupToStandardOutputFailsWithoutADriver)
{
    driver.stop();
    kt::RunResult r = kescl({"--backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(KesclFiles, RestoreWithoutADriverFails)
{
    driver.stop();
    kt::RunOptions in;
    // The input is a stream that loads elsewhere in these tests, so the failure comes from the
    // stopped driver and not from the data.
    in.input = clit::start_stream();
    EXPECT_EQ(kescl({"--restore"}, in).status, 1);
}

TEST_F(KesclFiles, HealthGoesToTheFileOrToStandardOutput)
{
    populate();
    std::string file = sb.path("/tmp/health.txt");
    // Existing text lets the test see that the file is replaced, not appended to.
    kt::write_file(file, "old contents that are longer than nothing\n");
    kt::RunResult r = kescl({"-L", "-F", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string stats = kt::read_file(file);
    EXPECT_TRUE(contains(stats, "DRIVER\n"));
    EXPECT_TRUE(contains(stats, "REGISTERED ENTRIES")) << stats;
    EXPECT_FALSE(contains(stats, "old contents"));

    r = kescl({"--health"});
    EXPECT_EQ(r.status, 0);
    // Only the text before the first "REGISTERED" has to agree between the two runs; what follows
    // is not compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("REGISTERED")), stats.substr(0, stats.find("REGISTERED")));

    driver.stop();
    r = kescl({"--health"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Without a driver nothing goes to standard output, and this line must be the whole of
    // standard error.
    EXPECT_EQ(r.err, "Failed to get the driver's health statistics\n");
}

} // namespace
