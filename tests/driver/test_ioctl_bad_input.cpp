// Every operation with missing texts and with garbage texts and garbage replies: each
// gives its documented answer, stores it in g_RC, and touches no memory it should not
// (the sanitizer build runs these too).
#include "tests/driver/driver_test.h"

using namespace drivertest;

namespace {

// One row of the table both sweeps below walk. The call field takes a single text and hands it to
// each text parameter of the operation, so one loop can drive operations of different shapes. The
// two null fields are read by the missing-text test only; the garbage test checks a range instead.
struct Op {
    const char *name;
    std::function<int(const char *)> call; // every text argument is the one given
    int nullResult;                        // the result when every text is null
    bool nullSends;                        // whether that call still makes a request
};

// Places the operations write into; each case gets its own.
struct Places {
    char buf[64] = {};
    // Points into this same object, so a Places is handed round by reference: a copy's macip would
    // still point at the first object's buf.
    char *macip = buf;
    uint32_t u32 = 0;
    unsigned uns = 0;
    int i = 0;
    uint16_t uid = 0;
    uint64_t in = 0, out = 0;
    KestRegStr entry{};
    // Stays null on purpose. The switch data row passes it as a record that is not there, which is
    // why that row expects -1 and no request.
    kest::SwitchData *sd = nullptr;
    // Seventeen characters of a colon-separated MAC and the terminator; reserved below likewise
    // holds the longest dotted address, 15 characters, and its terminator.
    char mac[18] = {};
    char reserved[16] = {};
};

// Builds the table afresh for one Places. The lambdas keep a reference to p, so the returned rows
// must not outlive it. Rows that send on null texts expect 1, which is what the fake answers in
// that test; rows that refuse expect 0 or -1 and no request.
std::vector<Op> operations(Places &p)
{
    // The two last columns belong together: when an operation starts to refuse null texts, its
    // result and its sending flag both change.
    return {
        {"expiry mode", [](const char *t) { return kestSetExpiryMode(t); }, 1, true},
        {"debug mode", [](const char *t) { return kestSetDebugMode(t); }, 1, true},
        {"no dyn MAC", [](const char *t) { return kestSetNoDynMACMode(t); }, 1, true},
        {"IPSEC NAT", [](const char *t) { return kestSetIPSECNATMode(t); }, 1, true},
        {"IPSEC debug", [](const char *t) { return kestSetIPSECDebugMode(t); }, 1, true},
        {"unreg on VLAN change", [](const char *t) { return kestSetUnregOnVLANChange(t); }, 0,
         false},
        {"emails", [](const char *t) { return kestSetEmailsPerRegistration(t); }, 0, false},
        {"purge", [](const char *t) { return kestSetPurge(t); }, 1, true},
        {"expiry", [](const char *t) { return kestSetExpiry(t); }, 1, true},
        {"unreg lease", [](const char *t) { return kestSetDefaultUnregisteredDHCPLease(t); }, 1,
         true},
        {"TOD grace", [](const char *t) { return kestSetTODGrace(t); }, 1, true},
        {"reg lease", [](const char *t) { return kestSetDefaultRegisteredDHCPLease(t); }, 1, true},
        {"register",
         [&p](const char *t) {
             // With no text the place itself is null here; the next row covers the other case, a
             // place that exists but holds a null text.
             if (t == nullptr)
                 return kestRegister(nullptr, t, t, 0, t);
             // The client text is read from the place and may be overwritten with an address, so
             // it needs a writable buffer. The copy is cut to 63 characters and a terminator, and
             // the "%s" format keeps directives in t from being interpreted.
             std::snprintf(p.buf, sizeof p.buf, "%s", t);
             return kestRegister(&p.macip, t, t, 0, t);
         },
         0, false},
        {"register, no text",
         [](const char *t) {
             // The client text is null whatever t is, so this row refuses under the garbage texts
             // as well.
             char *none = nullptr;
             return kestRegister(&none, t, t, 0, t);
         },
         0, false},
        {"unregister",
         [&p](const char *t) {
             // Unlike the register row, null texts are tested with a place that holds null, not
             // with a null place.
             char *none = nullptr;
             if (t == nullptr)
                 return kestUnRegister(&none, t, t);
             std::snprintf(p.buf, sizeof p.buf, "%s", t);
             return kestUnRegister(&p.macip, t, t);
         },
         0, false},
        {"reg netlink", [](const char *t) { return kestGenRegNL(t, t, t); }, 1, true},
        {"unreg netlink", [](const char *t) { return kestGenUnregNL(t, t); }, 1, true},
        {"assign from params",
         [&p](const char *t) {
             // The one text fills all fourteen text parameters; the first argument is where the
             // assigned address is stored.
             return kestAssignIPFromParamsWithRoaming(&p.u32, t, t, t, t, t, t, t, t, t, t, t, t, t,
                                                      t);
         },
         1, true},
        {"delete", [](const char *t) { return kestDeleteAssignedIP(t, t); }, 1, true},
        {"block", [](const char *t) { return kestBlock(t, t, t); }, 1, true},
        {"unblock", [](const char *t) { return kestUnBlock(t, t, t); }, 1, true},
        {"perm", [](const char *t) { return kestSetPerm(t, t); }, 1, true},
        {"unperm", [](const char *t) { return kestUnSetPerm(t, t); }, 1, true},
        {"perm MAC", [](const char *t) { return kestSetPermMAC(t, t); }, 0, false},
        {"reset candidates", [](const char *t) { return kestResetCandidateCounter(t); }, 1, true},
        {"status", [](const char *t) { return kestGetStatus(t, t); }, 1, true},
        {"ass from MAC", [](const char *t) { return kestGetAssFromMAC(t); }, 1, true},
        {"ass from MAC returned",
         [&p](const char *t) { return kestGetAssFromMACAndActuallyReturnIt(&p.u32, t); }, 0, false},
        {"pair from ass", [&p](const char *t) { return kestGetPairFromAss(t, p.mac); }, 0, false},
        {"flag from ass", [&p](const char *t) { return kestGetFlagFromAss(t, &p.u32); }, 0, false},
        {"registration entry",
         [&p](const char *t) { return kestGetRegistrationEntry(t, &p.entry); }, 1, true},
        {"switch data, no record", [&p](const char *t) { return kestDumpSNMPData(t, p.sd); }, -1,
         false},
        {"reassign IP", [](const char *t) { return kestReassignIP(t); }, 1, true},
        {"reassign MAC", [](const char *t) { return kestReassignMAC(t, t, t); }, 1, true},
        {"preceding auth", [](const char *t) { return kestReassignPrecedingAuthMACS(t); }, 0,
         false},
        {"link", [](const char *t) { return kestLinkEntry(t, t, t); }, 0, false},
        {"obsolesce", [](const char *t) { return kestObsolesce(t, t); }, 0, false},
        {"reserve IP", [&p](const char *t) { return kestReserveIP(t, t, t, p.reserved); }, 0,
         false},
        {"set flag", [](const char *t) { return kestSetFlag(t, t, 1); }, 0, false},
        {"set flag2", [](const char *t) { return kestSetFlag2(t, t, 1); }, 0, false},
        {"clear flag3", [](const char *t) { return kestUnSetFlag3(t, t, 1); }, 0, false},
        {"OIP", [](const char *t) { return kestSetOIP(t, t, t); }, 0, false},
        {"IIP", [](const char *t) { return kestSetIIP(t, t, t); }, 0, false},
        {"NIP", [](const char *t) { return kestSetNIP(t, t, t); }, 0, false},
        {"NIP priority", [](const char *t) { return kestSetNIPPRI(t, t, t); }, 0, false},
        {"current port", [](const char *t) { return kestSetCurrPort(t, t, t); }, 0, false},
        {"NIP expiry", [](const char *t) { return kestSetNIPEXP(t, t, INT64_MAX); }, 0, false},
        {"QID", [](const char *t) { return kestSetQID(t, t, 1); }, 0, false},
        {"room", [](const char *t) { return kestSetRoom(t, t, t); }, 1, true},
        {"current room", [](const char *t) { return kestSetCurrRoom(t, t, t); }, 1, true},
        {"unset current", [](const char *t) { return kestUnSetCurrent(t, t, t); }, 1, true},
        {"assign orig IP", [](const char *t) { return kestAssignOrigIP(t, t); }, 1, true},
        {"expire time", [](const char *t) { return kestSetExpireTime(t, t); }, 1, true},
        {"fallback VLAN", [](const char *t) { return kestSetFallbackVLANID(t, t); }, 1, true},
        {"actual VLAN", [&p](const char *t) { return kestGetActualVlanId(t, &p.uns); }, 1, true},
        {"bytes", [&p](const char *t) { return kestGetBytes(t, &p.in, &p.out, &p.uns); }, 1, true},
        {"zero bytes", [](const char *t) { return kestZeroBytes(t); }, 1, true},
        {"set counter", [](const char *t) { return kestSetCounterElement(t, t, t); }, 0, false},
        {"increment", [&p](const char *t) { return kestIncrementCounter(t, t, &p.i); }, 0, false},
        {"decrement", [&p](const char *t) { return kestDecrementCounter(t, t, &p.i); }, 0, false},
        {"roaming group id", [](const char *t) { return kestSetVLANRoamingGroupID(t, 3); }, -1,
         false},
        {"range VLAN", [](const char *t) { return kestSetRangeVLANID(t, t, 3); }, 0, false},
        {"range relay MAC", [](const char *t) { return kestSetAddrRangeMAC(t, t, t); }, 0, false},
    };
}

using BadInputTest = DriverTest;

// Runs each row with null texts while the fake answers 1 to whatever is sent. An operation that
// sends therefore reports 1, and one that refuses shows its own 0 or -1.
TEST_F(BadInputTest, MissingTextsGiveEachOperationsAnswer)
{
    // Verbose output is on so that the debug lines, which print the texts, meet the null pointers
    // too.
    DebugLevel = 10;
    Places p;
    for (const Op &op : operations(p)) {
        SCOPED_TRACE(op.name);
        // Forgets the calls of the row before; otherwise the check for an empty call list would
        // see them.
        fakekest::reset();
        fakekest::set_default({1, std::nullopt});
        // No row expects 77, so an operation that leaves g_RC alone is caught.
        g_RC = 77;
        Printed out = run([&] { return op.call(nullptr); });
        EXPECT_EQ(out.result, op.nullResult);
        // g_RC is unsigned: a result of -1 is compared as 0xFFFFFFFF.
        EXPECT_EQ(g_RC, static_cast<uint32_t>(op.nullResult));
        EXPECT_EQ(!fakekest::calls().empty(), op.nullSends);
    }
}

TEST_F(BadInputTest, GarbageTextsAndGarbageRepliesStayInsideTheRecords)
{
    // Format directives, long texts, bytes above 127: none may be read as anything but
    // a text, and none may make an operation write past a buffer. The verbose runs keep
    // each debug line within the support library's line length.
    std::string longText(3000, 'A'), verboseText(800, 'V');
    // Pairs each text with the debug level it runs at. The 3000-character text runs at level 0
    // because a debug line holding it would be too long; the 800-character one takes its place at
    // level 10.
    struct {
        const char *text;
        int debug;
    } texts[] = {{"%s%n%x%p", 10},
                 {longText.c_str(), 0},
                 {verboseText.c_str(), 10},
                 {"\xff\xfe\x80 DELIM", 10},
                 {"", 10},
                 {"-", 10},
                 {"999999999999999999999", 10},
                 {"1.2.3.4.5", 10},
                 {"00:11:22:33:44:55:66", 10}};
    for (auto &[t, debug] : texts) {
        DebugLevel = debug;
        // Fresh for each text but shared by the rows under it, so a row may find what an earlier
        // row wrote.
        Places p;
        for (const Op &op : operations(p)) {
            // Only the first 24 characters go into the trace, which keeps a failure with the
            // 3000-character text readable.
            SCOPED_TRACE(testing::Message() << op.name << " with " << std::string(t).substr(0, 24));
            fakekest::reset();
            // Every reply is all 0xFF: counts of -1, indices of 0xFFFFFFFF, rooms without
            // a terminator.
            fakekest::set_handler([](const fakekest::Call &, std::span<uint8_t> rec) {
                // An empty span may have a null data pointer, which memset must not be given even
                // for a length of zero.
                if (!rec.empty())
                    std::memset(rec.data(), 0xFF, rec.size());
                // Success is reported so that the operations go on and use the garbage record
                // rather than stop at a refusal.
                return 1;
            });
            g_RC = 77;
            Printed out = run([&] { return op.call(t); });
            // Some texts are valid for some operations, so no exact result is expected. What must
            // hold is that the answer is -1, 0 or 1 and that g_RC agrees with it.
            EXPECT_GE(out.result, -1);
            EXPECT_LE(out.result, 1);
            EXPECT_EQ(g_RC, static_cast<uint32_t>(out.result));
        }
    }
}

// Covers operations that take no text, or whose reply record matters more than the text, with the
// same all-0xFF replies and a result of 1.
TEST_F(BadInputTest, GarbageRepliesToTheRecordOperations)
{
    fakekest::set_handler([](const fakekest::Call &, std::span<uint8_t> rec) {
        if (!rec.empty())
            std::memset(rec.data(), 0xFF, rec.size());
        return 1;
    });
    KestMacFilterList filters;
    EXPECT_EQ(kestGetMacFiltering(&filters), 0); // a count of 0xFFFFFFFF is refused
    EXPECT_EQ(filters.count, 0u);
    Printed shown = run(kestShowBlockedMACs); // a count of -1 lists nothing
    EXPECT_EQ(shown.result, 1);
    EXPECT_EQ(shown.out, "");
    // Receives the counter value; only the result is checked, since the value comes from a garbage
    // reply.
    int refused = 0;
    Printed inc = run([&] { return kestIncrementCounter(MAC, "1/1", &refused); });
    EXPECT_EQ(inc.result, 1);
    // Prints a local record, with no driver call involved.
    Printed entry = run([] {
        KestRegStr e;
        // Leaves the room texts without a terminator, so printing has to stop at the end of the
        // field by itself.
        std::memset(&e, 0xFF, sizeof e);
        OutputRegStr(e);
        return 0;
    });
    // Exactly 32 bytes between the brackets: the output ends with the field and does not run on
    // into the 0xFF bytes that follow.
    EXPECT_NE(entry.out.find("ORIG_ROOM = <" + std::string(32, '\xff') + ">"), std::string::npos);
}

} // namespace
