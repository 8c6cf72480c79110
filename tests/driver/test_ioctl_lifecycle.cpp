// Registration entry lifecycle operations, against the recording fake of libkest.
#include "tests/driver/driver_test.h"

#include "platform/kessnmpd/kestswitch.h"

using namespace drivertest;

// The switch-resolution client, scripted for kestDumpSNMPData (this definition takes the
// place of the real one for this test program).
namespace {
struct Resolution {
    int calls = 0;
    std::string mac;
    int vlan = -1;
    int result = 1;
    int16_t status = 1;
} g_resolution;
} // namespace

// Notes what it was asked, then answers from the script. The record is written only when the
// scripted result is 1, so a failed exchange leaves the caller's record as it was.
int kestResolveMacComplete(const char *mac, int vlan, kest::SwitchData *result)
{
    g_resolution.calls++;
    // A std::string must not be built from a null pointer, so a null MAC is recorded as a word.
    g_resolution.mac = mac ? mac : "(null)";
    g_resolution.vlan = vlan;
    if (g_resolution.result == 1) {
        std::memset(result, 0, sizeof *result);
        result->physicalPort = 12;
        // A result of 1 only means that the exchange took place; the status inside the record can
        // still report a failure, and the caller has to check both.
        result->status = g_resolution.status;
    }
    return g_resolution.result;
}

namespace {

// Adds the scripted resolution client to what DriverTest already sets up.
class LifecycleTest : public DriverTest {
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // The script is a global shared by the whole program, so without this a test would inherit
        // the calls and settings of the one before.
        g_resolution = Resolution{};
    }
};

// An entry record as the driver would answer a lookup.
KestRegStr entry_with(uint32_t flags, uint32_t aip = ip(10, 0, 0, 7))
{
    // Starts from a zeroed record because replies and requests are compared byte for byte, fields
    // not set here included.
    KestRegStr e = zero<KestRegStr>();
    put_mac(e.mac);
    e.assignedIP = aip;
    // Differs from the assigned address so that a test can tell which of the two an operation
    // used; the debug line of kestGetPairFromAss shows this one.
    e.origIP = ip(192, 168, 0, 7);
    e.flags = flags;
    // The VLAN that kestDumpSNMPData is expected to pass on to the resolution client.
    e.vlan = 300;
    return e;
}

// ------------------------------------------------------------------------ register

TEST_F(LifecycleTest, RegisterSendsTheZoneOffsetThenTheRegistration)
{
    // With UTC the zone offset is 0, which makes the first request predictable.
    setenv("TZ", "UTC", 1);
    // Must be a writable array: on success the assigned address replaces the MAC text in it.
    char buf[32] = "00:1a:2b:3c:4d:5e";
    char *macip = buf;
    KestRegStr reply = entry_with(0x1004, ip(10, 1, 2, 3));
    // Answers are used up in the order they are queued: this one goes to the zone offset, request
    // 38, and the next to the registration, request 10.
    fakekest::answer(1);
    fakekest::answer(1, reply);
    EXPECT_EQ(kestRegister(&macip, "Room 12", "33", 7, "standard"), 1);
    EXPECT_EQ(g_RC, 1u);
    // The text comes from the reply's assigned address, not from anything in the request.
    EXPECT_STREQ(buf, "10.1.2.3");
    ASSERT_EQ(fakekest::codes(), (std::vector<uint32_t>{38, 10}));
    // The offset travels as a plain integer, not inside a registration record.
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_INT);
    EXPECT_EQ(fakekest::request<int32_t>(0), 0);

    // The whole request is compared, so a field that is filled without being expected fails the
    // test just as a wrong value does.
    KestRegStr expected = zero<KestRegStr>();
    std::strcpy(expected.origRoom, "Room 12");
    expected.origPort = 33;
    put_mac(expected.mac);
    expected.vlanGroup = 7;
    // 0x4 goes with every registration tested here; 0x1000 is added for the service type
    // "standard".
    expected.flags = 0x1004;
    EXPECT_TRUE(same_bytes(expected, fakekest::request<KestRegStr>(1)));
}

// Offsets are seconds west of UTC, as in the TZ text. CET-1 gives -3600, and its daylight rules
// take off another 3600, which makes -7200; EST5EDT gives 18000 - 3600 = 14400. JST-9 has no
// daylight rules and stays at -32400. The hour comes off whatever the time of year, so the results
// do not depend on the day the test runs.
TEST_F(LifecycleTest, RegisterZoneOffsetIsStandardOffsetLessAnHourWithDaylightRules)
{
    struct {
        const char *tz;
        int32_t offset;
    } cases[] = {{"UTC", 0},
                 {"CET-1CEST,M3.5.0,M10.5.0/3", -7200},
                 {"EST5EDT,M3.2.0,M11.1.0", 18000 - 3600},
                 {"JST-9", -32400}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        fakekest::reset();
        fakekest::answer(0); // a refused offset does not stop the registration
        fakekest::answer(1, entry_with(4));
        // An address works as client text as well as a MAC; room, port and type may all be null.
        char buf[32] = "10.0.0.7";
        char *macip = buf;
        EXPECT_EQ(kestRegister(&macip, nullptr, nullptr, 0, nullptr), 1);
        ASSERT_EQ(fakekest::codes(), (std::vector<uint32_t>{38, 10}));
        EXPECT_EQ(fakekest::request<int32_t>(0), c.offset);
    }
    // The environment belongs to the whole process, so the last zone of the table must not stay in
    // force for later tests.
    setenv("TZ", "UTC", 1);
}

