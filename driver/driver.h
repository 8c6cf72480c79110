// The driver access layer: the only way the system talks to the registration driver.
// One operation per driver request: each builds a zeroed request record, issues one
// driver command through libkest (a few issue two), interprets the result and stores it
// in g_RC (declared in kest_records.h, defined in ioctl_if.cpp) before it returns.
//
// Files, in the order of this header:
//   ioctl_settings.cpp    driver settings and status
//   ioctl_if.cpp          g_RC and the printing of driver answers
//   ioctl_lifecycle.cpp   registration entry lifecycle
//   ioctl_attributes.cpp  entry attributes
//   ioctl_ranges.cpp      ranges / VLAN roaming groups / range filters / blocked MACs
//                         (the four families share the helpers of ioctl_common.h, which
//                         stays inside this folder)
//   kest_bin_io.cpp       the state-stream copies between the driver's device and a
//                         file, and the atomic replacement of a backup file
//   kest_stream.cpp       the one reader of the state stream, and the driver's header
//                         read through it
//
// Results, unless an operation says otherwise: the driver's answer, 1 when it carried the
// request out (for a lookup: found the entry) and 0 when it did not; -1 only where a
// required record pointer is missing. Text arguments are what a user typed or a request
// carried: any of them may be null or garbage, and each reaches the support library's
// conversions, which give their own value for it (0, or 255.255.255.255 for the standard
// dotted-quad parser). Refusals are reported on standard output, argument checks on
// standard error, as each operation says. Nothing throws.
//
// Library: kestdriver (links kest for the driver calls, kestutil, and kestswitch for
// kestDumpSNMPData).
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestutil.h"

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <type_traits>

namespace kest {
struct SwitchData; // platform/kessnmpd/kestswitch.h: the 32-byte switch data record
} // namespace kest

// ================================================================ ioctl_settings.cpp
//
// Driver settings and status.

// Plain commands (no record): 16, 19, 28, 71, 72, 75, 76, 182.
int kestInitialize();
int kestHalt();
int kestDump();
int kestSetNoCandidates();
int kestClearNoCandidates();
int kestEnableARP();
int kestDisableARP();
int kestClearAllNIPs();

// Settings sent as one integer. Mode texts go through s_atoi, time texts ("N" or "Nm")
// through kestConvertTime.
int kestSetExpiryMode(const char *mode);                   // 22
int kestSetDebugMode(const char *mode);                    // 26, 0 off, 1 on
int kestSetNoDynMACMode(const char *mode);                 // 86
int kestSetIPSECNATMode(const char *mode);                 // 42
int kestSetIPSECDebugMode(const char *mode);               // 40
int kestSetUnregOnVLANChange(const char *value);           // 85; null: 0, no request
int kestSetEmailsPerRegistration(const char *limit);       // 80; null: 0, no request
int kestSetPurge(const char *time);                        // 21
int kestSetExpiry(const char *time);                       // 23
int kestSetDefaultUnregisteredDHCPLease(const char *time); // 24
int kestSetTODGrace(const char *time);                     // 35
int kestSetDefaultRegisteredDHCPLease(const char *time);   // 47
int kestSetMaxRegUsers(unsigned limit);                    // 61
int kestPurge();                                           // 18, value 0

// Values read back. A null place: 0, no request (nothing is written through it).
int kestGetVersion();                       // 17; prints the version "%d\n" when non-zero
int kestGetNumUsers(int *out);              // 63
int kestGetMaxUsers(int *out);              // 62
int kestPrintNumUsers();                    // kestGetNumUsers, prints the number or an error
int kestPrintMaxUsers();                    // kestGetMaxUsers, likewise
int kestGetDriverState(int *out);           // 140; 1 means the driver is up
int kestGetHealthStats(KestHealthStr *out); // 27; null: -1, no request

// MAC filtering and the cluster-master role (command 187, KestControlStr).
// A null record or place: -1, no request.
int kestSetMacFiltering(const KestMacFilterList *in); // operation 0
int kestGetMacFiltering(KestMacFilterList *out); // operation 1; a reply count above 8 is refused
int kestStopMacFiltering();                      // operation 2
int kestSetClusterMaster();                      // operation 3
int kestUnsetClusterMaster();                    // operation 4
int kestIsClusterMaster(unsigned *out);          // operation 5; *out set on result 1 only

