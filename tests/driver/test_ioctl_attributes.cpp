// Entry attribute operations, against the recording fake of libkest.
#include "tests/driver/driver_test.h"

#include <arpa/inet.h>

using namespace drivertest;

namespace {

using AttributesTest = DriverTest;

// The MAC-and-AIP key as the request must carry it.
KestRegStr keyed(const char *mac, const char *aip)
{
    // Everything starts at zero because the tests compare the whole struct byte for byte, so a
    // field the operation should have left alone shows up as a difference too.
    KestRegStr r = zero<KestRegStr>();
    if (mac != nullptr)
        mtob(mac, r.mac);
    if (aip != nullptr)
        r.assignedIP = ntohl(inet_addr(aip));
    return r;
}

// ------------------------------------------------------------------------ flag words

struct FlagCase {
    const char *name;
    int (*op)(const char *, const char *, int);
    // Request code the fake must have recorded for this operation.
    uint32_t code;
    // Pointer to the member that should carry the mask, so one loop can build the expected request
    // for each of the three words.
    uint32_t KestRegStr::*word;
    // True where a mask of 0 is turned down before any request; false where it is sent like any
    // other mask.
    bool zeroRefused;
    const char *tag; // debug tag, or null
};

// One row per operation, shared by the flag tests below. Setting flags2 is the one row that
// accepts a zero mask.
const FlagCase kFlags[] = {
    {"set flags", kestSetFlag, 64, &KestRegStr::flags, true, "(kestSetFlag)"},
    {"set flags2", kestSetFlag2, 164, &KestRegStr::flags2, false, "(kestSetFlag2)"},
    {"set flags3", kestSetFlag3, 165, &KestRegStr::flags3, true, "(kestSetFlag3)"},
    {"clear flags", kestUnSetFlag, 166, &KestRegStr::flags, true, nullptr},
    {"clear flags2", kestUnSetFlag2, 167, &KestRegStr::flags2, true, nullptr},
    {"clear flags3", kestUnSetFlag3, 168, &KestRegStr::flags3, true, nullptr},
};

// Runs each operation with each key and compares the full request, which also proves that the mask
// did not land in one of the other two flag words.
TEST_F(AttributesTest, FlagOperationsSendTheMaskInTheirWord)
{
    // MAC alone, address alone, both together, and an address that does not parse. The last still
    // counts as a key, since it is not null, and is expected to go out as 0xFFFFFFFF.
    struct {
        const char *mac, *aip;
    } keys[] = {{MAC, nullptr}, {nullptr, "10.0.0.7"}, {MAC, "10.0.0.7"}, {nullptr, "nonsense"}};
    for (const FlagCase &c : kFlags) {
        for (auto &k : keys) {
            SCOPED_TRACE(testing::Message()
                         << c.name << " " << (k.mac ? k.mac : "-") << " " << (k.aip ? k.aip : "-"));
            fakekest::reset();
            fakekest::answer(1);
            // 77 is neither of the results used here, so the later check on g_RC proves that the
            // call itself wrote it. The other tests use the same trick.
            g_RC = 77;
            // The top bit is set, so the mask is negative as an int. It must reach the unsigned
            // word with the same bit pattern.
            Printed p = run([&] { return c.op(k.mac, k.aip, static_cast<int>(0x80000010u)); });
            EXPECT_EQ(p.result, 1);
            EXPECT_EQ(g_RC, 1u);
            EXPECT_EQ(p.err, "");
            KestRegStr expected = keyed(k.mac, k.aip);
            expected.*c.word = 0x80000010u;
            EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
        }
    }
}

// Pins the order of the checks: a missing key is reported before a zero mask, and neither refusal
// may reach the driver.
TEST_F(AttributesTest, FlagOperationsCheckTheKeyFirstThenTheMask)
{
    for (const FlagCase &c : kFlags) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        g_RC = 77;
        // Key and mask are both unacceptable to most operations here, yet just the key message may
        // appear.
        Printed nokey = run([&] { return c.op(nullptr, nullptr, 0); });
        EXPECT_EQ(nokey.result, 0);
        EXPECT_EQ(g_RC, 0u);
        EXPECT_EQ(nokey.err, "MAC or AIP parameter MUST be set.\n");
        EXPECT_EQ(nokey.out, "");
        EXPECT_TRUE(fakekest::calls().empty());

        fakekest::answer(1);
        g_RC = 77;
        Printed zero_mask = run([&] { return c.op(nullptr, "10.0.0.7", 0); });
        if (c.zeroRefused) {
            EXPECT_EQ(zero_mask.result, 0);
            EXPECT_EQ(g_RC, 0u);
            EXPECT_EQ(zero_mask.err, "flag parameter MUST not equal 0.\n");
            EXPECT_TRUE(fakekest::calls().empty());
        } else {
            EXPECT_EQ(zero_mask.result, 1);
            EXPECT_EQ(zero_mask.err, "");
            // No flag word is filled in: a mask of 0 leaves the request equal to the bare key.
            KestRegStr expected = keyed(nullptr, "10.0.0.7");
            EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
        }
    }
}

