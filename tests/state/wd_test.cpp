// statepack: the text form back to the binary stream, its tokens, sections, conversions
// and refusals, and the round trip with statedump.
#include "state/state.h"
#include "state_fixture.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs statedump and statepack as child processes and checks exit status, standard error, log and
// the binary stream they write. Most tests lay out a Text, spoil or vary one column of a good line
// with range_with or entry_with, send it through pack and turn the output back into records with
// parsed, which are then compared with fixture records, often byte for byte. Tests that look at
// the log set up a kt::Sandbox before the run and query it afterwards. Two tests call the reader's
// functions in this process instead, because they need a FILE they control. The round trips start
// from seeded random states and go through both programs.
kt::RunResult run_utc(const char *program, const std::string &input, const char *tz = "UTC")
{
    kt::RunOptions o;
    o.input = input;
    // The zone is set for each run because results depend on it: the tzOffset word is derived from
    // it, and times typed without an offset are read as local.
    o.env = {{"TZ", tz}};
    o.timeout = std::chrono::milliseconds(120000);
    return kt::run({kt::bin(program)}, o);
}

kt::RunResult pack(const std::string &text, const char *tz = "UTC")
{
    return run_utc("statepack", text, tz);
}

// No newline at the end, unlike ENTRY_COLUMNS: str() puts the newline in front of each range line
// instead, so a text without ranges has no blank line here.
const char RANGE_COLUMNS[] =
    "# RANGE ID     START    END             TYPE    DEVICE TYPE             UNREG LEASE\t"
    "UNREG LEASE SPREAD\tREG LEASE\tREG LEASE SPREAD\tROUTER MAC              VLAN\t"
    "INTERFACE IP/BITS\tSTATE    ORIGIN   MAC RANGE\t ASSOCIATED RANGES #";
// Ends with its own newline, so entry lines follow directly and each brings its own line end.
const char ENTRY_COLUMNS[] =
    "# MAC ADDRESS\tROUTER MAC\tRAI MAC\tORIG IP\t\tAIP\t\tIIP\t\tO_ROOM\tO_PORT\tC_ROOM\t"
    "C_PORT\tFLAGS\tFLAGS2\tFLAGS3\tCREATED\t\t\tREGISTERED\tREG EXPIRES\t\tENTRY EXPIRES\t\t"
    "LAST USED\t\tBYTES_IN(LOG)\tBYTES_OUT(LOG)\tPKTS_IN(LOG)\tPKTS_OUT(LOG)\tVLAN\tREGVLAN\t"
    "VLANGROUP\tCOUNTERS\tUID(QID)\tPREDECESSOR AIP\tSUCCESSOR AIP\tNIP\tNIP PRI\tNIP START\t"
    "NIP DUR\tAUTH AIP\tAUTH FIP\tAUTH CONCIP\tAUTH CONC MAC\tAUTH CONC PORT#\n";

// A text laid out as statedump writes it; the counts are given apart so that a test can
// make them disagree with the lines.
struct Text {
    // nuids falls back to uid_count and not to a number of lines, since all UIDs share one line.
    int nranges = -1, ngroups = -1, nuids = -1; // -1: the number of lines given
    std::vector<std::string> ranges, groups;
    std::string uid_line;
    // The count the header announces, independent of how many numbers uid_line really holds; the
    // tests use this to announce more or fewer than the line has.
    int uid_count = 0;
    std::vector<std::string> entries;
    // Writes status 1, a finished backup; a test that needs status 0 puts that line in front of
    // the text itself.
    bool status_line = false;

    std::string str() const
    {
        std::string t = status_line ? "Backup Status:\t1\n" : "";
        // There is no line for the time zone, because statepack works that header word out from
        // the local zone.
        t += "version:\t4\npurgetm:\t300\nexpmode:\t2\nexpires:\t86400\ntdgrace:\t15\n"
             "unreg dhcp lease:\t120\nreg dhcp "
             "lease:\t3600\nemailsperreg:\t3\nunregonvlanchange:\t1\n";
        t += "nranges:\t" +
             std::to_string(nranges >= 0 ? nranges : static_cast<int>(ranges.size())) + "\n";
        t += "nvlangroups:\t" +
             std::to_string(ngroups >= 0 ? ngroups : static_cast<int>(groups.size())) + "\n";
        t += "nreservedUIDs:\t" + std::to_string(nuids >= 0 ? nuids : uid_count);
        t += "\n# IP RANGES\t\t#\n";
        t += RANGE_COLUMNS;
        for (const auto &r : ranges)
            t += "\n" + r;
        t += "\n# VLAN ROAMING GROUPS\n# GROUP ID\tMEMBER VLANS";
        for (const auto &g : groups)
            t += "\n" + g;
        t += "\n# RESERVED UIDS";
        // The UID line is written only when the announced count is above 0. With a count of 0 an
        // extra blank line would otherwise stand before the entry columns.
        if ((nuids >= 0 ? nuids : uid_count) > 0)
            t += "\n" + uid_line;
        t += "\n";
        t += ENTRY_COLUMNS;
        for (const auto &e : entries)
            t += e + "\n";
        return t;
    }
};

const char RANGE_LINE[] =
    "0\t10.0.0.0\t10.0.0.255\tY\tSwitch           \t60\t5\t3600\t30\t00:11:22:33:44:55\t100\t"
    "10.0.0.1/24\tActive\tNative\t[a,ff]\tN/A";

// Empty columns are kept, so "a\t\tb" gives three pieces and a line without a tab gives one.
// Column indexes would shift if runs of tabs were merged.
std::vector<std::string> split_tabs(const std::string &line)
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

// The inverse of split_tabs: a line split and joined again is unchanged, empty columns included.
std::string join_tabs(const std::vector<std::string> &cols)
{
    std::string s;
    for (size_t i = 0; i < cols.size(); ++i)
        s += (i ? "\t" : "") + cols[i];
    return s;
}

