// Building binary state streams for the converter tests, reading them back section by
// section, random states (seeded, the seed printed by the caller) and what a state
// looks like after a trip through the text form.
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/state_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace st {

using State = kt::StateStream;

// A header of version 4 with distinct settings.
inline KestDriverHeader header()
{
    KestDriverHeader h{};
    h.version = 4;
    h.purgetm = 300;
    h.expmode = 2;
    h.expires = 86400;
    h.tzOffset = -3600;
    h.tdgrace = 15;
    h.unregDhcpLease = 120;
    h.regDhcpLease = 3600;
    h.emailsperreg = 3;
    h.unregonvlanchange = 1;
    return h;
}

// The stream of a state; the header counts are those of the vectors unless
// keep_counts is set.
inline std::string stream(const State &s, bool keep_counts = false, bool eow = false)
{
    return kt::stream_bytes(s, keep_counts, eow);
}

// Reads a stream as the driver would; the bytes after the entries (the EOW marker when
// statepack wrote it) go to *tail. Nothing when the sections do not fit.
inline std::optional<State> parse(std::string_view bytes, std::string *tail = nullptr)
{
    State s;
    size_t at = 0;
    auto take = [&](void *p, size_t n) {
        if (bytes.size() - at < n)
            return false;
        memcpy(p, bytes.data() + at, n);
        at += n;
        return true;
    };
    if (!take(&s.header, sizeof s.header))
        return std::nullopt;
    for (int32_t i = 0; i < s.header.nranges; ++i) {
        KestAddrRangeStr r;
        if (!take(&r, sizeof r))
            return std::nullopt;
        s.ranges.push_back(r);
    }
    for (int32_t i = 0; i < s.header.nvlangroups; ++i) {
        KestVlanRoamingGroupStr g;
        if (!take(&g, sizeof g))
            return std::nullopt;
        s.groups.push_back(g);
    }
    for (int32_t i = 0; i < s.header.nreservedUIDs; ++i) {
        uint16_t u;
        if (!take(&u, sizeof u))
            return std::nullopt;
        s.uids.push_back(u);
    }
    while (bytes.size() - at >= sizeof(KestRegStr)) {
        KestRegStr e;
        memcpy(&e, bytes.data() + at, sizeof e);
        if (e.assignedIP == 0)
            break;
        at += sizeof e;
        s.entries.push_back(e);
    }
    if (tail)
        *tail = std::string(bytes.substr(at));
    return s;
}

inline constexpr auto ip = kest::ipv4;

inline KestAddrRangeStr range(uint32_t start, uint32_t end, std::vector<int32_t> assoc = {})
{
    KestAddrRangeStr r{};
    r.start = start;
    r.end = end;
    r.type = 0;
    r.deviceType = 2;
    r.macRange[0] = 0x0a;
    r.macRange[1] = 0xff;
    r.nassoc = static_cast<uint32_t>(assoc.size());
    for (size_t i = 0; i < assoc.size(); ++i)
        r.assoc[i] = assoc[i];
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(r.routerMAC, mac, 6);
    r.interfaceIP = start + 1;
    r.bits = 24;
    r.vlan = 100;
    r.unregLease = 60;
    r.unregLeaseSpread = 5;
    r.regLease = 3600;
    r.regLeaseSpread = 30;
    r.state = 1;
    r.origin = 0;
    return r;
}

inline KestVlanRoamingGroupStr group(uint16_t id, std::vector<uint16_t> vlans)
{
    KestVlanRoamingGroupStr g{};
    g.groupId = id;
    g.count = static_cast<uint16_t>(vlans.size());
    for (size_t i = 0; i < vlans.size(); ++i)
        g.vlans[i] = vlans[i];
    return g;
}

// 2026-12-18 10:00:00 UTC.
constexpr int64_t T0 = 1797588000;

// An entry with every carried member set and distinct; n varies the values.
inline KestRegStr entry(uint32_t aip, uint32_t flags = 0, unsigned n = 0)
{
    KestRegStr e{};
    snprintf(e.origRoom, sizeof e.origRoom, "R%u", 100 + n);
    e.origPort = 7 + n;
    snprintf(e.currRoom, sizeof e.currRoom, "C%u", 200 + n);
    e.currPort = 9 + n;
    const uint8_t mac[6] = {
        0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    memcpy(e.mac, mac, 6);
    e.origIP = ip(192, 168, 1, 10);
    e.assignedIP = aip;
    e.interfaceIP = ip(10, 0, 0, 1);
    e.flags = flags;
    e.created = T0 - 7200;
    e.registered = T0 - 3600;
    e.regExpires = T0 + 86400;
    e.entryExpires = T0 + 2 * 86400;
    e.lastUsed = T0 - 60;
    e.vlan = 101;
    e.bytesIn = 123456789012ull;
    e.bytesOut = 2;
    e.pktsIn = 3;
    e.pktsOut = 4;
    e.bytesInLog = 5;
    e.bytesOutLog = 6;
    e.pktsInLog = 7;
    e.pktsOutLog = 8;
    e.counters[0] = 15;
    e.counters[1] = -3;
    e.predecessorAIP = ip(10, 1, 0, 9);
    e.successorAIP = ip(10, 1, 0, 11);
    const uint8_t router[6] = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    const uint8_t rai[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    const uint8_t conc[6] = {0x00, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c};
    memcpy(e.routerMAC, router, 6);
    memcpy(e.raiMAC, rai, 6);
    e.flags2 = 0x80;
    e.flags3 = 0x10000;
    e.uid = 12;
    e.qid = 34;
    e.nip = ip(172, 16, 0, 5);
    e.nipPri = 5;
    e.nipStart = T0;
    e.nipDuration = 3600;
    e.vlanGroup = 3;
    e.regVlan = 102;
    e.authAIP = ip(10, 2, 0, 1);
    e.authFIP = ip(10, 2, 0, 2);
    e.authConcIP = ip(10, 2, 0, 3);
    e.authConcPort = 1812;
    memcpy(e.authConcMAC, conc, 6);
    return e;
}

// A random state whose every value the text form can show (times in 2000..2037, VLAN
// ids of at most four digits, rooms without blanks), with random bytes in every member
// the text form does not carry.
inline State random_state(unsigned seed, size_t nranges, size_t ngroups, size_t nuids,
                          size_t nentries)
{
    std::mt19937_64 rng(seed);
    auto u32 = [&] { return static_cast<uint32_t>(rng()); };
    auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
    auto fill = [&](void *p, size_t n) {
        auto *b = static_cast<uint8_t *>(p);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(rng());
    };
    auto when = [&] { return static_cast<int64_t>(946684800 + below(1200000000)); };
    auto room = [&](char *dst, size_t width) {
        static const char chars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.#/";
        size_t n = below(width); // 0 .. width-1 characters, an empty room included
        memset(dst, 0, width);
        for (size_t i = 0; i < n; ++i)
            dst[i] = chars[below(sizeof chars - 1)];
    };
    State s;
    s.header = header();
    s.header.purgetm = static_cast<int32_t>(u32());
    s.header.expires = static_cast<int32_t>(u32());
    for (size_t i = 0; i < nranges; ++i) {
        KestAddrRangeStr r;
        fill(&r, sizeof r);
        r.type = static_cast<uint32_t>(below(5));
        r.deviceType = static_cast<uint32_t>(below(8));
        r.nassoc = static_cast<uint32_t>(below(2) ? below(std::min<size_t>(nranges, 40) + 1) : 0);
        if (i == 0 && nranges > 0)
            r.nassoc = 256; // the longest list the record holds
        for (uint32_t a = 0; a < 256; ++a)
            r.assoc[a] =
                a < r.nassoc ? static_cast<int32_t>(below(std::min<size_t>(nranges, 10000))) : 0;
        r.state = static_cast<uint8_t>(below(2));
        r.origin = static_cast<uint8_t>(below(2));
        s.ranges.push_back(r);
    }
    for (size_t i = 0; i < ngroups; ++i) {
        KestVlanRoamingGroupStr g{};
        g.groupId = static_cast<uint16_t>(rng());
        g.count = static_cast<uint16_t>(i == 0 ? 1024 : below(20));
        for (uint16_t v = 0; v < g.count; ++v)
            g.vlans[v] = static_cast<uint16_t>(below(10000));
        s.groups.push_back(g);
    }
    for (size_t i = 0; i < nuids; ++i)
        s.uids.push_back(static_cast<uint16_t>(rng()));
    for (size_t i = 0; i < nentries; ++i) {
        KestRegStr e;
        fill(&e, sizeof e);
        room(e.origRoom, 30);
        room(e.currRoom, 20);
        e.assignedIP = u32() | 1;
        e.created = when();
        e.registered = when();
        e.regExpires = when();
        e.entryExpires = when();
        e.lastUsed = when();
        e.nipStart = when();
        e.nipDuration = static_cast<uint32_t>(below(400000000));
        e.nipPri = static_cast<uint8_t>(rng());
        for (int32_t &c : e.counters)
            if (c == KEST_COUNTER_NONE || below(4) == 0)
                c = KEST_COUNTER_NONE;
        s.entries.push_back(e);
    }
    return s;
}

// What a state becomes after statedump and statepack: the entries in the order
// statedump writes them (FLAGS 0x40 first, then the others last first), every byte the
// text form does not carry zero, an empty room as "0", state and origin as 0 or 1.
inline State through_text(const State &in)
{
    State s = in;
    for (auto &r : s.ranges) {
        KestAddrRangeStr c{};
        c.start = r.start;
        c.end = r.end;
        c.type = r.type;
        c.deviceType = r.deviceType > 7 ? 7 : r.deviceType;
        memcpy(c.macRange, r.macRange, 2);
        c.nassoc = r.nassoc;
        memcpy(c.assoc, r.assoc, r.nassoc * sizeof r.assoc[0]);
        memcpy(c.routerMAC, r.routerMAC, 6);
        c.interfaceIP = r.interfaceIP;
        c.bits = r.bits;
        c.vlan = r.vlan;
        c.unregLease = r.unregLease;
        c.unregLeaseSpread = r.unregLeaseSpread;
        c.regLease = r.regLease;
        c.regLeaseSpread = r.regLeaseSpread;
        c.state = r.state ? 1 : 0;
        c.origin = r.origin ? 1 : 0;
        r = c;
    }
    for (auto &g : s.groups)
        for (size_t v = g.count; v < 1024; ++v)
            g.vlans[v] = 0;
    std::vector<KestRegStr> first, later;
    for (const auto &e : in.entries)
        (e.flags & 0x40 ? first : later).push_back(e);
    s.entries = first;
    s.entries.insert(s.entries.end(), later.rbegin(), later.rend());
    for (auto &e : s.entries) {
        KestRegStr c{};
        n_strncpy(c.origRoom, e.origRoom[0] ? e.origRoom : "0", sizeof c.origRoom);
        n_strncpy(c.currRoom, e.currRoom[0] ? e.currRoom : "0", sizeof c.currRoom);
#define COPY(m) memcpy(&c.m, &e.m, sizeof c.m)
        COPY(origPort);
        COPY(currPort);
        COPY(mac);
        COPY(origIP);
        COPY(assignedIP);
        COPY(interfaceIP);
        COPY(flags);
        COPY(created);
        COPY(registered);
        COPY(regExpires);
        COPY(entryExpires);
        COPY(lastUsed);
        COPY(vlan);
        COPY(bytesIn);
        COPY(bytesOut);
        COPY(pktsIn);
        COPY(pktsOut);
        COPY(bytesInLog);
        COPY(bytesOutLog);
        COPY(pktsInLog);
        COPY(pktsOutLog);
        COPY(counters);
        COPY(predecessorAIP);
        COPY(successorAIP);
        COPY(routerMAC);
        COPY(raiMAC);
        COPY(flags2);
        COPY(flags3);
        COPY(uid);
        COPY(qid);
        COPY(nip);
        COPY(nipPri);
        COPY(nipStart);
        COPY(nipDuration);
        COPY(vlanGroup);
        COPY(regVlan);
        COPY(authAIP);
        COPY(authFIP);
        COPY(authConcIP);
        COPY(authConcPort);
        COPY(authConcMAC);
#undef COPY
        e = c;
    }
    return s;
}

} // namespace st

namespace st {

// A stream whose writes fail once `limit` bytes have been written (unbuffered, so a
// write fails at the call that makes it), and whose seeks fail when told so. What it
// accepted is in *written.
struct FailingSink {
    size_t limit;
    bool seek_fails = false;
    bool fails_after_seek = false;
    bool seeked = false;
    std::string written;
    size_t pos = 0;
};

inline FILE *failing_stream(FailingSink *sink)
{
    cookie_io_functions_t io{};
    io.write = [](void *c, const char *buf, size_t n) -> ssize_t {
        auto *s = static_cast<FailingSink *>(c);
        if (s->pos + n > s->limit || (s->seeked && s->fails_after_seek))
            return -1;
        if (s->written.size() < s->pos + n)
            s->written.resize(s->pos + n);
        s->written.replace(s->pos, n, buf, n);
        s->pos += n;
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
        auto *s = static_cast<FailingSink *>(c);
        if (s->seek_fails || whence != SEEK_SET)
            return -1;
        s->pos = static_cast<size_t>(*offset);
        s->seeked = true;
        return 0;
    };
    FILE *f = fopencookie(sink, "w", io);
    if (f)
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

} // namespace st

namespace st {

// A stream that reads `data` and fails with a read error at `limit` bytes.
struct FailingSource {
    std::string data;
    size_t limit;
    size_t pos = 0;
};

inline FILE *failing_input(FailingSource *source)
{
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, size_t n) -> ssize_t {
        auto *s = static_cast<FailingSource *>(c);
        if (s->pos >= s->limit)
            return -1;
        size_t take = std::min({n, s->limit - s->pos, s->data.size() - s->pos});
        memcpy(buf, s->data.data() + s->pos, take);
        s->pos += take;
        return static_cast<ssize_t>(take);
    };
    return fopencookie(source, "r", io);
}

} // namespace st
