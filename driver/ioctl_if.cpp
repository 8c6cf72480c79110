// Every driver operation of the access layer. Each builds a zeroed request record,
// issues its driver command through libkest, interprets the result and stores it in
// g_RC before it returns (the few exceptions say so in driver.h).
#include "driver/driver.h"

#include <syslog.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

uint32_t g_RC = 0;

namespace {

// Every operation leaves through here: the result becomes the process's last result.
int rc(int result) {
    g_RC = static_cast<uint32_t>(result);
    return result;
}

// The standard dotted-quad parser: a host-order address, 255.255.255.255 for a text that
// does not parse (and for a missing one, which the callers rule out first).
uint32_t dotted(const char *text) {
    uint32_t ip = 0xFFFFFFFFu;
    (void)kest::parse_ipv4(text, &ip, kest::IpText::Standard); // a failure keeps the all-ones address
    return ip;
}

// The same parser where a failed conversion must be told from 255.255.255.255.
bool parse_dotted(const char *text, uint32_t *out) {
    return kest::parse_ipv4(text, out, kest::IpText::Standard) == 1;
}

// Unsigned decimal text for the debug lines (itoa covers int only).
struct UDec {
    char text[24];
    explicit UDec(unsigned long long v) {
        auto r = std::to_chars(text, text + sizeof text - 1, v);
        *r.ptr = '\0';
    }
};

// Decimal strtol of an optional text: 0 when absent.
long decimal(const char *text) { return text == nullptr ? 0 : std::strtol(text, nullptr, 10); }

// "standard..." gives the standard service bit, "premium..." the premium one; anything
// else (null included) none.
uint32_t service_bit(const char *type) {
    if (type == nullptr)
        return 0;
    if (std::strncmp(type, "standard", 8) == 0)
        return KEST_FLAG_STANDARD;
    if (std::strncmp(type, "premium", 7) == 0)
        return KEST_FLAG_PREMIUM;
    return 0;
}

void set_orig_room(KestRegStr &r, const char *room) {
    n_strncpy(r.origRoom, room, KEST_ORIG_ROOM_MAX + 1);
}

void set_curr_room(KestRegStr &r, const char *room) {
    n_strncpy(r.currRoom, room, KEST_CURR_ROOM_MAX + 1);
}

int send_int(uint32_t cmd, int32_t value) { return rc(kestExecIoctlInt(cmd, &value)); }

int send_reg(uint32_t cmd, KestRegStr &r) { return rc(kestExecIoctlRegStr(cmd, &r)); }

// A request keyed by one MAC-or-IP text.
int send_keyed(uint32_t cmd, const char *macip) {
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    return send_reg(cmd, r);
}

int control(uint32_t operation, KestControlStr &c) {
    c.operation = operation;
    return kestExecIoctlVoid(KEST_CMD_CONTROL, &c);
}

} // namespace

// ===================================================== driver settings and status

