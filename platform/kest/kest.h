// libkest: the access library of the registration driver.
//
// Each request is one call with a command code (platform/kest/kest_records.h) and at most one
// pointer to its request record, which the driver reads and may fill in. The result is
// exactly 1 when the driver carried the request out (for a lookup: found the entry) and
// 0 when it did not, for any reason, a driver that cannot be reached included; never -1.
// A process keeps one request channel to the driver; a forked child opens its own, and
// a channel broken by a driver restart is reopened by the next call. A request that
// went out is never sent again.
//
// Files, in the order of this header:
//   kest_ioctl.cpp    the thirteen kestExecIoctl* calls
//   kest_stream.cpp   kestOpenRegDriver
//   kest_write_end.cpp kestEndRegDriverWrite
//   kest_display.cpp  kestMACIPrec, DisplayDriverRecord, kestDisplayStats,
//                     CopyKestRegStrToKestRegWebHooksStr (library kest_display)
// Target `kest` is all of them. A unit test that fakes the driver calls links its own
// definitions of the thirteen kestExecIoctl* and kestOpenRegDriver with `kest_display`
// alone, or with `kest` when it needs kestEndRegDriverWrite, which makes its requests
// through those calls.
#pragma once

#include "platform/kest/kest_records.h"

#include <cstdint>
#include <cstdio>

// ------------------------------------------------------- driver requests (kest_ioctl.cpp)

// 1 done, 0 refused or the driver unreachable.
int kestExecIoctl(uint32_t cmd);
// Value in for settings; out for counts, version and state.
int kestExecIoctlInt(uint32_t cmd, int32_t *value);
// Request fields in; the driver may fill any field.
int kestExecIoctlRegStr(uint32_t cmd, KestRegStr *rec);
// 6 MAC bytes in.
int kestExecIoctlBinMAC(uint32_t cmd, const uint8_t *mac);
// Index in, MAC out.
int kestExecIoctlMACAndIndex(uint32_t cmd, KestBlockedMACStr *rec);
int kestExecIoctlMACPairStr(uint32_t cmd, const KestMACPairStr *rec);
int kestExecIoctlAddrRangeStr(uint32_t cmd, const KestAddrRangeStr *rec);
// In; filled by the read operation.
int kestExecIoctlRangeFiltering(uint32_t cmd, KestRangeFilterStr *rec);
int kestExecIoctlRangeLeaseTime(uint32_t cmd, const KestRangeLeaseTimeStr *rec);
// In; the reserved address out.
int kestExecIoctlReservation(uint32_t cmd, KestReservationStr *rec);
int kestExecIoctlVLANRoamingGroups(uint32_t cmd, const KestVlanRoamingGroupOpStr *rec);
// Out: the driver fills the whole record.
int kestExecIoctlHealthStr(uint32_t cmd, KestHealthStr *rec);
// In; filled by the query operations.
int kestExecIoctlVoid(uint32_t cmd, KestControlStr *rec);

namespace kest {
// Opens this process's request channel ahead of its first request, which is then one
// round trip: kestrdi's spare connection child opens it while it waits for its
// connection. 1 when the channel is open; 0 when the driver cannot be reached now (the
// first request tries again, as it would have).
int open_request_channel();
} // namespace kest

// ---------------------------------------------------------- state stream (kest_stream.cpp)

// Opens the driver's device as a stdio stream for reading and writing, or returns null.
// Reading yields the complete state stream from its header on, then end of file.
// What is written is loaded by the driver as one state stream when the writing ends
// (kestEndRegDriverWrite, or the close); a stream that does not parse is refused and the
// driver keeps its state.
// The caller closes it with fclose. As on a pipe, writing after the driver has gone
// raises SIGPIPE unless the process ignores it.
FILE *kestOpenRegDriver();

// Ends this process's writing on a stream of kestOpenRegDriver and waits for the
// driver's verdict on what was written (the stream stays open for reading; the caller
// still closes it). commit non-zero: 1 once the driver has loaded it (or nothing was
// written), 0 when it refused it or cannot be reached. commit 0: the driver refuses what
// was written, whole, whatever it holds; 1 when it did.
int kestEndRegDriverWrite(FILE *stream, int commit);

// ------------------------------------------------------ helpers (kest_display.cpp)

// A dotted IPv4 text goes to rec->assignedIP (host order); any other text is read as a
// MAC text into rec->mac; nothing else is touched. A null text changes nothing.
// 1 when a field was filled, 0 otherwise.
int kestMACIPrec(const char *text, KestRegStr *rec);

// Prints every member of the entry to standard output, labelled, one per line.
void DisplayDriverRecord(const KestRegStr *rec);

// Prints the 70 health counters with their labels, grouped by section, to out.
void kestDisplayStats(FILE *out, KestHealthStr stats);

namespace kest {
// The five sections of the health counters (DRIVER, ARP, IPFW, NAT INPUT, NAT OUTPUT),
// each its title and its counters first..last, inclusive, and the label of each counter:
// null for counter 37, which is not reported. The health report of the web hooks
// speaks the same labels.
struct HealthSection {
    const char *title;
    int first, last;
};
} // namespace kest
constexpr int KEST_HEALTH_SECTION_COUNT = 5;
extern const kest::HealthSection KEST_HEALTH_SECTIONS[KEST_HEALTH_SECTION_COUNT];
extern const char *const KEST_HEALTH_LABELS[KEST_HEALTH_COUNTERS];

// Fills the web-hooks form of the entry: every field of KestRegWebHooksStr but the
// three switch-data outputs (switchValue1, switchValue2, switchMAC), which are left as
// the caller set them.
void CopyKestRegStrToKestRegWebHooksStr(const KestRegStr *rec, KestRegWebHooksStr *out);