TEST_F(AttributesTest, SetFlagDebugLinesSurroundTheRequest)
{
    // Without a raised level the debug lines are not the subject of a test; here they are compared
    // as an exact, ordered list.
    DebugLevel = 10;
    fakekest::answer(0);
    // All six operations run, but the list below holds lines for the three setters alone, so this
    // also proves that the clearing operations print none. The first request is answered 0 and
    // still gets its END line.
    for (const FlagCase &c : kFlags)
        run([&] { return c.op(MAC, nullptr, 1); });
    run([] { return kestSetFlag(nullptr, nullptr, 1); }); // refused: START only
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"(kestSetFlag) START", "(kestSetFlag) END",
                                                       "(kestSetFlag2) START", "(kestSetFlag2) END",
                                                       "(kestSetFlag3) START", "(kestSetFlag3) END",
                                                       "(kestSetFlag) START"}));
}

// --------------------------------------------------------------------- single values

TEST_F(AttributesTest, SingleValuesGoToTheirField)
{
    // Each row gives the text passed in and a callback that writes the expected field. Addresses
    // are stored in host order, and unparsable ones become 0xFFFFFFFF. The priority keeps its low
    // eight bits: "300" is 256 + 44, so 44 is sent. Text without a number, such as "high", gives 0
    // and is still sent.
    struct {
        const char *name;
        std::function<int(const char *)> op;
        uint32_t code;
        const char *value;
        std::function<void(KestRegStr &)> expect;
    } cases[] = {
        {"OIP", [](const char *v) { return kestSetOIP(MAC, nullptr, v); }, 179, "192.168.9.1",
         [](KestRegStr &r) { r.origIP = ip(192, 168, 9, 1); }},
        {"OIP garbage", [](const char *v) { return kestSetOIP(MAC, nullptr, v); }, 179, "x.y",
         [](KestRegStr &r) { r.origIP = 0xFFFFFFFFu; }},
        {"IIP", [](const char *v) { return kestSetIIP(MAC, nullptr, v); }, 180, "10.10.0.1",
         [](KestRegStr &r) { r.interfaceIP = ip(10, 10, 0, 1); }},
        {"NIP", [](const char *v) { return kestSetNIP(MAC, nullptr, v); }, 174, "172.16.0.5",
         [](KestRegStr &r) { r.nip = ip(172, 16, 0, 5); }},
        {"NIP priority", [](const char *v) { return kestSetNIPPRI(MAC, nullptr, v); }, 175, "300",
         [](KestRegStr &r) { r.nipPri = 44; }},
        {"NIP priority garbage", [](const char *v) { return kestSetNIPPRI(MAC, nullptr, v); }, 175,
         "high", [](KestRegStr &r) { r.nipPri = 0; }},
        {"current port", [](const char *v) { return kestSetCurrPort(MAC, nullptr, v); }, 181,
         "4242", [](KestRegStr &r) { r.currPort = 4242; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        fakekest::answer(1);
        g_RC = 77;
        EXPECT_EQ(c.op(c.value), 1);
        EXPECT_EQ(g_RC, 1u);
        // Starts from the bare MAC key, then the row's callback adds its one field; the rest must
        // stay zero.
        KestRegStr expected = keyed(MAC, nullptr);
        c.expect(expected);
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
    }
}

// Both arguments can be missing at once, and the key is then the one reported. A missing value is
// reported once a key is present.
TEST_F(AttributesTest, SingleValuesCheckKeyThenValue)
{
    struct {
        const char *name;
        int (*op)(const char *, const char *, const char *);
        const char *missing;
    } cases[] = {{"OIP", kestSetOIP, "OIP not specified!\n"},
                 {"IIP", kestSetIIP, "NIP not specified!\n"},
                 {"NIP", kestSetNIP, "NIP not specified!\n"},
                 {"NIP priority", kestSetNIPPRI, "NIP not specified!\n"},
                 {"current port", kestSetCurrPort, "PORT not specified!\n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_RC = 77;
        // Value and key are all null, so this call shows which check comes first.
        Printed nokey = run([&] { return c.op(nullptr, nullptr, nullptr); });
        EXPECT_EQ(nokey.result, 0);
        EXPECT_EQ(nokey.err, "MAC or AIP parameter MUST be set.\n");
        EXPECT_EQ(g_RC, 0u);
        g_RC = 77;
        Printed novalue = run([&] { return c.op(MAC, "10.0.0.1", nullptr); });
        EXPECT_EQ(novalue.result, 0);
        EXPECT_EQ(novalue.err, c.missing);
        EXPECT_EQ(novalue.out, "");
        EXPECT_EQ(g_RC, 0u);
    }
    // Checked once after the loop, with no reset inside it, so it covers both refused calls of
    // each row.
    EXPECT_TRUE(fakekest::calls().empty());
}

// The request holds a start time read from the clock during the call, so the test brackets it
// between two readings instead of expecting one fixed value.
TEST_F(AttributesTest, NIPExpirySendsNowAndTheRemainingSeconds)
{
    fakekest::answer(1);
    int64_t before = time(nullptr);
    EXPECT_EQ(kestSetNIPEXP(nullptr, "10.0.0.7", before + 3600), 1);
    int64_t after = time(nullptr);
    KestRegStr sent = only_request<KestRegStr>(176);
    EXPECT_GE(sent.nipStart, before);
    EXPECT_LE(sent.nipStart, after);
    // Measured from the start time that was sent, not from the earlier reading, so a clock tick in
    // between does no harm. With a reading of 1000 the expiry is 4600; if the call starts at 1001,
    // the duration must be 3599.
    EXPECT_EQ(static_cast<int64_t>(sent.nipDuration), before + 3600 - sent.nipStart);
    KestRegStr expected = keyed(nullptr, "10.0.0.7");
    // The two clock-dependent fields were checked above. Copying them over lets the byte
    // comparison cover the remaining fields.
    expected.nipStart = sent.nipStart;
    expected.nipDuration = sent.nipDuration;
    EXPECT_TRUE(same_bytes(expected, sent));

    fakekest::reset();
    // An expiry of 5 lies far in the past, but the missing key must be reported first.
    Printed nokey = run([] { return kestSetNIPEXP(nullptr, nullptr, 5); });
    EXPECT_EQ(nokey.result, 0);
    EXPECT_EQ(nokey.err, "MAC or AIP parameter MUST be set.\n");
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(AttributesTest, NIPExpiryBeforeNowOrBeyond32BitsIsRefusedWithoutARequest)
{
    // The boundary: an expiry of now is taken (no time left), one second before is not.
    // Retried until the call ran within one second of the clock, which names "now".
    for (int tries = 0; tries < 100; tries++) {
        fakekest::reset();
        fakekest::answer(1);
        int64_t now = time(nullptr);
        Printed atNow = run([now] { return kestSetNIPEXP(nullptr, "10.0.0.7", now); });
        Printed before = run([now] { return kestSetNIPEXP(nullptr, "10.0.0.7", now - 1); });
        // The clock moved on during the calls, so "now" no longer names the second they ran in.
        // The round is dropped and tried again with a fresh reading.
        if (time(nullptr) != now)
            continue;
        EXPECT_EQ(atNow.result, 1);
        EXPECT_EQ(before.result, 0);
        EXPECT_EQ(before.err, "NIP expiry time is in the past: give a time from now on.\n");
        // Two calls were made and one may be recorded. ASSERT stops the test here because the next
        // line relies on there being a single request.
        ASSERT_EQ(fakekest::calls().size(), 1u) << "only the expiry of now is sent";
        EXPECT_EQ(only_request<KestRegStr>(176).nipDuration, 0u);
        break;
    }
    fakekest::reset();
    // The duration field must fit 32 bits: UINT32_MAX is 4294967295 seconds, about 136 years. The
    // 10 extra seconds keep the first value out of range even if the clock advances before the
    // call. INT64_MAX tries the far end of the type.
    for (int64_t ahead : {int64_t(time(nullptr)) + int64_t(UINT32_MAX) + 10, INT64_MAX}) {
        Printed far = run([ahead] { return kestSetNIPEXP("02:00:00:00:00:07", nullptr, ahead); });
        EXPECT_EQ(far.result, 0);
        EXPECT_EQ(far.err, "NIP expiry time is too far ahead: at most 136 years from now.\n");
        EXPECT_EQ(g_RC, 0u);
    }
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(AttributesTest, QIDIsKeyedByTheMacWhenItConverts)
{
    struct {
        const char *mac, *aip;
        bool sent;
        const char *keyMac, *keyAip;
    } cases[] = {
        {MAC, "not an ip", true, MAC, nullptr},
        {MAC, "10.0.0.7", true, MAC, nullptr},
        {"bad", "10.0.0.7", true, nullptr, "10.0.0.7"},
        {nullptr, "10.0.0.7", true, nullptr, "10.0.0.7"},
        {"bad", "10.0.0.300", false, nullptr, nullptr},
        {nullptr, nullptr, false, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mac ? c.mac : "-") << " " << (c.aip ? c.aip : "-"));
        fakekest::reset();
        fakekest::answer(1);
        g_RC = 77;
        Printed p = run([&] { return kestSetQID(c.mac, c.aip, 513); });
        // This operation prints nothing in either case, so a refusal shows in the result and in
        // g_RC alone.
        EXPECT_EQ(p.out + p.err, "");
        if (!c.sent) {
            EXPECT_EQ(p.result, 0);
            EXPECT_EQ(g_RC, 0u);
            EXPECT_TRUE(fakekest::calls().empty());
            continue;
        }
        EXPECT_EQ(p.result, 1);
        KestRegStr expected = keyed(c.keyMac, c.keyAip);
        // 513 does not fit in one byte; a value cut to eight bits would arrive as 1 and fail the
        // comparison.
        expected.qid = 513;
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(195)));
    }
}

// ---------------------------------------------------------------------- rooms, ports

TEST_F(AttributesTest, RoomsAreCutAndPortsConverted)
{
    // Longer than either limit checked below, so both room fields have to cut it.
    std::string longRoom(60, 'r');
    struct {
        const char *name;
        int (*op)(const char *, const char *, const char *);
        uint32_t code;
        // Selects the pair of fields expected to be filled: origRoom and origPort when true,
        // currRoom and currPort when false.
        bool orig;
    } cases[] = {{"orig room", kestSetRoom, 29, true},
                 {"current room", kestSetCurrRoom, 30, false},
                 {"unset current", kestUnSetCurrent, 36, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A long name, a short one and none at all. The cast gives the null the same type as its
        // neighbours, which the braced list needs for its element type to be deduced.
        for (const char *room : {longRoom.c_str(), "B-7", static_cast<const char *>(nullptr)}) {
            fakekest::reset();
            fakekest::answer(1);
            EXPECT_EQ(c.op("10.0.0.7", room, "-3"), 1);
            // These operations take one key text that may be a MAC or an address. An address goes
            // to assignedIP and the MAC stays zero.
            KestRegStr expected = zero<KestRegStr>();
            expected.assignedIP = ip(10, 0, 0, 7);
            // A null room is accepted and sent as an empty one; the request still goes out.
            std::string want = room ? room : "";
            if (c.orig) {
                // At most 29 characters are kept. The copy adds no terminator, so the bytes after
                // the text stay zero from the cleared struct, and the comparison checks them as
                // well.
                want = want.substr(0, 29);
                std::memcpy(expected.origRoom, want.data(), want.size());
                // "-3" is converted as a signed number and stored in an unsigned field, where it
                // reads 4294967293.
                expected.origPort = static_cast<uint32_t>(-3);
            } else {
                // The current room is shorter than the original one: at most 19 characters, again
                // followed by zero bytes.
                want = want.substr(0, 19);
                std::memcpy(expected.currRoom, want.data(), want.size());
                expected.currPort = static_cast<uint32_t>(-3);
            }
            EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
        }
    }
}

TEST_F(AttributesTest, RoomDebugLines)
{
    DebugLevel = 10;
    // The return values are not looked at here; the test is about the printed lines and their
    // order across the three calls.
    kestSetRoom(MAC, "A1", "3");
    kestSetCurrRoom(MAC, "B2", "4");
    kestUnSetCurrent(MAC, "C3", "5");
    std::string m = MAC;
    EXPECT_EQ(
        debug_lines(),
        (std::vector<std::string>{
            "(kestSetRoom) START", "(kestSetRoom) MACIP= " + m, "(kestSetRoom) ROOM= A1",
            "(kestSetRoom) PORT= 3", "(kestSetRoom) END", "(kestSetCurrRoom) START",
            "(kestSetCurrRoom) MACIP= " + m, "(kestSetCurrRoom) ROOM= B2",
            "(kestSetCurrRoom) PORT= 4", "(kestSetCurrRoom) START", "(kestSetCurrRoom) MACIP= " + m,
            "(kestSetCurrRoom) ROOM= C3", "(kestSetCurrRoom) PORT= 5"}));
}

TEST_F(AttributesTest, AssignOrigIPTakesTheMacAndTheIPInEitherOrder)
{
    // The same two texts are passed both ways round, and both calls must produce the identical
    // request. The operation therefore has to tell them apart by content, not by position.
    for (auto order : {0, 1}) {
        fakekest::reset();
        fakekest::answer(1);
        if (order == 0)
            kestAssignOrigIP(MAC, "10.0.0.7");
        else
            kestAssignOrigIP("10.0.0.7", MAC);
        KestRegStr expected = zero<KestRegStr>();
        put_mac(expected.mac);
        // The one address fills two fields, the assigned and the original address.
        expected.assignedIP = ip(10, 0, 0, 7);
        expected.origIP = ip(10, 0, 0, 7);
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(41)));
    }
}

// ----------------------------------------------------------- expiry, VLAN, byte counts

TEST_F(AttributesTest, ExpireTimeIsSignExtended)
{
    // The text is read as a signed 32-bit number and then widened to 64 bits. "-1" must stay -1,
    // not turn into 4294967295. "4294967295" is above the range and is held at 2147483647, and
    // "soon" gives 0.
    struct {
        const char *text;
        int64_t sent;
    } cases[] = {{"1700000000", 1700000000}, {"-1", -1}, {"soon", 0}, {"4294967295", 2147483647}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kestSetExpireTime(MAC, c.text), 1);
        KestRegStr expected = keyed(MAC, nullptr);
        expected.regExpires = c.sent;
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(53)));
    }
}

