// Network lookups: the switch-resolution client, the port-mapping caches and the
// room-number device client.
//
// Files, in the order of this header:
//   stream.cpp    switch-port resolution over the kessnmpd UNIX stream socket
//                 (library kestswitch; kessnmpd shares its wire records)
//   libpexa.cpp   room-number device client over UDP (library kestpexa; a program that
//                 links it exports kest_pexa_get_room_number_for_ip, see README.md)
//   vlan_db.cpp, auth_db.cpp  port-mapping caches
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// ============================================================ stream.cpp (kestswitch)
//
// Every exchange with kessnmpd is one connection: a 12-byte header and a fixed body each
// way, all integers little-endian on the wire, the one IPv4 address in network order.
// The records below hold host values; kestPack* / kestUnpack* are the only place where
// byte order is converted.

constexpr uint16_t KEST_SNMP_MAGIC = 1;            // first word of every request
constexpr uint16_t KEST_SNMP_RESOLVE_MAC = 1;      // command: switch data of a MAC
constexpr uint16_t KEST_SNMP_RESOLVE_CLIENT = 10;  // command: port of a client identity

// Switch-resolution status codes of the reply (its texts: kestSnmpStatusText).
constexpr int16_t KEST_SNMP_SUCCESS = 1;
constexpr int16_t KEST_SNMP_FAILED = 2;
constexpr int16_t KEST_SNMP_INTERNAL_ERROR = 3;
constexpr int16_t KEST_SNMP_NETWORK_ERROR = 4;

// Request and reply header (12 bytes): the reply's is read and not interpreted.
//   0 u16 1 | 2 u16 command | 4 u32 requester pid | 8 u32 body length
struct KestSnmpHeaderStr {
    uint16_t magic;
    uint16_t command;
    uint32_t pid;
    uint32_t length;
};
static_assert(sizeof(KestSnmpHeaderStr) == 12);
static_assert(offsetof(KestSnmpHeaderStr, magic) == 0);
static_assert(offsetof(KestSnmpHeaderStr, command) == 2);
static_assert(offsetof(KestSnmpHeaderStr, pid) == 4);
static_assert(offsetof(KestSnmpHeaderStr, length) == 8);

// Resolve-MAC request body (command 1, 12 bytes).
//   0 mac[6] | 6 u16 VLAN | 8 4 zero bytes
struct KestResolveMacStr {
    unsigned char mac[6];
    uint16_t vlan;
    unsigned char zero[4];
};
static_assert(sizeof(KestResolveMacStr) == 12);
static_assert(offsetof(KestResolveMacStr, mac) == 0);
static_assert(offsetof(KestResolveMacStr, vlan) == 6);
static_assert(offsetof(KestResolveMacStr, zero) == 8);

// Resolve-client request body (command 10, 32 bytes).
//   0 u32 assigned IP (network order) | 4 mac[6] | 10 router mac[6] | 16 RAI mac[6]
//   22 u16 VLAN | 24 u32 flags | 28 u32 flags2
struct KestResolveClientStr {
    uint32_t assignedIp;  // network byte order, as inet_addr gives it
    unsigned char mac[6];
    unsigned char routerMac[6];
    unsigned char raiMac[6];
    uint16_t vlan;
    uint32_t flags;
    uint32_t flags2;
};
static_assert(sizeof(KestResolveClientStr) == 32);
static_assert(offsetof(KestResolveClientStr, assignedIp) == 0);
static_assert(offsetof(KestResolveClientStr, mac) == 4);
static_assert(offsetof(KestResolveClientStr, routerMac) == 10);
static_assert(offsetof(KestResolveClientStr, raiMac) == 16);
static_assert(offsetof(KestResolveClientStr, vlan) == 22);
static_assert(offsetof(KestResolveClientStr, flags) == 24);
static_assert(offsetof(KestResolveClientStr, flags2) == 28);

