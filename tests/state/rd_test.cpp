// statedump: the text form of binary state streams, its order and its refusals.
#include "state/state.h"
#include "state_fixture.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how a binary state stream becomes text. Many tests build an st::State, turn it into bytes
// with st::stream, pass them here to run statedump on standard input, and then pick the output
// apart with lines, entry_lines, columns and range_line. Tests of the status line and of failing
// streams call kest_read_and_convert_binary_state in this process instead, because they need their
// own FILE objects. The child runs with TZ set to UTC, since the expected times all end in +0000.
kt::RunResult dump(const std::string &stream)
{
    kt::RunOptions o;
    o.input = stream;
    o.env = {{"TZ", "UTC"}};
    return kt::run({kt::bin("statedump")}, o);
}

// Splits at newlines and keeps what follows the last one, even when that is empty: "a\nb\n" gives
// "a", "b" and "", and an empty text gives one empty string. The result therefore has at least one
// element, which entry_lines relies on.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The lines after the entry column line (the last one is empty: every entry line ends
// in a newline).
std::vector<std::string> entry_lines(const std::string &text)
{
    size_t at = text.find("AUTH CONC PORT#\n");
    EXPECT_NE(at, std::string::npos) << text;
    // 16 is the length of the searched text with its newline, so the rest starts at the first
    // entry line.
    auto all = lines(text.substr(at + 16));
    all.pop_back();
    return all;
}

// Splits at single tabs and keeps empty fields, so "a\t\tb" gives three columns. Tests address
// columns by fixed index, and dropping an empty one, such as the device text of an unknown device
// type, would shift those after it. Column headings can hold double tabs, so their tabs do not
// give these indexes.
std::vector<std::string> columns(const std::string &line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            return out;
        at = tab + 1;
    }
}

// The line of range i.
std::string range_line(const std::string &text, int i)
{
    auto all = lines(text);
    // The column line is recognised by its start alone. Range i, counted from 0, is i + 1 lines
    // below it. The index must be lower than the number of ranges, because with no ranges the next
    // line is already the "# VLAN ROAMING GROUPS" heading.
    for (size_t k = 0; k < all.size(); ++k)
        if (all[k].rfind("# RANGE ID", 0) == 0)
            return all.at(k + 1 + static_cast<size_t>(i));
    ADD_FAILURE() << "no range column line in\n" << text;
    return {};
}

// The complete text for a state with nothing but a header: twelve value lines, then the headings
// that are written even when their sections are empty. The first nine values are those of
// st::header(), so a change there must be repeated here; the last three are the section counts,
// all 0.
const char HEADER_ONLY_TEXT[] =
    "version:\t4\npurgetm:\t300\nexpmode:\t2\nexpires:\t86400\ntdgrace:\t15\nunreg dhcp "
    "lease:\t120\n"
    "reg dhcp lease:\t3600\nemailsperreg:\t3\nunregonvlanchange:\t1\nnranges:\t0\nnvlangroups:\t0\n"
    "nreservedUIDs:\t0\n# IP RANGES\t\t#\n"
    "# RANGE ID     START    END             TYPE    DEVICE TYPE             UNREG LEASE\t"
    "UNREG LEASE SPREAD\tREG LEASE\tREG LEASE SPREAD\tROUTER MAC              VLAN\t"
    "INTERFACE IP/BITS\tSTATE    ORIGIN   MAC RANGE\t ASSOCIATED RANGES #\n"
    "# VLAN ROAMING GROUPS\n# GROUP ID\tMEMBER VLANS\n# RESERVED UIDS\n"
    "# MAC ADDRESS\tROUTER MAC\tRAI MAC\tORIG IP\t\tAIP\t\tIIP\t\tO_ROOM\tO_PORT\tC_ROOM\t"
    "C_PORT\tFLAGS\tFLAGS2\tFLAGS3\tCREATED\t\t\tREGISTERED\tREG EXPIRES\t\tENTRY EXPIRES\t\t"
    "LAST USED\t\tBYTES_IN(LOG)\tBYTES_OUT(LOG)\tPKTS_IN(LOG)\tPKTS_OUT(LOG)\tVLAN\tREGVLAN\t"
    "VLANGROUP\tCOUNTERS\tUID(QID)\tPREDECESSOR AIP\tSUCCESSOR AIP\tNIP\tNIP PRI\tNIP START\t"
    "NIP DUR\tAUTH AIP\tAUTH FIP\tAUTH CONCIP\tAUTH CONC MAC\tAUTH CONC PORT#\n";

