// The one builder of binary state streams for tests and benches: the sections of a state
// and their bytes in stream order, in memory or written to a file entry by entry. Header
// only and free of GoogleTest, so that a bench includes it as a test does. What goes in
// the records (settings, ranges, entries) is each fixture's own; one_range_state is the
// start that several share.
#pragma once

#include "platform/kest/kest_records.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kt {

// A state: the header and the sections that follow it.
struct StateStream {
    KestDriverHeader header{};
    std::vector<KestAddrRangeStr> ranges;
    std::vector<KestVlanRoamingGroupStr> groups;
    std::vector<uint16_t> uids;
    std::vector<KestRegStr> entries;
};

// A state of one active unroutable range start - end (device type 7), without entries,
// under the settings most fixtures start from: purge every 300 s, entries kept a day, DHCP
// leases of 600 s unregistered and 3600 s registered.
inline StateStream one_range_state(uint32_t start, uint32_t end)
{
    StateStream s;
    s.header.version = KEST_DRIVER_VERSION;
    s.header.purgetm = 300;
    s.header.expires = 86400;
    s.header.unregDhcpLease = 600;
    s.header.regDhcpLease = 3600;
    KestAddrRangeStr r{};
    r.start = start;
    r.end = end;
    r.type = KEST_RANGE_UNROUTABLE;
    r.deviceType = 7;
    r.state = 1;
    r.origin = 1;
    s.ranges.push_back(r);
    return s;
}

// The header as it goes out: the section counts of s (ranges, groups, UIDs), unless
// keep_counts leaves the ones the header holds.
inline KestDriverHeader stream_header(const StateStream &s, bool keep_counts = false)
{
    KestDriverHeader h = s.header;
    if (!keep_counts) {
        h.nranges = static_cast<int32_t>(s.ranges.size());
        h.nvlangroups = static_cast<int32_t>(s.groups.size());
        h.nreservedUIDs = static_cast<int32_t>(s.uids.size());
    }
    return h;
}

// Calls put(bytes, size) for each record of s in stream order, then for the end-of-write
// marker when eow is set.
template <typename Put>
void each_record(const StateStream &s, bool keep_counts, bool eow, Put put)
{
    KestDriverHeader h = stream_header(s, keep_counts);
    put(&h, sizeof h);
    for (const auto &r : s.ranges)
        put(&r, sizeof r);
    for (const auto &g : s.groups)
        put(&g, sizeof g);
    for (uint16_t u : s.uids)
        put(&u, sizeof u);
    for (const auto &e : s.entries)
        put(&e, sizeof e);
    if (eow)
        put(KEST_EOW_MARKER, KEST_EOW_SIZE);
}

// The stream of s.
inline std::string stream_bytes(const StateStream &s, bool keep_counts = false, bool eow = false)
{
    std::string out;
    out.reserve(sizeof(KestDriverHeader) + s.ranges.size() * sizeof(KestAddrRangeStr) +
                s.groups.size() * sizeof(KestVlanRoamingGroupStr) + s.uids.size() * 2 +
                s.entries.size() * sizeof(KestRegStr) + KEST_EOW_SIZE);
    each_record(s, keep_counts, eow,
                [&](const void *p, size_t n) { out.append(static_cast<const char *>(p), n); });
    return out;
}

// Writes the stream of s to f, followed by n more entries, each zeroed and then made by
// fill(entry, i): a state of any size in constant memory. True when every write went out.
inline bool write_stream(FILE *f, const StateStream &s, size_t n = 0,
                         const std::function<void(KestRegStr &, size_t)> &fill = {})
{
    bool ok = f != nullptr;
    if (!ok)
        return false;
    each_record(s, false, false,
                [&](const void *p, size_t len) { ok = ok && fwrite(p, len, 1, f) == 1; });
    for (size_t i = 0; i < n && ok; ++i) {
        KestRegStr e{};
        if (fill)
            fill(e, i);
        ok = fwrite(&e, sizeof e, 1, f) == 1;
    }
    return ok;
}

// As write_stream, into a new file at path. True when the whole file was written.
inline bool write_stream_file(const std::string &path, const StateStream &s, size_t n = 0,
                              const std::function<void(KestRegStr &, size_t)> &fill = {})
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = write_stream(f, s, n, fill);
    return fclose(f) == 0 && ok;
}

} // namespace kt
