// Every fixed-layout record exchanged with the registration driver or stored in its
// binary state stream, the driver command codes, the flag bits and g_RC.
//
// All integers are little-endian (the host order of the gateway); an IPv4 address is a
// host-order number (a.b.c.d = a<<24 | b<<16 | c<<8 | d); a MAC is 6 bytes, first octet
// first; a time is a signed 64-bit count of seconds since 1970-01-01 UTC; a text is
// NUL-terminated inside its field. Reserved bytes are carried unchanged by every copy.
// Every record is zeroed before a request fills the fields its command uses.
//
// Header-only and self-contained: it needs nothing but the C++ standard headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {
// a.b.c.d as the host-order number the records carry.
constexpr uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}
} // namespace kest

// The last result of the driver access layer (1 done, 0 refused); defined by the access
// operations.
extern uint32_t g_RC;

// ------------------------------------------------------------------ registration record

// The registration entry, 328 bytes: the request record of most commands and the entry
// record of the state stream, byte for byte.
struct KestRegStr {
    char origRoom[32]; // requests copy at most 29 characters
    uint32_t origPort;
    char currRoom[20]; // requests copy at most 19 characters
    uint32_t currPort;
    uint8_t mac[6];
    uint8_t reserved66[2];
    uint32_t origIP;
    uint32_t assignedIP;  // AIP
    uint32_t interfaceIP; // IIP
    uint32_t flags;
    uint8_t reserved84[4];
    int64_t created;
    int64_t registered;
    int64_t regExpires;
    int64_t entryExpires;
    int64_t lastUsed;
    uint32_t lastUsedIP;
    uint16_t vlan;
    uint8_t reserved134[2];
    uint64_t bytesIn;
    uint64_t bytesOut;
    uint64_t pktsIn;
    uint64_t pktsOut;
    uint64_t bytesInLog;
    uint64_t bytesOutLog;
    uint64_t pktsInLog;
    uint64_t pktsOutLog;
    // Counter to set (command 90); in the reply to a refused increment or decrement the
    // counter whose result was refused, 2 when none is named.
    int32_t counterIndex;
    int32_t counters[2];
    uint32_t predecessorAIP;
    uint32_t successorAIP;
    uint8_t reserved220[1];
    uint8_t routerMAC[6];
    uint8_t raiMAC[6];
    uint8_t reserved233[3];
    uint32_t flags2;
    uint8_t reserved240[8];
    uint32_t flags3;
    uint16_t uid;
    uint16_t qid;
    uint32_t nip; // SNATted IP
    uint8_t nipPri;
    uint8_t reserved261[3];
    int64_t nipStart;
    uint32_t nipDuration; // seconds from nipStart
    uint8_t reserved276[4];
    uint16_t vlanGroup;
    uint16_t regVlan;
    uint8_t reserved284[20];
    uint32_t authAIP;
    uint32_t authFIP;
    uint32_t authConcIP;
    uint32_t authConcPort;
    uint8_t authConcMAC[6];
    uint8_t reserved326[2];
};
static_assert(sizeof(KestRegStr) == 328);
static_assert(offsetof(KestRegStr, origRoom) == 0);
static_assert(offsetof(KestRegStr, origPort) == 32);
static_assert(offsetof(KestRegStr, currRoom) == 36);
static_assert(offsetof(KestRegStr, currPort) == 56);
static_assert(offsetof(KestRegStr, mac) == 60);
static_assert(offsetof(KestRegStr, reserved66) == 66);
static_assert(offsetof(KestRegStr, origIP) == 68);
static_assert(offsetof(KestRegStr, assignedIP) == 72);
static_assert(offsetof(KestRegStr, interfaceIP) == 76);
static_assert(offsetof(KestRegStr, flags) == 80);
static_assert(offsetof(KestRegStr, reserved84) == 84);
static_assert(offsetof(KestRegStr, created) == 88);
static_assert(offsetof(KestRegStr, registered) == 96);
static_assert(offsetof(KestRegStr, regExpires) == 104);
static_assert(offsetof(KestRegStr, entryExpires) == 112);
static_assert(offsetof(KestRegStr, lastUsed) == 120);
static_assert(offsetof(KestRegStr, lastUsedIP) == 128);
static_assert(offsetof(KestRegStr, vlan) == 132);
static_assert(offsetof(KestRegStr, reserved134) == 134);
static_assert(offsetof(KestRegStr, bytesIn) == 136);
static_assert(offsetof(KestRegStr, bytesOut) == 144);
static_assert(offsetof(KestRegStr, pktsIn) == 152);
static_assert(offsetof(KestRegStr, pktsOut) == 160);
static_assert(offsetof(KestRegStr, bytesInLog) == 168);
static_assert(offsetof(KestRegStr, bytesOutLog) == 176);
static_assert(offsetof(KestRegStr, pktsInLog) == 184);
static_assert(offsetof(KestRegStr, pktsOutLog) == 192);
static_assert(offsetof(KestRegStr, counterIndex) == 200);
static_assert(offsetof(KestRegStr, counters) == 204);
static_assert(offsetof(KestRegStr, predecessorAIP) == 212);
static_assert(offsetof(KestRegStr, successorAIP) == 216);
static_assert(offsetof(KestRegStr, reserved220) == 220);
static_assert(offsetof(KestRegStr, routerMAC) == 221);
static_assert(offsetof(KestRegStr, raiMAC) == 227);
static_assert(offsetof(KestRegStr, reserved233) == 233);
static_assert(offsetof(KestRegStr, flags2) == 236);
static_assert(offsetof(KestRegStr, reserved240) == 240);
static_assert(offsetof(KestRegStr, flags3) == 248);
static_assert(offsetof(KestRegStr, uid) == 252);
static_assert(offsetof(KestRegStr, qid) == 254);
static_assert(offsetof(KestRegStr, nip) == 256);
static_assert(offsetof(KestRegStr, nipPri) == 260);
static_assert(offsetof(KestRegStr, reserved261) == 261);
static_assert(offsetof(KestRegStr, nipStart) == 264);
static_assert(offsetof(KestRegStr, nipDuration) == 272);
static_assert(offsetof(KestRegStr, reserved276) == 276);
static_assert(offsetof(KestRegStr, vlanGroup) == 280);
static_assert(offsetof(KestRegStr, regVlan) == 282);
static_assert(offsetof(KestRegStr, reserved284) == 284);
static_assert(offsetof(KestRegStr, authAIP) == 304);
static_assert(offsetof(KestRegStr, authFIP) == 308);
static_assert(offsetof(KestRegStr, authConcIP) == 312);
static_assert(offsetof(KestRegStr, authConcPort) == 316);
static_assert(offsetof(KestRegStr, authConcMAC) == 320);
static_assert(offsetof(KestRegStr, reserved326) == 326);

