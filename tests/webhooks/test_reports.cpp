// The bulk reports of the web hooks, against the driver stand-in: the health sections,
// the readable registration table and the raw entries a filter picks.
#include "tests/webhooks/test_reports_support.h"

#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

using namespace reptest;

namespace {

// Unlike a fixture that starts its driver in SetUp(), this one leaves it to the test to call
// start() with its own table. A test that never calls it sees how the hooks behave without a
// driver.
class Reports : public testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server drv;

    void SetUp() override
    {
        // Times in the reports are local: a fixed zone makes them known texts.
        setenv("TZ", "UTC", 1);
        // Makes the C library take over the new zone at once; localtime_r, for one, is not
        // required to look at TZ by itself.
        tzset();
    }
    // Has to come before the first request of a test that expects data.
    void start(const State &s) { drv = start_driver(sb, s); }
    void TearDown() override
    {
        // Without start() there is no process to check or stop, and the tests of a missing driver
        // end here.
        if (drv.pid > 0) {
            EXPECT_TRUE(drv.running()) << "the driver has died: " << drv.err();
            EXPECT_EQ(drv.stop(), 0);
        }
    }
};

// A property with one range and the entries given, with VLAN groups and reserved UIDs
// in front of the entries so that a report that does not skip them shows.
State property(std::vector<KestRegStr> entries)
{
    State s;
    s.ranges = {range(ip(10, 0, 0, 1), ip(10, 0, 0, 200)),
                range(ip(10, 1, 0, 0), ip(10, 1, 0, 255))};
    // Four group members and three UIDs precede the entries. The group numbers 7 and 9 and the
    // UIDs 5 to 7 are used again by the test with 300 entries.
    s.groups = {group(7, {100, 101, 102}), group(9, {200})};
    s.uids = {5, 6, 7};
    // The parameter is already a copy, so moving from it leaves the vector of the caller intact;
    // several tests compare the answers with that vector later.
    s.entries = std::move(entries);
    return s;
}

// Indexed by section code, in step with TITLES. The order inside a list is the order of the items
// in the packet, so a key added to a report must be inserted here at the same place.
const std::vector<std::string> SECTION_KEYS[5] = {
    {"TITLE", "TOTAL ENTRIES", "ENTRIES USED", "REGISTERED ENTRIES", "DHCP ENTRIES",
     "EXPIRED ENTRIES", "PAIR LOOKUPS", "SUCCESSFUL PAIR LOOKUPS", "AIP LOOKUPS",
     "SUCCESSFUL AIP LOOKUPS", "HASH POOL SIZE", "HASH POOL FREE", "HASH POOL EXPANSIONS",
     "HASH POOL EXPANSIONS OK"},
    {"TITLE", "REQUESTS", "EXPIRIES", "FAILED MATCHED"},
    {"TITLE", "FLAGS TEST", "MASK BUILD", "TEST FAILED", "TEST FAILED BIDIRECTIONAL",
     "TEST FAILED FORWARD", "TEST FAILED REVERSE", "TEST SUCCESS"},
    {"TITLE",
     "INPUT",
     "ARP",
     "ARP DISCARD",
     "ARP DISCARD NO IP",
     "ARP EQUAL",
     "ARP SANITY",
     "ARP SANITY ASSIGN",
     "ARP SANITY ASSIGN NO IP",
     "ARP SANITY DELETE",
     "ARP SUCCESSES",
     "IP",
     "IP ICMP",
     "IP TCP",
     "IP UDP",
     "IP DISCARD",
     "IP DISCARD NO IP",
     "IP EQUAL",
     "IP SANITY",
     "IP SANITY ASSIGN",
     "IP SANITY ASSIGN NO IP",
     "IP SANITY DELETE",
     "IP SUCCESS",
     "IP UNKNOWN",
     "SUCCESS",
     "UNKNOWN"},
    {"TITLE",
     "OUTPUT",
     "ARP",
     "ARP DISCARD",
     "ARP DISCARD NOT VALID",
     "ARP EQUAL",
     "ARP NULL",
     "ARP SANITY ASSIGN",
     "ARP SUCCESS ZERO",
     "IP",
     "IP ICMP",
     "IP TCP",
     "IP UDP",
     "IP DISCARD",
     "IP DISCARD NOT VALID",
     "IP EQUAL",
     "IP NULL",
     "IP SUCCESS",
     "IP SUCCESS ZERO",
     "IP UNKNOWN",
     "SUCCESS",
     "UNKNOWN"},
};
// The value of each section's first item. Since "ARP" and "IP" are keys in more than one section,
// the title is what tells the sections apart.
const char *const TITLES[5] = {"DRIVER", "ARP", "IPFW", "NAT INPUT", "NAT OUTPUT"};

