// The wire protocol between libkest and the registration driver (kesregd), on the UNIX
// stream socket at the driver's device path kest::path("/dev/kes").
//
// Every connection begins with a hello from the client; a connection that sends none
// (a readiness probe) is closed when it closes.
//
//   hello, 12 bytes         offset  width  meaning
//                           0       u32    KEST_WIRE_MAGIC
//                           4       u32    KEST_CONN_REQUESTS or KEST_CONN_STREAM
//                           8       u32    the client's own descriptor of this connection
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
// the old state kept. Both directions run at once, so a reader gets end of file right
// after the state and a writer that never reads does not block.
//
// The verdict on a written stream. A real device fails the write that it refuses; a
// socket cannot, so the writer asks for the verdict over its request channel. The
// driver names a device stream by the connecting process (its peer credentials) and the
// descriptor the hello gave, and the request channel's own peer credentials say whose
// stream is meant, so one process can ask only about its own streams:
//
//   kestExecIoctlInt(KEST_CMD_STREAM_LOADED, &descriptor), sent after the client shut
//     its sending side of that stream: answered once the driver has read the stream to
//     its end and loaded it (1; also 1 when nothing was written) or refused it (0). An
//     unknown stream is 0. Until then that channel's later requests wait.
//   kestExecIoctlInt(KEST_CMD_STREAM_ABANDON, &descriptor), sent before the client ends
//     its writing: whatever the stream holds, and whatever still comes, is refused
//     (1 done; 0 when the driver knows no such stream still being written).
//
// Before it looks a stream up, the driver accepts every pending connection and reads its
// hello: the client's stream was connected, and its hello sent, before the request, so a
// stream the driver has not yet served is never taken for an unknown one. A newer stream
// of the same process and descriptor replaces an older one in this naming.
// kestEndRegDriverWrite (kest.h) makes both requests; kestBinaryRestore uses it.
//
// All integers are little-endian (kest::get_le32 / kest::put_le32). The records are those
// of platform/kest/kest_records.h, which are little-endian in memory on the gateway, so they
// travel as their bytes.
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestutil.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "driver records travel as their in-memory bytes");

constexpr uint32_t KEST_WIRE_MAGIC = 0x4B455332; // "2SEK" in memory: protocol 2
constexpr uint32_t KEST_CONN_REQUESTS = 1;
constexpr uint32_t KEST_CONN_STREAM = 2;

constexpr size_t KEST_WIRE_HELLO_SIZE = 12;
constexpr size_t KEST_WIRE_REQUEST_HEADER = 16;
constexpr size_t KEST_WIRE_REPLY_HEADER = 8;
// The largest record, KestVlanRoamingGroupOpStr.
constexpr size_t KEST_WIRE_MAX_RECORD = sizeof(KestVlanRoamingGroupOpStr);

// Call kinds of the operator tool (kesregsim), beside those of KestCallKind; each
// carries a KestRegStr and command code 0. Not part of libkest's calls.
constexpr uint32_t KEST_SIM_APPEAR = 100;  // mac, origIP, vlan, routerMAC, currRoom, currPort
constexpr uint32_t KEST_SIM_TRAFFIC = 101; // mac, bytesIn, bytesOut, pktsIn, pktsOut,
                                           // lastUsed = seconds of idleness
// The next request of a command code (an int32 record) is refused, once per call: how
// tests drive the paths of a driver that refuses.
constexpr uint32_t KEST_SIM_REFUSE = 102;

namespace kest {
// Size of the record each call kind carries; 0 for an unknown kind (kind 0, the plain
// call, carries none and is known).
constexpr size_t call_record_size(uint32_t kind)
{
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
    case KEST_SIM_REFUSE: return sizeof(int32_t);
    default: return 0;
    }
}
constexpr bool call_known(uint32_t kind)
{
    return kind == KEST_CALL_PLAIN || kest::call_record_size(kind) != 0;
}
} // namespace kest

// The stand-in's own commands on a device stream (above), through kestExecIoctlInt with
// the stream's descriptor. They are no driver commands of the gateway: the driver's
// request decoder never sees them, and they are served while the driver is halted.
constexpr uint32_t KEST_CMD_STREAM_LOADED = 0x4B530001;
constexpr uint32_t KEST_CMD_STREAM_ABANDON = 0x4B530002;

namespace kest {
// One request through this process's channel (opened on first use, reopened after a
// fork and when the driver restarted, before anything went out). in may be null when
// len is 0; out, when not null, receives the len bytes of the reply's record.
// 1 done, 0 refused or the driver unreachable. The request is sent at most once.
int channel_request(uint32_t kind, uint32_t cmd, const void *in, void *out, size_t len);

// Connects to the driver and sends the hello of the given connection kind; the socket,
// or -1 with errno set.
int driver_connect(uint32_t conn_kind);
} // namespace kest
