// The switch-resolution protocol: the wire records that kessnmpd answers and the client
// that asks (library kestswitch). It lies below both users, the access layer
// (kestDumpSNMPData) and the lookups of the web hooks.
//
// Files, in the order of this header:
//   stream.cpp    the wire forms of the records and the client over the kessnmpd UNIX
//                 stream socket (library kestswitch)
//   kessnmpd.cpp  the daemon (program kessnmpd, see README.md)
//   poller.cpp    its switch poller over SNMPv2c (poller.h, inside this folder)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Every exchange with kessnmpd is one connection: a 12-byte header and a fixed body each
// way, all integers little-endian on the wire, the one IPv4 address in network order.
// The records below hold host values; kestPack* / kestUnpack* are the only place where
// byte order is converted.

constexpr uint16_t KEST_SNMP_MAGIC = 1;           // first word of every request
constexpr uint16_t KEST_SNMP_RESOLVE_MAC = 1;     // command: switch data of a MAC
constexpr uint16_t KEST_SNMP_RESOLVE_CLIENT = 10; // command: port of a client identity

// Switch-resolution status codes of the reply (its texts: kestSnmpStatusText).
constexpr int16_t KEST_SNMP_SUCCESS = 1;
constexpr int16_t KEST_SNMP_FAILED = 2;
constexpr int16_t KEST_SNMP_INTERNAL_ERROR = 3;
constexpr int16_t KEST_SNMP_NETWORK_ERROR = 4;

namespace kest {
// Request and reply header (12 bytes): the reply's is read and not interpreted.
//   0 u16 1 | 2 u16 command | 4 u32 requester pid | 8 u32 body length
struct SnmpHeader {
    uint16_t magic;
    uint16_t command;
    uint32_t pid;
    uint32_t length;
};
static_assert(sizeof(kest::SnmpHeader) == 12);
static_assert(offsetof(kest::SnmpHeader, magic) == 0);
static_assert(offsetof(kest::SnmpHeader, command) == 2);
static_assert(offsetof(kest::SnmpHeader, pid) == 4);
static_assert(offsetof(kest::SnmpHeader, length) == 8);

// Resolve-MAC request body (command 1, 12 bytes).
//   0 mac[6] | 6 u16 VLAN | 8 4 zero bytes
struct ResolveMac {
    unsigned char mac[6];
    uint16_t vlan;
    unsigned char zero[4];
};
static_assert(sizeof(kest::ResolveMac) == 12);
static_assert(offsetof(kest::ResolveMac, mac) == 0);
static_assert(offsetof(kest::ResolveMac, vlan) == 6);
static_assert(offsetof(kest::ResolveMac, zero) == 8);

// Resolve-client request body (command 10, 32 bytes).
//   0 u32 assigned IP (network order) | 4 mac[6] | 10 router mac[6] | 16 RAI mac[6]
//   22 u16 VLAN | 24 u32 flags | 28 u32 flags2
struct ResolveClient {
    uint32_t assignedIp; // network byte order, as inet_addr gives it
    unsigned char mac[6];
    unsigned char routerMac[6];
    unsigned char raiMac[6];
    uint16_t vlan;
    uint32_t flags;
    uint32_t flags2;
};
static_assert(sizeof(kest::ResolveClient) == 32);
static_assert(offsetof(kest::ResolveClient, assignedIp) == 0);
static_assert(offsetof(kest::ResolveClient, mac) == 4);
static_assert(offsetof(kest::ResolveClient, routerMac) == 10);
static_assert(offsetof(kest::ResolveClient, raiMac) == 16);
static_assert(offsetof(kest::ResolveClient, vlan) == 22);
static_assert(offsetof(kest::ResolveClient, flags) == 24);
static_assert(offsetof(kest::ResolveClient, flags2) == 28);

// The 32-byte switch data record of a resolve-MAC reply.
//   0 16 bytes (kessnmpd: the MAC asked for, its VLAN, then zeros) | 16 u32 physical port
//   20 u32 switch ID | 24 u32 switch port | 28 s16 status | 30 2 bytes
struct SwitchData {
    unsigned char opaque[16];
    uint32_t physicalPort;
    uint32_t switchId;
    uint32_t switchPort;
    int16_t status;
    unsigned char opaque2[2];
};
static_assert(sizeof(kest::SwitchData) == 32);
static_assert(offsetof(kest::SwitchData, opaque) == 0);
static_assert(offsetof(kest::SwitchData, physicalPort) == 16);
static_assert(offsetof(kest::SwitchData, switchId) == 20);
static_assert(offsetof(kest::SwitchData, switchPort) == 24);
static_assert(offsetof(kest::SwitchData, status) == 28);
static_assert(offsetof(kest::SwitchData, opaque2) == 30);

// Resolve-client reply body (56 bytes).
//   0 6 bytes | 6 mac[6] the client MAC as the daemon knows it | 12 24 bytes
//   36 u32 port | 40 u32 switch value 1 | 44 u32 switch value 2 | 48 6-byte switch value
//   54 s16 status
struct ResolveClientReply {
    unsigned char opaque[6];
    unsigned char mac[6];
    unsigned char opaque2[24];
    uint32_t port;
    uint32_t switchValue1;
    uint32_t switchValue2;
    unsigned char switchValue6[6];
    int16_t status;
};
static_assert(sizeof(kest::ResolveClientReply) == 56);
static_assert(offsetof(kest::ResolveClientReply, opaque) == 0);
static_assert(offsetof(kest::ResolveClientReply, mac) == 6);
static_assert(offsetof(kest::ResolveClientReply, opaque2) == 12);
static_assert(offsetof(kest::ResolveClientReply, port) == 36);
static_assert(offsetof(kest::ResolveClientReply, switchValue1) == 40);
static_assert(offsetof(kest::ResolveClientReply, switchValue2) == 44);
static_assert(offsetof(kest::ResolveClientReply, switchValue6) == 48);
static_assert(offsetof(kest::ResolveClientReply, status) == 54);
} // namespace kest

