#include "platform/kestutil/kestutil.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    int32_t *c = kestUTIL_atocounter(text.c_str());
    if (c) {
        int32_t copy[2];
        memcpy(copy, c, sizeof copy);
        // What a counter text gives back must print and read back to the same counters.
        int32_t *again = kestUTIL_atocounter(kestUTIL_countertoa(copy));
        if (!again || memcmp(again, copy, sizeof copy) != 0)
            abort();
    }
    return 0;
}
