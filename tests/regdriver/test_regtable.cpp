// The driver's table: its two indexes, and the state stream out and in.
#include "platform/kestutil/kestutil.h"
#include "tests/regdriver/regd_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <string>

using namespace regdtest;

namespace {

// Loads the bytes in pieces of the given size (0: at once); with window, as the server
// does, receiving straight into the table whenever the loader offers a window.
std::unique_ptr<RegTable> load(const std::vector<uint8_t> &bytes, std::string *error = nullptr,
                               size_t piece = 0, bool window = false)
{
    StreamLoader l;
    loader_start(l);
    // One more than the size lets the min below take the whole stream in a single piece.
    if (piece == 0)
        piece = bytes.size() + 1;
    bool ok = true;
    // A refused piece ends the loop. An empty stream never enters it, so loader_finish alone has
    // to refuse that one.
    for (size_t off = 0; off < bytes.size() && ok;) {
        size_t n = std::min(piece, bytes.size() - off), room = 0;
        // The window is asked for again before each piece. When the loader offers none, the same
        // bytes go through loader_feed, so one stream may use both ways in.
        uint8_t *w = window ? loader_window(l, &room) : nullptr;
        if (w != nullptr) {
            // A piece may not run past the room offered, so with windows the real pieces can be
            // smaller than asked for. off moves on by this clipped n, and the rest goes in on
            // later passes.
            n = std::min(n, room);
            memcpy(w, bytes.data() + off, n);
            ok = loader_commit(l, n) == 1;
        } else {
            ok = loader_feed(l, bytes.data() + off, n) == 1;
        }
        off += n;
    }
    // Finishing comes after a refusal too. The error is read only afterwards, so it also covers
    // faults seen only at the end, such as a stream that stops inside a section.
    std::unique_ptr<RegTable> t = loader_finish(l);
    if (error)
        *error = l.error;
    return t;
}

// A good stream spoiled in one way, and a part of the text of its refusal.
struct Spoiled {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> spoil;
    const char *reason;
};

// Each spoiled copy of good is refused whole, in pieces of the given size, with and
// without receiving into the table.
void expect_refused(const std::vector<uint8_t> &good, std::initializer_list<Spoiled> cases,
                    size_t piece)
{
    for (const Spoiled &c : cases) {
        // Each case starts from a fresh copy, so one case's damage never reaches the next.
        std::vector<uint8_t> b = good;
        c.spoil(b);
        for (bool window : {false, true}) {
            std::string err;
            // A null table is not enough: the text must match too, or a stream refused for some
            // other fault would pass for this case.
            EXPECT_EQ(load(b, &err, piece, window), nullptr) << c.what;
            EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
        }
    }
}

TEST(RegIndex, AgreesWithAMapUnderRandomInsertsAndErases)
{
    // The seed differs on each run. The trace prints it when a check fails, so the same sequence
    // can be replayed by fixing it here.
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    RegIndex ix;
    std::map<uint64_t, uint32_t> ref;
    // One step in three erases, so a key's last operation is an insert about two times in three.
    // Some 3300 of the 5000 keys are therefore present once the run has settled, and each key is
    // touched about 40 times.
    for (int step = 0; step < 200000; step++) {
        // A small key space makes collisions, re-inserts and erases of present keys common.
        uint64_t key = rng() % 5000;
        if (rng() % 3 == 0) {
            // The key is often absent here. Erasing it must then change nothing, just as with the
            // map.
            idx_erase(ix, key);
            ref.erase(key);
        } else {
            uint32_t slot = rng() % 100000;
            // Inserting a present key must replace its slot, as the map's assignment does. Key 0
            // is drawn as well and has to work like the others.
            idx_insert(ix, key, slot);
            ref[key] = slot;
        }
        if (step % 10000 == 0)
            for (uint64_t k = 0; k < 5000; k++) {
                auto it = ref.find(k);
                // The result is a signed 64-bit number, so -1 for an absent key cannot be mistaken
                // for a 32-bit slot.
                ASSERT_EQ(idx_find(ix, k), it == ref.end() ? -1 : int64_t(it->second))
                    << "key " << k << " step " << step;
            }
    }
    // Equal counts show that a re-insert is not counted twice and that an erased key no longer
    // counts.
    EXPECT_EQ(ix.used, ref.size());
    EXPECT_LE(ix.used * 2, ix.cells.size());
}

TEST(RegIndex, BuildMapsEachKeyToItsPositionAndStopsAtTheFirstRepeat)
{
    struct Case {
        std::vector<uint64_t> keys;
        bool skipZero;
        // The expected result is the position of the second occurrence, or -1 without one. In {5,
        // 6, 7, 6, 5} the 6 at position 3 repeats before the 5 at position 4, so the answer is 3.
        int64_t repeat;
    } cases[] = {
        {{}, false, -1},
        {{7, 9, 11}, false, -1},
        {{7, 0, 9, 0, 11}, true, -1}, // zero keys are left out, so they do not repeat
        {{7, 0, 9, 0, 11}, false, 3}, // unless zero is a key like any other
        {{5, 6, 7, 6, 5}, false, 3},
    };
    for (const Case &c : cases) {
        RegIndex ix;
        EXPECT_EQ(idx_build(ix, c.keys, c.skipZero), c.repeat);
        if (c.repeat >= 0)
            continue; // a stream with a repeat is refused: its index is dropped
        for (size_t i = 0; i < c.keys.size(); i++) {
            if (!(c.skipZero && c.keys[i] == 0)) {
                EXPECT_EQ(idx_find(ix, c.keys[i]), int64_t(i)) << "key " << c.keys[i];
            }
        }
    }
    // A property's worth: every key found at its position, the index at most half full.
    std::vector<uint64_t> keys(100000);
    // The keys are distinct and none is zero, so skipZero leaves nothing out and used must come to
    // the full 100000.
    for (size_t i = 0; i < keys.size(); i++)
        keys[i] = 0x020000000000ull + i * 7919;
    RegIndex ix;
    ASSERT_EQ(idx_build(ix, keys, true), -1);
    EXPECT_EQ(ix.used, keys.size());
    EXPECT_LE(ix.used * 2, ix.cells.size());
    for (size_t i = 0; i < keys.size(); i += 997)
        EXPECT_EQ(idx_find(ix, keys[i]), int64_t(i));
}

TEST(StateStream, RoundTripIsByteEqualInAnyPieces)
{
    StreamSpec s;
    s.ranges = {range(ip(10, 0, 0, 1), ip(10, 0, 0, 50)),
                range(ip(10, 1, 0, 1), ip(10, 1, 0, 50), KEST_RANGE_AUTH)};
    // Range 1 names range 0 and itself. With two ranges, 0 and 1 are the only indexes the loader
    // accepts.
    s.ranges[1].nassoc = 2;
    s.ranges[1].assoc[0] = 0;
    s.ranges[1].assoc[1] = 1;
    KestVlanRoamingGroupStr g{};
    g.groupId = 3;
    // This is the largest count accepted; 1025 is refused in a test further down.
    g.count = 1024;
    for (int i = 0; i < 1024; i++)
        g.vlans[i] = uint16_t(i + 1);
    s.groups = {g};
    // The UIDs are out of order on purpose: the output is compared byte for byte, so the table has
    // to keep their order.
    s.uids = {5, 9, 7};
    s.entries = 500;
    std::vector<uint8_t> bytes = make_stream(s);
    // A piece of 328 is as long as one entry. Since 328 = 46 * 7 + 6, pieces of 7 cut entries at
    // shifting places, and pieces of 1 cut every field longer than a byte.
    for (bool window : {false, true})
        for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(328), size_t(4096)}) {
            std::string err;
            auto t = load(bytes, &err, piece, window);
            ASSERT_NE(t, nullptr) << "piece " << piece << " window " << window << ": " << err;
            EXPECT_EQ(t->nlive, 500u);
            EXPECT_EQ(stream_all(*t), bytes) << "piece " << piece << " window " << window;
        }
    // With the EOW marker the stream loads the same state, whether the marker arrives
    // whole, cut between pieces or after an entry cut between pieces.
    s.eow = true;
    std::vector<uint8_t> marked = make_stream(s);
    // Pieces of 330 are two bytes longer than an entry, so when they are fed whole the cut moves
    // two bytes further into the entries each time.
    for (bool window : {false, true})
        for (size_t piece : {size_t(0), size_t(7), size_t(330), size_t(4096)}) {
            std::string err;
            auto t = load(marked, &err, piece, window);
            ASSERT_NE(t, nullptr) << "piece " << piece << " window " << window << ": " << err;
            // The comparison is with the unmarked bytes: the marker is not part of the state, and
            // stream_all does not write it.
            EXPECT_EQ(stream_all(*t), bytes) << "piece " << piece << " window " << window;
        }
}