// Wire forms. Each Unpack returns 1 when the bytes are exactly the record's size and the
// record was filled, 0 otherwise (the record is then untouched).
std::array<unsigned char, 12> kestPackSnmpHeader(const kest::SnmpHeader &h);
int kestUnpackSnmpHeader(std::span<const unsigned char> bytes, kest::SnmpHeader *h);
std::array<unsigned char, 12> kestPackResolveMac(const kest::ResolveMac &r);
int kestUnpackResolveMac(std::span<const unsigned char> bytes, kest::ResolveMac *r);
std::array<unsigned char, 32> kestPackResolveClient(const kest::ResolveClient &r);
int kestUnpackResolveClient(std::span<const unsigned char> bytes, kest::ResolveClient *r);
std::array<unsigned char, 32> kestPackSwitchData(const kest::SwitchData &d);
int kestUnpackSwitchData(std::span<const unsigned char> bytes, kest::SwitchData *d);
std::array<unsigned char, 56> kestPackResolveClientReply(const kest::ResolveClientReply &r);
int kestUnpackResolveClientReply(std::span<const unsigned char> bytes, kest::ResolveClientReply *r);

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
int kestResolveMacComplete(const char *mac, int vlan, kest::SwitchData *result);

// Command 10 for a client's identity. On success writes the daemon's client MAC over
// mac (a buffer of at least 18 bytes), sets the four outputs and returns the port; on
// failure returns 0 and leaves mac and the outputs as they were. switchValue6 is 6 bytes.
int kestResolveClient(char *mac, const char *routerMac, const char *raiMac, const char *assignedIp,
                      int vlan, uint32_t flags, uint32_t flags2, uint32_t *port,
                      uint32_t *switchValue1, uint32_t *switchValue2, unsigned char *switchValue6);
