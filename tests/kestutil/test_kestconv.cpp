#include "platform/kestutil/kestutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the test body in a time zone with daylight saving, restoring the old one after.
struct InZone {
    std::string old;
    // Tells an unset TZ from an empty one, which mean different zones, so the destructor can
    // restore either.
    bool had;
    explicit InZone(const char *tz)
    {
        const char *o = getenv("TZ");
        had = o != nullptr;
        if (had)
            old = o;
        // The old value was copied first, because setenv may invalidate the pointer getenv
        // returned. tzset must follow, since localtime_r isn't required to look at TZ again by
        // itself.
        setenv("TZ", tz, 1);
        tzset();
    }
    ~InZone()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

time_t read_back(const char *text)
{
    // Left uninitialised, so kestReadLiteral itself has to set what the conversion reads.
    struct tm tm;
    kestReadLiteral(&tm, text);
    // Drops any daylight flag the reader left, as callers do. The right instant must come out even
    // so, including in the hour that occurs twice.
    tm.tm_isdst = -1;
    return kestUTIL_mktime(&tm);
}

} // namespace

TEST(Numbers, DecimalTextsGiveTheirValueAndEverythingElseZero)
{
    // Out-of-range values stop at the limit of the type: 99999999999 is too large for 32 bits and
    // gives INT_MAX and UINT_MAX, yet fits the 64-bit form. Negative texts give 0 in both unsigned
    // forms. Digits are read up to the first other character.
    struct Case {
        const char *text;
        int i;
        unsigned u;
        unsigned long long ull;
    } cases[] = {
        {nullptr, 0, 0, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"42", 42, 42, 42},
        {"  17xyz", 17, 17, 17},
        {"-5", -5, 0, 0},
        {"+8", 8, 8, 8},
        {"99999999999", INT_MAX, UINT_MAX, 99999999999ULL},
        {"-99999999999", INT_MIN, 0, 0},
        {"18446744073709551615", INT_MAX, UINT_MAX, 18446744073709551615ULL},
        {"99999999999999999999999", INT_MAX, UINT_MAX, ULLONG_MAX},
        {"-", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(s_atoi(c.text), c.i);
        EXPECT_EQ(s_atoui(c.text), c.u);
        EXPECT_EQ(s_atoull(c.text), c.ull);
    }
}

TEST(Numbers, ItoaWritesEveryIntInTwelveBytes)
{
    // Exactly enough for the longest int: "-2147483648" is 11 characters plus the terminator.
    char buf[12];
    EXPECT_STREQ(itoa(0, buf), "0");
    EXPECT_STREQ(itoa(-17, buf), "-17");
    EXPECT_STREQ(itoa(INT_MIN, buf), "-2147483648");
    EXPECT_STREQ(itoa(INT_MAX, buf), "2147483647");
}

TEST(Copy, CutsToSizeMinusOneAndAlwaysTerminates)
{
    char room[20];
    // Leaves no zero byte in the buffer, so a length of 19 proves that the copy wrote its own
    // terminator.
    memset(room, 'x', sizeof room);
    n_strncpy(room, "1234567890123456789012345", sizeof room);
    EXPECT_EQ(strlen(room), 19u);
    EXPECT_STREQ(room, "1234567890123456789");

    char guard[8] = "keep";
    // A null source counts as empty text and still overwrites what was there.
    n_strncpy(guard, nullptr, sizeof guard);
    EXPECT_STREQ(guard, "");

    char one[1] = {'z'};
    n_strncpy(one, "abc", 1);
    EXPECT_EQ(one[0], '\0');
}

TEST(Mac, TextRoundTripsThroughBytes)
{
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xfc, 0xde, 0x09};
    // Six pairs of digits, five colons and the terminator: 18 bytes.
    char text[18];
    ASSERT_TRUE(btom(mac, text));
    EXPECT_STREQ(text, "00:1a:2b:fc:de:09");
    unsigned char back[6] = {};
    ASSERT_TRUE(mtob(text, back));
    EXPECT_EQ(memcmp(mac, back, 6), 0);
}

