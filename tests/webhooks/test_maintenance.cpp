// The entry maintenance hooks of the web hooks, against the driver stand-in: every
// hook's success (checked afterwards in the driver) and its failure replies.
#include "tests/webhooks/test_reports_support.h"

#include "driver/driver.h"
#include "platform/kest/kest.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace reptest;

namespace {

// Entry n: MAC 02:00:00:00:00:nn (mac_of(n)), assigned IP 10.0.0.n.
uint32_t aip(uint32_t n) { return ip(10, 0, 0, n); }
// Text key of entry n as requests carry it; M(10) is "02:00:00:00:00:0a". M(n) and A(n) name the
// same entry, so a case may use either form or both.
std::string M(uint32_t n)
{
    uint8_t mac[6];
    mac_of(n, mac);
    return mac_text(mac);
}
std::string A(uint32_t n) { return ip_text(aip(n)); }
// Separates the fields of a request text. Two in a row leave an empty field between them: M(12) +
// D + D + "8" is a MAC, no address and the bits 8.
const std::string D = "DELIM";

// Differs from every mac_of() value, which starts with 02, so finding it in an entry shows that it
// was copied there.
const uint8_t CONC_MAC[6] = {0x0c, 0x0c, 0x0c, 1, 2, 3};

// Builds the table that each test of the fixture starts from. The cases mostly use an entry number
// of their own, so that one hook's change does not disturb the check of another. Before reusing a
// number in a new case, look for it in both case tables.
State maintenance_state()
{
    State s;
    // Covers the addresses of all entries below. The relay MAC case names the range by exactly
    // these two bounds, so a change here has to be made there too.
    s.ranges = {range(ip(10, 0, 0, 1), ip(10, 0, 0, 200), KEST_RANGE_UNROUTABLE)};
    s.groups = {group(3, {30, 31})};
    s.uids = {11};
    for (uint32_t n = 10; n <= 60; n++) {
        KestRegStr e = entry(aip(n), n);
        switch (n) {
        // Two bits are set in each of these words so that clearing one shows that the other stays:
        // 0x300 without 256 leaves 0x200, without 512 leaves 0x100, and 768 clears both.
        case 14: e.flags = 0x300; break;
        case 15: e.flags2 = 0x300; break;
        case 16: e.flags3 = 0x300; break;
        // Serves the status cases: the mask 4 is fully contained in this flag word, while 4100
        // (0x1004) also asks for 0x1000, which is missing, and so answers FALSE.
        case 17: e.flags = KEST_FLAG_REGISTERED; break;
        case 22:
        case 23:
            // Known start values for the counter cases: adding 1/2 gives 11 and 22, taking 3/-
            // gives 7 and 20.
            e.counters[0] = 10;
            e.counters[1] = 20;
            break;
        // Not zero, so that a request without a QID field visibly resets it to 0.
        case 31: e.qid = 9; break;
        case 33:
            // Entry 33 points back to 32 and holds the MAC; the reassign case names 33 and then
            // expects the MAC in 32.
            e.predecessorAIP = aip(32);
            memcpy(e.authConcMAC, CONC_MAC, 6);
            break;
        // An obsolete entry must be refused by the upgradeable question, which entry 29 without
        // this flag passes.
        case 40: e.flags = KEST_FLAG_OBSOLETE; break;
        // One below the largest value, so adding 5 cannot be represented; the refusal case expects
        // this value to be unchanged afterwards.
        case 41: e.counters[0] = INT32_MAX - 1; break;
        // Taking 1 from here would go below zero, which must be refused for counter element 1.
        case 42: e.counters[1] = 0; break;
        }
        s.entries.push_back(e);
    }
    return s;
}

// Reads entry n from the driver by its address, whichever key the request under test used. Only a
// result of exactly 1 counts as found.
bool entry_of(uint32_t n, KestRegStr *e) { return kestGetRegistrationEntry(A(n).c_str(), e) == 1; }

// Collects the driver's blocked MACs in two steps, the count first and then one request per index.
// As a set, the result does not depend on the order in which the driver keeps them.
std::set<std::string> blocked_macs()
{
    std::set<std::string> out;
    int32_t count = 0;
    EXPECT_EQ(kestExecIoctlInt(KEST_CMD_NUM_BLOCKED_MACS, &count), 1);
    for (int32_t i = 0; i < count; i++) {
        // The structure goes both ways: the index is filled in before the request and the MAC is
        // read from it afterwards.
        KestBlockedMACStr b{};
        b.index = uint32_t(i);
        // An index that is not answered adds nothing, so the loss shows as a smaller set in the
        // caller's comparison.
        if (kestExecIoctlMACAndIndex(KEST_CMD_BLOCKED_MAC_BY_INDEX, &b) == 1)
            out.insert(mac_text(b.mac));
    }
    return out;
}

// The first range of the driver's state stream.
KestAddrRangeStr first_range()
{
    // Starts as zeros, so a failed open or read returns a range whose relay MAC cannot equal the
    // one expected.
    KestAddrRangeStr r{};
    FILE *f = kestOpenRegDriver();
    EXPECT_NE(f, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, and EXPECT_NE carries on, so
    // this test keeps fread and fclose away from a null stream.
    if (f == nullptr)
        return r;
    // The header comes first in the stream and must be consumed before the range; the check of
    // nranges makes sure that the record read next is a range at all.
    KestDriverHeader h{};
    EXPECT_EQ(fread(&h, sizeof h, 1, f), 1u);
    EXPECT_GE(h.nranges, 1);
    EXPECT_EQ(fread(&r, sizeof r, 1, f), 1u);
    fclose(f);
    return r;
}

// One request with the reply it must get. The run_cases() method works through a table of these in
// order, against one driver.
struct HookCase {
    const char *name;
    uint32_t type;
    std::string text;
    uint32_t reply; // GUI_REPLY_FAILED for a failure
    std::string replyText;
    std::function<void()> check; // what the driver holds afterwards; may be empty
};

// Gives each test a fresh driver loaded with maintenance_state(). Changes last from case to case
// within a test but not from one test to the next.
class Maintenance : public testing::Test {
  protected:
    // Declared before the driver so that it is destroyed after it, members being destroyed in
    // reverse order.
    kt::Sandbox sb;
    kt::Server drv;
    void SetUp() override { drv = start_driver(sb, maintenance_state()); }
    // Checks that the driver is still alive before stopping it, so that a crash caused by a
    // request is reported with the driver's error output.
    void TearDown() override
    {
        EXPECT_TRUE(drv.running()) << "the driver has died: " << drv.err();
        EXPECT_EQ(drv.stop(), 0);
    }
    // Sends all cases over one connection, so a reply left over from one case would upset the
    // next. A wrong packet count ends the whole table, since the failing ASSERT returns from this
    // method.
    void run_cases(const std::vector<HookCase> &cases)
    {
        Connection c;
        for (const HookCase &tc : cases) {
            SCOPED_TRACE(tc.name);
            const auto answer = c.ask(tc.type, tc.text);
            // Each hook here answers with a single packet, numbered 0 and with no more to follow.
            ASSERT_EQ(answer.size(), 1u);
            EXPECT_EQ(kest::web::packet_type(answer[0]), tc.reply);
            EXPECT_EQ(kest::web::packet_number(answer[0]), 0u);
            EXPECT_EQ(kest::web::packet_more(answer[0]), 0u);
            // A successful registration entry reply carries a binary record rather than text, so
            // its payload is not compared here; its failure reply is text like the others.
            if (tc.type != GET_REGISTRATION_ENTRY || tc.reply == GUI_REPLY_FAILED) {
                EXPECT_EQ(text_of(answer[0]), tc.replyText);
            }
            // Looks into the driver only after the reply has arrived. Calling an empty
            // std::function would throw, hence the test.
            if (tc.check)
                tc.check();
        }
    }
};

// Field checks of one entry after a request.
std::function<void()> expect_entry(uint32_t n, std::function<void(const KestRegStr &)> f)
{
    // Nothing is read while the case table is built; the lookup happens when run_cases() calls the
    // closure. Both values are captured by copy because the arguments are gone by then. If the
    // entry is missing, the ASSERT leaves the closure before the unfilled record is looked at.
    return [n, f] {
        KestRegStr e;
        ASSERT_TRUE(entry_of(n, &e)) << "entry " << n << " is gone";
        f(e);
    };
}

TEST_F(Maintenance, EveryHookChangesItsEntryAndAnswersItsSuccessType)
{
    // The numbers are the reply types of success, which differ between hooks. A flag value is
    // decimal text: "256" sets 0x100. A QID keeps its low 16 bits, so 70000 is stored as 70000 -
    // 65536 = 4464.
    const std::vector<HookCase> cases = {
        {"set flag by MAC and address", SET_FLAG, M(10) + D + A(10) + D + "4", 170, "",
         expect_entry(10, [](const KestRegStr &e) { EXPECT_EQ(e.flags & 4u, 4u); })},
        {"set flag by address only, extra field ignored", SET_FLAG,
         D + A(11) + D + "256" + D + "extra", 170, "",
         expect_entry(11, [](const KestRegStr &e) { EXPECT_EQ(e.flags, 256u); })},
        {"set flag word 2", SET_FLAG2, M(12) + D + D + "8", 170, "",
         expect_entry(12, [](const KestRegStr &e) { EXPECT_EQ(e.flags2, 8u); })},
        {"set flag word 3", SET_FLAG3, M(13) + D + D + "4096", 170, "",
         expect_entry(13, [](const KestRegStr &e) { EXPECT_EQ(e.flags3, 4096u); })},
        {"clear flag word 1", UNSET_FLAG, M(14) + D + A(14) + D + "256", 170, "",
         expect_entry(14, [](const KestRegStr &e) { EXPECT_EQ(e.flags, 0x200u); })},
        {"clear flag word 2", UNSET_FLAG2, M(15) + D + D + "512", 170, "",
         expect_entry(15, [](const KestRegStr &e) { EXPECT_EQ(e.flags2, 0x100u); })},
        {"clear flag word 3", UNSET_FLAG3, D + A(16) + D + "768", 170, "",
         expect_entry(16, [](const KestRegStr &e) { EXPECT_EQ(e.flags3, 0u); })},
        {"status: every bit of the mask", GET_STATUS, M(17) + D + "4", 180, "TRUE", {}},
        {"status: a bit missing", GET_STATUS, M(17) + D + "4100", 180, "FALSE", {}},
        {"status by address", GET_STATUS, A(17) + D + "4", 180, "TRUE", {}},
        {"registration expiry", SET_EXPIRE_TIME, A(18) + D + "1800000000", 210, "",
         expect_entry(18, [](const KestRegStr &e) { EXPECT_EQ(e.regExpires, 1800000000); })},
        {"delete", DELETE_ENTRY, M(19), 220, "",
         [] {
             // The delete is confirmed by the lookup failing, not just by the reply type.
             KestRegStr e;
             EXPECT_FALSE(entry_of(19, &e));
         }},
        {"fallback VLAN", SET_FALLBACK_VLAN_ID, M(20) + D + "77", 265, "VLAN ID=77@",
         expect_entry(20, [](const KestRegStr &e) { EXPECT_EQ(e.vlan, 77); })},
        {"counter element", SET_COUNTER_ELEMENT, M(21) + D + "1" + D + "42", 310, "",
         expect_entry(21, [](const KestRegStr &e) { EXPECT_EQ(e.counters[1], 42); })},
        {"increment both counters", INCREMENT_COUNTER, M(22) + D + "1/2", 311, "",
         expect_entry(22,
                      [](const KestRegStr &e) {
                          // The text "1/2" holds one amount per counter: 10 + 1 and 20 + 2.
                          EXPECT_EQ(e.counters[0], 11);
                          EXPECT_EQ(e.counters[1], 22);
                      })},
        {"decrement one counter", DECREMENT_COUNTER, A(23) + D + "3/-", 312, "",
         expect_entry(23,
                      [](const KestRegStr &e) {
                          // A dash leaves its counter alone: "3/-" takes 3 from the first, and the
                          // second stays at 20.
                          EXPECT_EQ(e.counters[0], 7);
                          EXPECT_EQ(e.counters[1], 20);
                      })},
        {"range relay MAC", SET_RANGE_RELAY_MAC,
         "10.0.0.1" + D + "10.0.0.200" + D + "aa:bb:cc:dd:ee:ff", 315, "",
         [] { EXPECT_EQ(mac_text(first_range().routerMAC), "aa:bb:cc:dd:ee:ff"); }},
        {"original IP", SET_OIP, M(24) + D + D + "192.168.5.5", 170, "",
         expect_entry(24, [](const KestRegStr &e) { EXPECT_EQ(e.origIP, ip(192, 168, 5, 5)); })},
        {"interface IP", SET_IIP, D + A(25) + D + "192.168.5.1", 170, "",
         expect_entry(25,
                      [](const KestRegStr &e) { EXPECT_EQ(e.interfaceIP, ip(192, 168, 5, 1)); })},
        {"current port", SET_CURR_PORT, M(26) + D + A(26) + D + "33", 170, "",
         expect_entry(26, [](const KestRegStr &e) { EXPECT_EQ(e.currPort, 33u); })},
        {"obsolesce", OBSOLESCE, A(27) + D + A(28), 195, "",
         expect_entry(27,
                      [](const KestRegStr &e) {
                          // The first address becomes obsolete and the second is recorded as its
                          // successor.
                          EXPECT_EQ(e.flags & KEST_FLAG_OBSOLETE, KEST_FLAG_OBSOLETE);
                          EXPECT_EQ(e.successorAIP, aip(28));
                      })},
        {"upgradeable", IS_IP_UPGRADEABLE, A(29), 321, "", {}},
        {"QID cut to 16 bits", SET_QID, M(30) + D + A(30) + D + "70000", 170, "",
         expect_entry(30, [](const KestRegStr &e) { EXPECT_EQ(e.qid, 70000 & 0xffff); })},
        {"QID absent is 0", SET_QID, M(31) + D + A(31), 170, "",
         expect_entry(31, [](const KestRegStr &e) { EXPECT_EQ(e.qid, 0); })},
        {"reassign preceding auth MACs", REASSIGN_PRECEDING_AUTH_MACS, A(33), 170, "",
         expect_entry(
             32, [](const KestRegStr &e) { EXPECT_EQ(memcmp(e.authConcMAC, CONC_MAC, 6), 0); })},
        {"link", LINK_ENTRY, A(34) + D + A(35) + D + A(36), 170, "",
         expect_entry(34,
                      [](const KestRegStr &e) {
                          // After the entry itself come its predecessor and then its successor;
                          // swapping the two fields would show here.
                          EXPECT_EQ(e.predecessorAIP, aip(35));
                          EXPECT_EQ(e.successorAIP, aip(36));
                      })},
        {"block", BLOCK_USER, M(37), 318, "TRUE",
         [] { EXPECT_EQ(blocked_macs().count(M(37)), 1u); }},
        {"block uses the first 17 characters", BLOCK_USER, M(38) + "XYZ", 318, "TRUE",
         [] { EXPECT_EQ(blocked_macs().count(M(38)), 1u); }},
        {"unblock", UNBLOCK_USER, M(37), 319, "TRUE",
         [] { EXPECT_EQ(blocked_macs(), std::set<std::string>{M(38)}); }},
    };
    // The block cases depend on their order: 37 and 38 are blocked first, so that unblocking 37
    // must leave exactly 38.
    run_cases(cases);
}

TEST_F(Maintenance, RefusalsAndBadTextsAnswerTheFailureReplies)
{
    // Well formed but in no entry, since the table's MACs all have zeros in the fourth and fifth
    // bytes. The hooks therefore fail on the lookup, not on the form of the key.
    const std::string unknown = "02:00:00:99:99:99";
    // The failure texts are not uniform and are compared exactly. Flag word 2 answers "FALSE" when
    // setting but an empty text when clearing. The counter hooks name the refused element, 0 or 1,
    // and answer 2 when the counters text is absent or unreadable. A status request keeps its
    // success type 180 and says "FALSE" instead.
    const std::vector<HookCase> cases = {
        {"set flag, unknown MAC", SET_FLAG, unknown + D + D + "4", GUI_REPLY_FAILED, "", {}},
        {"set flag, empty text", SET_FLAG, "", GUI_REPLY_FAILED, "", {}},
        {"set flag, no bits", SET_FLAG, M(10) + D + A(10), GUI_REPLY_FAILED, "", {}},
        {"set flag word 2, unknown MAC",
         SET_FLAG2,
         unknown + D + D + "4",
         GUI_REPLY_FAILED,
         "FALSE",
         {}},
        {"set flag word 3, unknown", SET_FLAG3, unknown + D + D + "4", GUI_REPLY_FAILED, "", {}},
        {"clear flag, unknown", UNSET_FLAG, unknown + D + D + "4", GUI_REPLY_FAILED, "", {}},
        {"clear flag word 2, unknown",
         UNSET_FLAG2,
         unknown + D + D + "4",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"clear flag word 3, unknown",
         UNSET_FLAG3,
         unknown + D + D + "4",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"status of an unknown client never fails",
         GET_STATUS,
         unknown + D + "4",
         180,
         "FALSE",
         {}},
        {"status of an empty text", GET_STATUS, "", 180, "FALSE", {}},
        {"expiry, unknown", SET_EXPIRE_TIME, unknown + D + "1", GUI_REPLY_FAILED, "", {}},
        {"delete, unknown", DELETE_ENTRY, unknown, GUI_REPLY_FAILED, "", {}},
        {"delete, empty text deletes nothing", DELETE_ENTRY, "", GUI_REPLY_FAILED, "",
         [] {
             // Entry 10 is the first one loaded and stands for the table: an empty key must not be
             // taken as matching it.
             KestRegStr e;
             EXPECT_TRUE(entry_of(10, &e));
         }},
        {"fallback VLAN, unknown",
         SET_FALLBACK_VLAN_ID,
         unknown + D + "5",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"counter element, index 5",
         SET_COUNTER_ELEMENT,
         M(21) + D + "5" + D + "1",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"counter element, value missing",
         SET_COUNTER_ELEMENT,
         M(21) + D + "1",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"increment, no counters text",
         INCREMENT_COUNTER,
         M(22),
         GUI_REPLY_FAILED,
         "FAILED COUNTER=2@",
         {}},
        {"increment past the largest value", INCREMENT_COUNTER, M(41) + D + "5/-", GUI_REPLY_FAILED,
         "FAILED COUNTER=0@",
         expect_entry(41, [](const KestRegStr &e) { EXPECT_EQ(e.counters[0], INT32_MAX - 1); })},
        {"decrement below zero",
         DECREMENT_COUNTER,
         M(42) + D + "-/1",
         GUI_REPLY_FAILED,
         "FAILED COUNTER=1@",
         {}},
        {"decrement, unreadable counters",
         DECREMENT_COUNTER,
         M(42) + D + "x",
         GUI_REPLY_FAILED,
         "FAILED COUNTER=2@",
         {}},
        {"registration entry, unknown", GET_REGISTRATION_ENTRY, unknown, GUI_REPLY_FAILED, "", {}},
        {"range relay MAC, no such range",
         SET_RANGE_RELAY_MAC,
         "10.9.0.1" + D + "10.9.0.2" + D + M(1),
         GUI_REPLY_FAILED,
         "",
         {}},
        {"original IP, unknown", SET_OIP, unknown + D + D + "1.2.3.4", GUI_REPLY_FAILED, "", {}},
        {"interface IP, unknown", SET_IIP, unknown + D + D + "1.2.3.4", GUI_REPLY_FAILED, "", {}},
        {"current port, unknown", SET_CURR_PORT, unknown + D + D + "1", GUI_REPLY_FAILED, "", {}},
        {"obsolesce with a single field", OBSOLESCE, A(43), GUI_REPLY_FAILED, "",
         expect_entry(43,
                      [](const KestRegStr &e) { EXPECT_EQ(e.flags & KEST_FLAG_OBSOLETE, 0u); })},
        {"upgradeable: no address asks about 0",
         IS_IP_UPGRADEABLE,
         "no address",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"upgradeable: obsolete entry", IS_IP_UPGRADEABLE, A(40), GUI_REPLY_FAILED, "", {}},
        {"QID, unknown", SET_QID, unknown + D + D + "1", GUI_REPLY_FAILED, "", {}},
        {"reassign, unknown address",
         REASSIGN_PRECEDING_AUTH_MACS,
         "10.0.9.9",
         GUI_REPLY_FAILED,
         "",
         {}},
        {"link, unknown address", LINK_ENTRY, "10.0.9.9" + D + A(35), GUI_REPLY_FAILED, "", {}},
        {"link, empty text", LINK_ENTRY, "", GUI_REPLY_FAILED, "", {}},
        {"block a text that is no MAC", BLOCK_USER, "not a mac", GUI_REPLY_FAILED, "FALSE",
         [] { EXPECT_TRUE(blocked_macs().empty()); }},
        {"unblock a MAC not blocked", UNBLOCK_USER, M(44), GUI_REPLY_FAILED, "FALSE", {}},
    };
    // The check for an empty blocked list relies on the fresh driver of this test; no case before
    // it blocks a MAC.
    run_cases(cases);
}

TEST_F(Maintenance, RegistrationEntryAnswersTheWebHooksRecord)
{
    // Read directly from the driver, this is the reference for fields whose values come from
    // entry() and are not spelled out in this test.
    KestRegStr want;
    ASSERT_TRUE(entry_of(33, &want));
    Connection c;
    // Looking up by MAC and by address must lead to the same record.
    for (const std::string &key : {M(33), A(33)}) {
        SCOPED_TRACE(key);
        const auto answer = c.ask(GET_REGISTRATION_ENTRY, key);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(kest::web::packet_type(answer[0]), 313u);
        // The payload is plain bytes, so the record is copied out rather than accessed through a
        // cast pointer.
        KestRegWebHooksStr w;
        memcpy(&w, answer[0].udata, sizeof w);
        EXPECT_EQ(w.assignedIP, aip(33));
        EXPECT_EQ(mac_text(w.mac), M(33));
        EXPECT_EQ(w.origPort, want.origPort);
        // Set by maintenance_state(), so a record with only default values would not pass.
        EXPECT_EQ(w.predecessorAIP, aip(32));
        EXPECT_EQ(w.created, want.created);
    }
}

TEST(MaintenanceHooks, FlagWordOutsideOneToThreeCallsNothing)
{
    kt::Sandbox sb; // no driver: a request that went out would fail
    // A complete request: the MAC, an empty address and the bit value 4. Only the flag word number
    // varies between the calls below.
    char text[] = "02:00:00:00:00:01DELIMDELIM4";
    char reply[GUI_UDATA_SIZE] = "";
    // Words 4 and 0 return 1 although no driver runs, which shows that no request was made. Word 2
    // is the counter-check: its request goes out, fails and gives 0.
    EXPECT_EQ(kestNewParseSetFlag(text, reply, 4), 1);
    EXPECT_EQ(kestParseUnSetFlag(text, reply, 0), 1);
    EXPECT_EQ(kestNewParseSetFlag(text, reply, 2), 0);
}

TEST(MaintenanceHooks, RegistrationEntryNeedsTextAndRecord)
{
    kt::Sandbox sb;
    KestRegStr e;
    char text[] = "10.0.0.1";
    // One argument is null at a time while the other is valid, so each -1 belongs to one pointer.
    EXPECT_EQ(kestParseGetRegistrationEntry(nullptr, &e), -1);
    EXPECT_EQ(kestParseGetRegistrationEntry(text, nullptr), -1);
}

} // namespace