// The section a health data packet holds, checked item by item; -1 when it is none.
int section_of(const gui_packet &p)
{
    const std::string text = text_of(p);
    // The item list of a report is closed by one '@'.
    EXPECT_EQ(text.back(), '@') << text;
    const auto items = pairs_of(text);
    // Finds the section by the value of the first item; whether that item's key is really TITLE is
    // checked in the loop below.
    for (int k = 0; k < 5; k++) {
        if (items.empty() || items[0].second != TITLES[k])
            continue;
        EXPECT_EQ(items.size(), SECTION_KEYS[k].size()) << text;
        // The count check above does not stop the function, so the loop is bounded by both lists
        // and stays inside the shorter one.
        for (size_t i = 0; i < items.size() && i < SECTION_KEYS[k].size(); i++) {
            EXPECT_EQ(items[i].first, SECTION_KEYS[k][i]) << text;
            // Every value after the title has to consist of digits and minus signs, which catches
            // text or a separator that slipped into a number.
            if (i > 0) {
                EXPECT_EQ(items[i].second.find_first_not_of("-0123456789"), std::string::npos)
                    << text;
            }
        }
        return k;
    }
    // The caller compares the result with codes from 0 to 4, so -1 fails there as well.
    ADD_FAILURE() << "no section: " << text;
    return -1;
}

// ---------------------------------------------------------------------- health

TEST_F(Reports, HealthSendsTheSectionsItsFieldsAskForNumberedFromZero)
{
    start(property({entry(ip(10, 0, 0, 5), 5), entry(ip(10, 0, 0, 6), 6)}));
    struct Case {
        const char *text;
        std::vector<int> sections;
    };
    // Field k asks for section k unless it is exactly ":-:". In the first text, fields 1 and 4 are
    // "x" and the others decline, so sections 1 and 4 come, numbered 0 and 1 without gaps.
    const Case cases[] = {
        {":-:DELIMxDELIM:-:DELIM:-:DELIMx", {1, 4}},
        {"xDELIMxDELIMxDELIMxDELIMx", {0, 1, 2, 3, 4}},
        {"aDELIMbDELIMc", {0, 1, 2}}, // three fields: sections 0 to 2 at most
        {"", {0}},                    // one empty field asks for the section
        {":-:", {}},                  // nothing asked: only the final reply
        {"DELIMDELIMDELIMDELIMDELIMextra", {0, 1, 2, 3, 4}}, // beyond the fifth: ignored
        {":-:DELIM:-:DELIM:-:DELIM:-:DELIM:-:", {}},
        {":-: DELIM:-:", {0}}, // only ":-:" exactly asks for nothing
    };
    Connection c;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        // All cases share one connection, so packets left unread after one answer would show up in
        // the next.
        const auto answer = c.ask(GET_HEALTH, tc.text);
        expect_numbered(answer, GUI_HEALTH_DATA);
        // One packet per section asked for, plus the final reply.
        ASSERT_EQ(answer.size(), tc.sections.size() + 1);
        for (size_t i = 0; i < tc.sections.size(); i++)
            EXPECT_EQ(section_of(answer[i]), tc.sections[i]);
        // The final reply has type 140 and no text, also when no section was asked for.
        EXPECT_EQ(kest::web::packet_type(answer.back()), 140u);
        EXPECT_EQ(text_of(answer.back()), "");
    }
}

TEST_F(Reports, HealthDriverSectionCountsTheTable)
{
    // Three entries stand beside four group members and three UIDs in the loaded state.
    start(property(
        {entry(ip(10, 0, 0, 5), 5), entry(ip(10, 0, 0, 6), 6), entry(ip(10, 0, 0, 7), 7)}));
    Connection c;
    const auto answer = c.ask(GET_HEALTH, "x");
    // The single field "x" asks for section 0 only: one data packet and the final reply.
    ASSERT_EQ(answer.size(), 2u);
    const auto items = pairs_of(text_of(answer[0]));
    ASSERT_GT(items.size(), 1u);
    // Item 0 is the title, so the first number is item 1. Three loaded entries must be counted as
    // 3.
    EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"TOTAL ENTRIES", "3"}));
}

TEST_F(Reports, HealthWithoutDriverFailsWithItsMessages)
{
    Connection c; // no driver runs
    // Section 0 is declined and section 1 asked for, so the failure comes from a section that is
    // really wanted.
    const auto answer = c.ask(GET_HEALTH, ":-:DELIMx");
    // The failure reply is the whole answer and takes number 0, with no data packet before it.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(kest::web::packet_type(answer[0]), GUI_REPLY_FAILED);
    EXPECT_EQ(kest::web::packet_number(answer[0]), 0u);
    // Both levels write to the log: the function that fills one section and the one that parses
    // the request.
    EXPECT_TRUE(sb.log_contains("(kestFillHealthStr) ERROR Getting Health Stats"));
    EXPECT_TRUE(sb.log_contains("(kestParseHealthStr) ERROR obtaining health information"));
}