// RANGE_LINE with column i replaced.
std::string range_with(size_t i, const std::string &value)
{
    auto cols = split_tabs(RANGE_LINE);
    // at() throws for an index beyond the last column, so a wrong index in a test table stops the
    // test instead of writing outside the vector.
    cols.at(i) = value;
    return join_tabs(cols);
}

const char ENTRY_LINE[] =
    "02:00:00:00:00:03\t00:aa:bb:cc:dd:ee\t00:01:02:03:04:05\t192.168.1.10\t10.0.0.12\t10.0.0."
    "1\tR103\t10\t"
    "C203\t12\t4100\t128\t65536\t2026-12-18T08:00:00+0000\t2026-12-18T09:00:00+0000\t"
    "2026-12-19T10:00:00+0000\t2026-12-20T10:00:00+0000\t2026-12-18T09:59:00+0000\t123456789012(5)"
    "\t2(6)\t"
    "3(7)\t4(8)\t101\t102\t3\t15/"
    "-\t12(34)\t10.1.0.9\t10.1.0.11\t172.16.0.5\t5\t2026-12-18T10:00:00+0000\t"
    "2026-12-18T11:00:00+0000\t10.2.0.1\t10.2.0.2\t10.2.0.3\t00:0c:0c:0c:0c:0c\t1812";

// Like range_with, but for ENTRY_LINE. With column 4 it makes further entries that differ only in
// AIP.
std::string entry_with(size_t i, const std::string &value)
{
    auto cols = split_tabs(ENTRY_LINE);
    cols.at(i) = value;
    return join_tabs(cols);
}

// Only an EXPECT is possible in a function that returns a value, so after a failure the caller
// goes on with an empty state. Callers therefore assert the sizes before they index ranges or
// entries.
st::State parsed(const kt::RunResult &r, std::string *tail = nullptr)
{
    auto s = st::parse(r.out, tail);
    EXPECT_TRUE(s.has_value()) << "the output is not a state stream: " << r.err;
    return s.value_or(st::State{});
}

TEST(Statepack, ReadsTheTextIntoTheStreamEndedByTheMarker)
{
    kt::Sandbox sb;
    Text t;
    t.ranges = {RANGE_LINE};
    t.groups = {"3 101,102,4094"};
    t.uid_line = "12 13 ";
    t.uid_count = 2;
    t.entries = {ENTRY_LINE};
    auto r = pack(t.str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string tail;
    st::State s = parsed(r, &tail);
    // The tail starts where st::parse stopped reading entries, so equality shows both that the
    // marker is there and that nothing stands between the last entry and it or after it.
    EXPECT_EQ(tail, std::string(KEST_EOW_MARKER, KEST_EOW_SIZE));
    EXPECT_EQ(s.header.version, 4);
    EXPECT_EQ(s.header.purgetm, 300);
    EXPECT_EQ(s.header.expmode, 2);
    EXPECT_EQ(s.header.expires, 86400);
    EXPECT_EQ(s.header.tdgrace, 15);
    EXPECT_EQ(s.header.unregDhcpLease, 120);
    EXPECT_EQ(s.header.regDhcpLease, 3600);
    EXPECT_EQ(s.header.emailsperreg, 3);
    EXPECT_EQ(s.header.unregonvlanchange, 1);
    ASSERT_EQ(s.ranges.size(), 1u);
    // The fixture range has device type 2 and origin 0, whereas RANGE_LINE says Switch and Native,
    // hence the two changes before the comparison.
    auto want_range = st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255));
    want_range.deviceType = 0;
    want_range.origin = 1;
    // The whole record is compared, so unused associations and padding have to be zero in the
    // output too.
    EXPECT_EQ(memcmp(&s.ranges[0], &want_range, sizeof want_range), 0);
    ASSERT_EQ(s.groups.size(), 1u);
    auto want_group = st::group(3, {101, 102, 4094});
    EXPECT_EQ(memcmp(&s.groups[0], &want_group, sizeof want_group), 0);
    EXPECT_EQ(s.uids, (std::vector<uint16_t>{12, 13}));
    ASSERT_EQ(s.entries.size(), 1u);
    // through_text clears the bytes the text does not carry, which the whole-record comparison
    // needs. With a single entry its reordering has no effect.
    auto want =
        st::through_text({s.header, {}, {}, {}, {st::entry(st::ip(10, 0, 0, 12), 0x1004, 3)}})
            .entries[0];
    // st::entry puts -3 into the second counter, but ENTRY_LINE shows "15/-", and the dash has to
    // read back as KEST_COUNTER_NONE.
    want.counters[1] = KEST_COUNTER_NONE;
    EXPECT_EQ(memcmp(&s.entries[0], &want, sizeof want), 0);
}

TEST(Statepack, TimeZoneWordFollowsTheLocalZoneRules)
{
    struct Case {
        const char *tz;
        // Worked values: Berlin is one hour east, -3600, and has daylight-saving rules, so -3600 -
        // 3600 = -7200. New York is five hours west, 18000 - 3600 = 14400. The sign in Etc names
        // is reversed, so Etc/GMT-3 lies three hours east, and without daylight saving it stays at
        // -10800.
        int32_t word;
    };
    // Seconds west of standard time, less an hour for a zone with daylight-saving rules.
    for (Case c : {Case{"UTC", 0}, Case{"Europe/Berlin", -7200}, Case{"America/New_York", 14400},
                   Case{"Etc/GMT-3", -10800}}) {
        kt::Sandbox sb;
        Text t;
        auto r = pack(t.str(), c.tz);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parsed(r).header.tzOffset, c.word) << c.tz;
    }
}

// The status line must leave no trace in the stream, which is why the two outputs are compared in
// full.
TEST(Statepack, StatusLineIsOptional)
{
    kt::Sandbox sb;
    Text t;
    t.ranges = {RANGE_LINE};
    t.entries = {ENTRY_LINE};
    auto without = pack(t.str());
    t.status_line = true;
    auto with = pack(t.str());
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, without.out);
}