int kestInitialize() {
    debug_output("(kestInitialize)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_INITIALIZE));
}

int kestHalt() {
    debug_output("(kestHalt)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_HALT));
}

int kestDump() {
    debug_output("(kestDump)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_DUMP));
}

int kestSetNoCandidates() {
    debug_output("(kestSetNoCandidates)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_SET_NO_CANDIDATES));
}

int kestClearNoCandidates() {
    debug_output("(kestClearNoCandidates)", "START", nullptr);
    return rc(kestExecIoctl(KEST_CMD_CLEAR_NO_CANDIDATES));
}

int kestEnableARP() { return rc(kestExecIoctl(KEST_CMD_ENABLE_ARP)); }

int kestDisableARP() { return rc(kestExecIoctl(KEST_CMD_DISABLE_ARP)); }

int kestClearAllNIPs() { return rc(kestExecIoctl(KEST_CMD_CLEAR_ALL_NIPS)); }

int kestSetExpiryMode(const char *mode) {
    debug_output("(kestSetExpiryMode)", "START", "newMode=", mode, nullptr);
    return send_int(KEST_CMD_SET_EXPIRY_MODE, s_atoi(mode));
}

int kestSetDebugMode(const char *mode) {
    debug_output("(kestSetDebugMode)", "START", "MODE=", mode, nullptr);
    return send_int(KEST_CMD_SET_DEBUG_MODE, s_atoi(mode));
}

int kestSetNoDynMACMode(const char *mode) {
    debug_output("(kestSetNoDynMACMode)", "START", "MODE=", mode, nullptr);
    return send_int(KEST_CMD_SET_NO_DYN_MAC_MODE, s_atoi(mode));
}

int kestSetIPSECNATMode(const char *mode) {
    return send_int(KEST_CMD_SET_IPSEC_NAT_MODE, s_atoi(mode));
}

int kestSetIPSECDebugMode(const char *mode) {
    return send_int(KEST_CMD_SET_IPSEC_DEBUG, s_atoi(mode));
}

int kestSetUnregOnVLANChange(const char *value) {
    debug_output("(kestSetUnregOnVLANChange)", "START", "unreg_on_vlan_change_str=", value,
                 nullptr);
    if (value == nullptr)
        return rc(0);
    return send_int(KEST_CMD_SET_UNREG_ON_VLAN_CHANGE, s_atoi(value));
}

int kestSetEmailsPerRegistration(const char *limit) {
    debug_output("(kestSetEmailsPerRegistration)", "START", "email_limit_str=", limit, nullptr);
    if (limit == nullptr)
        return rc(0);
    return send_int(KEST_CMD_SET_EMAILS_PER_REG, s_atoi(limit));
}

int kestSetPurge(const char *time) {
    debug_output("(kestSetPurge)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_PURGE_TIME, kestConvertTime(time));
}

int kestSetExpiry(const char *time) {
    debug_output("(kestSetExpiry)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_EXPIRY_TIME, kestConvertTime(time));
}

int kestSetDefaultUnregisteredDHCPLease(const char *time) {
    debug_output("(kestSetUnregisteredDHCPLease)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_UNREG_DHCP_LEASE, kestConvertTime(time));
}

int kestSetTODGrace(const char *time) {
    debug_output("(kestSetTODGrace)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_TOD_GRACE, kestConvertTime(time));
}

int kestSetDefaultRegisteredDHCPLease(const char *time) {
    debug_output("(kestSetRegisteredDHCPLease)", "START", "newTime=", time, nullptr);
    return send_int(KEST_CMD_SET_REG_DHCP_LEASE, kestConvertTime(time));
}

int kestSetMaxRegUsers(unsigned limit) {
    UDec text(limit);
    debug_output("(kestSetMaxRegUsers)", "START", "userlimit=", text.text, nullptr);
    return send_int(KEST_CMD_SET_MAX_REG_USERS, static_cast<int32_t>(limit));
}

int kestPurge() {
    debug_output("(kestPurge)", "START", nullptr);
    return send_int(KEST_CMD_PURGE, 0);
}

int kestGetVersion() {
    debug_output("(kestGetVersion)", "START", nullptr);
    int32_t version = 0;
    int result = kestExecIoctlInt(KEST_CMD_VERSION, &version);
    if (version != 0)
        std::printf("%d\n", version);
    return rc(result);
}

namespace {
int get_int(uint32_t cmd, int *out) {
    if (out == nullptr)
        return rc(0);
    int32_t value = 0;
    int result = kestExecIoctlInt(cmd, &value);
    *out = value;
    return rc(result);
}
} // namespace

int kestGetNumUsers(int *out) {
    debug_output("(kestGetNumUsers)", "START", nullptr);
    return get_int(KEST_CMD_GET_NUM_REG_USERS, out);
}

int kestGetMaxUsers(int *out) {
    debug_output("(kestGetMaxUsers)", "START", nullptr);
    return get_int(KEST_CMD_GET_MAX_REG_USERS, out);
}

int kestPrintNumUsers() {
    debug_output("(kestPrintNumUsers)", "START", nullptr);
    int n = 0;
    int result = kestGetNumUsers(&n);
    if (result == 1)
        std::printf("%d\n", n);
    else
        std::printf("ERROR in kestPrintNumUsers().\n");
    return rc(result);
}

int kestPrintMaxUsers() {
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

int kestGetHealthStats(KestHealthStr *out) {
    debug_output("(kestGetHealthStats)", "START", nullptr);
    if (out == nullptr)
        return rc(-1);
    std::memset(out, 0, sizeof *out);
    return rc(kestExecIoctlHealthStr(KEST_CMD_HEALTH, out));
}

int kestSetMacFiltering(const KestMacFilterList *in) {
    if (in == nullptr)
        return rc(-1);
    KestControlStr c{};
    std::memcpy(c.ranges, in->ranges, sizeof c.ranges);
    c.count = in->count;
    return rc(control(KEST_CTL_SET_MAC_FILTERING, c));
}

int kestGetMacFiltering(KestMacFilterList *out) {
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
    std::memcpy(out->ranges, c.ranges, c.count * sizeof c.ranges[0]);
    return rc(result);
}

int kestStopMacFiltering() {
    KestControlStr c{};
    return rc(control(KEST_CTL_STOP_MAC_FILTERING, c));
}

int kestSetClusterMaster() {
    KestControlStr c{};
    return rc(control(KEST_CTL_SET_CLUSTER_MASTER, c));
}

int kestUnsetClusterMaster() {
    KestControlStr c{};
    return rc(control(KEST_CTL_UNSET_CLUSTER_MASTER, c));
}

int kestIsClusterMaster(unsigned *out) {
    if (out == nullptr)
        return rc(-1);
    KestControlStr c{};
    int result = control(KEST_CTL_IS_CLUSTER_MASTER, c);
    if (result == 1)
        *out = c.clusterMaster;
    return rc(result);
}

void kestOutputSNMPCode(int code) {
    switch (code) {
    case 1: std::printf("SNMP Return Code = SUCCESS\n"); break;
    case 2: std::printf("SNMP Return Code = FAILED\n"); break;
    case 3: std::printf("SNMP Return Code = INTERNAL ERROR\n"); break;
    case 4: std::printf("SNMP Return Code = NETWORK ERROR\n"); break;
    case 5: std::printf("SNMP Return Code = END OF RESULTS\n"); break;
    case 6: std::printf("SNMP Return Code = PARAMETER ERROR\n"); break;
    case 7: std::printf("SNMP Return Code = REQUEST NOT NECESSARY\n"); break;
    default: std::printf("Invalid SNMP Return Code (%d)\n", code); break;
    }
}

void OutputRegStr(KestRegStr entry) {
    char ip[16];
    char t[32];
    // A record the driver filled need not carry a terminator inside its room fields.
    std::printf("\n\n");
    std::printf("ORIG_ROOM = <%.*s>\n", static_cast<int>(strnlen(entry.origRoom, sizeof entry.origRoom)),
                entry.origRoom);
    std::printf("ORIG_PORT = %u\n", entry.origPort);
    std::printf("CURR_ROOM = <%.*s>\n", static_cast<int>(strnlen(entry.currRoom, sizeof entry.currRoom)),
                entry.currRoom);
    std::printf("CURR_PORT = %u\n", entry.currPort);
    std::printf("MAC = %02x:%02x:%02x:%02x:%02x:%02x\n", entry.mac[0], entry.mac[1], entry.mac[2],
                entry.mac[3], entry.mac[4], entry.mac[5]);
    std::printf("ORIG_IP = %s\n", ipconvert(entry.origIP, ip));
    std::printf("ASSIGNED_IP = %s\n", ipconvert(entry.assignedIP, ip));
    std::printf("FLAGS = %u\n", entry.flags);
    const struct {
        const char *label;
        int64_t when;
    } times[] = {{"CREATED", entry.created},
                 {"REGISTERED_AT", entry.registered},
                 {"REG_EXPIRES", entry.regExpires},
                 {"ENTRY EXPIRES", entry.entryExpires},
                 {"LAST USED", entry.lastUsed}};
    for (const auto &tm : times) {
        time_t when = static_cast<time_t>(tm.when);
        std::printf("%s = %s\n", tm.label, tconvert(&when, t));
    }
    std::printf("FALLBACK VLAN ID = %u\n", static_cast<unsigned>(entry.vlan));
    std::printf("\n\n");
}

// ================================================ registration entry lifecycle

int kestRegister(char **macip, const char *room, const char *port, uint16_t vlanGroup,
                 const char *type) {
    if (macip == nullptr || *macip == nullptr)
        return rc(0);
    KestRegStr r{};
    kestMACIPrec(*macip, &r);
    set_orig_room(r, room);
    r.origPort = s_atoui(port);
    r.vlanGroup = vlanGroup;
    r.flags = KEST_FLAG_REGISTERED | service_bit(type);

    // The driver keeps registration times in local time: hand it the zone's standard
    // offset (one hour less for a zone with daylight-saving rules) before every
    // registration. Its answer does not stop the registration.
    int32_t offset = kest::driver_zone_word();
    (void)kestExecIoctlInt(KEST_CMD_SET_TZ_OFFSET, &offset);

    int result = kestExecIoctlRegStr(KEST_CMD_REGISTER, &r);
    if (result == 1) {
        char ip[16];
        ipconvert(r.assignedIP, ip);
        std::memcpy(*macip, ip, std::strlen(ip) + 1);
        debug_output("(kestRegister)", "END", nullptr);
        return rc(1);
    }
    std::printf("ERROR: Registering the client\n\n");
    return rc(result);
}

int kestUnRegister(char **macip, const char *room, const char *port) {
    if (macip == nullptr || *macip == nullptr)
        return rc(0);
    KestRegStr entry{};
    kestMACIPrec(*macip, &entry);
    if (kestExecIoctlRegStr(KEST_CMD_LOOKUP, &entry) != 1) {
        std::printf("ERROR: Looking up the assigned IP\n\n");
        return rc(0);
    }
    const char *service;
    if (entry.flags & KEST_FLAG_STANDARD)
        service = "standard";
    else if (entry.flags & KEST_FLAG_PREMIUM)
        service = "premium";
    else if ((entry.flags & KEST_FLAG_REGISTERED) == 0)
        return rc(1); // not registered: nothing to undo
    else
        service = "";

    KestRegStr r{};
    kestMACIPrec(*macip, &r);
    set_orig_room(r, room);
    r.origPort = s_atoui(port);
    r.flags = service_bit(service);
    int result = kestExecIoctlRegStr(KEST_CMD_UNREGISTER, &r);
    if (result == 1) {
        debug_output("(kestUnRegister)", "END", nullptr);
        return rc(1);
    }
    std::printf("ERROR: Unregistering the client\n\n");
    return rc(result);
}

namespace {
int netlink_event(uint32_t cmd, const char *mac, const char *aip, uint32_t flags,
                  const char *error) {
    KestRegStr r{};
    uint32_t ip = 0;
    if (parse_dotted(aip, &ip))
        r.assignedIP = ip;
    mtob(mac, r.mac);
    r.flags = flags;
    int result = kestExecIoctlRegStr(cmd, &r);
    if (result != 1)
        std::fputs(error, stdout);
    return rc(result);
}

const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }
} // namespace

int kestGenRegNL(const char *mac, const char *aip, const char *type) {
    return netlink_event(KEST_CMD_GEN_REG_NL, mac, aip, KEST_FLAG_REGISTERED | service_bit(type),
                         "ERROR: Generating REG netlink event\n\n");
}

int kestGenUnregNL(const char *mac, const char *aip) {
    return netlink_event(KEST_CMD_GEN_UNREG_NL, mac, aip, 0,
                         "ERROR: Generating UNREG netlink event\n\n");
}

int kestAssignIPFromParamsWithRoaming(uint32_t *assignedIP, const char *mac,
                                      const char *routerMAC, const char *raiMAC,
                                      const char *origIP, const char *flags,
                                      const char *flags2, const char *flags3,
                                      const char *vlan, const char *vlanGroup,
                                      const char *authAssignedIP, const char *authFramedIP,
                                      const char *authConcMAC, const char *authConcIP,
                                      const char *authConcPort) {
    kest_syslog(LOG_DEBUG,
                "kestrdi: kestAssignIPFromParamsWithRoaming() Received Params MAC %s RouterMAC %s "
                "RAIMAC %s OIP %s Flags %s Flags2 %s Flags3 %s VLAN %s VLANGroup %s "
                "AuthAssignedIP %s AuthFramedIP %s AuthConcMAC %s AuthConcIP %s AuthConcPort %s",
                or_null(mac), or_null(routerMAC), or_null(raiMAC), or_null(origIP),
                or_null(flags), or_null(flags2), or_null(flags3), or_null(vlan),
                or_null(vlanGroup), or_null(authAssignedIP), or_null(authFramedIP),
                or_null(authConcMAC), or_null(authConcIP), or_null(authConcPort));
    KestRegStr r{};
    kestUTIL_mtob(mac, r.mac);
    kestUTIL_mtob(routerMAC, r.routerMAC);
    kestUTIL_mtob(raiMAC, r.raiMAC);
    kestUTIL_mtob(authConcMAC, r.authConcMAC);
    r.origIP = kestUTIL_inet_addr(origIP);
    r.authAIP = kestUTIL_inet_addr(authAssignedIP);
    r.authFIP = kestUTIL_inet_addr(authFramedIP);
    r.authConcIP = kestUTIL_inet_addr(authConcIP);
    r.flags = static_cast<uint32_t>(decimal(flags));
    r.flags2 = static_cast<uint32_t>(decimal(flags2));
    r.flags3 = static_cast<uint32_t>(decimal(flags3));
    r.authConcPort = static_cast<uint32_t>(decimal(authConcPort));
    r.vlan = static_cast<uint16_t>(decimal(vlan));
    r.vlanGroup = static_cast<uint16_t>(decimal(vlanGroup));
    int result = kestExecIoctlRegStr(KEST_CMD_ASSIGN_IP_FROM_PARAMS, &r);
    if (assignedIP != nullptr)
        *assignedIP = result == 1 ? r.assignedIP : 0;
    return rc(result);
}

int kestDeleteAssignedIP(const char *macip, const char *room) {
    debug_output("(kestDeleteAssignedIP)", "START", "MACIP=", macip, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_orig_room(r, room);
    return send_reg(KEST_CMD_DELETE, r);
}

namespace {
int block(const char *tag, uint32_t cmd, const char *macip, const char *room, const char *port) {
    debug_output(tag, "START", nullptr);
    debug_output(tag, "MACIP=", macip, nullptr);
    debug_output(tag, "ROOM=", room, nullptr);
    debug_output(tag, "PORT=", port, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_orig_room(r, room);
    r.origPort = static_cast<uint32_t>(s_atoi(port));
    return send_reg(cmd, r);
}

int perm(const char *tag, uint32_t cmd, const char *macip, const char *room) {
    debug_output(tag, "START", nullptr);
    debug_output(tag, "MACIP=", macip, nullptr);
    debug_output(tag, "ROOM=", room, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    // An IP key also names the original IP; a MAC key leaves both addresses 0.
    r.origIP = r.assignedIP;
    return send_reg(cmd, r);
}
} // namespace

int kestBlock(const char *macip, const char *room, const char *port) {
    return block("(kestBlock)", KEST_CMD_BLOCK, macip, room, port);
}

int kestUnBlock(const char *macip, const char *room, const char *port) {
    return block("(kestUnBlock)", KEST_CMD_UNBLOCK, macip, room, port);
}

int kestSetPerm(const char *macip, const char *room) {
    return perm("(kestSetPerm)", KEST_CMD_SET_PERM, macip, room);
}

int kestUnSetPerm(const char *macip, const char *room) {
    return perm("(kestUnSetPerm)", KEST_CMD_UNSET_PERM, macip, room);
}

int kestSetPermMAC(const char *mac, const char *aip) {
    debug_output("(kestSetPerm)", "START", nullptr);
    debug_output("(kestSetPerm)", "MAC=", mac, nullptr);
    debug_output("(kestSetPerm)", "aIP=", aip, nullptr);
    KestRegStr r{};
    if (!mtob(mac, r.mac) || !parse_dotted(aip, &r.assignedIP))
        return rc(0);
    return send_reg(KEST_CMD_SET_PERM_MAC, r);
}

int kestResetCandidateCounter(const char *macip) {
    debug_output("(kestResetCandidateCounter)", "START", "MACIP=", macip, nullptr);
    return send_keyed(KEST_CMD_RESET_CANDIDATE_COUNTER, macip);
}

int kestGetStatus(const char *macip, const char *mask) {
    debug_output("(kestGetStatus)", "START", "MACIP=", macip, "MASK=", mask, nullptr);
    uint32_t want = static_cast<uint32_t>(s_atoi(mask));
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    if (kestExecIoctlRegStr(KEST_CMD_GET_STATUS, &r) == 0)
        return rc(0);
    UDec flags(r.flags);
    debug_output("(kestGetStatus)", "MASK", mask, "==", flags.text, nullptr);
    return rc((want & r.flags) == want ? 1 : 0);
}

int kestGetAssFromMAC(const char *mac) {
    debug_output("(kestGetAssignedFromMAC)", "START", "MAC=", mac, nullptr);
    KestRegStr r{};
    mtob(mac, r.mac);
    int result = kestExecIoctlRegStr(KEST_CMD_GET_ASS_FROM_MAC, &r);
    if (result != 0) {
        char ip[32];
        ipconvert(r.assignedIP, ip);
        std::printf("%s\n", ip);
        debug_output("(kestGetAssignedFromMAC)", "END", "AIP=", ip, nullptr);
    }
    return rc(result);
}

int kestGetAssFromMACAndActuallyReturnIt(uint32_t *aip, const char *mac) {
    if (aip == nullptr || mac == nullptr)
        return rc(0);
    debug_output("(kestGetAssFromMACAndActuallyReturnIt)", "START", "MAC=", mac, nullptr);
    KestRegStr r{};
    mtob(mac, r.mac);
    if (kestExecIoctlRegStr(KEST_CMD_GET_ASS_FROM_MAC, &r) == 0)
        return rc(0);
    *aip = r.assignedIP;
    return rc(1);
}

int kestGetPairFromAss(const char *aip, char *macOut) {
    debug_output("(kestGetPairFromAssigned)", "START", "AIP=", aip, nullptr);
    KestRegStr r{};
    if (!parse_dotted(aip, &r.assignedIP))
        return rc(non_fatal("(kestGetPairFromAssigned) error converting IP", 0));
    if (macOut == nullptr)
        return rc(0);
    int result = kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &r);
    if (result == 0)
        return rc(0);
    btom(r.mac, macOut);
    char oip[16];
    debug_output("(kestGetPairFromAssigned)", "MAC=", macOut, "oIP=", ipconvert(r.origIP, oip),
                 nullptr);
    return rc(result);
}

int kestGetFlagFromAss(const char *aip, uint32_t *flags) {
    debug_output("(kestGetFlagFromAss)", "START", "AIP=", aip, nullptr);
    KestRegStr r{};
    if (!parse_dotted(aip, &r.assignedIP))
        return rc(non_fatal("(kestGetFlagFromAss) error converting IP", 0));
    if (flags == nullptr)
        return rc(0);
    int result = kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &r);
    if (result == 0)
        return rc(0);
    *flags = r.flags;
    UDec text(r.flags);
    debug_output("(kestGetFlagFromAss)", "flag=", text.text, nullptr);
    return rc(result);
}

int kestGetRegistrationEntry(const char *macip, KestRegStr *entry) {
    if (entry == nullptr)
        return rc(-1);
    std::memset(entry, 0, sizeof *entry);
    kestMACIPrec(macip, entry);
    return rc(kestExecIoctlRegStr(KEST_CMD_GET_REGISTRATION_ENTRY, entry));
}

int kestIsIPUpgradeable(uint32_t aip) {
    KestRegStr r{};
    r.assignedIP = aip;
    return send_reg(KEST_CMD_IS_IP_UPGRADEABLE, r);
}

int kestDumpSNMPData(const char *macip, KestSwitchDataStr *switchData) {
    debug_output("(kestDumpSNMPData)", "START", nullptr);
    debug_output("(kestDumpSNMPData)", "MACIP=", macip, nullptr);
    if (switchData == nullptr)
        return rc(-1);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    if (kestExecIoctlRegStr(KEST_CMD_LOOKUP, &r) != 1) {
        std::printf("ERROR: Looking up the Client\n\n");
        return rc(0);
    }
    char mac[18];
    btom(r.mac, mac);
    int resolved = kestResolveMacComplete(mac, r.vlan, switchData);
    if (resolved != 1) {
        std::printf("ERROR:  Resolving the MAC with SNMP\n\n");
        return rc(resolved);
    }
    if (switchData->status == KEST_SNMP_SUCCESS) {
        debug_output("(kestDumpSNMPData)", "END", nullptr);
        return rc(1);
    }
    std::printf("ERROR:  Resolving the MAC with SNMP\n");
    kestOutputSNMPCode(switchData->status);
    return rc(0);
}

int kestReassignIP(const char *macip) {
    debug_output("(kestReassignIP)", "START", "MACIP=", macip, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    int result = kestExecIoctlRegStr(KEST_CMD_REASSIGN_IP, &r);
    char ip[16];
    std::printf("%s\n", ipconvert(r.assignedIP, ip));
    return rc(result);
}

int kestReassignMAC(const char *oldMAC, const char *newMAC, const char *aip) {
    KestMACPairStr p{};
    mtob(oldMAC, p.oldMAC);
    mtob(newMAC, p.newMAC);
    if (aip != nullptr)
        p.assignedIP = dotted(aip);
    return rc(kestExecIoctlMACPairStr(KEST_CMD_REASSIGN_MAC, &p));
}

int kestReassignPrecedingAuthMACS(const char *aip) {
    if (aip == nullptr)
        return rc(0);
    KestRegStr r{};
    r.assignedIP = kestUTIL_inet_addr(aip);
    return send_reg(KEST_CMD_REASSIGN_PRECEDING_AUTH_MACS, r);
}

int kestLinkEntry(const char *aip, const char *predecessorAIP, const char *successorAIP) {
    if (aip == nullptr)
        return rc(0);
    KestRegStr r{};
    r.assignedIP = kestUTIL_inet_addr(aip);
    if (predecessorAIP != nullptr)
        r.predecessorAIP = kestUTIL_inet_addr(predecessorAIP);
    if (successorAIP != nullptr)
        r.successorAIP = kestUTIL_inet_addr(successorAIP);
    return send_reg(KEST_CMD_LINK_ENTRY, r);
}

int kestObsolesce(const char *aip, const char *successorAIP) {
    if (aip == nullptr || successorAIP == nullptr)
        return rc(0);
    KestRegStr r{};
    r.assignedIP = kestUTIL_inet_addr(aip);
    r.successorAIP = kestUTIL_inet_addr(successorAIP);
    return send_reg(KEST_CMD_OBSOLESCE, r);
}

namespace {
// The range-type words of a reservation, compared whole and case-sensitively.
uint32_t range_type(const char *word) {
    if (std::strcmp(word, "routable") == 0)
        return KEST_RANGE_ROUTABLE;
    if (std::strcmp(word, "maintenance") == 0)
        return KEST_RANGE_MAINTENANCE;
    if (std::strcmp(word, "auth") == 0)
        return KEST_RANGE_AUTH;
    return KEST_RANGE_UNROUTABLE; // "unroutable" and every other word
}
} // namespace

int kestReserveIP(const char *mac, const char *rangeStart, const char *rangeType, char *out) {
    if (mac == nullptr || rangeStart == nullptr || rangeType == nullptr)
        return rc(0);
    KestReservationStr q{};
    mtob(mac, q.mac);
    uint32_t start = 0;
    if (parse_dotted(rangeStart, &start))
        q.rangeStart = start;
    q.rangeType = range_type(rangeType);
    int result = kestExecIoctlReservation(KEST_CMD_RESERVE_IP, &q);
    if (result == 1 && out != nullptr)
        ipconvert(q.reservedIP, out);
    return rc(result);
}

int kestReserveUID(uint16_t *uid) {
    if (uid == nullptr)
        return 0;
    KestRegStr r{};
    r.uid = *uid;
    int result = kestExecIoctlRegStr(KEST_CMD_RESERVE_UID, &r);
    *uid = result == 1 ? r.uid : 0;
    return rc(result);
}

int kestUnreserveUID(uint16_t uid) {
    KestRegStr r{};
    r.uid = uid;
    return send_reg(KEST_CMD_UNRESERVE_UID, r);
}

// ================================================== entry attribute operations

namespace {

// The MAC-and-AIP key: either text may be absent, not both; checked before anything else.
bool have_key(const char *mac, const char *aip) {
    if (mac == nullptr && aip == nullptr) {
        std::fputs("MAC or AIP parameter MUST be set.\n", stderr);
        return false;
    }
    return true;
}

void put_key(KestRegStr &r, const char *mac, const char *aip) {
    if (mac != nullptr)
        mtob(mac, r.mac);
    if (aip != nullptr)
        r.assignedIP = dotted(aip);
}

enum class Word { Flags, Flags2, Flags3 };

int flag_op(const char *tag, uint32_t cmd, Word word, bool refuseZero, const char *mac,
            const char *aip, int mask) {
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
int value_op(uint32_t cmd, const char *mac, const char *aip, const char *value,
             const char *missing, Set set) {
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

int kestSetFlag(const char *mac, const char *aip, int mask) {
    return flag_op("(kestSetFlag)", KEST_CMD_SET_FLAG, Word::Flags, true, mac, aip, mask);
}

int kestSetFlag2(const char *mac, const char *aip, int mask) {
    return flag_op("(kestSetFlag2)", KEST_CMD_SET_FLAG2, Word::Flags2, false, mac, aip, mask);
}

int kestSetFlag3(const char *mac, const char *aip, int mask) {
    return flag_op("(kestSetFlag3)", KEST_CMD_SET_FLAG3, Word::Flags3, true, mac, aip, mask);
}

int kestUnSetFlag(const char *mac, const char *aip, int mask) {
    return flag_op(nullptr, KEST_CMD_CLEAR_FLAG, Word::Flags, true, mac, aip, mask);
}

int kestUnSetFlag2(const char *mac, const char *aip, int mask) {
    return flag_op(nullptr, KEST_CMD_CLEAR_FLAG2, Word::Flags2, true, mac, aip, mask);
}

int kestUnSetFlag3(const char *mac, const char *aip, int mask) {
    return flag_op(nullptr, KEST_CMD_CLEAR_FLAG3, Word::Flags3, true, mac, aip, mask);
}

int kestSetOIP(const char *mac, const char *aip, const char *ip) {
    return value_op(KEST_CMD_SET_ORIG_IP, mac, aip, ip, "OIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.origIP = dotted(v); });
}

int kestSetIIP(const char *mac, const char *aip, const char *ip) {
    return value_op(KEST_CMD_SET_INTERFACE_IP, mac, aip, ip, "NIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.interfaceIP = dotted(v); });
}

int kestSetNIP(const char *mac, const char *aip, const char *ip) {
    return value_op(KEST_CMD_SET_NIP, mac, aip, ip, "NIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.nip = dotted(v); });
}

int kestSetNIPPRI(const char *mac, const char *aip, const char *priority) {
    return value_op(KEST_CMD_SET_NIP_PRI, mac, aip, priority, "NIP not specified!\n",
                    [](KestRegStr &r, const char *v) { r.nipPri = static_cast<uint8_t>(decimal(v)); });
}

int kestSetCurrPort(const char *mac, const char *aip, const char *port) {
    return value_op(KEST_CMD_SET_CURR_PORT, mac, aip, port, "PORT not specified!\n",
                    [](KestRegStr &r, const char *v) { r.currPort = static_cast<uint32_t>(decimal(v)); });
}

int kestSetNIPEXP(const char *mac, const char *aip, int64_t expiry) {
    if (!have_key(mac, aip))
        return rc(0);
    KestRegStr r{};
    put_key(r, mac, aip);
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    r.nipStart = now;
    r.nipDuration = static_cast<uint32_t>(expiry - now);
    return send_reg(KEST_CMD_SET_NIP_EXPIRY, r);
}

int kestSetQID(const char *mac, const char *aip, uint16_t qid) {
    KestRegStr r{};
    if (!mtob(mac, r.mac) && !parse_dotted(aip, &r.assignedIP))
        return rc(0);
    r.qid = qid;
    return send_reg(KEST_CMD_SET_QID, r);
}

namespace {
void room_lines(const char *tag, const char *macip, const char *room, const char *port) {
    debug_output(tag, "START", nullptr);
    debug_output(tag, "MACIP=", macip, nullptr);
    debug_output(tag, "ROOM=", room, nullptr);
    debug_output(tag, "PORT=", port, nullptr);
}

int curr_room(uint32_t cmd, const char *macip, const char *room, const char *port) {
    room_lines("(kestSetCurrRoom)", macip, room, port);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_curr_room(r, room);
    r.currPort = static_cast<uint32_t>(s_atoi(port));
    return send_reg(cmd, r);
}
} // namespace

int kestSetRoom(const char *macip, const char *room, const char *port) {
    room_lines("(kestSetRoom)", macip, room, port);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_orig_room(r, room);
    r.origPort = static_cast<uint32_t>(s_atoi(port));
    int result = kestExecIoctlRegStr(KEST_CMD_SET_ORIG_ROOM_PORT, &r);
    debug_output("(kestSetRoom)", "END", nullptr);
    return rc(result);
}

int kestSetCurrRoom(const char *macip, const char *room, const char *port) {
    return curr_room(KEST_CMD_SET_CURR_ROOM_PORT, macip, room, port);
}

int kestUnSetCurrent(const char *macip, const char *room, const char *port) {
    return curr_room(KEST_CMD_UNSET_CURRENT_IP, macip, room, port);
}

int kestAssignOrigIP(const char *first, const char *second) {
    KestRegStr r{};
    kestMACIPrec(first, &r);
    kestMACIPrec(second, &r);
    r.origIP = r.assignedIP;
    return send_reg(KEST_CMD_ASSIGN_OIP, r);
}

int kestSetExpireTime(const char *macip, const char *time) {
    debug_output("(kestSetExpireTime)", "START", nullptr);
    debug_output("(kestSetExpireTime)", "MACIP=", macip, nullptr);
    debug_output("(kestSetExpireTime)", "Reg_expire_time=", time, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    r.regExpires = static_cast<int64_t>(s_atoi(time));
    return send_reg(KEST_CMD_SET_REG_EXPIRY, r);
}

int kestSetFallbackVLANID(const char *macip, const char *vlan) {
    debug_output("(kestSetFallbackVLANID)", "START", nullptr);
    debug_output("(kestSetFallbackVLANID)", "MAC=", macip, nullptr);
    debug_output("(kestSetFallbackVLANID)", "FALLBACK=", vlan, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    r.vlan = static_cast<uint16_t>(s_atoui(vlan));
    int result = kestExecIoctlRegStr(KEST_CMD_SET_VLAN, &r);
    debug_output("(kestSetFallbackVLANID)", "END", nullptr);
    return rc(result);
}

int kestGetActualVlanId(const char *macip, unsigned *vlan) {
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

int kestGetBytes(const char *mac, uint64_t *bytesIn, uint64_t *bytesOut, unsigned *vlan) {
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

int kestZeroBytes(const char *mac) {
    debug_output("(kestZeroBytes)", "START", "MAC=", mac, nullptr);
    KestRegStr r{};
    mtob(mac, r.mac);
    int result = kestExecIoctlRegStr(KEST_CMD_ZERO_BYTE_COUNTS, &r);
    if (result != 0)
        debug_output("(kestZeroBytes)", "END", nullptr);
    return rc(result);
}

int kestSetCounterElement(const char *macip, const char *index, const char *value) {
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
int change_counters(const char *tag, uint32_t cmd, const char *verb, const char *macip,
                    const char *counters, int *refusedIndex) {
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
    int32_t sent[2];
    std::memcpy(sent, values, sizeof sent);
    std::memcpy(r.counters, sent, sizeof r.counters);
    int result = kestExecIoctlRegStr(cmd, &r);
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

int kestIncrementCounter(const char *macip, const char *counters, int *refusedIndex) {
    return change_counters("(kestIncrementCounter)", KEST_CMD_INCREMENT_COUNTERS, "increment",
                           macip, counters, refusedIndex);
}

int kestDecrementCounter(const char *macip, const char *counters, int *refusedIndex) {
    return change_counters("(kestDecrementCounter)", KEST_CMD_DECREMENT_COUNTERS, "decrement",
                           macip, counters, refusedIndex);
}

// ======================= ranges, VLAN roaming groups, range filtering, MAC blocking

int kestRangeFiltering(KestRangeFilterStr *filter) {
    if (filter == nullptr)
        return rc(-1);
    return rc(kestExecIoctlRangeFiltering(KEST_CMD_RANGE_FILTERING, filter));
}

int kestGetNumFilteredRanges(int *count) {
    if (count == nullptr)
        return rc(-1);
    return rc(kestExecIoctlInt(KEST_CMD_NUM_FILTERED_RANGES, count));
}

int kestDoRangeLeaseTimeOp(KestRangeLeaseTimeStr *op) {
    if (op == nullptr)
        return rc(-1);
    return rc(kestExecIoctlRangeLeaseTime(KEST_CMD_RANGE_LEASE_TIME, op));
}

int kestVLANRoamingGroups(KestVlanRoamingGroupOpStr *op) {
    if (op == nullptr)
        return rc(-1);
    return rc(kestExecIoctlVLANRoamingGroups(KEST_CMD_VLAN_ROAMING_GROUPS, op));
}

int kestBlockMAC(const uint8_t *mac) {
    if (mac == nullptr)
        return rc(-1);
    return rc(kestExecIoctlBinMAC(KEST_CMD_BLOCK_MAC, mac));
}

int kestUnblockMAC(const uint8_t *mac) {
    if (mac == nullptr)
        return rc(-1);
    return rc(kestExecIoctlBinMAC(KEST_CMD_UNBLOCK_MAC, mac));
}

int kestUnblockAllMACs() { return rc(kestExecIoctl(KEST_CMD_UNBLOCK_ALL_MACS)); }

int kestShowBlockedMACs() {
    int32_t count = 0;
    int result = kestExecIoctlInt(KEST_CMD_NUM_BLOCKED_MACS, &count);
    if (result != 1)
        return rc(result);
    for (int32_t i = 0; i < count; i++) {
        KestBlockedMACStr b{};
        b.index = static_cast<uint32_t>(i);
        result = kestExecIoctlMACAndIndex(KEST_CMD_BLOCKED_MAC_BY_INDEX, &b);
        if (result == 1)
            std::printf("%s\n", kest_btom(b.mac));
    }
    return rc(result);
}

int kestSetVLANRoamingGroupID(const char *aip, uint16_t groupId) {
    if (aip == nullptr)
        return rc(-1);
    KestRegStr r{};
    r.assignedIP = dotted(aip);
    r.vlanGroup = groupId;
    return send_reg(KEST_CMD_SET_VLAN_ROAMING_GROUP, r);
}

int kestSetRangeVLANID(const char *start, const char *end, int vlan) {
    KestAddrRangeStr a{};
    if (!parse_dotted(start, &a.start) || !parse_dotted(end, &a.end))
        return rc(0);
    a.vlan = static_cast<uint32_t>(vlan);
    return rc(kestExecIoctlAddrRangeStr(KEST_CMD_SET_RANGE_VLAN, &a));
}

int kestSetAddrRangeMAC(const char *start, const char *end, const char *mac) {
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