TEST_F(AttributesTest, FallbackVlanIsKeptTo16Bits)
{
    DebugLevel = 10;
    fakekest::answer(0);
    EXPECT_EQ(kestSetFallbackVLANID("10.0.0.7", "65537"), 0);
    EXPECT_EQ(g_RC, 0u);
    KestRegStr expected = zero<KestRegStr>();
    expected.assignedIP = ip(10, 0, 0, 7);
    // 65537 is 0x10001; its low 16 bits are 1. The debug line below still shows the text as it was
    // passed in, before the cut.
    expected.vlan = 1;
    EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(65)));
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"(kestSetFallbackVLANID) START",
                                                       "(kestSetFallbackVLANID) MAC= 10.0.0.7",
                                                       "(kestSetFallbackVLANID) FALLBACK= 65537",
                                                       "(kestSetFallbackVLANID) END"}));
}

TEST_F(AttributesTest, ActualVlanIsDeliveredWhateverTheResult)
{
    KestRegStr reply = zero<KestRegStr>();
    reply.vlan = 812;
    // The VLAN from the reply must reach the caller for a result of 0 as well as 1, so a caller
    // cannot tell a refusal by looking at the VLAN.
    for (int result : {1, 0}) {
        fakekest::reset();
        fakekest::answer(result, reply);
        unsigned vlan = 5;
        EXPECT_EQ(kestGetActualVlanId(MAC, &vlan), result);
        EXPECT_EQ(vlan, 812u);
        EXPECT_TRUE(same_bytes(keyed(MAC, nullptr), only_request<KestRegStr>(48)));
    }
    fakekest::reset();
    fakekest::answer(0); // the driver filled nothing
    // With no reply data the VLAN field keeps the zero it was sent with, and that zero replaces
    // the caller's 5.
    unsigned vlan = 5;
    EXPECT_EQ(kestGetActualVlanId(MAC, &vlan), 0);
    EXPECT_EQ(vlan, 0u);
}

