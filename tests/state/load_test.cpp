// statedump and statepack against the driver stand-in: an edited text loads its one
// change, a bad text leaves the driver's state and running state as they were.
#include "driver/driver.h"
#include "state/state.h"
#include "state_fixture.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds the input to the program's standard input. The fixed TZ keeps local times in the text from
// depending on the machine, and gives statedump and statepack the same zone.
kt::RunResult run_program(const char *program, const std::string &input)
{
    kt::RunOptions o;
    o.input = input;
    o.env = {{"TZ", "Europe/Berlin"}};
    return kt::run({kt::bin(program)}, o);
}

// The state stream as the driver gives it now.
std::string driver_stream(const kt::Sandbox &sb)
{
    std::string path = sb.root + "/now.kst";
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // EXPECT_NE records the failure but goes on, and ASSERT cannot be used in a function that
    // returns a value, so the null file has to be caught here.
    if (!f)
        return "";
    EXPECT_EQ(kestBinaryBackup(f), 0);
    // Closing flushes the buffered stream; reading the file before that could return a shortened
    // state.
    fclose(f);
    return kt::read_file(path);
}

// A failed ASSERT leaves just this helper and the calling test goes on, so callers check the
// driver afterwards.
void load_into_driver(const kt::Sandbox &sb, const std::string &stream)
{
    std::string path = sb.root + "/load.kst";
    kt::write_file(path, stream);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kestBinaryRestore(f), 0);
    fclose(f);
}

// Returns 1 for a running driver and 0 for a halted one. Starting from -1 keeps a failed query
// from passing for either.
int driver_state()
{
    int state = -1;
    EXPECT_EQ(kestGetDriverState(&state), 1);
    return state;
}

// What follows the last newline is kept as a line of its own: "b\na\n" gives "", "a", "b". Texts
// that differ in their final newline therefore compare as different.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    lines.push_back(text.substr(at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A state the driver accepts: valid ranges, one group, UIDs, entries with distinct
// MACs and addresses, some permanent.
st::State driver_state_fixture()
{
    st::State s;
    s.header = st::header();
    s.ranges.push_back(st::range(st::ip(10, 0, 0, 0), st::ip(10, 0, 0, 255), {1}));
    s.ranges.push_back(st::range(st::ip(10, 0, 1, 0), st::ip(10, 0, 1, 255), {0}));
    s.groups.push_back(st::group(3, {101, 102}));
    s.uids = {12, 13};
    for (unsigned i = 0; i < 6; ++i)
        s.entries.push_back(st::entry(st::ip(10, 0, 0, 10 + i), i % 3 == 0 ? 0x44 : 0x4, i));
    return s;
}

// A running driver with the fixture loaded, plus its state as stream and as text for later
// comparison. Members are destroyed in reverse order, so the driver goes before the sandbox that
// holds its files; keep sb declared first.
struct Loaded {
    kt::Sandbox sb;
    kt::Server driver;
    std::string stream0, text0;

    Loaded()
    {
        std::string file = sb.root + "/initial.kst";
        kt::write_file(file, st::stream(driver_state_fixture()));
        driver = kt::start_kesregd(sb, {"--load", file});
        // Read back from the driver instead of reusing the file, so later comparisons are with
        // what the driver itself gives out.
        stream0 = driver_stream(sb);
        auto dump = run_program("statedump", stream0);
        EXPECT_EQ(dump.status, 0) << dump.err;
        text0 = dump.out;
    }
};

// The two ways of loading statepack's stream: its output copied onto the device, and
// the administrator's pipe into kescl --restore.
enum class Way { Device, KesclRestore };