TEST(StateStream, RefusalNamesTheFirstEntryThatRepeatsAKey)
{
    StreamSpec s;
    s.entries = 40;
    const std::vector<uint8_t> good = make_stream(s);
    // Entries follow the 52-byte header directly only because this stream has no ranges, groups or
    // UIDs; entry 2 starts at 52 + 2 * 328 = 708. Within an entry the MAC is 6 bytes at offset 60
    // and the address 4 bytes at offset 72.
    auto entry_at = [](size_t i) { return 52 + i * 328; };
    expect_refused(good,
                   {
                       {"a MAC repeated before an address",
                        [&](auto &b) {
                            // The two repeats sit in different indexes. Checking all addresses
                            // before any MAC would name entry 30, so the first repeats of both
                            // have to be compared and the lower one, 12, reported. The space after
                            // the number in the reason keeps it from matching a longer number.
                            memcpy(b.data() + entry_at(30) + 72, b.data() + entry_at(2) + 72,
                                   4); // entry 30 repeats 2's address
                            memcpy(b.data() + entry_at(12) + 60, b.data() + entry_at(11) + 60,
                                   6); // entry 12 repeats 11's MAC
                        },
                        "entry 12 "},
                       {"an address repeated before a MAC",
                        [&](auto &b) {
                            // The mirror image of the case above: now the address repeat at 9
                            // comes before the MAC repeat at 25, so favouring MACs would fail
                            // here.
                            memcpy(b.data() + entry_at(9) + 72, b.data() + entry_at(0) + 72, 4);
                            memcpy(b.data() + entry_at(25) + 60, b.data() + entry_at(24) + 60, 6);
                        },
                        "entry 9 "},
                       {"one address three times",
                        [&](auto &b) {
                            // Entries 20 and 38 both repeat entry 5, and the earlier of them is
                            // named.
                            memcpy(b.data() + entry_at(20) + 72, b.data() + entry_at(5) + 72, 4);
                            memcpy(b.data() + entry_at(38) + 72, b.data() + entry_at(5) + 72, 4);
                        },
                        "entry 20 "},
                   },
                   1000);
    // Entries without a MAC do not repeat one another.
    std::vector<uint8_t> b = good;
    // An all-zero MAC counts as no key, so these three entries may share it and are still found by
    // address.
    for (size_t i : {3, 4, 17})
        memset(b.data() + entry_at(i) + 60, 0, 6);
    auto t = load(b);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nlive, 40u);
    EXPECT_EQ(table_by_aip(*t, stream_entry(4).assignedIP)->assignedIP, stream_entry(4).assignedIP);
}

