// kescl's handlers against the recording fake of libkest: the request records that the
// command line builds itself, and that a refused command makes no driver request.

#include "cli/cli.h"
#include "tests/fakekest/fakekest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Answers are queued before the handler runs and are used up in the order of its requests, while
// codes(), calls() and request(i) count from the last reset. The reset in SetUp keeps one test's
// answers and requests out of the next.
class KesclRequests : public ::testing::Test {
  protected:
    void SetUp() override { fakekest::reset(); }
};

TEST_F(KesclRequests, RangeLeaseTimesCarryOnlyTheChosenValue)
{
    struct Case {
        uint32_t operation;
        // A pointer to member lets one loop fill a different lease field of the expected record
        // for each operation.
        uint32_t KestRangeLeaseTimeStr::*field;
    };
    const Case cases[] = {
        {KEST_LEASE_SET_REG, &KestRangeLeaseTimeStr::regLease},
        {KEST_LEASE_SET_UNREG, &KestRangeLeaseTimeStr::unregLease},
        {KEST_LEASE_SET_REG_SPREAD, &KestRangeLeaseTimeStr::regLeaseSpread},
        {KEST_LEASE_SET_UNREG_SPREAD, &KestRangeLeaseTimeStr::unregLeaseSpread},
    };
    for (const Case &c : cases) {
        // SetUp runs once for the whole test, so the loop has to reset for itself. Without this,
        // codes() would also list the earlier cases' requests and the comparison with a single
        // code would fail from the second case on.
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kest::cli::range_lease_time(c.operation, 7200, 3), 1);
        ASSERT_EQ(fakekest::codes(), std::vector<uint32_t>{KEST_CMD_RANGE_LEASE_TIME});
        // The record starts at zero, so the three lease fields that the operation does not choose
        // are expected to be sent as 0. A handler that put 7200 in two of them would fail the
        // memcmp.
        KestRangeLeaseTimeStr expected{};
        expected.*c.field = 7200;
        expected.range = 3;
        expected.operation = c.operation;
        KestRangeLeaseTimeStr sent = fakekest::request<KestRangeLeaseTimeStr>(0);
        EXPECT_EQ(memcmp(&sent, &expected, sizeof sent), 0) << c.operation;
    }
}

TEST_F(KesclRequests, RoamingGroupsCarryTheGroupAndForVlanOperationsTheVlan)
{
    struct Case {
        uint32_t operation;
        // These are the values expected in the record, not the ones passed in. The call below
        // passes group 5 and VLAN 120 for each operation, so KEST_VGROUP_ADD has to drop the 120
        // and KEST_VGROUP_CLEAR_ALL has to drop both.
        uint16_t group, vlan; // as sent
    };
    const Case cases[] = {
        {KEST_VGROUP_ADD, 5, 0},        {KEST_VGROUP_DELETE, 5, 0},
        {KEST_VGROUP_CLEAR, 5, 0},      {KEST_VGROUP_CLEAR_ALL, 0, 0},
        {KEST_VGROUP_ADD_VLAN, 5, 120}, {KEST_VGROUP_REMOVE_VLAN, 5, 120},
    };
    for (const Case &c : cases) {
        fakekest::reset();
        fakekest::answer(1);
        EXPECT_EQ(kest::cli::vlan_roaming_group(c.operation, 5, 120), 1);
        ASSERT_EQ(fakekest::codes(), std::vector<uint32_t>{KEST_CMD_VLAN_ROAMING_GROUPS});
        static KestVlanRoamingGroupOpStr expected, sent;
        // The two records are static and keep their content from case to case. Clearing the whole
        // of the expected one also means that the VLAN slots after vlans[0] must arrive as zero.
        memset(&expected, 0, sizeof expected);
        expected.operation = c.operation;
        expected.group.groupId = c.group;
        expected.group.vlans[0] = c.vlan;
        sent = fakekest::request<KestVlanRoamingGroupOpStr>(0);
        EXPECT_EQ(memcmp(&sent, &expected, sizeof sent), 0) << c.operation;
    }
}

// The filter request among the listing calls: 171, then 171 again after it.
KestRangeFilterStr filter_request()
{
    // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns a record.
    const std::vector<uint32_t> want = {KEST_CMD_NUM_FILTERED_RANGES, KEST_CMD_RANGE_FILTERING,
                                        KEST_CMD_NUM_FILTERED_RANGES};
    EXPECT_EQ(fakekest::codes(), want);
    // Index 1 is the filtering request itself, between the two counts.
    return fakekest::request<KestRangeFilterStr>(1);
}