TEST(Mac, AcceptsCommonFormsAndRefusesTheRestWithoutWriting)
{
    // With separators a group may have one or two digits; without them all twelve are needed. One
    // text can't mix colons and dashes, and a newline at the end is tolerated.
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"00:1A:2b:fc:de:09", true},
        {"00-1a-2b-fc-de-09", true},
        {"001a2bfcde09", true},
        {"0:1a:2b:fc:de:9", true},
        {"00:1a:2b:fc:de:09\n", true},
        {"", false},
        {"00:1a:2b:fc:de", false},
        {"00:1a:2b:fc:de:09:11", false},
        {"00:1a-2b:fc:de:09", false},
        {"00:1a:2b:fc:de:0g", false},
        {"001:a2:bf:cd:e0:9", false},
        {"001a2bfcde0", false},
        {"hello", false},
        {"192.168.1.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with known bytes, so a parser that stores groups before it meets the bad one is
        // caught.
        unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        const unsigned char untouched[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(mtob(c.text, mac) != 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(mac[0], 0x00);
            EXPECT_EQ(mac[5], 0x09);
        } else {
            EXPECT_EQ(memcmp(mac, untouched, 6), 0);
        }
    }
    unsigned char mac[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(kestUTIL_mtob(nullptr, mac), 0);
    EXPECT_EQ(mac[0], 7);
}

TEST(Mac, LibraryTextsStayValidForAWholeOutputLine)
{
    unsigned char macs[4][6] = {
        {1, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {3, 0, 0, 0, 0, 3}, {4, 0, 0, 0, 0, 4}};
    const char *texts[4];
    // All four texts are made before the first is checked, so a single shared buffer would show
    // the last address four times.
    for (int i = 0; i < 4; ++i)
        texts[i] = kest_btom(macs[i]);
    EXPECT_STREQ(texts[0], "01:00:00:00:00:01");
    EXPECT_STREQ(texts[1], "02:00:00:00:00:02");
    EXPECT_STREQ(texts[2], "03:00:00:00:00:03");
    EXPECT_STREQ(texts[3], "04:00:00:00:00:04");
    EXPECT_STREQ(kestUTIL_btom(macs[1]), "02:00:00:00:00:02");
}

TEST(Ip, DottedQuadsConvertBothWaysInHostOrder)
{
    char buf[16];
    // The highest byte comes first: C0, A8, 0A, 01 are 192, 168, 10, 1.
    EXPECT_STREQ(ipconvert(0xC0A80A01u, buf), "192.168.10.1");
    EXPECT_STREQ(ipconvert(0xFFFFFFFFu, buf), "255.255.255.255");
    for (uint32_t ip : {0u, 0x0A000001u, 0xC0A80A01u, 0xFFFFFFFFu}) {
        char text[16];
        // The call to ipconvert inside this check also fills buf, which the next line compares
        // with.
        EXPECT_EQ(kest::address_text(ip, text), strlen(ipconvert(ip, buf)));
        EXPECT_STREQ(text, buf);
    }
    EXPECT_EQ(kestUTIL_inet_addr("192.168.10.1"), 0xC0A80A01u);
    EXPECT_EQ(kestUTIL_inet_addr("10.0.0.255"), 0x0A0000FFu);
    for (const char *bad : {(const char *)nullptr, "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x",
                            "a.b.c.d", "1..2.3", "00:11:22:33:44:55", "1.2.3.0004"})
        EXPECT_EQ(kestUTIL_inet_addr(bad), 0u) << (bad ? bad : "(null)");
}

TEST(Counters, TextsReadIntoTwoCountersAndBack)
{
    // A lone dash stands for KEST_COUNTER_NONE, while a dash before digits is a sign.
    struct Case {
        const char *text;
        int32_t a, b;
    } cases[] = {
        {"5/7", 5, 7},
        {"-/12", KEST_COUNTER_NONE, 12},
        {"3/-", 3, KEST_COUNTER_NONE},
        {"-/-", KEST_COUNTER_NONE, KEST_COUNTER_NONE},
        {"-4/2147483647", -4, INT32_MAX},
        {"+9/0", 9, 0},
        {"-2147483647/-2147483647", INT32_MIN + 1, INT32_MIN + 1}, // the longest text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t *got = kestUTIL_atocounter(c.text);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got[0], c.a);
        EXPECT_EQ(got[1], c.b);
        // The values are copied before the second kestUTIL_atocounter call, so the round trip
        // doesn't rely on the first result surviving it.
        int32_t copy[2] = {got[0], got[1]};
        int32_t *again = kestUTIL_atocounter(kestUTIL_countertoa(copy));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again[0], c.a);
        EXPECT_EQ(again[1], c.b);
    }
    int32_t pair[2] = {KEST_COUNTER_NONE, 12};
    EXPECT_STREQ(kestUTIL_countertoa(pair), "-/12");
    // Two numbers of 11 characters and a slash, 23 characters before the terminator.
    int32_t widest[2] = {INT32_MIN + 1, INT32_MIN + 1};
    EXPECT_STREQ(kestUTIL_countertoa(widest), "-2147483647/-2147483647");
}

TEST(Counters, NonCounterTextsGiveNull)
{
    // Spaces, a missing side and trailing characters are refused. So are numbers one past the
    // 32-bit range, such as 2147483648: unlike s_atoi, this reader doesn't clamp.
    for (const char *bad : {(const char *)nullptr, "", "5", "5/", "/5", "5/7/9", "a/b", "5 /7",
                            "5/7x", "2147483648/0", "0/-2147483649", "--/1", "- /1"})
        EXPECT_EQ(kestUTIL_atocounter(bad), nullptr) << (bad ? bad : "(null)");
}

TEST(Durations, MinutesAreSixtySecondsEach)
{
    EXPECT_EQ(kestConvertTime("5m"), 300);
    EXPECT_EQ(kestConvertTime("5"), 5);
    EXPECT_EQ(kestConvertTime("0m"), 0);
    EXPECT_EQ(kestConvertTime(nullptr), 0);
    EXPECT_EQ(kestConvertTime("m"), 0);
    // 99999999 times 60 is 5999999940, more than an int holds, so the result stops at INT_MAX
    // instead of wrapping.
    EXPECT_EQ(kestConvertTime("99999999m"), INT_MAX);
}

TEST(Times, TimeTextIsOneShortTokenThatReadsBackToTheSecond)
{
    InZone zone("Europe/Berlin");
    for (time_t t :
         {time_t{0}, time_t{1}, time_t{1766012345}, time_t{2000000000}, time_t{-86400}}) {
        char text[32];
        tconvert(&t, text);
        SCOPED_TRACE(text);
        EXPECT_LE(strlen(text), 31u);
        // Without blanks the text stays one word in output that is split at spaces.
        EXPECT_EQ(strpbrk(text, " \t"), nullptr);
        EXPECT_EQ(read_back(text), t);
    }
    char text[32];
    time_t t = 1766012345; // 2025-12-17 22:59:05 UTC
    EXPECT_STREQ(tconvert(&t, text), "2025-12-17T23:59:05+0100");
}

// tconvert renders by hand from the offset of each hour; strftime of localtime_r is
// the text it must give, in zones with half-hour and quarter-hour offsets, with a
// half-hour daylight-saving change, around the changes and far from today.
TEST(Times, TimeTextIsThatOfStrftimeInEveryZone)
{
    for (const char *tz : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu",
                           "Australia/Lord_Howe", "Africa/Monrovia", "America/Sao_Paulo"}) {
        InZone zone(tz);
        // Values at the edges of the rendering. 253402300799 is the last second of year 9999 in
        // UTC, and the next one needs five digits; -30610224000 opens year 1000, and the second
        // before it falls in 999. The 64-bit limits test that adding a zone offset doesn't
        // overflow and that a year beyond struct tm gives "-".
        std::vector<time_t> times = {0,
                                     -1,
                                     -2208988800,
                                     -4102444800LL,
                                     -30610224000LL,
                                     -30610224001LL,
                                     INT64_MAX,
                                     INT64_MIN,
                                     INT64_MAX - 3599,
                                     INT64_MIN + 3599,
                                     -40585635049LL,
                                     253402300799LL,
                                     253402300800LL};
        // Covers 800 days, so yearly clock changes fall inside. The step of 1777 seconds doesn't
        // divide an hour, so the samples land on shifting minutes and seconds.
        for (time_t t = 1700000000 - 400 * 86400; t < 1700000000 + 400 * 86400; t += 1777)
            times.push_back(t);
        for (time_t t : times) {
            char got[32], want[32] = "-"; // a time the calendar cannot show
            struct tm tm;
            if (localtime_r(&t, &tm) != nullptr) {
                ASSERT_NE(strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S%z", &tm), 0u);
            }
            ASSERT_STREQ(tconvert(&t, got), want) << tz << " " << t;
            char text[32];
            // time_text reports the length it wrote, which must agree with the strftime text.
            ASSERT_EQ(kest::time_text(t, text), strlen(want)) << tz << " " << t;
            ASSERT_STREQ(text, want);
        }
    }
}

TEST(Times, EverySecondAroundDaylightSavingChangesReadsBack)
{
    InZone zone("Europe/Berlin");
    // 2026-03-29 01:00 UTC clocks go forward; 2026-10-25 01:00 UTC they go back, and the
    // local hour 02:00-03:00 happens twice.
    for (time_t change : {time_t{1774746000}, time_t{1792890000}}) {
        // 3700 seconds on either side take in both passes through the repeated hour with 100
        // seconds to spare.
        for (time_t t = change - 3700; t <= change + 3700; t += 50) {
            char text[32];
            tconvert(&t, text);
            ASSERT_EQ(read_back(text), t) << text;
        }
    }
    // The same wall time twice, told apart by its offset: +0200 is 00:30 UTC, half an hour before
    // the change, and +0100 is 01:30 UTC, 3600 seconds later.
    EXPECT_EQ(read_back("2026-10-25T02:30:00+0200"), 1792888200);
    EXPECT_EQ(read_back("2026-10-25T02:30:00+0100"), 1792891800);
}

TEST(Times, AdministratorTypedDatesReadAsLocalTime)
{
    InZone zone("Europe/Berlin");
    // Missing seconds count as 0, and a date alone means local midnight, 50585 seconds before
    // 14:03:05. A text with its own offset is moved into local time: 13:03:05Z and 15:03:05+02:00
    // are both 14:03:05 in Berlin.
    struct Case {
        const char *text;
        time_t expected;
    } cases[] = {
        {"2026-12-18 14:03:05", 1797598985},  {"2026-12-18T14:03:05", 1797598985},
        {"2026/12/18,14:03:05", 1797598985},  {"12/18/2026 14:03:05", 1797598985},
        {"2026-12-18 14:03", 1797598980},     {"2026-12-18", 1797548400},
        {"2026-12-18T13:03:05Z", 1797598985}, {"2026-12-18T15:03:05+02:00", 1797598985},
        {"2026-07-01 12:00:00", 1782900000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_back(c.text), c.expected);
        struct tm tm;
        kestReadLiteral(&tm, c.text);
        tm.tm_isdst = -1;
        EXPECT_EQ(mktime(&tm), c.expected); // the command line converts with plain mktime
    }
}

TEST(Times, TextsThatAreNoTimeLeaveTheFieldsZeroed)
{
    for (const char *bad :
         {(const char *)nullptr, "", "tomorrow", "2026-13-01", "2026-12-32", "2026-12-18 25:00",
          "2026-12-18T14:03:05+2500", "2026-12-18T14:03:05 junk", "12-18-2026", "1/2/3/4"}) {
        SCOPED_TRACE(bad ? bad : "(null)");
        struct tm tm;
        // Junk in all fields, so one the reader skips can't pass for zeroed.
        memset(&tm, 0x5a, sizeof tm);
        kestReadLiteral(&tm, bad);
        EXPECT_EQ(tm.tm_year, 0);
        EXPECT_EQ(tm.tm_mon, 0);
        EXPECT_EQ(tm.tm_mday, 0);
        EXPECT_EQ(tm.tm_hour, 0);
        // Day 0 marks the fields as no date. Plain mktime would normalise them to the last day of
        // 1899, but kestUTIL_mktime has to answer -1.
        EXPECT_EQ(kestUTIL_mktime(&tm), -1);
    }
}

TEST(Addresses, StrictAndStandardFormsOfADottedQuad)
{
    struct Case {
        const char *text;
        int strict;     // 1 when the strict form reads it
        int standard;   // 1 when the standard parser reads it
        uint32_t value; // host order, when read
    };
    const Case cases[] = {
        {"10.1.2.3", 1, 1, 0x0A010203},
        {"255.255.255.255", 1, 1, 0xFFFFFFFF},
        {"0.0.0.0", 1, 1, 0},
        {"10.1", 0, 1, 0x0A000001},
        {"0x0a.1.2.3", 0, 1, 0x0A010203},
        {"10.1.2.300", 0, 0, 0},
        {"255.255.255.256", 0, 0, 0},
        {"010.1.2.3", 0, 1, 0x08010203}, // a leading zero: octal to the standard parser
        {"1.2.3.04", 0, 1, 0x01020304},
        {"0.0.0.00", 0, 1, 0},
        {"1.2.3.4.5", 0, 0, 0},
        {"1.2.3.", 0, 0, 0},
        {".1.2.3", 0, 0, 0},
        {"1..2.3", 0, 0, 0},
        {"+1.2.3.4", 0, 0, 0},
        {"1.2.3.4\n", 0, 1, 0x01020304},
        {"10.1.2.3 ", 0, 1, 0x0A010203},
        {"", 0, 0, 0},
        {"bogus", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        for (auto [form, want] : {std::pair{kest::IpText::Strict, c.strict},
                                  std::pair{kest::IpText::Standard, c.standard}}) {
            uint32_t ip = 0x5a5a5a5a;
            EXPECT_EQ(kest::parse_ipv4(c.text, &ip, form), want);
            EXPECT_EQ(ip, want ? c.value : 0x5a5a5a5au)
                << "a refused text leaves the number untouched";
        }
    }
}

TEST(Times, TimeOfTextReadsATimeTextAndLeavesTheTimeForAnyOther)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // Set to 7 again before the refused text, so a reader that stored 0 or -1 on failure would be
    // noticed.
    time_t t = 7;
    EXPECT_EQ(kest::time_of_text("2026-12-18T13:03:05Z", &t), 1);
    EXPECT_EQ(t, 1797598985);
    t = 7;
    EXPECT_EQ(kest::time_of_text("tomorrow", &t), 0);
    EXPECT_EQ(t, 7);
    EXPECT_EQ(kest::time_of_text(nullptr, &t), 0);
    EXPECT_EQ(t, 7);
}

// A text with an offset is counted without the zone rules: the instant must be the one
// the general conversion (kestReadLiteral, then kestUTIL_mktime) finds, in any zone.
TEST(Times, TimeOfTextWithAnOffsetIsTheInstantTheGeneralConversionFinds)
{
    const char *const texts[] = {
        "2026-12-18T13:03:05+0100",  "2026-03-29T02:30:00+0100", // a local hour that is skipped
        "2026-10-25T02:30:00+0200",  "2026-10-25T02:30:00+0100", // the hour that repeats
        "2024-02-29T23:59:59-0930",  "2023-02-31T12:00:00Z",     // a day past the month's end
        "2000-01-01T00:00:00+15:00", "1969-12-31T23:59:59Z",     // the second before 1970
        "1000-01-01T00:00:00Z",      "9999-12-31T23:59:60-1559", // the leap second counts on
        "1900-03-01T00:00:00+00",    "2038-01-19T03:14:08+0000", "1970-01-01T00:00:00+0001",
    };
    for (const char *tz : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
        InZone zone(tz);
        for (const char *text : texts) {
            struct tm tm;
            kestReadLiteral(&tm, text);
            ASSERT_NE(tm.tm_mday, 0) << text;
            time_t general = kestUTIL_mktime(&tm), t = 0;
            EXPECT_EQ(kest::time_of_text(text, &t), 1) << text;
            EXPECT_EQ(t, general) << text << " in " << tz;
        }
    }
}

// The word counts seconds west of UTC, so zones east of it are negative. EST5EDT gives 18000 less
// 3600, 14400; JST-9 has no daylight rule and stays at -32400. tzset isn't called between the
// changes of TZ, so the function has to pick up the new zone itself.
TEST(Times, DriverZoneWordIsTheStandardOffsetLessAnHourWithDaylightRules)
{
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(kest::driver_zone_word(), 0);
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    EXPECT_EQ(kest::driver_zone_word(), 5 * 3600 - 3600);
    setenv("TZ", "JST-9", 1);
    EXPECT_EQ(kest::driver_zone_word(), -9 * 3600);
}