// Ranges with and without associated ranges and an unnamed device type, groups, UIDs
// and entries in both orders.
st::State basic_state()
{
    st::State s;
    s.header = st::header();
    s.ranges.push_back(st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255)));
    // The associated ranges are indexes into the list of ranges. This one names an earlier range
    // and a later one, so index 2 is valid only while the state holds at least three ranges.
    auto r1 = st::range(st::ip(10, 1, 0, 0), st::ip(10, 1, 3, 255), {0, 2});
    r1.type = 3;
    // Device type 9 has no name, so its column is written empty.
    r1.deviceType = 9;
    r1.state = 0;
    r1.origin = 1;
    s.ranges.push_back(r1);
    auto r2 = st::range(st::ip(172, 16, 0, 0), st::ip(172, 16, 255, 255), {1});
    r2.type = 1;
    r2.deviceType = 4;
    s.ranges.push_back(r2);
    s.groups.push_back(st::group(3, {101, 102, 4094}));
    // The group without members, like the UIDs and range 1, is looked up in the golden text by
    // WriteThatFailsIsReportedWithItsMessage. Changing this state means changing the golden file
    // and possibly those search texts.
    s.groups.push_back(st::group(8, {}));
    s.uids = {12, 13};
    // The flags decide the order in the text: the entry with 0x40 is written at once and the other
    // two in reverse, so the addresses come out as .10, .12, .11.
    s.entries.push_back(st::entry(st::ip(10, 0, 0, 10), 0x40, 1));
    s.entries.push_back(st::entry(st::ip(10, 0, 0, 11), 0x4, 2));
    auto e3 = st::entry(st::ip(10, 0, 0, 12), 0x1004, 3);
    // An empty room name is written as "0", and a counter of KEST_COUNTER_NONE as "-".
    e3.origRoom[0] = '\0';
    e3.counters[0] = KEST_COUNTER_NONE;
    e3.counters[1] = KEST_COUNTER_NONE;
    s.entries.push_back(e3);
    return s;
}

TEST(Statedump, BasicStateMatchesGoldenText)
{
    kt::Sandbox sb;
    auto r = dump(st::stream(basic_state()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kt::read_file(kt::source_path("tests/state/golden/basic.txt")));
}

// The stream ends right after the header. With all counts 0 this is a valid state with an empty
// entry list, not a cut stream.
TEST(Statedump, HeaderOnlyStreamYieldsHeaderAndSixCommentLines)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    auto r = dump(st::stream(s));
    ASSERT_EQ(r.status, 0) << r.err;
    // Written to standard output: no status line, the version line first.
    EXPECT_EQ(r.out, HEADER_ONLY_TEXT);
}

TEST(Statedump, FileOutputCarriesStatusLineCompletedAtTheEnd)
{
    kt::Sandbox sb;
    // The conversion runs in this process here, so the time zone has to be set for the process
    // itself, and tzset makes the C library take it up.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string bytes = st::stream(basic_state());
    FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
    FILE *out = tmpfile();
    ASSERT_TRUE(in && out);
    // The result is read back through a second descriptor for the same temporary file, so the
    // check does not depend on out still being open after the call.
    int fd = dup(fileno(out));
    EXPECT_EQ(kest_read_and_convert_binary_state(in, out), 1);
    fclose(in);
    std::string text;
    char buf[4096];
    // A duplicated descriptor shares its file offset with the original, so it has to be moved back
    // to the start before reading.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // The status line goes out first with 0 and is overwritten with 1 once the text is complete.
    // Both forms are 17 bytes long, so the text after it stays in place. The rest equals what
    // statedump writes to standard output.
    EXPECT_EQ(text, "Backup Status:\t1\n" +
                        kt::read_file(kt::source_path("tests/state/golden/basic.txt")));
}

TEST(Statedump, RefusesEveryVersionButFour)
{
    struct Case {
        int32_t version;
        int status;
    };
    // The versions on both sides of 4 are tried, as well as 0 and the negated value, which a check
    // of the magnitude alone would let through.
    for (Case c : {Case{3, 1}, Case{5, 1}, Case{0, 1}, Case{-4, 1}, Case{4, 0}}) {
        // The accepted version comes last and must leave no INVALID VERSION line, so the log of
        // the earlier refusals must not carry over; a new sandbox is made for every case.
        kt::Sandbox sb;
        st::State s;
        s.header = st::header();
        s.header.version = c.version;
        auto r = dump(st::stream(s));
        EXPECT_EQ(r.status, c.status) << "version " << c.version;
        EXPECT_EQ(sb.log_contains("(kestBackup) INVALID VERSION"), c.version != 4) << c.version;
        if (c.version != 4) {
            // The version is checked before any text is written, so a refused stream leaves
            // standard output empty.
            EXPECT_EQ(r.out, "") << c.version;
        }
    }
}

