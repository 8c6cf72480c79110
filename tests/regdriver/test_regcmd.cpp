// The effect of each driver command on the state, through the request decoder.
#include "tests/regdriver/regd_fixture.h"

#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace regdtest;

namespace {

constexpr int64_t T0 = 1'800'000'000;

// GoogleTest builds a new object for each TEST_F, so entries, settings and lists made by one test
// can't reach another.
class Cmd : public testing::Test {
  protected:
    // Held by value, so a test can start over with d = driver_new(). That also drops the range
    // added by SetUp, and pointers into the old table must not be used afterwards.
    Driver d = driver_new();
    // Request time handed over by the helpers. Tests that call driver_purge pass their own time
    // instead, so changing this has no effect on those calls.
    int64_t now = T0;

    void SetUp() override { add_range(range(ip(10, 0, 0, 1), ip(10, 0, 0, 100))); }
    void add_range(const KestAddrRangeStr &r)
    {
        // The two vectors run side by side: the range at index i has its cursor at index i,
        // starting at the range's first address. Keep the two pushes together.
        d.table->ranges.push_back(r);
        d.table->rangeCursor.push_back(r.start);
    }
    // Hands over the record's own bytes with their exact size, so the reply lands in the caller's
    // variable. After a successful call the record is no longer the bare request; tests build a
    // new one when leftover fields would matter.
    template <class T>
    int req(uint32_t kind, uint32_t cmd, T &rec)
    {
        return driver_request(d, kind, cmd, reinterpret_cast<uint8_t *>(&rec), sizeof(T), now);
    }
    // For commands without a record: null and length 0. The decoder refuses a plain call that
    // brings bytes along.
    int plain(uint32_t cmd) { return driver_request(d, KEST_CALL_PLAIN, cmd, nullptr, 0, now); }
    // One integer serves both ways: setters read *v, getters overwrite it.
    int integer(uint32_t cmd, int32_t *v) { return req(KEST_CALL_INT, cmd, *v); }
    int reg(uint32_t cmd, KestRegStr &q) { return req(KEST_CALL_REGSTR, cmd, q); }

    // All other fields are zero, and a zero assignedIP means that the request names its entry by
    // MAC alone.
    static KestRegStr by_mac(uint32_t n)
    {
        KestRegStr q{};
        mac_of(n, q.mac);
        return q;
    }
    // The counterpart of by_mac: the MAC stays zero, so the address alone is the key.
    static KestRegStr by_aip(uint32_t aip)
    {
        KestRegStr q{};
        q.assignedIP = aip;
        return q;
    }
    // A client appearing as the operator tool makes it; its address.
    uint32_t appear(uint32_t n, uint32_t oip = 0)
    {
        KestRegStr q = by_mac(n);
        q.origIP = oip;
        // Tool calls travel with command 0; the decoder refuses them with any other command. A
        // refusal becomes address 0, which tests compare against since no client is given that
        // address.
        if (req(KEST_SIM_APPEAR, 0, q) != 1)
            return 0;
        return q.assignedIP;
    }
    // Reads the table directly, without a request, and gives nullptr when no entry has this MAC.
    // The pointer refers to the table's own storage, so tests also use it to plant state.
    KestRegStr *entry(uint32_t n)
    {
        uint8_t m[6];
        mac_of(n, m);
        return table_by_mac(*d.table, m);
    }
};

// ---------------------------------------------------------------- decoder refusals

TEST_F(Cmd, DecoderRefusesMalformedRequests)
{
    // A live entry and a valid key make sure that a refusal comes from the shape of the request
    // and not from a failed search.
    uint32_t aip = appear(1);
    ASSERT_NE(aip, 0u);
    KestRegStr q = by_aip(aip);
    // Larger than the record on purpose: the case that is one byte too long still points at memory
    // the test owns.
    uint8_t buf[4096] = {};
    memcpy(buf, &q, sizeof q);
    struct Case {
        const char *what;
        uint32_t kind, cmd;
        size_t len;
    } cases[] = {
        {"record one byte short", KEST_CALL_REGSTR, KEST_CMD_LOOKUP, sizeof(KestRegStr) - 1},
        {"record one byte long", KEST_CALL_REGSTR, KEST_CMD_LOOKUP, sizeof(KestRegStr) + 1},
        {"unknown call kind", 57, KEST_CMD_LOOKUP, sizeof(KestRegStr)},
        {"unknown command", KEST_CALL_REGSTR, 20, sizeof(KestRegStr)},
        {"command through another call", KEST_CALL_HEALTH, KEST_CMD_LOOKUP, sizeof(KestHealthStr)},
        {"plain call with a record", KEST_CALL_PLAIN, KEST_CMD_INITIALIZE, 4},
        {"int command as plain", KEST_CALL_PLAIN, KEST_CMD_VERSION, 0},
        {"tool call with a command", KEST_SIM_APPEAR, KEST_CMD_REGISTER, sizeof(KestRegStr)},
    };
    for (const Case &c : cases) {
        // A new copy per case, so a write in one case can't spoil the comparison in the next.
        uint8_t copy[4096];
        memcpy(copy, buf, sizeof copy);
        EXPECT_EQ(driver_request(d, c.kind, c.cmd, copy, c.len, now), 0) << c.what;
        // Compares the whole buffer, which also catches a write beyond the length that was passed.
        EXPECT_EQ(memcmp(copy, buf, sizeof copy), 0) << c.what << ": the record was changed";
    }
    // Still the one client from the start: no refused request added or removed an entry.
    EXPECT_EQ(d.table->nlive, 1u);
}

// ------------------------------------------------------------- registration lifecycle

TEST_F(Cmd, RegisterSetsBitsRoomAndTimes)
{
    uint32_t aip = appear(1);
    KestRegStr q = by_aip(aip);
    // Registration and service bit arrive together in flags; the entry is expected to hold exactly
    // these two bits.
    q.flags = KEST_FLAG_REGISTERED | KEST_FLAG_PREMIUM;
    memset(q.origRoom, 'x', sizeof q.origRoom); // unterminated, 32 characters
    q.origPort = 12;
    q.vlanGroup = 3;
    // Has to be set before the request, because the expiry time is worked out when the client
    // registers: T0 + 600.
    d.table->settings.expires = 600;
    ASSERT_EQ(reg(KEST_CMD_REGISTER, q), 1);
    EXPECT_EQ(q.assignedIP, aip);
    KestRegStr *e = entry(1);
    EXPECT_EQ(e->flags, KEST_FLAG_REGISTERED | KEST_FLAG_PREMIUM);
    // The 32 characters are cut to 29 and terminated. Reading the field as a C string is valid
    // only because the driver adds that terminator.
    EXPECT_EQ(std::string(e->origRoom), std::string(29, 'x'));
    EXPECT_EQ(e->origPort, 12u);
    EXPECT_EQ(e->vlanGroup, 3);
    EXPECT_EQ(e->registered, T0);
    EXPECT_EQ(e->regExpires, T0 + 600);
    EXPECT_EQ(d.table->nregistered, 1u);

    // Registering again with the other service moves the service bit.
    q = by_aip(aip);
    // The two service bits exclude each other. Plain OR-ing would leave premium set beside
    // standard, which the exact comparison below would catch.
    q.flags = KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD;
    ASSERT_EQ(reg(KEST_CMD_REGISTER, q), 1);
    EXPECT_EQ(e->flags, KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD);
    // The count follows clients, not requests: a second registration of the same client leaves it
    // at 1.
    EXPECT_EQ(d.table->nregistered, 1u);

    KestRegStr u = by_aip(aip);
    ASSERT_EQ(reg(KEST_CMD_UNREGISTER, u), 1);
    // Unregistering takes the service bit away with the registered bit and resets both times, but
    // the entry itself stays, since e is still read here.
    EXPECT_EQ(e->flags, 0u);
    EXPECT_EQ(e->registered, 0);
    EXPECT_EQ(e->regExpires, 0);
    EXPECT_EQ(d.table->nregistered, 0u);
}

// A MAC is enough to create a client, as the driver can pick an address for it. An address without
// an entry says nothing about who the client is, so it is refused.
TEST_F(Cmd, RegisterOfUnknownMacCreatesEntryUnknownAipRefused)
{
    KestRegStr q = by_mac(7);
    q.flags = KEST_FLAG_REGISTERED;
    ASSERT_EQ(reg(KEST_CMD_REGISTER, q), 1);
    // The reply reports the address chosen for the new entry, here the first one in the range.
    EXPECT_EQ(q.assignedIP, ip(10, 0, 0, 1));
    ASSERT_NE(entry(7), nullptr);
    EXPECT_TRUE(entry(7)->flags & KEST_FLAG_REGISTERED);

    // Inside the range but held by nobody, so the refusal is due to the absent entry and not to a
    // foreign address.
    KestRegStr unknown = by_aip(ip(10, 0, 0, 77));
    unknown.flags = KEST_FLAG_REGISTERED;
    EXPECT_EQ(reg(KEST_CMD_REGISTER, unknown), 0);
    // A key whose MAC and AIP name different entries finds nothing.
    appear(8);
    KestRegStr mixed = by_mac(8);
    mixed.assignedIP = ip(10, 0, 0, 1);
    EXPECT_EQ(reg(KEST_CMD_LOOKUP, mixed), 0);
    // Entries 7 and 8 only; the refused address did not leave a third.
    EXPECT_EQ(d.table->nlive, 2u);
}

// The limit counts registered clients, not live entries: three clients may appear under a limit of
// 2.
TEST_F(Cmd, UserLimitRefusesOnlyNewRegistrations)
{
    int32_t limit = 2;
    ASSERT_EQ(integer(KEST_CMD_SET_MAX_REG_USERS, &limit), 1);
    for (uint32_t n = 1; n <= 3; n++)
        appear(n);
    for (uint32_t n = 1; n <= 2; n++) {
        // No flags are set in the request; the command itself registers the client.
        KestRegStr q = by_mac(n);
        ASSERT_EQ(reg(KEST_CMD_REGISTER, q), 1) << n;
    }
    // Client 3 already has an entry but isn't registered, so it would be the third registration
    // and is refused.
    KestRegStr third = by_mac(3);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, third), 0);
    KestRegStr fresh = by_mac(9);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, fresh), 0);
    EXPECT_EQ(entry(9), nullptr) << "a refused registration must not leave a new entry";
    // Client 1 is already part of the count, so registering it at the limit adds nothing and has
    // to pass.
    KestRegStr again = by_mac(1);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, again), 1) << "re-registering a registered client";
    // Setting the registered bit through the general flag command is held to the same limit;
    // otherwise it would be a second way to register.
    KestRegStr setbit = by_mac(3);
    setbit.flags = KEST_FLAG_REGISTERED;
    EXPECT_EQ(reg(KEST_CMD_SET_FLAG, setbit), 0);

    int32_t v = 0;
    ASSERT_EQ(integer(KEST_CMD_GET_MAX_REG_USERS, &v), 1);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(integer(KEST_CMD_GET_NUM_REG_USERS, &v), 1);
    EXPECT_EQ(v, 2);
    // Takes the count from 2 to 1, which opens a place for the client refused above.
    KestRegStr u = by_mac(2);
    ASSERT_EQ(reg(KEST_CMD_UNREGISTER, u), 1);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, third), 1);
}

