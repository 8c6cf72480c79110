// Driver operations: address ranges, VLAN roaming groups, range filtering and blocked
// MACs.
#include "driver/ioctl_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace kest_ioctl;

// Turns a null filter away with rc(-1) before any request goes out; otherwise the ioctl's result
// reaches the caller through rc. The other calls here that take a structure or a binary MAC keep
// the same rule.
int kestRangeFiltering(KestRangeFilterStr *filter)
{
    if (filter == nullptr)
        return rc(-1);
    return rc(kestExecIoctlRangeFiltering(KEST_CMD_RANGE_FILTERING, filter));
}

int kestGetNumFilteredRanges(int *count)
{
    if (count == nullptr)
        return rc(-1);
    return rc(kestExecIoctlInt(KEST_CMD_NUM_FILTERED_RANGES, count));
}

int kestDoRangeLeaseTimeOp(KestRangeLeaseTimeStr *op)
{
    if (op == nullptr)
        return rc(-1);
    return rc(kestExecIoctlRangeLeaseTime(KEST_CMD_RANGE_LEASE_TIME, op));
}

int kestVLANRoamingGroups(KestVlanRoamingGroupOpStr *op)
{
    if (op == nullptr)
        return rc(-1);
    return rc(kestExecIoctlVLANRoamingGroups(KEST_CMD_VLAN_ROAMING_GROUPS, op));
}

int kestBlockMAC(const uint8_t *mac)
{
    if (mac == nullptr)
        return rc(-1);
    return rc(kestExecIoctlBinMAC(KEST_CMD_BLOCK_MAC, mac));
}

int kestUnblockMAC(const uint8_t *mac)
{
    if (mac == nullptr)
        return rc(-1);
    return rc(kestExecIoctlBinMAC(KEST_CMD_UNBLOCK_MAC, mac));
}

int kestUnblockAllMACs() { return rc(kestExecIoctl(KEST_CMD_UNBLOCK_ALL_MACS)); }

// Asks for the number of blocked MACs first and then for one MAC at a time, by index from 0 to
// count - 1, printing one per line. If the count request does not give 1, nothing is printed and
// its result is returned.
int kestShowBlockedMACs()
{
    int32_t count = 0;
    int result = kestExecIoctlInt(KEST_CMD_NUM_BLOCKED_MACS, &count);
    if (result != 1)
        return rc(result);
    for (int32_t i = 0; i < count; i++) {
        // Built afresh in each round, so that nothing of the previous reply is left in it: the
        // index goes in and the MAC comes back in the same structure.
        KestBlockedMACStr b{};
        b.index = static_cast<uint32_t>(i);
        result = kestExecIoctlMACAndIndex(KEST_CMD_BLOCKED_MAC_BY_INDEX, &b);
        if (result == 1)
            std::printf("%s\n", kest_btom(b.mac));
    }
    return rc(result);
}

// Sends a KestRegStr in which just the address and the group are set, so the address alone names
// the entry.
int kestSetVLANRoamingGroupID(const char *aip, uint16_t groupId)
{
    if (aip == nullptr)
        return rc(-1);
    KestRegStr r{};
    r.assignedIP = dotted(aip);
    r.vlanGroup = groupId;
    return send_reg(KEST_CMD_SET_VLAN_ROAMING_GROUP, r);
}

// Both ends must parse before a request is made. Text that does not parse gives rc(0), not the
// rc(-1) that the calls above use for null.
int kestSetRangeVLANID(const char *start, const char *end, int vlan)
{
    KestAddrRangeStr a{};
    if (!parse_dotted(start, &a.start) || !parse_dotted(end, &a.end))
        return rc(0);
    a.vlan = static_cast<uint32_t>(vlan);
    return rc(kestExecIoctlAddrRangeStr(KEST_CMD_SET_RANGE_VLAN, &a));
}

// Works like kestSetRangeVLANID, with the MAC in routerMAC instead of a VLAN. The three arguments
// are put in the debug output before they are parsed, so a refused call can be traced to its text.
int kestSetAddrRangeMAC(const char *start, const char *end, const char *mac)
{
    debug_output("(kestSetAddrRangeMAC)", "START", nullptr);
    debug_output("(kestSetAddrRangeMAC)", "start_ip=", start, nullptr);
    debug_output("(kestSetAddrRangeMAC)", "end_ip=", end, nullptr);
    debug_output("(kestSetAddrRangeMAC)", "newmac=", mac, nullptr);
    KestAddrRangeStr a{};
    if (!parse_dotted(start, &a.start) || !parse_dotted(end, &a.end)) {
        debug_output("(kestSetAddrRangeMAC)", "Unable to convert IP addresses", nullptr);
        return rc(0);
    }
    mtob(mac, a.routerMAC);
    return rc(kestExecIoctlAddrRangeStr(KEST_CMD_SET_RANGE_RELAY_MAC, &a));
}