TEST(Statepack, UnfinishedBackupIsRefused)
{
    kt::Sandbox sb;
    Text t;
    t.entries = {ENTRY_LINE};
    // The status 0 line is prepended by hand, as Text can only write status 1. The rest of the
    // text is good, so the refusal can only come from the status.
    auto r = pack("Backup Status:\t0\n" + t.str());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        sb.log_contains("(kestRestore) Error, backup status 0: the text is an unfinished backup"));
}

TEST(Statepack, TextWithCarriageReturnLineEndsReadsTheSame)
{
    kt::Sandbox sb;
    Text t;
    t.ranges = {RANGE_LINE};
    // Group 5 has no members and no blank after its id, so its carriage return follows the number
    // directly and must be taken neither as part of the id nor as a member.
    t.groups = {"3 101,102", "5"};
    t.uid_line = "12 13";
    t.uid_count = 2;
    t.entries = {ENTRY_LINE};
    std::string unix_text = t.str(), dos_text;
    for (char ch : unix_text)
        dos_text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    auto a = pack(unix_text), b = pack(dos_text);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two binary streams.
    EXPECT_TRUE(a.out == b.out);
}

TEST(Statepack, CommentLinesAreSkippedUpToTheFirstOtherLine)
{
    struct Case {
        std::string text;
        std::string rest; // what the stream still holds afterwards
    };
    const Case cases[] = {
        {"# a\n#b\t#\nxyz\n", "xyz\n"},
        {"abc\n# not skipped\n", "abc\n# not skipped\n"},
        {"#a\n\n#b\n", "\n#b\n"}, // an empty line is not a comment line
        {" #a\n", " #a\n"},       // nor one whose first character is a blank
        {"#only, no newline", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        // fmemopen reads straight from this buffer, so the copy must outlive the stream. The added
        // zero byte gives the empty case one byte to open, since it asks for size 1 and not 0.
        std::string copy = c.text + '\0';
        FILE *f = fmemopen(copy.data(), c.text.size() ? c.text.size() : 1, "r");
        ASSERT_NE(f, nullptr);
        if (c.text.empty())
            (void)getc(f); // the one placeholder byte: the stream is then at its end
        // The function has to look at a line's first character to know whether it is a comment.
        // Reading the rest afterwards shows that this character is still in the stream, as the
        // "abc" case needs.
        pass_commented_lines_2(f);
        std::string rest;
        for (int ch; (ch = getc(f)) != EOF;)
            rest += static_cast<char>(ch);
        EXPECT_EQ(rest, c.rest) << "'" << c.text << "'";
        fclose(f);
    }
}

TEST(Statepack, HeaderValuesMayHaveAnyWhiteSpaceAroundThem)
{
    kt::Sandbox sb;
    std::string text = Text{}.str();
    std::string spaced = text;
    // The lengths 11 and 10 are those of the texts searched for. The first change adds blanks and
    // an empty line after the value, the second takes away the tab between label and value.
    spaced.replace(spaced.find("version:\t4\n"), 11, "version:   4  \n\n");
    spaced.replace(spaced.find("nranges:\t0"), 10, "nranges:0");
    auto a = pack(text), b = pack(spaced);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
}

TEST(Statepack, RangeColumnsConvertAsTheirTokensSay)
{
    struct Case {
        size_t column;
        std::string token;
        const char *field;
        uint32_t value;
    };
    // An unknown name is reported as a failure; returning 0 alone would let a misspelt name pass
    // in the rows that expect 0.
    auto field = [](const KestAddrRangeStr &r, const std::string &name) -> uint32_t {
        if (name == "type")
            return r.type;
        if (name == "device")
            return r.deviceType;
        if (name == "state")
            return r.state;
        if (name == "origin")
            return r.origin;
        if (name == "mac0")
            return r.macRange[0];
        if (name == "mac1")
            return r.macRange[1];
        if (name == "ifip")
            return r.interfaceIP;
        if (name == "bits")
            return r.bits;
        if (name == "nassoc")
            return r.nassoc;
        if (name == "start")
            return r.start;
        if (name == "vlan")
            return r.vlan;
        ADD_FAILURE() << name;
        return 0;
    };
    // Cases worth knowing: "YPX" is a type of its own while "Yes" counts as Y. Device names depend
    // on case (CMTS is 2, cmts is 1), but state and origin do not. An empty or Unspecified device
    // is 7. Without a slash the interface address and bits are both 0, whereas "bad/8" keeps the 8
    // and stores 0xffffffff as the address, and the line is still accepted.
    const Case cases[] = {
        {3, "YPX", "type", 1},
        {3, "Yes", "type", 0},
        {3, "N", "type", 2},
        {3, "A", "type", 4},
        {3, "M", "type", 3},
        {3, "Maint", "type", 3},
        {4, "CMTS", "device", 2},
        {4, "cmts", "device", 1},
        {4, "BridgedCableModem", "device", 4},
        {4, "Unspecified", "device", 7},
        {4, "Switch", "device", 0},
        {4, "", "device", 7},
        {12, "ACTIVE", "state", 1},
        {12, "Inactive", "state", 0},
        {12, "active", "state", 1},
        {13, "NATIVE", "origin", 1},
        {13, "Foreign", "origin", 0},
        {14, "[0,ff]", "mac0", 0x00},
        {14, "[0,ff]", "mac1", 0xff},
        {14, "[0,ff]", "nassoc", 0},
        {14, "[1f,2]", "mac0", 0x1f},
        {11, "10.0.0.1/24", "ifip", st::ip(10, 0, 0, 1)},
        {11, "10.0.0.1/24", "bits", 24},
        {11, "10.0.0.1", "ifip", 0},
        {11, "10.0.0.1", "bits", 0},
        {11, "bad/8", "ifip", 0xffffffffu},
        {11, "bad/8", "bits", 8},
        {1, "192.168.7.0", "start", st::ip(192, 168, 7, 0)},
        {10, "4094", "vlan", 4094},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t;
        t.ranges = {range_with(c.column, c.token)};
        auto r = pack(t.str());
        ASSERT_EQ(r.status, 0) << c.token << ": " << r.err;
        auto s = parsed(r);
        ASSERT_EQ(s.ranges.size(), 1u);
        EXPECT_EQ(field(s.ranges[0], c.field), c.value)
            << "column " << c.column << " token '" << c.token << "'";
    }
}

TEST(Statepack, AssociatedRangesAreReadUpToTheirBounds)
{
    std::string list256, list257;
    // The values run 0, 1, 2, 0 and so on because an association must be below nranges and the
    // text has three ranges. So list257 can fail only for its length, one more than the 256 the
    // record holds.
    for (int i = 0; i < 257; ++i) {
        if (i < 256)
            list256 += (i ? "," : "") + std::to_string(i % 3);
        list257 += (i ? "," : "") + std::to_string(i % 3);
    }
    struct Case {
        std::string token;
        bool ok;
        std::vector<int32_t> assoc;
    };
    // Empty pieces are skipped, so "2,,1," gives 2 and 1. "00002" is refused for its five digits
    // although its value 2 would be in range, and "3" because the three ranges are numbered 0 to
    // 2.
    const Case cases[] = {
        {"N/A", true, {}},   {"2,0", true, {2, 0}}, {"2,,1,", true, {2, 1}},
        {list256, true, {}}, {list257, false, {}},  {"00002", false, {}}, // more than four digits
        {"1,x", false, {}},  {"3", false, {}},                            // not below nranges
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t;
        // The tested list is on the first line and may name ranges that come later, so the bound
        // is the header's count and not the number of lines read so far.
        t.ranges = {range_with(15, c.token), range_with(0, "1"), range_with(0, "2")};
        auto r = pack(t.str());
        if (!c.ok) {
            EXPECT_EQ(r.status, 1) << c.token;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(sb.log_contains("(kestRestore) error reading address range")) << c.token;
            continue;
        }
        ASSERT_EQ(r.status, 0) << c.token << r.err;
        auto s = parsed(r);
        ASSERT_EQ(s.ranges.size(), 3u);
        const auto &rg = s.ranges[0];
        // The table leaves the expected values of list256 empty, so they are worked out here by
        // the rule that built the list.
        if (c.token == list256) {
            ASSERT_EQ(rg.nassoc, 256u);
            for (int i = 0; i < 256; ++i)
                EXPECT_EQ(rg.assoc[i], i % 3);
            continue;
        }
        EXPECT_EQ(std::vector<int32_t>(rg.assoc, rg.assoc + rg.nassoc), c.assoc) << c.token;
    }
}

TEST(Statepack, EmptyDeviceTypeColumnDoesNotShiftTheColumnsAfterIt)
{
    kt::Sandbox sb;
    // What statedump writes for device type 9.
    st::State s;
    s.header = st::header();
    auto rg = st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255));
    rg.deviceType = 9;
    s.ranges.push_back(rg);
    auto text = run_utc("statedump", st::stream(s));
    ASSERT_EQ(text.status, 0);
    // Two tabs in a row are the empty column. A reader that merged them would take 60 as the
    // device type and move every later column one place to the left.
    ASSERT_NE(text.out.find("\tY\t\t60\t5\t3600\t30\t"), std::string::npos) << text.out;
    auto r = pack(text.out);
    ASSERT_EQ(r.status, 0) << r.err;
    auto back = parsed(r);
    ASSERT_EQ(back.ranges.size(), 1u);
    // The empty column reads as 7, so 9 does not survive the trip. The other bytes of the range
    // must.
    rg.deviceType = 7;
    EXPECT_EQ(memcmp(&back.ranges[0], &rg, sizeof rg), 0);
}

