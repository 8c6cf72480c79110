// The reader of the state stream: its header verdicts, where and why a walk stops, the
// same walk from a caller's stream and from the driver's device (behind the fake), and
// request 5's header.
#include "tests/driver/driver_test.h"

#include "tests/support/state_stream.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace drivertest;

namespace {

using StateReaderTest = DriverTest;
using kest::StreamFault;
using kest::StreamSection;
using kest::StreamStop;

constexpr size_t HEADER = sizeof(KestDriverHeader);
constexpr size_t RANGE = sizeof(KestAddrRangeStr);
constexpr size_t GROUP = sizeof(KestVlanRoamingGroupStr);
constexpr size_t ENTRY = sizeof(KestRegStr);

KestRegStr entry_at(uint32_t aip)
{
    KestRegStr e{};
    e.assignedIP = aip;
    e.flags = aip & 0xFF;
    e.mac[5] = static_cast<uint8_t>(aip);
    return e;
}

// Two ranges, two groups, three UIDs and three entries, each record telling itself apart.
kt::StateStream full_state()
{
    kt::StateStream s = kt::one_range_state(ip(10, 0, 0, 0), ip(10, 0, 0, 255));
    KestAddrRangeStr r = s.ranges[0];
    r.start = ip(10, 1, 0, 0);
    r.end = ip(10, 1, 0, 255);
    r.nassoc = 1;
    r.assoc[0] = 0;
    s.ranges.push_back(r);
    KestVlanRoamingGroupStr g{};
    g.groupId = 3;
    g.count = 2;
    g.vlans[0] = 101;
    g.vlans[1] = 102;
    s.groups.push_back(g);
    g.groupId = 4;
    g.count = 0;
    g.vlans[0] = g.vlans[1] = 0;
    s.groups.push_back(g);
    s.uids = {12, 13, 65535};
    for (unsigned i = 1; i <= 3; i++)
        s.entries.push_back(entry_at(ip(10, 0, 0, i)));
    return s;
}

// A stdio stream over the bytes (a temporary file, so that an empty one opens too).
kest::UniqueFile file_of(const std::string &bytes)
{
    kest::UniqueFile f(tmpfile());
    EXPECT_TRUE(f);
    if (f) {
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
        rewind(f.get());
    }
    return f;
}

const char *section_name(StreamSection s)
{
    switch (s) {
    case StreamSection::Header: return "header";
    case StreamSection::Ranges: return "ranges";
    case StreamSection::Groups: return "groups";
    case StreamSection::Uids: return "uids";
    case StreamSection::Entries: return "entries";
    }
    return "?";
}

const char *stop_name(StreamStop s)
{
    switch (s) {
    case StreamStop::None: return "none";
    case StreamStop::End: return "end";
    case StreamStop::Cut: return "cut";
    case StreamStop::ReadError: return "read error";
    }
    return "?";
}

// Walks every section in order, asking for each record of its own: a letter per whole
// record (R, G, U, E), then the step that ended the walk as "section stop size": the
// entries' end, or the first record that was not whole.
std::string walk(kest::StateReader &r)
{
    std::string out;
    struct Section {
        kest::StreamRecord (*next)(kest::StateReader &);
        char letter;
    };
    const Section sections[] = {{kest::next_range, 'R'},
                                {kest::next_group, 'G'},
                                {kest::next_uid, 'U'},
                                {kest::next_entry, 'E'}};
    for (const Section &s : sections) {
        for (;;) {
            const kest::StreamRecord rec = s.next(r);
            if (rec.stop == StreamStop::None) {
                out += s.letter;
                continue;
            }
            if (rec.stop == StreamStop::End && rec.section != StreamSection::Entries)
                break;
            return out + " " + section_name(rec.section) + " " + stop_name(rec.stop) + " " +
                   std::to_string(rec.bytes.size());
        }
    }
    return out + " (walk ran past the entries)";
}

TEST(StateStreamHeader, ChecksComeInTheirOrder)
{
    struct Case {
        const char *name;
        int32_t version, nranges, nvlangroups, nreservedUIDs;
        StreamFault whole, counts; // header_fault, header_counts_fault
    };
    // The UIDs that fill a stream of exactly the largest size the driver takes.
    const int32_t fill = static_cast<int32_t>((KEST_STREAM_MAX - HEADER) / 2);
    const Case cases[] = {
        {"sound", 4, 2, 1, 3, StreamFault::None, StreamFault::None},
        {"version 3", 3, 0, 0, 0, StreamFault::Version, StreamFault::None},
        {"version 5 with a negative count", 5, -1, 0, 0, StreamFault::Version,
         StreamFault::NegativeCount},
        {"negative ranges", 4, -1, 0, 0, StreamFault::NegativeCount, StreamFault::NegativeCount},
        {"negative groups", 4, 0, INT32_MIN, 0, StreamFault::NegativeCount,
         StreamFault::NegativeCount},
        {"negative UIDs", 4, 0, 0, -1, StreamFault::NegativeCount, StreamFault::NegativeCount},
        {"sections of exactly the largest stream", 4, 0, 0, fill, StreamFault::None,
         StreamFault::None},
        {"one UID more", 4, 0, 0, fill + 1, StreamFault::Oversized, StreamFault::Oversized},
        {"ranges beyond any stream", 4, INT32_MAX, 0, 0, StreamFault::Oversized,
         StreamFault::Oversized},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KestDriverHeader h{};
        h.version = c.version;
        h.nranges = c.nranges;
        h.nvlangroups = c.nvlangroups;
        h.nreservedUIDs = c.nreservedUIDs;
        EXPECT_EQ(kest::header_fault(h), c.whole);
        EXPECT_EQ(kest::header_counts_fault(h), c.counts);
    }
}

// The table of streams: each read from a caller's stream, its header's verdict and where
// the walk after it stops.
TEST_F(StateReaderTest, EachStreamIsJudgedOnceAndWalkedToWhereItStops)
{
    const kt::StateStream good = full_state();
    const std::string full = kt::stream_bytes(good);
    const size_t ranges_end = HEADER + 2 * RANGE, groups_end = ranges_end + 2 * GROUP;
    const size_t uids_end = groups_end + 3 * 2;
    ASSERT_EQ(full.size(), uids_end + 3 * ENTRY);

    auto with_header = [&](void (*edit)(KestDriverHeader &)) {
        KestDriverHeader h = kt::stream_header(good);
        edit(h);
        std::string s = full;
        s.replace(0, HEADER, reinterpret_cast<const char *>(&h), HEADER);
        return s;
    };
    // No ranges, groups or UIDs in the stream: the entries follow the header at once.
    kt::StateStream bare;
    bare.header.version = KEST_DRIVER_VERSION;
    bare.entries = good.entries;
    auto bare_with = [&](void (*edit)(KestDriverHeader &)) {
        std::string s = kt::stream_bytes(bare);
        KestDriverHeader h = kt::stream_header(bare);
        edit(h);
        s.replace(0, HEADER, reinterpret_cast<const char *>(&h), HEADER);
        return s;
    };

    struct Case {
        const char *name;
        std::string stream;
        StreamFault fault;
        std::string walked;
    };
    const Case cases[] = {
        {"a good stream, walked whole", full, StreamFault::None, "RRGGUUUEEE entries end 0"},
        {"an empty stream", "", StreamFault::ShortHeader, " header cut 0"},
        {"a header one byte short", full.substr(0, HEADER - 1), StreamFault::ShortHeader,
         " header cut 0"},
        {"only the header", full.substr(0, HEADER), StreamFault::None, " ranges cut 0"},
        {"another version is walked all the same",
         with_header([](KestDriverHeader &h) { h.version = 3; }), StreamFault::Version,
         "RRGGUUUEEE entries end 0"},
        // A negative count walks as no records: the next section starts after the header.
        {"negative ranges", bare_with([](KestDriverHeader &h) { h.nranges = -2; }),
         StreamFault::NegativeCount, "EEE entries end 0"},
        {"negative UIDs", bare_with([](KestDriverHeader &h) { h.nreservedUIDs = -1; }),
         StreamFault::NegativeCount, "EEE entries end 0"},
        // The verdict comes before any walking; the walk then stops where the stream is cut.
        {"UIDs beyond any stream",
         with_header([](KestDriverHeader &h) { h.nreservedUIDs = INT32_MAX; }).substr(0, uids_end),
         StreamFault::Oversized, "RRGGUUU uids cut 0"},
        {"cut inside the second range", full.substr(0, HEADER + RANGE + 500), StreamFault::None,
         "R ranges cut 500"},
        {"no groups where two are announced", full.substr(0, ranges_end), StreamFault::None,
         "RR groups cut 0"},
        {"cut inside the first group", full.substr(0, ranges_end + 6), StreamFault::None,
         "RR groups cut 6"},
        {"cut inside the second UID", full.substr(0, groups_end + 3), StreamFault::None,
         "RRGGU uids cut 1"},
        {"cut inside the last entry", full.substr(0, full.size() - 100), StreamFault::None,
         "RRGGUUUEE entries cut 228"},
        {"the entries end between two", full.substr(0, uids_end + ENTRY), StreamFault::None,
         "RRGGUUUE entries end 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kest::UniqueFile in = file_of(c.stream);
        kest::StateReader r;
        ASSERT_EQ(kest::open_file_stream(r, in.get()), StreamFault::None);
        KestDriverHeader h;
        std::memset(&h, 0x5A, sizeof h);
        EXPECT_EQ(kest::read_header(r, &h), c.fault);
        if (c.fault != StreamFault::ShortHeader) {
            EXPECT_EQ(0, std::memcmp(&h, c.stream.data(), HEADER));
        } else {
            EXPECT_EQ(h.version, 0x5A5A5A5A); // untouched
        }
        EXPECT_EQ(walk(r), c.walked);
    }
}

// Every record comes out as it went in, in order, whether the reader reads a caller's
// stream or the driver's device; enough entries that records lie across the reader's
// buffer refills.
TEST_F(StateReaderTest, AGoodStreamComesOutRecordForRecordFromEitherSource)
{
    kt::StateStream s = full_state();
    s.entries.clear();
    const size_t n = 3 * kest::STATE_READER_BUFFER / ENTRY;
    for (size_t i = 0; i < n; i++)
        s.entries.push_back(entry_at(ip(10, 2, 0, 0) + static_cast<uint32_t>(i) + 1));
    const std::string bytes = kt::stream_bytes(s);

    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "driver's device" : "caller's stream");
        fakekest::reset();
        kest::UniqueFile in;
        kest::StateReader r;
        if (device) {
            fakekest::device(bytes);
            ASSERT_EQ(kest::open_driver_stream(r), StreamFault::None);
        } else {
            in = file_of(bytes);
            ASSERT_EQ(kest::open_file_stream(r, in.get()), StreamFault::None);
        }
        KestDriverHeader h;
        ASSERT_EQ(kest::read_header(r, &h), StreamFault::None);
        EXPECT_EQ(h.nranges, 2);
        EXPECT_EQ(h.purgetm, 300);
        EXPECT_EQ(h.regDhcpLease, 3600);

        auto same = [](const kest::StreamRecord &rec, StreamSection section, const auto &expected) {
            return rec.section == section && rec.stop == StreamStop::None &&
                   rec.bytes.size() == sizeof expected &&
                   std::memcmp(rec.bytes.data(), &expected, sizeof expected) == 0;
        };
        for (const auto &range : s.ranges)
            EXPECT_TRUE(same(kest::next_range(r), StreamSection::Ranges, range));
        EXPECT_EQ(kest::next_range(r).stop, StreamStop::End);
        for (const auto &group : s.groups)
            EXPECT_TRUE(same(kest::next_group(r), StreamSection::Groups, group));
        for (uint16_t uid : s.uids)
            EXPECT_TRUE(same(kest::next_uid(r), StreamSection::Uids, uid));
        size_t matched = 0;
        for (const auto &e : s.entries) {
            if (!same(kest::next_entry(r), StreamSection::Entries, e)) {
                ADD_FAILURE() << "entry " << matched << " differs";
                break;
            }
            matched++;
        }
        EXPECT_EQ(matched, n);
        EXPECT_EQ(kest::next_entry(r).stop, StreamStop::End);
        EXPECT_EQ(kest::next_entry(r).stop, StreamStop::End); // the end stays the end
        // An earlier section asked for after the entries has nothing left.
        const kest::StreamRecord late = kest::next_range(r);
        EXPECT_EQ(late.section, StreamSection::Ranges);
        EXPECT_EQ(late.stop, StreamStop::End);
    }
    // The reader closed the device it opened.
    EXPECT_TRUE(fakekest::device_all_closed());
    EXPECT_EQ(g_RC, 0xDEADBEEF);
}