// The type is matched by its beginning and by case: "standard-plus" and "premiumX" still select
// 0x1000 and 0x2000, while "Premium" and the too short "stand" select nothing. An unknown, empty
// or null type is not refused; the request then carries 0x4 alone.
TEST_F(LifecycleTest, RegisterServiceTypeSelectsTheServiceBit)
{
    struct {
        const char *type;
        uint32_t flags;
    } cases[] = {{"standard", 0x1004}, {"standard-plus", 0x1004},
                 {"premium", 0x2004},  {"premiumX", 0x2004},
                 {"Premium", 0x4},     {"stand", 0x4},
                 {"group", 0x4},       {"", 0x4},
                 {nullptr, 0x4}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(null)");
        fakekest::reset();
        fakekest::answer(1);
        fakekest::answer(1, entry_with(4));
        char buf[32] = "00:1a:2b:3c:4d:5e";
        char *macip = buf;
        kestRegister(&macip, "r", "1", 0, c.type);
        // Index 1, because request 0 is the zone offset.
        EXPECT_EQ(fakekest::request<KestRegStr>(1).flags, c.flags);
    }
}

// A client text that reads as an address goes into assignedIP and leaves the MAC zero. The
// 40-character room is cut to 29, and a port that is not a number is sent as 0 instead of stopping
// the registration.
TEST_F(LifecycleTest, RegisterByIPKeysTheAssignedIPAndCutsTheRoom)
{
    fakekest::answer(1);
    fakekest::answer(1, entry_with(4, ip(10, 0, 0, 9)));
    char buf[32] = "10.0.0.9";
    char *macip = buf;
    std::string room(40, 'x');
    EXPECT_EQ(kestRegister(&macip, room.c_str(), "not a port", 0, "premium"), 1);
    KestRegStr expected = zero<KestRegStr>();
    // Only 29 characters are set; the rest of the field must be zero, since the comparison covers
    // all of its bytes.
    std::memset(expected.origRoom, 'x', 29);
    expected.assignedIP = ip(10, 0, 0, 9);
    expected.flags = 0x2004;
    EXPECT_TRUE(same_bytes(expected, fakekest::request<KestRegStr>(1)));
}

// The offset is accepted and the registration itself refused. The client text must survive this,
// because the caller may still need it.
TEST_F(LifecycleTest, RegisterRefusedPrintsTheErrorAndLeavesTheBuffer)
{
    fakekest::answer(1);
    fakekest::answer(0);
    char buf[32] = "00:1a:2b:3c:4d:5e";
    char *macip = buf;
    Printed p = run([&] { return kestRegister(&macip, "r", "1", 0, "standard"); });
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_EQ(p.out, "ERROR: Registering the client\n\n");
    EXPECT_STREQ(buf, "00:1a:2b:3c:4d:5e");
}

TEST_F(LifecycleTest, RegisterWritesItsEndLineOnSuccessOnly)
{
    // Turns on the debug lines. For a successful registration there is just the one at the end; no
    // start line is written.
    DebugLevel = 10;
    fakekest::answer(1);
    fakekest::answer(1, entry_with(4));
    char buf[32] = "00:1a:2b:3c:4d:5e";
    char *macip = buf;
    run([&] { return kestRegister(&macip, "r", "1", 0, "standard"); });
    EXPECT_EQ(debug_lines(), std::vector<std::string>{"(kestRegister) END"});
}

// Two ways to have no client text: no place at all, and a place that holds null. Both are refused
// before anything is sent, the zone offset included.
TEST_F(LifecycleTest, RegisterAndUnregisterRefuseAMissingClientText)
{
    char *none = nullptr;
    EXPECT_EQ(kestRegister(nullptr, "r", "1", 0, "standard"), 0);
    EXPECT_EQ(kestRegister(&none, "r", "1", 0, "standard"), 0);
    // Set between the calls so that the 0 checked below must come from kestUnRegister and not from
    // the registrations before it.
    g_RC = 77;
    EXPECT_EQ(kestUnRegister(&none, "r", "1"), 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_TRUE(fakekest::calls().empty());
}

// ---------------------------------------------------------------------- unregister

TEST_F(LifecycleTest, UnregisterCarriesTheEntrysServiceBitOver)
{
    // Unregistering first looks the entry up with request 48 and then sends request 11 with the
    // service bit found there. Only that bit is carried over: 0x2004 becomes 0x2000 and the 0x4 is
    // dropped. When both service bits are set, as in 0x3004, 0x1000 wins.
    struct {
        uint32_t flags;
        uint32_t sent;
    } cases[] = {{0x2004, 0x2000}, {0x1004, 0x1000}, {0x3004, 0x1000}, {0x4, 0}, {0x1000, 0x1000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.flags);
        fakekest::reset();
        fakekest::answer(1, entry_with(c.flags));
        fakekest::answer(1);
        char buf[32] = "00:1a:2b:3c:4d:5e";
        char *macip = buf;
        EXPECT_EQ(kestUnRegister(&macip, "Room 5", "8"), 1);
        EXPECT_EQ(g_RC, 1u);
        ASSERT_EQ(fakekest::codes(), (std::vector<uint32_t>{48, 11}));
        // The lookup carries the key alone; room and port appear in the second request only.
        KestRegStr lookup = zero<KestRegStr>();
        put_mac(lookup.mac);
        EXPECT_TRUE(same_bytes(lookup, fakekest::request<KestRegStr>(0)));
        KestRegStr expected = zero<KestRegStr>();
        put_mac(expected.mac);
        std::strcpy(expected.origRoom, "Room 5");
        expected.origPort = 8;
        expected.flags = c.sent;
        EXPECT_TRUE(same_bytes(expected, fakekest::request<KestRegStr>(1)));
        // Unlike registration, unregistering does not write into the client text.
        EXPECT_STREQ(buf, "00:1a:2b:3c:4d:5e");
    }
}

// Flags of 0 mean there is nothing to undo: the answer is 1 and request 11 is never sent. The
// table above shows that 0x4 or 0x1000 alone is enough for it to be sent.
TEST_F(LifecycleTest, UnregisterOfAnUnregisteredEntryMakesOneLookup)
{
    fakekest::answer(1, entry_with(0));
    char buf[32] = "10.0.0.7";
    char *macip = buf;
    EXPECT_EQ(kestUnRegister(&macip, nullptr, nullptr), 1);
    EXPECT_EQ(g_RC, 1u);
    EXPECT_EQ(fakekest::codes(), std::vector<uint32_t>{48});
}

// Each of the two requests has its own error text, so the output tells which step was refused. A
// refused lookup also ends the operation, with no second request.
TEST_F(LifecycleTest, UnregisterReportsEachRefusal)
{
    char buf[32] = "10.0.0.7";
    char *macip = buf;
    fakekest::answer(0);
    Printed lookup = run([&] { return kestUnRegister(&macip, nullptr, nullptr); });
    EXPECT_EQ(lookup.result, 0);
    EXPECT_EQ(lookup.out, "ERROR: Looking up the assigned IP\n\n");
    EXPECT_EQ(fakekest::codes(), std::vector<uint32_t>{48});

    // Clears the recorded lookup before the second half; the client text can be used again because
    // unregistering leaves it alone.
    fakekest::reset();
    fakekest::answer(1, entry_with(0x1004));
    fakekest::answer(0);
    Printed unreg = run([&] { return kestUnRegister(&macip, nullptr, nullptr); });
    EXPECT_EQ(unreg.result, 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_EQ(unreg.out, "ERROR: Unregistering the client\n\n");
}

// ------------------------------------------------------------------ netlink events

TEST_F(LifecycleTest, NetlinkEventsCarryMacAddressAndFlags)
{
    // The register event, request 196, builds its flags as a registration does: 0x4 and the
    // service bit, here 0x2004.
    fakekest::answer(1);
    EXPECT_EQ(kestGenRegNL(MAC, "10.0.0.7", "premium"), 1);
    KestRegStr expected = zero<KestRegStr>();
    put_mac(expected.mac);
    expected.assignedIP = ip(10, 0, 0, 7);
    expected.flags = 0x2004;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(196)));

    fakekest::reset();
    fakekest::answer(1);
    // The unregister event, request 197, takes no service type and sends flags of 0. An address it
    // cannot read does not stop it.
    EXPECT_EQ(kestGenUnregNL(MAC, "bad"), 1);
    expected.assignedIP = 0; // an address that does not convert stays 0
    expected.flags = 0;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(197)));
}