TEST(Statedump, PermanentEntriesComeAtOnceAndTheOthersLastInFirstOut)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    // A (0x40), B (0), C (0x41), D (0) in stream order.
    s.entries = {st::entry(st::ip(10, 9, 0, 1), 0x40), st::entry(st::ip(10, 9, 0, 2), 0),
                 st::entry(st::ip(10, 9, 0, 3), 0x41), st::entry(st::ip(10, 9, 0, 4), 0)};
    auto r = dump(st::stream(s));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> aips;
    for (const auto &l : entry_lines(r.out))
        aips.push_back(columns(l).at(4));
    // A and C carry the bit 0x40 and keep their stream order. B and D are held back and come out
    // newest first. C has 0x41, which shows that the bit is tested and not the whole value.
    EXPECT_EQ(aips, (std::vector<std::string>{"10.9.0.1", "10.9.0.3", "10.9.0.4", "10.9.0.2"}));
}

TEST(Statedump, EntryListEndsAtZeroAddressOrEndOfInput)
{
    st::State s;
    s.header = st::header();
    // The entry with address 0 ends the list, so the valid entry behind it must not appear.
    s.entries = {st::entry(st::ip(10, 9, 0, 1)), st::entry(0), st::entry(st::ip(10, 9, 0, 3))};
    const std::string with_zero = st::stream(s);
    s.entries = {st::entry(st::ip(10, 9, 0, 1)), st::entry(st::ip(10, 9, 0, 2))};
    const std::string two = st::stream(s);
    struct Case {
        const char *name;
        std::string stream;
        std::vector<std::string> aips;
    };
    const Case cases[] = {
        {"AIP 0 in the middle", with_zero, {"10.9.0.1"}},
        {"cut after the AIP of the last entry",
         two.substr(0, two.size() - 328 + 76),
         {"10.9.0.2", "10.9.0.1"}},
        {"cut before the AIP of the last entry",
         two.substr(0, two.size() - 328 + 72),
         {"10.9.0.1"}},
        // Its missing bytes are zero, so the two low bytes read make a non-zero AIP.
        {"cut inside the AIP of the last entry",
         two.substr(0, two.size() - 328 + 74),
         {"0.0.0.2", "10.9.0.1"}},
        {"EOW marker after the entries",
         two + std::string(KEST_EOW_MARKER, KEST_EOW_SIZE),
         {"10.9.0.2", "10.9.0.1"}},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        auto r = dump(c.stream);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        std::vector<std::string> aips;
        for (const auto &l : entry_lines(r.out))
            aips.push_back(columns(l).at(4));
        EXPECT_EQ(aips, c.aips) << c.name;
    }
}

TEST(Statedump, CutEntryKeepsItsMissingBytesZero)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    s.entries = {st::entry(st::ip(10, 9, 0, 1))};
    std::string bytes = st::stream(s);
    // The record is kept up to byte 80, four bytes past the AIP. The address is complete, so the
    // entry counts, and the members from FLAGS on are read as zero.
    auto r = dump(bytes.substr(0, bytes.size() - 328 + 80)); // up to FLAGS
    ASSERT_EQ(r.status, 0) << r.err;
    auto cols = columns(entry_lines(r.out).at(0));
    EXPECT_EQ(cols.at(4), "10.9.0.1");
    EXPECT_EQ(cols.at(10), "0");                        // FLAGS
    // Zero is a valid time and is written as the epoch, while "-" is kept for times that cannot be
    // shown. In the same way a zero counter shows as 0 and not as missing.
    EXPECT_EQ(cols.at(13), "1970-01-01T00:00:00+0000"); // CREATED
    EXPECT_EQ(cols.at(25), "0/0");                      // COUNTERS
}

