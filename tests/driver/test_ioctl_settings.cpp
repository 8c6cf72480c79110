// Driver settings and status operations, against the recording fake of libkest.
#include "tests/driver/driver_test.h"

using namespace drivertest;

namespace {

// One row describes an operation that takes no arguments and sends a bare command code. The debug
// text must not be null, because the tests read its first character to see whether a line is
// expected.
struct PlainCase {
    const char *name;
    int (*op)();
    uint32_t code;
    const char *debug; // "" when the operation writes none
};

// Both plain-command tests walk this table, so a row added here gets its code, its result and its
// debug line checked without further code.
const PlainCase kPlain[] = {
    {"initialize", kestInitialize, 16, "(kestInitialize) START"},
    {"halt", kestHalt, 19, "(kestHalt) START"},
    {"dump", kestDump, 28, "(kestDump) START"},
    {"set no candidates", kestSetNoCandidates, 71, "(kestSetNoCandidates) START"},
    {"clear no candidates", kestClearNoCandidates, 72, "(kestClearNoCandidates) START"},
    {"enable ARP", kestEnableARP, 75, ""},
    {"disable ARP", kestDisableARP, 76, ""},
    {"clear all NIPs", kestClearAllNIPs, 182, ""},
    {"unblock all MACs", kestUnblockAllMACs, 98, ""},
};

using SettingsTest = DriverTest;

TEST_F(SettingsTest, PlainCommandsSendTheirCodeAndPassTheResultOn)
{
    for (const PlainCase &c : kPlain) {
        SCOPED_TRACE(c.name);
        // Both answers are tried, since a wrapper that returned a fixed value would pass with one
        // of them.
        for (int answer : {1, 0}) {
            fakekest::reset();
            fakekest::answer(answer);
            g_RC = 77;
            EXPECT_EQ(c.op(), answer);
            EXPECT_EQ(g_RC, static_cast<uint32_t>(answer));
            // The two checks after this one read calls()[0], so the test has to stop here if
            // nothing was sent.
            ASSERT_EQ(fakekest::calls().size(), 1u);
            EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_PLAIN);
            EXPECT_EQ(fakekest::calls()[0].cmd, c.code);
        }
    }
}

// The table is run twice, first silent and then at level 10. The results are ignored, as the debug
// output is what counts here.
TEST_F(SettingsTest, PlainCommandsWriteTheirDebugLineOnlyWhenVerbose)
{
    for (const PlainCase &c : kPlain)
        c.op(); // DebugLevel 0: nothing
    EXPECT_TRUE(debug_lines().empty());
    DebugLevel = 10;
    std::vector<std::string> expected;
    for (const PlainCase &c : kPlain) {
        c.op();
        // Rows with an empty text add nothing to the expected list. Because the whole list is
        // compared, a stray line from one of those operations fails the test too.
        if (*c.debug)
            expected.push_back(c.debug);
    }
    EXPECT_EQ(debug_lines(), expected);
}

// One row describes a setting that takes text and sends one 32-bit integer. The text may be null;
// the value in sent is what must reach the driver after conversion.
struct IntCase {
    const char *name;
    int (*op)(const char *);
    uint32_t code;
    const char *text;
    int32_t sent;
    const char *debug; // "" when the operation writes none
};