// Most characters a request copies into origRoom and currRoom (each then terminated).
constexpr size_t KEST_ORIG_ROOM_MAX = 29;
constexpr size_t KEST_CURR_ROOM_MAX = 19;

// ------------------------------------------------------------------------- flag bits

// Bits of `flags` that the access layer sets or tests.
constexpr uint32_t KEST_FLAG_REGISTERED = 0x4;
constexpr uint32_t KEST_FLAG_STANDARD = 0x1000;
constexpr uint32_t KEST_FLAG_PREMIUM = 0x2000;
constexpr uint32_t KEST_FLAG_SERVICE_MASK = KEST_FLAG_STANDARD | KEST_FLAG_PREMIUM;
// Bits of `flags` the driver itself keeps (platform/regdriver/README.md tells when).
constexpr uint32_t KEST_FLAG_BLOCKED = 0x1;       // traffic blocked (commands 31, 32)
constexpr uint32_t KEST_FLAG_OBSOLETE = 0x10;     // superseded by its successor (189)
constexpr uint32_t KEST_FLAG_PERMANENT = 0x40;    // never expires (33, 34, 37)
constexpr uint32_t KEST_FLAG_LOGGED_IN = 0x40000; // the client is logged in (debit codes)
// Bits of `flags2` that port resolution tests.
constexpr uint32_t KEST_FLAG2_NO_RESOLUTION = 0x20;
constexpr uint32_t KEST_FLAG2_AUTH_CLIENT = 0x80;

// ---------------------------------------------------------------- driver command codes

// The call of the access library that carries each command, i.e. the request record.
enum KestCallKind : uint32_t {
    KEST_CALL_PLAIN = 0,         // kestExecIoctl: no record
    KEST_CALL_INT = 1,           // kestExecIoctlInt: int32_t
    KEST_CALL_REGSTR = 2,        // kestExecIoctlRegStr: KestRegStr
    KEST_CALL_BINMAC = 3,        // kestExecIoctlBinMAC: 6 bytes
    KEST_CALL_MAC_AND_INDEX = 4, // kestExecIoctlMACAndIndex: KestBlockedMACStr
    KEST_CALL_MAC_PAIR = 5,      // kestExecIoctlMACPairStr: KestMACPairStr
    KEST_CALL_ADDR_RANGE = 6,    // kestExecIoctlAddrRangeStr: KestAddrRangeStr
    KEST_CALL_RANGE_FILTER = 7,  // kestExecIoctlRangeFiltering: KestRangeFilterStr
    KEST_CALL_RANGE_LEASE = 8,   // kestExecIoctlRangeLeaseTime: KestRangeLeaseTimeStr
    KEST_CALL_RESERVATION = 9,   // kestExecIoctlReservation: KestReservationStr
    KEST_CALL_VLAN_GROUPS = 10,  // kestExecIoctlVLANRoamingGroups: KestVlanRoamingGroupOpStr
    KEST_CALL_HEALTH = 11,       // kestExecIoctlHealthStr: KestHealthStr
    KEST_CALL_CONTROL = 12,      // kestExecIoctlVoid: KestControlStr
    KEST_CALL_KINDS = 13
};

