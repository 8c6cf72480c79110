// Driver operations: the driver's settings and status, health, MAC filtering and the
// cluster mastership.
#include "driver/ioctl_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace kest_ioctl;

// Sends a bare command, with no argument. The debug line goes out first, so the attempt shows even
// when the request fails.
int kestInitialize()
{
    debug_output("(kestInitialize)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_INITIALIZE));
}

int kestHalt()
{
    debug_output("(kestHalt)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_HALT));
}

int kestDump()
{
    debug_output("(kestDump)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_DUMP));
}

int kestSetNoCandidates()
{
    debug_output("(kestSetNoCandidates)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_SET_NO_CANDIDATES));
}

int kestClearNoCandidates()
{
    debug_output("(kestClearNoCandidates)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_CLEAR_NO_CANDIDATES));
}

// This call and the two after it send a bare command and, unlike those above, write no debug line.
int kestEnableARP() { return rc(kestExecIoctl(KEST_CMD_ENABLE_ARP)); }

int kestDisableARP() { return rc(kestExecIoctl(KEST_CMD_DISABLE_ARP)); }

int kestClearAllNIPs() { return rc(kestExecIoctl(KEST_CMD_CLEAR_ALL_NIPS)); }

// The mode arrives as text; s_atoi makes it the integer that send_int sends. This function sets no
// range of its own.
int kestSetExpiryMode(const char *mode)
{
    debug_output("(kestSetExpiryMode)", "START", "newMode=", mode, nullptr);
    return send_int(KEST_CMD_SET_EXPIRY_MODE, s_atoi(mode));
}

int kestSetDebugMode(const char *mode)
{
    debug_output("(kestSetDebugMode)", "START", "MODE=", mode, nullptr);
    return send_int(KEST_CMD_SET_DEBUG_MODE, s_atoi(mode));
}

int kestSetNoDynMACMode(const char *mode)
{
    debug_output("(kestSetNoDynMACMode)", "START", "MODE=", mode, nullptr);
    return send_int(KEST_CMD_SET_NO_DYN_MAC_MODE, s_atoi(mode));
}

int kestSetIPSECNATMode(const char *mode)
{
    return send_int(KEST_CMD_SET_IPSEC_NAT_MODE, s_atoi(mode));
}

int kestSetIPSECDebugMode(const char *mode)
{
    return send_int(KEST_CMD_SET_IPSEC_DEBUG, s_atoi(mode));
}

int kestSetUnregOnVLANChange(const char *value)
{
    debug_output("(kestSetUnregOnVLANChange)", "START", "unreg_on_vlan_change_str=", value,
                 nullptr);
    // Null ends the call with rc(0) before a request is made, so the setting is not touched.
    if (value == nullptr)
        return rc(0);
    return send_int(KEST_CMD_SET_UNREG_ON_VLAN_CHANGE, s_atoi(value));
}

int kestSetEmailsPerRegistration(const char *limit)
{
    debug_output("(kestSetEmailsPerRegistration)", "START", "email_limit_str=", limit, nullptr);
    if (limit == nullptr)
        return rc(0);
    return send_int(KEST_CMD_SET_EMAILS_PER_REG, s_atoi(limit));
}

// Takes a time as text and lets kestConvertTime turn it into the integer that is sent. The expiry,
// DHCP lease and grace setters below follow the same path and differ in the command; a plain
// s_atoi would skip that conversion.
int kestSetPurge(const char *time)
{
    debug_output("(kestSetPurge)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_PURGE_TIME, kestConvertTime(time));
}

int kestSetExpiry(const char *time)
{
    debug_output("(kestSetExpiry)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_EXPIRY_TIME, kestConvertTime(time));
}

int kestSetDefaultUnregisteredDHCPLease(const char *time)
{
    debug_output("(kestSetUnregisteredDHCPLease)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_UNREG_DHCP_LEASE, kestConvertTime(time));
}

int kestSetTODGrace(const char *time)
{
    debug_output("(kestSetTODGrace)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_TOD_GRACE, kestConvertTime(time));
}

int kestSetDefaultRegisteredDHCPLease(const char *time)
{
    debug_output("(kestSetRegisteredDHCPLease)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_REG_DHCP_LEASE, kestConvertTime(time));
}

int kestSetMaxRegUsers(unsigned limit)
{
    // The decimal text serves the debug line alone; the request carries the number itself.
    UDec text(limit);
    debug_output("(kestSetMaxRegUsers)", "START", "userlimit=", text.text, nullptr);
    return send_int(KEST_CMD_SET_MAX_REG_USERS, static_cast<int32_t>(limit));
}

// Goes out as an integer request with the value 0, not as a bare command like kestHalt.
int kestPurge()
{
    debug_output("(kestPurge)", "START", nullptr);
    return send_int(KEST_CMD_PURGE, 0);
}

int kestGetVersion()
{
    debug_output("(kestGetVersion)", "START", nullptr);
    int32_t version = 0;
    int result = kestExecIoctlInt(KEST_CMD_VERSION, &version);
    // The variable starts at 0, so 0 is taken as no version received and nothing is printed. The
    // caller learns from the result, not from the output, whether the request worked.
    if (version != 0)
        std::printf("%d\n", version);
    return rc(result);
}

namespace {
// The shared body of the integer getters. Null gives rc(0) here, where the structure getters below
// give rc(-1), so a caller cannot test both kinds for the same code.
int get_int(uint32_t cmd, int *out)
{
    if (out == nullptr)
        return rc(0);
    // The request fills a local that is copied out whatever the result. If a failed request leaves
    // it alone, the caller gets 0 and not its own old value, so the result must be checked before
    // the number is used.
    int32_t value = 0;
    int result = kestExecIoctlInt(cmd, &value);
    *out = value;
    return rc(result);
}
} // namespace

int kestGetNumUsers(int *out)
{
    debug_output("(kestGetNumUsers)", "START", nullptr);
    return get_int(KEST_CMD_GET_NUM_REG_USERS, out);
}

int kestGetMaxUsers(int *out)
{
    debug_output("(kestGetMaxUsers)", "START", nullptr);
    return get_int(KEST_CMD_GET_MAX_REG_USERS, out);
}

// Calls kestGetNumUsers, so one call leaves two debug lines. One line reaches standard output in
// either case, the number on result 1 or the error text, and a reader of that output must tell
// them apart.
int kestPrintNumUsers()
{
    debug_output("(kestPrintNumUsers)", "START", nullptr);
    int n = 0;
    int result = kestGetNumUsers(&n);
    if (result == 1)
        std::printf("%d\n", n);
    else
        std::printf("ERROR in kestPrintNumUsers().\n");
    return rc(result);
}

int kestPrintMaxUsers()
{
    debug_output("(kestPrintMaxUsers)", "START", nullptr);
    int n = 0;
    int result = kestGetMaxUsers(&n);
    if (result == 1)
        std::printf("%d\n", n);
    else
        std::printf("ERROR in kestPrintMaxUsers().\n");
    return rc(result);
}

int kestGetDriverState(int *out) { return get_int(KEST_CMD_DRIVER_STATE, out); }

// Uses the caller's structure for output alone: whatever it held is lost once the pointer is
// accepted.
int kestGetHealthStats(KestHealthStr *out)
{
    debug_output("(kestGetHealthStats)", "START", nullptr);
    if (out == nullptr)
        return rc(-1);
    // Cleared before the request, so a field the reply does not fill reads 0 and not leftover
    // memory.
    std::memset(out, 0, sizeof *out);
    return rc(kestExecIoctlHealthStr(KEST_CMD_HEALTH, out));
}

// Copies the list into a control block and sends that; the caller's list is not changed.
int kestSetMacFiltering(const KestMacFilterList *in)
{
    if (in == nullptr)
        return rc(-1);
    KestControlStr c{};
    // Copies the whole array whatever the count is, so both structures must keep ranges of the
    // same layout and size.
    std::memcpy(c.ranges, in->ranges, sizeof c.ranges);
    c.count = in->count;
    return rc(control(KEST_CTL_SET_MAC_FILTERING, c));
}

// The caller's list is left alone when the request fails, emptied when the reply claims too many
// ranges, and filled on success.
int kestGetMacFiltering(KestMacFilterList *out)
{
    if (out == nullptr)
        return rc(-1);
    KestControlStr c{};
    int result = control(KEST_CTL_GET_MAC_FILTERING, c);
    if (result != 1)
        return rc(result);
    *out = KestMacFilterList{};
    // The block holds 8 ranges; a reply claiming more is not a filter list we can
    // hold, so it is refused (out left empty) rather than cut to a partial list.
    if (c.count > KEST_MAC_FILTER_MAX)
        return rc(0);
    out->count = c.count;
    // The count is at most KEST_MAC_FILTER_MAX by now. With a count of 3, three ranges are copied
    // and the others keep the empty values set above.
    std::memcpy(out->ranges, c.ranges, c.count * sizeof c.ranges[0]);
    return rc(result);
}

// Nothing is put into the block, but control takes one with every command, so an empty one is
// passed.
int kestStopMacFiltering()
{
    KestControlStr c{};
    return rc(control(KEST_CTL_STOP_MAC_FILTERING, c));
}

int kestSetClusterMaster()
{
    KestControlStr c{};
    return rc(control(KEST_CTL_SET_CLUSTER_MASTER, c));
}

int kestUnsetClusterMaster()
{
    KestControlStr c{};
    return rc(control(KEST_CTL_UNSET_CLUSTER_MASTER, c));
}

// Writes the answer on result 1 alone. After any other result *out still holds what the caller had
// there, unlike the getters built on get_int.
int kestIsClusterMaster(unsigned *out)
{
    if (out == nullptr)
        return rc(-1);
    KestControlStr c{};
    int result = control(KEST_CTL_IS_CLUSTER_MASTER, c);
    if (result == 1)
        *out = c.clusterMaster;
    return rc(result);
}