TEST_F(KesclRequests, RangeFilterCommandsSendTheFirstChosenOperation)
{
    struct Case {
        int accept, deny, unfilter, all;
        uint32_t operation, deny_word, network, netmask;
    };
    const uint32_t net = 10u << 24 | 1u << 16, mask = 0xFFFF0000u;
    // Each row clears one more of the leading flags, so the first flag still set has to win: with
    // 0, 1, 1, 1 it is deny, sent as an add with the deny word 1. Removing all filters sends zeros
    // although the call still passes a network and a mask.
    const Case cases[] = {
        {1, 1, 1, 1, KEST_FILTER_ADD, 0, net, mask},
        {0, 1, 1, 1, KEST_FILTER_ADD, 1, net, mask},
        {0, 0, 1, 1, KEST_FILTER_REMOVE, 0, net, mask},
        {0, 0, 0, 1, KEST_FILTER_REMOVE_ALL, 0, 0, 0},
    };
    for (const Case &c : cases) {
        fakekest::reset();
        // The three answers serve the count before, the filter request and the count after. Both
        // counts are 0, so the listings read no filter and the handler makes exactly three
        // requests.
        fakekest::answer_int(1, 0); // no filters before
        fakekest::answer(1);
        fakekest::answer_int(1, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(kest::cli::range_filter_command(c.accept, c.deny, c.unfilter, c.all, "10.1.0.0",
                                                  "255.255.0.0"),
                  1);
        std::string out = testing::internal::GetCapturedStdout();
        KestRangeFilterStr sent = filter_request();
        EXPECT_EQ(sent.operation, c.operation);
        EXPECT_EQ(sent.deny, c.deny_word);
        EXPECT_EQ(sent.network, c.network);
        EXPECT_EQ(sent.netmask, c.netmask);
        EXPECT_EQ(sent.index, 0u);
        EXPECT_NE(out.find("\nOperation Succeeded\n"), std::string::npos);
    }
}

TEST_F(KesclRequests, FilterListingSkipsAFilterThatCannotBeRead)
{
    // A count of 3 makes the listing read the indexes 0, 1 and 2, which take the three answers
    // queued below.
    fakekest::answer_int(1, 3);
    KestRangeFilterStr first{}, third{};
    first.network = 10u << 24;
    first.netmask = 0xFF000000u;
    first.deny = 1;
    third.network = 192u << 24 | 168u << 16;
    third.netmask = 0xFFFF0000u;
    fakekest::answer(1, first);
    // The read of index 1 fails. The listing prints nothing for it, goes on to index 2 and still
    // returns 1.
    fakekest::answer(0);
    fakekest::answer(1, third);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kest_show_filtered_ranges(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Deny: \t10.0.0.0\t255.0.0.0\nAccept: \t192.168.0.0\t255.255.0.0\n");
    for (uint32_t i = 0; i < 3; i++) {
        // Request 0 is the count, so the read of filter i is request 1 + i.
        KestRangeFilterStr read = fakekest::request<KestRangeFilterStr>(1 + i);
        EXPECT_EQ(read.operation, KEST_FILTER_READ);
        EXPECT_EQ(read.index, i);
        EXPECT_EQ(read.network, 0u);
    }
}

TEST_F(KesclRequests, MacFilteringSendsOneRange)
{
    fakekest::answer(1);
    testing::internal::CaptureStderr();
    // Both bounds are read as hexadecimal, with or without the 0x prefix: "20" is sent as 0x20,
    // which is 32, not as 20.
    EXPECT_EQ(kest_set_mac_filtering("0x0a", "20"), 1);
    testing::internal::GetCapturedStderr();
    // Just the first request is pinned down here; the handler may make others after it.
    ASSERT_GE(fakekest::calls().size(), 1u);
    KestControlStr sent = fakekest::request<KestControlStr>(0);
    KestControlStr expected{};
    expected.ranges[0] = {0x0a, 0x20};
    expected.count = 1;
    expected.operation = KEST_CTL_SET_MAC_FILTERING;
    EXPECT_EQ(memcmp(&sent, &expected, sizeof sent), 0);
}

// The registration writes the assigned IP back into the identifier's buffer, which must
// hold a dotted quad even when the identifier was shorter.
TEST_F(KesclRequests, RegistrationGetsABufferForTheLongestAddress)
{
    KestRegStr reply{};
    reply.assignedIP = 0xC8C8C8C8u; // 200.200.200.200
    fakekest::answer(1);            // the time-zone offset
    fakekest::answer(1, reply);
    EXPECT_EQ(kest_register(nullptr, "1.2.3.4", nullptr, nullptr, 0, "standard"), 1);
    EXPECT_EQ(fakekest::codes(),
              (std::vector<uint32_t>{KEST_CMD_SET_TZ_OFFSET, KEST_CMD_REGISTER}));
}

// Refusals for missing or malformed parameters: no driver request at all.
TEST_F(KesclRequests, RefusedCommandsMakeNoRequest)
{
    // A well-formed MAC, so that the cases using it are refused for their other parameters.
    const char *mac = "02:00:00:00:00:01";
    // The date in 2040 is well formed but lies beyond what a signed 32-bit count of seconds can
    // hold, which ends in January 2038; it has to be refused like the unreadable text.
    const std::vector<std::pair<const char *, std::function<int()>>> cases = {
        {"status", [] { return kest_status(nullptr, nullptr, "4"); }},
        {"perm mac", [&] { return kest_perm_mac(mac, nullptr); }},
        {"perm mac without a MAC", [] { return kest_perm_mac(nullptr, "10.0.0.1"); }},
        {"register", [&] { return kest_register(mac, nullptr, nullptr, nullptr, 0, "Premium"); }},
        {"delete by port", [] { return kest_delete(nullptr, nullptr, nullptr, "3"); }},
        {"current room", [&] { return kest_curr_room(mac, nullptr, "5", "3"); }},
        {"qid", [&] { return kest_set_qid(mac, nullptr, 0); }},
        {"nip expiry", [&] { return kest_set_nip_exp(mac, nullptr, nullptr); }},
        {"nip expiry text", [&] { return kest_set_nip_exp(mac, nullptr, "not a time"); }},
        {"reg expiry 2040",
         [&] { return kest_set_reg_expiry(mac, nullptr, "2040-01-01 00:00:00"); }},
        {"entry vlan", [&] { return kest_set_entry_vlan_id(mac, nullptr, nullptr); }},
        {"block mac", [] { return kest_block_mac(nullptr); }},
        {"block mac text", [] { return kest_block_mac("10.0.0.1"); }},
        {"upgradeable", [] { return kest::cli::is_ip_upgradeable(nullptr); }},
        {"range filter",
         [] { return kest::cli::range_filter_command(1, 0, 0, 0, nullptr, "255.0.0.0"); }},
        {"range filter text",
         [] { return kest::cli::range_filter_command(0, 1, 0, 0, "10.0.0.0", "mask"); }},
        {"range vlan", [] { return kest::cli::set_range_vlan_id("10.0.0.1", nullptr, 3); }},
        {"relay mac", [] { return kest_set_range_relay_mac("10.0.0.1", "10.0.0.9", nullptr); }},
        {"counters", [&] { return kest_increment_counter(mac, nullptr, nullptr); }},
        {"reserve ip", [&] { return kest_reserve_ip(mac, nullptr, "routable"); }},
    };
    for (const auto &[what, run] : cases) {
        fakekest::reset();
        // gtest allows one capture of stderr at a time, so it is closed right after the run and
        // before the next case opens another.
        testing::internal::CaptureStderr();
        int rc = run();
        std::string err = testing::internal::GetCapturedStderr();
        // Handlers return 0 for a refusal and 1 for success, the reverse of the program's exit
        // status.
        EXPECT_EQ(rc, 0) << what;
        EXPECT_FALSE(err.empty()) << what;
        EXPECT_TRUE(fakekest::calls().empty())
            << what << ": " << fakekest::calls().size() << " calls";
    }
    // A refused MAC filter only reads the ranges in force, to list them.
    fakekest::reset();
    testing::internal::CaptureStderr();
    // Read as hexadecimal, 1FF is 511 and does not fit in a byte, whose highest value is FF.
    EXPECT_EQ(kest_set_mac_filtering("10", "1FF"), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(fakekest::codes(), std::vector<uint32_t>{KEST_CMD_CONTROL});
    // Setting and reading the MAC filter share the code KEST_CMD_CONTROL, so the operation is what
    // shows that nothing was set.
    EXPECT_EQ(fakekest::request<KestControlStr>(0).operation, KEST_CTL_GET_MAC_FILTERING);
}

} // namespace
