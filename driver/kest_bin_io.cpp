// The state-stream copies: the driver's device to a file (backup) and a file to the
// device (restore), byte for byte and uninterpreted.
#include "driver/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kest/kest.h"

namespace {

// The module's one transfer buffer: every copy of the process goes through it, so a
// stream of any length moves in constant memory.
unsigned char g_binBuffer[4096];

} // namespace

// A read error ends the copy with -1, like a short write: the callers report -1 as a
// failed backup, so a stream cut short by an error is never taken for a whole one.
// A signal that interrupts a transfer before any byte moved is not an error.
int kestBinIO(int src, int dst) {
    for (;;) {
        std::memset(g_binBuffer, 0, sizeof g_binBuffer);
        ssize_t got;
        do
            got = read(src, g_binBuffer, sizeof g_binBuffer);
        while (got < 0 && errno == EINTR);
        if (got == 0)
            return 0;
        if (got < 0)
            return -1;
        ssize_t put;
        do
            put = write(dst, g_binBuffer, static_cast<size_t>(got));
        while (put < 0 && errno == EINTR);
        if (put != got)
            return -1;
    }
}

namespace {

// Opens the driver's stream afresh for one copy and closes it at the end. The caller's
// stream is flushed first, so bytes it buffered (written, or read ahead of its position
// on a seekable file) do not reorder the copy on its descriptor.
//
// A restore returns only once the driver has loaded or refused the stream, so the next
// request sees the state it brought; a refusal is a failed restore (-1), as a device that
// refuses a stream fails its write. A copy that failed on the way is abandoned: the
// driver then refuses what reached it instead of loading a stream cut short.
int copy_with_driver(FILE *file, bool toFile) {
    FILE *driver = kestOpenRegDriver();
    int result = -1;
    if (file != nullptr && driver != nullptr) {
        (void)std::fflush(file); // an unflushable input stream simply has nothing to push
        result = toFile ? kestBinIO(fileno(driver), fileno(file))
                        : kestBinIO(fileno(file), fileno(driver));
        if (!toFile && kestEndRegDriverWrite(driver, result == 0) != 1 && result == 0)
            result = -1;
    }
    if (driver != nullptr)
        std::fclose(driver);
    return result;
}

} // namespace

int kestBinaryBackup(FILE *file) { return copy_with_driver(file, true); }

int kestBinaryRestore(FILE *file) { return copy_with_driver(file, false); }

int kestBinaryBackupToFile(const char *path, mode_t mode)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
    std::string temp = dir + "/.kest-backup-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    bool ok = fchmod(fd, mode) == 0 && kestBinaryBackup(file) == 0;
    ok = std::fflush(file) == 0 && ok;
    ok = fsync(fd) == 0 && ok;
    int saved = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return 0;
    }
    // The rename is durable only once the folder that holds the name is on disk too.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd); // the new file is complete either way; this only hastens it to disk
        close(dfd);
    }
    return 1;
}
