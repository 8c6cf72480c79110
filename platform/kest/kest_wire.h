// The wire protocol between libkest and the registration driver (kesregd), on the UNIX
// stream socket at the driver's device path kest_path("/dev/kes").
//
// Every connection begins with a hello from the client; a connection that sends none
// (a readiness probe) is closed when it closes.
//
//   hello, 8 bytes          offset  width  meaning
//                           0       u32    KEST_WIRE_MAGIC
//                           4       u32    KEST_CONN_REQUESTS or KEST_CONN_STREAM
//
// A request channel then carries frames, one reply per request, in order:
//
//   request header, 16 bytes       reply header, 8 bytes
//   0   u32  record length         0   u32  record length (the request's)
//   4   u32  call kind             4   s32  result: 1 done, 0 refused
//   8   u32  command code
//   12  u32  0 (reserved)
//   followed by the record         followed by the record as the driver left it
//
// The driver checks the length first: a length above KEST_WIRE_MAX_RECORD cannot be
// resynchronised and closes the connection; a record of the wrong size for its call
// kind, an unknown kind or command, or a command sent through the wrong call is read
// whole and answered 0 with the record unchanged.
//
// A device stream (kestOpenRegDriver) is answered with the complete state stream, after
// which the driver shuts its sending side. What the client writes until it shuts its
// own side is one state stream: parsed in full, then loaded in one step, or refused with
// the old state kept. Both directions run at once.
//
// All integers are little-endian. The records are those of driver/kest_records.h, which
// are little-endian in memory on the gateway, so they travel as their bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/kest_records.h"

static_assert(std::endian::native == std::endian::little,
              "driver records travel as their in-memory bytes");

constexpr uint32_t KEST_WIRE_MAGIC = 0x4B455331; // "1SEK" in memory: protocol 1
constexpr uint32_t KEST_CONN_REQUESTS = 1;
constexpr uint32_t KEST_CONN_STREAM = 2;

constexpr size_t KEST_WIRE_HELLO_SIZE = 8;
constexpr size_t KEST_WIRE_REQUEST_HEADER = 16;
constexpr size_t KEST_WIRE_REPLY_HEADER = 8;
// The largest record, KestVlanRoamingGroupOpStr.
constexpr size_t KEST_WIRE_MAX_RECORD = sizeof(KestVlanRoamingGroupOpStr);

// Call kinds of the operator tool (kesregsim), beside those of KestCallKind; each
// carries a KestRegStr and command code 0. Not part of libkest's calls.
constexpr uint32_t KEST_SIM_APPEAR = 100;  // mac, origIP, vlan, routerMAC, currRoom, currPort
constexpr uint32_t KEST_SIM_TRAFFIC = 101; // mac, bytesIn, bytesOut, pktsIn, pktsOut,
                                           // lastUsed = seconds of idleness

// Size of the record each call kind carries; 0 for an unknown kind (kind 0, the plain
// call, carries none and is known).
constexpr size_t kest_call_record_size(uint32_t kind) {
    switch (kind) {
    case KEST_CALL_PLAIN: return 0;
    case KEST_CALL_INT: return sizeof(int32_t);
    case KEST_CALL_REGSTR: return sizeof(KestRegStr);
    case KEST_CALL_BINMAC: return 6;
    case KEST_CALL_MAC_AND_INDEX: return sizeof(KestBlockedMACStr);
    case KEST_CALL_MAC_PAIR: return sizeof(KestMACPairStr);
    case KEST_CALL_ADDR_RANGE: return sizeof(KestAddrRangeStr);
    case KEST_CALL_RANGE_FILTER: return sizeof(KestRangeFilterStr);
    case KEST_CALL_RANGE_LEASE: return sizeof(KestRangeLeaseTimeStr);
    case KEST_CALL_RESERVATION: return sizeof(KestReservationStr);
    case KEST_CALL_VLAN_GROUPS: return sizeof(KestVlanRoamingGroupOpStr);
    case KEST_CALL_HEALTH: return sizeof(KestHealthStr);
    case KEST_CALL_CONTROL: return sizeof(KestControlStr);
    case KEST_SIM_APPEAR: return sizeof(KestRegStr);
    case KEST_SIM_TRAFFIC: return sizeof(KestRegStr);
    default: return 0;
    }
}
constexpr bool kest_call_known(uint32_t kind) {
    return kind == KEST_CALL_PLAIN || kest_call_record_size(kind) != 0;
}

inline uint32_t kest_get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void kest_put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// One request through this process's channel (opened on first use, reopened after a
// fork and when the driver restarted, before anything went out). in may be null when
// len is 0; out, when not null, receives the len bytes of the reply's record.
// 1 done, 0 refused or the driver unreachable. The request is sent at most once.
int kest_channel_request(uint32_t kind, uint32_t cmd, const void *in, void *out, size_t len);

// Connects to the driver and sends the hello of the given connection kind; the socket,
// or -1 with errno set.
int kest_connect(uint32_t conn_kind);
