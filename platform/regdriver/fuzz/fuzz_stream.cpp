// The state stream loader: any bytes, fed in pieces. A stream that loads must read back
// as a stream that loads again to the same bytes.
#include <algorithm>
#include <cstring>

#include "platform/regdriver/regdriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StreamLoader l;
    loader_start(l);
    size_t piece = size > 0 ? data[0] % 61 + 1 : 1;
    for (size_t off = 0; off < size; off += piece)
        if (!loader_feed(l, data + off, std::min(piece, size - off)))
            break;
    std::unique_ptr<RegTable> t = loader_finish(l);
    if (t == nullptr)
        return 0;
    std::vector<uint8_t> once = stream_all(*t);
    StreamLoader again;
    loader_start(again);
    loader_feed(again, once.data(), once.size());
    std::unique_ptr<RegTable> t2 = loader_finish(again);
    if (t2 == nullptr || stream_all(*t2) != once)
        __builtin_trap();
    return 0;
}