// A property's indexes are filled in the order of their cells, not of the entries: the
// refusal still names the first entry in the stream that repeats a key, among repeats
// spread over the whole index, and a good stream finds every entry by either key.
TEST(StateStream, LargeStreamNamesItsFirstRepeatAndFindsEveryEntry)
{
    StreamSpec s;
    s.entries = 20000;
    const std::vector<uint8_t> good = make_stream(s);
    auto entry_at = [](size_t i) { return 52 + i * 328; };
    // Every 97th entry from 5000 on repeats the MAC of the one 4000 before it, and every
    // 89th entry from 9000 on repeats an address: the first is entry 5000 or 9000.
    auto repeat_macs = [&](std::vector<uint8_t> &b) {
        for (size_t i = 5000; i < s.entries; i += 97)
            memcpy(b.data() + entry_at(i) + 60, b.data() + entry_at(i - 4000) + 60, 6);
    };
    auto repeat_aips = [&](std::vector<uint8_t> &b, size_t from) {
        for (size_t i = from; i < s.entries; i += 89)
            memcpy(b.data() + entry_at(i) + 72, b.data() + entry_at(i % 1000) + 72, 4);
    };
    expect_refused(good,
                   {
                       {"MACs repeated from entry 5000 on", repeat_macs, "entry 5000 "},
                       {"addresses repeated from entry 9000 on",
                        [&](auto &b) { repeat_aips(b, 9000); }, "entry 9000 "},
                       {"addresses before MACs",
                        [&](auto &b) {
                            repeat_macs(b);
                            repeat_aips(b, 4321);
                        },
                        "entry 4321 "},
                   },
                   64 * 1024);
    for (bool window : {false, true}) {
        auto t = load(good, nullptr, 64 * 1024, window);
        ASSERT_NE(t, nullptr);
        size_t found = 0;
        for (size_t i = 0; i < s.entries; i++) {
            KestRegStr e = stream_entry(i);
            const KestRegStr *byAip = table_by_aip(*t, e.assignedIP);
            found += byAip != nullptr && byAip == table_by_mac(*t, e.mac) &&
                     memcmp(byAip, &e, sizeof e) == 0;
        }
        EXPECT_EQ(found, s.entries) << "window " << window;
    }
}

