// statedump [FILE]: the text form of a binary registration-state stream, read from FILE
// or standard input, on standard output.
#include "state/state.h"

#include "platform/kestutil/kestutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr,
                "usage: statedump [FILE]\n"
                "Writes the text form of the binary state stream in FILE (or on standard input) "
                "to standard output.\n");
        return 2;
    }
    FILE *in = stdin;
    if (argc == 2) {
        in = fopen(argv[1], "rb");
        if (!in) {
            fprintf(stderr, "statedump: %s: %s\n", argv[1], strerror(errno));
            return 1;
        }
    }
    static char out_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    // 1 is a complete conversion; a refused stream must not look like one to a shell.
    int result = kest_read_and_convert_binary_state(in, stdout);
    if (result != 1)
        fprintf(stderr, "statedump: the stream was refused (not a version 4 state stream, or the "
                        "text could not be written); nothing usable was written.\n");
    return result == 1 ? 0 : 1;
}