// ====================================================================== ioctl_if.cpp
//
// g_RC, and the print operations: standard output only, no request, g_RC untouched.
void kestOutputSNMPCode(
    int code); // "SNMP Return Code = ...\n" or "Invalid SNMP Return Code (%d)\n"
void OutputRegStr(KestRegStr entry); // the entry's rooms, ports, MAC, IPs, flags, times, VLAN

// =============================================================== ioctl_lifecycle.cpp
//
// The registration entry lifecycle.

// A macip text is a MAC text or a dotted IPv4 text (kestMACIPrec fills mac or
// assignedIP). A service type beginning with "standard" gives 0x1000, with "premium"
// 0x2000, anything else (or null) no service bit.

// *macip must point to a writable text buffer of at least 16 bytes: on result 1 the
// assigned IP's dotted quad replaces the text. Commands 38 (time-zone offset), then 10.
// A null macip or *macip: 0, no request.
int kestRegister(char **macip, const char *room, const char *port, uint16_t vlanGroup,
                 const char *type);
// *macip is only read. Commands 48, then 11; 1 without a second request when the entry
// is not registered. A null macip or *macip: 0, no request.
int kestUnRegister(char **macip, const char *room, const char *port);
int kestGenRegNL(const char *mac, const char *aip, const char *type); // 196
int kestGenUnregNL(const char *mac, const char *aip);                 // 197
// 188. Every text is optional. *assignedIP (when given) receives the assigned IP (host
// order) on result 1 and 0 otherwise.
int kestAssignIPFromParamsWithRoaming(uint32_t *assignedIP, const char *mac, const char *routerMAC,
                                      const char *raiMAC, const char *origIP, const char *flags,
                                      const char *flags2, const char *flags3, const char *vlan,
                                      const char *vlanGroup, const char *authAssignedIP,
                                      const char *authFramedIP, const char *authConcMAC,
                                      const char *authConcIP, const char *authConcPort);

// Entry state.
int kestDeleteAssignedIP(const char *macip, const char *room);          // 12
int kestBlock(const char *macip, const char *room, const char *port);   // 31
int kestUnBlock(const char *macip, const char *room, const char *port); // 32
int kestSetPerm(const char *macip, const char *room);                   // 33
int kestUnSetPerm(const char *macip, const char *room);                 // 34
int kestSetPermMAC(const char *mac,
                   const char *aip); // 37; 0 without a request when either fails to convert
int kestResetCandidateCounter(const char *macip); // 68

// Lookups.
// 13: 1 when the entry is found and carries every bit of s_atoi(mask) in flags.
int kestGetStatus(const char *macip, const char *mask);
// 14: prints the assigned IP (dotted quad and a line end) when found (non-zero result).
int kestGetAssFromMAC(const char *mac);
// 14: 1 with *aip = the entry's assigned IP (host order) when found; 0 otherwise, also
// for a null argument (then no request).
int kestGetAssFromMACAndActuallyReturnIt(uint32_t *aip, const char *mac);
// 15: when found, the entry's MAC text goes to macOut (at least 18 bytes). An aip that
// is not a dotted quad, or a null macOut: 0, no request.
int kestGetPairFromAss(const char *aip, char *macOut);
// 15: when found, *flags receives the entry's flags. As above for aip; null flags: 0.
int kestGetFlagFromAss(const char *aip, uint32_t *flags);
// 120: entry is zeroed, keyed and holds what the driver filled in. Null entry: -1.
int kestGetRegistrationEntry(const char *macip, KestRegStr *entry);
namespace kest {
// 15 by a host-order address: entry is zeroed, keyed by aip and holds what the driver
// filled in; 1 when the driver has such an entry. Null entry: -1, no request.
int entry_by_assigned_ip(uint32_t aip, KestRegStr *entry);
} // namespace kest
int kestIsIPUpgradeable(uint32_t aip); // 185, host-order address
// 48, then switch resolution into the caller's switch data record: 1 when the client's
// switch port was resolved with status 1. Null record: -1, no request.
int kestDumpSNMPData(const char *macip, kest::SwitchData *switchData);