TEST_F(Cmd, DeleteByKeyOrByRoomAndPort)
{
    // Layout as room/port: 1 is 101/7, 2 is 101/9, 3 is 102/7 and 4 is 102/7. Entries 1 and 2
    // share a room, entries 1 and 3 a port, so a match on just one of them would show.
    for (uint32_t n = 1; n <= 4; n++) {
        appear(n);
        KestRegStr q = by_mac(n);
        strcpy(q.origRoom, n <= 2 ? "101" : "102");
        q.origPort = n == 2 ? 9 : 7;
        ASSERT_EQ(reg(KEST_CMD_SET_ORIG_ROOM_PORT, q), 1);
    }
    // With a MAC in the request the entry is found by key, although entry 3 has the same room and
    // port and must survive.
    KestRegStr k = by_mac(4);
    ASSERT_EQ(reg(KEST_CMD_DELETE, k), 1);
    EXPECT_EQ(entry(4), nullptr);
    EXPECT_EQ(reg(KEST_CMD_DELETE, k), 0) << "already gone";

    // Without MAC and address the room and port select the entry, and both have to match: 101/7
    // fits entry 1 alone.
    KestRegStr room{};
    strcpy(room.origRoom, "101");
    room.origPort = 7;
    ASSERT_EQ(reg(KEST_CMD_DELETE, room), 1);
    EXPECT_EQ(entry(1), nullptr);
    EXPECT_NE(entry(2), nullptr) << "same room, other port";
    EXPECT_NE(entry(3), nullptr);
    // An all-zero request must not be read as "matches everything".
    KestRegStr none{};
    EXPECT_EQ(reg(KEST_CMD_DELETE, none), 0) << "no key and no room deletes nothing";
    EXPECT_EQ(d.table->nlive, 2u);
}

// ---------------------------------------------------------------------- lookups

TEST_F(Cmd, LookupsFindByTheirKeyAndCountInHealth)
{
    uint32_t aip = appear(1);
    // Pairs a command with a key and the expected result. The same key can succeed for one command
    // and fail for another, which is what the cases compare.
    struct Case {
        uint32_t cmd;
        KestRegStr q;
        int found;
    } cases[] = {
        {KEST_CMD_GET_STATUS, by_aip(aip), 1},
        {KEST_CMD_LOOKUP, by_mac(1), 1},
        {KEST_CMD_GET_REGISTRATION_ENTRY, by_aip(aip), 1},
        {KEST_CMD_GET_ASS_FROM_MAC, by_mac(1), 1},
        {KEST_CMD_GET_ASS_FROM_MAC, by_aip(aip), 0}, // 14 takes the MAC only
        {KEST_CMD_GET_BY_AIP, by_aip(aip), 1},
        {KEST_CMD_GET_BY_AIP, by_mac(1), 0}, // 15 takes the AIP only
        {KEST_CMD_GET_BYTE_COUNTS, by_mac(1), 1},
        {KEST_CMD_LOOKUP, by_mac(2), 0},
        {KEST_CMD_GET_STATUS, KestRegStr{}, 0},
    };
    for (Case &c : cases) {
        // The request overwrites its record with the reply, so it works on a copy of the case.
        KestRegStr q = c.q;
        EXPECT_EQ(reg(c.cmd, q), c.found) << "command " << c.cmd;
        if (c.found) {
            // Whichever key was sent, a successful reply carries both MAC and address, plus the
            // creation time.
            EXPECT_EQ(q.assignedIP, aip);
            EXPECT_EQ(memcmp(q.mac, entry(1)->mac, 6), 0);
            EXPECT_EQ(q.created, T0);
        }
    }
    KestHealthStr h = driver_health(d);
    // Ten lookups ran, yet these two totals stand at 2 with one success each. So not every lookup
    // command feeds them, and a failed lookup raises the total but not the success counter.
    EXPECT_EQ(h.counter[KEST_HEALTH_AIP_LOOKUPS], 2);
    EXPECT_EQ(h.counter[KEST_HEALTH_AIP_LOOKUPS_OK], 1);
    EXPECT_EQ(h.counter[KEST_HEALTH_PAIR_LOOKUPS], 2);
    EXPECT_EQ(h.counter[KEST_HEALTH_PAIR_LOOKUPS_OK], 1);
    EXPECT_EQ(h.counter[KEST_HEALTH_TOTAL_ENTRIES], 1);
    EXPECT_EQ(h.counter[KEST_HEALTH_ARP_REQUESTS], 1);
}

// ------------------------------------------------------------- attribute setters

TEST_F(Cmd, AttributeSettersChangeTheirFieldsOnly)
{
    // One row per command: fill adds the command's input to a request that already has its key,
    // and check inspects the stored entry afterwards. Flag checks use equality, so a stray bit
    // fails too.
    struct Case {
        const char *what;
        uint32_t cmd;
        std::function<void(KestRegStr &)> fill;
        std::function<bool(const KestRegStr &)> check;
    } cases[] = {
        {"29 orig room", KEST_CMD_SET_ORIG_ROOM_PORT,
         [](KestRegStr &q) {
             strcpy(q.origRoom, "A-12");
             q.origPort = 4;
         },
         [](const KestRegStr &e) { return std::string(e.origRoom) == "A-12" && e.origPort == 4; }},
        {"30 curr room cut at 19", KEST_CMD_SET_CURR_ROOM_PORT,
         [](KestRegStr &q) {
             // Twenty characters without a terminator; 19 are kept so that the terminator fits.
             memset(q.currRoom, 'c', 20);
             q.currPort = 5;
         },
         [](const KestRegStr &e) {
             return std::string(e.currRoom) == std::string(19, 'c') && e.currPort == 5;
         }},
        {"31 block", KEST_CMD_BLOCK, [](KestRegStr &) {},
         [](const KestRegStr &e) { return e.flags == KEST_FLAG_BLOCKED; }},
        {"33 permanent", KEST_CMD_SET_PERM, [](KestRegStr &) {},
         [](const KestRegStr &e) { return e.flags == KEST_FLAG_PERMANENT; }},
        {"53 reg expiry", KEST_CMD_SET_REG_EXPIRY, [](KestRegStr &q) { q.regExpires = 123456; },
         [](const KestRegStr &e) { return e.regExpires == 123456; }},
        {"64 set flags", KEST_CMD_SET_FLAG, [](KestRegStr &q) { q.flags = 0x40000 | 0x8; },
         [](const KestRegStr &e) { return e.flags == (0x40000u | 0x8u); }},
        {"164 set flags2", KEST_CMD_SET_FLAG2, [](KestRegStr &q) { q.flags2 = 0x80; },
         [](const KestRegStr &e) { return e.flags2 == 0x80u; }},
        {"165 set flags3", KEST_CMD_SET_FLAG3, [](KestRegStr &q) { q.flags3 = 0x3; },
         [](const KestRegStr &e) { return e.flags3 == 0x3u; }},
        {"65 vlan", KEST_CMD_SET_VLAN, [](KestRegStr &q) { q.vlan = 120; },
         [](const KestRegStr &e) { return e.vlan == 120; }},
        {"174 nip", KEST_CMD_SET_NIP, [](KestRegStr &q) { q.nip = ip(1, 2, 3, 4); },
         [](const KestRegStr &e) { return e.nip == ip(1, 2, 3, 4); }},
        {"175 nip pri", KEST_CMD_SET_NIP_PRI, [](KestRegStr &q) { q.nipPri = 5; },
         [](const KestRegStr &e) { return e.nipPri == 5 && e.reserved261[0] == 0; }},
        {"176 nip expiry", KEST_CMD_SET_NIP_EXPIRY,
         [](KestRegStr &q) {
             q.nipStart = 99;
             q.nipDuration = 60;
         },
         [](const KestRegStr &e) { return e.nipStart == 99 && e.nipDuration == 60u; }},
        {"179 orig ip", KEST_CMD_SET_ORIG_IP, [](KestRegStr &q) { q.origIP = ip(192, 168, 1, 9); },
         [](const KestRegStr &e) { return e.origIP == ip(192, 168, 1, 9); }},
        {"180 interface ip", KEST_CMD_SET_INTERFACE_IP,
         [](KestRegStr &q) { q.interfaceIP = ip(10, 0, 0, 254); },
         [](const KestRegStr &e) { return e.interfaceIP == ip(10, 0, 0, 254); }},
        {"181 curr port", KEST_CMD_SET_CURR_PORT, [](KestRegStr &q) { q.currPort = 31; },
         [](const KestRegStr &e) { return e.currPort == 31u; }},
        {"195 qid", KEST_CMD_SET_QID, [](KestRegStr &q) { q.qid = 77; },
         [](const KestRegStr &e) { return e.qid == 77; }},
        {"68 candidate counter", KEST_CMD_RESET_CANDIDATE_COUNTER, [](KestRegStr &) {},
         [](const KestRegStr &e) { return e.flags == 0; }},
        {"196 reg netlink", KEST_CMD_GEN_REG_NL, [](KestRegStr &) {},
         [](const KestRegStr &e) { return e.flags == 0; }},
        {"197 unreg netlink", KEST_CMD_GEN_UNREG_NL, [](KestRegStr &) {},
         [](const KestRegStr &e) { return e.flags == 0; }},
    };
    for (const Case &c : cases) {
        // Starts over for each row: flags left by one command would break the equality checks of
        // the next. The range must be added again because the new driver has none.
        d = driver_new();
        add_range(range(ip(10, 0, 0, 1), ip(10, 0, 0, 100)));
        uint32_t aip = appear(1);
        // A copy, not a pointer, since the entry is about to change.
        KestRegStr before = *entry(1);
        KestRegStr q = by_aip(aip);
        c.fill(q);
        ASSERT_EQ(reg(c.cmd, q), 1) << c.what;
        KestRegStr after = *entry(1);
        EXPECT_TRUE(c.check(after)) << c.what;
        // The reply is filled from the entry even for a setter, so the caller can see which client
        // was changed.
        EXPECT_EQ(q.assignedIP, aip) << c.what << ": the reply carries the entry";
        // Everything but the changed fields stays: compare after undoing them by hand is
        // too wide; check the keys and creation instead.
        EXPECT_EQ(after.assignedIP, before.assignedIP) << c.what;
        EXPECT_EQ(memcmp(after.mac, before.mac, 6), 0) << c.what;
        EXPECT_EQ(after.created, before.created) << c.what;
        // The same request for an unknown entry is refused.
        KestRegStr missing = by_aip(ip(10, 0, 0, 99));
        // Filled like the good request, so the only difference is an address that no entry holds.
        c.fill(missing);
        EXPECT_EQ(reg(c.cmd, missing), 0) << c.what << " on an unknown entry";
    }
}