TEST(Statepack, LeasesAndVlanOfThePreviousLineStandWhenTheInputEnds)
{
    kt::Sandbox sb;
    Text t;
    t.ranges = {RANGE_LINE};
    std::string text = t.str();
    // Two ranges; the input ends after the second line's DEVICE TYPE, with no groups,
    // UIDs or entries.
    size_t at = text.find("nranges:\t1");
    // The header has to announce two ranges, otherwise the added line would not be read as one.
    // Its other counts stay 0, so the input may end there without anything being due.
    text.replace(at, 10, "nranges:\t2");
    text = text.substr(0, text.find("\n# VLAN")) + "\n1\t10.5.0.0\t10.5.0.9\tN\tCMTS";
    auto r = pack(text);
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = parsed(r);
    ASSERT_EQ(s.ranges.size(), 2u);
    const auto &second = s.ranges[1];
    EXPECT_EQ(second.start, st::ip(10, 5, 0, 0));
    EXPECT_EQ(second.type, 2u);
    EXPECT_EQ(second.deviceType, 2u);
    EXPECT_EQ(second.unregLease, 60u);
    EXPECT_EQ(second.unregLeaseSpread, 5u);
    EXPECT_EQ(second.regLease, 3600u);
    EXPECT_EQ(second.regLeaseSpread, 30u);
    EXPECT_EQ(second.vlan, 100u);

    // On the first line the defaults stand: 0, and 65535 for the VLAN.
    std::string first = Text{}.str();
    first.replace(first.find("nranges:\t0"), 10, "nranges:\t1");
    first = first.substr(0, first.find("\n# VLAN")) + "\n0\t10.5.0.0\t10.5.0.9\tN\tCMTS";
    auto r1 = pack(first);
    ASSERT_EQ(r1.status, 0) << r1.err;
    auto s1 = parsed(r1);
    ASSERT_EQ(s1.ranges.size(), 1u);
    EXPECT_EQ(s1.ranges[0].unregLease, 0u);
    EXPECT_EQ(s1.ranges[0].regLeaseSpread, 0u);
    EXPECT_EQ(s1.ranges[0].vlan, 65535u);
}

