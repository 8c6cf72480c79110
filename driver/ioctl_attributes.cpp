// Driver operations: the attributes of an entry (flags, addresses, rooms, times, VLAN,
// traffic and counters).
#include "driver/ioctl_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace kest_ioctl;

namespace {

// The MAC-and-AIP key: either text may be absent, not both; checked before anything else.
bool have_key(const char *mac, const char *aip)
{
    if (mac == nullptr && aip == nullptr) {
        std::fputs("MAC or AIP parameter MUST be set.\n", stderr);
        return false;
    }
    return true;
}

void put_key(KestRegStr &r, const char *mac, const char *aip)
{
    if (mac != nullptr)
        mtob(mac, r.mac);
    if (aip != nullptr)
        r.assignedIP = dotted(aip);
}

enum class Word { Flags, Flags2, Flags3 };

// Shared path of the six flag operations: trace, check the key, check the mask, fill one flag
// word, send. A null tag switches both trace lines off. A refused call returns 0 without reaching
// the driver, and its trace then shows START with no END.
int flag_op(const char *tag, uint32_t cmd, Word word, bool refuseZero, const char *mac,
            const char *aip, int mask)
{
    if (tag != nullptr)
        debug_output(tag, "START", nullptr);
    if (!have_key(mac, aip))
        return rc(0);
    if (refuseZero && mask == 0) {
        std::fputs("flag parameter MUST not equal 0.\n", stderr);
        return rc(0);
    }
    KestRegStr r{};
    put_key(r, mac, aip);
    // The cast keeps the bit pattern, so a mask with the top bit set survives: -2147483648 becomes
    // 0x80000000.
    uint32_t bits = static_cast<uint32_t>(mask);
    switch (word) {
    case Word::Flags: r.flags = bits; break;
    case Word::Flags2: r.flags2 = bits; break;
    case Word::Flags3: r.flags3 = bits; break;
    }
    int result = kestExecIoctlRegStr(cmd, &r);
    if (tag != nullptr)
        debug_output(tag, "END", nullptr);
    return rc(result);
}

// A single value of an entry named by MAC and AIP; set fills the field from the text.
template <class Set>
int value_op(uint32_t cmd, const char *mac, const char *aip, const char *value, const char *missing,
             Set set)
{
    // The key is checked before the value, so a call lacking both reports the key. The setter runs
    // only after both checks, which is why it can use the text without a null test.
    if (!have_key(mac, aip))
        return rc(0);
    if (value == nullptr) {
        std::fputs(missing, stderr);
        return rc(0);
    }
    KestRegStr r{};
    put_key(r, mac, aip);
    set(r, value);
    return send_reg(cmd, r);
}

} // namespace

int kestSetFlag(const char *mac, const char *aip, int mask)
{
    return flag_op("(kestSetFlag)", KEST_CMD_SET_FLAG, Word::Flags, true, mac, aip, mask);
}

// Alone among the six flag operations, this one lets a mask of 0 through: the driver then receives
// the request with flags2 at 0.
int kestSetFlag2(const char *mac, const char *aip, int mask)
{
    return flag_op("(kestSetFlag2)", KEST_CMD_SET_FLAG2, Word::Flags2, false, mac, aip, mask);
}

int kestSetFlag3(const char *mac, const char *aip, int mask)
{
    return flag_op("(kestSetFlag3)", KEST_CMD_SET_FLAG3, Word::Flags3, true, mac, aip, mask);
}

int kestUnSetFlag(const char *mac, const char *aip, int mask)
{
    return flag_op(nullptr, KEST_CMD_CLEAR_FLAG, Word::Flags, true, mac, aip, mask);
}

int kestUnSetFlag2(const char *mac, const char *aip, int mask)
{
    return flag_op(nullptr, KEST_CMD_CLEAR_FLAG2, Word::Flags2, true, mac, aip, mask);
}

int kestUnSetFlag3(const char *mac, const char *aip, int mask)
{
    return flag_op(nullptr, KEST_CMD_CLEAR_FLAG3, Word::Flags3, true, mac, aip, mask);
}