TEST_F(Cmd, ClearersAndUnsettersUndoTheirSetters)
{
    uint32_t aip = appear(1);
    KestRegStr *e = entry(1);
    // Planted directly to give the masks something to clear.
    e->flags = 0xF0F0;
    e->flags2 = 0xFF;
    e->flags3 = 0x0F;
    KestRegStr q = by_aip(aip);
    // The value is a mask of bits to remove, not the new value: 0xF0F0 without 0x00F0 leaves
    // 0xF000. In the same way 0xFF without 0x0F gives 0xF0, and 0x0F without 0x01 gives 0x0E.
    q.flags = 0x00F0;
    ASSERT_EQ(reg(KEST_CMD_CLEAR_FLAG, q), 1);
    q = by_aip(aip);
    q.flags2 = 0x0F;
    ASSERT_EQ(reg(KEST_CMD_CLEAR_FLAG2, q), 1);
    q = by_aip(aip);
    q.flags3 = 0x01;
    ASSERT_EQ(reg(KEST_CMD_CLEAR_FLAG3, q), 1);
    EXPECT_EQ(e->flags, 0xF000u);
    EXPECT_EQ(e->flags2, 0xF0u);
    EXPECT_EQ(e->flags3, 0x0Eu);

    // Commands that carry no mask, each pair tied to one fixed bit.
    struct Pair {
        uint32_t set, clear, bit;
    } pairs[] = {{KEST_CMD_BLOCK, KEST_CMD_UNBLOCK, KEST_FLAG_BLOCKED},
                 {KEST_CMD_SET_PERM, KEST_CMD_UNSET_PERM, KEST_FLAG_PERMANENT}};
    for (const Pair &p : pairs) {
        // Built again before each request because the previous reply filled q with the entry's
        // fields.
        q = by_mac(1);
        ASSERT_EQ(reg(p.set, q), 1);
        EXPECT_TRUE(e->flags & p.bit);
        q = by_mac(1);
        ASSERT_EQ(reg(p.clear, q), 1);
        EXPECT_FALSE(e->flags & p.bit);
    }

    strcpy(e->currRoom, "R9");
    e->currPort = 3;
    // The client's present location is made of three fields: last used address, current room and
    // current port. Unsetting the address has to clear them together.
    e->lastUsedIP = aip;
    q = by_aip(aip);
    ASSERT_EQ(reg(KEST_CMD_UNSET_CURRENT_IP, q), 1);
    EXPECT_EQ(e->lastUsedIP, 0u);
    EXPECT_EQ(e->currRoom[0], '\0');
    EXPECT_EQ(e->currPort, 0u);

    e->bytesIn = 5;
    e->bytesOut = 6;
    e->pktsIn = 7;
    e->pktsOut = 8;
    // A separate counter that the zero command must leave alone; it keeps its 9 while the four
    // counters above drop to 0.
    e->bytesInLog = 9;
    q = by_mac(1);
    ASSERT_EQ(reg(KEST_CMD_ZERO_BYTE_COUNTS, q), 1);
    // The counters are unsigned and were small, so a sum of 0 means that each of the four is 0.
    EXPECT_EQ(e->bytesIn + e->bytesOut + e->pktsIn + e->pktsOut, 0u);
    EXPECT_EQ(e->bytesInLog, 9u);

    appear(2); // may move the slots: find entry 1 again
    e = entry(1);
    // The fields are spread over two entries, address and priority on 2, start and duration on 1.
    // The command has no key, so it must reach both entries and all four fields.
    entry(2)->nip = 1;
    entry(2)->nipPri = 2;
    e->nipStart = 3;
    e->nipDuration = 4;
    ASSERT_EQ(plain(KEST_CMD_CLEAR_ALL_NIPS), 1);
    EXPECT_EQ(entry(2)->nip, 0u);
    EXPECT_EQ(entry(2)->nipPri, 0);
    EXPECT_EQ(e->nipStart, 0);
    EXPECT_EQ(e->nipDuration, 0u);
}

// ------------------------------------------------------------------- addresses

TEST_F(Cmd, AddressesAreNeverHandedOutTwiceAndFullRangeRefuses)
{
    // Replaces the fixture's driver, because its default range would hand out addresses when the
    // small range is full.
    d = driver_new();
    KestAddrRangeStr r = range(ip(10, 9, 0, 1), ip(10, 9, 0, 4));
    // The interface's own address lies inside the range and must be skipped. Four addresses
    // therefore serve three clients.
    r.interfaceIP = ip(10, 9, 0, 2);
    add_range(range(ip(10, 8, 0, 1), ip(10, 8, 0, 9), KEST_RANGE_MAINTENANCE));   // not for clients
    add_range(range(ip(10, 7, 0, 1), ip(10, 7, 0, 9), KEST_RANGE_UNROUTABLE, 0)); // inactive
    add_range(r);
    std::vector<uint32_t> got;
    for (uint32_t n = 1; n <= 3; n++)
        got.push_back(appear(n));
    EXPECT_EQ(got, (std::vector<uint32_t>{ip(10, 9, 0, 1), ip(10, 9, 0, 3), ip(10, 9, 0, 4)}));
    EXPECT_EQ(appear(4), 0u) << "the range is full";
    // Registering an unknown MAC needs an address as well. With none left it is refused, and the
    // entry count stays at 3.
    KestRegStr q = by_mac(5);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, q), 0);
    EXPECT_EQ(d.table->nlive, 3u);

    // A freed address is handed out again, once.
    KestRegStr del = by_mac(2);
    ASSERT_EQ(reg(KEST_CMD_DELETE, del), 1);
    EXPECT_EQ(appear(6), ip(10, 9, 0, 3));
    EXPECT_EQ(appear(7), 0u);

    // Reassigning needs a free address too.
    KestRegStr re = by_mac(1);
    // The client's own address doesn't count as free. With the range full there is nothing to move
    // to, and the request fails instead of returning the same address.
    EXPECT_EQ(reg(KEST_CMD_REASSIGN_IP, re), 0);
    ASSERT_EQ(reg(KEST_CMD_DELETE, del = by_mac(3)), 1);
    re = by_mac(1);
    ASSERT_EQ(reg(KEST_CMD_REASSIGN_IP, re), 1);
    EXPECT_EQ(re.assignedIP, ip(10, 9, 0, 4));
    // The move gives up the old address, and a search by the new one leads to the same entry as
    // the search by MAC.
    EXPECT_EQ(table_by_aip(*d.table, ip(10, 9, 0, 1)), nullptr);
    EXPECT_EQ(table_by_aip(*d.table, ip(10, 9, 0, 4)), entry(1));
}

TEST_F(Cmd, PlacingAMacAtAnAddress)
{
    uint32_t a1 = appear(1);
    struct Case {
        const char *what;
        uint32_t cmd, mac, aip;
        int result;
    } cases[] = {
        {"37 new MAC at a free address", KEST_CMD_SET_PERM_MAC, 5, ip(10, 0, 0, 50), 1},
        {"37 known MAC moved", KEST_CMD_SET_PERM_MAC, 1, ip(10, 0, 0, 51), 1},
        {"37 address of another entry", KEST_CMD_SET_PERM_MAC, 6, ip(10, 0, 0, 50), 0},
        {"41 new MAC", KEST_CMD_ASSIGN_OIP, 7, ip(10, 0, 0, 60), 1},
        {"41 zero address", KEST_CMD_ASSIGN_OIP, 8, 0, 0},
    };
    for (const Case &c : cases) {
        KestRegStr q = by_mac(c.mac);
        // The same address goes into both fields, so one loop can serve both commands.
        q.assignedIP = c.aip;
        q.origIP = c.aip;
        EXPECT_EQ(reg(c.cmd, q), c.result) << c.what;
        if (c.result == 1) {
            ASSERT_NE(entry(c.mac), nullptr) << c.what;
            // Checked for both commands; what differs is the extra mark. Command 37 makes the
            // entry permanent, command 41 also records the address as the original one.
            EXPECT_EQ(entry(c.mac)->assignedIP, c.aip) << c.what;
            if (c.cmd == KEST_CMD_SET_PERM_MAC)
                EXPECT_TRUE(entry(c.mac)->flags & KEST_FLAG_PERMANENT) << c.what;
            else
                EXPECT_EQ(entry(c.mac)->origIP, c.aip) << c.what;
        }
    }
    EXPECT_EQ(table_by_aip(*d.table, a1), nullptr) << "the moved entry left its old address";
    EXPECT_EQ(entry(6), nullptr);
}