// Each section takes exactly the lines the header announces. One line too many would swallow the
// first entry and one too few would hand a section line to the entry reader, so both entries are
// checked by address after each mix of empty and filled sections.
TEST(Statepack, EntriesFollowTheSectionsWhateverIsEmpty)
{
    struct Case {
        const char *name;
        std::vector<std::string> ranges, groups;
        std::string uids;
        int nuids;
    };
    const Case cases[] = {
        {"nothing but entries", {}, {}, "", 0},
        {"ranges only", {RANGE_LINE}, {}, "", 0},
        {"groups only", {}, {"3 101"}, "", 0},
        {"UIDs only", {}, {}, "12 13 ", 2},
        {"groups and UIDs", {}, {"3 101", "4 "}, "12 ", 1},
        {"everything", {RANGE_LINE}, {"3 101"}, "12 13 ", 2},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t;
        t.ranges = c.ranges;
        t.groups = c.groups;
        t.uid_line = c.uids;
        t.uid_count = c.nuids;
        t.entries = {ENTRY_LINE, entry_with(4, "10.0.0.13")};
        auto r = pack(t.str());
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        std::string tail;
        auto s = parsed(r, &tail);
        EXPECT_EQ(s.ranges.size(), c.ranges.size()) << c.name;
        EXPECT_EQ(s.groups.size(), c.groups.size()) << c.name;
        EXPECT_EQ(s.uids.size(), static_cast<size_t>(c.nuids)) << c.name;
        ASSERT_EQ(s.entries.size(), 2u) << c.name;
        EXPECT_EQ(s.entries[0].assignedIP, st::ip(10, 0, 0, 12)) << c.name;
        EXPECT_EQ(s.entries[1].assignedIP, st::ip(10, 0, 0, 13)) << c.name;
        EXPECT_EQ(tail, std::string(KEST_EOW_MARKER, KEST_EOW_SIZE)) << c.name;
    }
}

TEST(Statepack, UidLinePiecesCountEvenWhenEmpty)
{
    struct Case {
        std::string line;
        int n;
        std::vector<uint16_t> uids; // the header announces exactly these
    };
    // The announced count limits the pieces looked at, not the numbers found. For "12  13" with a
    // count of 2 the pieces are "12" and "", so 13 is not reached and one UID is stored. With "12
    // 13 14" the third is dropped without an error.
    const Case cases[] = {
        {"12 13 ", 2, {12, 13}},
        {"12  13", 2, {12}}, // the empty piece counts as the second
        {"12\t13", 2, {12, 13}},
        {"12 13 14", 2, {12, 13}},
        {"12", 3, {12}}, // the line ends first
        {"65535 0", 2, {65535, 0}},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t;
        t.uid_line = c.line;
        t.uid_count = c.n;
        t.entries = {ENTRY_LINE};
        auto r = pack(t.str());
        ASSERT_EQ(r.status, 0) << c.line << r.err;
        auto s = parsed(r);
        EXPECT_EQ(s.uids, c.uids) << "'" << c.line << "'";
        // The header count must be that of the UIDs really written. If it stayed at 2 with one UID
        // in the stream, a reader would take the first two bytes of the entry as a UID and read
        // the rest out of step.
        EXPECT_EQ(s.header.nreservedUIDs, static_cast<int32_t>(c.uids.size()));
        ASSERT_EQ(s.entries.size(), 1u) << "the entry must follow the UIDs exactly";
    }
}

TEST(Statepack, GroupLinesTakeAtMost1024Members)
{
    // 1030 members, each equal to its position because i stays below 4000, separated by blanks and
    // commas in turn. The last one kept, at index 1023, is therefore 1023, and the six beyond it
    // are dropped without an error.
    std::string many = "9 ";
    for (int i = 0; i < 1030; ++i)
        many += std::to_string(i % 4000) + (i % 2 ? "," : " ");
    kt::Sandbox sb;
    Text t;
    // Tabs, blanks and commas all separate, and runs of them or trailing ones add no empty
    // members. The second line is the largest group id with no members at all.
    t.groups = {"3\t101, 102\t4094,,", "65535 ", many};
    t.entries = {ENTRY_LINE};
    auto r = pack(t.str());
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = parsed(r);
    ASSERT_EQ(s.groups.size(), 3u);
    auto g0 = st::group(3, {101, 102, 4094});
    auto g1 = st::group(65535, {});
    EXPECT_EQ(memcmp(&s.groups[0], &g0, sizeof g0), 0);
    EXPECT_EQ(memcmp(&s.groups[1], &g1, sizeof g1), 0);
    EXPECT_EQ(s.groups[2].count, 1024);
    EXPECT_EQ(s.groups[2].vlans[1023], 1023);
    EXPECT_EQ(s.entries.size(), 1u);
}

