// The end of a write on the driver's device: the driver's verdict on what was written.
// Only the public driver calls are used here, so that a test which fakes those calls
// still links this file with its own definitions.
#include "platform/kest/kest.h"

#include "platform/kest/kest_wire.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

int kestEndRegDriverWrite(FILE *stream, int commit)
{
    if (stream == nullptr)
        return 0;
    int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    // Bytes still in the stdio buffer belong to the stream; a flush that fails has lost
    // some of them, and what reached the driver must then not be loaded.
    bool flushed = std::fflush(stream) == 0;
    // A device that is not the stand-in's socket fails the write it refuses, so the
    // writes already told the verdict.
    if (!S_ISSOCK(st.st_mode))
        return commit && flushed ? 1 : 0;
    int32_t descriptor = fd;
    if (!commit || !flushed) {
        int done = kestExecIoctlInt(KEST_CMD_STREAM_ABANDON, &descriptor);
        (void)shutdown(fd, SHUT_WR); // the stream is refused either way; the close follows
        return commit ? 0 : done;
    }
    if (shutdown(fd, SHUT_WR) != 0)
        return 0;
    descriptor = fd;
    return kestExecIoctlInt(KEST_CMD_STREAM_LOADED, &descriptor);
}
