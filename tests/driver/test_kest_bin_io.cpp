// The state-stream copies: kestBinIO over real descriptors, backup and restore over the
// fake's driver device.
#include "tests/driver/driver_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace drivertest;

namespace {

using BinIOTest = DriverTest;

// The i / 251 term shifts the sequence slowly, so blocks 4096 bytes apart differ: byte 0 is 0,
// while byte 4096 is 16 (4096 * 7 is 0 modulo 256, and 4096 / 251 is 16). A block that is
// repeated, dropped or swapped therefore fails the comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// A file holding the bytes, open for reading at its start.
int file_with(const std::string &path, const std::string &bytes)
{
    kt::write_file(path, bytes);
    // The caller owns the descriptor and checks it for -1.
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Runs kestBinIO into a packet socket, whose reader sees each write as one message.
struct Writes {
    // Starts at a value that is neither 0 nor -1, the two results the tests expect.
    int result = 99;
    std::vector<size_t> sizes;
    std::string bytes;
};
// The copy runs to its end before the first recv, on one thread, so everything written has to fit
// in the socket's buffers; a larger source would block in kestBinIO. The caller keeps ownership of
// src.
Writes copy_counting_writes(int src)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Asks for 1 MiB each way to make room for the whole copy; the kernel may grant less without
    // reporting an error.
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    Writes w;
    w.result = kestBinIO(src, sv[0]);
    // Once the writing end is closed, recv returns 0 after the queued messages. Left open, the
    // loop below would wait forever.
    close(sv[0]);
    // Twice the expected block size: recv drops the part of a packet that does not fit, so a
    // smaller buffer could make an oversized write look like a correct one.
    char buf[8192];
    for (;;) {
        ssize_t n = recv(sv[1], buf, sizeof buf, 0);
        if (n <= 0)
            break;
        w.sizes.push_back(static_cast<size_t>(n));
        w.bytes.append(buf, static_cast<size_t>(n));
    }
    close(sv[1]);
    return w;
}

TEST_F(BinIOTest, CopiesInWritesOfAtMost4096BytesUntilTheEnd)
{
    // 10000 bytes are two full blocks and 10000 - 8192 = 1808 more. An empty source is a success
    // with no writes.
    struct {
        size_t size;
        std::vector<size_t> writes;
    } cases[] = {{8192, {4096, 4096}}, {10000, {4096, 4096, 1808}}, {1, {1}}, {0, {}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = pattern(c.size);
        int src = file_with(sb.root + "/src", data);
        ASSERT_GE(src, 0);
        Writes w = copy_counting_writes(src);
        close(src);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.sizes, c.writes);
        EXPECT_EQ(w.bytes, data);
    }
}

TEST_F(BinIOTest, WritesExactlyWhatEachReadReturned)
{
    // A pipe yields what is in it; each piece is written as it came.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    // With no writer left, the read after "abc" returns 0 and ends the copy instead of waiting for
    // more.
    close(p[1]);
    Writes w = copy_counting_writes(p[0]);
    close(p[0]);
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.sizes, std::vector<size_t>{3});
    EXPECT_EQ(w.bytes, "abc");
}