// Edits one field, loads the text by the chosen way and dumps the driver again; the new dump must
// equal the edited text apart from the order of lines.
void expect_edit_loads(Way way)
{
    Loaded l;
    ASSERT_EQ(driver_state(), 1);
    // One field changed by hand: C_PORT of the entry of 10.0.0.12, from 11 to 99.
    std::string text1 = l.text0;
    size_t line = text1.find("\t10.0.0.12\t");
    ASSERT_NE(line, std::string::npos);
    // The search starts at the address, so a matching port on an earlier line is not picked up.
    size_t at = text1.find("\tC202\t11\t", line);
    ASSERT_NE(at, std::string::npos);
    // The pattern is 9 characters long: three tabs, "C202" and "11". The replacement has the same
    // length.
    text1.replace(at, 9, "\tC202\t99\t");

    if (way == Way::Device) {
        auto packed = run_program("statepack", text1);
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_EQ(driver_state(), 1) << "statepack restarts the driver it halted";
        load_into_driver(l.sb, packed.out);
    } else {
        std::string file = l.sb.root + "/state.txt";
        kt::write_file(file, text1);
        kt::RunOptions o;
        o.env = {{"TZ", "Europe/Berlin"}};
        // The paths are passed as $0, $1 and $2, so they need no quoting inside the script. The
        // status of the pipe is that of kescl alone; a failure of statepack would show in the
        // comparison of the texts.
        auto r = kt::run({"/bin/sh", "-c", "\"$0\" \"$1\" | \"$2\" --restore", kt::bin("statepack"),
                          file, kt::bin("kescl")},
                         o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string text2;
    // The new state may not be visible at once, so it is polled up to 100 times with 20 ms between
    // tries; the first try does not wait.
    for (int i = 0; i < 100 && text2.find("\tC202\t99\t") == std::string::npos; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text2 = run_program("statedump", driver_stream(l.sb)).out;
    }
    ASSERT_NE(text2.find("\tC202\t99\t"), std::string::npos) << "the edited state never appeared:\n"
                                                             << text2;
    EXPECT_EQ(driver_state(), 1);
    // The driver lists its entries in its own order; line for line the text is the edit.
    EXPECT_EQ(sorted_lines(text2), sorted_lines(text1));
    EXPECT_NE(sorted_lines(text2), sorted_lines(l.text0));
}

TEST(StateLoad, HandEditedTextLoadsItsOneChangeAndNothingElse) { expect_edit_loads(Way::Device); }

TEST(StateLoad, HandEditedTextLoadsThroughKesclRestore) { expect_edit_loads(Way::KesclRestore); }

// Status 1 with empty output means the text was refused before anything was written, unlike the
// status 2 of a failed write in the tests further down.
TEST(StateLoad, BadTextLeavesTheDriverStateAndRunningStateAsTheyWere)
{
    Loaded l;
    ASSERT_EQ(driver_state(), 1);
    // Works on a copy, so the cases do not build on each other. If the pattern is missing, the
    // failure is recorded and the text comes back unchanged.
    auto edit = [&](const char *from, const char *to) {
        std::string t = l.text0;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, strlen(from), to);
    };
    // The end of the heading over the entries. The last case keeps the text up to here and adds a
    // line that stops in its second field, without a newline.
    const std::string columns_end = "AUTH CONC PORT#\n";
    struct Case {
        const char *name;
        std::string bad;
    };
    const Case cases[] = {
        {"a MAC that does not convert", edit("\t10.0.0.12\t", "\t10.0.0.12x\t")},
        {"a range type that does not convert", edit("\tY\tCMTS", "\tZ\tCMTS")},
        {"a group member of five digits", edit("3 101,102", "3 101,10200")},
        {"an entry line cut short",
         l.text0.substr(0, l.text0.find(columns_end) + columns_end.size()) +
             "02:00:00:00:00:09\t00:aa:bb"},
    };
    for (const auto &c : cases) {
        const std::string &bad = c.bad;
        auto r = run_program("statepack", bad);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(driver_state(), 1) << c.name << ": the driver must keep running";
        // Compared inside EXPECT_TRUE so that a failure does not print two binary streams.
        EXPECT_TRUE(driver_stream(l.sb) == l.stream0) << c.name << ": the driver's state changed";
    }
}

// statepack restarts a driver that it halted itself; one that was already halted stays at 0 even
// though the packing succeeds.
TEST(StateLoad, HaltedDriverIsNotRestarted)
{
    Loaded l;
    ASSERT_EQ(kestHalt(), 1);
    ASSERT_EQ(driver_state(), 0);
    auto packed = run_program("statepack", l.text0);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(driver_state(), 0);
    ASSERT_EQ(kestInitialize(), 1);
    EXPECT_EQ(driver_state(), 1);
}

TEST(StateLoad, PackedStreamOfAnUneditedTextIsTheDriverStateAgain)
{
    Loaded l;
    auto packed = run_program("statepack", l.text0);
    ASSERT_EQ(packed.status, 0) << packed.err;
    load_into_driver(l.sb, packed.out);
    // What the text carries of the driver's stream, section by section.
    auto before = st::parse(l.stream0), after = st::parse(packed.out);
    ASSERT_TRUE(before && after);
    // The text does not have to carry every field of the stream, so the original is first reduced
    // to what survives the text and then compared byte for byte.
    st::State want = st::through_text(*before);
    // This check does not stop the test, so the loop below is bounded by the shorter list. Entries
    // and groups use ASSERT_EQ and can be indexed directly.
    EXPECT_EQ(after->ranges.size(), want.ranges.size());
    for (size_t i = 0; i < std::min(want.ranges.size(), after->ranges.size()); ++i)
        EXPECT_EQ(memcmp(&after->ranges[i], &want.ranges[i], sizeof want.ranges[i]), 0) << i;
    ASSERT_EQ(after->entries.size(), want.entries.size());
    for (size_t i = 0; i < want.entries.size(); ++i)
        EXPECT_EQ(memcmp(&after->entries[i], &want.entries[i], sizeof want.entries[i]), 0) << i;
    EXPECT_EQ(after->uids, want.uids);
    ASSERT_EQ(after->groups.size(), want.groups.size());
    for (size_t i = 0; i < want.groups.size(); ++i)
        EXPECT_EQ(memcmp(&after->groups[i], &want.groups[i], sizeof want.groups[i]), 0) << i;
}

// A write to the device that fails after statepack halted the driver: the driver is
// restarted before the run ends with the section's message.
TEST(StateLoad, FailedWriteRestartsTheDriverBeforeTheRunEnds)
{
    // The fast style forks without running the test binary anew, so the child inherits the loaded
    // driver connection details and the open streams.
    GTEST_FLAG_SET(death_test_style, "fast");
    Loaded l;
    // Offsets at which the sections begin, from the record sizes and the fixture's counts: 52,
    // 2228, 4280, 4284 and 6252. A sink that stops at such an offset fails on the first write of
    // that section, hence the message paired with it. Adding a record to the fixture shifts the
    // offsets after it.
    const size_t ranges = 52, groups = ranges + 2 * 1088, uids = groups + 2052,
                 entries = uids + 2 * 2, eow = entries + 6 * 328;
    struct Case {
        size_t limit;
        const char *msg;
    };
    const Case cases[] = {
        {0, "Error writing driver header"},           {ranges, "ERROR WRITING ADDRESS RANGE"},
        {groups, "ERROR WRITING VLAN ROAMING GROUP"}, {uids, "ERROR WRITING RESERVED UID"},
        {entries, "ERROR WRITING RECORD TO DEVICE"},  {eow, "ERROR WRITING EOW TO DEVICE"},
    };
    // The conversion is called directly here and not through run_program(), so the time zone has
    // to be set in this process.
    setenv("TZ", "Europe/Berlin", 1);
    for (const auto &c : cases) {
        ASSERT_EQ(driver_state(), 1);
        st::FailingSink sink{c.limit};
        std::string text = l.text0;
        // The stream reads from text's own buffer, so text must live until in is closed.
        FILE *in = fmemopen(text.data(), text.size(), "r");
        FILE *out = st::failing_stream(&sink);
        ASSERT_TRUE(in && out);
        // The call exits in a forked child, while the driver runs in a process of its own. The
        // parent can therefore ask it afterwards what state the child left it in.
        EXPECT_EXIT(kest_read_and_convert_textual_state(in, out), testing::ExitedWithCode(2), c.msg)
            << c.msg;
        EXPECT_EQ(driver_state(), 1) << c.msg << ": the driver was left halted";
        EXPECT_TRUE(driver_stream(l.sb) == l.stream0) << c.msg;
        fclose(in);
        fclose(out);
    }
    EXPECT_TRUE(
        l.sb.log_contains("(kestRestore) Error writing driver header to registration driver"));
}

TEST(StateLoad, ReaderThatGoesAwayLeavesTheDriverRunning)
{
    Loaded l;
    // A stream larger than a pipe holds, into a reader that exits at once.
    st::State big = driver_state_fixture();
    // Brings the stream to 400 entries of 328 bytes, 131200 in all, more than the 64 KiB a Linux
    // pipe holds by default. It is only turned into text and never loaded into the driver.
    for (unsigned i = 6; i < 400; ++i)
        big.entries.push_back(st::entry(st::ip(10, 0, 1, 0) + i, 0x4, i));
    auto text = run_program("statedump", st::stream(big));
    ASSERT_EQ(text.status, 0);
    std::string file = l.sb.root + "/big.txt";
    kt::write_file(file, text.out);
    kt::RunOptions o;
    o.env = {{"TZ", "Europe/Berlin"}};
    // The subshell keeps statepack's status, which the pipe would lose.
    auto direct =
        kt::run({"/bin/sh", "-c", "(\"$0\" \"$1\"; echo $? > \"$2\") | :", kt::bin("statepack"),
                 file, l.sb.root + "/status"},
                o);
    // Status 2 is the ordinary end after a failed write; death by SIGPIPE would read 141 in the
    // shell.
    EXPECT_EQ(kt::read_file(l.sb.root + "/status"), "2\n") << direct.err;
    // The section is left open, since how far the writing gets depends on when the reader exits.
    EXPECT_NE(direct.err.find("(kestRestore) ERROR WRITING"), std::string::npos) << direct.err;
    EXPECT_EQ(driver_state(), 1) << "the driver was left halted";
    EXPECT_TRUE(driver_stream(l.sb) == l.stream0);
}

} // namespace