TEST_F(AttributesTest, BytesAreReadOnAnyNonZeroResult)
{
    KestRegStr reply = zero<KestRegStr>();
    // Above 4294967296, so a counter squeezed through 32 bits would come back as 705032704 and be
    // noticed.
    reply.bytesIn = 5000000000ull;
    reply.bytesOut = 77;
    reply.vlan = 120;
    // A result other than 0 or 1 must count as success and be passed on unchanged, both as the
    // return value and in g_RC.
    fakekest::answer(3, reply);
    uint64_t in = 1, out = 1;
    unsigned vlan = 1;
    EXPECT_EQ(kestGetBytes(MAC, &in, &out, &vlan), 3);
    EXPECT_EQ(in, 5000000000ull);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(vlan, 120u);
    EXPECT_EQ(g_RC, 3u);
    EXPECT_TRUE(same_bytes(keyed(MAC, nullptr), only_request<KestRegStr>(59)));
}

TEST_F(AttributesTest, RefusedBytesLeaveZerosAndTheVlanAlone)
{
    // The reply carries figures although the request is refused. None of them may leak out: both
    // byte counts become 0, while the caller's VLAN keeps its 42. kestGetActualVlanId behaves
    // differently and delivers its VLAN on a refusal too.
    KestRegStr reply = zero<KestRegStr>();
    reply.bytesIn = 9;
    reply.vlan = 120;
    fakekest::answer(0, reply);
    uint64_t in = 1, out = 1;
    unsigned vlan = 42;
    EXPECT_EQ(kestGetBytes(MAC, &in, &out, &vlan), 0);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(vlan, 42u);

    // Each output pointer is required. Leaving out any one of them returns 0 before a request is
    // made.
    fakekest::reset();
    EXPECT_EQ(kestGetBytes(MAC, nullptr, &out, &vlan), 0);
    EXPECT_EQ(kestGetBytes(MAC, &in, nullptr, &vlan), 0);
    EXPECT_EQ(kestGetBytes(MAC, &in, &out, nullptr), 0);
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(AttributesTest, ZeroBytesIsKeyedByMac)
{
    DebugLevel = 10;
    fakekest::answer(1);
    EXPECT_EQ(kestZeroBytes(MAC), 1);
    EXPECT_TRUE(same_bytes(keyed(MAC, nullptr), only_request<KestRegStr>(60)));
    // Clears the recorded first request so that the next check sees a single one. The debug lines
    // are not cleared by this, which is why the list at the end spans both calls.
    fakekest::reset();
    fakekest::answer(0);
    EXPECT_EQ(kestZeroBytes("10.0.0.1"), 0); // not a MAC: sent with a zero MAC
    EXPECT_TRUE(same_bytes(zero<KestRegStr>(), only_request<KestRegStr>(60)));
    // The START line shows the text as given, even when it is no MAC. The call answered with 1 has
    // an END line; the one answered with 0 has none.
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                                 "(kestZeroBytes) START MAC= 00:1a:2b:3c:4d:5e",
                                 "(kestZeroBytes) END", "(kestZeroBytes) START MAC= 10.0.0.1"}));
}

