/* The floor of a new connection's first answer: a fork-per-connection server in C that
 * links libc alone. It listens on the UNIX socket named by its argument; each connection
 * gets a child that answers every 1040-byte packet with one of its own until the peer
 * closes.
 *   bare_fork_server SOCKET_PATH
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench/support/floor.h"

int main(int argc, char **argv)
{
    struct sockaddr_un a;
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (argc != 2 || lfd < 0 || !floor_address(argv[1], &a)) {
        fprintf(stderr, "usage: bare_fork_server SOCKET_PATH\n");
        return 2;
    }
    unlink(argv[1]);
    if (bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, 25) != 0) {
        perror(argv[1]);
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int c = accept(lfd, NULL, NULL);
        if (c < 0)
            continue;
        if (fork() == 0) {
            char b[FLOOR_PACKET];
            close(lfd);
            while (floor_full(c, b, 0) && floor_full(c, b, 1)) {
            }
            _exit(0);
        }
        close(c);
    }
}