TEST_F(Cmd, ReassignMacMovesTheEntry)
{
    uint32_t aip = appear(1);
    appear(2);
    // Refusals come first. The last row can succeed only if they left entry 1 under its old MAC.
    struct Case {
        const char *what;
        uint32_t oldm, newm, aip;
        int result;
    } cases[] = {
        {"wrong AIP", 1, 3, ip(10, 0, 0, 99), 0},
        {"new MAC taken", 1, 2, 0, 0},
        {"unknown old MAC", 4, 5, 0, 0},
        {"moved", 1, 3, aip, 1},
    };
    for (const Case &c : cases) {
        KestMACPairStr p{};
        mac_of(c.oldm, p.oldMAC);
        mac_of(c.newm, p.newMAC);
        // Checked against the entry when it is given: the wrong address refuses a move that is
        // otherwise identical to the successful one, apart from the address.
        p.assignedIP = c.aip;
        EXPECT_EQ(req(KEST_CALL_MAC_PAIR, KEST_CMD_REASSIGN_MAC, p), c.result) << c.what;
    }
    EXPECT_EQ(entry(1), nullptr);
    ASSERT_NE(entry(3), nullptr);
    // Only the MAC changes; the client keeps its address.
    EXPECT_EQ(entry(3)->assignedIP, aip);
}

// ---------------------------------------------------------------------- counters

TEST_F(Cmd, SettingACounterTakesAValueOrNoValue)
{
    appear(1);
    KestRegStr *e = entry(1);
    // The entry is not reset between rows, so end0 and end1 are running values: 0/40, then
    // INT32_MAX/40, then INT32_MAX/none, then 0/none, which the three refusals leave as it is.
    struct Case {
        const char *what;
        // KEST_COUNTER_NONE is a marker distinct from -1: the marker is stored, while -1 is
        // refused.
        int32_t index, value;
        int result;
        int32_t end0, end1;
    } cases[] = {
        {"a value", 1, 40, 1, 0, 40},
        {"the largest value", 0, INT32_MAX, 1, INT32_MAX, 40},
        {"no value (\"-\")", 1, KEST_COUNTER_NONE, 1, INT32_MAX, KEST_COUNTER_NONE},
        {"zero", 0, 0, 1, 0, KEST_COUNTER_NONE},
        {"a negative value", 0, -1, 0, 0, KEST_COUNTER_NONE},
        {"no third counter", 2, 5, 0, 0, KEST_COUNTER_NONE},
        {"no counter before the first", -1, 5, 0, 0, KEST_COUNTER_NONE},
    };
    for (const Case &c : cases) {
        KestRegStr q = by_mac(1);
        q.counterIndex = c.index;
        // Counters has two elements, so for index 2 or -1 the test must not write the value
        // itself; the driver is to refuse on the index alone.
        if (c.index == 0 || c.index == 1)
            q.counters[c.index] = c.value;
        EXPECT_EQ(reg(KEST_CMD_SET_COUNTER, q), c.result) << c.what;
        EXPECT_EQ(e->counters[0], c.end0) << c.what;
        EXPECT_EQ(e->counters[1], c.end1) << c.what;
    }
}

// Both counters change together or not at all. From 5/5, decrementing by 1 and 6 would give 4 and
// -1; the request is refused and counter 0 stays 5 although its own change was possible.
TEST_F(Cmd, CountersRefuseResultsOutsideTheirRange)
{
    appear(1);
    KestRegStr *e = entry(1);
    KestRegStr q;

    struct Case {
        const char *what;
        uint32_t cmd;
        // A delta of KEST_COUNTER_NONE skips its counter, whatever that holds. A counter without a
        // value accepts a delta of 0 but refuses a real change.
        int32_t start0, start1, delta0, delta1;
        int result;
        // On refusal the reply names the counter that failed, 0 or 1. In rows that succeed, -1 is
        // a filler that is never compared.
        int32_t index, end0, end1;
    } cases[] = {
        {"increment both", KEST_CMD_INCREMENT_COUNTERS, 1, 2, 10, 20, 1, -1, 11, 22},
        {"decrement to zero", KEST_CMD_DECREMENT_COUNTERS, 5, 5, 5, 0, 1, -1, 0, 5},
        {"decrement below zero", KEST_CMD_DECREMENT_COUNTERS, 5, 5, 1, 6, 0, 1, 5, 5},
        {"increment past the top", KEST_CMD_INCREMENT_COUNTERS, INT32_MAX - 1, 0, 2, 1, 0, 0,
         INT32_MAX - 1, 0},
        {"increment to the top", KEST_CMD_INCREMENT_COUNTERS, INT32_MAX - 1, 0, 1, 0, 1, -1,
         INT32_MAX, 0},
        {"counter without value", KEST_CMD_INCREMENT_COUNTERS, 3, KEST_COUNTER_NONE, 1, 1, 0, 1, 3,
         KEST_COUNTER_NONE},
        {"no change to a counter without value", KEST_CMD_DECREMENT_COUNTERS, 3, KEST_COUNTER_NONE,
         1, 0, 1, -1, 2, KEST_COUNTER_NONE},
        {"\"-\" in an increment leaves its counter", KEST_CMD_INCREMENT_COUNTERS, 3, 7, 5,
         KEST_COUNTER_NONE, 1, -1, 8, 7},
        {"\"-\" in a decrement leaves its counter", KEST_CMD_DECREMENT_COUNTERS, 3, 7,
         KEST_COUNTER_NONE, 2, 1, -1, 3, 5},
        {"\"-\" for both changes nothing", KEST_CMD_DECREMENT_COUNTERS, 0, 7, KEST_COUNTER_NONE,
         KEST_COUNTER_NONE, 1, -1, 0, 7},
        {"\"-\" for a counter without value", KEST_CMD_INCREMENT_COUNTERS, KEST_COUNTER_NONE, 4,
         KEST_COUNTER_NONE, 2, 1, -1, KEST_COUNTER_NONE, 6},
        {"\"-\" beside a refused change", KEST_CMD_INCREMENT_COUNTERS, INT32_MAX, 7, 1,
         KEST_COUNTER_NONE, 0, 0, INT32_MAX, 7},
        {"decrement by the largest number", KEST_CMD_DECREMENT_COUNTERS, INT32_MAX, 0, INT32_MAX, 0,
         1, -1, 0, 0},
    };
    for (const Case &c : cases) {
        // Start values are written directly, so the rows don't depend on each other.
        e->counters[0] = c.start0;
        e->counters[1] = c.start1;
        q = by_mac(1);
        q.counters[0] = c.delta0;
        q.counters[1] = c.delta1;
        EXPECT_EQ(reg(c.cmd, q), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(q.counterIndex, c.index) << c.what;
        }
        // Compared after refusals as well, where the end values equal the start values. INT32_MAX
        // - 1 plus 2 must be refused rather than wrap to a negative number.
        EXPECT_EQ(e->counters[0], c.end0) << c.what;
        EXPECT_EQ(e->counters[1], c.end1) << c.what;
    }
    q = by_mac(9);
    q.counters[0] = 1;
    // With no entry found, the index is 2, one past the last counter, so the caller can tell an
    // unknown client from a counter out of range.
    EXPECT_EQ(reg(KEST_CMD_INCREMENT_COUNTERS, q), 0);
    EXPECT_EQ(q.counterIndex, 2) << "an unknown entry names no counter";
}

// --------------------------------------------------------------------- settings

