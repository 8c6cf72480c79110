// The console's table on its own: entry texts as the daemon writes them
// (kestFormatDriverEntry, the report's own writer) read back, and the views of a snapshot.
#include "kesweb/kesweb.h"
#include "platform/kestutil/kestutil.h"
#include "webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

namespace {

using namespace kest::console;

KestRegStr make_entry(const char *room, uint8_t last, uint32_t flags = KEST_FLAG_REGISTERED)
{
    KestRegStr e{};
    snprintf(e.origRoom, sizeof e.origRoom, "%s", room);
    snprintf(e.currRoom, sizeof e.currRoom, "%s", room);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0x0a, last};
    memcpy(e.mac, mac, 6);
    e.assignedIP = kest::ipv4(10, 0, 0, last);
    e.origIP = kest::ipv4(192, 168, 1, last);
    e.flags = flags;
    e.origPort = 3;
    e.currPort = 4;
    e.vlan = 12;
    e.created = 1700000000;
    // The & binds tighter than the ?:, so the time is set when the registered bit is on and is 0
    // otherwise.
    e.registered = flags & KEST_FLAG_REGISTERED ? 1700000100 : 0;
    // Later than the 1800000000 the tests pass as snapshot time, so an entry is unexpired unless a
    // test lowers this.
    e.regExpires = 1900000000;
    e.lastUsed = 1700000200;
    e.counters[0] = 5;
    // An unset counter is written as "-", which gives the "5/-" expected below.
    e.counters[1] = KEST_COUNTER_NONE;
    return e;
}

// The formatter's return value is used as the text's length, so it has to lie between 0 and the
// buffer size. Building from a length also keeps whatever bytes a room holds.
std::string text_of(const KestRegStr &e)
{
    char buf[GUI_UDATA_SIZE];
    const int n = kestFormatDriverEntry(&e, buf, sizeof buf);
    return std::string(buf, size_t(n));
}

// entry_json() appends the members without braces, so they are added here. parse() throws on
// malformed JSON or invalid UTF-8, so each use also checks that the output is well formed.
nlohmann::json json_of(const Snapshot &s, uint32_t row)
{
    std::string out = "{";
    entry_json(s, snapshot_entry(s, row), 0, out);
    out += "}";
    return nlohmann::json::parse(out);
}

TEST(TableReading, AnEntryTextReadsBackToTheDriversValues)
{
    // Bit 31 is set on purpose: held in a signed 32-bit number the flags would come out negative.
    // KEST_FLAG_STANDARD adds no state, so "registered" stays the single one expected.
    const KestRegStr e =
        make_entry("room 1", 7, KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD | 0x80000000u);
    const std::vector<std::string> texts{text_of(e)};
    SnapshotPtr s = snapshot_of(texts, 1800000000);
    ASSERT_EQ(snapshot_size(*s), 1u);
    EXPECT_EQ(snapshot_unreadable(*s), 0u);
    const nlohmann::json j = json_of(*s, 0);
    EXPECT_EQ(j["origRoom"], "room 1");
    EXPECT_EQ(j["mac"], "02:00:00:00:0a:07");
    EXPECT_EQ(j["assignedIP"], "10.0.0.7");
    EXPECT_EQ(j["origIP"], "192.168.1.7");
    EXPECT_EQ(j["flags"], KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD | 0x80000000u)
        << "flags above 2^31 stay unsigned";
    EXPECT_EQ(j["created"], e.created);
    EXPECT_EQ(j["registered"], e.registered);
    EXPECT_EQ(j["regExpires"], e.regExpires);
    EXPECT_EQ(j["lastUsed"], e.lastUsed);
    EXPECT_EQ(j["origPort"], 3);
    EXPECT_EQ(j["currPort"], 4);
    EXPECT_EQ(j["vlan"], 12);
    EXPECT_EQ(j["counters"], "5/-");
    EXPECT_EQ(j["states"], nlohmann::json::array({"registered"}));
}

TEST(TableReading, AnUnregisteredEntryHasNoRegistrationTime)
{
    // Flags of 0 make make_entry() leave the registration time at 0, and no state applies.
    const std::vector<std::string> texts{text_of(make_entry("9", 1, 0))};
    SnapshotPtr s = snapshot_of(texts, 1800000000);
    ASSERT_EQ(snapshot_size(*s), 1u);
    EXPECT_EQ(json_of(*s, 0)["registered"], 0);
    EXPECT_TRUE(json_of(*s, 0)["states"].empty());
}

