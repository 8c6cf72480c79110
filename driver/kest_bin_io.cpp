// The state-stream copies: the driver's device to a file (backup) and a file to the
// device (restore), byte for byte and uninterpreted.
#include "driver/driver.h"

#include "platform/kest/kest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The module's one transfer buffer: every copy of the process goes through it, so a
// stream of any length moves in constant memory.
unsigned char g_binBuffer[4096];

} // namespace

namespace {

// A backup file's pages are handed to the disk every FLUSH_BEHIND bytes while the copy
// goes on, so that the flush before its rename waits for the last stretch only, not for
// the whole stream.
constexpr uint64_t FLUSH_BEHIND = 4 * 1024 * 1024;

// Copies src to dst through the module's buffer until src ends (0), a read fails or a
// write is short (-1), or more than *room bytes would go out (-2, nothing of that read
// written). *room shrinks by what was copied. flushBehind: dst is a file on its way to
// the disk, and its written pages start there as the copy goes.
int copy_bounded(int src, int dst, uint64_t *room, bool flushBehind = false)
{
    uint64_t written = 0, handed = 0;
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
        if (static_cast<uint64_t>(got) > *room)
            return -2;
        ssize_t put;
        do
            put = write(dst, g_binBuffer, static_cast<size_t>(got));
        while (put < 0 && errno == EINTR);
        if (put != got)
            return -1;
        *room -= static_cast<uint64_t>(got);
        written += static_cast<uint64_t>(got);
        if (flushBehind && written - handed >= FLUSH_BEHIND) {
            // (void): only a head start; the flush before the rename is what counts.
            (void)sync_file_range(dst, static_cast<off64_t>(handed),
                                  static_cast<off64_t>(written - handed), SYNC_FILE_RANGE_WRITE);
            handed = written;
        }
    }
}

} // namespace

// A read error ends the copy with -1, like a short write: the callers report -1 as a
// failed backup, so a stream cut short by an error is never taken for a whole one.
// A signal that interrupts a transfer before any byte moved is not an error.
int kestBinIO(int src, int dst)
{
    uint64_t room = UINT64_MAX;
    return copy_bounded(src, dst, &room);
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
int copy_with_driver(FILE *file, bool toFile, bool flushBehind = false)
{
    kest::UniqueFile driver(kestOpenRegDriver());
    if (file == nullptr || !driver)
        return -1;
    (void)std::fflush(file); // an unflushable input stream simply has nothing to push
    uint64_t room = UINT64_MAX;
    int result = toFile ? copy_bounded(fileno(driver.get()), fileno(file), &room, flushBehind)
                        : kestBinIO(fileno(file), fileno(driver.get()));
    if (!toFile && kestEndRegDriverWrite(driver.get(), result == 0) != 1 && result == 0)
        result = -1;
    return result;
}

} // namespace

int kestBinaryBackup(FILE *file) { return copy_with_driver(file, true); }

int kestBinaryRestore(FILE *file) { return copy_with_driver(file, false); }

int kestBinaryRestoreFrom(int fd, const unsigned char *head, size_t headLength, uint64_t limit)
{
    if (headLength > limit)
        return -2;
    kest::UniqueFile driver(kestOpenRegDriver());
    if (!driver)
        return -1;
    int dst = fileno(driver.get());
    int result = 0;
    ssize_t put;
    do
        put = write(dst, head, headLength);
    while (put < 0 && errno == EINTR);
    if (put != static_cast<ssize_t>(headLength))
        result = -1;
    uint64_t room = limit - headLength;
    if (result == 0)
        result = copy_bounded(fd, dst, &room);
    // Anything but a whole stream is abandoned: the driver refuses what reached it.
    if (kestEndRegDriverWrite(driver.get(), result == 0) != 1 && result == 0)
        result = -1;
    return result;
}

int kestBinaryBackupToFile(const char *path, mode_t mode)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir =
        slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
    std::string temp = dir + "/.kest-backup-XXXXXX";
    kest::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return -1;
    // The stream owns the descriptor from here: closing the stream closes it.
    kest::UniqueFile file(fdopen(fd.get(), "w"));
    if (!file) {
        int saved = errno;
        fd.reset();
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    const int raw = fd.release();
    bool ok = fchmod(raw, mode) == 0 && copy_with_driver(file.get(), true, true) == 0;
    ok = std::fflush(file.get()) == 0 && ok;
    ok = fsync(raw) == 0 && ok;
    int saved = errno;
    if (std::fclose(file.release()) != 0 && ok) {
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
    if (kest::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
        (void)fsync(
            folder.get()); // the new file is complete either way; this only hastens it to disk
    return 1;
}