// Null texts are not refused here. The register event goes out with a zero MAC and address and
// only the 0x4 flag, and the 0 returned is the driver's refusal.
TEST_F(LifecycleTest, NetlinkEventsReportARefusal)
{
    fakekest::answer(0);
    Printed reg = run([] { return kestGenRegNL(nullptr, nullptr, nullptr); });
    EXPECT_EQ(reg.result, 0);
    EXPECT_EQ(reg.out, "ERROR: Generating REG netlink event\n\n");
    KestRegStr expected = zero<KestRegStr>();
    expected.flags = 0x4;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(196)));

    fakekest::reset();
    fakekest::answer(0);
    Printed unreg = run([] { return kestGenUnregNL(MAC, "10.0.0.1"); });
    EXPECT_EQ(unreg.out, "ERROR: Generating UNREG netlink event\n\n");
    EXPECT_EQ(g_RC, 0u);
}

// ----------------------------------------------------------- assign from parameters

TEST_F(LifecycleTest, AssignFromParamsFillsEveryField)
{
    // The reply holds nothing but the address, as that is the only field handed back to the
    // caller.
    KestRegStr reply = zero<KestRegStr>();
    reply.assignedIP = ip(10, 9, 8, 7);
    fakekest::answer(1, reply);
    uint32_t aip = 5;
    // Fourteen texts in a row are easy to swap, so the MACs and addresses all differ and a mix-up
    // shows as a wrong field below.
    EXPECT_EQ(kestAssignIPFromParamsWithRoaming(&aip, MAC, "02:00:00:00:00:01", "02:00:00:00:00:02",
                                                "192.168.5.5", "4100", "4294967295", "7", "70000",
                                                "12", "10.1.1.1", "10.2.2.2", "02:00:00:00:00:03",
                                                "10.3.3.3", "4040"),
              1);
    EXPECT_EQ(aip, ip(10, 9, 8, 7));
    EXPECT_EQ(g_RC, 1u);
    KestRegStr expected = zero<KestRegStr>();
    put_mac(expected.mac);
    set_mac(expected.routerMAC, {2, 0, 0, 0, 0, 1});
    set_mac(expected.raiMAC, {2, 0, 0, 0, 0, 2});
    set_mac(expected.authConcMAC, {2, 0, 0, 0, 0, 3});
    expected.origIP = ip(192, 168, 5, 5);
    expected.flags = 4100;
    // The largest 32-bit value, so the text must be converted as unsigned and not be limited to
    // the signed range.
    expected.flags2 = 4294967295u;
    expected.flags3 = 7;
    // The VLAN field holds 16 bits, so 70000 is cut to 70000 - 65536 = 4464 rather than refused.
    expected.vlan = 70000 & 0xFFFF;
    expected.vlanGroup = 12;
    expected.authAIP = ip(10, 1, 1, 1);
    expected.authFIP = ip(10, 2, 2, 2);
    expected.authConcIP = ip(10, 3, 3, 3);
    expected.authConcPort = 4040;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(188)));
}

