// statepack's reader on arbitrary texts: each ends converted, refused with its message,
// or stopped by fatal; never a crash, a hang or a write past a buffer. The three driver
// operations are stood in for here, so no input reaches a driver.
#include "state/fuzz/fuzz_common.h"

#include "driver/driver.h"
#include "state/state.h"

#include <cstdint>
#include <vector>

int kestGetDriverState(int *out)
{
    *out = 1;
    return 1;
}
int kestHalt() { return 1; }
int kestInitialize() { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> copy(size ? size : 1);
    FILE *in = input_stream(data, size, copy.data());
    FILE *out = fopen("/dev/null", "w");
    if (!in || !out)
        __builtin_trap();
    bool out_closed = false;
    try {
        // Both results close the output: 0 after a refusal, 1 after a complete stream.
        (void)kest_read_and_convert_textual_state(in, out);
        out_closed = true;
    } catch (const FuzzFatal &) {
    }
    fclose(in);
    if (!out_closed)
        fclose(out);
    return 0;
}