// The command codes.
constexpr uint32_t KEST_CMD_REGISTER = 10;
constexpr uint32_t KEST_CMD_UNREGISTER = 11;
constexpr uint32_t KEST_CMD_DELETE = 12;
constexpr uint32_t KEST_CMD_GET_STATUS = 13;
constexpr uint32_t KEST_CMD_GET_ASS_FROM_MAC = 14;
constexpr uint32_t KEST_CMD_GET_BY_AIP = 15;
constexpr uint32_t KEST_CMD_INITIALIZE = 16;
constexpr uint32_t KEST_CMD_VERSION = 17;
constexpr uint32_t KEST_CMD_PURGE = 18;
constexpr uint32_t KEST_CMD_HALT = 19;
constexpr uint32_t KEST_CMD_SET_PURGE_TIME = 21;
constexpr uint32_t KEST_CMD_SET_EXPIRY_MODE = 22;
constexpr uint32_t KEST_CMD_SET_EXPIRY_TIME = 23;
constexpr uint32_t KEST_CMD_SET_UNREG_DHCP_LEASE = 24;
constexpr uint32_t KEST_CMD_SET_DEBUG_MODE = 26;
constexpr uint32_t KEST_CMD_HEALTH = 27;
constexpr uint32_t KEST_CMD_DUMP = 28;
constexpr uint32_t KEST_CMD_SET_ORIG_ROOM_PORT = 29;
constexpr uint32_t KEST_CMD_SET_CURR_ROOM_PORT = 30;
constexpr uint32_t KEST_CMD_BLOCK = 31;
constexpr uint32_t KEST_CMD_UNBLOCK = 32;
constexpr uint32_t KEST_CMD_SET_PERM = 33;
constexpr uint32_t KEST_CMD_UNSET_PERM = 34;
constexpr uint32_t KEST_CMD_SET_TOD_GRACE = 35;
constexpr uint32_t KEST_CMD_UNSET_CURRENT_IP = 36;
constexpr uint32_t KEST_CMD_SET_PERM_MAC = 37;
constexpr uint32_t KEST_CMD_SET_TZ_OFFSET = 38;
constexpr uint32_t KEST_CMD_SET_IPSEC_DEBUG = 40;
constexpr uint32_t KEST_CMD_ASSIGN_OIP = 41;
constexpr uint32_t KEST_CMD_SET_IPSEC_NAT_MODE = 42;
constexpr uint32_t KEST_CMD_SET_REG_DHCP_LEASE = 47;
constexpr uint32_t KEST_CMD_LOOKUP = 48;
constexpr uint32_t KEST_CMD_SET_REG_EXPIRY = 53;
constexpr uint32_t KEST_CMD_GET_BYTE_COUNTS = 59;
constexpr uint32_t KEST_CMD_ZERO_BYTE_COUNTS = 60;
constexpr uint32_t KEST_CMD_SET_MAX_REG_USERS = 61;
constexpr uint32_t KEST_CMD_GET_MAX_REG_USERS = 62;
constexpr uint32_t KEST_CMD_GET_NUM_REG_USERS = 63;
constexpr uint32_t KEST_CMD_SET_FLAG = 64;
constexpr uint32_t KEST_CMD_SET_VLAN = 65;
constexpr uint32_t KEST_CMD_REASSIGN_IP = 66;
constexpr uint32_t KEST_CMD_REASSIGN_MAC = 67;
constexpr uint32_t KEST_CMD_RESET_CANDIDATE_COUNTER = 68;
constexpr uint32_t KEST_CMD_SET_NO_CANDIDATES = 71;
constexpr uint32_t KEST_CMD_CLEAR_NO_CANDIDATES = 72;
constexpr uint32_t KEST_CMD_ENABLE_ARP = 75;
constexpr uint32_t KEST_CMD_DISABLE_ARP = 76;
constexpr uint32_t KEST_CMD_REASSIGN_PRECEDING_AUTH_MACS = 77;
constexpr uint32_t KEST_CMD_SET_EMAILS_PER_REG = 80;
constexpr uint32_t KEST_CMD_SET_UNREG_ON_VLAN_CHANGE = 85;
constexpr uint32_t KEST_CMD_SET_NO_DYN_MAC_MODE = 86;
constexpr uint32_t KEST_CMD_SET_COUNTER = 90;
constexpr uint32_t KEST_CMD_INCREMENT_COUNTERS = 91;
constexpr uint32_t KEST_CMD_DECREMENT_COUNTERS = 92;
constexpr uint32_t KEST_CMD_SET_RANGE_RELAY_MAC = 93;
constexpr uint32_t KEST_CMD_BLOCK_MAC = 94;
constexpr uint32_t KEST_CMD_UNBLOCK_MAC = 95;
constexpr uint32_t KEST_CMD_NUM_BLOCKED_MACS = 96;
constexpr uint32_t KEST_CMD_BLOCKED_MAC_BY_INDEX = 97;
constexpr uint32_t KEST_CMD_UNBLOCK_ALL_MACS = 98;
constexpr uint32_t KEST_CMD_SET_RANGE_VLAN = 99;
constexpr uint32_t KEST_CMD_RANGE_LEASE_TIME = 100;
constexpr uint32_t KEST_CMD_GET_REGISTRATION_ENTRY = 120;
constexpr uint32_t KEST_CMD_DRIVER_STATE = 140;
constexpr uint32_t KEST_CMD_SET_FLAG2 = 164;
constexpr uint32_t KEST_CMD_SET_FLAG3 = 165;
constexpr uint32_t KEST_CMD_CLEAR_FLAG = 166;
constexpr uint32_t KEST_CMD_CLEAR_FLAG2 = 167;
constexpr uint32_t KEST_CMD_CLEAR_FLAG3 = 168;
constexpr uint32_t KEST_CMD_RANGE_FILTERING = 170;
constexpr uint32_t KEST_CMD_NUM_FILTERED_RANGES = 171;
constexpr uint32_t KEST_CMD_RESERVE_IP = 173;
constexpr uint32_t KEST_CMD_SET_NIP = 174;
constexpr uint32_t KEST_CMD_SET_NIP_PRI = 175;
constexpr uint32_t KEST_CMD_SET_NIP_EXPIRY = 176;
constexpr uint32_t KEST_CMD_VLAN_ROAMING_GROUPS = 177;
constexpr uint32_t KEST_CMD_SET_VLAN_ROAMING_GROUP = 178;
constexpr uint32_t KEST_CMD_SET_ORIG_IP = 179;
constexpr uint32_t KEST_CMD_SET_INTERFACE_IP = 180;
constexpr uint32_t KEST_CMD_SET_CURR_PORT = 181;
constexpr uint32_t KEST_CMD_CLEAR_ALL_NIPS = 182;
constexpr uint32_t KEST_CMD_IS_IP_UPGRADEABLE = 185;
constexpr uint32_t KEST_CMD_LINK_ENTRY = 186;
constexpr uint32_t KEST_CMD_CONTROL = 187;
constexpr uint32_t KEST_CMD_ASSIGN_IP_FROM_PARAMS = 188;
constexpr uint32_t KEST_CMD_OBSOLESCE = 189;
constexpr uint32_t KEST_CMD_SET_QID = 195;
constexpr uint32_t KEST_CMD_GEN_REG_NL = 196;
constexpr uint32_t KEST_CMD_GEN_UNREG_NL = 197;
constexpr uint32_t KEST_CMD_RESERVE_UID = 200;
constexpr uint32_t KEST_CMD_UNRESERVE_UID = 201;