TEST(StateStream, EmptySectionsGoStraightToEntries)
{
    StreamSpec s;
    s.entries = 2;
    auto bytes = make_stream(s);
    ASSERT_EQ(bytes.size(), 52u + 2 * 328u);
    auto t = load(bytes);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nlive, 2u);
    // A header alone is an empty table.
    auto h = load(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 52));
    // These 52 bytes are the shortest stream accepted; 51 are refused as a short header.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nlive, 0u);
}

TEST(StateStream, EntryWithAddressZeroEndsTheList)
{
    StreamSpec s;
    s.entries = 3;
    auto bytes = make_stream(s);
    // Zero the second entry's AIP: the third is not read.
    KestRegStr zero{};
    // The second entry starts at 52 + 328 = 380, again because the sections before the entries are
    // empty.
    memcpy(bytes.data() + 52 + 328, &zero, sizeof zero);
    for (bool window : {false, true}) {
        auto t = load(bytes, nullptr, 0, window);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->nlive, 1u);
        // Only the header and the first entry come back out, with no zero entry written to close
        // the list.
        EXPECT_EQ(stream_all(*t).size(), 52u + 328u);
    }
}

TEST(StateStream, RefusesBadStreamsWhole)
{
    StreamSpec base;
    base.ranges = {range(ip(10, 0, 0, 1), ip(10, 0, 0, 9)),
                   range(ip(10, 0, 1, 1), ip(10, 0, 1, 9))};
    base.entries = 3;
    const std::vector<uint8_t> good = make_stream(base);
    // The unspoiled stream has to load, or the refusals below would prove nothing about the
    // spoiling.
    ASSERT_NE(load(good), nullptr);

    // Pieces of 500 bytes are shorter than a 1088-byte range, so each range arrives over several
    // pieces.
    expect_refused(
        good,
        {
            {"empty", [](auto &b) { b.clear(); }, "short header"},
            {"short header", [](auto &b) { b.resize(51); }, "short header"},
            {"version 3",
             [](auto &b) {
                 auto h = header_of(b);
                 h.version = 3;
                 set_header(b, h);
             },
             "version 3"},
            {"version 5",
             [](auto &b) {
                 auto h = header_of(b);
                 h.version = 5;
                 set_header(b, h);
             },
             "version 5"},
            {"negative ranges",
             [](auto &b) {
                 auto h = header_of(b);
                 h.nranges = -1;
                 set_header(b, h);
             },
             "negative"},
            {"negative UIDs",
             [](auto &b) {
                 auto h = header_of(b);
                 h.nreservedUIDs = -5;
                 set_header(b, h);
             },
             "negative"},
            {"huge groups",
             [](auto &b) {
                 auto h = header_of(b);
                 // The reason is about size, not about the stream ending early, so the count
                 // itself has to be judged and not merely found to run out of bytes.
                 h.nvlangroups = 0x7fffffff;
                 set_header(b, h);
             },
             "larger"},
            {"more ranges than sent",
             [](auto &b) {
                 auto h = header_of(b);
                 // After the header come 2 * 1088 + 3 * 328 = 3160 bytes: two whole ranges and 984
                 // bytes of a third. No entry bytes are ever judged as a complete range, so the
                 // end of the stream is what gets reported.
                 h.nranges = 40;
                 set_header(b, h);
             },
             "ends inside"},
            {"cut in the ranges", [](auto &b) { b.resize(52 + 1088 + 500); },
             "ends inside the address ranges"},
            {"associated index = nranges",
             [](auto &b) {
                 KestAddrRangeStr r;
                 // The record is copied out, changed and copied back, because a position inside a
                 // byte vector need not be aligned for the struct.
                 memcpy(&r, b.data() + 52, sizeof r);
                 r.nassoc = 1;
                 // Two ranges allow indexes 0 and 1, so 2 is the first one out of bounds.
                 r.assoc[0] = 2;
                 memcpy(b.data() + 52, &r, sizeof r);
             },
             "associated range 2"},
            {"negative associated index",
             [](auto &b) {
                 KestAddrRangeStr r;
                 memcpy(&r, b.data() + 52, sizeof r);
                 r.nassoc = 1;
                 r.assoc[0] = -1;
                 memcpy(b.data() + 52, &r, sizeof r);
             },
             "associated range -1"},
            {"257 associated ranges",
             [](auto &b) {
                 KestAddrRangeStr r;
                 memcpy(&r, b.data() + 52, sizeof r);
                 r.nassoc = 257;
                 memcpy(b.data() + 52, &r, sizeof r);
             },
             "more than 256"},
            {"repeated address",
             [](auto &b) {
                 // Two ranges put the entries at 52 + 2176 = 2228. The second entry's address, at
                 // 2228 + 328 + 72 = 2628, is overwritten with the first one's.
                 size_t e = 52 + 2 * 1088;
                 memcpy(b.data() + e + 328 + 72, b.data() + e + 72, 4);
             },
             "repeats"},
            {"repeated MAC",
             [](auto &b) {
                 size_t e = 52 + 2 * 1088;
                 memcpy(b.data() + e + 328 + 60, b.data() + e + 60, 6);
             },
             "repeats"},
            {"last entry cut short", [](auto &b) { b.resize(b.size() - 100); }, "cut short"},
            {"garbage",
             [](auto &b) {
                 // The length stays the same, so the header is complete and the version is what
                 // the refusal must name, whatever the counts now hold.
                 for (size_t i = 0; i < b.size(); i++)
                     b[i] = uint8_t(i * 37 + 11);
             },
             "version"},
        },
        500);

    // Accepted edges: index nranges-1, and a final piece that leaves the AIP zero.
    std::vector<uint8_t> b = good;
    KestAddrRangeStr r;
    memcpy(&r, b.data() + 52, sizeof r);
    r.nassoc = 1;
    r.assoc[0] = 1;
    memcpy(b.data() + 52, &r, sizeof r);
    EXPECT_NE(load(b), nullptr);
    b = good;
    // This keeps 72 bytes of the last entry. Its address then counts as zero, which ends the list
    // and leaves two live entries. The case above that drops only 100 bytes keeps the address, and
    // so is refused as cut short.
    b.resize(b.size() - 328 + 72); // the last entry ends before its AIP
    for (bool window : {false, true}) {
        auto t = load(b, nullptr, 0, window);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->nlive, 2u);
    }
}

