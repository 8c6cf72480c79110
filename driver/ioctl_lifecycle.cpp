// Driver operations: the life of a registration entry, from registration to removal,
// the lookups by key, address reassignment and reservations.
#include "driver/ioctl_common.h"

#include "platform/kessnmpd/kestswitch.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace kest_ioctl;

// *macip is both input and output: it holds the MAC or IP key on entry and, after a result of 1,
// the assigned address as text. The caller's buffer must therefore have room for 16 bytes whatever
// the length of the key. On failure it keeps the key.
int kestRegister(char **macip, const char *room, const char *port, uint16_t vlanGroup,
                 const char *type)
{
    if (macip == nullptr || *macip == nullptr)
        return rc(0);
    KestRegStr r{};
    kestMACIPrec(*macip, &r);
    set_orig_room(r, room);
    r.origPort = s_atoui(port);
    r.vlanGroup = vlanGroup;
    // For a type such as "premium-2", service_bit matches the prefix and the flags are
    // KEST_FLAG_REGISTERED with KEST_FLAG_PREMIUM. An unknown or null type leaves just the
    // registered bit.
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

// Looks the entry up first, because the service bit sent with the unregister request is taken from
// the entry and not from the caller. An entry with neither a service bit nor the registered bit
// returns 1 without a request.
int kestUnRegister(char **macip, const char *room, const char *port)
{
    if (macip == nullptr || *macip == nullptr)
        return rc(0);
    KestRegStr entry{};
    kestMACIPrec(*macip, &entry);
    if (kestExecIoctlRegStr(KEST_CMD_LOOKUP, &entry) != 1) {
        std::printf("ERROR: Looking up the assigned IP\n\n");
        return rc(0);
    }
    const char *service;
    // The service bits are tested before the registered bit, so an entry holding one of them is
    // unregistered even if its registered bit is off. With both service bits set, standard wins.
    if (entry.flags & KEST_FLAG_STANDARD)
        service = "standard";
    else if (entry.flags & KEST_FLAG_PREMIUM)
        service = "premium";
    else if ((entry.flags & KEST_FLAG_REGISTERED) == 0)
        return rc(1); // not registered: nothing to undo
    else
        service = "";

    // A fresh record is used so that the fields the lookup filled in do not travel with the
    // unregister request.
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
// Neither key has to convert: an address that does not parse leaves assignedIP at 0 and the
// request still goes out. The error text is printed to stdout for any result but 1.
int netlink_event(uint32_t cmd, const char *mac, const char *aip, uint32_t flags, const char *error)
{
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

// A text for the log line: "(null)" for a missing one.
const char *printable(const char *text) { return text != nullptr ? text : "(null)"; }
} // namespace

int kestGenRegNL(const char *mac, const char *aip, const char *type)
{
    return netlink_event(KEST_CMD_GEN_REG_NL, mac, aip, KEST_FLAG_REGISTERED | service_bit(type),
                         "ERROR: Generating REG netlink event\n\n");
}

int kestGenUnregNL(const char *mac, const char *aip)
{
    return netlink_event(KEST_CMD_GEN_UNREG_NL, mac, aip, 0,
                         "ERROR: Generating UNREG netlink event\n\n");
}

// Logs the texts as received, then converts them into one request. Only a result of 1 yields an
// address: *assignedIP is otherwise set to 0, and a null assignedIP just drops the answer.
int kestAssignIPFromParamsWithRoaming(uint32_t *assignedIP, const char *mac, const char *routerMAC,
                                      const char *raiMAC, const char *origIP, const char *flags,
                                      const char *flags2, const char *flags3, const char *vlan,
                                      const char *vlanGroup, const char *authAssignedIP,
                                      const char *authFramedIP, const char *authConcMAC,
                                      const char *authConcIP, const char *authConcPort)
{
    kest::log(LOG_DEBUG,
              "kestrdi: kestAssignIPFromParamsWithRoaming() Received Params MAC %s RouterMAC %s "
              "RAIMAC %s OIP %s Flags %s Flags2 %s Flags3 %s VLAN %s VLANGroup %s "
              "AuthAssignedIP %s AuthFramedIP %s AuthConcMAC %s AuthConcIP %s AuthConcPort %s",
              printable(mac), printable(routerMAC), printable(raiMAC), printable(origIP),
              printable(flags), printable(flags2), printable(flags3), printable(vlan),
              printable(vlanGroup), printable(authAssignedIP), printable(authFramedIP),
              printable(authConcMAC), printable(authConcIP), printable(authConcPort));
    KestRegStr r{};
    kestUTIL_mtob(mac, r.mac);
    kestUTIL_mtob(routerMAC, r.routerMAC);
    kestUTIL_mtob(raiMAC, r.raiMAC);
    kestUTIL_mtob(authConcMAC, r.authConcMAC);
    r.origIP = kestUTIL_inet_addr(origIP);
    r.authAIP = kestUTIL_inet_addr(authAssignedIP);
    r.authFIP = kestUTIL_inet_addr(authFramedIP);
    r.authConcIP = kestUTIL_inet_addr(authConcIP);
    // decimal() gives 0 for an absent text and reads base 10 only, so a flag word written as
    // "0x10" comes out as 0 and "16" as 16.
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

int kestDeleteAssignedIP(const char *macip, const char *room)
{
    debug_output("(kestDeleteAssignedIP)", "START", "MACIP=", macip, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    set_orig_room(r, room);
    return send_reg(KEST_CMD_DELETE, r);
}

namespace {
int block(const char *tag, uint32_t cmd, const char *macip, const char *room, const char *port)
{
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

int perm(const char *tag, uint32_t cmd, const char *macip, const char *room)
{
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

int kestBlock(const char *macip, const char *room, const char *port)
{
    return block("(kestBlock)", KEST_CMD_BLOCK, macip, room, port);
}

int kestUnBlock(const char *macip, const char *room, const char *port)
{
    return block("(kestUnBlock)", KEST_CMD_UNBLOCK, macip, room, port);
}

int kestSetPerm(const char *macip, const char *room)
{
    return perm("(kestSetPerm)", KEST_CMD_SET_PERM, macip, room);
}

int kestUnSetPerm(const char *macip, const char *room)
{
    return perm("(kestUnSetPerm)", KEST_CMD_UNSET_PERM, macip, room);
}

// Both halves of the pair must convert, otherwise nothing is sent. parse_dotted() is used instead
// of dotted() so that a bad text is told apart from 255.255.255.255.
int kestSetPermMAC(const char *mac, const char *aip)
{
    debug_output("(kestSetPerm)", "START", nullptr);
    debug_output("(kestSetPerm)", "MAC=", mac, nullptr);
    debug_output("(kestSetPerm)", "aIP=", aip, nullptr);
    KestRegStr r{};
    if (!mtob(mac, r.mac) || !parse_dotted(aip, &r.assignedIP))
        return rc(0);
    return send_reg(KEST_CMD_SET_PERM_MAC, r);
}

int kestResetCandidateCounter(const char *macip)
{
    debug_output("(kestResetCandidateCounter)", "START", "MACIP=", macip, nullptr);
    return send_keyed(KEST_CMD_RESET_CANDIDATE_COUNTER, macip);
}

// Answers 1 only if every bit of the mask is set in the entry's flags. A 0 can mean a missing bit
// or a failed request.
int kestGetStatus(const char *macip, const char *mask)
{
    debug_output("(kestGetStatus)", "START", "MACIP=", macip, "MASK=", mask, nullptr);
    uint32_t want = static_cast<uint32_t>(s_atoi(mask));
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    if (kestExecIoctlRegStr(KEST_CMD_GET_STATUS, &r) == 0)
        return rc(0);
    UDec flags(r.flags);
    debug_output("(kestGetStatus)", "MASK", mask, "==", flags.text, nullptr);
    // With mask 5, flags 7 give 7 & 5 = 5 and the answer 1; flags 4 give 4 and the answer 0. A
    // mask of 0 asks for nothing and is met by any flags.
    return rc((want & r.flags) == want ? 1 : 0);
}

int kestGetAssFromMAC(const char *mac)
{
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

// Hands the address back through aip, where kestGetAssFromMAC prints it. Every nonzero driver
// result is reported as 1, and *aip is written only then; on 0 it keeps the caller's value.
int kestGetAssFromMACAndActuallyReturnIt(uint32_t *aip, const char *mac)
{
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

// Clears the caller's record before setting the key, so nothing left from an earlier use goes to
// the driver, which then fills the same record with its answer. A null record gives -1, distinct
// from the 0 of a missing entry.
int kest::entry_by_assigned_ip(uint32_t aip, KestRegStr *entry)
{
    if (entry == nullptr)
        return rc(-1);
    *entry = KestRegStr{};
    entry->assignedIP = aip;
    return send_reg(KEST_CMD_GET_BY_AIP, *entry);
}

namespace {

// The driver's entry of a dotted assigned IP into *r, for the lookups by one; who names
// the caller in the log. The driver's answer (0: no such entry), or 0 when aip is no
// address (logged) or the caller has no place for what it asks (has_place false).
int entry_of_dotted_aip(const char *who, const char *aip, bool has_place, KestRegStr *r)
{
    uint32_t ip = 0;
    if (!parse_dotted(aip, &ip))
        return non_fatal((std::string(who) + " error converting IP").c_str(), 0);
    if (!has_place)
        return 0;
    return kest::entry_by_assigned_ip(ip, r);
}

} // namespace

// macOut needs 18 bytes: 17 for a MAC such as 00:11:22:33:44:55 and one for the terminator.
int kestGetPairFromAss(const char *aip, char *macOut)
{
    debug_output("(kestGetPairFromAssigned)", "START", "AIP=", aip, nullptr);
    KestRegStr r{};
    int result = entry_of_dotted_aip("(kestGetPairFromAssigned)", aip, macOut != nullptr, &r);
    // A null macOut also arrives here as 0, through has_place, so this return must stay ahead of
    // btom(), which writes to it.
    if (result == 0)
        return rc(0);
    btom(r.mac, macOut);
    char oip[16];
    debug_output("(kestGetPairFromAssigned)", "MAC=", macOut, "oIP=", ipconvert(r.origIP, oip),
                 nullptr);
    return rc(result);
}

int kestGetFlagFromAss(const char *aip, uint32_t *flags)
{
    debug_output("(kestGetFlagFromAss)", "START", "AIP=", aip, nullptr);
    KestRegStr r{};
    int result = entry_of_dotted_aip("(kestGetFlagFromAss)", aip, flags != nullptr, &r);
    // As in kestGetPairFromAss, a null output pointer ends here, before the write through it.
    if (result == 0)
        return rc(0);
    *flags = r.flags;
    UDec text(r.flags);
    debug_output("(kestGetFlagFromAss)", "flag=", text.text, nullptr);
    return rc(result);
}

// Unlike entry_by_assigned_ip, this takes a MAC or an IP as the key. The record is cleared before
// the key is put in; the other order would erase the key.
int kestGetRegistrationEntry(const char *macip, KestRegStr *entry)
{
    if (entry == nullptr)
        return rc(-1);
    std::memset(entry, 0, sizeof *entry);
    kestMACIPrec(macip, entry);
    return rc(kestExecIoctlRegStr(KEST_CMD_GET_REGISTRATION_ENTRY, entry));
}

int kestIsIPUpgradeable(uint32_t aip)
{
    KestRegStr r{};
    r.assignedIP = aip;
    return send_reg(KEST_CMD_IS_IP_UPGRADEABLE, r);
}

// The driver's entry supplies the MAC and the VLAN, so an IP key works too, and the MAC is then
// resolved to its switch data over SNMP. The result is 1 only if the lookup, the resolve call and
// the status left in switchData all succeed.
int kestDumpSNMPData(const char *macip, kest::SwitchData *switchData)
{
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
    // Two failures are told apart: here the resolve call itself failed and its own result is
    // returned; further down it ran but left a status other than success, which is printed and
    // returned as 0.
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

// The address line is printed whatever the driver answered, so a caller must go by the return
// value and not by the printed text.
int kestReassignIP(const char *macip)
{
    debug_output("(kestReassignIP)", "START", "MACIP=", macip, nullptr);
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    int result = kestExecIoctlRegStr(KEST_CMD_REASSIGN_IP, &r);
    char ip[16];
    std::printf("%s\n", ipconvert(r.assignedIP, ip));
    return rc(result);
}

// The address is optional: a null aip leaves assignedIP at 0, while a text that does not parse
// goes out as 255.255.255.255.
int kestReassignMAC(const char *oldMAC, const char *newMAC, const char *aip)
{
    KestMACPairStr p{};
    mtob(oldMAC, p.oldMAC);
    mtob(newMAC, p.newMAC);
    if (aip != nullptr)
        p.assignedIP = dotted(aip);
    return rc(kestExecIoctlMACPairStr(KEST_CMD_REASSIGN_MAC, &p));
}

int kestReassignPrecedingAuthMACS(const char *aip)
{
    if (aip == nullptr)
        return rc(0);
    KestRegStr r{};
    r.assignedIP = kestUTIL_inet_addr(aip);
    return send_reg(KEST_CMD_REASSIGN_PRECEDING_AUTH_MACS, r);
}

// Only aip is required. A null neighbour leaves its field 0 in the zeroed record, so one call can
// name the predecessor, the successor or both.
int kestLinkEntry(const char *aip, const char *predecessorAIP, const char *successorAIP)
{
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

// The successor is required here, while kestLinkEntry takes it as optional.
int kestObsolesce(const char *aip, const char *successorAIP)
{
    if (aip == nullptr || successorAIP == nullptr)
        return rc(0);
    KestRegStr r{};
    r.assignedIP = kestUTIL_inet_addr(aip);
    r.successorAIP = kestUTIL_inet_addr(successorAIP);
    return send_reg(KEST_CMD_OBSOLESCE, r);
}

namespace {
// The range-type words of a reservation, compared whole and case-sensitively.
uint32_t range_type(const char *word)
{
    if (std::strcmp(word, "routable") == 0)
        return KEST_RANGE_ROUTABLE;
    if (std::strcmp(word, "maintenance") == 0)
        return KEST_RANGE_MAINTENANCE;
    if (std::strcmp(word, "auth") == 0)
        return KEST_RANGE_AUTH;
    return KEST_RANGE_UNROUTABLE; // "unroutable" and every other word
}
} // namespace

// rangeStart is required but need not parse: an unusable text leaves q.rangeStart at 0 and the
// request is still sent. out may be null; otherwise it needs 16 bytes and is written only after a
// result of 1.
int kestReserveIP(const char *mac, const char *rangeStart, const char *rangeType, char *out)
{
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

// *uid carries a number to the driver and brings the reserved one back. Any result but 1 sets it
// to 0, so a caller that needs its own number after a failure must keep a copy.
int kestReserveUID(uint16_t *uid)
{
    if (uid == nullptr)
        return 0;
    KestRegStr r{};
    r.uid = *uid;
    int result = kestExecIoctlRegStr(KEST_CMD_RESERVE_UID, &r);
    *uid = result == 1 ? r.uid : 0;
    return rc(result);
}

int kestUnreserveUID(uint16_t uid)
{
    KestRegStr r{};
    r.uid = uid;
    return send_reg(KEST_CMD_UNRESERVE_UID, r);
}