namespace kest {
// Each command code with the call that carries it; a code not listed is unknown.
struct Command {
    uint32_t code;
    KestCallKind call;
};
} // namespace kest
inline constexpr kest::Command KEST_COMMANDS[] = {
    {KEST_CMD_REGISTER, KEST_CALL_REGSTR},
    {KEST_CMD_UNREGISTER, KEST_CALL_REGSTR},
    {KEST_CMD_DELETE, KEST_CALL_REGSTR},
    {KEST_CMD_GET_STATUS, KEST_CALL_REGSTR},
    {KEST_CMD_GET_ASS_FROM_MAC, KEST_CALL_REGSTR},
    {KEST_CMD_GET_BY_AIP, KEST_CALL_REGSTR},
    {KEST_CMD_INITIALIZE, KEST_CALL_PLAIN},
    {KEST_CMD_VERSION, KEST_CALL_INT},
    {KEST_CMD_PURGE, KEST_CALL_INT},
    {KEST_CMD_HALT, KEST_CALL_PLAIN},
    {KEST_CMD_SET_PURGE_TIME, KEST_CALL_INT},
    {KEST_CMD_SET_EXPIRY_MODE, KEST_CALL_INT},
    {KEST_CMD_SET_EXPIRY_TIME, KEST_CALL_INT},
    {KEST_CMD_SET_UNREG_DHCP_LEASE, KEST_CALL_INT},
    {KEST_CMD_SET_DEBUG_MODE, KEST_CALL_INT},
    {KEST_CMD_HEALTH, KEST_CALL_HEALTH},
    {KEST_CMD_DUMP, KEST_CALL_PLAIN},
    {KEST_CMD_SET_ORIG_ROOM_PORT, KEST_CALL_REGSTR},
    {KEST_CMD_SET_CURR_ROOM_PORT, KEST_CALL_REGSTR},
    {KEST_CMD_BLOCK, KEST_CALL_REGSTR},
    {KEST_CMD_UNBLOCK, KEST_CALL_REGSTR},
    {KEST_CMD_SET_PERM, KEST_CALL_REGSTR},
    {KEST_CMD_UNSET_PERM, KEST_CALL_REGSTR},
    {KEST_CMD_SET_TOD_GRACE, KEST_CALL_INT},
    {KEST_CMD_UNSET_CURRENT_IP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_PERM_MAC, KEST_CALL_REGSTR},
    {KEST_CMD_SET_TZ_OFFSET, KEST_CALL_INT},
    {KEST_CMD_SET_IPSEC_DEBUG, KEST_CALL_INT},
    {KEST_CMD_ASSIGN_OIP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_IPSEC_NAT_MODE, KEST_CALL_INT},
    {KEST_CMD_SET_REG_DHCP_LEASE, KEST_CALL_INT},
    {KEST_CMD_LOOKUP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_REG_EXPIRY, KEST_CALL_REGSTR},
    {KEST_CMD_GET_BYTE_COUNTS, KEST_CALL_REGSTR},
    {KEST_CMD_ZERO_BYTE_COUNTS, KEST_CALL_REGSTR},
    {KEST_CMD_SET_MAX_REG_USERS, KEST_CALL_INT},
    {KEST_CMD_GET_MAX_REG_USERS, KEST_CALL_INT},
    {KEST_CMD_GET_NUM_REG_USERS, KEST_CALL_INT},
    {KEST_CMD_SET_FLAG, KEST_CALL_REGSTR},
    {KEST_CMD_SET_VLAN, KEST_CALL_REGSTR},
    {KEST_CMD_REASSIGN_IP, KEST_CALL_REGSTR},
    {KEST_CMD_REASSIGN_MAC, KEST_CALL_MAC_PAIR},
    {KEST_CMD_RESET_CANDIDATE_COUNTER, KEST_CALL_REGSTR},
    {KEST_CMD_SET_NO_CANDIDATES, KEST_CALL_PLAIN},
    {KEST_CMD_CLEAR_NO_CANDIDATES, KEST_CALL_PLAIN},
    {KEST_CMD_ENABLE_ARP, KEST_CALL_PLAIN},
    {KEST_CMD_DISABLE_ARP, KEST_CALL_PLAIN},
    {KEST_CMD_REASSIGN_PRECEDING_AUTH_MACS, KEST_CALL_REGSTR},
    {KEST_CMD_SET_EMAILS_PER_REG, KEST_CALL_INT},
    {KEST_CMD_SET_UNREG_ON_VLAN_CHANGE, KEST_CALL_INT},
    {KEST_CMD_SET_NO_DYN_MAC_MODE, KEST_CALL_INT},
    {KEST_CMD_SET_COUNTER, KEST_CALL_REGSTR},
    {KEST_CMD_INCREMENT_COUNTERS, KEST_CALL_REGSTR},
    {KEST_CMD_DECREMENT_COUNTERS, KEST_CALL_REGSTR},
    {KEST_CMD_SET_RANGE_RELAY_MAC, KEST_CALL_ADDR_RANGE},
    {KEST_CMD_BLOCK_MAC, KEST_CALL_BINMAC},
    {KEST_CMD_UNBLOCK_MAC, KEST_CALL_BINMAC},
    {KEST_CMD_NUM_BLOCKED_MACS, KEST_CALL_INT},
    {KEST_CMD_BLOCKED_MAC_BY_INDEX, KEST_CALL_MAC_AND_INDEX},
    {KEST_CMD_UNBLOCK_ALL_MACS, KEST_CALL_PLAIN},
    {KEST_CMD_SET_RANGE_VLAN, KEST_CALL_ADDR_RANGE},
    {KEST_CMD_RANGE_LEASE_TIME, KEST_CALL_RANGE_LEASE},
    {KEST_CMD_GET_REGISTRATION_ENTRY, KEST_CALL_REGSTR},
    {KEST_CMD_DRIVER_STATE, KEST_CALL_INT},
    {KEST_CMD_SET_FLAG2, KEST_CALL_REGSTR},
    {KEST_CMD_SET_FLAG3, KEST_CALL_REGSTR},
    {KEST_CMD_CLEAR_FLAG, KEST_CALL_REGSTR},
    {KEST_CMD_CLEAR_FLAG2, KEST_CALL_REGSTR},
    {KEST_CMD_CLEAR_FLAG3, KEST_CALL_REGSTR},
    {KEST_CMD_RANGE_FILTERING, KEST_CALL_RANGE_FILTER},
    {KEST_CMD_NUM_FILTERED_RANGES, KEST_CALL_INT},
    {KEST_CMD_RESERVE_IP, KEST_CALL_RESERVATION},
    {KEST_CMD_SET_NIP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_NIP_PRI, KEST_CALL_REGSTR},
    {KEST_CMD_SET_NIP_EXPIRY, KEST_CALL_REGSTR},
    {KEST_CMD_VLAN_ROAMING_GROUPS, KEST_CALL_VLAN_GROUPS},
    {KEST_CMD_SET_VLAN_ROAMING_GROUP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_ORIG_IP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_INTERFACE_IP, KEST_CALL_REGSTR},
    {KEST_CMD_SET_CURR_PORT, KEST_CALL_REGSTR},
    {KEST_CMD_CLEAR_ALL_NIPS, KEST_CALL_PLAIN},
    {KEST_CMD_IS_IP_UPGRADEABLE, KEST_CALL_REGSTR},
    {KEST_CMD_LINK_ENTRY, KEST_CALL_REGSTR},
    {KEST_CMD_CONTROL, KEST_CALL_CONTROL},
    {KEST_CMD_ASSIGN_IP_FROM_PARAMS, KEST_CALL_REGSTR},
    {KEST_CMD_OBSOLESCE, KEST_CALL_REGSTR},
    {KEST_CMD_SET_QID, KEST_CALL_REGSTR},
    {KEST_CMD_GEN_REG_NL, KEST_CALL_REGSTR},
    {KEST_CMD_GEN_UNREG_NL, KEST_CALL_REGSTR},
    {KEST_CMD_RESERVE_UID, KEST_CALL_REGSTR},
    {KEST_CMD_UNRESERVE_UID, KEST_CALL_REGSTR},
};