// The 32-byte switch data record of a resolve-MAC reply.
//   0 16 bytes (kessnmpd: the MAC asked for, its VLAN, then zeros) | 16 u32 physical port
//   20 u32 switch ID | 24 u32 switch port | 28 s16 status | 30 2 bytes
struct KestSwitchDataStr {
    unsigned char opaque[16];
    uint32_t physicalPort;
    uint32_t switchId;
    uint32_t switchPort;
    int16_t status;
    unsigned char opaque2[2];
};
static_assert(sizeof(KestSwitchDataStr) == 32);
static_assert(offsetof(KestSwitchDataStr, opaque) == 0);
static_assert(offsetof(KestSwitchDataStr, physicalPort) == 16);
static_assert(offsetof(KestSwitchDataStr, switchId) == 20);
static_assert(offsetof(KestSwitchDataStr, switchPort) == 24);
static_assert(offsetof(KestSwitchDataStr, status) == 28);
static_assert(offsetof(KestSwitchDataStr, opaque2) == 30);

// Resolve-client reply body (56 bytes).
//   0 6 bytes | 6 mac[6] the client MAC as the daemon knows it | 12 24 bytes
//   36 u32 port | 40 u32 switch value 1 | 44 u32 switch value 2 | 48 6-byte switch value
//   54 s16 status
struct KestResolveClientReplyStr {
    unsigned char opaque[6];
    unsigned char mac[6];
    unsigned char opaque2[24];
    uint32_t port;
    uint32_t switchValue1;
    uint32_t switchValue2;
    unsigned char switchValue6[6];
    int16_t status;
};
static_assert(sizeof(KestResolveClientReplyStr) == 56);
static_assert(offsetof(KestResolveClientReplyStr, opaque) == 0);
static_assert(offsetof(KestResolveClientReplyStr, mac) == 6);
static_assert(offsetof(KestResolveClientReplyStr, opaque2) == 12);
static_assert(offsetof(KestResolveClientReplyStr, port) == 36);
static_assert(offsetof(KestResolveClientReplyStr, switchValue1) == 40);
static_assert(offsetof(KestResolveClientReplyStr, switchValue2) == 44);
static_assert(offsetof(KestResolveClientReplyStr, switchValue6) == 48);
static_assert(offsetof(KestResolveClientReplyStr, status) == 54);

// Wire forms. Each Unpack returns 1 when the bytes are exactly the record's size and the
// record was filled, 0 otherwise (the record is then untouched).
std::array<unsigned char, 12> kestPackSnmpHeader(const KestSnmpHeaderStr &h);
int kestUnpackSnmpHeader(std::span<const unsigned char> bytes, KestSnmpHeaderStr *h);
std::array<unsigned char, 12> kestPackResolveMac(const KestResolveMacStr &r);
int kestUnpackResolveMac(std::span<const unsigned char> bytes, KestResolveMacStr *r);
std::array<unsigned char, 32> kestPackResolveClient(const KestResolveClientStr &r);
int kestUnpackResolveClient(std::span<const unsigned char> bytes, KestResolveClientStr *r);
std::array<unsigned char, 32> kestPackSwitchData(const KestSwitchDataStr &d);
int kestUnpackSwitchData(std::span<const unsigned char> bytes, KestSwitchDataStr *d);
std::array<unsigned char, 56> kestPackResolveClientReply(const KestResolveClientReplyStr &r);
int kestUnpackResolveClientReply(std::span<const unsigned char> bytes,
                                 KestResolveClientReplyStr *r);

// The debug-trace text of a status: "SUCCESS", "FAILED", "INTERNAL ERROR",
// "NETWORK ERROR", anything else "UNKNOWN".
const char *kestSnmpStatusText(int status);

// A stream socket connected to kessnmpd at Config->snmpSocket; -1 after
// "(getsfd) can't open stream socket" or "(getsfd) can't connect to snmp daemon" (also
// for a missing path or one too long for a UNIX socket address). The caller closes it.
int getsfd();

// Command 1 for the MAC text on the VLAN (its low 16 bits); fills *result with the reply
// body. 1 when the whole exchange succeeded (whatever the status in the reply), 0
// otherwise. A MAC text that does not convert gives 0 with no message and no connection.
int kestResolveMacComplete(const char *mac, int vlan, KestSwitchDataStr *result);

