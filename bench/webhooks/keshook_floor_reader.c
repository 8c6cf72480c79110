/* The floor of keshook's driver data report: a C reader that links libc alone, sends
 * request 2 on the web socket named by its argument and writes one fixed line per reply
 * packet to standard output, until the final reply (more 0). It reads as many packets at
 * a time as have arrived.
 *   keshook_floor_reader SOCKET_PATH
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench/support/floor.h"

int main(int argc, char **argv)
{
    struct sockaddr_un a;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (argc != 2 || fd < 0 || !floor_address(argv[1], &a)) {
        fprintf(stderr, "usage: keshook_floor_reader SOCKET_PATH\n");
        return 2;
    }
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        perror(argv[1]);
        return 2;
    }
    unsigned char b[FLOOR_PACKET];
    uint32_t word;
    memset(b, 0, sizeof b);
    word = htonl(1);
    memcpy(b, &word, 4);
    word = htonl(2);
    memcpy(b + 4, &word, 4);
    if (!floor_full(fd, b, 1))
        return 2;
    /* As many packets at a time as have arrived. */
    static unsigned char in[64 * FLOOR_PACKET];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, in + have, sizeof in - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 2;
        have += (size_t)n;
        size_t at = 0;
        for (; have - at >= FLOOR_PACKET; at += FLOOR_PACKET) {
            fputs("a reply packet\n", stdout);
            memcpy(&word, in + at + 8, 4);
            if (ntohl(word) == 0) {
                memcpy(b, in + at, FLOOR_PACKET);
                goto final;
            }
        }
        memmove(in, in + at, have - at);
        have -= at;
    }
final:
    memcpy(&word, b + 4, 4);
    return ntohl(word) == 0xFFFFFFFFu;
}