// Nothing is required by this operation: texts that are null or do not convert leave their fields
// zero, and the request is sent all the same.
TEST_F(LifecycleTest, AssignFromParamsWithNothingSendsAZeroRecordAndLogsNulls)
{
    fakekest::answer(0, entry_with(4)); // refused: the place gets 0 even if bytes came back
    uint32_t aip = 5;
    EXPECT_EQ(kestAssignIPFromParamsWithRoaming(&aip, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(aip, 0u);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_TRUE(same_bytes(zero<KestRegStr>(), only_request<KestRegStr>(188)));
    // Null texts are written to the log as the word (null), each under its own label, so that the
    // line keeps its shape.
    EXPECT_TRUE(sb.log_contains(
        "kestrdi: kestAssignIPFromParamsWithRoaming() Received Params MAC (null) RouterMAC (null) "
        "RAIMAC (null) OIP (null) Flags (null) Flags2 (null) Flags3 (null) VLAN (null) "
        "VLANGroup (null) AuthAssignedIP (null) AuthFramedIP (null) AuthConcMAC (null) "
        "AuthConcIP (null) AuthConcPort (null)"));
    // Without a place the call is still made.
    fakekest::reset();
    fakekest::answer(1);
    // Texts that cannot be converted give the same all-zero record as null ones.
    EXPECT_EQ(kestAssignIPFromParamsWithRoaming(nullptr, "garbage", nullptr, nullptr, "x", "y",
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_TRUE(same_bytes(zero<KestRegStr>(), only_request<KestRegStr>(188)));
}

// -------------------------------------------------------------------- entry state

TEST_F(LifecycleTest, EntryStateRequestsCarryKeyRoomAndPort)
{
    // Longer than the 29 characters that are sent, so the rows that carry a room also show the
    // cut.
    std::string longRoom(35, 'q');
    // The four switches say which fields the request should hold: the key as an address or else as
    // a MAC, the room, the port, and the address repeated in origIP. All others must be zero.
    struct {
        const char *name;
        std::function<int()> op;
        uint32_t code;
        bool ipKey, room, port, origIP;
    } cases[] = {
        {"delete", [&] { return kestDeleteAssignedIP(MAC, longRoom.c_str()); }, 12, false, true,
         false, false},
        {"block", [&] { return kestBlock("10.0.0.7", longRoom.c_str(), "44"); }, 31, true, true,
         true, false},
        {"unblock", [&] { return kestUnBlock(MAC, longRoom.c_str(), "44"); }, 32, false, true, true,
         false},
        {"perm by IP", [&] { return kestSetPerm("10.0.0.7", longRoom.c_str()); }, 33, true, false,
         false, true},
        {"perm by MAC", [&] { return kestSetPerm(MAC, longRoom.c_str()); }, 33, false, false, false,
         false},
        {"unperm by IP", [&] { return kestUnSetPerm("10.0.0.7", "r"); }, 34, true, false, false,
         true},
        {"reset candidates", [&] { return kestResetCandidateCounter(MAC); }, 68, false, false,
         false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The request must be the same whether the driver accepts or refuses; only the result and
        // g_RC follow the answer.
        for (int answer : {1, 0}) {
            fakekest::reset();
            fakekest::answer(answer);
            g_RC = 77;
            EXPECT_EQ(c.op(), answer);
            EXPECT_EQ(g_RC, static_cast<uint32_t>(answer));
            KestRegStr expected = zero<KestRegStr>();
            // The form of the key text decides the field: an address goes to assignedIP, a MAC to
            // mac, never both.
            if (c.ipKey)
                expected.assignedIP = ip(10, 0, 0, 7);
            else
                put_mac(expected.mac);
            // The perm rows pass a room as well but expect none: it does not reach the driver.
            if (c.room)
                std::memset(expected.origRoom, 'q', 29);
            if (c.port)
                expected.origPort = 44;
            // Making an entry permanent, or undoing it, by address sends that address twice, as
            // assigned and as original address.
            if (c.origIP)
                expected.origIP = ip(10, 0, 0, 7);
            EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
        }
    }
}

// Only the debug lines matter here, so no answers are queued and the results are ignored.
// kestBlock and the perm operations write one line for each argument, while delete and the
// candidate reset put their key on the start line. The room given to kestSetPerm is logged
// although it is not sent.
TEST_F(LifecycleTest, EntryStateDebugLines)
{
    DebugLevel = 10;
    kestDeleteAssignedIP(MAC, "r1");
    kestBlock(MAC, "r1", "5");
    // Null room and port still get their lines, with nothing after the equals sign.
    kestUnBlock(MAC, nullptr, nullptr);
    kestSetPerm("10.0.0.1", "r2");
    kestUnSetPerm("10.0.0.1", "r2");
    kestResetCandidateCounter(MAC);
    std::string m = MAC;
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                                 "(kestDeleteAssignedIP) START MACIP= " + m,
                                 "(kestBlock) START",
                                 "(kestBlock) MACIP= " + m,
                                 "(kestBlock) ROOM= r1",
                                 "(kestBlock) PORT= 5",
                                 "(kestUnBlock) START",
                                 "(kestUnBlock) MACIP= " + m,
                                 "(kestUnBlock) ROOM=",
                                 "(kestUnBlock) PORT=",
                                 "(kestSetPerm) START",
                                 "(kestSetPerm) MACIP= 10.0.0.1",
                                 "(kestSetPerm) ROOM= r2",
                                 "(kestUnSetPerm) START",
                                 "(kestUnSetPerm) MACIP= 10.0.0.1",
                                 "(kestUnSetPerm) ROOM= r2",
                                 "(kestResetCandidateCounter) START MACIP= " + m,
                             }));
}

// The request names a MAC and an address together, so either one failing to convert ends the call
// with 0 before anything is sent. This is stricter than the netlink events, which send a zero
// field instead.
TEST_F(LifecycleTest, PermMACNeedsBothConversions)
{
    fakekest::answer(1);
    EXPECT_EQ(kestSetPermMAC(MAC, "10.0.0.7"), 1);
    KestRegStr expected = zero<KestRegStr>();
    put_mac(expected.mac);
    expected.assignedIP = ip(10, 0, 0, 7);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(37)));

    // One bad half at a time, by a wrong text and by null, with the other half valid, so each
    // check is shown to work by itself.
    struct {
        const char *mac, *aip;
    } bad[] = {
        {"not-a-mac", "10.0.0.7"}, {MAC, "10.0.0.300"}, {nullptr, "10.0.0.7"}, {MAC, nullptr}};
    for (auto &c : bad) {
        fakekest::reset();
        g_RC = 77;
        EXPECT_EQ(kestSetPermMAC(c.mac, c.aip), 0);
        EXPECT_EQ(g_RC, 0u);
        EXPECT_TRUE(fakekest::calls().empty());
    }
}