TEST_F(Cmd, IntegerSettingsAreStoredAndNegativeTimesRefused)
{
    // The rows point into d and its table, so d must not be replaced in this test.
    KestDriverHeader &s = d.table->settings;
    struct Case {
        uint32_t cmd;
        // Some settings live in the table's header and others in the driver itself; a pointer lets
        // one loop check both kinds.
        int32_t *field;
        bool refuses_negative;
    } cases[] = {
        {KEST_CMD_SET_PURGE_TIME, &s.purgetm, true},
        {KEST_CMD_SET_EXPIRY_MODE, &s.expmode, true},
        {KEST_CMD_SET_EXPIRY_TIME, &s.expires, true},
        {KEST_CMD_SET_UNREG_DHCP_LEASE, &s.unregDhcpLease, true},
        {KEST_CMD_SET_TOD_GRACE, &s.tdgrace, true},
        {KEST_CMD_SET_REG_DHCP_LEASE, &s.regDhcpLease, true},
        {KEST_CMD_SET_EMAILS_PER_REG, &s.emailsperreg, true},
        {KEST_CMD_SET_UNREG_ON_VLAN_CHANGE, &s.unregonvlanchange, false},
        {KEST_CMD_SET_TZ_OFFSET, &s.tzOffset, false},
        {KEST_CMD_SET_DEBUG_MODE, &d.debugMode, false},
        {KEST_CMD_SET_IPSEC_DEBUG, &d.ipsecDebug, false},
        {KEST_CMD_SET_IPSEC_NAT_MODE, &d.ipsecNatMode, false},
        {KEST_CMD_SET_NO_DYN_MAC_MODE, &d.noDynMacMode, false},
        {KEST_CMD_SET_MAX_REG_USERS, &d.maxRegUsers, true},
    };
    for (const Case &c : cases) {
        int32_t v = 321;
        EXPECT_EQ(integer(c.cmd, &v), 1) << c.cmd;
        EXPECT_EQ(*c.field, 321) << c.cmd;
        // Negative values separate the two groups: times and limits refuse them and keep 321,
        // while modes such as the time zone offset take -7 as it is.
        v = -7;
        EXPECT_EQ(integer(c.cmd, &v), c.refuses_negative ? 0 : 1) << c.cmd;
        EXPECT_EQ(*c.field, c.refuses_negative ? 321 : -7) << c.cmd;
    }
    // The loop left -7 here; it is put back to 0 before the remaining requests.
    d.debugMode = 0;
    int32_t v = 0;
    ASSERT_EQ(integer(KEST_CMD_VERSION, &v), 1);
    EXPECT_EQ(v, 4);
    // The settings travel in the stream header.
    KestDriverHeader h;
    std::vector<uint8_t> st = stream_head(*d.table);
    // The stream starts with the header, and copying it out avoids reading a struct from a byte
    // buffer that may not be aligned for it. The values expected below are those the loop stored
    // last.
    memcpy(&h, st.data(), sizeof h);
    EXPECT_EQ(h.purgetm, 321);
    EXPECT_EQ(h.tzOffset, -7);
    EXPECT_EQ(h.unregonvlanchange, -7);

    struct Flag {
        uint32_t on, off;
        bool *field;
    } flags[] = {{KEST_CMD_SET_NO_CANDIDATES, KEST_CMD_CLEAR_NO_CANDIDATES, &d.noCandidates},
                 {KEST_CMD_ENABLE_ARP, KEST_CMD_DISABLE_ARP, &d.arp}};
    for (const Flag &f : flags) {
        // On and off are both checked, so the result doesn't depend on the flag's starting value.
        ASSERT_EQ(plain(f.on), 1);
        EXPECT_TRUE(*f.field);
        ASSERT_EQ(plain(f.off), 1);
        EXPECT_FALSE(*f.field);
    }
    EXPECT_EQ(plain(KEST_CMD_DUMP), 1);
}

TEST_F(Cmd, HaltRefusesAllButInitializeVersionAndState)
{
    // Created before the halt, so that later refusals can't be blamed on an empty table.
    uint32_t aip = appear(1);
    ASSERT_EQ(plain(KEST_CMD_HALT), 1);
    int32_t v = 0;
    // Answers even while halted, with 0 for halted and 1 for running; a caller can thus tell a
    // halted driver from a failing one.
    EXPECT_EQ(integer(KEST_CMD_DRIVER_STATE, &v), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(integer(KEST_CMD_VERSION, &v), 1);
    EXPECT_EQ(v, 4);
    KestRegStr q = by_aip(aip);
    EXPECT_EQ(reg(KEST_CMD_LOOKUP, q), 0);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, q), 0);
    EXPECT_EQ(integer(KEST_CMD_GET_NUM_REG_USERS, &v), 0);
    // Halt is itself among the refused commands once the driver has stopped.
    EXPECT_EQ(plain(KEST_CMD_HALT), 0);
    // The tool's calls are refused too, so no client can be added during a halt; the entry count
    // below confirms it.
    EXPECT_EQ(appear(2), 0u);
    KestHealthStr h{};
    EXPECT_EQ(req(KEST_CALL_HEALTH, KEST_CMD_HEALTH, h), 0);
    EXPECT_EQ(d.table->nlive, 1u);

    ASSERT_EQ(plain(KEST_CMD_INITIALIZE), 1);
    EXPECT_EQ(integer(KEST_CMD_DRIVER_STATE, &v), 1);
    EXPECT_EQ(v, 1);
    // Builds the key afresh, then finds the client from before the halt without it having to
    // appear again.
    q = by_aip(aip);
    EXPECT_EQ(reg(KEST_CMD_LOOKUP, q), 1) << "initialize keeps the table";
}

// ------------------------------------------------------------------------ purge

TEST_F(Cmd, PurgeEndsRegistrationsThenRemovesUnusedEntries)
{
    // Set before the clients appear, because the expiry times are worked out at that moment:
    // entries and registrations from T0 end at T0 + 10.
    d.table->settings.expires = 10;
    uint32_t a1 = appear(1), a2 = appear(2), a3 = appear(3);
    appear(4);
    for (uint32_t n : {1u, 2u}) {
        KestRegStr q = by_mac(n);
        ASSERT_EQ(reg(KEST_CMD_REGISTER, q), 1);
    }
    // Clients 2 and 4 become permanent, one registered and one not, so both kinds of expiry are
    // tested against the permanent bit.
    KestRegStr perm = by_mac(2);
    ASSERT_EQ(reg(KEST_CMD_SET_PERM, perm), 1);
    perm = by_mac(4);
    ASSERT_EQ(reg(KEST_CMD_SET_PERM, perm), 1);

    // The boundary is sharp: at T0 + 9 nothing happens, while at T0 + 10 a registration ending at
    // that second is over. The result counts what the purge ended or removed.
    EXPECT_EQ(driver_purge(d, T0 + 9), 0u) << "nothing has expired yet";
    // Entry 3 was used 5 seconds later, so it lives longer.
    entry(3)->entryExpires = T0 + 15;

    // At T0+10: 1's registration ends (2 is permanent); 3 is not yet expired.
    EXPECT_EQ(driver_purge(d, T0 + 10), 1u);
    EXPECT_FALSE(entry(1)->flags & KEST_FLAG_REGISTERED);
    // Purge time T0 + 10 plus the expiry of 10. A client thus loses its registration first and its
    // entry in a later purge, not both at once.
    EXPECT_EQ(entry(1)->entryExpires, T0 + 20)
        << "an ended registration leaves the entry for another expiry time";
    EXPECT_TRUE(entry(2)->flags & KEST_FLAG_REGISTERED);
    ASSERT_NE(entry(3), nullptr);

    // At T0+20: 1 and 3 are unused and expired; 2 and 4 are permanent.
    int32_t zero = 0;
    // The purge command works with the time of the request, so the clock has to move first; the
    // integer it carries is not that time.
    now = T0 + 20;
    ASSERT_EQ(integer(KEST_CMD_PURGE, &zero), 1);
    EXPECT_EQ(table_by_aip(*d.table, a1), nullptr);
    EXPECT_EQ(table_by_aip(*d.table, a3), nullptr);
    EXPECT_NE(table_by_aip(*d.table, a2), nullptr);
    EXPECT_NE(entry(4), nullptr);
    // Entries 1 and 3. The registration that ended earlier is not counted here, only removed
    // entries are.
    EXPECT_EQ(driver_health(d).counter[KEST_HEALTH_EXPIRED_ENTRIES], 2);
    // The permanent client 2 is still registered.
    EXPECT_EQ(d.table->nregistered, 1u);
}

// Both ways of switching expiry off store 0 as the expiry time. The purge has to read 0 as
// "never"; taken as a time it would be long past and everything would go.
TEST_F(Cmd, ExpiryModeOneAndExpiryZeroNeverExpire)
{
    d.table->settings.expmode = 1;
    appear(1);
    KestRegStr q = by_mac(1);
    ASSERT_EQ(reg(KEST_CMD_REGISTER, q), 1);
    EXPECT_EQ(entry(1)->regExpires, 0);
    // Back to normal mode, so that the zero expiry alone is tested with client 2.
    d.table->settings.expmode = 0;
    d.table->settings.expires = 0;
    appear(2);
    EXPECT_EQ(entry(2)->entryExpires, 0);
    // Ten million seconds is about 115 days, far beyond the times used in the other tests.
    EXPECT_EQ(driver_purge(d, T0 + 10'000'000), 0u);
    EXPECT_EQ(d.table->nlive, 2u);
}

// ------------------------------------------------------------- the operator tool

TEST_F(Cmd, AppearAndTrafficUpdateTheEntry)
{
    // The request fills only the current room and port. On a first appearance these also become
    // the original ones.
    KestRegStr q = by_mac(1);
    strcpy(q.currRoom, "204");
    q.currPort = 3;
    q.vlan = 100;
    q.origIP = ip(192, 168, 0, 5);
    mac_of(0xABCDEF, q.routerMAC);
    ASSERT_EQ(req(KEST_SIM_APPEAR, 0, q), 1);
    KestRegStr *e = entry(1);
    EXPECT_EQ(std::string(e->origRoom), "204");
    EXPECT_EQ(std::string(e->currRoom), "204");
    EXPECT_EQ(e->origPort, 3u);
    EXPECT_EQ(e->vlan, 100);
    EXPECT_EQ(e->origIP, ip(192, 168, 0, 5));
    // The helper puts the lowest byte of its number last, so 0xABCDEF ends in 0xEF.
    EXPECT_EQ(e->routerMAC[5], 0xEF);

    // Seen again in another room: only the current room changes.
    q = by_mac(1);
    strcpy(q.currRoom, "305");
    q.currPort = 8;
    ASSERT_EQ(req(KEST_SIM_APPEAR, 0, q), 1);
    EXPECT_EQ(std::string(e->origRoom), "204");
    EXPECT_EQ(std::string(e->currRoom), "305");
    EXPECT_EQ(d.table->nlive, 1u);

    KestRegStr t = by_mac(1);
    t.bytesIn = 1000;
    t.bytesOut = 10;
    t.pktsIn = 7;
    t.pktsOut = 2;
    // In the request this field is a duration, in the entry it is a time. The second request has 0
    // idle seconds, so the entry ends up at T0.
    t.lastUsed = 60; // idle seconds
    ASSERT_EQ(req(KEST_SIM_TRAFFIC, 0, t), 1);
    // Assigns a whole new record to t, so the counts from the first request are not sent twice.
    // The inner function merely builds that record in place.
    ASSERT_EQ(req(
                  KEST_SIM_TRAFFIC, 0,
                  t =
                      [] {
                          KestRegStr x = by_mac(1);
                          x.bytesIn = 1;
                          return x;
                      }()),
              1);
    // Traffic adds to the totals: 1000 + 1 in, and 10 + 0 out.
    EXPECT_EQ(e->bytesIn, 1001u);
    EXPECT_EQ(e->bytesOut, 10u);
    EXPECT_EQ(e->lastUsed, T0);
    EXPECT_EQ(e->lastUsedIP, e->assignedIP);
    KestRegStr unknown = by_mac(5);
    EXPECT_EQ(req(KEST_SIM_TRAFFIC, 0, unknown), 0);
    KestHealthStr h = driver_health(d);
    // Matches the incoming packets of the first request, and the counter checked next matches the
    // outgoing ones; the second request brought no packets.
    EXPECT_EQ(h.counter[23], 7);
    EXPECT_EQ(h.counter[49], 2);
    EXPECT_EQ(h.counter[KEST_HEALTH_ENTRIES_USED], 1);
}