// Reassignment and chaining.
int kestReassignIP(const char *macip); // 66; prints the record's assigned IP whatever the result
int kestReassignMAC(const char *oldMAC, const char *newMAC, const char *aip); // 67
int kestReassignPrecedingAuthMACS(const char *aip);                           // 77; null: 0
int kestLinkEntry(const char *aip, const char *predecessorAIP,
                  const char *successorAIP);                  // 186; null aip: 0
int kestObsolesce(const char *aip, const char *successorAIP); // 189; either null: 0

// Reservations.
// 173. mac, rangeStart and rangeType must be present (else 0, no request); rangeType is
// "routable", "unroutable", "maintenance" or "auth" (anything else: unroutable). On
// result 1 the reserved address's dotted quad goes to out when given (at least 16 bytes).
int kestReserveIP(const char *mac, const char *rangeStart, const char *rangeType, char *out);
// 200. Null place: 0 and g_RC untouched. Sends *uid; *uid receives the reply's UID on
// result 1 and 0 otherwise.
int kestReserveUID(uint16_t *uid);
int kestUnreserveUID(uint16_t uid); // 201

// ============================================================== ioctl_attributes.cpp
//
// Entry attribute operations.

// The MAC-and-AIP operations take the entry's MAC text and/or its assigned IP text;
// neither given: "MAC or AIP parameter MUST be set.\n" on standard error, 0, no request.
int kestSetFlag(const char *mac, const char *aip, int mask);               // 64; mask 0 refused
int kestSetFlag2(const char *mac, const char *aip, int mask);              // 164; mask 0 is sent
int kestSetFlag3(const char *mac, const char *aip, int mask);              // 165; mask 0 refused
int kestUnSetFlag(const char *mac, const char *aip, int mask);             // 166; mask 0 refused
int kestUnSetFlag2(const char *mac, const char *aip, int mask);            // 167; mask 0 refused
int kestUnSetFlag3(const char *mac, const char *aip, int mask);            // 168; mask 0 refused
int kestSetOIP(const char *mac, const char *aip, const char *ip);          // 179
int kestSetIIP(const char *mac, const char *aip, const char *ip);          // 180
int kestSetNIP(const char *mac, const char *aip, const char *ip);          // 174
int kestSetNIPPRI(const char *mac, const char *aip, const char *priority); // 175, low 8 bits
int kestSetCurrPort(const char *mac, const char *aip, const char *port);   // 181
// 176: nipStart = now, nipDuration = expiry - now (seconds since the epoch). An expiry
// before now, or more than 2^32-1 seconds after it, does not fit the 32-bit duration:
// refused with a message on standard error, result 0, no request.
int kestSetNIPEXP(const char *mac, const char *aip, int64_t expiry);
// 195: keyed by the MAC alone when it converts, else by the AIP, else 0 and no request.
int kestSetQID(const char *mac, const char *aip, uint16_t qid);

// Rooms (origRoom cut to 29 characters, currRoom to 19), ports, original IP.
int kestSetRoom(const char *macip, const char *room, const char *port);      // 29
int kestSetCurrRoom(const char *macip, const char *room, const char *port);  // 30
int kestUnSetCurrent(const char *macip, const char *room, const char *port); // 36
int kestAssignOrigIP(const char *first, const char *second); // 41: MAC and IP in either order

// Expiry, VLAN, byte counts.
int kestSetExpireTime(const char *macip, const char *time);     // 53, seconds since the epoch
int kestSetFallbackVLANID(const char *macip, const char *vlan); // 65
// 48: *vlan (when given) receives the record's vlan whatever the result.
int kestGetActualVlanId(const char *macip, unsigned *vlan);
// 59: *bytesIn and *bytesOut are set to 0 first; on a non-zero result they and *vlan
// receive the entry's counts and VLAN. Any null place: 0, no request.
int kestGetBytes(const char *mac, uint64_t *bytesIn, uint64_t *bytesOut, unsigned *vlan);
int kestZeroBytes(const char *mac); // 60