TEST(TableReading, ARoomHoldingTheSeparatorOrAnyBytesIsReadWholeAndWrittenAsValidJson)
{
    // \xC4 starts a two-byte UTF-8 sequence but a space follows, so that byte alone comes back as
    // U+FFFD (EF BF BD). \xC3\xA9 is a whole sequence and is kept, as are the control bytes \x01
    // and \x7f.
    const std::vector<std::string> texts{text_of(make_entry("aDELIMb=c", 1)),
                                         text_of(make_entry("Zimmer \xC4 \x01", 2)),
                                         text_of(make_entry("caf\xC3\xA9 \x7f", 3))};
    SnapshotPtr s = snapshot_of(texts, 1800000000);
    ASSERT_EQ(snapshot_size(*s), 3u);
    EXPECT_EQ(json_of(*s, 0)["origRoom"], "aDELIMb=c");
    EXPECT_EQ(json_of(*s, 1)["origRoom"], "Zimmer \xEF\xBF\xBD \x01");
    EXPECT_EQ(json_of(*s, 2)["origRoom"], "caf\xC3\xA9 \x7f");
    std::string raw;
    // The two bytes C2 85 are the one character U+0085, so they become one escape, not two.
    append_json_string(raw, "a\x7f\xC2\x85");
    EXPECT_EQ(raw, "\"a\\u007f\\u0085\"") << "DEL and C1 controls are escaped";
}

TEST(TableReading, TextsThatAreNoEntryAreCountedNotKept)
{
    std::string cut = text_of(make_entry("1", 1));
    cut.resize(cut.size() / 2);
    std::string bad_mac = text_of(make_entry("1", 2));
    // "MAC ADDRESS=" is 12 characters long, so this overwrites the first two MAC digits. The text
    // keeps its length and differs from a good one in nothing but the MAC.
    bad_mac.replace(bad_mac.find("MAC ADDRESS=") + 12, 2, "zz");
    const std::vector<std::string> texts{cut, "", "TITLE=DRIVER@", bad_mac,
                                         text_of(make_entry("2", 3))};
    SnapshotPtr s = snapshot_of(texts, 1800000000);
    EXPECT_EQ(snapshot_size(*s), 1u);
    // The half text, the empty one, the title alone and the one with the bad MAC; the fifth is the
    // entry kept.
    EXPECT_EQ(snapshot_unreadable(*s), 4u);
}

// The snapshot holds 40 entries: one for each of 30 rooms, then two more guests for each of rooms
// 1 to 5. The totals, pages and state counts in the tests below follow from these numbers, so a
// change here shifts them all.
class Views : public ::testing::Test {
  protected:
    SnapshotPtr s;
    void SetUp() override
    {
        std::vector<std::string> texts;
        // Rooms 1..30, three guests in each of rooms 1..5.
        for (int i = 1; i <= 30; ++i) {
            KestRegStr e = make_entry(("room " + std::to_string(i)).c_str(), uint8_t(i));
            // The registered flag stays on, so this entry counts both as registered and as
            // blocked.
            if (i == 2)
                e.flags |= KEST_FLAG_BLOCKED;
            // Just the first guest of room 3 expires; the two added later keep the far expiry.
            if (i == 3)
                e.regExpires = 1700000500; // past the snapshot's time
            texts.push_back(text_of(e));
        }
        // The last octets run from 110 and 111 for room 1 to 150 and 151 for room 5. They fit in a
        // byte and meet none of the 1 to 30 used above.
        for (int i = 1; i <= 5; ++i)
            for (int k = 0; k < 2; ++k)
                texts.push_back(text_of(
                    make_entry(("room " + std::to_string(i)).c_str(), uint8_t(100 + i * 10 + k))));
        s = snapshot_of(texts, 1800000000);
    }
    std::vector<std::string> rooms(const Query &q)
    {
        // rows holds the entries of the requested page, while total counts the matches over all
        // pages.
        const Page p = run_query(*s, q, 0);
        std::vector<std::string> out;
        for (uint32_t row : p.rows)
            out.push_back(json_of(*s, row)["origRoom"]);
        return out;
    }
};