TEST(Statepack, EntryLineMissingAtTheStartEndsTheEntriesQuietly)
{
    kt::Sandbox sb;
    Text t;
    t.entries = {ENTRY_LINE};
    // Lines of white space after the last entry end the list with success; a line that starts an
    // entry and stops halfway is an error, as a later test shows.
    auto r = pack(t.str() + "\n\n   \n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string tail;
    EXPECT_EQ(parsed(r, &tail).entries.size(), 1u);
    EXPECT_EQ(tail, std::string(KEST_EOW_MARKER, KEST_EOW_SIZE));
}

TEST(Statepack, EntryTimesAndPriority)
{
    struct Case {
        std::string nip_start, nip_end, pri;
        uint32_t duration;
        uint8_t byte260, byte261;
    };
    // 300 is 0x012c, so byte 260 gets 0x2c and byte 261 gets 0x01: the priority is stored over two
    // bytes, low byte first. In the last row 11:00 at +0100 is 10:00 UTC, which is T0, and the end
    // one second later gives a duration of 1. The row without offsets equals T0 only because the
    // run uses UTC.
    const Case cases[] = {
        {"2026-12-18T10:00:00+0000", "2026-12-18T11:00:00+0000", "5", 3600, 5, 0},
        {"2026-12-18_10:00", "2026-12-18,11:00", "300", 3600, 0x2c, 0x01}, // typed local times
        {"2026-12-18T11:00:00+0100", "2026-12-18T10:00:01+0000", "0", 1, 0, 0},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t;
        auto cols = split_tabs(ENTRY_LINE);
        cols[30] = c.pri;
        cols[31] = c.nip_start;
        cols[32] = c.nip_end;
        t.entries = {join_tabs(cols)};
        auto r = pack(t.str());
        ASSERT_EQ(r.status, 0) << r.err;
        auto s = parsed(r);
        ASSERT_EQ(s.entries.size(), 1u);
        const auto &e = s.entries[0];
        EXPECT_EQ(e.nipStart, st::T0) << c.nip_start;
        EXPECT_EQ(e.nipDuration, c.duration) << c.nip_end;
        // Read by byte offset, so that the byte after the low one is checked as well.
        const auto *bytes = reinterpret_cast<const uint8_t *>(&e);
        EXPECT_EQ(bytes[260], c.byte260);
        EXPECT_EQ(bytes[261], c.byte261);
        EXPECT_EQ(e.created, st::T0 - 7200);
    }
}

TEST(Statepack, EntryColumnThatDoesNotConvertStopsWithItsMessage)
{
    struct Case {
        size_t column;
        std::string token;
        const char *msg;
    };
    // The message names a kind of column, not always a single one: AIP, predecessor and successor
    // all report aIP. The numeric rows sit just outside what fits, such as 4294967296 for a 32-bit
    // value and 65536 for a 16-bit one, or break the form, such as "5" without its bracketed log
    // count.
    const Case cases[] = {
        {3, "192.168.1", "(kestRestore) error converting oIP"},
        {29, "172.16.0.500", "(kestRestore) error converting nIP"},
        {33, "x", "(kestRestore) error converting aAIP"},
        {34, "10.2.0", "(kestRestore) error converting aFIP"},
        {35, "-", "(kestRestore) error converting aConcIP"},
        {0, "02:00:00:00:00", "(kestRestore) error converting client mac"},
        {1, "router", "(kestRestore) error converting client router mac"},
        {2, "00:01:02:03:04:zz", "(kestRestore) error converting client RAI mac"},
        {36, "0c0c", "(kestRestore) error converting client auth concentrator mac"},
        {4, "10.0.0.x", "(kestRestore) error converting aIP"},
        {4, "0.0.0.0", "(kestRestore) error converting aIP"}, // would end the entry list
        {5, "10.0.0", "(kestRestore) error converting iIP"},
        {25, "15", "(kestRestore) error converting counters array"},
        {25, "15/-/3", "(kestRestore) error converting counters array"},
        {27, "10.1.0", "(kestRestore) error converting aIP"},
        {28, "10.1.0.256", "(kestRestore) error converting aIP"},
        {13, "yesterday", "(kestRestore) error converting time"},
        {32, "2026-13-01", "(kestRestore) error converting time"},
        {7, "ten", "(kestRestore) error reading registration entry"},
        {10, "4294967296", "(kestRestore) error reading registration entry"},
        {22, "65536", "(kestRestore) error reading registration entry"},
        {18, "5", "(kestRestore) error reading registration entry"},
        {18, "5(6", "(kestRestore) error reading registration entry"},
        {26, "12(70000)", "(kestRestore) error reading registration entry"},
        {30, "-1", "(kestRestore) error reading registration entry"},
        {6, std::string(32, 'r'), "(kestRestore) error reading registration entry"},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t;
        // The bad line stands between two good ones, so an empty output shows that even the good
        // entry before it is held back until the whole text has been converted.
        t.entries = {ENTRY_LINE, entry_with(c.column, c.token), entry_with(4, "10.0.0.99")};
        auto r = pack(t.str());
        EXPECT_EQ(r.status, 1) << "column " << c.column << " '" << c.token << "'";
        EXPECT_EQ(r.out, "") << "nothing may reach the device";
        EXPECT_TRUE(sb.log_contains(c.msg))
            << "column " << c.column << " '" << c.token << "': " << r.err;
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
        // The administrator is told which line to correct: the second entry line.
        EXPECT_NE(r.err.find("line 20:"), std::string::npos) << r.err;
    }
}

TEST(Statepack, EntryConversionsRunInTheirOrder)
{
    // ORIG IP is converted before the MACs, the MACs before AIP, AIP before COUNTERS.
    struct Case {
        std::vector<std::pair<size_t, std::string>> bad;
        const char *msg;
    };
    // Each row spoils two columns, and the message must belong to the one converted first,
    // whatever their order in the line. In the first row ORIG IP, column 3, is reported although
    // the client MAC in column 0 is bad too.
    const Case cases[] = {
        {{{0, "x"}, {3, "x"}}, "(kestRestore) error converting oIP"},
        {{{4, "x"}, {2, "x"}}, "(kestRestore) error converting client RAI mac"},
        {{{25, "x"}, {4, "x"}}, "(kestRestore) error converting aIP"},
        {{{36, "x"}, {33, "x"}}, "(kestRestore) error converting aAIP"},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        auto cols = split_tabs(ENTRY_LINE);
        for (const auto &[i, v] : c.bad)
            cols[i] = v;
        Text t;
        t.entries = {join_tabs(cols)};
        auto r = pack(t.str());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << c.msg << ": " << r.err;
    }
}

TEST(Statepack, EntryLineCutByTheEndOfTheInputIsAnError)
{
    kt::Sandbox sb;
    Text t;
    t.entries = {ENTRY_LINE};
    std::string text = t.str();
    // The cut falls just before AUTH AIP, leaving the first 33 columns and no newline. The
    // complete entry before it does not save the run.
    std::string cut =
        std::string(ENTRY_LINE).substr(0, std::string(ENTRY_LINE).rfind("\t10.2.0.1"));
    auto r = pack(text + cut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sb.log_contains("(kestRestore) error reading registration entry"));
}

TEST(Statepack, RangeGroupAndUidLinesThatDoNotReadStopWithTheirMessage)
{
    std::string long_group = "3 " + std::string(6200, '1');
    std::string long_uids(65400, '1');
    struct Case {
        const char *name;
        Text text;
        const char *msg;
    };
    // n = -1 keeps the count in step with the lines. A count of 2 with one line leaves the next
    // section's title where the second range or group line is due.
    auto with_ranges = [](std::vector<std::string> r, int n = -1) {
        Text t;
        t.ranges = std::move(r);
        t.nranges = n;
        return t;
    };
    auto with_groups = [](std::vector<std::string> g, int n = -1) {
        Text t;
        t.groups = std::move(g);
        t.ngroups = n;
        return t;
    };
    auto with_uids = [](std::string line, int n) {
        Text t;
        t.uid_line = std::move(line);
        t.uid_count = n;
        return t;
    };
    // Rows that share a message do not tell which column failed: START, END and an unknown TYPE
    // all report an IP conversion. Each text also gets a good entry, so the fault in the section
    // is the only reason to stop.
    const Case cases[] = {
        {"range line missing", with_ranges({RANGE_LINE}, 2),
         "(kestRestore) error reading address range"},
        {"range id not a number", with_ranges({range_with(0, "first")}),
         "(kestRestore) error reading address range"},
        {"lease not a number", with_ranges({range_with(5, "60s")}),
         "(kestRestore) error reading address range"},
        {"VLAN too large", with_ranges({range_with(10, "4294967296")}),
         "(kestRestore) error reading address range"},
        {"token longer than its field", with_ranges({range_with(9, std::string(40, 'a'))}),
         "(kestRestore) error reading address range"},
        {"state longer than its field", with_ranges({range_with(12, "Activeeeeeeeeeeeeee")}),
         "(kestRestore) error reading address range"},
        {"START", with_ranges({range_with(1, "10.0.0")}), "(kestRestore) error converting IP"},
        {"END", with_ranges({range_with(2, "ten")}), "(kestRestore) error converting IP"},
        {"TYPE Z", with_ranges({range_with(3, "Z")}), "(kestRestore) error converting IP"},
        {"group line missing", with_groups({"3 101"}, 2),
         "(kestRestore) error reading vlan roaming group"},
        {"group line too long", with_groups({long_group}),
         "(kestRestore) error reading vlan roaming group"},
        {"member of five digits", with_groups({"3 10000"}),
         "(kestRestore) error reading vlan roaming group"},
        {"group id not a number", with_groups({"x 101"}),
         "(kestRestore) error reading vlan roaming group"},
        {"group id too large", with_groups({"65536 1"}),
         "(kestRestore) error reading vlan roaming group"},
        {"UID line too long", with_uids(long_uids, 1),
         "(kestRestore) error reading reserved UIDs line"},
        {"UID not a number", with_uids("12 x", 2),
         "(kestRestore) error reading reserved UIDs line"},
        {"UID too large", with_uids("65536", 1), "(kestRestore) error reading reserved UIDs line"},
    };
    for (const auto &c : cases) {
        kt::Sandbox sb;
        Text t = c.text;
        t.entries = {ENTRY_LINE};
        auto r = pack(t.str());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(sb.log_contains(c.msg)) << c.name << ": " << r.err;
    }
}

TEST(Statepack, UidLineMissingAtTheEndOfTheInputIsAnError)
{
    kt::Sandbox sb;
    std::string text = Text{}.str();
    text.replace(text.find("nreservedUIDs:\t0"), 16, "nreservedUIDs:\t2");
    // The text ends right behind the title, whose length with its newline is 16. A line that holds
    // too few UIDs is accepted, but no line at all is an error when UIDs were announced.
    text = text.substr(0, text.find("# RESERVED UIDS\n") + 16);
    auto r = pack(text);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(sb.log_contains("(kestRestore) error reading reserved UIDs line")) << r.err;
}

TEST(Statepack, HeaderLineThatDoesNotReadEndsTheRun)
{
    struct Case {
        const char *line; // replaced by "garbage"
        const char *log;
    };
    // The value is part of the search text for a reason: "reg dhcp lease:" also occurs inside
    // "unreg dhcp lease:", and only the 3600 finds the right line.
    const Case cases[] = {
        {"version:\t4", "(kestRestore) Error reading version"},
        {"purgetm:\t300", "(kestRestore) Error reading purge interval"},
        {"expmode:\t2", "(kestRestore) Error reading expiry mode"},
        {"expires:\t86400", "(kestRestore) Error reading expiry time"},
        {"tdgrace:\t15", "(kestRestore) Error reading time of day grace period"},
        {"unreg dhcp lease:\t120", "(kestRestore) Error reading unregistered DHCP lease time"},
        {"reg dhcp lease:\t3600", "(kestRestore) Error reading registered DHCP lease time"},
        {"emailsperreg:\t3", "(kestRestore) Error reading emails per registration"},
        {"unregonvlanchange:\t1", "(kestRestore) Error reading unreg on vlan change setting"},
        {"nranges:\t0", "(kestRestore) Error reading number of IP ranges"},
        {"nvlangroups:\t0", "(kestRestore) Error reading number of VLAN Roaming Groups"},
        {"nreservedUIDs:\t0", "(kestRestore) Error reading number of Reserved UIDs"},
    };
    for (const auto &c : cases) {
        // The empty replacement leaves a blank line. White space is skipped between header values,
        // so the reader then meets the next line where this label is due and must still name the
        // absent value.
        for (const char *replacement : {"garbage", ""}) {
            kt::Sandbox sb;
            std::string text = Text{}.str();
            size_t at = text.find(c.line);
            ASSERT_NE(at, std::string::npos);
            std::string bad = text;
            bad.replace(at, strlen(c.line), replacement);
            auto r = pack(bad);
            EXPECT_EQ(r.status, 2) << c.line;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(sb.log_contains(c.log)) << c.line;
            EXPECT_TRUE(sb.log_contains("(kestRestore) Error reading driver header from file"))
                << c.line;
            // The input ending before the line is a read failure too.
            kt::Sandbox sb2;
            // For the version line the cut text is empty, so this also covers input with nothing
            // in it.
            auto cut = pack(text.substr(0, at));
            EXPECT_EQ(cut.status, 2) << c.line;
            EXPECT_TRUE(sb2.log_contains(c.log)) << c.line;
        }
    }
}

TEST(Statepack, RefusesEveryVersionButFour)
{
    // 40 begins with the accepted digit and -4 differs only in sign, so the whole signed number
    // has to be read and compared.
    for (int v : {3, 5, 40, -4}) {
        kt::Sandbox sb;
        std::string text = Text{}.str();
        text.replace(0, 10, "version:\t" + std::to_string(v));
        auto r = pack(text);
        EXPECT_EQ(r.status, 2) << v;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(
            sb.log_contains("(kestRestore) Error, version " + std::to_string(v) + " not supported"))
            << v;
    }
}

TEST(Statepack, ReadErrorIsNotTheEndOfTheText)
{
    kt::Sandbox sb;
    Text t;
    t.entries = {ENTRY_LINE, entry_with(4, "10.0.0.13")};
    std::string text = t.str();
    // The error comes where the second entry line begins, as if the file ended there.
    st::FailingSource source{text, text.rfind("02:00:00:00:00:03")};
    FILE *in = st::failing_input(&source);
    FILE *out = fopen("/dev/null", "w");
    ASSERT_TRUE(in && out);
    // Called in this process because a child could not be given the failing FILE. The result 0
    // stands for failure.
    EXPECT_EQ(kest_read_and_convert_textual_state(in, out), 0);
    EXPECT_TRUE(sb.log_contains("(kestRestore) error reading the text state file"));
    fclose(in);
}

TEST(Statepack, FileThatCannotBeOpenedIsNamedWithTheReason)
{
    kt::Sandbox sb;
    std::string missing = sb.root + "/no-such-state.txt";
    auto r = kt::run({kt::bin("statepack"), missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Statepack, OutputThatCannotBeWrittenIsAFailure)
{
    kt::Sandbox sb;
    Text t;
    t.entries = {ENTRY_LINE};
    std::string file = sb.root + "/state.txt";
    kt::write_file(file, t.str());
    // Writes to /dev/full fail with "no space left". The program and file are passed as $0 and $1,
    // so their paths need no quoting inside the command, and exec makes the shell's status that of
    // statepack.
    auto r =
        kt::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", kt::bin("statepack"), file});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(sb.log_contains("(kestRestore) ERROR WRITING EOW TO DEVICE"));
}

// --------------------------------------------------------------- round trips

void expect_round_trip(unsigned seed, size_t nranges, size_t ngroups, size_t nuids, size_t nentries)
{
    // The trace adds the seed to each failure below, which with the same sizes rebuilds the same
    // state.
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with the same arguments)");
    kt::Sandbox sb;
    st::State original = st::random_state(seed, nranges, ngroups, nuids, nentries);
    // Both programs run in the same zone with daylight saving, so random times from summer and
    // winter have to come back to the same second.
    auto text = run_utc("statedump", st::stream(original), "Europe/Berlin");
    ASSERT_EQ(text.status, 0) << text.err;
    auto packed = run_utc("statepack", text.out, "Europe/Berlin");
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string tail;
    auto back = st::parse(packed.out, &tail);
    ASSERT_TRUE(back.has_value());
    st::State want = st::through_text(original);
    EXPECT_EQ(tail, std::string(KEST_EOW_MARKER, KEST_EOW_SIZE));
    KestDriverHeader h = back->header, w = want.header;
    // random_state leaves the counts in its header at 0 and st::stream fills them in from the
    // vectors, so the expected header needs them set here before it can be compared.
    w.nranges = static_cast<int32_t>(want.ranges.size());
    w.nvlangroups = static_cast<int32_t>(want.groups.size());
    w.nreservedUIDs = static_cast<int32_t>(want.uids.size());
    // The original carries -3600 from st::header, so -7200 shows that the word was worked out anew
    // for Berlin.
    EXPECT_EQ(h.tzOffset, -7200);
    h.tzOffset = w.tzOffset; // the word is the converting machine's, not the stream's
    EXPECT_EQ(memcmp(&h, &w, sizeof h), 0);
    ASSERT_EQ(back->ranges.size(), want.ranges.size());
    for (size_t i = 0; i < want.ranges.size(); ++i)
        EXPECT_EQ(memcmp(&back->ranges[i], &want.ranges[i], sizeof want.ranges[i]), 0)
            << "range " << i;
    ASSERT_EQ(back->groups.size(), want.groups.size());
    for (size_t i = 0; i < want.groups.size(); ++i)
        EXPECT_EQ(memcmp(&back->groups[i], &want.groups[i], sizeof want.groups[i]), 0)
            << "group " << i;
    EXPECT_EQ(back->uids, want.uids);
    ASSERT_EQ(back->entries.size(), want.entries.size());
    size_t differing = 0;
    for (size_t i = 0; i < want.entries.size(); ++i)
        if (memcmp(&back->entries[i], &want.entries[i], sizeof want.entries[i]) != 0 &&
            differing++ < 5)
            ADD_FAILURE() << "entry " << i << " differs";
}

TEST(StateRoundTrip, GeneratedStatesComeBackApartFromWhatTheTextDoesNotCarry)
{
    struct Case {
        unsigned seed;
        size_t nranges, ngroups, nuids, nentries;
    };
    // The zeros leave out sections in turn, including a wholly empty state and one without
    // entries. The first range of each state that has ranges carries 256 associations and the
    // first group 1024 members, so the upper limits are met even in the small cases.
    for (Case c : {Case{1, 0, 0, 0, 0}, Case{2, 1, 1, 1, 1}, Case{3, 3, 2, 5, 50},
                   Case{4, 60, 10, 300, 2000}, Case{5, 0, 4, 0, 300}, Case{6, 7, 0, 2, 0}})
        expect_round_trip(c.seed, c.nranges, c.ngroups, c.nuids, c.nentries);
}

// Each of the two programs has to get through this state within the 120000 ms that run_utc allows.
TEST(StateRoundTrip, HoldsForAHundredThousandEntries) { expect_round_trip(7, 20, 5, 100, 100000); }

} // namespace