// ------------------------------------------------------------------------- lookups

TEST_F(LifecycleTest, StatusNeedsEveryBitOfTheMask)
{
    // The answer is 1 when (flags & mask) == mask. For mask 6, flags 0x1004 give 4, which is not
    // 6, so 0; flags 0x1006 give 6, so 1. A mask of 0, null or junk asks for no bits and is met by
    // any entry found. The last two rows show the lookup result: 0 fails although the flags match,
    // and 3 counts as found.
    struct {
        const char *mask;
        int result;
        uint32_t flags;
        int expected;
    } cases[] = {
        {"6", 1, 0x1004, 0}, {"6", 1, 0x1006, 1},  {"4", 1, 0x1004, 1}, {"0", 1, 0, 1},
        {nullptr, 1, 0, 1},  {"junk", 1, 0x10, 1}, {"4", 0, 0x1004, 0}, {"4", 3, 0x4, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mask ? c.mask : "(null)") << " flags " << c.flags);
        fakekest::reset();
        fakekest::answer(c.result, entry_with(c.flags));
        EXPECT_EQ(kestGetStatus(MAC, c.mask), c.expected);
        EXPECT_EQ(g_RC, static_cast<uint32_t>(c.expected));
        // The mask is applied to the reply and is not sent; the request holds only the key.
        KestRegStr expected = zero<KestRegStr>();
        put_mac(expected.mac);
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(13)));
    }
}

// The second line shows the mask as it was given and the entry's flags in decimal: 0x1006 is 4102.
// It is written whether or not they match.
TEST_F(LifecycleTest, StatusDebugLines)
{
    DebugLevel = 10;
    fakekest::answer(1, entry_with(0x1006));
    kestGetStatus("10.0.0.7", "6");
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{"(kestGetStatus) START MACIP= 10.0.0.7 MASK= 6",
                                        "(kestGetStatus) MASK 6 == 4102"}));
}

// Hands the address back by printing it, so the output is captured along with the result. The
// debug lines carry a name that differs from the function's, and the test expects it as it is
// written.
TEST_F(LifecycleTest, AssFromMACPrintsTheAddressWhenFound)
{
    DebugLevel = 10;
    fakekest::answer(1, entry_with(4, ip(10, 20, 30, 40)));
    Printed p = run([] { return kestGetAssFromMAC(MAC); });
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.out, "10.20.30.40\n");
    KestRegStr expected = zero<KestRegStr>();
    put_mac(expected.mac);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(14)));
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{"(kestGetAssignedFromMAC) START MAC= 00:1a:2b:3c:4d:5e",
                                        "(kestGetAssignedFromMAC) END AIP= 10.20.30.40"}));

    fakekest::reset();
    // The reply holds an address although the lookup fails, which proves that the result decides
    // and not the record.
    fakekest::answer(0, entry_with(4));
    Printed none = run([] { return kestGetAssFromMAC(MAC); });
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(g_RC, 0u);
}

// Sends the same request 14 as the printing form but stores the address in the caller's place. A
// driver result of 2 is turned into 1, and a failed lookup leaves the place alone.
TEST_F(LifecycleTest, AssFromMACReturningItFillsThePlaceWhenFound)
{
    fakekest::answer(2, entry_with(4, ip(10, 20, 30, 40))); // any non-zero result is found
    uint32_t aip = 0;
    EXPECT_EQ(kestGetAssFromMACAndActuallyReturnIt(&aip, MAC), 1);
    EXPECT_EQ(aip, ip(10, 20, 30, 40));
    EXPECT_EQ(g_RC, 1u);
    EXPECT_EQ(fakekest::codes(), std::vector<uint32_t>{14});

    fakekest::reset();
    fakekest::answer(0, entry_with(4, ip(10, 20, 30, 40)));
    // A value that is not in the reply, so a store after a failed lookup would show.
    aip = 99;
    EXPECT_EQ(kestGetAssFromMACAndActuallyReturnIt(&aip, MAC), 0);
    EXPECT_EQ(aip, 99u);

    fakekest::reset();
    g_RC = 77;
    // Both the place and the MAC are needed; without either one no request is made.
    EXPECT_EQ(kestGetAssFromMACAndActuallyReturnIt(nullptr, MAC), 0);
    EXPECT_EQ(kestGetAssFromMACAndActuallyReturnIt(&aip, nullptr), 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_TRUE(fakekest::calls().empty());
}

// The lookups keyed by assigned address must not send 0 for a text they cannot read. They refuse
// it, leave the caller's place as it was and write a line to the log.
TEST_F(LifecycleTest, LookupsByAssignedIPRefuseAnAddressThatDoesNotConvert)
{
    for (const char *bad : {static_cast<const char *>(nullptr), "10.0.0.300", "host", ""}) {
        SCOPED_TRACE(bad ? bad : "(null)");
        fakekest::reset();
        char mac[18] = "unchanged";
        uint32_t flags = 5;
        g_RC = 77;
        EXPECT_EQ(kestGetPairFromAss(bad, mac), 0);
        EXPECT_EQ(g_RC, 0u);
        EXPECT_EQ(kestGetFlagFromAss(bad, &flags), 0);
        EXPECT_STREQ(mac, "unchanged");
        EXPECT_EQ(flags, 5u);
        EXPECT_TRUE(fakekest::calls().empty());
    }
    EXPECT_TRUE(sb.log_contains("(kestGetPairFromAssigned) error converting IP"));
    EXPECT_TRUE(sb.log_contains("(kestGetFlagFromAss) error converting IP"));
}

// The MAC comes back as text, 17 characters and a terminator, so the caller's buffer needs 18
// bytes. The original address appears in the debug line only.
TEST_F(LifecycleTest, PairFromAssWritesTheMacText)
{
    DebugLevel = 10;
    fakekest::answer(1, entry_with(4));
    char mac[18] = {};
    EXPECT_EQ(kestGetPairFromAss("10.0.0.7", mac), 1);
    EXPECT_STREQ(mac, MAC);
    KestRegStr expected = zero<KestRegStr>();
    expected.assignedIP = ip(10, 0, 0, 7);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(15)));
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{
                  "(kestGetPairFromAssigned) START AIP= 10.0.0.7",
                  "(kestGetPairFromAssigned) MAC= 00:1a:2b:3c:4d:5e oIP= 192.168.0.7"}));

    // A refused lookup with a filled reply: the caller's text must not be replaced.
    fakekest::reset();
    fakekest::answer(0, entry_with(4));
    std::strcpy(mac, "unchanged");
    EXPECT_EQ(kestGetPairFromAss("10.0.0.7", mac), 0);
    EXPECT_STREQ(mac, "unchanged");
}