// Command 10 for a client's identity. On success writes the daemon's client MAC over
// mac (a buffer of at least 18 bytes), sets the four outputs and returns the port; on
// failure returns 0 and leaves mac and the outputs as they were. switchValue6 is 6 bytes.
int kestResolveClient(char *mac, const char *routerMac, const char *raiMac, const char *assignedIp,
                      int vlan, uint32_t flags, uint32_t flags2, uint32_t *port,
                      uint32_t *switchValue1, uint32_t *switchValue2, unsigned char *switchValue6);

// ============================================================ libpexa.cpp (kestpexa)
//
// One UDP request to the device at port 9942, one response, a wait bounded by a timeout
// in seconds. Addresses are 32-bit network-order values (as struct in_addr holds them).

constexpr uint16_t KEST_PEXA_PORT = 9942;
constexpr uint8_t KEST_PEXA_GET_ROOM_REQUEST = 7;
constexpr uint8_t KEST_PEXA_GET_ROOM_RESPONSE = 134;
constexpr uint8_t KEST_PEXA_IE_ROOM = 0;
constexpr size_t KEST_PEXA_RECV_SIZE = 1600;

// Request (9 bytes): 0 u8 type 7 | 1 u16 big-endian length 9 | 3 u8 IE type 0
// 4 u8 IE length 4 | 5 client address, bytes reversed from network order (d, c, b, a).
struct KestPexaRequestStr {
    uint8_t type;
    uint8_t length[2];
    uint8_t ieType;
    uint8_t ieLength;
    uint8_t clientIp[4];
};
static_assert(sizeof(KestPexaRequestStr) == 9);
static_assert(offsetof(KestPexaRequestStr, type) == 0);
static_assert(offsetof(KestPexaRequestStr, length) == 1);
static_assert(offsetof(KestPexaRequestStr, ieType) == 3);
static_assert(offsetof(KestPexaRequestStr, ieLength) == 4);
static_assert(offsetof(KestPexaRequestStr, clientIp) == 5);

// Response head (3 bytes): 0 u8 type 134 | 1 u16 big-endian length from the message start.
struct KestPexaResponseHeadStr {
    uint8_t type;
    uint8_t length[2];
};
static_assert(sizeof(KestPexaResponseHeadStr) == 3);
static_assert(offsetof(KestPexaResponseHeadStr, type) == 0);
static_assert(offsetof(KestPexaResponseHeadStr, length) == 1);

// Room IE (10 bytes, stride always 10): 0 u8 type (0 = room) | 1 u8 length (unused)
// 2 client address, reversed as in the request | 6 u32 big-endian room number.
struct KestPexaRoomIEStr {
    uint8_t type;
    uint8_t length;
    uint8_t clientIp[4];
    uint8_t room[4];
};
static_assert(sizeof(KestPexaRoomIEStr) == 10);
static_assert(offsetof(KestPexaRoomIEStr, type) == 0);
static_assert(offsetof(KestPexaRoomIEStr, length) == 1);
static_assert(offsetof(KestPexaRoomIEStr, clientIp) == 2);
static_assert(offsetof(KestPexaRoomIEStr, room) == 6);