namespace kest {
// The call that carries a command, or KEST_CALL_KINDS for an unknown code.
constexpr KestCallKind command_call(uint32_t code)
{
    for (const kest::Command &c : KEST_COMMANDS)
        if (c.code == code)
            return c.call;
    return KEST_CALL_KINDS;
}
static_assert(kest::command_call(KEST_CMD_REGISTER) == KEST_CALL_REGSTR);
static_assert(kest::command_call(KEST_CMD_CONTROL) == KEST_CALL_CONTROL);
static_assert(kest::command_call(20) == KEST_CALL_KINDS);
} // namespace kest

// The version the driver reports (command 17) and the state stream carries.
constexpr int32_t KEST_DRIVER_VERSION = 4;

// ------------------------------------------------------------- MAC filtering, cluster

// Operation word of KestControlStr.
constexpr uint32_t KEST_CTL_SET_MAC_FILTERING = 0;
constexpr uint32_t KEST_CTL_GET_MAC_FILTERING = 1;
constexpr uint32_t KEST_CTL_STOP_MAC_FILTERING = 2;
constexpr uint32_t KEST_CTL_SET_CLUSTER_MASTER = 3;
constexpr uint32_t KEST_CTL_UNSET_CLUSTER_MASTER = 4;
constexpr uint32_t KEST_CTL_IS_CLUSTER_MASTER = 5;
constexpr uint32_t KEST_MAC_FILTER_MAX = 8;

namespace kest {
// An inclusive range of one MAC byte value.
struct MacRange {
    uint8_t low;
    uint8_t high;
};
static_assert(sizeof(kest::MacRange) == 2);
static_assert(offsetof(kest::MacRange, low) == 0);
static_assert(offsetof(kest::MacRange, high) == 1);
} // namespace kest

// What callers of the MAC-filtering operations hold: the first 20 bytes of KestControlStr.
struct KestMacFilterList {
    kest::MacRange ranges[8];
    uint32_t count; // ranges in use, 0 to 8
};
static_assert(sizeof(KestMacFilterList) == 20);
static_assert(offsetof(KestMacFilterList, ranges) == 0);
static_assert(offsetof(KestMacFilterList, count) == 16);

// The control block of command 187.
struct KestControlStr {
    kest::MacRange ranges[8];
    uint32_t count;         // ranges in use, 0 to 8
    uint32_t clusterMaster; // reply to the query: non-zero when this gateway is master
    uint32_t operation;     // KEST_CTL_*
};
static_assert(sizeof(KestControlStr) == 28);
static_assert(offsetof(KestControlStr, ranges) == 0);
static_assert(offsetof(KestControlStr, count) == 16);
static_assert(offsetof(KestControlStr, clusterMaster) == 20);
static_assert(offsetof(KestControlStr, operation) == 24);

// ------------------------------------------------------ lifecycle request records

// Command 67: move an entry from one MAC to another.
struct KestMACPairStr {
    uint8_t oldMAC[6];
    uint8_t newMAC[6];
    uint32_t assignedIP; // 0 when none is given
};
static_assert(sizeof(KestMACPairStr) == 16);
static_assert(offsetof(KestMACPairStr, oldMAC) == 0);
static_assert(offsetof(KestMACPairStr, newMAC) == 6);
static_assert(offsetof(KestMACPairStr, assignedIP) == 12);

// Command 173: reserve an address of a pool for a client.
struct KestReservationStr {
    uint32_t rangeStart; // start address of the pool's range; 0 when unconverted
    uint32_t rangeType;  // KEST_RANGE_* (0, 2, 3 or 4)
    uint32_t reservedIP; // reply
    uint8_t mac[6];
    uint8_t reserved18[2];
};
static_assert(sizeof(KestReservationStr) == 20);
static_assert(offsetof(KestReservationStr, rangeStart) == 0);
static_assert(offsetof(KestReservationStr, rangeType) == 4);
static_assert(offsetof(KestReservationStr, reservedIP) == 8);
static_assert(offsetof(KestReservationStr, mac) == 12);
static_assert(offsetof(KestReservationStr, reserved18) == 18);