TEST_F(Cmd, WithoutAKeyBlockAndDeleteNameEveryEntryOfTheRoomOrPort)
{
    // 1: room 101 port 7, 2: room 101 port 9, 3: room 102 port 7, 4: room 103 port 5.
    const struct {
        const char *room;
        uint32_t port;
    } at[] = {{"101", 7}, {"101", 9}, {"102", 7}, {"103", 5}};
    for (uint32_t n = 1; n <= 4; n++) {
        appear(n);
        KestRegStr q = by_mac(n);
        strcpy(q.origRoom, at[n - 1].room);
        q.origPort = at[n - 1].port;
        ASSERT_EQ(reg(KEST_CMD_SET_ORIG_ROOM_PORT, q), 1);
    }
    // Follows entry(n) without a check, so it may be called only while that client still exists.
    auto blocked = [&](uint32_t n) { return (entry(n)->flags & KEST_FLAG_BLOCKED) != 0; };
    // Port 0 means "any port", so the request reaches both entries in room 101.
    KestRegStr room{};
    strcpy(room.origRoom, "101");
    ASSERT_EQ(reg(KEST_CMD_BLOCK, room), 1);
    EXPECT_TRUE(blocked(1));
    EXPECT_TRUE(blocked(2));
    EXPECT_FALSE(blocked(3));

    // An empty room means "any room". Port 7 fits entries 1 and 3; entry 3 wasn't blocked, so the
    // visible change is on entry 1.
    KestRegStr port{};
    port.origPort = 7;
    ASSERT_EQ(reg(KEST_CMD_UNBLOCK, port), 1);
    EXPECT_FALSE(blocked(1)) << "room 101 port 7";
    EXPECT_TRUE(blocked(2)) << "room 101 port 9 keeps its block";

    // With both given, both must match. Entry 4 is in room 103 but on port 5, so nothing is named
    // and the result is 0.
    KestRegStr both{};
    strcpy(both.origRoom, "103");
    both.origPort = 6;
    EXPECT_EQ(reg(KEST_CMD_BLOCK, both), 0) << "nothing in room 103 on port 6";
    KestRegStr none{};
    EXPECT_EQ(reg(KEST_CMD_BLOCK, none), 0) << "no key, room or port names nothing";
    EXPECT_FALSE(blocked(4));

    // The delete request carries a room and no port: the whole room goes.
    KestRegStr del{};
    strcpy(del.origRoom, "101");
    ASSERT_EQ(reg(KEST_CMD_DELETE, del), 1);
    EXPECT_EQ(entry(1), nullptr);
    EXPECT_EQ(entry(2), nullptr);
    EXPECT_NE(entry(3), nullptr);
    // Entries 3 and 4 remain.
    EXPECT_EQ(d.table->nlive, 2u);
}

TEST_F(Cmd, HugePacketCountsWrapTheHealthCountersRound)
{
    KestRegStr q = by_mac(1);
    ASSERT_EQ(req(KEST_SIM_APPEAR, 0, q), 1);
    KestRegStr t = by_mac(1);
    // Sent twice this makes 2^64 + 2, which leaves 2 in 64 bits. For outgoing packets UINT64_MAX +
    // 2 leaves 1.
    t.pktsIn = 0x8000000000000001ULL; // twice past the largest signed count
    t.pktsOut = UINT64_MAX;
    ASSERT_EQ(req(KEST_SIM_TRAFFIC, 0, t), 1);
    t = by_mac(1);
    t.pktsIn = 0x8000000000000001ULL;
    t.pktsOut = 2;
    ASSERT_EQ(req(KEST_SIM_TRAFFIC, 0, t), 1);
    KestHealthStr h = driver_health(d);
    EXPECT_EQ(h.counter[23], 2);
    EXPECT_EQ(h.counter[49], 1);
}

TEST_F(Cmd, VlanChangeOutsideRoamingGroupEndsRegistration)
{
    // Planted directly in the table; count tells how many of the vlans slots are in use.
    KestVlanRoamingGroupStr g{};
    g.groupId = 5;
    g.count = 2;
    g.vlans[0] = 100;
    g.vlans[1] = 200;
    d.table->groups.push_back(g);
    // Without this setting the test could not expect the last step to end the registration.
    d.table->settings.unregonvlanchange = 1;
    KestRegStr q = by_mac(1);
    q.vlan = 100;
    ASSERT_EQ(req(KEST_SIM_APPEAR, 0, q), 1);
    KestRegStr r = by_mac(1);
    // The group is given at registration and decides which VLANs the client may move between.
    r.vlanGroup = 5;
    ASSERT_EQ(reg(KEST_CMD_REGISTER, r), 1);
    // The steps continue with the same client: 100 to 200 and back stays within group 5, while 300
    // is outside it.
    struct Step {
        uint16_t vlan;
        bool registered;
    } steps[] = {{200, true}, {100, true}, {300, false}};
    for (const Step &s : steps) {
        q = by_mac(1);
        q.vlan = s.vlan;
        ASSERT_EQ(req(KEST_SIM_APPEAR, 0, q), 1);
        // The new VLAN is stored in either case, also when the move ends the registration.
        EXPECT_EQ(entry(1)->vlan, s.vlan);
        EXPECT_EQ(bool(entry(1)->flags & KEST_FLAG_REGISTERED), s.registered) << s.vlan;
    }
}

// Three independent reasons to turn a client away. Each is paired with a client that passes, so a
// driver refusing everyone would fail as well.
TEST_F(Cmd, AdmissionByBlockedMacRangeFilterAndMacFilter)
{
    uint8_t m[6];
    mac_of(1, m);
    ASSERT_EQ(driver_request(d, KEST_CALL_BINMAC, KEST_CMD_BLOCK_MAC, m, 6, now), 1);
    EXPECT_EQ(appear(1), 0u);
    // The block covers registering too, which would otherwise create the entry that appearing was
    // denied.
    KestRegStr r = by_mac(1);
    EXPECT_EQ(reg(KEST_CMD_REGISTER, r), 0);
    ASSERT_EQ(driver_request(d, KEST_CALL_BINMAC, KEST_CMD_UNBLOCK_MAC, m, 6, now), 1);
    EXPECT_NE(appear(1), 0u);

    KestRangeFilterStr f{};
    f.network = ip(192, 168, 5, 0);
    f.netmask = ip(255, 255, 255, 0);
    f.deny = 1;
    f.operation = KEST_FILTER_ADD;
    ASSERT_EQ(req(KEST_CALL_RANGE_FILTER, KEST_CMD_RANGE_FILTERING, f), 1);
    EXPECT_EQ(appear(2, ip(192, 168, 5, 9)), 0u);
    EXPECT_NE(appear(3, ip(192, 168, 6, 9)), 0u);

    KestControlStr c{};
    c.operation = KEST_CTL_SET_MAC_FILTERING;
    c.count = 1;
    // Low and high bound for the last MAC byte; clients outside the listed pairs are refused. 0x15
    // lies within the pair.
    c.ranges[0] = {0x10, 0x1F};
    ASSERT_EQ(req(KEST_CALL_CONTROL, KEST_CMD_CONTROL, c), 1);
    EXPECT_EQ(appear(0x05), 0u) << "last MAC byte 0x05 is outside 0x10-0x1F";
    EXPECT_NE(appear(0x15), 0u);
}

// ------------------------------------------------------------ lists beside the table

TEST_F(Cmd, BlockedMacList)
{
    uint8_t m[3][6];
    for (int i = 0; i < 3; i++) {
        mac_of(uint32_t(i + 1), m[i]);
        ASSERT_EQ(driver_request(d, KEST_CALL_BINMAC, KEST_CMD_BLOCK_MAC, m[i], 6, now), 1);
    }
    // Blocking a MAC again reports success but must not add it a second time, as the count of 3
    // below shows.
    ASSERT_EQ(driver_request(d, KEST_CALL_BINMAC, KEST_CMD_BLOCK_MAC, m[0], 6, now), 1)
        << "idempotent";
    int32_t n = 0;
    ASSERT_EQ(integer(KEST_CMD_NUM_BLOCKED_MACS, &n), 1);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(driver_request(d, KEST_CALL_BINMAC, KEST_CMD_UNBLOCK_MAC, m[1], 6, now), 1);
    // Unblocking, unlike blocking, fails when repeated, because there is nothing left to remove.
    EXPECT_EQ(driver_request(d, KEST_CALL_BINMAC, KEST_CMD_UNBLOCK_MAC, m[1], 6, now), 0);
    KestBlockedMACStr b{};
    // The list closes up after a removal: with the middle MAC gone, index 1 holds the third one
    // and index 2 is past the end.
    b.index = 1;
    ASSERT_EQ(req(KEST_CALL_MAC_AND_INDEX, KEST_CMD_BLOCKED_MAC_BY_INDEX, b), 1);
    EXPECT_EQ(memcmp(b.mac, m[2], 6), 0);
    b.index = 2;
    EXPECT_EQ(req(KEST_CALL_MAC_AND_INDEX, KEST_CMD_BLOCKED_MAC_BY_INDEX, b), 0);
    ASSERT_EQ(plain(KEST_CMD_UNBLOCK_ALL_MACS), 1);
    ASSERT_EQ(integer(KEST_CMD_NUM_BLOCKED_MACS, &n), 1);
    EXPECT_EQ(n, 0);
}