extern "C" {

// Nonzero: every step of the next calls writes an informational system-log line. Set
// from each call's logging argument.
extern unsigned char g_kest_pexa_do_logging;

// Asks the device at pexaIp (network order) for the room of clientIp (network order),
// waiting at most timeout seconds. 0 with *roomNumber set, or -1.
int kest_pexa_get_room_number_for_ip(uint32_t *roomNumber, uint32_t clientIp, uint32_t pexaIp,
                                     unsigned int timeout, unsigned char doLogging);

// Waits at most timeout seconds for one response on sock and parses it for clientIp.
// 0 with *roomNumber set, or -1.
int kest_pexa_read_get_room_number_response(uint32_t *roomNumber, int sock, uint32_t clientIp,
                                            uint32_t pexaIp, unsigned int timeout);

// Fills *request for clientIp. 0 (-1 when request is missing).
int kest_pexa_construct_get_room_number_request(KestPexaRequestStr *request, uint32_t clientIp);

// Opens an IPv4 UDP socket into *sock (-1 when none could be opened) and sends the
// request to pexaIp port 9942. 0 when more than 0 bytes went out, -1 otherwise; the
// caller closes *sock either way. -1 at once when sock or request is missing.
int kest_pexa_send_get_room_number_request(int *sock, const KestPexaRequestStr *request,
                                           uint32_t pexaIp);

// Parses one received datagram of length bytes for clientIp. 0 with *roomNumber set,
// or -1 (12 bytes or fewer, a type other than 134, no room IE for the client).
int kest_pexa_parse_get_room_num_response(uint32_t *roomNumber, const unsigned char *buffer,
                                          unsigned int length, uint32_t clientIp);

}  // extern "C"

// ======================================== vlan_db.cpp, auth_db.cpp (kestportcache)
//
// Two caches of the gateway database's port-switch map, each process its own (a forked
// child starts with a copy of its parent's). A rebuild replaces a cache as a whole from
// one connection and one query; one that fails before the query's rows arrive keeps the
// previous cache. Lookups scan the array in row order and never touch the database.
// Rebuild lines go to the system log at error priority, lookup lines at debug priority.
// port_cache_db.cpp holds the connection and row reading the two share.

#include <memory>

// One VLAN mapping: psm_vlan_id and psm_port_id, cut to the fields' widths.
struct KestVlanPortMapping {
    uint16_t vlan;
    uint32_t port;
};
static_assert(sizeof(KestVlanPortMapping) == 8);
static_assert(offsetof(KestVlanPortMapping, vlan) == 0);
static_assert(offsetof(KestVlanPortMapping, port) == 4);

// One concentrator mapping: its MAC and IP texts (terminated), its service location and
// the mapped port, both cut to 16 bits.
struct KestAuthPortMapping {
    char mac[18];
    char ip[17];
    uint16_t location;
    uint16_t port;
};
static_assert(sizeof(KestAuthPortMapping) == 40);
static_assert(offsetof(KestAuthPortMapping, mac) == 0);
static_assert(offsetof(KestAuthPortMapping, ip) == 18);
static_assert(offsetof(KestAuthPortMapping, location) == 36);
static_assert(offsetof(KestAuthPortMapping, port) == 38);

// -------------------------------------------------------------------------- vlan_db.cpp

// Rebuilds the VLAN cache from the mappings valid now; debug non-zero logs the count and
// every mapping read. Rows without a VLAN or port are skipped with a log line.
void update_vlan_port_mapping_cache(unsigned char debug);

// 0 with *port set when the VLAN (its low 16 bits) is in the cache, the first mapping
// in row order winning; -1 for a missing place, a VLAN above 4095, an empty cache or no
// mapping.
int kest_get_port_for_vlan(unsigned int *port, unsigned int vlan, unsigned char debug);

// The cache as it stands (empty before the first rebuild), for reports and tests.
std::span<const KestVlanPortMapping> kest_vlan_port_cache();

// -------------------------------------------------------------------------- auth_db.cpp

// Rebuilds the concentrator cache from the mappings valid now; debug as above. Rows
// without a port, or whose MAC or IP text does not fit its field, are skipped with a
// log line; a missing MAC or IP is kept empty.
void update_auth_port_mapping_cache(unsigned char debug);

// 0 with *port set for the first concentrator, in row order, whose MAC equals mac (a
// MAC neither empty nor all zero), or else whose IP equals ip (when mac is not empty and
// ip not empty); both compared ignoring case. -1 for a missing place, an empty cache or
// no match.
int kest_get_port_for_auth_concentrator(unsigned int *port, const char *mac, const char *ip, unsigned char debug);

std::span<const KestAuthPortMapping> kest_auth_port_cache();
