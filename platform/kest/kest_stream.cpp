// The driver's device as a stdio stream: the state stream on reading, a load on writing.
#include "platform/kest/kest.h"

#include "platform/kest/kest_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {
// A state stream is tens of megabytes; a larger buffer than stdio's default keeps the
// number of system calls per entry low.
constexpr size_t STREAM_BUFFER = 64 * 1024;
constexpr int STREAM_SEND_QUEUE = 4 * 1024 * 1024;
} // namespace

FILE *kestOpenRegDriver()
{
    int fd = kest::driver_connect(KEST_CONN_STREAM);
    if (fd < 0)
        return nullptr;
    // A written stream is tens of megabytes: a deep send queue lets the writer go on
    // while the driver takes what came before, instead of both waking each other for
    // every few hundred kilobytes. (void): the default queue only costs speed.
    int queue = STREAM_SEND_QUEUE;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
    FILE *f = fdopen(fd, "r+");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    // (void): stdio keeps its own buffer when this one cannot be had.
    (void)setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER);
    return f;
}