TEST_F(Cmd, RangeFilterOperations)
{
    auto op = [&](uint32_t operation, uint32_t net, uint32_t deny = 0, uint32_t index = 0) {
        KestRangeFilterStr f{};
        f.network = net;
        f.netmask = ip(255, 255, 0, 0);
        f.deny = deny;
        f.operation = operation;
        f.index = index;
        int r = req(KEST_CALL_RANGE_FILTER, KEST_CMD_RANGE_FILTERING, f);
        return std::make_pair(r, f);
    };
    EXPECT_EQ(op(KEST_FILTER_ADD, ip(10, 1, 0, 0), 1).first, 1);
    EXPECT_EQ(op(KEST_FILTER_ADD, ip(10, 2, 0, 0), 0).first, 1);
    EXPECT_EQ(op(KEST_FILTER_ADD, ip(10, 1, 0, 0), 0).first, 1) << "same subnet changes its word";
    int32_t n = 0;
    ASSERT_EQ(integer(KEST_CMD_NUM_FILTERED_RANGES, &n), 1);
    EXPECT_EQ(n, 2);
    // Index 0 is still the subnet added first. Adding it again changed deny from 1 to 0 in place,
    // which is why the count stayed at 2.
    auto read0 = op(KEST_FILTER_READ, 0, 0, 0);
    ASSERT_EQ(read0.first, 1);
    EXPECT_EQ(read0.second.network, ip(10, 1, 0, 0));
    EXPECT_EQ(read0.second.netmask, ip(255, 255, 0, 0));
    EXPECT_EQ(read0.second.deny, 0u);
    // Two filters exist, so index 2 is one past the last.
    EXPECT_EQ(op(KEST_FILTER_READ, 0, 0, 2).first, 0);
    EXPECT_EQ(op(KEST_FILTER_REMOVE, ip(10, 3, 0, 0)).first, 0);
    EXPECT_EQ(op(KEST_FILTER_REMOVE, ip(10, 2, 0, 0)).first, 1);
    EXPECT_EQ(op(9, 0).first, 0);
    EXPECT_EQ(op(KEST_FILTER_REMOVE_ALL, 0).first, 1);
    ASSERT_EQ(integer(KEST_CMD_NUM_FILTERED_RANGES, &n), 1);
    EXPECT_EQ(n, 0);
}

TEST_F(Cmd, VlanRoamingGroupOperations)
{
    // The single VLAN of an add or remove operation travels in the first slot of the group record.
    auto op = [&](uint32_t operation, uint16_t id, uint16_t vlan = 0) {
        KestVlanRoamingGroupOpStr o{};
        o.operation = operation;
        o.group.groupId = id;
        o.group.vlans[0] = vlan;
        return req(KEST_CALL_VLAN_GROUPS, KEST_CMD_VLAN_ROAMING_GROUPS, o);
    };
    EXPECT_EQ(op(KEST_VGROUP_ADD, 5), 1);
    EXPECT_EQ(op(KEST_VGROUP_ADD, 5), 0) << "exists";
    // A group id of 0 is not accepted; a zero vlanGroup in a request has to stay free to mean
    // "none given".
    EXPECT_EQ(op(KEST_VGROUP_ADD, 0), 0);
    EXPECT_EQ(op(KEST_VGROUP_ADD_VLAN, 5, 120), 1);
    EXPECT_EQ(op(KEST_VGROUP_ADD_VLAN, 5, 130), 1);
    EXPECT_EQ(op(KEST_VGROUP_ADD_VLAN, 5, 120), 1) << "idempotent";
    EXPECT_EQ(op(KEST_VGROUP_ADD_VLAN, 6, 120), 0) << "unknown group";
    ASSERT_EQ(d.table->groups.size(), 1u);
    // VLANs 120 and 130; the repeated 120 was accepted without taking another slot.
    EXPECT_EQ(d.table->groups[0].count, 2);
    EXPECT_EQ(op(KEST_VGROUP_REMOVE_VLAN, 5, 120), 1);
    EXPECT_EQ(op(KEST_VGROUP_REMOVE_VLAN, 5, 120), 0);
    EXPECT_EQ(d.table->groups[0].count, 1);
    // Removing 120 moves 130 into the first slot and zeroes the one it left, so the used slots
    // stay contiguous.
    EXPECT_EQ(d.table->groups[0].vlans[0], 130);
    EXPECT_EQ(d.table->groups[0].vlans[1], 0);
    EXPECT_EQ(op(KEST_VGROUP_CLEAR, 5), 1);
    // Clearing empties the group but keeps it, so a client can still be put into group 5 below.
    EXPECT_EQ(d.table->groups[0].count, 0);

    uint32_t aip = appear(1);
    KestRegStr q = by_aip(aip);
    q.vlanGroup = 5;
    // The group has to exist for this command. Registering is less strict: an earlier test stores
    // group 3 there without defining any group.
    EXPECT_EQ(reg(KEST_CMD_SET_VLAN_ROAMING_GROUP, q), 1);
    EXPECT_EQ(entry(1)->vlanGroup, 5);
    q = by_aip(aip);
    q.vlanGroup = 6;
    EXPECT_EQ(reg(KEST_CMD_SET_VLAN_ROAMING_GROUP, q), 0) << "unknown group";

    EXPECT_EQ(op(KEST_VGROUP_DELETE, 5), 1);
    EXPECT_EQ(op(KEST_VGROUP_DELETE, 5), 0);
    EXPECT_EQ(op(KEST_VGROUP_ADD, 7), 1);
    EXPECT_EQ(op(KEST_VGROUP_ADD, 8), 1);
    // Takes away the groups themselves, unlike the clear for one group, which only empties it.
    EXPECT_EQ(op(KEST_VGROUP_CLEAR_ALL, 0), 1);
    EXPECT_TRUE(d.table->groups.empty());
    EXPECT_EQ(op(4, 7), 0) << "unknown operation";
}

TEST_F(Cmd, RangeSettersAndLeaseTimes)
{
    // A range is named by its start and end together. Relay MAC and VLAN are both filled in, so
    // the test can see that each command stores only its own field.
    KestAddrRangeStr r{};
    r.start = ip(10, 0, 0, 1);
    r.end = ip(10, 0, 0, 100);
    mac_of(0x1234, r.routerMAC);
    r.vlan = 42;
    ASSERT_EQ(req(KEST_CALL_ADDR_RANGE, KEST_CMD_SET_RANGE_RELAY_MAC, r), 1);
    EXPECT_EQ(d.table->ranges[0].routerMAC[5], 0x34);
    EXPECT_EQ(d.table->ranges[0].vlan, 0u) << "93 sets the relay MAC only";
    ASSERT_EQ(req(KEST_CALL_ADDR_RANGE, KEST_CMD_SET_RANGE_VLAN, r), 1);
    EXPECT_EQ(d.table->ranges[0].vlan, 42u);
    // Same start but an end one higher names no range, so nothing is changed.
    r.end = ip(10, 0, 0, 101);
    EXPECT_EQ(req(KEST_CALL_ADDR_RANGE, KEST_CMD_SET_RANGE_VLAN, r), 0) << "no such range";

    struct Case {
        uint32_t operation;
        // A member pointer selects the field that the operation is expected to change.
        uint32_t KestAddrRangeStr::*field;
    } cases[] = {{KEST_LEASE_SET_UNREG, &KestAddrRangeStr::unregLease},
                 {KEST_LEASE_SET_REG, &KestAddrRangeStr::regLease},
                 {KEST_LEASE_SET_UNREG_SPREAD, &KestAddrRangeStr::unregLeaseSpread},
                 {KEST_LEASE_SET_REG_SPREAD, &KestAddrRangeStr::regLeaseSpread}};
    uint32_t value = 100;
    for (const Case &c : cases) {
        KestRangeLeaseTimeStr l{};
        l.operation = c.operation;
        // All four fields carry the value, so the operation alone decides which one is stored. The
        // value rises from 101 to 104, which makes a store into the wrong field visible.
        l.regLease = l.unregLease = l.regLeaseSpread = l.unregLeaseSpread = ++value;
        ASSERT_EQ(req(KEST_CALL_RANGE_LEASE, KEST_CMD_RANGE_LEASE_TIME, l), 1);
        EXPECT_EQ(d.table->ranges[0].*c.field, value);
    }
    // Looks at the first field again after all four operations: a later one would have left 102 or
    // more here.
    EXPECT_EQ(d.table->ranges[0].unregLease, 101u);
    EXPECT_EQ(d.table->ranges[0].regLeaseSpread, 104u);
    KestRangeLeaseTimeStr bad{};
    // The range is given by index, and with a single range index 1 is already past the end.
    bad.range = 1;
    EXPECT_EQ(req(KEST_CALL_RANGE_LEASE, KEST_CMD_RANGE_LEASE_TIME, bad), 0);
    bad.range = 0;
    bad.operation = 4;
    EXPECT_EQ(req(KEST_CALL_RANGE_LEASE, KEST_CMD_RANGE_LEASE_TIME, bad), 0);
}