TEST(HealthText, UnknownSectionCodeFails)
{
    kt::Sandbox sb;
    // The driver runs, so the failure below comes from the section code and not from a missing
    // driver.
    kt::Server drv = start_driver(sb, property({}));
    char text[GUI_UDATA_SIZE];
    // The codes run from 0 to 4, so 5 is the first one outside. It gives 0 and a log message,
    // while the last valid code gives 1.
    EXPECT_EQ(kestFillHealthStr(text, 5), 0);
    EXPECT_TRUE(sb.log_contains("(kestFillHealthStr) UNKNOWN CODE"));
    EXPECT_EQ(kestFillHealthStr(text, 4), 1);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It also fixes the raw layout: KEY=value, with DELIM between the items.
    EXPECT_EQ(std::string(text).rfind("TITLE=NAT OUTPUTDELIMOUTPUT=", 0), 0u) << text;
}

// ------------------------------------------------------------------ table reports

TEST_F(Reports, EmptyTableGivesOnlyAFinalReplyNumberedZero)
{
    // The groups and UIDs of property() are still loaded, so a report that took one of them for an
    // entry would send a data packet here.
    start(property({}));
    Connection c;
    // Each request type is paired with the type of its final reply.
    for (auto [type, success] :
         {std::pair{GET_DRIVER_DATA, 160u}, {GET_RAW_REGISTRATION_ENTRIES, 317u}}) {
        // For the raw report, 344 zero bytes are a filter that sets no condition. The text report
        // gets the same payload and must not be affected by it.
        const auto answer = c.ask(type, std::string(344, '\0'));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(kest::web::packet_type(answer[0]), success);
        EXPECT_EQ(kest::web::packet_number(answer[0]), 0u);
        EXPECT_EQ(kest::web::packet_more(answer[0]), 0u);
        EXPECT_EQ(text_of(answer[0]), "");
    }
}

TEST_F(Reports, EntryTextShowsEveryItemOfTheEntry)
{
    // The number fills the last three bytes of the MAC, which is expected as 02:00:00:0a:0b:0c.
    KestRegStr e = entry(ip(10, 0, 0, 9), 0x0a0b0c);
    snprintf(e.origRoom, sizeof e.origRoom, "%s", "Room 101");
    e.origPort = 12;
    snprintf(e.currRoom, sizeof e.currRoom, "%s", "Lobby");
    // Stored unsigned but shown signed: the report must say -3, not 4294967293.
    e.currPort = uint32_t(-3);
    e.origIP = ip(192, 168, 1, 9);
    // Flags are shown in decimal: 0x1004 is 4096 + 4 = 4100.
    e.flags = 0x1004;
    // In UTC, 1700000000 is 22:13:20 on 2023-11-14, so 200 seconds later is 22:16:40, and the
    // expiry set below falls one hour after that.
    e.registered = 1700000200;
    e.regExpires = 1700003800;
    e.lastUsedIP = ip(172, 16, 0, 1);
    // The largest 16-bit value shows that the VLAN is printed unsigned.
    e.vlan = 65535;
    e.counters[0] = 3;
    // This value is shown as a dash, which is why the expected text ends in "3/-".
    e.counters[1] = INT32_MIN;
    // Left with the defaults of entry(), to show how empty rooms and a time of zero are written.
    KestRegStr unregistered = entry(ip(10, 0, 0, 10), 0x0a0b0d);
    start(property({e, unregistered}));

    Connection c;
    const auto answer = c.ask(GET_DRIVER_DATA, "");
    expect_numbered(answer, GUI_DRIVER_DATA);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(text_of(answer[0]),
              "ORIGINAL ROOM=Room 101DELIMORIGINAL PORT=12DELIMCURRENT ROOM=LobbyDELIM"
              "CURRENT PORT=-3DELIMMAC ADDRESS=02:00:00:0a:0b:0cDELIM"
              "ORGINAL IP ADDRESS=192.168.1.9DELIMASSIGNED IP ADDRESS=10.0.0.9DELIMFLAGS=4100DELIM"
              "CREATED=2023-11-14T22:13:20+0000DELIMREGISTERED=2023-11-14T22:16:40+0000DELIM"
              "REG EXPIRES=2023-11-14T23:16:40+0000DELIMENTRY EXPIRES=2023-11-15T22:13:20+0000DELIM"
              "LAST USED=2023-11-14T22:15:00+0000DELIMLAST USED IP=172.16.0.1DELIM"
              "VLAN ID=65535DELIMCOUNTERS=3/-@");
    const auto items = pairs_of(text_of(answer[1]));
    // Sixteen items, from ORIGINAL ROOM to COUNTERS. The positions used below and in later tests
    // (0 room, 4 MAC, 6 assigned IP, 9 registered) depend on this order.
    ASSERT_EQ(items.size(), 16u);
    EXPECT_EQ(items[0].second, "0"); // empty rooms show "0"
    EXPECT_EQ(items[2].second, "0");
    // A time of 0 is not shown as a date in 1970 but in this fixed form.
    EXPECT_EQ(items[9], (std::pair<std::string, std::string>{"REGISTERED", "0/0/0,0:0:0"}));
    EXPECT_EQ(kest::web::packet_type(answer[2]), 160u);
}