// Plain settings read the text as a number, and words such as "fast" become 0. Time settings also
// take a unit: "5m" is 5 * 60 = 300 and "90m" is 5400, while a bare "5" stays 5. The two lease
// settings log a name without "Default", so their debug text cannot be derived from the function's
// name.
const IntCase kIntSettings[] = {
    {"expiry mode", kestSetExpiryMode, 22, "3", 3, "(kestSetExpiryMode) START newMode= 3"},
    {"expiry mode garbage", kestSetExpiryMode, 22, "fast", 0,
     "(kestSetExpiryMode) START newMode= fast"},
    {"debug mode", kestSetDebugMode, 26, "1", 1, "(kestSetDebugMode) START MODE= 1"},
    {"no dyn MAC", kestSetNoDynMACMode, 86, "2", 2, "(kestSetNoDynMACMode) START MODE= 2"},
    {"IPSEC NAT", kestSetIPSECNATMode, 42, "5", 5, ""},
    {"IPSEC NAT null", kestSetIPSECNATMode, 42, nullptr, 0, ""},
    {"IPSEC debug", kestSetIPSECDebugMode, 40, "1", 1, ""},
    {"unreg on VLAN change", kestSetUnregOnVLANChange, 85, "1", 1,
     "(kestSetUnregOnVLANChange) START unreg_on_vlan_change_str= 1"},
    {"emails", kestSetEmailsPerRegistration, 80, "12", 12,
     "(kestSetEmailsPerRegistration) START email_limit_str= 12"},
    {"emails garbage", kestSetEmailsPerRegistration, 80, "many", 0,
     "(kestSetEmailsPerRegistration) START email_limit_str= many"},
    {"purge minutes", kestSetPurge, 21, "5m", 300, "(kestSetPurge) START newTime= 5m"},
    {"purge seconds", kestSetPurge, 21, "5", 5, "(kestSetPurge) START newTime= 5"},
    {"purge null", kestSetPurge, 21, nullptr, 0, "(kestSetPurge) START newTime="},
    {"expiry", kestSetExpiry, 23, "90m", 5400, "(kestSetExpiry) START newTime= 90m"},
    {"unreg lease", kestSetDefaultUnregisteredDHCPLease, 24, "2m", 120,
     "(kestSetUnregisteredDHCPLease) START newTime= 2m"},
    {"TOD grace", kestSetTODGrace, 35, "600", 600, "(kestSetTODGrace) START newTime= 600"},
    {"reg lease", kestSetDefaultRegisteredDHCPLease, 47, "1m", 60,
     "(kestSetRegisteredDHCPLease) START newTime= 1m"},
};

TEST_F(SettingsTest, IntegerSettingsSendTheConvertedValue)
{
    DebugLevel = 10;
    // The lines are collected over all rows and compared once at the end: fakekest::reset() clears
    // the recorded calls between rows but leaves the debug lines in place.
    std::vector<std::string> expected;
    for (const IntCase &c : kIntSettings) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        fakekest::answer(1);
        g_RC = 77;
        EXPECT_EQ(c.op(c.text), 1);
        EXPECT_EQ(g_RC, 1u);
        ASSERT_EQ(fakekest::calls().size(), 1u);
        EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_INT);
        EXPECT_EQ(fakekest::calls()[0].cmd, c.code);
        EXPECT_EQ(fakekest::request<int32_t>(0), c.sent);
        if (*c.debug)
            expected.push_back(c.debug);
    }
    EXPECT_EQ(debug_lines(), expected);
}

// The table test answers 1 throughout, so the path of a refused integer setting is covered here,
// with kestSetPurge.
TEST_F(SettingsTest, IntegerSettingsPassARefusalOn)
{
    fakekest::answer(0);
    EXPECT_EQ(kestSetPurge("10"), 0);
    EXPECT_EQ(g_RC, 0u);
}

// These two settings check for null and return 0 without a request. That differs from the null
// rows of kIntSettings, where a null text is converted to 0 and sent.
TEST_F(SettingsTest, NullTextsOfTheCheckedSettingsSendNothing)
{
    for (auto op : {kestSetEmailsPerRegistration, kestSetUnregOnVLANChange}) {
        g_RC = 77;
        // Should a request be sent after all, it would be answered with 1. The expected 0 can
        // therefore come from nothing but the setting's own null check.
        fakekest::set_default({1, std::nullopt});
        EXPECT_EQ(op(nullptr), 0);
        EXPECT_EQ(g_RC, 0u);
    }
    EXPECT_TRUE(fakekest::calls().empty());
}