TEST(StateStream, GroupWithMoreThan1024VlansIsRefused)
{
    StreamSpec s;
    KestVlanRoamingGroupStr g{};
    g.groupId = 1;
    g.count = 1025;
    s.groups = {g};
    std::string err;
    EXPECT_EQ(load(make_stream(s), &err), nullptr);
    EXPECT_NE(err.find("1024"), std::string::npos) << err;
}

TEST(Table, KeysStayUniqueAndFindable)
{
    auto t = table_new();
    KestRegStr e{};
    e.assignedIP = ip(10, 0, 0, 1);
    mac_of(1, e.mac);
    ASSERT_NE(table_add(*t, e), nullptr);
    EXPECT_EQ(table_add(*t, e), nullptr) << "same keys";
    e.assignedIP = ip(10, 0, 0, 2);
    EXPECT_EQ(table_add(*t, e), nullptr) << "same MAC";
    mac_of(2, e.mac);
    e.assignedIP = ip(10, 0, 0, 1);
    EXPECT_EQ(table_add(*t, e), nullptr) << "same address";
    e.assignedIP = 0;
    EXPECT_EQ(table_add(*t, e), nullptr) << "address 0";
    e.assignedIP = ip(10, 0, 0, 2);
    // Both keys were part of refused adds just before: the address with a taken MAC, the MAC with
    // a taken address. This add succeeds only if a refused one leaves nothing behind in either
    // index.
    KestRegStr *second = table_add(*t, e);
    ASSERT_NE(second, nullptr);

    uint8_t m1[6];
    mac_of(1, m1);
    KestRegStr *first = table_by_mac(*t, m1);
    ASSERT_NE(first, nullptr);
    // A refused change must leave the entry under its old key; the next call then moves the same
    // entry from .1 to .3.
    EXPECT_EQ(table_set_aip(*t, first, ip(10, 0, 0, 2)), 0) << "taken";
    EXPECT_EQ(table_set_aip(*t, first, ip(10, 0, 0, 3)), 1);
    // The old address has to leave the index, while the entry itself stays in place: the same
    // pointer is found under the new address.
    EXPECT_EQ(table_by_aip(*t, ip(10, 0, 0, 1)), nullptr);
    EXPECT_EQ(table_by_aip(*t, ip(10, 0, 0, 3)), first);
    // e.mac still holds the MAC of the second entry, so it is taken.
    EXPECT_EQ(table_set_mac(*t, first, e.mac), 0) << "taken";
    uint8_t m9[6];
    mac_of(9, m9);
    EXPECT_EQ(table_set_mac(*t, first, m9), 1);
    EXPECT_EQ(table_by_mac(*t, m1), nullptr);
    EXPECT_EQ(table_by_mac(*t, m9), first);
    table_remove(*t, first);
    // Removal has to clear both indexes, and under the current keys, not those the entry was added
    // with.
    EXPECT_EQ(table_by_mac(*t, m9), nullptr);
    EXPECT_EQ(table_by_aip(*t, ip(10, 0, 0, 3)), nullptr);
    // The other entry keeps its address in memory when one is removed, so pointers to it stay
    // good.
    EXPECT_EQ(table_by_aip(*t, ip(10, 0, 0, 2)), second);
    EXPECT_EQ(t->nlive, 1u);
}

} // namespace