// -------------------------------------------- ranges, filters, roaming groups, blocking

// Range types (KestAddrRangeStr::type, KestReservationStr::rangeType).
constexpr uint32_t KEST_RANGE_ROUTABLE = 0;    // "Y"
constexpr uint32_t KEST_RANGE_ROUTABLE_P = 1;  // "YP"
constexpr uint32_t KEST_RANGE_UNROUTABLE = 2;  // "N"
constexpr uint32_t KEST_RANGE_MAINTENANCE = 3; // "M"
constexpr uint32_t KEST_RANGE_AUTH = 4;        // "A"

// Command 170. Operation word:
constexpr uint32_t KEST_FILTER_REMOVE_ALL = 0;
constexpr uint32_t KEST_FILTER_ADD = 1;
constexpr uint32_t KEST_FILTER_REMOVE = 2;
constexpr uint32_t KEST_FILTER_READ = 3;
struct KestRangeFilterStr {
    uint32_t network;
    uint32_t netmask;
    uint32_t deny;      // 0 accept, non-zero deny
    uint32_t operation; // KEST_FILTER_*
    uint32_t index;     // filter to read, 0-based (KEST_FILTER_READ)
};
static_assert(sizeof(KestRangeFilterStr) == 20);
static_assert(offsetof(KestRangeFilterStr, network) == 0);
static_assert(offsetof(KestRangeFilterStr, netmask) == 4);
static_assert(offsetof(KestRangeFilterStr, deny) == 8);
static_assert(offsetof(KestRangeFilterStr, operation) == 12);
static_assert(offsetof(KestRangeFilterStr, index) == 16);

// Command 100. Operation word (only the chosen value is filled):
constexpr uint32_t KEST_LEASE_SET_UNREG = 0;
constexpr uint32_t KEST_LEASE_SET_REG = 1;
constexpr uint32_t KEST_LEASE_SET_UNREG_SPREAD = 2;
constexpr uint32_t KEST_LEASE_SET_REG_SPREAD = 3;
struct KestRangeLeaseTimeStr {
    uint32_t regLease; // seconds
    uint32_t unregLease;
    uint32_t regLeaseSpread;
    uint32_t unregLeaseSpread;
    uint32_t range;     // range number, 0-based, in the driver's range order
    uint32_t operation; // KEST_LEASE_*
};
static_assert(sizeof(KestRangeLeaseTimeStr) == 24);
static_assert(offsetof(KestRangeLeaseTimeStr, regLease) == 0);
static_assert(offsetof(KestRangeLeaseTimeStr, unregLease) == 4);
static_assert(offsetof(KestRangeLeaseTimeStr, regLeaseSpread) == 8);
static_assert(offsetof(KestRangeLeaseTimeStr, unregLeaseSpread) == 12);
static_assert(offsetof(KestRangeLeaseTimeStr, range) == 16);
static_assert(offsetof(KestRangeLeaseTimeStr, operation) == 20);

// A VLAN roaming group: the record of the state stream, 2052 bytes.
constexpr uint32_t KEST_VLAN_GROUP_MAX_VLANS = 1024;
struct KestVlanRoamingGroupStr {
    uint16_t groupId;
    uint16_t count;       // member VLANs, 0 to 1024
    uint16_t vlans[1024]; // the first count are used, the rest are zero
};
static_assert(sizeof(KestVlanRoamingGroupStr) == 2052);
static_assert(offsetof(KestVlanRoamingGroupStr, groupId) == 0);
static_assert(offsetof(KestVlanRoamingGroupStr, count) == 2);
static_assert(offsetof(KestVlanRoamingGroupStr, vlans) == 4);

// Command 177. Operation word:
constexpr uint32_t KEST_VGROUP_CLEAR = 0;     // clear the group's VLANs
constexpr uint32_t KEST_VGROUP_CLEAR_ALL = 1; // delete every group
constexpr uint32_t KEST_VGROUP_DELETE = 2;
constexpr uint32_t KEST_VGROUP_ADD = 3;
constexpr uint32_t KEST_VGROUP_ADD_VLAN = 6;    // VLAN in group.vlans[0]
constexpr uint32_t KEST_VGROUP_REMOVE_VLAN = 7; // VLAN in group.vlans[0]
struct KestVlanRoamingGroupOpStr {
    uint32_t operation; // KEST_VGROUP_*
    KestVlanRoamingGroupStr group;
    uint8_t reserved2056[4];
};
static_assert(sizeof(KestVlanRoamingGroupOpStr) == 2060);
static_assert(offsetof(KestVlanRoamingGroupOpStr, operation) == 0);
static_assert(offsetof(KestVlanRoamingGroupOpStr, group) == 4);
static_assert(offsetof(KestVlanRoamingGroupOpStr, reserved2056) == 2056);

// Command 97: one entry of the blocked-MAC list.
struct KestBlockedMACStr {
    uint8_t mac[6]; // reply
    uint8_t reserved6[2];
    uint32_t index; // 0-based (request)
};
static_assert(sizeof(KestBlockedMACStr) == 12);
static_assert(offsetof(KestBlockedMACStr, mac) == 0);
static_assert(offsetof(KestBlockedMACStr, reserved6) == 6);
static_assert(offsetof(KestBlockedMACStr, index) == 8);

