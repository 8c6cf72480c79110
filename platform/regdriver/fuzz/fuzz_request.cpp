// The request decoder: any call kind, command and record bytes against a driver with
// a range and a few entries. Nothing may crash and every entry must stay findable.
#include "platform/regdriver/regdriver.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Driver d = [] {
        Driver n = driver_new();
        KestAddrRangeStr r{};
        r.start = 0x0A000001;
        r.end = 0x0A0000FE;
        r.state = 1;
        r.type = KEST_RANGE_UNROUTABLE;
        n.table->ranges.push_back(r);
        n.table->rangeCursor.push_back(r.start);
        return n;
    }();
    // Frames: u32 kind, u32 cmd, u16 length, then the record.
    while (size >= 10) {
        uint32_t kind, cmd;
        uint16_t len;
        memcpy(&kind, data, 4);
        memcpy(&cmd, data + 4, 4);
        memcpy(&len, data + 8, 2);
        data += 10;
        size -= 10;
        uint8_t rec[4096] = {};
        size_t n = std::min<size_t>({len, size, sizeof(rec)});
        memcpy(rec, data, n);
        data += n;
        size -= n;
        (void)driver_request(d, kind % 128, cmd % 256, rec, len, 1000);
    }
    RegTable &t = *d.table;
    for (size_t i = 0; i < t.slots.size(); i++)
        if (t.live[i] && table_by_aip(t, t.slots[i].assignedIP) != &t.slots[i])
            __builtin_trap();
    return 0;
}
