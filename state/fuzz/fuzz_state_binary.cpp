// statedump's reader on arbitrary streams: each ends converted, refused, or stopped by
// fatal; never a crash, a hang or a write past a buffer.
#include "state/fuzz/fuzz_common.h"

#include "state/state.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A header announcing more groups or UIDs than the input holds is cut at the end of
    // the input, so the work stays bounded by the input's size.
    std::vector<char> copy(size ? size : 1);
    FILE *in = input_stream(data, size, copy.data());
    FILE *out = fopen("/dev/null", "w");
    if (!in || !out)
        __builtin_trap();
    bool out_closed = false;
    try {
        int r = kest_read_and_convert_binary_state(in, out);
        out_closed = r == 1;
        if (r == 0)
            in = nullptr; // a refused version closes the input
    } catch (const FuzzFatal &) {
    }
    if (in)
        fclose(in);
    if (!out_closed)
        fclose(out);
    return 0;
}