TEST_F(Reports, RoomsWithoutTerminatorAreCutToTheirWidths)
{
    KestRegStr e = entry(ip(10, 0, 0, 9), 9);
    memset(e.origRoom, 'O', sizeof e.origRoom); // 32 characters, no NUL
    memset(e.currRoom, 'C', sizeof e.currRoom); // 20 characters, no NUL
    // Neighbouring fields hold text too, so that reading on past a room would show.
    e.origPort = 0x41414141;
    // Each port consists of four equal letters without a zero byte ('A' above, 'B' here), so a
    // read past the end of a room would not stop at the port but add its letters.
    e.currPort = 0x42424242;
    start(property({e}));
    Connection c;
    const auto answer = c.ask(GET_DRIVER_DATA, "");
    ASSERT_EQ(answer.size(), 2u);
    const auto items = pairs_of(text_of(answer[0]));
    ASSERT_EQ(items.size(), 16u);
    // The original room shows 30 of its 32 characters, the current room all 20.
    EXPECT_EQ(items[0].second, std::string(30, 'O'));
    EXPECT_EQ(items[2].second, std::string(20, 'C'));
}

// Every item at its longest form (full rooms without terminator, the widest numbers and
// addresses, times beyond four-digit years) still fits one packet; and since each entry
// is written where the one before it was, a shorter entry after it carries nothing of
// it: the bytes after every text are zeros.
TEST_F(Reports, TheLongestEntryFitsItsPacketAndLeavesNothingInTheNext)
{
    KestRegStr longest = entry(ip(255, 255, 255, 255), 0xffffff);
    memset(longest.origRoom, 'O', sizeof longest.origRoom);
    memset(longest.currRoom, 'C', sizeof longest.currRoom);
    memset(longest.mac, 0xff, sizeof longest.mac);
    // Shown signed, this is -2147483648, the longest form a 32-bit number can take with its eleven
    // characters.
    longest.origPort = longest.currPort = longest.flags = 0x80000000;
    longest.origIP = longest.lastUsedIP = ip(255, 255, 255, 255);
    const int64_t far = 400000000000LL; // the year 14645
    longest.created = longest.registered = longest.regExpires = longest.entryExpires =
        longest.lastUsed = far;
    longest.vlan = 65535;
    // INT32_MIN itself would be shown as a dash, so the next value is used; -2147483647 is just as
    // long.
    longest.counters[0] = longest.counters[1] = INT32_MIN + 1;
    std::vector<KestRegStr> entries;
    for (uint32_t i = 0; i < 8; i++) {
        // Even positions hold the longest entry and odd ones a short entry, four of each.
        KestRegStr e = i % 2 ? entry(ip(10, 0, 0, 1 + i), i) : longest;
        if (i % 2 == 0) {
            e.assignedIP = ip(10, 1, 0, 1 + i); // one entry per address and MAC
            e.mac[5] = uint8_t(0xf0 + i);
        }
        entries.push_back(e);
    }
    start(property(entries));

    char farText[32];
    const time_t farTime = time_t(far);
    tconvert(&farTime, farText);
    // A four-digit year gives 24 characters, as in 2023-11-14T22:13:20+0000; the fifth digit makes
    // 25. This confirms that the time really is longer than usual before the texts are built from
    // it.
    ASSERT_EQ(strlen(farText), 25u) << farText;
    std::string times;
    for (const char *key :
         {"CREATED=", "REGISTERED=", "REG EXPIRES=", "ENTRY EXPIRES=", "LAST USED="})
        times += std::string(key) + farText + "DELIM";

    Connection c;
    const auto answer = c.ask(GET_DRIVER_DATA, "");
    expect_numbered(answer, GUI_DRIVER_DATA);
    ASSERT_EQ(answer.size(), entries.size() + 1);
    // These counters prove at the end that the situation under test came up, because the driver
    // and not this test decides the order of the entries.
    size_t longTexts = 0, shortAfterLong = 0;
    bool lastWasLong = false;
    for (size_t i = 0; i + 1 < answer.size(); i++) {
        const std::string t = text_of(answer[i]);
        // Strictly less, so that at least one zero byte follows the text inside the payload.
        ASSERT_LT(t.size(), GUI_UDATA_SIZE);
        // Compares everything from the end of the text to the end of the payload with zeros, so a
        // single byte left by a longer entry is enough to fail.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(answer[i].udata) + t.size(),
                              GUI_UDATA_SIZE - t.size()),
                  std::string(GUI_UDATA_SIZE - t.size(), '\0'))
            << "packet " << i << " carries bytes after its text";
        const bool isLong = t.rfind("ORIGINAL ROOM=OOO", 0) == 0;
        if (isLong) {
            longTexts++;
            // Returns what stands between a key and the next DELIM. Only the last MAC byte and the
            // assigned address differ between the long entries, so they are taken from the text
            // itself and everything around them is compared literally.
            auto item = [&t](const std::string &key) {
                const std::string rest = t.substr(t.find(key) + key.size());
                return rest.substr(0, rest.find("DELIM"));
            };
            EXPECT_EQ(t, "ORIGINAL ROOM=" + std::string(30, 'O') +
                             "DELIMORIGINAL PORT=-2147483648DELIM"
                             "CURRENT ROOM=" +
                             std::string(20, 'C') +
                             "DELIMCURRENT PORT=-2147483648DELIM"
                             "MAC ADDRESS=ff:ff:ff:ff:ff:" +
                             item("MAC ADDRESS=ff:ff:ff:ff:ff:") +
                             "DELIMORGINAL IP ADDRESS=255.255.255.255DELIM"
                             "ASSIGNED IP ADDRESS=" +
                             item("ASSIGNED IP ADDRESS=") + "DELIMFLAGS=-2147483648DELIM" + times +
                             "LAST USED IP=255.255.255.255DELIMVLAN ID=65535DELIM"
                             "COUNTERS=-2147483647/-2147483647@");
        } else if (lastWasLong) {
            shortAfterLong++;
        }
        lastWasLong = isLong;
    }
    // All four long entries must have been recognised, otherwise the full comparison above was
    // skipped for some.
    EXPECT_EQ(longTexts, 4u);
    EXPECT_GT(shortAfterLong, 0u) << "no shorter entry came after a longer one";
}