// An associated index must lie between 0 and the number of ranges minus 1. With six ranges 5
// passes and 6 is fatal. The bad index itself becomes the exit status, 6 or 7 here, but -1 gives 1
// and not the 255 that its low eight bits would make.
TEST(Statedump, AssociatedRangesAreListedAndCheckedAgainstTheRangeCount)
{
    struct Case {
        std::vector<int32_t> assoc;
        int nranges;
        int status;
        std::string shown; // ASSOCIATED RANGES column of range 0, when accepted
    };
    const Case cases[] = {
        {{}, 6, 0, "N/A"}, {{2, 5}, 6, 0, "2,5"}, {{5}, 6, 0, "5"}, // nranges-1 is the last index
        {{6}, 6, 6, ""}, // fatal, with the index as its code
        {{-1}, 6, 1, ""},  {{0, 1, 7}, 3, 7, ""},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        st::State s;
        s.header = st::header();
        for (int i = 0; i < c.nranges; ++i)
            s.ranges.push_back(st::range(st::ip(10, static_cast<unsigned>(i), 0, 0),
                                         st::ip(10, static_cast<unsigned>(i), 0, 255)));
        // The count and the array are set separately, because the reader goes by nassoc. Range 0
        // is always there, since every case has at least three ranges.
        s.ranges[0].nassoc = static_cast<uint32_t>(c.assoc.size());
        for (size_t i = 0; i < c.assoc.size(); ++i)
            s.ranges[0].assoc[i] = c.assoc[i];
        auto r = dump(st::stream(s));
        EXPECT_EQ(r.status, c.status) << c.shown;
        if (c.status == 0) {
            auto cols = columns(range_line(r.out, 0));
            EXPECT_EQ(cols.at(15), c.shown);
        } else {
            // Each refused case has its bad index last. In {0, 1, 7} with three ranges, 0 and 1
            // pass and 7 is the one reported, so a new case must keep that order.
            int bad = c.assoc.back();
            EXPECT_NE(r.out.find("(KESTBACKUP) Error: Associated Range " + std::to_string(bad) +
                                 " Out of Bounds of num ip ranges " + std::to_string(c.nranges) +
                                 "\n"),
                      std::string::npos)
                << r.out;
            // The log line has no numbers; the index and the range count are only in the message
            // on standard output.
            EXPECT_TRUE(sb.log_contains("(KESTBACKUP) Error: Associated Range Out of Bounds"));
        }
    }
}

TEST(Statedump, RangeHoldingMoreThan256AssociatedRangesIsRefused)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    s.ranges.push_back(st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255)));
    // Only the count is raised; the record keeps its full size. The refusal therefore comes from
    // the count exceeding the 256 places and not from missing bytes, though both are reported with
    // the same message and status 2.
    s.ranges[0].nassoc = 257;
    auto r = dump(st::stream(s));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(sb.log_contains("(kestBackup) ERROR READING RANGE"));
}

TEST(Statedump, RangeColumnsShowTypeDeviceStateAndMacRange)
{
    struct Case {
        uint32_t type, device;
        uint8_t state, origin, mac0, mac1;
        const char *type_text, *device_text, *state_text, *origin_text, *mac_range;
    };
    // Type 9 is unknown and shown as "M", just like type 3. Device names are padded to 17
    // characters, and device type 9 leaves the column empty. Any state or origin other than 0
    // counts as Active or Native, as 7 and 9 show. The bounds of the MAC range are hexadecimal
    // without leading zeros and are not put in order: 0x10 and 0x01 give [10,1].
    const Case cases[] = {
        {0, 0, 1, 1, 0x00, 0xff, "Y", "Switch           ", "Active", "Native", "[0,ff]"},
        {1, 1, 0, 0, 0x0a, 0x0b, "YP", "SwitchClient     ", "Inactive", "Foreign", "[a,b]"},
        {2, 2, 7, 9, 0x10, 0x01, "N", "CMTS             ", "Active", "Native", "[10,1]"},
        {3, 3, 0, 0, 0, 0, "M", "RoutedCableModem ", "Inactive", "Foreign", "[0,0]"},
        {4, 4, 0, 0, 0, 0, "A", "BridgedCableModem", "Inactive", "Foreign", "[0,0]"},
        {9, 5, 0, 0, 0, 0, "M", "RoutedCableClient", "Inactive", "Foreign", "[0,0]"},
        {0, 6, 0, 0, 0, 0, "Y", "AuthClient       ", "Inactive", "Foreign", "[0,0]"},
        {0, 7, 0, 0, 0, 0, "Y", "Unspecified      ", "Inactive", "Foreign", "[0,0]"},
        {0, 9, 0, 0, 0, 0, "Y", "", "Inactive", "Foreign", "[0,0]"},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        st::State s;
        s.header = st::header();
        auto rg = st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255));
        rg.type = c.type;
        rg.deviceType = c.device;
        rg.state = c.state;
        rg.origin = c.origin;
        rg.macRange[0] = c.mac0;
        rg.macRange[1] = c.mac1;
        s.ranges.push_back(rg);
        auto r = dump(st::stream(s));
        ASSERT_EQ(r.status, 0) << r.err;
        auto cols = columns(range_line(r.out, 0));
        // The number of columns is asserted first, because the checks below index the vector
        // without bounds checks.
        ASSERT_EQ(cols.size(), 16u) << range_line(r.out, 0);
        EXPECT_EQ(cols[0], "0");
        EXPECT_EQ(cols[1], "10.0.0.0");
        EXPECT_EQ(cols[2], "10.0.0.255");
        EXPECT_EQ(cols[3], c.type_text) << c.type;
        EXPECT_EQ(cols[4], c.device_text) << c.device;
        EXPECT_EQ(cols[9], "00:11:22:33:44:55");
        EXPECT_EQ(cols[11], "10.0.0.1/24");
        EXPECT_EQ(cols[12], c.state_text);
        EXPECT_EQ(cols[13], c.origin_text);
        EXPECT_EQ(cols[14], c.mac_range);
    }
}