// Uses the same request 15 as the MAC lookup and takes another field from the reply. The flags are
// stored whole, high bits included, with no mask applied.
TEST_F(LifecycleTest, FlagFromAssStoresTheFlags)
{
    fakekest::answer(1, entry_with(0x40004));
    uint32_t flags = 0;
    EXPECT_EQ(kestGetFlagFromAss("10.0.0.7", &flags), 1);
    EXPECT_EQ(flags, 0x40004u);
    EXPECT_EQ(g_RC, 1u);
    EXPECT_EQ(fakekest::codes(), std::vector<uint32_t>{15});

    fakekest::reset();
    fakekest::answer(0, entry_with(0x40004));
    flags = 3;
    EXPECT_EQ(kestGetFlagFromAss("10.0.0.7", &flags), 0);
    EXPECT_EQ(flags, 3u);
}

TEST_F(LifecycleTest, EntryByAssignedIPIsZeroedKeyedAndFilled)
{
    // A result from the driver and the g_RC value it should lead to.
    struct Case {
        int result;
        uint32_t rc;
    };
    for (Case c : {Case{1, 1u}, Case{0, 0u}}) {
        SCOPED_TRACE(c.result);
        fakekest::reset();
        KestRegStr entry;
        // These bytes would show up in the request if the record were not zeroed before the key is
        // put in.
        std::memset(&entry, 0x5A, sizeof entry); // left over from an earlier request
        KestRegStr reply = entry_with(0x1004);
        fakekest::answer(c.result, reply);
        EXPECT_EQ(kest::entry_by_assigned_ip(ip(10, 0, 0, 7), &entry), c.result);
        EXPECT_EQ(g_RC, c.rc);
        // The reply reaches the caller's record even when the result is 0, so a filled record is
        // no sign of success; callers must test the result.
        EXPECT_TRUE(same_bytes(reply, entry));
        KestRegStr expected = zero<KestRegStr>();
        expected.assignedIP = ip(10, 0, 0, 7);
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(KEST_CMD_GET_BY_AIP)));
    }

    fakekest::reset();
    // A null record gives -1, which differs from the 0 of a refused lookup, and nothing is sent.
    EXPECT_EQ(kest::entry_by_assigned_ip(ip(10, 0, 0, 7), nullptr), -1);
    EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    EXPECT_TRUE(fakekest::calls().empty());
}

// The form that takes the key as text and sends request 120. As above, the caller's record is
// cleared first, used for the request and then overwritten by the reply.
TEST_F(LifecycleTest, RegistrationEntryIsZeroedKeyedAndFilled)
{
    KestRegStr entry;
    std::memset(&entry, 0x5A, sizeof entry);
    KestRegStr reply = entry_with(0x1004);
    reply.reserved284[3] = 0x77; // reserved bytes come back unchanged
    fakekest::answer(1, reply);
    EXPECT_EQ(kestGetRegistrationEntry("10.0.0.7", &entry), 1);
    EXPECT_TRUE(same_bytes(reply, entry));
    KestRegStr expected = zero<KestRegStr>();
    expected.assignedIP = ip(10, 0, 0, 7);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(120)));

    fakekest::reset();
    // The key is valid here, so the -1 is due to the null record alone.
    EXPECT_EQ(kestGetRegistrationEntry(MAC, nullptr), -1);
    EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    EXPECT_TRUE(fakekest::calls().empty());
}

// Takes the address as a number, with no text to convert and so no refusal of its own. The value
// goes into the request unchanged, without a byte swap.
TEST_F(LifecycleTest, UpgradeableQuerySendsTheHostOrderAddress)
{
    fakekest::answer(0);
    EXPECT_EQ(kestIsIPUpgradeable(ip(10, 0, 0, 7)), 0);
    KestRegStr expected = zero<KestRegStr>();
    expected.assignedIP = ip(10, 0, 0, 7);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(185)));
    EXPECT_EQ(g_RC, 0u);
}

// ---------------------------------------------------------------- switch-port lookup