// Counters (indices 0 and 1). Every argument required: a null one gives 0, nothing sent.
// 90. An index other than 0 or 1 is refused: 0, nothing sent.
int kestSetCounterElement(const char *macip, const char *index, const char *value);
// 91 / 92 with the counters text "A/B" ("-" for no value). On refusal *refusedIndex
// receives the counter the driver named (2: none).
int kestIncrementCounter(const char *macip, const char *counters, int *refusedIndex);
int kestDecrementCounter(const char *macip, const char *counters, int *refusedIndex);

// ================================================================== ioctl_ranges.cpp
//
// Ranges, VLAN roaming groups, range filtering and MAC blocking.

// Pass-through of the caller's filled record; a null pointer gives -1 and no request.
int kestRangeFiltering(KestRangeFilterStr *filter);       // 170
int kestGetNumFilteredRanges(int *count);                 // 171
int kestDoRangeLeaseTimeOp(KestRangeLeaseTimeStr *op);    // 100
int kestVLANRoamingGroups(KestVlanRoamingGroupOpStr *op); // 177
int kestBlockMAC(const uint8_t *mac);                     // 94, 6 bytes
int kestUnblockMAC(const uint8_t *mac);                   // 95, 6 bytes

int kestUnblockAllMACs(); // 98
// 96, then 97 per index: each readable blocked MAC's text on its own line of standard
// output. Result: that of the last request made.
int kestShowBlockedMACs();
int kestSetVLANRoamingGroupID(const char *aip, uint16_t groupId);             // 178; null aip: -1
int kestSetRangeVLANID(const char *start, const char *end, int vlan);         // 99
int kestSetAddrRangeMAC(const char *start, const char *end, const char *mac); // 93

// =================================================================== kest_bin_io.cpp
//
// The driver's state stream moves byte for byte through the module's one 4096-byte
// buffer, so a stream of any length is copied in constant memory. None of these touch
// g_RC or close the caller's file; the copy starts at the file descriptor's offset.

// Copies from src until it reads 0 or an error (0), or until a write is short (-1).
int kestBinIO(int src, int dst);
// Driver stream to file / file to driver: 0 on success, -1 when the file is null, the
// driver's device cannot be opened or a write was short.
int kestBinaryBackup(FILE *file);
int kestBinaryRestore(FILE *file);
// File to driver for input that cannot be rewound (a pipe): head, the first headLength
// bytes already read from fd, goes out first, then the rest of fd. Once more than limit
// bytes in all would go out (KEST_STREAM_MAX: the driver's own limit), the copy stops
// with -2 and the driver refuses what reached it, keeping its state. Otherwise as
// kestBinaryRestore: 0 when the driver loaded the stream, -1 when it did not.
int kestBinaryRestoreFrom(int fd, const unsigned char *head, size_t headLength, uint64_t limit);
// The driver's state stream into the regular file at path, replaced atomically: the
// stream goes into a temporary file in the same folder (given exactly mode), which is
// flushed to disk and then renamed over path, and the folder is flushed, so path names a
// whole backup at every moment and a crash leaves the old one. 1 done; 0 when the copy,
// the flush or the rename failed (the temporary file is removed, path untouched, errno
// tells why); -1 when no temporary file could be made in path's folder (nothing was asked
// of the driver), for a caller that then writes path in place.
int kestBinaryBackupToFile(const char *path, mode_t mode);

// =================================================================== kest_stream.cpp
//
// The one reader of the driver's state stream (kest_records.h): the header, nranges
// ranges, nvlangroups VLAN roaming groups, nreservedUIDs UIDs, then entries to the end.
// It reads in large pieces (from the driver's device straight from its descriptor, past
// the stream's stdio buffer) and hands out one record at a time as the bytes in its
// buffer, valid until the next call: a caller copies only what it needs as a record. The
// header is checked once, when it is read, and the verdict goes to the caller, which
// decides what it refuses; the walk goes on whatever the verdict (a negative count walks
// as no records) except after a short header. Each record says why the walk stops there.
// These neither log nor touch g_RC.