// ------------------------------------------------------------------------ counters

TEST_F(AttributesTest, SetCounterElementSetsTheIndexedCounter)
{
    // 0 and 1 are the two valid positions. Index and value must go together, and the other counter
    // must stay zero.
    for (int i : {0, 1}) {
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kestSetCounterElement(MAC, i == 0 ? "0" : "1", "-25"), 1);
        KestRegStr expected = keyed(MAC, nullptr);
        expected.counterIndex = i;
        // A negative value is legal here and is stored with its sign.
        expected.counters[i] = -25;
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(90)));
    }
}

TEST_F(AttributesTest, SetCounterElementRefusesAnIndexOutsideTheArray)
{
    // "2" is the first position past the end, "-1" lies before the start, and the last one is far
    // outside. All must be refused before the index is used to write into the request.
    for (const char *index : {"2", "-1", "1000000"}) {
        SCOPED_TRACE(index);
        g_RC = 77;
        Printed p = run([&] { return kestSetCounterElement(MAC, index, "5"); });
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(g_RC, 0u);
        // Looks for a fragment, so the rest of the message may be reworded without breaking the
        // test.
        EXPECT_NE(p.err.find("counter index"), std::string::npos) << p.err;
    }
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(AttributesTest, CounterOperationsNeedEveryArgument)
{
    int index = 9;
    // The results are added up so that one captured run covers all seven calls; a call that
    // returned 1 would make the sum non-zero. Missing arguments are refused without any message.
    Printed p = run([&] {
        int n = 0;
        n += kestSetCounterElement(nullptr, "0", "1");
        n += kestSetCounterElement(MAC, nullptr, "1");
        n += kestSetCounterElement(MAC, "0", nullptr);
        n += kestIncrementCounter(nullptr, "1/2", &index);
        n += kestIncrementCounter(MAC, nullptr, &index);
        n += kestIncrementCounter(MAC, "1/2", nullptr);
        n += kestDecrementCounter(nullptr, "1/2", &index);
        return n;
    });
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out + p.err, "");
    EXPECT_EQ(g_RC, 0u);
    // The starting value of 9 must survive, which shows that a call refused for a missing argument
    // does not write to the index.
    EXPECT_EQ(index, 9);
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(AttributesTest, IncrementAndDecrementSendTheCounters)
{
    struct {
        int (*op)(const char *, const char *, int *);
        uint32_t code;
    } cases[] = {{kestIncrementCounter, 91}, {kestDecrementCounter, 92}};
    for (auto &c : cases) {
        fakekest::reset();
        fakekest::answer(1);
        int index = 9;
        // The text gives one entry per counter, separated by a slash. "3/-" means 3 for the first,
        // and the dash stands for no value, sent as KEST_COUNTER_NONE and not as 0.
        Printed p = run([&] { return c.op("10.0.0.7", "3/-", &index); });
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(index, 9); // only a refusal names an index
        KestRegStr expected = zero<KestRegStr>();
        expected.assignedIP = ip(10, 0, 0, 7);
        expected.counters[0] = 3;
        expected.counters[1] = KEST_COUNTER_NONE;
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(c.code)));
    }
}