// 4000000000 does not fit a signed 32-bit integer: its bits read as -294967296 there. The request
// is cast back to unsigned for the comparison, and the log line must show the unsigned number as
// well.
TEST_F(SettingsTest, MaxRegUsersSendsTheLimitAndLogsItUnsigned)
{
    DebugLevel = 10;
    fakekest::answer(1);
    EXPECT_EQ(kestSetMaxRegUsers(4000000000u), 1);
    EXPECT_EQ(static_cast<uint32_t>(only_request<int32_t>(61)), 4000000000u);
    EXPECT_EQ(debug_lines(),
              std::vector<std::string>{"(kestSetMaxRegUsers) START userlimit= 4000000000"});
}

// kestPurge takes no argument and has its own code, 18, where kestSetPurge uses 21. It still sends
// an integer, which must be 0.
TEST_F(SettingsTest, PurgeNowSendsZero)
{
    fakekest::answer(1);
    EXPECT_EQ(kestPurge(), 1);
    EXPECT_EQ(only_request<int32_t>(18), 0);
    EXPECT_EQ(g_RC, 1u);
}

TEST_F(SettingsTest, VersionIsPrintedWhenNonZeroWhateverTheResult)
{
    // The value decides about printing and the result does not: a refused 4 is printed, an
    // accepted 0 is not. The row with -3 shows that the test is for non-zero, not for positive.
    struct {
        int result;
        int32_t value;
        const char *printed;
    } cases[] = {{1, 0, ""}, {1, 4, "4\n"}, {0, 4, "4\n"}, {0, 0, ""}, {1, -3, "-3\n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        fakekest::reset();
        fakekest::answer_int(c.result, c.value);
        Printed p = run(kestGetVersion);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.out, c.printed);
        EXPECT_EQ(g_RC, static_cast<uint32_t>(c.result));
        EXPECT_EQ(only_request<int32_t>(17), 0); // the value starts at 0
    }
}

TEST_F(SettingsTest, CountsAreReadIntoThePlace)
{
    struct {
        int (*op)(int *);
        uint32_t code;
    } cases[] = {{kestGetNumUsers, 63}, {kestGetMaxUsers, 62}, {kestGetDriverState, 140}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        fakekest::reset();
        fakekest::answer_int(1, 42);
        // The -5 must not reach the driver. The request checked below holds 0, so the caller's old
        // value is neither sent nor left in place.
        int out = -5;
        EXPECT_EQ(c.op(&out), 1);
        EXPECT_EQ(out, 42);
        EXPECT_EQ(only_request<int32_t>(c.code), 0);
        EXPECT_EQ(g_RC, 1u);

        fakekest::reset();
        g_RC = 77;
        // A null place gives 0 here, whereas kestGetNumFilteredRanges gives -1 for the same
        // mistake. Callers cannot rely on one value for both.
        EXPECT_EQ(c.op(nullptr), 0);
        EXPECT_EQ(g_RC, 0u);
        EXPECT_TRUE(fakekest::calls().empty());
    }
}

TEST_F(SettingsTest, PrintUsersWritesTheNumberOrTheError)
{
    struct {
        int (*op)();
        const char *error;
    } cases[] = {{kestPrintNumUsers, "ERROR in kestPrintNumUsers().\n"},
                 {kestPrintMaxUsers, "ERROR in kestPrintMaxUsers().\n"}};
    for (auto &c : cases) {
        fakekest::reset();
        fakekest::answer_int(1, 17);
        Printed ok = run(c.op);
        EXPECT_EQ(ok.result, 1);
        EXPECT_EQ(ok.out, "17\n");
        EXPECT_EQ(g_RC, 1u);

        fakekest::reset();
        // The refusal carries 17 as well, and that number must not be printed. The error text is
        // expected on standard output, with standard error left empty.
        fakekest::answer_int(0, 17);
        Printed bad = run(c.op);
        EXPECT_EQ(bad.result, 0);
        EXPECT_EQ(bad.out, c.error);
        EXPECT_EQ(bad.err, "");
        EXPECT_EQ(g_RC, 0u);
    }
}

