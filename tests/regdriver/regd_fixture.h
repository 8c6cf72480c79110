// Helpers of the driver stand-in's tests: addresses and MACs, state streams built
// byte by byte, and a driver held in the test process.
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/regdriver/regdriver.h"
#include "tests/support/state_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace regdtest {

inline constexpr auto ip = kest::ipv4;

// MAC 02:00:00:xx:yy:zz for the number n.
inline void mac_of(uint32_t n, uint8_t *mac)
{
    uint8_t m[6] = {0x02, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    memcpy(mac, m, 6);
}

inline KestAddrRangeStr range(uint32_t start, uint32_t end, uint32_t type = KEST_RANGE_UNROUTABLE,
                              uint8_t state = 1)
{
    KestAddrRangeStr r;
    memset(&r, 0, sizeof r);
    r.start = start;
    r.end = end;
    r.type = type;
    r.state = state;
    r.origin = 1;
    return r;
}

// A state stream with the given sections and n entries 10.<n>, MACs mac_of(i), the
// reserved bytes of each entry non-zero so that a copy that drops them shows.
struct StreamSpec {
    std::vector<KestAddrRangeStr> ranges;
    std::vector<KestVlanRoamingGroupStr> groups;
    std::vector<uint16_t> uids;
    size_t entries = 0;
    bool eow = false;
};

inline KestRegStr stream_entry(size_t i)
{
    KestRegStr e;
    memset(&e, 0, sizeof e);
    e.assignedIP = ip(10, 64 + uint32_t(i >> 16), uint32_t(i >> 8) & 255, uint32_t(i) & 255) + 1;
    mac_of(uint32_t(i) + 1, e.mac);
    e.flags = (i % 3 == 0) ? KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD : 0;
    e.created = 1700000000 + int64_t(i);
    e.lastUsed = 1700000000 + int64_t(i);
    snprintf(e.origRoom, sizeof e.origRoom, "room %zu", i);
    e.origPort = uint32_t(i % 48);
    e.bytesIn = i * 1000;
    e.counters[0] = int32_t(i);
    e.reserved66[0] = 0xA5;
    e.reserved284[19] = 0x5A;
    return e;
}

inline std::vector<uint8_t> make_stream(const StreamSpec &s)
{
    KestDriverHeader h;
    memset(&h, 0, sizeof h);
    h.version = 4;
    h.purgetm = 300;
    h.expires = 86400;
    h.tzOffset = -3600;
    kt::StateStream state{h, s.ranges, s.groups, s.uids, {}};
    state.entries.reserve(s.entries);
    for (size_t i = 0; i < s.entries; i++)
        state.entries.push_back(stream_entry(i));
    std::string bytes = kt::stream_bytes(state, false, s.eow);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline KestDriverHeader header_of(const std::vector<uint8_t> &stream)
{
    KestDriverHeader h;
    memcpy(&h, stream.data(), sizeof h);
    return h;
}

inline void set_header(std::vector<uint8_t> &stream, const KestDriverHeader &h)
{
    memcpy(stream.data(), &h, sizeof h);
}

} // namespace regdtest
