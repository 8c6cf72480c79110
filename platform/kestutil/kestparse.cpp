// Request splitting, memory and exact-length descriptor I/O.

#include "platform/kestutil/kestutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Cuts text into fields in place, allocates memory, and moves exact byte counts through a
// descriptor. Both transfer loops work alike: done counts the bytes moved, each pass asks for the
// remaining n - done, and a transfer that stops short gives -1 without telling how far it got.
void strnparse(char *text, const char *sep, char **fields, int n)
{
    if (!fields || n <= 0)
        return;
    for (int i = 0; i < n; ++i)
        fields[i] = nullptr;
    if (!text)
        return;
    size_t sep_len = sep ? strlen(sep) : 0;
    char *start = text;
    for (int i = 0; i < n; ++i) {
        fields[i] = start;
        // Stopping before the search leaves later separators in the last field: "a,b,c" with ","
        // and n = 2 gives "a" and "b,c".
        if (i == n - 1 || sep_len == 0)
            break;
        char *end = strstr(start, sep);
        if (!end)
            break;
        *end = '\0';
        start = end + sep_len;
    }
}

void *xmalloc(size_t size)
{
    // malloc(0) may return null, which the check below would take for exhausted memory.
    void *p = malloc(size ? size : 1);
    if (!p)
        fatal("(xmalloc) out of memory", 1);
    return p;
}

int readBuffer(int fd, void *buf, int n)
{
    if (n < 0 || (!buf && n > 0))
        return -1;
    auto *p = static_cast<char *>(buf);
    int done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, static_cast<size_t>(n - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        done += static_cast<int>(r);
    }
    return done;
}

int writeBuffer(int fd, const void *buf, int n)
{
    if (n < 0 || (!buf && n > 0))
        return -1;
    auto *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < n) {
        // A peer that went away is an error result, not a SIGPIPE that ends the process.
        ssize_t w = send(fd, p + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        // send refuses pipes and files with ENOTSOCK; the result of write then passes through the
        // same checks.
        if (w < 0 && errno == ENOTSOCK)
            w = write(fd, p + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += static_cast<int>(w);
    }
    return done;
}
