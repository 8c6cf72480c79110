// statepack [FILE]: loads the text state in FILE (or on standard input) into the driver:
// the binary state stream, with its end marker, goes to standard output, which is meant
// to be the driver's device.
#include "state/state.h"

#include "platform/kestutil/kestutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: statepack [FILE]\n"
                        "Converts the text state in FILE (or on standard input) to a binary state "
                        "stream on standard output and loads it into the driver.\n");
        return 2;
    }
    FILE *in = stdin;
    if (argc == 2) {
        in = fopen(argv[1], "r");
        if (!in) {
            fprintf(stderr, "statepack: %s: %s\n", argv[1], strerror(errno));
            return 1;
        }
    }
    // A reader that goes away (the pipe into kescl --restore) must make the write fail,
    // so that the driver halted for it is restarted, rather than end the run at once.
    signal(SIGPIPE, SIG_IGN);
    // 1 is a complete conversion; a stopped one must not look like one to a shell.
    return kest_read_and_convert_textual_state(in, stdout) == 1 ? 0 : 1;
}