TEST(Statedump, ReservedUidsSection)
{
    struct Case {
        std::vector<uint16_t> uids;
        const char *next; // the line after "# RESERVED UIDS"
    };
    // An empty list writes no line at all, so the next heading follows directly. Otherwise there
    // is one line with a space after every UID, the last included. 65535 is the largest 16-bit
    // value and must not come out negative.
    const Case cases[] = {{{}, "# MAC ADDRESS"}, {{12, 13}, "12 13 "}, {{65535}, "65535 "}};
    for (const auto &c : cases) {
        kt::Sandbox sb;
        st::State s;
        s.header = st::header();
        s.uids = c.uids;
        auto r = dump(st::stream(s));
        ASSERT_EQ(r.status, 0);
        auto all = lines(r.out);
        auto it = std::find(all.begin(), all.end(), "# RESERVED UIDS");
        ASSERT_NE(it, all.end());
        // Only the first characters are compared, because the "# MAC ADDRESS" line goes on with
        // many more columns.
        EXPECT_EQ((it + 1)->substr(0, strlen(c.next)), c.next);
        if (!c.uids.empty()) {
            // The UIDs take exactly one line, so the entry heading must be the second line after
            // the section heading.
            EXPECT_EQ((it + 2)->substr(0, 13), "# MAC ADDRESS");
        }
    }
}

TEST(Statedump, GroupLinesListMembersAndRefuseAnOverfullGroup)
{
    struct Case {
        KestVlanRoamingGroupStr group;
        int status;
        const char *line;
    };
    auto overfull = st::group(5, {1});
    // A group record has room for 1024 members. Just the count is set beyond that, so the stream
    // is not short and the count alone causes the refusal.
    overfull.count = 1025;
    const Case cases[] = {
        {st::group(3, {101, 102, 4094}), 0, "3 101,102,4094"},
        {st::group(7, {}), 0, "7 "},
        {st::group(65535, {65535}), 0, "65535 65535"},
        {overfull, 2, nullptr},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        st::State s;
        s.header = st::header();
        s.groups.push_back(c.group);
        auto r = dump(st::stream(s));
        EXPECT_EQ(r.status, c.status);
        if (c.line) {
            auto all = lines(r.out);
            auto it = std::find(all.begin(), all.end(), "# GROUP ID\tMEMBER VLANS");
            ASSERT_NE(it, all.end());
            EXPECT_EQ(*(it + 1), c.line);
        } else {
            EXPECT_TRUE(sb.log_contains("(kestBackup) ERROR READING VLAN ROAMING GROUP"));
        }
    }
}