// A load after a large table was replaced receives into that table's slots: the state
// in force is the new stream's alone, never entries the old one left there, and the
// spare block goes back to the system once no load has taken it for a while.
TEST(StateStream, ALoadIntoTheSlotsOfAReplacedTableHoldsOnlyItsOwnEntries)
{
    StreamSpec big;
    big.ranges = {range(ip(10, 64, 0, 1), ip(10, 127, 255, 254))};
    big.entries = 30000;
    StreamSpec smaller = big;
    smaller.entries = 20000;
    std::vector<uint8_t> first = make_stream(big), second = make_stream(smaller);
    // Every entry of the second stream differs from the first's entry in the same slot.
    const size_t head = sizeof(KestDriverHeader) + sizeof(KestAddrRangeStr);
    for (size_t i = 0; i < smaller.entries; i++) {
        KestRegStr e;
        memcpy(&e, second.data() + head + i * sizeof e, sizeof e);
        e.bytesOut = 7 + i;
        std::string room = "moved " + std::to_string(i); // 20,000 at most: it fits
        memcpy(e.currRoom, room.c_str(), room.size() + 1);
        memcpy(second.data() + head + i * sizeof e, &e, sizeof e);
    }
    StreamSpec tiny = big;
    tiny.entries = 10;

    Driver d = driver_new();
    driver_load(d, load(first, nullptr, 4096, true));
    driver_load(d, load(make_stream(tiny), nullptr, 4096, true));
    ASSERT_GT(slots_spare_bytes(), 0u) << "the replaced table of 30,000 left its slots";
    for (size_t piece : {size_t(4096), size_t(333)}) {
        driver_load(d, load(second, nullptr, piece, true));
        EXPECT_EQ(d.table->nlive, smaller.entries);
        EXPECT_EQ(stream_all(*d.table), second) << "piece " << piece;

        for (size_t i = 0; i < smaller.entries; i += 997) {
            KestRegStr e = stream_entry(i);
            const KestRegStr *found = table_by_mac(*d.table, e.mac);
            ASSERT_NE(found, nullptr) << i;
            EXPECT_EQ(found->bytesOut, 7 + i);
        }
        driver_load(d, load(first, nullptr, 4096, true)); // its slots are the spare now
    }
    int64_t now = kest::wall_seconds();
    slots_expire_spare(now);
    EXPECT_GT(slots_spare_bytes(), 0u) << "kept while a next load may come";
    slots_expire_spare(now + SPARE_SECONDS);
    EXPECT_EQ(slots_spare_bytes(), 0u);
}