TEST_F(SettingsTest, HealthStatsAreFilledByTheDriver)
{
    KestHealthStr reply = zero<KestHealthStr>();
    // Giving the counters different values, 1000, 1001 and so on, makes a swapped or shifted
    // counter visible.
    for (int i = 0; i < KEST_HEALTH_COUNTERS; i++)
        reply.counter[i] = 1000 + i;
    fakekest::answer(1, reply);
    KestHealthStr out;
    // The place starts out full of 0xAB, yet the request checked below must be all zeros. The
    // caller's old bytes are therefore not passed to the driver.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(kestGetHealthStats(&out), 1);
    EXPECT_TRUE(same_bytes(reply, out));
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_HEALTH);
    EXPECT_TRUE(same_bytes(zero<KestHealthStr>(), only_request<KestHealthStr>(27)));

    fakekest::reset();
    EXPECT_EQ(kestGetHealthStats(nullptr), -1);
    EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    EXPECT_TRUE(fakekest::calls().empty());
}

// ------------------------------------------------------------ MAC filtering, cluster

TEST_F(SettingsTest, SetMacFilteringSendsTheRangesTheCountAndOperationZero)
{
    // The wrapper moves the ranges and the count from the caller's list into a KestControlStr. As
    // the whole record is compared, its remaining fields, clusterMaster among them, must be sent
    // as zero.
    KestMacFilterList in = zero<KestMacFilterList>();
    in.ranges[0] = {0x10, 0x1f};
    in.ranges[1] = {0xa0, 0xaf};
    in.count = 2;
    fakekest::answer(1);
    EXPECT_EQ(kestSetMacFiltering(&in), 1);
    KestControlStr expected = zero<KestControlStr>();
    expected.ranges[0] = {0x10, 0x1f};
    expected.ranges[1] = {0xa0, 0xaf};
    expected.count = 2;
    expected.operation = 0;
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_CONTROL);
    EXPECT_TRUE(same_bytes(expected, only_request<KestControlStr>(187)));
    EXPECT_EQ(g_RC, 1u);
}

// These operations share command code 187 with the MAC filter and cluster queries, and the
// operation word tells them apart: 0 sets the filter, 1 reads it, 2 stops it, 3 and 4 set and
// unset the cluster master, and 5 asks for it.
TEST_F(SettingsTest, ControlOperationsWithoutArgumentsSendOnlyTheirOperationWord)
{
    struct {
        int (*op)();
        uint32_t word;
    } cases[] = {{kestStopMacFiltering, 2}, {kestSetClusterMaster, 3}, {kestUnsetClusterMaster, 4}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.word);
        fakekest::reset();
        fakekest::answer(0);
        g_RC = 77;
        EXPECT_EQ(c.op(), 0);
        EXPECT_EQ(g_RC, 0u);
        KestControlStr expected = zero<KestControlStr>();
        expected.operation = c.word;
        EXPECT_TRUE(same_bytes(expected, only_request<KestControlStr>(187)));
    }
}

TEST_F(SettingsTest, GetMacFilteringCopiesOnlyTheCountedPairs)
{
    KestControlStr reply = zero<KestControlStr>();
    reply.ranges[0] = {1, 2};
    reply.ranges[1] = {3, 4};
    reply.ranges[2] = {5, 6}; // beyond the count: not copied
    reply.count = 2;
    reply.operation = 1;
    fakekest::answer(1, reply);
    KestMacFilterList out;
    // The expected list is zero beyond the two counted pairs, so the operation must clear the
    // place as well as copy into it; otherwise 0xEE bytes would remain there.
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(kestGetMacFiltering(&out), 1);
    KestMacFilterList expected = zero<KestMacFilterList>();
    expected.ranges[0] = {1, 2};
    expected.ranges[1] = {3, 4};
    expected.count = 2;
    EXPECT_TRUE(same_bytes(expected, out));
    KestControlStr sent = zero<KestControlStr>();
    sent.operation = 1;
    EXPECT_TRUE(same_bytes(sent, only_request<KestControlStr>(187)));
}