TEST_F(LifecycleTest, DumpSNMPDataResolvesTheEntrysMacOnItsVlan)
{
    // The path runs through two partners: request 48 finds the entry by its key, then the entry's
    // MAC and VLAN go to the resolution client, which fills the caller's record. The port 12
    // checked below comes from the scripted client.
    DebugLevel = 10;
    fakekest::answer(1, entry_with(4));
    kest::SwitchData sd{};
    Printed p = run([&] { return kestDumpSNMPData("10.0.0.7", &sd); });
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(g_RC, 1u);
    EXPECT_EQ(p.out, "");
    // The MAC is taken from the entry that was found, since the caller gave only an address.
    EXPECT_EQ(g_resolution.mac, MAC);
    EXPECT_EQ(g_resolution.vlan, 300);
    EXPECT_EQ(sd.physicalPort, 12u);
    KestRegStr expected = zero<KestRegStr>();
    expected.assignedIP = ip(10, 0, 0, 7);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(48)));
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"(kestDumpSNMPData) START",
                                                       "(kestDumpSNMPData) MACIP= 10.0.0.7",
                                                       "(kestDumpSNMPData) END"}));
}

// Walks through the steps in the order they can fail. The lookup must answer exactly 1; a 2, which
// other lookups accept, is an error here. A failed exchange prints only the general error, while a
// completed one with a bad status adds the status: 4 has a name, 9 is shown as a number.
TEST_F(LifecycleTest, DumpSNMPDataReportsEachFailure)
{
    struct {
        const char *name;
        int lookup;
        int resolve;
        int16_t status;
        int result;
        const char *out;
        // How often the client should have been asked: not at all when the lookup already failed.
        int resolutions;
    } cases[] = {
        {"lookup refused", 0, 1, 1, 0, "ERROR: Looking up the Client\n\n", 0},
        {"lookup odd result", 2, 1, 1, 0, "ERROR: Looking up the Client\n\n", 0},
        {"exchange failed", 1, 0, 1, 0, "ERROR:  Resolving the MAC with SNMP\n\n", 1},
        {"network error", 1, 1, 4, 0,
         "ERROR:  Resolving the MAC with SNMP\nSNMP Return Code = NETWORK ERROR\n", 1},
        {"unknown status", 1, 1, 9, 0,
         "ERROR:  Resolving the MAC with SNMP\nInvalid SNMP Return Code (9)\n", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        // Start from the defaults for each row, so that the call count covers this row only.
        g_resolution = Resolution{};
        g_resolution.result = c.resolve;
        g_resolution.status = c.status;
        fakekest::answer(c.lookup, entry_with(4));
        kest::SwitchData sd{};
        Printed p = run([&] { return kestDumpSNMPData(MAC, &sd); });
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(g_RC, static_cast<uint32_t>(c.result));
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(g_resolution.calls, c.resolutions);
    }
    fakekest::reset();
    // With no record to fill, the answer is -1 and not even the lookup is made.
    EXPECT_EQ(kestDumpSNMPData(MAC, nullptr), -1);
    EXPECT_TRUE(fakekest::calls().empty());
}

// ------------------------------------------------------- reassignment and chaining

TEST_F(LifecycleTest, ReassignIPPrintsTheRecordsAddressWhateverTheResult)
{
    // No record comes with this refusal, so the address field is still zero and prints as 0.0.0.0.
    // A caller that reads the output must check the result too.
    fakekest::answer(0);
    Printed refused = run([] { return kestReassignIP(MAC); });
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.out, "0.0.0.0\n");
    KestRegStr expected = zero<KestRegStr>();
    put_mac(expected.mac);
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(66)));

    fakekest::reset();
    fakekest::answer(1, entry_with(4, ip(10, 0, 0, 99)));
    Printed ok = run([] { return kestReassignIP(MAC); });
    EXPECT_EQ(ok.result, 1);
    EXPECT_EQ(ok.out, "10.0.0.99\n");
    EXPECT_EQ(g_RC, 1u);
}

TEST_F(LifecycleTest, ReassignMACSendsThePair)
{
    struct {
        const char *oldMac, *newMac, *aip;
        bool oldSet, newSet;
        uint32_t sentIP;
    } cases[] = {
        {MAC, "02:00:00:00:00:09", "10.0.0.7", true, true, ip(10, 0, 0, 7)},
        {MAC, "02:00:00:00:00:09", nullptr, true, true, 0},
        {MAC, "junk", "not an ip", true, false, 0xFFFFFFFFu},
        {nullptr, "02:00:00:00:00:09", "255.255.255.255", false, true, 0xFFFFFFFFu},
    };
    for (auto &c : cases) {
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kestReassignMAC(c.oldMac, c.newMac, c.aip), 1);
        KestMACPairStr expected = zero<KestMACPairStr>();
        if (c.oldSet)
            put_mac(expected.oldMAC);
        if (c.newSet)
            set_mac(expected.newMAC, {2, 0, 0, 0, 0, 9});
        expected.assignedIP = c.sentIP;
        // This request uses the MAC pair record and its own call kind, not the registration
        // record.
        EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_MAC_PAIR);
        EXPECT_TRUE(same_bytes(expected, only_request<KestMACPairStr>(67)));
        EXPECT_EQ(g_RC, 1u);
    }
}

