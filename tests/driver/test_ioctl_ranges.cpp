// Ranges, VLAN roaming groups, range filtering and MAC blocking, against the recording
// fake of libkest.
#include "tests/driver/driver_test.h"

using namespace drivertest;

namespace {

using RangesTest = DriverTest;

// The whole record is compared byte for byte, so fields the test leaves unset count as well: a
// wrapper that changed or filled in one of them would fail here.
TEST_F(RangesTest, PassThroughRecordsReachTheDriverUnchanged)
{
    KestRangeFilterStr filter = zero<KestRangeFilterStr>();
    filter.network = ip(10, 1, 0, 0);
    filter.netmask = ip(255, 255, 0, 0);
    filter.deny = 1;
    filter.operation = KEST_FILTER_ADD;
    fakekest::answer(1);
    EXPECT_EQ(kestRangeFiltering(&filter), 1);
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_RANGE_FILTER);
    EXPECT_TRUE(same_bytes(filter, only_request<KestRangeFilterStr>(170)));
    EXPECT_EQ(g_RC, 1u);

    // Without this reset the filter call would still be calls()[0], and the checks on the lease
    // request below would look at the wrong call.
    fakekest::reset();
    KestRangeLeaseTimeStr lease = zero<KestRangeLeaseTimeStr>();
    lease.regLeaseSpread = 30;
    lease.range = 2;
    lease.operation = KEST_LEASE_SET_REG_SPREAD;
    // The filter half was answered with 1. Answering 0 here shows that a refusal also comes back
    // unchanged, both as the return value and in g_RC.
    fakekest::answer(0);
    EXPECT_EQ(kestDoRangeLeaseTimeOp(&lease), 0);
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_RANGE_LEASE);
    EXPECT_TRUE(same_bytes(lease, only_request<KestRangeLeaseTimeStr>(100)));
    EXPECT_EQ(g_RC, 0u);
}

TEST_F(RangesTest, RoamingGroupOperationCarriesGroupAndVlan)
{
    KestVlanRoamingGroupOpStr op = zero<KestVlanRoamingGroupOpStr>();
    op.operation = KEST_VGROUP_ADD_VLAN;
    op.group.groupId = 5;
    // A member slot is filled but the member count is not set. The wrapper does not work the count
    // out for itself, so it must still be 0 in the sent record.
    op.group.vlans[0] = 120;
    fakekest::answer(1);
    EXPECT_EQ(kestVLANRoamingGroups(&op), 1);
    KestVlanRoamingGroupOpStr sent = only_request<KestVlanRoamingGroupOpStr>(177);
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_VLAN_GROUPS);
    EXPECT_TRUE(same_bytes(op, sent));
    // Reading the record as raw bytes pins its layout apart from the struct's field names: the
    // operation starts at offset 0, the group id at 4, the member count at 6 and the first slot at
    // 8. The two-byte fields have their low byte first, so group 5 is the bytes 5, 0.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&sent);
    EXPECT_EQ(bytes[0], 6);                   // operation word
    EXPECT_EQ(bytes[4] | bytes[5] << 8, 5);   // group id
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 0);   // member count left 0
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 120); // first member slot
}