TEST(Statedump, EntryColumnsFollowTheirMembers)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    auto e = st::entry(st::ip(10, 0, 0, 12), 0x1004, 3);
    e.origRoom[0] = '\0';
    // Spaces and tabs in a room name are written as underscores, here A_1_B. A tab left in place
    // would split the column and shift all that follow.
    strcpy(e.currRoom, "A 1\tB");
    e.nipPri = 200;
    e.reserved261[0] = 7; // not shown: NIP PRI is the byte at offset 260
    // The two counters share one column, so one missing counter gives "15/-".
    e.counters[1] = KEST_COUNTER_NONE;
    s.entries.push_back(e);
    auto r = dump(st::stream(s));
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole line is compared as 38 columns, so a missing, extra or swapped column fails too.
    // Flags are decimal, which makes 0x1004 appear as 4100. The column headed NIP DUR holds the
    // end of the period and not its length: the start is 10:00 and the column says 11:00.
    const std::vector<std::string> expected = {"02:00:00:00:00:03",
                                               "00:aa:bb:cc:dd:ee",
                                               "00:01:02:03:04:05",
                                               "192.168.1.10",
                                               "10.0.0.12",
                                               "10.0.0.1",
                                               "0",
                                               "10",
                                               "A_1_B",
                                               "12",
                                               "4100",
                                               "128",
                                               "65536",
                                               "2026-12-18T08:00:00+0000",
                                               "2026-12-18T09:00:00+0000",
                                               "2026-12-19T10:00:00+0000",
                                               "2026-12-20T10:00:00+0000",
                                               "2026-12-18T09:59:00+0000",
                                               "123456789012(5)",
                                               "2(6)",
                                               "3(7)",
                                               "4(8)",
                                               "101",
                                               "102",
                                               "3",
                                               "15/-",
                                               "12(34)",
                                               "10.1.0.9",
                                               "10.1.0.11",
                                               "172.16.0.5",
                                               "200",
                                               "2026-12-18T10:00:00+0000",
                                               "2026-12-18T11:00:00+0000",
                                               "10.2.0.1",
                                               "10.2.0.2",
                                               "10.2.0.3",
                                               "00:0c:0c:0c:0c:0c",
                                               "1812"};
    EXPECT_EQ(columns(entry_lines(r.out).at(0)), expected);
}

TEST(Statedump, TimesNoCalendarShowsAreWrittenAsDash)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    auto e = st::entry(st::ip(10, 0, 0, 12));
    e.created = INT64_MIN;
    // Adding any positive duration to this start would overflow 64 bits, so both the start and the
    // end column must fall back to a dash.
    e.nipStart = INT64_MAX; // its end, start plus duration, lies beyond it
    e.nipDuration = 0x7f7f7f7f;
    s.entries.push_back(e);
    auto r = dump(st::stream(s));
    ASSERT_EQ(r.status, 0) << r.err;
    auto cols = columns(entry_lines(r.out).at(0));
    EXPECT_EQ(cols.at(13), "-");
    EXPECT_EQ(cols.at(31), "-");
    EXPECT_EQ(cols.at(32), "-");
    // The neighbouring time is still written normally: one time that cannot be shown does not
    // affect the others.
    EXPECT_EQ(cols.at(14), "2026-12-18T09:00:00+0000");
}

TEST(Statedump, CutStreamsAreRefusedOrPaddedAsTheirSectionAllows)
{
    st::State s;
    s.header = st::header();
    s.ranges.push_back(st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255)));
    s.groups = {st::group(3, {101}), st::group(4, {201})};
    s.uids = {12, 13};
    const std::string full = st::stream(s);
    // The header takes 52 bytes, a range 1088 and a group 2052, whatever the number of members in
    // use. The groups thus start at 1140 and the UIDs at 5244.
    const size_t groups_at = 52 + 1088, uids_at = groups_at + 2 * 2052;
    struct Case {
        const char *name;
        std::string stream;
        int status;
        const char *log; // expected in the log, or the last text line expected
        const char *last_line;
    };
    // The header and the ranges must be complete. In the groups and UIDs a shortage is accepted
    // only at the last item of the section, whose missing bytes count as zero; a stream that ends
    // before an earlier item is refused. With two UIDs announced, losing the second gives "12 0 "
    // and status 0, while losing both gives status 2.
    const Case cases[] = {
        {"short header", full.substr(0, 51), 1,
         "(kestBackup) Error reading driver header information", nullptr},
        {"short range", full.substr(0, 52 + 1000), 2, "(kestBackup) ERROR READING RANGE", nullptr},
        {"no groups at all", full.substr(0, groups_at), 2,
         "(kestBackup) ERROR READING VLAN ROAMING GROUP", nullptr},
        // The input ends inside the last group: its line is written from what was read.
        {"cut in the last group", full.substr(0, uids_at - 2046), 2,
         "(kestBackup) ERROR READING RESERVED UID", nullptr},
        // The input ends where the last UID should be: written as 0.
        {"last UID missing", full.substr(0, uids_at + 2), 0, nullptr, "12 0 "},
        {"both UIDs missing", full.substr(0, uids_at), 2, "(kestBackup) ERROR READING RESERVED UID",
         nullptr},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        auto r = dump(c.stream);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        if (c.log) {
            EXPECT_TRUE(sb.log_contains(c.log)) << c.name;
        }
        if (c.last_line) {
            auto all = lines(r.out);
            auto it = std::find(all.begin(), all.end(), "# RESERVED UIDS");
            ASSERT_NE(it, all.end()) << c.name;
            EXPECT_EQ(*(it + 1), c.last_line) << c.name;
        }
    }
}