TEST_F(StateReaderTest, AskingForTheEntriesFirstSkipsWhatComesBeforeThem)
{
    const kt::StateStream s = full_state();
    const std::string full = kt::stream_bytes(s);
    {
        kest::UniqueFile in = file_of(full);
        kest::StateReader r;
        KestDriverHeader h;
        ASSERT_EQ(kest::open_file_stream(r, in.get()), StreamFault::None);
        ASSERT_EQ(kest::read_header(r, &h), StreamFault::None);
        const kest::StreamRecord first = kest::next_entry(r);
        ASSERT_EQ(first.stop, StreamStop::None);
        KestRegStr e;
        kest::stream_record(first.bytes, &e);
        EXPECT_EQ(e.assignedIP, ip(10, 0, 0, 1));
    }
    {
        // A group cut during the skip is the record the skip stops at.
        kest::UniqueFile in = file_of(full.substr(0, HEADER + 2 * RANGE + GROUP + 10));
        kest::StateReader r;
        KestDriverHeader h;
        ASSERT_EQ(kest::open_file_stream(r, in.get()), StreamFault::None);
        ASSERT_EQ(kest::read_header(r, &h), StreamFault::None);
        const kest::StreamRecord stop = kest::skip_to_entries(r);
        EXPECT_EQ(stop.section, StreamSection::Groups);
        EXPECT_EQ(stop.stop, StreamStop::Cut);
        EXPECT_EQ(stop.bytes.size(), 10u);
        // What the stream held of it, the rest zero.
        KestVlanRoamingGroupStr g;
        std::memset(&g, 0x5A, sizeof g);
        kest::stream_record(stop.bytes, &g);
        EXPECT_EQ(g.groupId, 4);
        EXPECT_EQ(g.count, 0);
        EXPECT_EQ(g.vlans[2], 0);
        EXPECT_EQ(g.vlans[1023], 0);
    }
}