TEST_F(SettingsTest, GetMacFilteringRefusesAReplyCountAboveEight)
{
    KestControlStr reply = zero<KestControlStr>();
    // Every slot gets a non-zero pair, so that pairs copied before the count was checked would
    // show up in the place.
    for (auto &r : reply.ranges)
        r = {9, 9};
    // Nine is the first count above the limit. Although the driver answers 1, the operation
    // returns 0 and leaves the place zeroed, so a caller sees an empty list and not its old
    // contents.
    reply.count = 9;
    fakekest::answer(1, reply);
    KestMacFilterList out;
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(kestGetMacFiltering(&out), 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_TRUE(same_bytes(zero<KestMacFilterList>(), out));
}

TEST_F(SettingsTest, GetMacFilteringLeavesThePlaceAloneWhenRefused)
{
    fakekest::answer(0);
    KestMacFilterList out;
    std::memset(&out, 0xEE, sizeof out);
    // The copy records the 0xEE filling. On a refusal the place must keep it, unlike the case of
    // an excessive count, where the place is cleared.
    KestMacFilterList before = out;
    EXPECT_EQ(kestGetMacFiltering(&out), 0);
    EXPECT_TRUE(same_bytes(before, out));
}

TEST_F(SettingsTest, ClusterMasterQuerySetsThePlaceOnlyOnSuccess)
{
    KestControlStr reply = zero<KestControlStr>();
    // With 7 instead of 1, the test shows that the value is handed over as it is and not reduced
    // to yes or no.
    reply.clusterMaster = 7;
    fakekest::answer(1, reply);
    unsigned out = 99;
    EXPECT_EQ(kestIsClusterMaster(&out), 1);
    EXPECT_EQ(out, 7u);
    KestControlStr sent = zero<KestControlStr>();
    sent.operation = 5;
    EXPECT_TRUE(same_bytes(sent, only_request<KestControlStr>(187)));

    fakekest::reset();
    // The refused reply still holds 7, so a place that keeps its 99 proves that the result is
    // looked at before the value is copied.
    fakekest::answer(0, reply);
    out = 99;
    EXPECT_EQ(kestIsClusterMaster(&out), 0);
    EXPECT_EQ(out, 99u);
    EXPECT_EQ(g_RC, 0u);
}

TEST_F(SettingsTest, MacFilteringAndClusterQueryRefuseANullPlace)
{
    EXPECT_EQ(kestSetMacFiltering(nullptr), -1);
    EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    // g_RC is put back to 0 between the calls; otherwise the -1 left by the previous operation
    // would satisfy the next check.
    g_RC = 0;
    EXPECT_EQ(kestGetMacFiltering(nullptr), -1);
    EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    g_RC = 0;
    EXPECT_EQ(kestIsClusterMaster(nullptr), -1);
    EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    EXPECT_TRUE(fakekest::calls().empty());
}

// ------------------------------------------------------------------- print operations

TEST_F(SettingsTest, SNMPCodesPrintTheirText)
{
    // Codes 1 to 7 have a text. 0 and 8 are the neighbours just outside that range, and -1 shows
    // that an unknown code is printed as a signed number.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {1, "SNMP Return Code = SUCCESS\n"},
        {2, "SNMP Return Code = FAILED\n"},
        {3, "SNMP Return Code = INTERNAL ERROR\n"},
        {4, "SNMP Return Code = NETWORK ERROR\n"},
        {5, "SNMP Return Code = END OF RESULTS\n"},
        {6, "SNMP Return Code = PARAMETER ERROR\n"},
        {7, "SNMP Return Code = REQUEST NOT NECESSARY\n"},
        {0, "Invalid SNMP Return Code (0)\n"},
        {8, "Invalid SNMP Return Code (8)\n"},
        {-1, "Invalid SNMP Return Code (-1)\n"},
    };
    for (auto &c : cases) {
        // run() needs a callable that returns an int, so the lambda adds a 0 that has no further
        // meaning.
        Printed p = run([&] {
            kestOutputSNMPCode(c.code);
            return 0;
        });
        EXPECT_EQ(p.out, c.text);
        EXPECT_EQ(p.err, "");
    }
    // The test itself does not set g_RC, so finding this pattern still there shows that printing
    // leaves the last driver result alone.
    EXPECT_EQ(g_RC, 0xDEADBEEF);
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(SettingsTest, OutputRegStrPrintsTheEntryInItsOrder)
{
    // Fixing the time zone keeps the time texts from depending on the machine, and tzset makes the
    // C library take up the new setting.
    setenv("TZ", "UTC", 1);
    tzset();
    KestRegStr e = zero<KestRegStr>();
    std::strcpy(e.origRoom, "A-101");
    e.origPort = 7;
    std::strcpy(e.currRoom, "B-2");
    // This is the largest 32-bit value; printed as a signed number it would come out as -1.
    e.currPort = 4294967295u;
    put_mac(e.mac);
    e.origIP = ip(192, 168, 1, 9);
    e.assignedIP = ip(10, 0, 0, 1);
    // The flags are printed in decimal: 0x1004 is 4096 + 4, hence the 4100 in the expected text.
    e.flags = 0x1004;
    e.created = 0;
    e.registered = 86400;
    e.regExpires = 1700000000;
    e.entryExpires = 1700003600;
    e.lastUsed = 1700000001;
    e.vlan = 65535;
    // The expected time texts come from tconvert itself. The test thus checks which time stands
    // behind which label, not how a time is written.
    char times[5][32];
    int64_t values[5] = {e.created, e.registered, e.regExpires, e.entryExpires, e.lastUsed};
    for (int i = 0; i < 5; i++) {
        time_t t = values[i];
        tconvert(&t, times[i]);
    }
    // The labels must match exactly, and they are not uniform: "ENTRY EXPIRES" and "LAST USED"
    // have a space where the other time labels have an underscore.
    std::string expected =
        std::string("\n\n") + "ORIG_ROOM = <A-101>\n" + "ORIG_PORT = 7\n" + "CURR_ROOM = <B-2>\n" +
        "CURR_PORT = 4294967295\n" + "MAC = 00:1a:2b:3c:4d:5e\n" + "ORIG_IP = 192.168.1.9\n" +
        "ASSIGNED_IP = 10.0.0.1\n" + "FLAGS = 4100\n" + "CREATED = " + times[0] + "\n" +
        "REGISTERED_AT = " + times[1] + "\n" + "REG_EXPIRES = " + times[2] + "\n" +
        "ENTRY EXPIRES = " + times[3] + "\n" + "LAST USED = " + times[4] + "\n" +
        "FALLBACK VLAN ID = 65535\n" + "\n\n";
    Printed p = run([&] {
        OutputRegStr(e);
        return 0;
    });
    EXPECT_EQ(p.out, expected);
    EXPECT_EQ(g_RC, 0xDEADBEEF);
}

TEST_F(SettingsTest, OutputRegStrStopsAtTheEndOfAnUnterminatedRoom)
{
    KestRegStr e = zero<KestRegStr>();
    std::memset(e.origRoom, 'R', sizeof e.origRoom); // no terminator: the next field follows
    // These four bytes are all non-zero, each the letter A, so a print that ran past the room
    // would carry on into the port and show them.
    e.origPort = 0x41414141;
    std::memset(e.currRoom, 'C', sizeof e.currRoom);
    Printed p = run([&] {
        OutputRegStr(e);
        return 0;
    });
    // The closing bracket must follow the 32nd R directly, and the 20th C in the next check. These
    // are the full widths of the two room fields, so a room that fills its field is printed whole
    // and no further.
    EXPECT_NE(p.out.find("ORIG_ROOM = <" + std::string(32, 'R') + ">\n"), std::string::npos);
    EXPECT_NE(p.out.find("CURR_ROOM = <" + std::string(20, 'C') + ">\n"), std::string::npos);
}

} // namespace
