/* What the bench's floor programs in C share: they link libc alone, so that a floor is
 * the bare work and maps nothing of the project's. */
#ifndef KEST_BENCH_FLOOR_H
#define KEST_BENCH_FLOOR_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

/* One packet of the web-hooks socket. */
enum { FLOOR_PACKET = 1040 };

/* Sends (write_it) or receives one whole packet; 0 when the peer has gone. */
static inline int floor_full(int fd, void *packet, int write_it)
{
    unsigned char *b = (unsigned char *)packet;
    size_t done = 0;
    while (done < FLOOR_PACKET) {
        ssize_t n = write_it ? send(fd, b + done, FLOOR_PACKET - done, MSG_NOSIGNAL)
                             : recv(fd, b + done, FLOOR_PACKET - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += (size_t)n;
    }
    return 1;
}

/* The address of the UNIX socket at path; 0 when the path does not fit. */
static inline int floor_address(const char *path, struct sockaddr_un *a)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof a->sun_path)
        return 0;
    strcpy(a->sun_path, path);
    return 1;
}

#endif