// A source that fails one read at a byte offset, then goes on.
struct FailOnce {
    std::string data;
    size_t fail_at;
    size_t pos = 0;
    bool failed = false;
};

FILE *failing_once(FailOnce *source)
{
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, size_t n) -> ssize_t {
        auto *s = static_cast<FailOnce *>(c);
        if (s->pos == s->fail_at && !s->failed) {
            s->failed = true;
            return -1;
        }
        size_t limit = s->failed ? s->data.size() : s->fail_at;
        size_t take = std::min(n, limit - s->pos);
        std::memcpy(buf, s->data.data() + s->pos, take);
        s->pos += take;
        return static_cast<ssize_t>(take);
    };
    return fopencookie(source, "r", io);
}

TEST_F(StateReaderTest, AFailedReadIsToldOnceWithTheRecordItCutAndTheNextCallReadsAgain)
{
    kt::StateStream s;
    s.header.version = KEST_DRIVER_VERSION;
    for (unsigned i = 1; i <= 3; i++)
        s.entries.push_back(entry_at(ip(10, 0, 0, i)));
    const std::string bytes = kt::stream_bytes(s);
    struct Case {
        const char *name;
        size_t fail_at;
        size_t cut_bytes; // of the second entry, before the failure
        uint32_t after;   // the assigned IP of the record read after it
    };
    const Case cases[] = {
        {"between the first two entries", HEADER + ENTRY, 0, ip(10, 0, 0, 2)},
        {"inside the second entry", HEADER + ENTRY + 100, 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailOnce source{bytes, c.fail_at};
        kest::UniqueFile in(failing_once(&source));
        ASSERT_TRUE(in);
        kest::StateReader r;
        KestDriverHeader h;
        ASSERT_EQ(kest::open_file_stream(r, in.get()), StreamFault::None);
        ASSERT_EQ(kest::read_header(r, &h), StreamFault::None);
        EXPECT_EQ(kest::next_entry(r).stop, StreamStop::None);
        const kest::StreamRecord cut = kest::next_entry(r);
        EXPECT_EQ(cut.stop, StreamStop::ReadError);
        EXPECT_EQ(cut.bytes.size(), c.cut_bytes);
        // The bytes read before the failure are used up with the record they belong to.
        const kest::StreamRecord next = kest::next_entry(r);
        if (c.cut_bytes == 0) {
            ASSERT_EQ(next.stop, StreamStop::None);
            KestRegStr e;
            kest::stream_record(next.bytes, &e);
            EXPECT_EQ(e.assignedIP, c.after);
            EXPECT_EQ(kest::next_entry(r).stop, StreamStop::None);
            EXPECT_EQ(kest::next_entry(r).stop, StreamStop::End);
        } else {
            // The rest of the second entry and the third: 228 + 328 bytes, read as one
            // whole record and one cut short.
            EXPECT_EQ(next.stop, StreamStop::None);
            const kest::StreamRecord last = kest::next_entry(r);
            EXPECT_EQ(last.stop, StreamStop::Cut);
            EXPECT_EQ(last.bytes.size(), ENTRY - 100);
        }
    }
}

TEST_F(StateReaderTest, AReaderWithoutAStreamOrADriverSaysOpen)
{
    kest::StateReader r;
    EXPECT_EQ(kest::open_file_stream(r, nullptr), StreamFault::Open);
    kest::StateReader d;
    fakekest::device_unavailable();
    EXPECT_EQ(kest::open_driver_stream(d), StreamFault::Open);
    EXPECT_EQ(fakekest::device_open_calls(), 1);
    // Nothing to walk: every section answers as a stream without its header.
    const kest::StreamRecord rec = kest::next_entry(d);
    EXPECT_EQ(rec.section, StreamSection::Header);
    EXPECT_EQ(rec.stop, StreamStop::Cut);
}

// Request 5's header: read alone, checked as a walk's would be, the device closed again.
TEST_F(StateReaderTest, DriverHeaderReadsOnlyTheHeaderAndClosesTheDevice)
{
    kt::StateStream s = full_state();
    s.header.expmode = 2;
    s.header.tzOffset = -3600;
    s.header.emailsperreg = 5;
    struct Case {
        const char *name;
        std::string device; // empty name: no device at all
        bool available;
        StreamFault fault;
    };
    const std::string full = kt::stream_bytes(s);
    std::string wrong_version = full;
    wrong_version[0] = 9;
    const Case cases[] = {
        {"the driver's stream", full, true, StreamFault::None},
        {"another version is still a header", wrong_version, true, StreamFault::Version},
        {"a stream shorter than a header", full.substr(0, 30), true, StreamFault::ShortHeader},
        {"no driver", "", false, StreamFault::Open},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        if (c.available)
            fakekest::device(c.device);
        KestDriverHeader h;
        std::memset(&h, 0x5A, sizeof h);
        EXPECT_EQ(kest::driver_header(&h), c.fault);
        if (c.fault == StreamFault::None || c.fault == StreamFault::Version) {
            EXPECT_EQ(0, std::memcmp(&h, c.device.data(), HEADER));
            EXPECT_EQ(h.tzOffset, -3600);
            EXPECT_EQ(h.nreservedUIDs, 3);
        } else {
            EXPECT_EQ(h.version, 0x5A5A5A5A);
        }
        EXPECT_EQ(fakekest::device_open_calls(), 1);
        EXPECT_TRUE(fakekest::device_all_closed());
    }
    EXPECT_EQ(g_RC, 0xDEADBEEF);
    EXPECT_TRUE(error_lines().empty()); // the caller says what went wrong
}

} // namespace