int kestSetOIP(const char *mac, const char *aip, const char *ip)
{
    return value_op(KEST_CMD_SET_ORIG_IP, mac, aip, ip, "OIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.origIP = dotted(v); });
}

int kestSetIIP(const char *mac, const char *aip, const char *ip)
{
    return value_op(KEST_CMD_SET_INTERFACE_IP, mac, aip, ip, "NIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.interfaceIP = dotted(v); });
}

int kestSetNIP(const char *mac, const char *aip, const char *ip)
{
    return value_op(KEST_CMD_SET_NIP, mac, aip, ip, "NIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.nip = dotted(v); });
}

// strtol reads the leading decimal number and the cast keeps its low 8 bits: "7" gives 7, "300"
// gives 44 (300 - 256). A text with no leading number gives 0.
int kestSetNIPPRI(const char *mac, const char *aip, const char *priority)
{
    return value_op(
        KEST_CMD_SET_NIP_PRI, mac, aip, priority, "NIP not specified!\n",
        [](KestRegStr &r, const char *v) { r.nipPri = static_cast<uint8_t>(decimal(v)); });
}

int kestSetCurrPort(const char *mac, const char *aip, const char *port)
{
    return value_op(
        KEST_CMD_SET_CURR_PORT, mac, aip, port, "PORT not specified!\n",
        [](KestRegStr &r, const char *v) { r.currPort = static_cast<uint32_t>(decimal(v)); });
}

// Sends the expiry as a start and a length instead of an end time. With the clock at 1000 and an
// expiry of 4600, nipStart is 1000 and nipDuration 3600. An expiry equal to the clock passes and
// gives a duration of 0.
int kestSetNIPEXP(const char *mac, const char *aip, int64_t expiry)
{
    if (!have_key(mac, aip))
        return rc(0);
    // The driver keeps the NIP's time left in 32 bits: a time before now would wrap to
    // about 136 years, so it and one beyond the 32 bits are refused.
    int64_t now = kest::wall_seconds();
    if (expiry < now) {
        std::fputs("NIP expiry time is in the past: give a time from now on.\n", stderr);
        return rc(0);
    }
    // The check above has already ruled out a negative difference, and this comparison is made in
    // 64 bits, before the cast below narrows the value. A difference of exactly 4294967295 still
    // passes.
    if (expiry - now > int64_t(UINT32_MAX)) {
        std::fputs("NIP expiry time is too far ahead: at most 136 years from now.\n", stderr);
        return rc(0);
    }
    KestRegStr r{};
    put_key(r, mac, aip);
    // The same clock reading serves the checks and the record. Reading the clock again could make
    // the subtraction wrap if a second ticked over in between.
    r.nipStart = now;
    r.nipDuration = static_cast<uint32_t>(expiry - now);
    return send_reg(KEST_CMD_SET_NIP_EXPIRY, r);
}

int kestSetQID(const char *mac, const char *aip, uint16_t qid)
{
    KestRegStr r{};
    // The IP text is parsed only when the MAC text does not convert, so with a usable MAC
    // assignedIP stays 0. When neither converts, nothing is sent.
    if (!mtob(mac, r.mac) && !parse_dotted(aip, &r.assignedIP))
        return rc(0);
    r.qid = qid;
    return send_reg(KEST_CMD_SET_QID, r);
}

namespace {
void room_lines(const char *tag, const char *macip, const char *room, const char *port)
{
    debug_output(tag, "START", nullptr);
    debug_output(tag, "MACIP=", macip, nullptr);
    debug_output(tag, "ROOM=", room, nullptr);
    debug_output(tag, "PORT=", port, nullptr);
}

// Setting and unsetting the current room differ only in the command code. Room and port go into
// the current fields, not the original ones that kestSetRoom fills.
int curr_room(uint32_t cmd, const char *macip, const char *room, const char *port)
{
    room_lines("(kestSetCurrRoom)", macip, room, port);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_curr_room(r, room);
    r.currPort = static_cast<uint32_t>(s_atoi(port));
    return send_reg(cmd, r);
}
} // namespace

int kestSetRoom(const char *macip, const char *room, const char *port)
{
    room_lines("(kestSetRoom)", macip, room, port);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_orig_room(r, room);
    r.origPort = static_cast<uint32_t>(s_atoi(port));
    int result = kestExecIoctlRegStr(KEST_CMD_SET_ORIG_ROOM_PORT, &r);
    debug_output("(kestSetRoom)", "END", nullptr);
    return rc(result);
}

int kestSetCurrRoom(const char *macip, const char *room, const char *port)
{
    return curr_room(KEST_CMD_SET_CURR_ROOM_PORT, macip, room, port);
}

int kestUnSetCurrent(const char *macip, const char *room, const char *port)
{
    return curr_room(KEST_CMD_UNSET_CURRENT_IP, macip, room, port);
}

// kestMACIPrec fills the MAC or the assigned IP according to the text, so two calls on one record
// gather a MAC and an IP given in either order. The IP is then copied to origIP, and the record
// carries it in both address fields.
int kestAssignOrigIP(const char *first, const char *second)
{
    KestRegStr r{};
    kestMACIPrec(first, &r);
    kestMACIPrec(second, &r);
    r.origIP = r.assignedIP;
    return send_reg(KEST_CMD_ASSIGN_OIP, r);
}

// The number is stored as read: unlike kestSetNIPEXP, nothing here compares it with the clock, so
// a past time is sent on too.
int kestSetExpireTime(const char *macip, const char *time)
{
    debug_output("(kestSetExpireTime)", "START", nullptr);
    debug_output("(kestSetExpireTime)", "MACIP=", macip, nullptr);
    debug_output("(kestSetExpireTime)", "Reg_expire_time=", time, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    r.regExpires = static_cast<int64_t>(s_atoi(time));
    return send_reg(KEST_CMD_SET_REG_EXPIRY, r);
}

int kestSetFallbackVLANID(const char *macip, const char *vlan)
{
    debug_output("(kestSetFallbackVLANID)", "START", nullptr);
    debug_output("(kestSetFallbackVLANID)", "MAC=", macip, nullptr);
    debug_output("(kestSetFallbackVLANID)", "FALLBACK=", vlan, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    // Only the low 16 bits are kept, so 65537 would be sent as VLAN 1.
    r.vlan = static_cast<uint16_t>(s_atoui(vlan));
    int result = kestExecIoctlRegStr(KEST_CMD_SET_VLAN, &r);
    debug_output("(kestSetFallbackVLANID)", "END", nullptr);
    return rc(result);
}

// The record is both request and answer: the driver finds the entry by the key in it and fills in
// the rest. A non-null vlan is written whatever the result, so a caller must test the return value
// before using it.
int kestGetActualVlanId(const char *macip, unsigned *vlan)
{
    debug_output("(kestGetActualVlanId)", "START", nullptr);
    debug_output("(kestGetActualVlanId)", "MAC=", macip, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    int result = kestExecIoctlRegStr(KEST_CMD_LOOKUP, &r);
    if (vlan != nullptr)
        *vlan = r.vlan;
    debug_output("(kestGetActualVlanId)", "END", nullptr);
    return rc(result);
}

// All three output pointers are required. Both counts are cleared before the request, so a failed
// one leaves them at 0, while *vlan is written only after a nonzero result.
int kestGetBytes(const char *mac, uint64_t *bytesIn, uint64_t *bytesOut, unsigned *vlan)
{
    debug_output("(kestGetBytes)", "START", "MAC=", mac, nullptr);
    if (bytesIn == nullptr || bytesOut == nullptr || vlan == nullptr)
        return rc(0);
    *bytesIn = 0;
    *bytesOut = 0;
    KestRegStr r{};
    mtob(mac, r.mac);
    int result = kestExecIoctlRegStr(KEST_CMD_GET_BYTE_COUNTS, &r);
    if (result == 0)
        return rc(0);
    *bytesIn = r.bytesIn;
    *bytesOut = r.bytesOut;
    *vlan = r.vlan;
    debug_output("(kestGetBytes)", "END", nullptr);
    return rc(result);
}

int kestZeroBytes(const char *mac)
{
    debug_output("(kestZeroBytes)", "START", "MAC=", mac, nullptr);
    KestRegStr r{};
    mtob(mac, r.mac);
    int result = kestExecIoctlRegStr(KEST_CMD_ZERO_BYTE_COUNTS, &r);
    if (result != 0)
        debug_output("(kestZeroBytes)", "END", nullptr);
    return rc(result);
}

// Sets one counter and names it in counterIndex; the other stays 0 in the record. Index "1" with
// value "5" sends counterIndex 1 and counters {0, 5}.
int kestSetCounterElement(const char *macip, const char *index, const char *value)
{
    if (macip == nullptr || index == nullptr || value == nullptr)
        return rc(0);
    debug_output("(kestSetCounterElement)", "START", nullptr);
    debug_output("(kestSetCounterElement)", "MACIP=", macip, nullptr);
    debug_output("(kestSetCounterElement)", "counter=", index, nullptr);
    debug_output("(kestSetCounterElement)", "new_value_str=", value, nullptr);
    int i = s_atoi(index);
    // An entry has two counters; any other index names nothing and is refused here
    // rather than written outside the counter array.
    if (i != 0 && i != 1) {
        std::fprintf(stderr, "Invalid counter index (%s): the counter index must be 0 or 1.\n",
                     index);
        return rc(0);
    }
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    r.counterIndex = i;
    r.counters[i] = s_atoi(value);
    int result = kestExecIoctlRegStr(KEST_CMD_SET_COUNTER, &r);
    debug_output("(kestSetCounterElement)", "END", nullptr);
    return rc(result);
}

namespace {
// Sends both counter changes in one request; the verb serves only the messages. *refusedIndex is
// written only when the driver answers with something other than 1, so on success and on the early
// returns it keeps the caller's value.
int change_counters(const char *tag, uint32_t cmd, const char *verb, const char *macip,
                    const char *counters, int *refusedIndex)
{
    if (macip == nullptr || counters == nullptr || refusedIndex == nullptr)
        return rc(0);
    debug_output(tag, "START", nullptr);
    debug_output(tag, "MACIP=", macip, nullptr);
    debug_output(tag, "counters=", counters, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    const int32_t *values = kestUTIL_atocounter(counters);
    if (values == nullptr) {
        std::printf("Invalid counters array (%s) supplied\n", counters);
        return rc(0);
    }
    // A copy of the parsed values is kept because the driver answers in r itself. The failure
    // message can then quote what was sent, whatever r.counters holds by that time.
    int32_t sent[2];
    std::memcpy(sent, values, sizeof sent);
    std::memcpy(r.counters, sent, sizeof r.counters);
    int result = kestExecIoctlRegStr(cmd, &r);
    // On failure counterIndex tells which value was refused. If {3, -9} was sent and the index
    // comes back as 1, the message quotes sent[1], which is -9.
    if (result != 1) {
        int index = r.counterIndex;
        *refusedIndex = index;
        // Only 0 and 1 name a counter; 2, and any index a driver should never send,
        // leave the reason unknown.
        if (index == 0 || index == 1)
            std::printf("Failed to %s counters; value supplied for counter %d (%d) is invalid\n",
                        verb, index, sent[index]);
        else
            std::printf("Failed to %s counters - reason unknown\n", verb);
    }
    debug_output(tag, "END", nullptr);
    return rc(result);
}
} // namespace

int kestIncrementCounter(const char *macip, const char *counters, int *refusedIndex)
{
    return change_counters("(kestIncrementCounter)", KEST_CMD_INCREMENT_COUNTERS, "increment",
                           macip, counters, refusedIndex);
}

int kestDecrementCounter(const char *macip, const char *counters, int *refusedIndex)
{
    return change_counters("(kestDecrementCounter)", KEST_CMD_DECREMENT_COUNTERS, "decrement",
                           macip, counters, refusedIndex);
}