TEST_F(Reports, BothTableReportsGiveTheSameEntriesPastGroupsAndUIDs)
{
    std::vector<KestRegStr> entries;
    for (uint32_t i = 0; i < 300; i++) {
        KestRegStr e = entry(ip(10, 0, 1 + i / 200, 1 + i % 200), 100 + i);
        snprintf(e.origRoom, sizeof e.origRoom, "room %u", i);
        // Refers to the groups and UIDs that property() loads: groups 9 and 7 alternate, and i % 3
        // + 5 runs through 5, 6 and 7.
        e.vlanGroup = i % 2 ? 7 : 9;
        e.uid = uint16_t(i % 3 + 5);
        entries.push_back(e);
    }
    start(property(entries));
    Connection c;
    const auto text = c.ask(GET_DRIVER_DATA, "");
    const auto raw = c.ask(GET_RAW_REGISTRATION_ENTRIES, std::string(344, '\0'));
    expect_numbered(text, GUI_DRIVER_DATA);
    expect_numbered(raw, GUI_RAW_ENTRY);
    ASSERT_EQ(text.size(), entries.size() + 1);
    ASSERT_EQ(raw.size(), entries.size() + 1);
    EXPECT_EQ(kest::web::packet_type(raw.back()), 317u);
    // The data packets take 0 to 299, so the final reply is number 300.
    EXPECT_EQ(kest::web::packet_number(raw.back()), uint32_t(entries.size()));

    // The driver keeps its own order; both reports show the same set, each once.
    std::set<std::string> fromText, fromRaw, loaded;
    // An entry is reduced to its MAC, address and room, the parts that both the text and the raw
    // record can supply.
    for (const auto &e : entries)
        loaded.insert(mac_text(e.mac) + " " + ip_text(e.assignedIP) + " " + e.origRoom);
    // The last packet is the final reply and holds no entry.
    for (size_t i = 0; i + 1 < text.size(); i++) {
        const auto items = pairs_of(text_of(text[i]));
        ASSERT_EQ(items.size(), 16u);
        fromText.insert(items[4].second + " " + items[6].second + " " + items[0].second);
    }
    for (size_t i = 0; i + 1 < raw.size(); i++) {
        KestRegStr e;
        memcpy(&e, raw[i].udata, sizeof e);
        fromRaw.insert(mac_text(e.mac) + " " + ip_text(e.assignedIP) + " " + e.origRoom);
    }
    // Together with the packet counts checked above this excludes repeats: 300 packets can only
    // yield 300 different strings if each entry came once.
    EXPECT_EQ(fromText, loaded);
    EXPECT_EQ(fromRaw, loaded);
}