TEST(Statedump, GroupCutInsideItsRecordIsWrittenFromWhatWasRead)
{
    kt::Sandbox sb;
    st::State s;
    s.header = st::header();
    s.groups = {st::group(3, {101, 102, 103})};
    std::string bytes = st::stream(s);
    // There are no ranges, so the group starts right after the 52 header bytes. Its count of 3 was
    // read and is kept, so the two members that are missing are written as 0. No UIDs are
    // announced, so nothing later refuses the stream.
    auto r = dump(bytes.substr(0, 52 + 6)); // id, count and the first member
    EXPECT_EQ(r.status, 0) << r.err;
    auto all = lines(r.out);
    auto it = std::find(all.begin(), all.end(), "# GROUP ID\tMEMBER VLANS");
    ASSERT_NE(it, all.end());
    EXPECT_EQ(*(it + 1), "3 101,0,0");
}

// Each write that fails names what could not be written; the process ends through
// fatal except for the status line and the seek, which the caller is told of.
TEST(Statedump, WriteThatFailsIsReportedWithItsMessage)
{
    // In this style the child is forked and runs the statement directly, so it can use the sink
    // and the streams already set up in this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string golden = kt::read_file(kt::source_path("tests/state/golden/basic.txt"));
    const std::string stream = st::stream(basic_state());
    // Turns a piece of the golden text into a limit for the sink. The golden text lacks the
    // 17-byte status line that comes first in this output, so offset p there is byte 17 + p here.
    // The search texts that begin with a newline match only at the start of a line; "8 " alone
    // could be found elsewhere.
    auto at = [&](const char *text) {
        size_t p = golden.find(text);
        EXPECT_NE(p, std::string::npos) << text;
        return 17 + p; // after the status line
    };
    struct Case {
        size_t limit;
        const char *log;   // system-log line of the failure
        const char *fatal; // fatal's message (matched on standard error), or null: result 0
    };
    // With limit 0 the status line itself fails, and the call returns 0 instead of ending the
    // process. With 17 the status line just fits and the version is the first write to fail.
    // Failures in the header log the name of the value, while the fatal message is the same
    // general one for all of them.
    const Case cases[] = {
        {0, "(kestBackup) ERROR WRITING BACKUP STATE", nullptr},
        {17, "Error writing version number to backup",
         "Error writing driver header information to file"},
        {at("\ntdgrace"), "Error writing time of day grace period to backup",
         "Error writing driver header information to file"},
        {at("\nunregonvlanchange"), "Error writing unregister on VLAN change setting to backup",
         "Error writing driver header information to file"},
        {at("\nnreservedUIDs"), "Error writing number of Reserved UIDs to backup",
         "Error writing driver header information to file"},
        {at("\n# IP RANGES"), "(kestBackup) ERROR WRITING RANGE", "ERROR WRITING RANGE"},
        {at("\n1\t10.1.0.0"), "(kestBackup) ERROR WRITING RANGE", "ERROR WRITING RANGE"},
        {at("\n# VLAN ROAMING"), "(kestBackup) Error displaying VLAN Roaming Group",
         "Error displaying VLAN Roaming Group"},
        {at("\n8 "), "(kestBackup) Error displaying VLAN Roaming Group",
         "Error displaying VLAN Roaming Group"},
        {at("\n# RESERVED UIDS"), "(kestBackup) Error displaying Reserved UID",
         "Error displaying Reserved UID"},
        {at("13 \n"), "(kestBackup) Error displaying Reserved UID",
         "Error displaying Reserved UID"},
        {at("\n# MAC ADDRESS"), "(kestBackup) Error writing registration entries to backup",
         "Error writing registration entries to backup"},
        {at("02:00:00:00:00:03"), "(kestBackup) Error writing registration entries to backup",
         "Error writing registration entries to backup"},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        setenv("TZ", "UTC", 1);
        tzset();
        st::FailingSink sink{c.limit};
        // fmemopen needs a writable buffer, so every case works on its own copy of the constant
        // stream.
        std::string copy = stream;
        FILE *in = fmemopen(copy.data(), copy.size(), "rb");
        FILE *out = st::failing_stream(&sink);
        ASSERT_TRUE(in && out);
        if (c.fatal) {
            EXPECT_EXIT(kest_read_and_convert_binary_state(in, out), testing::ExitedWithCode(1),
                        c.fatal)
                << c.log;
        } else {
            EXPECT_EQ(kest_read_and_convert_binary_state(in, out), 0) << c.log;
        }
        EXPECT_TRUE(sb.log_contains(c.log)) << c.log;
        fclose(in);
    }
}