TEST_F(Views, PagesSliceTheViewInNaturalRoomOrder)
{
    Query q;
    q.per_page = 4;
    EXPECT_EQ(rooms(q), (std::vector<std::string>{"room 1", "room 1", "room 1", "room 2"}));
    // 40 entries at 4 a page make 10 full pages, the last one holding rooms 27 to 30. Plain text
    // order would have put "room 10" before "room 2". A page past the end is empty, not an error.
    q.page = 10;
    EXPECT_EQ(run_query(*s, q, 0).total, 40u);
    EXPECT_EQ(rooms(q), (std::vector<std::string>{"room 27", "room 28", "room 29", "room 30"}));
    q.page = 11;
    EXPECT_TRUE(rooms(q).empty());
}

TEST_F(Views, ARoomSearchFindsEveryRoomHoldingThePartAndEveryGuestInIt)
{
    Query q;
    q.field = "room";
    q.per_page = 100;
    q.q = "room 2";
    EXPECT_EQ(run_query(*s, q, 0).total, 3u + 10u) << "room 2 (three guests), room 20 to 29";
    // Letter case is ignored and the part may start inside a word: "m 3" is in "room 3" and "room
    // 30" but not in "room 13".
    q.q = "M 3";
    EXPECT_EQ(rooms(q), (std::vector<std::string>{"room 3", "room 3", "room 3", "room 30"}));
    // The state filter narrows the text search: of the three guests in room 3 one is expired, and
    // the blocked guest is in room 2.
    q.q = "room 3";
    q.states = STATE_EXPIRED;
    EXPECT_EQ(rooms(q), (std::vector<std::string>{"room 3"}));
    q.states = STATE_BLOCKED;
    EXPECT_TRUE(rooms(q).empty());
}

TEST_F(Views, AMacOrAddressSearchStaysWithinEachEntrysText)
{
    Query q;
    q.field = "mac";
    // 30 is 0x1e, so this entry's MAC ends in 0a:1e.
    q.q = "0a:1e"; // entry 30
    EXPECT_EQ(rooms(q), (std::vector<std::string>{"room 30"}));
    q.q = "1e:02"; // would only match across two entries' texts
    EXPECT_TRUE(rooms(q).empty());
    q.field = "ip";
    q.q = "10.0.0.2";
    EXPECT_EQ(run_query(*s, q, 0).total, 11u) << "10.0.0.2 and 10.0.0.20 to 29";
    q.field = "any";
    q.q = "ROOM 30";
    EXPECT_EQ(rooms(q), (std::vector<std::string>{"room 30"}));
}

TEST_F(Views, SortingByAColumnAndTurningItRound)
{
    Query q;
    q.sort = "mac";
    q.descending = true;
    q.per_page = 2;
    const Page p = run_query(*s, q, 0);
    // The highest last octets are 151 (0x97) and 150 (0x96), both guests of room 5.
    EXPECT_EQ(json_of(*s, p.rows[0])["mac"], "02:00:00:00:0a:97");
    EXPECT_EQ(json_of(*s, p.rows[1])["mac"], "02:00:00:00:0a:96");
    EXPECT_TRUE(sortable("regExpires"));
    EXPECT_FALSE(sortable("password"));
}

TEST_F(Views, StateCountsAreThoseOfTheSnapshotsTime)
{
    const auto n = snapshot_state_counts(*s, 0);
    // 40 entries less the expired one; the blocked entry is still among them.
    EXPECT_EQ(n[0], 39u); // registered, not expired
    EXPECT_EQ(n[1], 1u);  // expired
    EXPECT_EQ(n[2], 1u);  // blocked
    EXPECT_EQ(n[3], 0u);
}

TEST_F(Views, TheCsvHasAHeaderAndOneLinePerEntry)
{
    Query q;
    q.field = "room";
    // Matches the three guests of room 1 and rooms 10 to 19, 13 entries, so the CSV has 14 lines.
    q.q = "room 1";
    const Page p = run_query(*s, q, 0, true);
    const std::string csv = rows_csv(*s, p.rows, 0);
    size_t lines = 0;
    for (char c : csv)
        lines += c == '\n';
    // The lines are held against total, so p.rows has to carry every match and not one page of
    // them.
    EXPECT_EQ(lines, 1 + p.total);
    // rfind() with position 0 can match nowhere but at the start, so this tests that the CSV
    // begins with the header.
    EXPECT_EQ(
        csv.rfind(
            "origRoom,origPort,currRoom,currPort,mac,origIP,assignedIP,flags,created,registered,",
            0),
        0u);
}

} // namespace