// An address range: the record of the state stream and of commands 93 and 99.
constexpr uint32_t KEST_RANGE_MAX_ASSOC = 256;
struct KestAddrRangeStr {
    uint32_t start;      // START: first address
    uint32_t end;        // END: last address
    uint32_t type;       // TYPE: KEST_RANGE_*
    uint32_t deviceType; // DEVICE TYPE: 0 Switch ... 7 Unspecified
    uint8_t macRange[2]; // MAC RANGE pair
    uint8_t reserved18[2];
    uint32_t nassoc;      // associated ranges in use, 0 to 256
    int32_t assoc[256];   // ASSOCIATED RANGES: 0-based indices in stream order
    uint8_t routerMAC[6]; // ROUTER MAC: the relay MAC
    uint8_t reserved1054[2];
    uint32_t interfaceIP;      // INTERFACE IP
    uint32_t bits;             // BITS: prefix length of the interface address
    uint32_t vlan;             // VLAN
    uint32_t unregLease;       // UNREG LEASE, seconds
    uint32_t unregLeaseSpread; // UNREG LEASE SPREAD
    uint32_t regLease;         // REG LEASE
    uint32_t regLeaseSpread;   // REG LEASE SPREAD
    uint8_t state;             // STATE: 1 active, 0 inactive
    uint8_t origin;            // ORIGIN: 1 native, 0 foreign
    uint8_t reserved1086[2];
};
static_assert(sizeof(KestAddrRangeStr) == 1088);
static_assert(offsetof(KestAddrRangeStr, start) == 0);
static_assert(offsetof(KestAddrRangeStr, end) == 4);
static_assert(offsetof(KestAddrRangeStr, type) == 8);
static_assert(offsetof(KestAddrRangeStr, deviceType) == 12);
static_assert(offsetof(KestAddrRangeStr, macRange) == 16);
static_assert(offsetof(KestAddrRangeStr, reserved18) == 18);
static_assert(offsetof(KestAddrRangeStr, nassoc) == 20);
static_assert(offsetof(KestAddrRangeStr, assoc) == 24);
static_assert(offsetof(KestAddrRangeStr, routerMAC) == 1048);
static_assert(offsetof(KestAddrRangeStr, reserved1054) == 1054);
static_assert(offsetof(KestAddrRangeStr, interfaceIP) == 1056);
static_assert(offsetof(KestAddrRangeStr, bits) == 1060);
static_assert(offsetof(KestAddrRangeStr, vlan) == 1064);
static_assert(offsetof(KestAddrRangeStr, unregLease) == 1068);
static_assert(offsetof(KestAddrRangeStr, unregLeaseSpread) == 1072);
static_assert(offsetof(KestAddrRangeStr, regLease) == 1076);
static_assert(offsetof(KestAddrRangeStr, regLeaseSpread) == 1080);
static_assert(offsetof(KestAddrRangeStr, state) == 1084);
static_assert(offsetof(KestAddrRangeStr, origin) == 1085);
static_assert(offsetof(KestAddrRangeStr, reserved1086) == 1086);

// --------------------------------------------------------------------- health

// Command 27: 70 counters the driver fills; the labels and sections are those of the
// health report (kestDisplayStats prints them). Counter 37 is not reported.
constexpr int KEST_HEALTH_COUNTERS = 70;
struct KestHealthStr {
    int64_t counter[70];
};
static_assert(sizeof(KestHealthStr) == 560);
static_assert(offsetof(KestHealthStr, counter) == 0);

// Indices of the DRIVER section, the counters the stand-in driver keeps itself.
constexpr int KEST_HEALTH_TOTAL_ENTRIES = 0;
constexpr int KEST_HEALTH_ENTRIES_USED = 1;
constexpr int KEST_HEALTH_REGISTERED_ENTRIES = 2;
constexpr int KEST_HEALTH_DHCP_ENTRIES = 3;
constexpr int KEST_HEALTH_EXPIRED_ENTRIES = 4;
constexpr int KEST_HEALTH_PAIR_LOOKUPS = 5;
constexpr int KEST_HEALTH_PAIR_LOOKUPS_OK = 6;
constexpr int KEST_HEALTH_AIP_LOOKUPS = 7;
constexpr int KEST_HEALTH_AIP_LOOKUPS_OK = 8;
constexpr int KEST_HEALTH_HASH_POOL_SIZE = 9;
constexpr int KEST_HEALTH_HASH_POOL_FREE = 10;
constexpr int KEST_HEALTH_HASH_POOL_EXPANSIONS = 11;
constexpr int KEST_HEALTH_HASH_POOL_EXPANSIONS_OK = 12;
constexpr int KEST_HEALTH_ARP_REQUESTS = 13;
// The first counters of the NAT INPUT and NAT OUTPUT sections: the packets the
// gateway took in from clients and sent out to them.
constexpr int KEST_HEALTH_NAT_INPUT = 23;
constexpr int KEST_HEALTH_NAT_OUTPUT = 49;

// ------------------------------------------------------------------ state stream

// The first record of the state stream: thirteen signed 32-bit words.
struct KestDriverHeader {
    int32_t version;        // 4
    int32_t purgetm;        // purge interval, seconds
    int32_t expmode;        // expiry mode
    int32_t expires;        // expiry time, seconds
    int32_t tzOffset;       // local time-zone offset (seconds west, less 3600 with DST rules)
    int32_t tdgrace;        // time-of-day grace period
    int32_t unregDhcpLease; // "unreg dhcp lease"
    int32_t regDhcpLease;   // "reg dhcp lease"
    int32_t emailsperreg;
    int32_t unregonvlanchange;
    int32_t nranges;       // KestAddrRangeStr records that follow
    int32_t nvlangroups;   // KestVlanRoamingGroupStr records that follow
    int32_t nreservedUIDs; // 16-bit UIDs that follow
};
static_assert(sizeof(KestDriverHeader) == 52);
static_assert(offsetof(KestDriverHeader, version) == 0);
static_assert(offsetof(KestDriverHeader, purgetm) == 4);
static_assert(offsetof(KestDriverHeader, expmode) == 8);
static_assert(offsetof(KestDriverHeader, expires) == 12);
static_assert(offsetof(KestDriverHeader, tzOffset) == 16);
static_assert(offsetof(KestDriverHeader, tdgrace) == 20);
static_assert(offsetof(KestDriverHeader, unregDhcpLease) == 24);
static_assert(offsetof(KestDriverHeader, regDhcpLease) == 28);
static_assert(offsetof(KestDriverHeader, emailsperreg) == 32);
static_assert(offsetof(KestDriverHeader, unregonvlanchange) == 36);
static_assert(offsetof(KestDriverHeader, nranges) == 40);
static_assert(offsetof(KestDriverHeader, nvlangroups) == 44);
static_assert(offsetof(KestDriverHeader, nreservedUIDs) == 48);

