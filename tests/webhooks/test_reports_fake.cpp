// The health section texts with the driver behind the recording fake of libkest: counter
// values no driver stand-in reaches.
#include "support/harness.h"
#include "tests/fakekest/fakekest.h"
#include "webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Calls the health text and table report functions inside the test process, with a fake library
// supplying what the driver would return. Each test resets the fake, queues answers or a device
// stream, makes the call, and then checks the text, the result, the recorded calls or the sandbox
// log. The fake's state is shared by the tests, so the reset has to come before anything is
// queued.
KestHealthStr all(int64_t v)
{
    KestHealthStr h;
    for (int64_t &c : h.counter)
        c = v;
    return h;
}

TEST(HealthSection, DriverSectionShowsTheLow32BitsOfEachCounter)
{
    kt::Sandbox sb;
    fakekest::reset();
    KestHealthStr h = all(0);
    // The low halves are 5, then all ones, which reads as -1 in a signed 32-bit value, and 7 for
    // INT64_MIN + 7.
    h.counter[0] = 0x100000005LL;
    h.counter[1] = 0xFFFFFFFFLL;
    h.counter[12] = INT64_MIN + 7;
    fakekest::answer(1, h);
    char text[GUI_UDATA_SIZE];
    ASSERT_EQ(kestFillHealthStr(text, 0), 1);
    EXPECT_STREQ(
        text,
        "TITLE=DRIVERDELIMTOTAL ENTRIES=5DELIMENTRIES USED=-1DELIMREGISTERED ENTRIES=0DELIM"
        "DHCP ENTRIES=0DELIMEXPIRED ENTRIES=0DELIMPAIR LOOKUPS=0DELIMSUCCESSFUL PAIR LOOKUPS=0DELIM"
        "AIP LOOKUPS=0DELIMSUCCESSFUL AIP LOOKUPS=0DELIMHASH POOL SIZE=0DELIMHASH POOL FREE=0DELIM"
        "HASH POOL EXPANSIONS=0DELIMHASH POOL EXPANSIONS OK=7@");
    // Filling one section costs exactly one driver command.
    ASSERT_EQ(fakekest::calls().size(), 1u);
    EXPECT_EQ(fakekest::calls()[0].cmd, KEST_CMD_HEALTH);
}

TEST(HealthSection, OtherSectionsShowFull64BitValuesAndSkipCounter37)
{
    kt::Sandbox sb;
    fakekest::reset();
    KestHealthStr h = all(0);
    h.counter[13] = INT64_MAX;
    h.counter[14] = -1;
    // Counters 36 to 38 hold their own index and the rest of that section is 0, so "=37" could
    // only appear if counter 37 were printed.
    h.counter[36] = 36;
    h.counter[37] = 37;
    h.counter[38] = 38;
    // One answer is queued for each of the two fill calls below.
    fakekest::answer(1, h);
    fakekest::answer(1, h);
    char text[GUI_UDATA_SIZE];
    ASSERT_EQ(kestFillHealthStr(text, 1), 1);
    EXPECT_STREQ(
        text, "TITLE=ARPDELIMREQUESTS=9223372036854775807DELIMEXPIRIES=-1DELIMFAILED MATCHED=0@");
    ASSERT_EQ(kestFillHealthStr(text, 3), 1);
    const std::string s = text;
    EXPECT_NE(s.find("DELIMIP UDP=36DELIMIP DISCARD=38DELIM"), std::string::npos) << s;
    EXPECT_EQ(s.find("=37"), std::string::npos) << s;
}

// The widest values of the longest section still fit a packet whole: nothing is cut.
TEST(HealthSection, TheWidestSectionsFitAPacketWhole)
{
    kt::Sandbox sb;
    fakekest::reset();
    // INT64_MIN prints as 20 characters, sign included, the longest a 64-bit value can be.
    for (int code = 0; code < 5; code++)
        fakekest::answer(1, all(INT64_MIN));
    for (int code = 0; code < 5; code++) {
        char text[GUI_UDATA_SIZE];
        ASSERT_EQ(kestFillHealthStr(text, code), 1);
        // strnlen keeps the read inside the buffer even if the text had no terminator. The '@'
        // closes a section, so finding it last shows that the end was not cut off.
        const std::string s(text, strnlen(text, sizeof text));
        EXPECT_LE(s.size(), 1023u);
        EXPECT_EQ(s.back(), '@') << s;
    }
}

TEST(HealthSection, StatisticsTheDriverRefusesFailTheSection)
{
    kt::Sandbox sb;
    fakekest::reset();
    fakekest::answer(0);
    char text[GUI_UDATA_SIZE];
    EXPECT_EQ(kestFillHealthStr(text, 2), 0);
    EXPECT_TRUE(sb.log_contains("(kestFillHealthStr) ERROR Getting Health Stats"));
    // Section 2 is a valid code, so the failure must be logged as a refused request and not as an
    // unknown section.
    EXPECT_FALSE(sb.log_contains("UNKNOWN CODE"));
}

} // namespace

namespace {

// A stream whose header announces a negative number of records fails the table reports
// as a header that does not read: its entries would be read from the wrong place.
TEST(TableReports, HeaderWithANegativeCountFailsWithoutReadingEntries)
{
    kt::Sandbox sb;
    // Each pass makes one of the three counts -1 and leaves the other two at 0, so each count is
    // tested alone.
    for (int field : {0, 1, 2}) {
        SCOPED_TRACE(field);
        KestDriverHeader h{};
        h.version = 4;
        (field == 0 ? h.nranges : field == 1 ? h.nvlangroups : h.nreservedUIDs) = -1;
        // A valid entry follows the header, so a report that carried on past the bad count would
        // have data to read and send.
        KestRegStr e{};
        e.assignedIP = kest::ipv4(10, 0, 0, 1);
        std::string stream(reinterpret_cast<const char *>(&h), sizeof h);
        stream.append(reinterpret_cast<const char *>(&e), sizeof e);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        for (int report = 0; report < 2; report++) {
            // The stream is loaded afresh for each report, so that both start reading at the
            // header.
            fakekest::reset();
            fakekest::device(stream);
            GuiPacketPtr running = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);
            const unsigned char filter[sizeof(kest::RawEntriesFilter)] = {};
            const int rc = report == 0
                               ? kestSendDriverData(sv[0], running.get())
                               : kestSendRawRegistrationEntries(sv[0], running.get(), filter);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(kest::web::packet_number(*running), GUI_NO_PACKET_YET); // nothing was sent
            // The failure path must also close the device it opened.
            EXPECT_TRUE(fakekest::device_all_closed());
        }
        close(sv[0]);
        close(sv[1]);
    }
    EXPECT_TRUE(sb.log_contains("(kestSendDriverData) error reading driver header"));
}

} // namespace
