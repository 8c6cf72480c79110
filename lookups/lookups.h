// Lookups of the gateway's own: the room-number device client and the port-mapping
// caches. (The switch-resolution client lives beside its daemon, in
// platform/kessnmpd/kestswitch.h, so that the access layer below can use it.)
//
// Files, in the order of this header:
//   libpexa.cpp   room-number device client over UDP (library kestpexa; a program that
//                 links it exports kest_pexa_get_room_number_for_ip, see README.md)
//   vlan_db.cpp, auth_db.cpp  port-mapping caches over the gateway database (library
//                 kestportcache, which links kestdb; port_cache_db.cpp holds what they
//                 share; kestports.cpp is the program kescl --updateports runs)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ============================================================ libpexa.cpp (kestpexa)
//
// One UDP request to the device at port 9942, one response, a wait bounded by a timeout
// in seconds. Addresses are 32-bit network-order values (as struct in_addr holds them).

constexpr uint16_t KEST_PEXA_PORT = 9942;
constexpr uint8_t KEST_PEXA_GET_ROOM_REQUEST = 7;
constexpr uint8_t KEST_PEXA_GET_ROOM_RESPONSE = 134;
constexpr uint8_t KEST_PEXA_IE_ROOM = 0;
constexpr size_t KEST_PEXA_RECV_SIZE = 1600;

namespace kest {
// Request (9 bytes): 0 u8 type 7 | 1 u16 big-endian length 9 | 3 u8 IE type 0
// 4 u8 IE length 4 | 5 client address, bytes reversed from network order (d, c, b, a).
struct PexaRequest {
    uint8_t type;
    uint8_t length[2];
    uint8_t ieType;
    uint8_t ieLength;
    uint8_t clientIp[4];
};
static_assert(sizeof(kest::PexaRequest) == 9);
static_assert(offsetof(kest::PexaRequest, type) == 0);
static_assert(offsetof(kest::PexaRequest, length) == 1);
static_assert(offsetof(kest::PexaRequest, ieType) == 3);
static_assert(offsetof(kest::PexaRequest, ieLength) == 4);
static_assert(offsetof(kest::PexaRequest, clientIp) == 5);

// Response head (3 bytes): 0 u8 type 134 | 1 u16 big-endian length from the message start.
struct PexaResponseHead {
    uint8_t type;
    uint8_t length[2];
};
static_assert(sizeof(kest::PexaResponseHead) == 3);
static_assert(offsetof(kest::PexaResponseHead, type) == 0);
static_assert(offsetof(kest::PexaResponseHead, length) == 1);

// Room IE (10 bytes, stride always 10): 0 u8 type (0 = room) | 1 u8 length (unused)
// 2 client address, reversed as in the request | 6 u32 big-endian room number.
struct PexaRoomIE {
    uint8_t type;
    uint8_t length;
    uint8_t clientIp[4];
    uint8_t room[4];
};
static_assert(sizeof(kest::PexaRoomIE) == 10);
static_assert(offsetof(kest::PexaRoomIE, type) == 0);
static_assert(offsetof(kest::PexaRoomIE, length) == 1);
static_assert(offsetof(kest::PexaRoomIE, clientIp) == 2);
static_assert(offsetof(kest::PexaRoomIE, room) == 6);
} // namespace kest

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
int kest_pexa_construct_get_room_number_request(kest::PexaRequest *request, uint32_t clientIp);

// Opens an IPv4 UDP socket into *sock (-1 when none could be opened) and sends the
// request to pexaIp port 9942. 0 when more than 0 bytes went out, -1 otherwise; the
// caller closes *sock either way. -1 at once when sock or request is missing.
int kest_pexa_send_get_room_number_request(int *sock, const kest::PexaRequest *request,
                                           uint32_t pexaIp);

// Parses one received datagram of length bytes for clientIp. 0 with *roomNumber set,
// or -1 (12 bytes or fewer, a type other than 134, no room IE for the client).
int kest_pexa_parse_get_room_num_response(uint32_t *roomNumber, const unsigned char *buffer,
                                          unsigned int length, uint32_t clientIp);

} // extern "C"

// ======================================== vlan_db.cpp, auth_db.cpp (kestportcache)
//
// Two caches of the gateway database's port-switch map, each process its own (a forked
// child starts with a copy of its parent's). A rebuild replaces a cache as a whole from
// one connection and one query; one that fails before the query's rows arrive keeps the
// previous cache. Lookups scan the array in row order and never touch the database.
// Rebuild lines go to the system log at error priority, lookup lines at debug priority.
// port_cache_db.cpp holds the connection, the start of a rebuild and the row reading
// the two share.

namespace kest {
// One VLAN mapping: psm_vlan_id and psm_port_id, cut to the fields' widths.
struct VlanPortMapping {
    uint16_t vlan;
    uint32_t port;
};
static_assert(sizeof(kest::VlanPortMapping) == 8);
static_assert(offsetof(kest::VlanPortMapping, vlan) == 0);
static_assert(offsetof(kest::VlanPortMapping, port) == 4);

// One concentrator mapping: its MAC and IP texts (terminated), its service location and
// the mapped port, both cut to 16 bits.
struct AuthPortMapping {
    char mac[18];
    char ip[17];
    uint16_t location;
    uint16_t port;
};
static_assert(sizeof(kest::AuthPortMapping) == 40);
static_assert(offsetof(kest::AuthPortMapping, mac) == 0);
static_assert(offsetof(kest::AuthPortMapping, ip) == 18);
static_assert(offsetof(kest::AuthPortMapping, location) == 36);
static_assert(offsetof(kest::AuthPortMapping, port) == 38);
} // namespace kest

// -------------------------------------------------------------------------- vlan_db.cpp

// Rebuilds the VLAN cache from the mappings valid now; debug non-zero logs the count and
// every mapping read. Rows without a VLAN or port are skipped with a log line.
void update_vlan_port_mapping_cache(unsigned char debug);

// 0 with *port set when the VLAN (its low 16 bits) is in the cache, the first mapping
// in row order winning; -1 for a missing place, a VLAN above 4095, an empty cache or no
// mapping.
int kest_get_port_for_vlan(unsigned int *port, unsigned int vlan, unsigned char debug);

namespace kest::ports {
// The cache as it stands (empty before the first rebuild), for reports and tests.
std::span<const kest::VlanPortMapping> vlan_cache();
// Puts the mappings in place of the cache as a whole: kestrdi's server takes the caches
// that a child of its own rebuilt. False (the cache then empty) when there is no memory.
bool set_vlan_cache(std::span<const kest::VlanPortMapping> mappings);
} // namespace kest::ports

// -------------------------------------------------------------------------- auth_db.cpp

// Rebuilds the concentrator cache from the mappings valid now; debug as above. Rows
// without a port, or whose MAC or IP text does not fit its field, are skipped with a
// log line; a missing MAC or IP is kept empty.
void update_auth_port_mapping_cache(unsigned char debug);

// 0 with *port set for the first concentrator, in row order, whose MAC equals mac (a
// MAC neither empty nor all zero), or else whose IP equals ip (when mac is not empty and
// ip not empty); both compared ignoring case. -1 for a missing place, an empty cache or
// no match.
int kest_get_port_for_auth_concentrator(unsigned int *port, const char *mac, const char *ip,
                                        unsigned char debug);

namespace kest::ports {
std::span<const kest::AuthPortMapping> auth_cache();
bool set_auth_cache(std::span<const kest::AuthPortMapping> mappings);
} // namespace kest::ports