TEST_F(Cmd, ReservationsOfPoolAddresses)
{
    // A pool of two addresses, small enough to fill with two clients.
    add_range(range(ip(10, 5, 0, 1), ip(10, 5, 0, 2), KEST_RANGE_AUTH));
    // Gives the reserved address, or 0 for a refusal. Passing MAC number 0 leaves the MAC in the
    // request zero.
    auto reserve = [&](uint32_t mac, uint32_t start, uint32_t type) {
        KestReservationStr r{};
        if (mac != 0)
            mac_of(mac, r.mac);
        r.rangeStart = start;
        r.rangeType = type;
        int result = req(KEST_CALL_RESERVATION, KEST_CMD_RESERVE_IP, r);
        return result == 1 ? r.reservedIP : 0u;
    };
    EXPECT_EQ(reserve(1, ip(10, 5, 0, 1), KEST_RANGE_AUTH), ip(10, 5, 0, 1));
    EXPECT_EQ(reserve(1, ip(10, 5, 0, 1), KEST_RANGE_AUTH), ip(10, 5, 0, 1)) << "already there";
    uint32_t a2 = appear(2);
    // Start 0 asks for any pool of the given type. The client already had an ordinary address,
    // which it gives up, as the next check shows.
    EXPECT_EQ(reserve(2, 0, KEST_RANGE_AUTH), ip(10, 5, 0, 2)) << "moved into the pool";
    EXPECT_EQ(table_by_aip(*d.table, a2), nullptr);
    EXPECT_EQ(reserve(3, ip(10, 5, 0, 1), KEST_RANGE_AUTH), 0u) << "pool full";
    // The start names the pool, but the type must agree with it as well.
    EXPECT_EQ(reserve(3, ip(10, 5, 0, 1), KEST_RANGE_UNROUTABLE), 0u) << "type does not match";
    EXPECT_EQ(reserve(3, 0, KEST_RANGE_MAINTENANCE), 0u) << "no such pool";
    EXPECT_EQ(reserve(0, 0, KEST_RANGE_UNROUTABLE), 0u) << "zero MAC";
}

TEST_F(Cmd, UidReservations)
{
    // Returns the uid from the reply, because a request with uid 0 asks the driver to choose one.
    auto reserve = [&](uint16_t uid) {
        KestRegStr q{};
        q.uid = uid;
        int r = reg(KEST_CMD_RESERVE_UID, q);
        return std::make_pair(r, q.uid);
    };
    EXPECT_EQ(reserve(0), std::make_pair(1, uint16_t(1)));
    EXPECT_EQ(reserve(7), std::make_pair(1, uint16_t(7)));
    EXPECT_EQ(reserve(7).first, 0) << "taken";
    // Continues with 2 although 7 was reserved in between, so the choice doesn't follow the
    // highest uid taken.
    EXPECT_EQ(reserve(0), std::make_pair(1, uint16_t(2)));
    KestRegStr q{};
    q.uid = 7;
    // The first call frees uid 7 and the second finds nothing to free. Afterwards 7 can be
    // reserved again.
    EXPECT_EQ(reg(KEST_CMD_UNRESERVE_UID, q), 1);
    EXPECT_EQ(reg(KEST_CMD_UNRESERVE_UID, q), 0);
    EXPECT_EQ(d.table->uids, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(reserve(7).first, 1);
}

TEST_F(Cmd, ClusterMasterAndMacFilterControl)
{
    // Takes the record by value, so the caller's copy stays as it was and the reply comes back in
    // the returned pair.
    auto ctl = [&](uint32_t op, KestControlStr c = KestControlStr{}) {
        c.operation = op;
        int r = req(KEST_CALL_CONTROL, KEST_CMD_CONTROL, c);
        return std::make_pair(r, c);
    };
    EXPECT_EQ(ctl(KEST_CTL_IS_CLUSTER_MASTER).second.clusterMaster, 0u);
    EXPECT_EQ(ctl(KEST_CTL_SET_CLUSTER_MASTER).first, 1);
    EXPECT_EQ(ctl(KEST_CTL_IS_CLUSTER_MASTER).second.clusterMaster, 1u);
    EXPECT_EQ(ctl(KEST_CTL_UNSET_CLUSTER_MASTER).first, 1);
    EXPECT_EQ(ctl(KEST_CTL_IS_CLUSTER_MASTER).second.clusterMaster, 0u);

    KestControlStr set{};
    // Tells the driver how many pairs to take; the third is filled in to show that it is ignored.
    set.count = 2;
    set.ranges[0] = {1, 2};
    set.ranges[1] = {3, 4};
    set.ranges[2] = {9, 9}; // beyond the count: not kept
    EXPECT_EQ(ctl(KEST_CTL_SET_MAC_FILTERING, set).first, 1);
    auto got = ctl(KEST_CTL_GET_MAC_FILTERING);
    ASSERT_EQ(got.first, 1);
    EXPECT_EQ(got.second.count, 2u);
    EXPECT_EQ(got.second.ranges[1].high, 4);
    EXPECT_EQ(got.second.ranges[2].low, 0) << "pairs beyond the count are not reported";
    // A count larger than the driver accepts is refused as a whole.
    set.count = 9;
    EXPECT_EQ(ctl(KEST_CTL_SET_MAC_FILTERING, set).first, 0);
    EXPECT_EQ(ctl(KEST_CTL_STOP_MAC_FILTERING).first, 1);
    // Reading still works with filtering stopped and reports no pairs.
    EXPECT_EQ(ctl(KEST_CTL_GET_MAC_FILTERING).second.count, 0u);
    EXPECT_EQ(ctl(6).first, 0);
}

TEST_F(Cmd, ChainingObsolescenceAndUpgradeability)
{
    // Routable range added behind the default one; both clients that appear still get addresses
    // from the default range.
    add_range(range(ip(10, 6, 0, 1), ip(10, 6, 0, 9), KEST_RANGE_ROUTABLE));
    uint32_t a1 = appear(1), a2 = appear(2);
    KestRegStr q = by_aip(a2);
    EXPECT_EQ(reg(KEST_CMD_IS_IP_UPGRADEABLE, q), 1) << "in an unroutable range";
    q = by_aip(a2);
    // One request sets one direction. The pair is linked by two requests, predecessor on entry 2
    // and successor on entry 1.
    q.predecessorAIP = a1;
    ASSERT_EQ(reg(KEST_CMD_LINK_ENTRY, q), 1);
    q = by_aip(a1);
    q.successorAIP = a2;
    ASSERT_EQ(reg(KEST_CMD_LINK_ENTRY, q), 1);
    EXPECT_EQ(entry(2)->predecessorAIP, a1);
    EXPECT_EQ(entry(1)->successorAIP, a2);

    // Planted on the newer entry. The command then has to follow its predecessor link to copy the
    // MAC to entry 1, so the links must be set first.
    mac_of(0xC0FFEE, entry(2)->authConcMAC);
    q = by_aip(a2);
    ASSERT_EQ(reg(KEST_CMD_REASSIGN_PRECEDING_AUTH_MACS, q), 1);
    EXPECT_EQ(memcmp(entry(1)->authConcMAC, entry(2)->authConcMAC, 6), 0);

    q = by_aip(a1);
    q.successorAIP = a2;
    // Marks the old entry as replaced. That alone makes it no longer upgradeable, though its
    // address hasn't changed.
    ASSERT_EQ(reg(KEST_CMD_OBSOLESCE, q), 1);
    EXPECT_TRUE(entry(1)->flags & KEST_FLAG_OBSOLETE);
    q = by_aip(a1);
    EXPECT_EQ(reg(KEST_CMD_IS_IP_UPGRADEABLE, q), 0) << "obsolete";

    // A routable address is not upgradeable.
    KestRegStr p = by_mac(3);
    // Placed by hand, since a client that merely appears gets an address from the default range
    // here.
    p.assignedIP = ip(10, 6, 0, 5);
    ASSERT_EQ(reg(KEST_CMD_SET_PERM_MAC, p), 1);
    q = by_aip(ip(10, 6, 0, 5));
    EXPECT_EQ(reg(KEST_CMD_IS_IP_UPGRADEABLE, q), 0);
}

TEST_F(Cmd, AssignFromParametersCreatesOrUpdates)
{
    KestRegStr q = by_mac(1);
    mac_of(0x111111, q.routerMAC);
    q.origIP = ip(172, 16, 0, 4);
    // The registered bit is sent on purpose to see it dropped: 0x100 is stored, but a registration
    // here would go past the register command.
    q.flags = KEST_FLAG_REGISTERED | 0x100;
    q.flags2 = 0x80;
    q.vlan = 33;
    q.vlanGroup = 2;
    q.authConcPort = 8;
    ASSERT_EQ(reg(KEST_CMD_ASSIGN_IP_FROM_PARAMS, q), 1);
    EXPECT_EQ(q.assignedIP, ip(10, 0, 0, 1));
    KestRegStr *e = entry(1);
    EXPECT_EQ(e->flags, 0x100u) << "registration is command 10's";
    EXPECT_EQ(e->flags2, 0x80u);
    EXPECT_EQ(e->vlan, 33);
    EXPECT_EQ(e->vlanGroup, 2);
    EXPECT_EQ(e->origIP, ip(172, 16, 0, 4));
    EXPECT_EQ(e->authConcPort, 8u);

    // Only flags3 is set. Zero fields count as not given, so the original address from the first
    // request survives.
    KestRegStr again = by_mac(1);
    again.flags3 = 0x2;
    ASSERT_EQ(reg(KEST_CMD_ASSIGN_IP_FROM_PARAMS, again), 1);
    EXPECT_EQ(again.assignedIP, ip(10, 0, 0, 1)) << "the same address for a known MAC";
    EXPECT_EQ(e->flags3, 0x2u);
    EXPECT_EQ(e->origIP, ip(172, 16, 0, 4)) << "absent parameters keep the entry's";
    EXPECT_EQ(d.table->nlive, 1u);
    // Without a MAC there is no client to create or find.
    KestRegStr none{};
    EXPECT_EQ(reg(KEST_CMD_ASSIGN_IP_FROM_PARAMS, none), 0);
}

} // namespace