namespace kest {

// Records are copied out of the stream as they are: the stream is little-endian, like
// every gateway this runs on. The header alone is decoded word by word.
static_assert(std::endian::native == std::endian::little);

// What is wrong with the opening or the header, in the order the checks are made.
enum class StreamFault : uint8_t {
    None,
    Open,          // the driver's device could not be opened, or no memory for the buffer
    ShortHeader,   // the stream ended, or a read failed, within its first 52 bytes
    Version,       // a version other than KEST_DRIVER_VERSION
    NegativeCount, // nranges, nvlangroups or nreservedUIDs below 0
    Oversized,     // the header and the sections it announces exceed KEST_STREAM_MAX
};

// The sections of a stream, in their order.
enum class StreamSection : uint8_t { Header, Ranges, Groups, Uids, Entries };

// Why a walk stops at a record, or None for a whole record.
enum class StreamStop : uint8_t {
    None,
    End,       // no record: its section has no more (the entries: the stream ended between two)
    Cut,       // the stream ended inside the record, or where the header announced one
    ReadError, // a read failed inside the record; a later call reads again
};

// One step of a walk: the section it is in and the record's bytes, whole (stop None) or
// what the stream held of it.
struct StreamRecord {
    StreamSection section;
    StreamStop stop;
    std::span<const unsigned char> bytes;
};

// The reader's bytes at a time, and the least it takes: the largest record.
constexpr size_t STATE_READER_BUFFER = 256 * 1024;
constexpr size_t STATE_RECORD_MAX = sizeof(KestVlanRoamingGroupStr);

// A walk in progress. Its members are the reader's own: callers use the functions below.
struct StateReader {
    UniqueFile device;  // the driver's device, when the reader opened it
    FILE *in = nullptr; // or a caller's stream, read through stdio
    std::unique_ptr<unsigned char[]> buf;
    size_t capacity = 0, at = 0, end = 0;
    bool eof = false, failed = false;
    StreamSection section = StreamSection::Header;
    uint32_t left = 0; // records left in the section (not counted for the entries)
    KestDriverHeader header{};
};

// Opens the driver's device for its state stream, read buffer bytes at a time (raised to
// STATE_RECORD_MAX). None, or Open.
StreamFault open_driver_stream(StateReader &r, size_t buffer = STATE_READER_BUFFER);
// A stream the caller holds (statedump's input), read through stdio: it stays the
// caller's to close, and is read ahead of the records handed out. None, or Open (a null
// stream, no memory).
StreamFault open_file_stream(StateReader &r, FILE *in);
// Reads the header into *out (untouched when short) and checks it: ShortHeader, else the
// first check it fails of header_fault, else None. The walk then starts at the ranges.
StreamFault read_header(StateReader &r, KestDriverHeader *out);
// The checks of a whole header: Version, NegativeCount, Oversized in that order, or None.
// header_counts_fault makes the last two only, for a caller that takes any version.
StreamFault header_fault(const KestDriverHeader &h);
StreamFault header_counts_fault(const KestDriverHeader &h);

// The next record of a section; what is left of the sections before it is skipped first
// (a record cut there is the one returned, with its section). Past the section's count
// of records: End. The entries have no count: End where the stream ends between two.
// Before a header was read whole: {Header, Cut}.
StreamRecord next_range(StateReader &r);
StreamRecord next_group(StateReader &r);
StreamRecord next_uid(StateReader &r);
StreamRecord next_entry(StateReader &r);
// Skips everything before the entries: {Entries, None, {}} there, else the record that
// stopped it.
StreamRecord skip_to_entries(StateReader &r);

// A record's bytes copied into *out; the bytes a cut record lacks are zero.
template <class T>
void stream_record(std::span<const unsigned char> bytes, T *out)
{
    static_assert(std::is_trivially_copyable_v<T>);
    const size_t n = bytes.size() < sizeof(T) ? bytes.size() : sizeof(T);
    if (n > 0)
        std::memcpy(out, bytes.data(), n);
    std::memset(reinterpret_cast<unsigned char *>(out) + n, 0, sizeof(T) - n);
}

// The driver's header (request 5 of the web hooks): the device is opened, the header
// read and checked as read_header does, and the device closed. *out untouched on Open and
// ShortHeader.
StreamFault driver_header(KestDriverHeader *out);

} // namespace kest