TEST_F(AttributesTest, RefusedCounterChangesNameTheCounter)
{
    struct {
        int (*op)(const char *, const char *, int *);
        const char *verb;
        // Index the driver puts in its refusal. 0 and 1 name a counter and lead to the detailed
        // message; any other value leads to "reason unknown".
        int32_t replyIndex;
        const char *printed;
    } cases[] = {
        {kestDecrementCounter, "decrement", 1,
         "Failed to decrement counters; value supplied for counter 1 (7) is invalid\n"},
        {kestDecrementCounter, "decrement", 0,
         "Failed to decrement counters; value supplied for counter 0 (4) is invalid\n"},
        {kestDecrementCounter, "decrement", 2, "Failed to decrement counters - reason unknown\n"},
        {kestIncrementCounter, "increment", 1,
         "Failed to increment counters; value supplied for counter 1 (7) is invalid\n"},
        {kestIncrementCounter, "increment", 2, "Failed to increment counters - reason unknown\n"},
        // Indices the driver should never send: nothing outside the array is read.
        {kestIncrementCounter, "increment", 100000,
         "Failed to increment counters - reason unknown\n"},
        {kestDecrementCounter, "decrement", -1, "Failed to decrement counters - reason unknown\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.verb << " " << c.replyIndex);
        fakekest::reset();
        KestRegStr reply = zero<KestRegStr>();
        reply.counterIndex = c.replyIndex;
        reply.counters[0] = 999; // the message shows what was sent, not the reply
        reply.counters[1] = 999;
        fakekest::answer(0, reply);
        int index = 9;
        // With "4/7" sent, a refusal of counter 0 must quote 4 and one of counter 1 must quote 7.
        Printed p = run([&] { return c.op(MAC, "4/7", &index); });
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(g_RC, 0u);
        // The caller gets the driver's index unchanged, even 100000 or -1, so it has to check the
        // range before using it to look anything up.
        EXPECT_EQ(index, c.replyIndex);
        EXPECT_EQ(p.out, c.printed);
    }
}

TEST_F(AttributesTest, InvalidCountersTextIsReportedWithoutARequest)
{
    int index = 9;
    // In turn: no number, an empty second entry, one entry too many, and a number too large for 32
    // bits. Each is reported on standard output with the offending text quoted.
    for (const char *text : {"abc", "1/", "1/2/3", "99999999999/1"}) {
        Printed p = run([&] { return kestIncrementCounter(MAC, text, &index); });
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.out, std::string("Invalid counters array (") + text + ") supplied\n");
    }
    // A text that cannot be read must leave the caller's index as it was, unlike a refusal by the
    // driver.
    EXPECT_EQ(index, 9);
    EXPECT_TRUE(fakekest::calls().empty());
}

TEST_F(AttributesTest, CounterDebugLines)
{
    DebugLevel = 10;
    int index = 0;
    // One default result of 1, with no reply data, serves all three requests below, so no answer
    // has to be queued for each.
    fakekest::set_default({1, std::nullopt});
    run([&] {
        kestSetCounterElement(MAC, "1", "5");
        kestIncrementCounter(MAC, "1/2", &index);
        return kestDecrementCounter("10.0.0.1", "-/2", &index);
    });
    std::string m = MAC;
    // The counters are logged as the text passed in, so the dash in "-/2" appears as typed and not
    // as the value sent for it.
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{
                  "(kestSetCounterElement) START", "(kestSetCounterElement) MACIP= " + m,
                  "(kestSetCounterElement) counter= 1", "(kestSetCounterElement) new_value_str= 5",
                  "(kestSetCounterElement) END", "(kestIncrementCounter) START",
                  "(kestIncrementCounter) MACIP= " + m, "(kestIncrementCounter) counters= 1/2",
                  "(kestIncrementCounter) END", "(kestDecrementCounter) START",
                  "(kestDecrementCounter) MACIP= 10.0.0.1", "(kestDecrementCounter) counters= -/2",
                  "(kestDecrementCounter) END"}));
}

} // namespace