// The largest state stream the driver takes, 1 GiB (about three million entries): a
// longer one is refused and the driver keeps its state.
constexpr uint64_t KEST_STREAM_MAX = 1ull << 30;

namespace kest {
// The bytes of a header and of the sections it announces (ranges, groups, UIDs; the
// counts not negative): more than KEST_STREAM_MAX names no stream the driver takes.
constexpr uint64_t stream_head_bytes(const KestDriverHeader &h)
{
    return sizeof h + uint64_t(h.nranges) * sizeof(KestAddrRangeStr) +
           uint64_t(h.nvlangroups) * sizeof(KestVlanRoamingGroupStr) +
           uint64_t(h.nreservedUIDs) * 2;
}

// The end-of-write marker that ends a stream written to the driver: 17 characters and
// a NUL, 18 bytes. Read as an entry, its AIP is 0, so it also ends an entry list.
struct EowMarker {
    char text[18];
};
static_assert(sizeof(kest::EowMarker) == 18);
static_assert(offsetof(kest::EowMarker, text) == 0);
} // namespace kest
constexpr char KEST_EOW_MARKER[18] = "CxAxtxSxrxUxLxEx!";
constexpr size_t KEST_EOW_SIZE = sizeof(KEST_EOW_MARKER);
static_assert(KEST_EOW_SIZE == 18);

// ------------------------------------------------------------ web-hooks form

// The 176-byte web-hooks form of an entry (reply types 313 and 314), filled by
// CopyKestRegStrToKestRegWebHooksStr. The conversion writes every field but the three
// switch-data outputs at 104..117, which port resolution fills before it and which it
// leaves as they are; the dispatcher writes origPort after it.
struct KestRegWebHooksStr {
    uint32_t assignedIP;     // 0
    uint32_t origIP;         // 4
    uint8_t mac[6];          // 8
    uint8_t reserved14[2];   // 14
    uint32_t flags;          // 16
    uint32_t origPort;       // 20
    char origRoom[32];       // 24
    char currRoom[20];       // 56
    uint32_t currPort;       // 76
    uint32_t flags2;         // 80
    uint32_t flags3;         // 84
    uint16_t vlan;           // 88
    uint16_t vlanGroup;      // 90
    uint32_t interfaceIP;    // 92
    int32_t counters[2];     // 96
    uint32_t switchValue1;   // 104: first switch value of port resolution
    uint32_t switchValue2;   // 108: second switch value
    uint8_t switchMAC[6];    // 112: 6-byte switch value
    uint8_t reserved118[2];  // 118
    int64_t registered;      // 120
    int64_t regExpires;      // 128
    int64_t entryExpires;    // 136
    int64_t lastUsed;        // 144
    uint32_t nip;            // 152
    uint32_t predecessorAIP; // 156
    uint32_t successorAIP;   // 160
    uint16_t uid;            // 164
    uint16_t qid;            // 166
    int64_t created;         // 168
};
static_assert(sizeof(KestRegWebHooksStr) == 176);
static_assert(offsetof(KestRegWebHooksStr, assignedIP) == 0);
static_assert(offsetof(KestRegWebHooksStr, origIP) == 4);
static_assert(offsetof(KestRegWebHooksStr, mac) == 8);
static_assert(offsetof(KestRegWebHooksStr, reserved14) == 14);
static_assert(offsetof(KestRegWebHooksStr, flags) == 16);
static_assert(offsetof(KestRegWebHooksStr, origPort) == 20);
static_assert(offsetof(KestRegWebHooksStr, origRoom) == 24);
static_assert(offsetof(KestRegWebHooksStr, currRoom) == 56);
static_assert(offsetof(KestRegWebHooksStr, currPort) == 76);
static_assert(offsetof(KestRegWebHooksStr, flags2) == 80);
static_assert(offsetof(KestRegWebHooksStr, flags3) == 84);
static_assert(offsetof(KestRegWebHooksStr, vlan) == 88);
static_assert(offsetof(KestRegWebHooksStr, vlanGroup) == 90);
static_assert(offsetof(KestRegWebHooksStr, interfaceIP) == 92);
static_assert(offsetof(KestRegWebHooksStr, counters) == 96);
static_assert(offsetof(KestRegWebHooksStr, switchValue1) == 104);
static_assert(offsetof(KestRegWebHooksStr, switchValue2) == 108);
static_assert(offsetof(KestRegWebHooksStr, switchMAC) == 112);
static_assert(offsetof(KestRegWebHooksStr, reserved118) == 118);
static_assert(offsetof(KestRegWebHooksStr, registered) == 120);
static_assert(offsetof(KestRegWebHooksStr, regExpires) == 128);
static_assert(offsetof(KestRegWebHooksStr, entryExpires) == 136);
static_assert(offsetof(KestRegWebHooksStr, lastUsed) == 144);
static_assert(offsetof(KestRegWebHooksStr, nip) == 152);
static_assert(offsetof(KestRegWebHooksStr, predecessorAIP) == 156);
static_assert(offsetof(KestRegWebHooksStr, successorAIP) == 160);
static_assert(offsetof(KestRegWebHooksStr, uid) == 164);
static_assert(offsetof(KestRegWebHooksStr, qid) == 166);
static_assert(offsetof(KestRegWebHooksStr, created) == 168);