// The first address is sent as assignedIP and the others as predecessor and successor. Unlike
// kestReassignMAC, a text that does not convert is sent as 0. kestLinkEntry may leave out both
// neighbours, which then stay 0.
TEST_F(LifecycleTest, ChainingRequestsCarryTheirAddresses)
{
    struct {
        const char *name;
        std::function<int()> op;
        uint32_t code;
        uint32_t aip, pred, succ;
    } cases[] = {
        {"preceding auth", [] { return kestReassignPrecedingAuthMACS("10.0.0.1"); }, 77,
         ip(10, 0, 0, 1), 0, 0},
        {"preceding auth garbage", [] { return kestReassignPrecedingAuthMACS("ten"); }, 77, 0, 0,
         0},
        {"link all", [] { return kestLinkEntry("10.0.0.1", "10.0.0.2", "10.0.0.3"); }, 186,
         ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(10, 0, 0, 3)},
        {"link alone", [] { return kestLinkEntry("10.0.0.1", nullptr, nullptr); }, 186,
         ip(10, 0, 0, 1), 0, 0},
        {"obsolesce", [] { return kestObsolesce("10.0.0.1", "10.0.0.3"); }, 189, ip(10, 0, 0, 1), 0,
         ip(10, 0, 0, 3)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(c.op(), 1);
        KestRegStr expected = zero<KestRegStr>();
        expected.assignedIP = c.aip;
        expected.predecessorAIP = c.pred;
        expected.successorAIP = c.succ;
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
    }
}

// Shows which addresses are required: the first one for all three operations, and for
// kestObsolesce the successor as well. Null is refused without a request, whereas the garbage text
// above is sent as 0.
TEST_F(LifecycleTest, ChainingRefusesMissingAddresses)
{
    std::function<int()> ops[] = {
        [] { return kestReassignPrecedingAuthMACS(nullptr); },
        [] { return kestLinkEntry(nullptr, "10.0.0.2", "10.0.0.3"); },
        [] { return kestObsolesce(nullptr, "10.0.0.3"); },
        [] { return kestObsolesce("10.0.0.1", nullptr); },
    };
    for (auto &op : ops) {
        g_RC = 77;
        EXPECT_EQ(op(), 0);
        EXPECT_EQ(g_RC, 0u);
    }
    EXPECT_TRUE(fakekest::calls().empty());
}

// ------------------------------------------------------------------- reservations

TEST_F(LifecycleTest, ReserveIPMapsTheRangeTypeWord)
{
    // The word must match in full and in case, unlike the service type of a registration: "authx"
    // and "Routable" are not recognised. Unknown and empty words are not refused but sent as 2,
    // the same as "unroutable".
    struct {
        const char *word;
        uint32_t type;
    } cases[] = {{"routable", 0}, {"unroutable", 2}, {"maintenance", 3},
                 {"auth", 4},     {"Routable", 2},   {"authx", 2},
                 {"", 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.word);
        fakekest::reset();
        KestReservationStr reply = zero<KestReservationStr>();
        reply.reservedIP = ip(10, 5, 0, 17);
        fakekest::answer(1, reply);
        // Room for the longest dotted address, 15 characters, and its terminator.
        char out[16] = {};
        EXPECT_EQ(kestReserveIP(MAC, "10.5.0.0", c.word, out), 1);
        EXPECT_STREQ(out, "10.5.0.17");
        KestReservationStr expected = zero<KestReservationStr>();
        put_mac(expected.mac);
        expected.rangeStart = ip(10, 5, 0, 0);
        expected.rangeType = c.type;
        EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_RESERVATION);
        EXPECT_TRUE(same_bytes(expected, only_request<KestReservationStr>(173)));
    }
}

TEST_F(LifecycleTest, ReserveIPEdges)
{
    // A start address that does not convert is sent as 0; no buffer is fine.
    fakekest::answer(1);
    // The MAC does not convert either and is sent as zero; the type word is still honoured.
    // Without a buffer the reservation is made and the address is simply not handed back.
    EXPECT_EQ(kestReserveIP("junk", "somewhere", "auth", nullptr), 1);
    KestReservationStr expected = zero<KestReservationStr>();
    expected.rangeType = 4;
    EXPECT_TRUE(same_bytes(expected, only_request<KestReservationStr>(173)));

    // Refused: the buffer stays as it was.
    fakekest::reset();
    KestReservationStr reply = zero<KestReservationStr>();
    reply.reservedIP = ip(1, 2, 3, 4);
    // The refusal carries an address to show that it is not copied out.
    fakekest::answer(0, reply);
    char out[16] = "before";
    EXPECT_EQ(kestReserveIP(MAC, "10.5.0.0", "routable", out), 0);
    EXPECT_STREQ(out, "before");
    EXPECT_EQ(g_RC, 0u);

    // Any of the first three missing: nothing sent.
    fakekest::reset();
    EXPECT_EQ(kestReserveIP(nullptr, "10.5.0.0", "routable", out), 0);
    EXPECT_EQ(kestReserveIP(MAC, nullptr, "routable", out), 0);
    EXPECT_EQ(kestReserveIP(MAC, "10.5.0.0", nullptr, out), 0);
    EXPECT_TRUE(fakekest::calls().empty());
}

// The place works both ways: its value goes out as the wanted UID, and the reply's UID replaces
// it. Here 17 is asked for and 4321 is granted.
TEST_F(LifecycleTest, ReserveUIDTakesTheRepliedUIDOrZero)
{
    KestRegStr reply = zero<KestRegStr>();
    reply.uid = 4321;
    fakekest::answer(1, reply);
    uint16_t uid = 17;
    EXPECT_EQ(kestReserveUID(&uid), 1);
    EXPECT_EQ(uid, 4321);
    KestRegStr expected = zero<KestRegStr>();
    expected.uid = 17;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(200)));
    EXPECT_EQ(g_RC, 1u);

    fakekest::reset();
    // The same reply with a refusal: the place becomes 0, neither the 17 asked for nor the 4321 in
    // the record, so the caller cannot take an old value for a reserved one.
    fakekest::answer(0, reply);
    uid = 17;
    EXPECT_EQ(kestReserveUID(&uid), 0);
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(g_RC, 0u);

    fakekest::reset();
    g_RC = 77;
    // A null place returns 0 without touching g_RC, unlike the other refusals in these tests, so
    // after this call g_RC still holds an earlier result.
    EXPECT_EQ(kestReserveUID(nullptr), 0);
    EXPECT_EQ(g_RC, 77u); // left alone
    EXPECT_TRUE(fakekest::calls().empty());
}

// Takes the UID by value, as there is nothing to hand back. 65535 is the largest 16-bit value and
// must arrive whole.
TEST_F(LifecycleTest, UnreserveUIDSendsIt)
{
    fakekest::answer(1);
    EXPECT_EQ(kestUnreserveUID(65535), 1);
    KestRegStr expected = zero<KestRegStr>();
    expected.uid = 65535;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(201)));
}

} // namespace