TEST_F(Reports, TableReportsWithoutDriverFail)
{
    Connection c;
    // The conversions give the braced list one element type, which the range-based loop needs to
    // deduce it.
    for (uint32_t type : {uint32_t(GET_DRIVER_DATA), uint32_t(GET_RAW_REGISTRATION_ENTRIES)}) {
        const auto answer = c.ask(type, "");
        // No data packet and no success reply go before the failure, for either report.
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(kest::web::packet_type(answer[0]), GUI_REPLY_FAILED);
        EXPECT_EQ(kest::web::packet_number(answer[0]), 0u);
    }
}

// -------------------------------------------------------------------- raw filter

struct FilterCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each gets a
    // filter of zeros and sets only the conditions of its case.
    void (*set)(kest::RawEntriesFilter &f);
    std::vector<int> expected; // indices into FILTER_ENTRIES
};

// The table for the filter cases. The position of an entry is the index that the expected lists
// use, so a new entry belongs at the end.
std::vector<KestRegStr> filter_entries()
{
    std::vector<KestRegStr> v;
    auto add = [&](uint32_t aip, void (*more)(KestRegStr &)) {
        // The MAC number is the position plus one: entry 0 has mac_of(1), entry 2 has mac_of(3).
        KestRegStr e = entry(aip, uint32_t(v.size() + 1));
        if (more != nullptr)
            more(e);
        v.push_back(e);
    };
    add(ip(10, 1, 0, 0), nullptr);                                   // 0
    // The flags of entries 1 to 4 are 0x1004, 0x1000, 0x5004 and 0x4. A filter for 0x1004 must
    // take 1 and 3, where both bits are set, and leave 2 and 4, which have one each.
    add(ip(10, 1, 5, 6), [](KestRegStr &e) { e.flags = 0x1004; });   // 1
    add(ip(172, 10, 1, 9), [](KestRegStr &e) { e.flags = 0x1000; }); // 2: 10,1 in the middle
    add(ip(10, 2, 10, 1), [](KestRegStr &e) {                        // 3: 10,1 at the end
        e.flags = 0x5004;
        // Shares its first three bytes with entry 4, so a pattern of length 3 finds both and the
        // full address only one.
        const uint8_t rai[6] = {0xaa, 0xbb, 0xcc, 1, 2, 3};
        memcpy(e.raiMAC, rai, 6);
    });
    add(ip(10, 0, 1, 10), [](KestRegStr &e) { // 4: 1,10 is not 10,1
        e.flags = 0x4;
        const uint8_t rai[6] = {0xaa, 0xbb, 0xcc, 9, 9, 9};
        const uint8_t router[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        memcpy(e.raiMAC, rai, 6);
        memcpy(e.routerMAC, router, 6);
        snprintf(e.origRoom, sizeof e.origRoom, "%s", "Suite 4");
        e.uid = 42;
        // Shared with entry 5, so the VLAN alone finds two entries and only the UID above narrows
        // them to this one.
        e.vlan = 300;
    });
    add(ip(10, 0, 0, 20), [](KestRegStr &e) {       // 5
        memset(e.origRoom, 'R', sizeof e.origRoom); // no terminator
        // Has one bit more than the filter case asks for: 0x30 contains 0x10, which is enough for
        // a match.
        e.flags2 = 0x30;
        e.flags3 = 0x1;
        e.vlan = 300;
    });
    return v;
}

const FilterCase FILTER_CASES[] = {
    {"all zero reports every entry", [](kest::RawEntriesFilter &) {}, {0, 1, 2, 3, 4, 5}},
    {"address 10.1 with match length 2",
     [](kest::RawEntriesFilter &f) {
         f.entry.assignedIP = ip(10, 1, 0, 0);
         f.assignedIPLength = 2;
     },
     {0, 1, 2, 3}},
    {"address with match length 4 is the address itself",
     [](kest::RawEntriesFilter &f) {
         f.entry.assignedIP = ip(10, 1, 0, 0);
         f.assignedIPLength = 4;
     },
     {0}},
    {"address with match length 0 means 4",
     [](kest::RawEntriesFilter &f) { f.entry.assignedIP = ip(10, 1, 5, 6); },
     {1}},
    {"address with match length 1",
     [](kest::RawEntriesFilter &f) {
         // One byte, 172, is looked for in all four positions and occurs only in entry 2.
         f.entry.assignedIP = ip(172, 0, 0, 0);
         f.assignedIPLength = 1;
     },
     {2}},
    {"address with match length 5 matches nothing",
     [](kest::RawEntriesFilter &f) {
         // A pattern longer than the four bytes of an address is not shortened to 4, which would
         // have found entry 0.
         f.entry.assignedIP = ip(10, 1, 0, 0);
         f.assignedIPLength = 5;
     },
     {}},
    {"address with a negative match length matches nothing",
     [](kest::RawEntriesFilter &f) {
         f.entry.assignedIP = ip(10, 1, 0, 0);
         f.assignedIPLength = -1;
     },
     {}},
    {"lengths of conditions not set are no conditions",
     [](kest::RawEntriesFilter &f) {
         // The addresses stay zero, so these conditions are off and even lengths out of range must
         // not exclude an entry.
         f.assignedIPLength = INT32_MIN;
         f.macLength = 7;
         f.routerMACLength = -100;
         f.raiMACLength = INT32_MAX;
     },
     {0, 1, 2, 3, 4, 5}},
    {"RAI MAC only applies no router MAC condition",
     [](kest::RawEntriesFilter &f) {
         // The pattern is aa:bb:cc, shared by entries 3 and 4. Only entry 4 was given a router MAC
         // above, so a router condition applied by mistake could change the result.
         const uint8_t rai[6] = {0xaa, 0xbb, 0xcc};
         memcpy(f.entry.raiMAC, rai, 6);
         f.raiMACLength = 3;
     },
     {3, 4}},
    {"RAI MAC exact",
     [](kest::RawEntriesFilter &f) {
         // The length stays 0, which here means the whole address, so entry 3 with its different
         // last three bytes drops out.
         const uint8_t rai[6] = {0xaa, 0xbb, 0xcc, 9, 9, 9};
         memcpy(f.entry.raiMAC, rai, 6);
     },
     {4}},
    {"router MAC pattern in the middle",
     [](kest::RawEntriesFilter &f) {
         // The bytes 33:44 are the third and fourth of 11:22:33:44:55:66, so a comparison from the
         // start alone would miss them.
         const uint8_t router[6] = {0x33, 0x44};
         memcpy(f.entry.routerMAC, router, 6);
         f.routerMACLength = 2;
     },
     {4}},
    {"MAC with match length 7 reports nothing",
     [](kest::RawEntriesFilter &f) {
         // One more than the six bytes of a MAC; the MAC itself belongs to entry 0, so only the
         // length prevents a match.
         mac_of(1, f.entry.mac);
         f.macLength = 7;
     },
     {}},
    {"MAC with a huge match length reports nothing",
     [](kest::RawEntriesFilter &f) {
         mac_of(1, f.entry.mac);
         f.macLength = INT32_MAX;
     },
     {}},
    {"MAC exact", [](kest::RawEntriesFilter &f) { mac_of(3, f.entry.mac); }, {2}},
    {"MAC pattern of its first three bytes",
     [](kest::RawEntriesFilter &f) {
         // The pattern is 02:00:00, the beginning of every MAC that mac_of() makes for this table.
         mac_of(0, f.entry.mac);
         f.macLength = 3;
     },
     {0, 1, 2, 3, 4, 5}},
    {"flags 0x1004 reports only entries with both bits",
     [](kest::RawEntriesFilter &f) { f.entry.flags = 0x1004; },
     {1, 3}},
    {"all bits of flags2 and flags3",
     [](kest::RawEntriesFilter &f) {
         // The words are tested by their bits and both conditions apply; only entry 5 was given
         // them.
         f.entry.flags2 = 0x10;
         f.entry.flags3 = 0x1;
     },
     {5}},
    {"room text equality",
     [](kest::RawEntriesFilter &f) {
         snprintf(f.entry.origRoom, sizeof f.entry.origRoom, "%s", "Suite 4");
     },
     {4}},
    {"room text without terminator compares within its field",
     [](kest::RawEntriesFilter &f) { memset(f.entry.origRoom, 'R', sizeof f.entry.origRoom); },
     {5}},
    {"room text prefix is no match",
     [](kest::RawEntriesFilter &f) {
         // "Suite" is the beginning of "Suite 4" but not equal to it, and a room is compared as a
         // whole.
         snprintf(f.entry.origRoom, sizeof f.entry.origRoom, "%s", "Suite");
     },
     {}},
    {"equality of vlan and uid together",
     [](kest::RawEntriesFilter &f) {
         // The VLAN alone would give 4 and 5; the UID removes 5.
         f.entry.vlan = 300;
         f.entry.uid = 42;
     },
     {4}},
    {"equality of vlan", [](kest::RawEntriesFilter &f) { f.entry.vlan = 300; }, {4, 5}},
    {"equality of created", [](kest::RawEntriesFilter &f) { f.entry.created = 1700000001; }, {}},
};

TEST_F(Reports, RawFilterPicksTheEntriesItsConditionsName)
{
    const std::vector<KestRegStr> entries = filter_entries();
    start(property(entries));
    Connection c;
    for (const FilterCase &tc : FILTER_CASES) {
        SCOPED_TRACE(tc.name);
        kest::RawEntriesFilter f;
        // Clears the whole object including any padding, since its bytes are sent as they are and
        // an unset condition has to be zero.
        memset(&f, 0, sizeof f);
        tc.set(f);
        // The filter travels as raw bytes. The view gets an explicit length because a text would
        // end at the first zero byte.
        const auto answer = c.ask(GET_RAW_REGISTRATION_ENTRIES,
                                  std::string_view(reinterpret_cast<const char *>(&f), sizeof f));
        expect_numbered(answer, GUI_RAW_ENTRY);
        EXPECT_EQ(kest::web::packet_type(answer.back()), 317u);
        std::set<int> got;
        for (size_t i = 0; i + 1 < answer.size(); i++) {
            KestRegStr e;
            memcpy(&e, answer[i].udata, sizeof e);
            // Finds the index of the entry again by its MAC, which is different for every entry of
            // this table.
            for (size_t k = 0; k < entries.size(); k++)
                if (memcmp(entries[k].mac, e.mac, 6) == 0)
                    got.insert(int(k));
        }
        EXPECT_EQ(got, std::set<int>(tc.expected.begin(), tc.expected.end()));
        // The set would hide an entry sent twice; the packet count does not.
        EXPECT_EQ(answer.size(), tc.expected.size() + 1);
    }
}

TEST_F(Reports, RawEntriesCarryTheRecordAsTheDriverHasIt)
{
    KestRegStr e = entry(ip(10, 0, 0, 9), 9);
    // These values and the MAC below have no item in the readable report, so only the raw record
    // can show that they arrive unchanged.
    e.bytesIn = 123456789;
    e.nipStart = 1700000000;
    const uint8_t conc[6] = {1, 2, 3, 4, 5, 6};
    memcpy(e.authConcMAC, conc, 6);
    start(property({e}));
    Connection c;
    const auto answer = c.ask(GET_RAW_REGISTRATION_ENTRIES, std::string(344, '\0'));
    ASSERT_EQ(answer.size(), 2u);
    KestRegStr got;
    memcpy(&got, answer[0].udata, sizeof got);
    EXPECT_EQ(got.bytesIn, e.bytesIn);
    EXPECT_EQ(got.nipStart, e.nipStart);
    EXPECT_EQ(memcmp(got.authConcMAC, conc, 6), 0);
    EXPECT_EQ(mac_text(got.mac), mac_text(e.mac));
    // Nothing but the record travels: the rest of the payload is zero.
    for (size_t i = sizeof(KestRegStr); i < GUI_UDATA_SIZE; i++)
        ASSERT_EQ(answer[0].udata[i], 0) << "byte " << i;
}

// Filters of any bytes: every answer is a well-numbered run of entries of the table.
TEST_F(Reports, RawFiltersOfAnyBytesAreAnsweredWithEntriesOfTheTable)
{
    const std::vector<KestRegStr> entries = filter_entries();
    start(property(entries));
    const unsigned seed = std::random_device{}();
    // The seed changes from run to run and is printed with a failure; putting that number in place
    // of random_device repeats the same filters.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Connection c;
    // All rounds use the same driver and connection, so a filter that harms either is noticed in a
    // later round or in TearDown().
    for (int round = 0; round < 200; round++) {
        std::string filter(GUI_UDATA_SIZE, '\0');
        // Mostly zero filters with a few random bytes, so that some still match.
        const int n = int(rng() % 12);
        // Sets up to 11 random bytes within the first 344, the part that the filters above occupy.
        // With n = 0 the filter stays zero and reports the whole table.
        for (int i = 0; i < n; i++)
            filter[rng() % 344] = char(rng());
        // Every tenth round, starting with the first, fills the entire payload with random bytes,
        // also beyond the filter.
        if (round % 10 == 0)
            for (auto &ch : filter)
                ch = char(rng());
        const auto answer = c.ask(GET_RAW_REGISTRATION_ENTRIES, filter);
        expect_numbered(answer, GUI_RAW_ENTRY);
        ASSERT_EQ(kest::web::packet_type(answer.back()), 317u);
        // At most one packet per entry and the final reply; how many entries match is left open,
        // because the filter is random.
        ASSERT_LE(answer.size(), entries.size() + 1);
        for (size_t i = 0; i + 1 < answer.size(); i++) {
            bool known = false;
            // Compares the complete record with the loaded ones, so an entry that was altered or
            // mixed from two others does not count as known.
            for (const auto &e : entries)
                known = known || memcmp(answer[i].udata, &e, sizeof e) == 0;
            EXPECT_TRUE(known) << "packet " << i << " is no entry of the table";
        }
    }
}

} // namespace
