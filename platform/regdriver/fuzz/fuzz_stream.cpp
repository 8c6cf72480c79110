// The state stream loader: any bytes, fed in pieces. A stream that loads must read back
// as a stream that loads again to the same bytes.
#include "platform/regdriver/regdriver.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StreamLoader l;
    loader_start(l);
    // Pieces of a size the first byte picks, taken through the window (as the server
    // receives entries) when the loader offers one and the second byte says so.
    size_t piece = size > 0 ? data[0] % 61 + 1 : 1;
    bool window = size > 1 && (data[1] & 1);
    for (size_t off = 0; off < size;) {
        size_t n = std::min(piece, size - off), room = 0;
        uint8_t *w = window ? loader_window(l, &room) : nullptr;
        int ok;
        if (w != nullptr) {
            n = std::min(n, room);
            memcpy(w, data + off, n);
            ok = loader_commit(l, n);
        } else {
            ok = loader_feed(l, data + off, n);
        }
        off += n;
        if (!ok)
            break;
    }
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