TEST_F(BinIOTest, AShortWriteEndsTheCopyAndNothingMoreIsWritten)
{
    // Three blocks, so that a third is still unread when the second write falls short.
    std::string data = pattern(3 * 4096);
    std::string src_path = sb.root + "/src", dst_path = sb.root + "/dst";
    kt::write_file(src_path, data);
    // A file size limit makes the second write transfer only part of its bytes.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A write that starts at the limit raises SIGXFSZ, which kills the process by default.
        // Ignored, it becomes an ordinary write error, and the child lives to report through its
        // exit code.
        signal(SIGXFSZ, SIG_IGN);
        // The first block fits; the second gets only 5000 - 4096 = 904 bytes out. The limit is set
        // in the child because it would otherwise hold for every later test in the process.
        struct rlimit lim = {5000, 5000};
        setrlimit(RLIMIT_FSIZE, &lim);
        int src = open(src_path.c_str(), O_RDONLY);
        int dst = open(dst_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int result = kestBinIO(src, dst);
        // Nothing is read after the short write: the source stands after its 2nd block.
        off_t consumed = lseek(src, 0, SEEK_CUR);
        // _exit skips the exit handlers and stdio flushing inherited from the parent. Code 1 is
        // decided first, so 2 means the result was right but the read position was not.
        _exit(result != -1 ? 1 : consumed != 2 * 4096 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An exit code has meaning only if the child exited by itself, so a death by signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "kestBinIO did not report the short write";
    EXPECT_NE(WEXITSTATUS(status), 2) << "kestBinIO went on reading after the short write";
    EXPECT_EQ(kt::read_file(dst_path), data.substr(0, 5000));
}

TEST_F(BinIOTest, AFailedWriteEndsTheCopy)
{
    std::string data = pattern(100);
    int src = file_with(sb.root + "/src", data);
    // Writing to a read-only descriptor fails outright, unlike the short write above, which
    // transfers some bytes.
    int ro = open((sb.root + "/src").c_str(), O_RDONLY); // not writable
    EXPECT_EQ(kestBinIO(src, ro), -1);
    close(src);
    close(ro);
}

TEST_F(BinIOTest, AReadErrorIsAFailureNotTheEndOfTheStream)
{
    int dir = open(sb.root.c_str(), O_RDONLY | O_DIRECTORY); // read() fails with EISDIR
    ASSERT_GE(dir, 0);
    Writes w = copy_counting_writes(dir);
    close(dir);
    EXPECT_EQ(w.result, -1);
    EXPECT_TRUE(w.sizes.empty());
}

// ---------------------------------------------------------------- backup and restore

FILE *open_file(const std::string &path, const char *mode)
{
    return std::fopen(path.c_str(), mode);
}

TEST_F(BinIOTest, BackupCopiesTheDriverStreamIntoTheFile)
{
    // Two full blocks and a remainder of 100 bytes.
    std::string stream = pattern(8192 + 100);
    fakekest::device(stream);
    FILE *f = open_file(sb.root + "/backup", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kestBinaryBackup(f), 0);
    std::fclose(f);
    EXPECT_EQ(kt::read_file(sb.root + "/backup"), stream);
    EXPECT_EQ(fakekest::device_opened(), 1);
    EXPECT_TRUE(fakekest::device_all_closed());
    EXPECT_EQ(g_RC, 0xDEADBEEF); // the copies leave the last result alone
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(BinIOTest, BackupWritesAfterWhatTheCallerAlreadyBuffered)
{
    fakekest::device("STATE");
    FILE *f = open_file(sb.root + "/backup", "w");
    ASSERT_NE(f, nullptr);
    // If the backup wrote to the descriptor without flushing this first, the prefix would land
    // after the state when fclose empties the buffer.
    std::fputs("prefix:", f); // still in the stdio buffer
    EXPECT_EQ(kestBinaryBackup(f), 0);
    std::fclose(f);
    EXPECT_EQ(kt::read_file(sb.root + "/backup"), "prefix:STATE");
}

TEST_F(BinIOTest, BackupToANullFileFailsAndClosesTheDriverStream)
{
    fakekest::device("STATE");
    EXPECT_EQ(kestBinaryBackup(nullptr), -1);
    // The device is opened even though the file is null, so the failure path has a stream to
    // close.
    EXPECT_EQ(fakekest::device_opened(), 1);
    EXPECT_TRUE(fakekest::device_all_closed());
}

TEST_F(BinIOTest, BackupAndRestoreFailWhenTheDeviceCannotBeOpened)
{
    // Open for both reading and writing, so the file suits both calls and only the device can make
    // them fail.
    FILE *f = open_file(sb.root + "/backup", "w+");
    ASSERT_NE(f, nullptr);
    // Counted after the fopen, so the file's own descriptor is in both counts and a difference can
    // only come from the two calls.
    int fds = kt::open_fd_count();
    EXPECT_EQ(kestBinaryBackup(f), -1);
    EXPECT_EQ(kestBinaryRestore(f), -1);
    EXPECT_EQ(kt::open_fd_count(), fds);
    EXPECT_EQ(fakekest::device_open_calls(), 2);
    EXPECT_EQ(fakekest::device_opened(), 0);
    std::fclose(f);
    EXPECT_EQ(kt::read_file(sb.root + "/backup"), "");
}

TEST_F(BinIOTest, BackupReportsAShortWrite)
{
    std::string path = sb.root + "/backup";
    fakekest::device(pattern(3 * 4096));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {6000, 6000};
        setrlimit(RLIMIT_FSIZE, &lim);
        FILE *f = std::fopen(path.c_str(), "w");
        // There is no fclose and _exit flushes nothing, so the 6000 bytes the parent finds had
        // left the process before the backup returned.
        _exit(kestBinaryBackup(f) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(kt::read_file(path).size(), 6000u);
}

TEST_F(BinIOTest, RestoreCopiesTheFileIntoTheDriver)
{
    std::string stream = pattern(4096 * 2 + 7);
    kt::write_file(sb.root + "/state", stream);
    fakekest::device("");
    FILE *f = open_file(sb.root + "/state", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kestBinaryRestore(f), 0);
    std::fclose(f);
    EXPECT_EQ(fakekest::device_content(), stream);
    EXPECT_TRUE(fakekest::device_all_closed());
    EXPECT_EQ(g_RC, 0xDEADBEEF);
}

TEST_F(BinIOTest, RestoreFromAnEmptyFileWritesNothing)
{
    kt::write_file(sb.root + "/state", "");
    fakekest::device("");
    FILE *f = open_file(sb.root + "/state", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kestBinaryRestore(f), 0);
    std::fclose(f);
    EXPECT_EQ(fakekest::device_content(), "");
    // Shows that the device was really opened, so the empty content is not the result of a restore
    // that never began.
    EXPECT_EQ(fakekest::device_opened(), 1);
    EXPECT_TRUE(fakekest::device_all_closed());
}

TEST_F(BinIOTest, RestoreStartsWhereTheCallerPositionedTheFile)
{
    std::string stream = pattern(6000);
    kt::write_file(sb.root + "/state", stream);
    fakekest::device("");
    FILE *f = open_file(sb.root + "/state", "r");
    ASSERT_NE(f, nullptr);
    char head[8];
    // This fread normally pulls far more than 8 bytes into the stdio buffer, leaving the
    // descriptor ahead of the stream. The restore has to start from the stream's position, or
    // bytes would be missing.
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head); // the restore command's check
    ASSERT_EQ(std::fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(kestBinaryRestore(f), 0);
    EXPECT_EQ(fakekest::device_content(), stream);

    fakekest::device("");
    // The file stands at its end after the first restore; from offset 100 the remaining 5900 bytes
    // are expected.
    ASSERT_EQ(std::fseek(f, 100, SEEK_SET), 0);
    EXPECT_EQ(kestBinaryRestore(f), 0);
    EXPECT_EQ(fakekest::device_content(), stream.substr(100));
    std::fclose(f);
}

TEST_F(BinIOTest, RestoreOfANullFileFailsAndClosesTheDriverStream)
{
    fakekest::device("");
    EXPECT_EQ(kestBinaryRestore(nullptr), -1);
    EXPECT_EQ(fakekest::device_opened(), 1);
    EXPECT_TRUE(fakekest::device_all_closed());
    EXPECT_EQ(fakekest::device_content(), "");
}

} // namespace

namespace {

// The names in a folder that start with a dot and are not . or ..: temporary files.
int hidden_files(const std::string &dir)
{
    // grep -c prints 0 but exits with 1 when nothing matches, hence the "|| true". A missing
    // folder also counts as 0, so the callers create it first.
    kt::RunResult r = kt::run({"/bin/sh", "-c", "ls -A '" + dir + "' | grep -c '^\\.' || true"});
    return std::atoi(r.out.c_str());
}

TEST_F(BinIOTest, BackupToFileReplacesTheFileWholeWithTheGivenMode)
{
    std::string dir = sb.root + "/backups";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string path = dir + "/backup1";
    // Longer than "STATE", so writing over it in place without truncating would leave a visible
    // tail.
    kt::write_file(path, "an older backup, longer than the new state");
    fakekest::device("STATE");
    int fds = kt::open_fd_count();
    // Success is 1 here, unlike the 0 of kestBinaryBackup; the next test shows 0 for a failed copy
    // and -1 when the copy was never begun.
    EXPECT_EQ(kestBinaryBackupToFile(path.c_str(), 0640), 1);
    EXPECT_EQ(kt::open_fd_count(), fds);
    EXPECT_EQ(kt::read_file(path), "STATE");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(hidden_files(dir), 0);
    EXPECT_TRUE(fakekest::device_all_closed());
}

TEST_F(BinIOTest, FailedBackupToFileKeepsTheOldFileAndRemovesTheTemporaryOne)
{
    std::string dir = sb.root + "/backups";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string path = dir + "/backup1";
    kt::write_file(path, "the old backup");
    // No device: the copy fails after the temporary file was made.
    int fds = kt::open_fd_count();
    EXPECT_EQ(kestBinaryBackupToFile(path.c_str(), 0600), 0);
    EXPECT_EQ(kt::open_fd_count(), fds);
    EXPECT_EQ(kt::read_file(path), "the old backup");
    EXPECT_EQ(hidden_files(dir), 0);
    // A folder that does not exist has no room for the temporary file: nothing is asked.
    EXPECT_EQ(kestBinaryBackupToFile((dir + "/missing/backup1").c_str(), 0600), -1);
    // Still the single call from the first backup: the missing folder was noticed before the
    // device was touched.
    EXPECT_EQ(fakekest::device_open_calls(), 1);
    EXPECT_EQ(kestBinaryBackupToFile(nullptr, 0600), -1);
}

} // namespace

namespace {

// A pipe holding bytes, its writing end closed: input that cannot be rewound.
int pipe_with(const std::string &bytes)
{
    // All bytes are written before anyone reads, so they must fit in the pipe's capacity (64 KiB
    // by default on Linux) or the write blocks. The caller closes the returned end.
    int p[2];
    if (pipe(p) != 0)
        return -1;
    EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(p[1]);
    return p[0];
}

TEST_F(BinIOTest, RestoreFromAPipeSendsTheHeadThenTheRest)
{
    std::string rest = pattern(4096 + 100);
    int fd = pipe_with(rest);
    ASSERT_GE(fd, 0);
    fakekest::device("");
    const unsigned char head[] = {'H', 'E', 'A', 'D'};
    // The head stands for bytes already taken from the input, which a pipe cannot give back, so
    // they are passed separately and must reach the device first.
    EXPECT_EQ(kestBinaryRestoreFrom(fd, head, sizeof head, KEST_STREAM_MAX), 0);
    close(fd);
    EXPECT_EQ(fakekest::device_content(), "HEAD" + rest);
    EXPECT_TRUE(fakekest::device_all_closed());
}

TEST_F(BinIOTest, RestoreFromAPipeStopsBeyondTheLimit)
{
    const unsigned char head[] = {'H', 'E', 'A', 'D'};
    struct {
        size_t restSize;
        // Counts head and rest together: 4 + 5001 = 5005 exceeds 5004 and gives -2.
        uint64_t limit;
        int result;
    } cases[] = {
        {5000, 4 + 5000, 0},  // exactly the limit
        {5001, 4 + 5000, -2}, // one byte more
        {0, 3, -2},           // the head alone is too long
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.restSize);
        int fd = pipe_with(pattern(c.restSize));
        ASSERT_GE(fd, 0);
        // Clears what the previous case left in the fake, so each case checks only its own device.
        fakekest::reset();
        fakekest::device("");
        EXPECT_EQ(kestBinaryRestoreFrom(fd, head, sizeof head, c.limit), c.result);
        close(fd);
        EXPECT_TRUE(fakekest::device_all_closed());
        if (c.result == 0)
            EXPECT_EQ(fakekest::device_content().size(), sizeof head + c.restSize);
        else
            EXPECT_LE(fakekest::device_content().size(), c.limit)
                << "no byte beyond the limit went out";
    }
}

} // namespace