TEST_F(RangesTest, FilteredRangeCountIsReadIntoThePlace)
{
    fakekest::answer_int(1, 3);
    // The start value differs from both the result 1 and the count 3, so a place that was not
    // written, or that got the result instead, would show.
    int count = -1;
    EXPECT_EQ(kestGetNumFilteredRanges(&count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(fakekest::codes(), std::vector<uint32_t>{171});
}

// The MAC travels as bare bytes with no record around it. Comparing whole vectors checks the
// length too, so a padded request would fail.
TEST_F(RangesTest, BlockAndUnblockSendTheSixBytes)
{
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    // Answers are used in the order they are queued: the block gets 1 and the unblock gets 0. g_RC
    // keeps the latest result, hence the 0 checked after both calls.
    fakekest::answer(1);
    fakekest::answer(0);
    EXPECT_EQ(kestBlockMAC(mac), 1);
    EXPECT_EQ(kestUnblockMAC(mac), 0);
    EXPECT_EQ(g_RC, 0u);
    // An ASSERT is needed here, because the loop below indexes two calls and must not run if fewer
    // were recorded.
    ASSERT_EQ(fakekest::codes(), (std::vector<uint32_t>{94, 95}));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(fakekest::calls()[i].kind, KEST_CALL_BINMAC);
        EXPECT_EQ(fakekest::calls()[i].request, std::vector<uint8_t>(mac, mac + 6));
    }
}

TEST_F(RangesTest, NullRecordsGiveMinusOneWithoutARequest)
{
    // The lambdas give operations with different parameters one common shape. The last one passes
    // a valid group, 4, so its null address text is the sole reason to refuse.
    std::function<int()> ops[] = {
        [] { return kestRangeFiltering(nullptr); },
        [] { return kestGetNumFilteredRanges(nullptr); },
        [] { return kestDoRangeLeaseTimeOp(nullptr); },
        [] { return kestVLANRoamingGroups(nullptr); },
        [] { return kestBlockMAC(nullptr); },
        [] { return kestUnblockMAC(nullptr); },
        [] { return kestSetVLANRoamingGroupID(nullptr, 4); },
    };
    for (auto &op : ops) {
        // 77 is a result that no operation here gives, so finding -1 afterwards proves that the
        // operation under test wrote g_RC, not the one before it.
        g_RC = 77;
        EXPECT_EQ(op(), -1);
        EXPECT_EQ(g_RC, static_cast<uint32_t>(-1));
    }
    EXPECT_TRUE(fakekest::calls().empty());
}

// ----------------------------------------------------------------- blocked-MAC listing

// A driver whose blocked list has `count` entries; the indices in `unreadable` refuse.
void blocked_list(int count, std::vector<uint32_t> unreadable)
{
    // The handler runs after blocked_list has returned, so it must capture count and the index
    // list by value; references would dangle.
    fakekest::set_handler([count, unreadable](const fakekest::Call &c, std::span<uint8_t> rec) {
        if (c.cmd == KEST_CMD_NUM_BLOCKED_MACS) {
            int32_t n = count;
            std::memcpy(rec.data(), &n, sizeof n);
            return 1;
        }
        // The same record carries the question and the answer: the index comes in and the MAC goes
        // out. It is therefore copied out, completed and copied back, which keeps the index as it
        // was sent.
        KestBlockedMACStr b;
        std::memcpy(&b, rec.data(), sizeof b);
        for (uint32_t u : unreadable)
            if (b.index == u)
                return 0;
        // The last byte is the index plus one, so index 0 lists as 02:00:00:00:00:01, and the
        // printed text tells which entries were read and in what order.
        set_mac(b.mac, {2, 0, 0, 0, 0, static_cast<int>(b.index) + 1});
        std::memcpy(rec.data(), &b, sizeof b);
        return 1;
    });
}

// The listing asks for the count, then sends one request per index. A refused entry is skipped and
// the loop goes on, and the last request decides the result: with three entries, refusing index 1
// still gives 1, while refusing index 2 gives 0.
TEST_F(RangesTest, ShowBlockedMACsListsEveryReadableEntry)
{
    struct {
        const char *name;
        int count;
        std::vector<uint32_t> unreadable;
        int result;
        const char *printed;
    } cases[] = {
        {"none", 0, {}, 1, ""},
        {"negative count", -4, {}, 1, ""},
        {"three", 3, {}, 1, "02:00:00:00:00:01\n02:00:00:00:00:02\n02:00:00:00:00:03\n"},
        {"second unreadable", 3, {1}, 1, "02:00:00:00:00:01\n02:00:00:00:00:03\n"},
        {"last unreadable", 3, {2}, 0, "02:00:00:00:00:01\n02:00:00:00:00:02\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakekest::reset();
        blocked_list(c.count, c.unreadable);
        g_RC = 77;
        Printed p = run(kestShowBlockedMACs);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(g_RC, static_cast<uint32_t>(c.result));
        EXPECT_EQ(p.out, c.printed);
        // A count of -4 must behave like 0, leaving the count request as the single call.
        int reads = c.count > 0 ? c.count : 0;
        ASSERT_EQ(fakekest::calls().size(), static_cast<size_t>(1 + reads));
        EXPECT_EQ(fakekest::request<int32_t>(0), 0); // the count starts at 0
        for (int i = 0; i < reads; i++) {
            // Apart from the index, the request must be zero. A listing that reused its record
            // would send the previous entry's MAC along and fail here from the second entry on.
            KestBlockedMACStr expected = zero<KestBlockedMACStr>();
            expected.index = static_cast<uint32_t>(i);
            EXPECT_EQ(fakekest::calls()[1 + i].cmd, 97u);
            EXPECT_TRUE(same_bytes(expected, fakekest::request<KestBlockedMACStr>(1 + i)));
        }
    }
}

TEST_F(RangesTest, ShowBlockedMACsStopsWhenTheCountIsRefused)
{
    // The refusal still carries a count of 5. It must be ignored, so code 96 is sent and no entry
    // is read.
    fakekest::answer_int(0, 5);
    Printed p = run(kestShowBlockedMACs);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(fakekest::codes(), std::vector<uint32_t>{96});
}

// ------------------------------------------------------------------- range setters

TEST_F(RangesTest, RoamingGroupIDUsesTheStandardParser)
{
    // Text that is not an address becomes all ones and is still sent, with the driver's result
    // passed on. The range setters tested below refuse such text instead.
    struct {
        const char *aip;
        uint32_t sent;
    } cases[] = {{"10.0.0.7", ip(10, 0, 0, 7)}, {"garbage", 0xFFFFFFFFu}};
    for (auto &c : cases) {
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kestSetVLANRoamingGroupID(c.aip, 65535), 1);
        KestRegStr expected = zero<KestRegStr>();
        expected.assignedIP = c.sent;
        expected.vlanGroup = 65535;
        EXPECT_TRUE(same_bytes(expected, only_request<KestRegStr>(178)));
    }
}

TEST_F(RangesTest, RangeVlanNeedsTwoAddresses)
{
    fakekest::answer(1);
    EXPECT_EQ(kestSetRangeVLANID("10.0.0.0", "10.0.0.255", 3000), 1);
    KestAddrRangeStr expected = zero<KestAddrRangeStr>();
    expected.start = ip(10, 0, 0, 0);
    expected.end = ip(10, 0, 0, 255);
    expected.vlan = 3000;
    EXPECT_EQ(fakekest::calls()[0].kind, KEST_CALL_ADDR_RANGE);
    EXPECT_TRUE(same_bytes(expected, only_request<KestAddrRangeStr>(99)));

    // The rows spoil the pair in different ways: an octet above 255, a missing start, a missing
    // end, and two texts that are no addresses. A null here gives 0, not the -1 that null records
    // give.
    struct {
        const char *start, *end;
    } bad[] = {
        {"10.0.0.0", "10.0.0.300"}, {nullptr, "10.0.0.255"}, {"10.0.0.0", nullptr}, {"x", "y"}};
    for (auto &c : bad) {
        fakekest::reset();
        g_RC = 77;
        EXPECT_EQ(kestSetRangeVLANID(c.start, c.end, 5), 0);
        EXPECT_EQ(g_RC, 0u);
        EXPECT_TRUE(fakekest::calls().empty());
    }
}

TEST_F(RangesTest, RangeRelayMacIsSentEvenWhenItDoesNotConvert)
{
    // With debug output on, the row with the null MAC goes through the logging of that argument as
    // well.
    DebugLevel = 10;
    struct {
        const char *mac;
        bool converts;
    } cases[] = {{"02:00:5e:00:00:01", true}, {"router", false}, {nullptr, false}};
    for (auto &c : cases) {
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kestSetAddrRangeMAC("10.0.0.0", "10.0.0.255", c.mac), 1);
        KestAddrRangeStr expected = zero<KestAddrRangeStr>();
        expected.start = ip(10, 0, 0, 0);
        expected.end = ip(10, 0, 0, 255);
        // For the other two rows routerMAC stays zero in the expected record: a MAC that does not
        // convert is sent as zeros and does not stop the request.
        if (c.converts)
            set_mac(expected.routerMAC, {2, 0, 0x5e, 0, 0, 1});
        EXPECT_TRUE(same_bytes(expected, only_request<KestAddrRangeStr>(93)));
    }
}

TEST_F(RangesTest, RangeRelayMacRefusesBadAddressesWithADebugLine)
{
    DebugLevel = 10;
    g_RC = 77;
    // The start address and the MAC are good, so the refusal can come from the end address alone.
    // The arguments are logged before they are converted, which is why the bad text appears in the
    // debug lines as it was given.
    EXPECT_EQ(kestSetAddrRangeMAC("10.0.0.0", "ten", "02:00:5e:00:00:01"), 0);
    EXPECT_EQ(g_RC, 0u);
    EXPECT_TRUE(fakekest::calls().empty());
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{"(kestSetAddrRangeMAC) START",
                                        "(kestSetAddrRangeMAC) start_ip= 10.0.0.0",
                                        "(kestSetAddrRangeMAC) end_ip= ten",
                                        "(kestSetAddrRangeMAC) newmac= 02:00:5e:00:00:01",
                                        "(kestSetAddrRangeMAC) Unable to convert IP addresses"}));
}

} // namespace