TEST(Statedump, StatusLineThatCannotBeCompletedIsAFailure)
{
    struct Case {
        bool seek_fails, fails_after_seek;
        const char *log;
    };
    // The sink takes any amount of text, so both failures happen at the very end: first the seek
    // back to the status line fails, then the write after a successful seek. Neither ends the
    // process; the caller gets 0.
    for (Case c : {Case{true, false, "(kestBackup) ERROR SEEKING TO SOF"},
                   Case{false, true, "(kestBackup) ERROR WRITING BACKUP STATE"}}) {
        kt::Sandbox sb;
        st::FailingSink sink{SIZE_MAX};
        sink.seek_fails = c.seek_fails;
        sink.fails_after_seek = c.fails_after_seek;
        std::string copy = st::stream(basic_state());
        FILE *in = fmemopen(copy.data(), copy.size(), "rb");
        FILE *out = st::failing_stream(&sink);
        ASSERT_TRUE(in && out);
        EXPECT_EQ(kest_read_and_convert_binary_state(in, out), 0) << c.log;
        EXPECT_TRUE(sb.log_contains(c.log)) << c.log;
        // The text is all there; only its status line still says it is unfinished.
        EXPECT_EQ(sink.written.substr(0, 17), "Backup Status:\t0\n");
        fclose(in);
    }
}

TEST(Statedump, ReadErrorAmongTheEntriesIsNotTheEndOfTheStream)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    kt::Sandbox sb;
    std::string stream = st::stream(basic_state());
    // The reading breaks off 100 bytes before the last of the three entries, 228 bytes into the
    // second. Its AIP has been read by then, so if the error were taken for the end of input, the
    // entry would be padded with zeros and the dump would seem complete.
    st::FailingSource source{stream, stream.size() - 328 - 100};
    FILE *in = st::failing_input(&source);
    FILE *out = fopen("/dev/null", "w");
    ASSERT_TRUE(in && out);
    // The conversion runs in the forked child, so in and out are still open here and are closed
    // below.
    EXPECT_EXIT(kest_read_and_convert_binary_state(in, out), testing::ExitedWithCode(2),
                "ERROR READING REGISTRATION ENTRIES");
    fclose(in);
    fclose(out);
}

TEST(Statedump, FileThatCannotBeOpenedIsNamedWithTheReason)
{
    kt::Sandbox sb;
    std::string missing = sb.root + "/no-such-backup";
    auto r = kt::run({kt::bin("statedump"), missing});
    EXPECT_EQ(r.status, 1);
    // Both the path and the system's reason must be on standard error, and standard output stays
    // empty, so an open failure cannot be mistaken for an empty dump.
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Statedump, ReadsTheFileNamedOnTheCommandLine)
{
    kt::Sandbox sb;
    std::string file = sb.root + "/backup1";
    kt::write_file(file, st::stream(basic_state()));
    kt::RunOptions o;
    o.env = {{"TZ", "UTC"}};
    // A file named as an argument gives the same text as standard input, also without a status
    // line, because the output still goes to standard output.
    auto r = kt::run({kt::bin("statedump"), file}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kt::read_file(kt::source_path("tests/state/golden/basic.txt")));
}

TEST(Statedump, OutputThatCannotBeWrittenIsAFailure)
{
    kt::Sandbox sb;
    std::string file = sb.root + "/backup1";
    kt::write_file(file, st::stream(basic_state()));
    // Writes to /dev/full fail for lack of space. Output that is still buffered meets this error
    // only when it is flushed, so the program has to notice it there as well. The shell is needed
    // for the redirection: $0 is the program and $1 the file, and exec makes the status that of
    // statedump itself.
    auto r =
        kt::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", kt::bin("statedump"), file});
    EXPECT_NE(r.status, 0) << r.err;
}

TEST(StateConverters, BothProgramsExportTheRoomNumberEntryPoint)
{
    for (const char *program : {"statedump", "statepack"}) {
        // With -D nm reads the dynamic symbol table, so the function must be exported by the
        // executable and not merely be linked into it. --defined-only leaves out names that are
        // just imported.
        auto r = kt::run({"/usr/bin/nm", "-D", "--defined-only", kt::bin(program)});
        ASSERT_EQ(r.status, 0) << r.err;
        // T marks a global function in the code section. The space before it and the newline after
        // the name make the match exact, so a C++ mangled or longer name would not pass.
        EXPECT_NE(r.out.find(" T kest_pexa_get_room_number_for_ip\n"), std::string::npos)
            << program;
    }
}

} // namespace
