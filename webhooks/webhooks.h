// The web-hooks service: the packet protocol of the web front end's socket, the dispatch
// of its requests and the hook handlers that carry them to the driver.
//
// Files, in the order of this header:
//   web_socket.cpp       the listening socket, packets, reading, sending, the numbering of
//                        an answer's packets and the handling of one request
//   web_requests.def     the one table of request types (number, name, case, success type)
//   web_hooks.cpp        kestSetMessageReply and the cases it answers itself; the
//                        registration hooks
//   web_resolve.cpp      the resolution hooks
//   web_reports.cpp      the bulk data reports
//   web_maintenance.cpp  the entry maintenance hooks
//
// The operators' client keshook (keshook.cpp, keshook_reports.cpp) links the library and
// declares its own functions in keshook.h.
//
// Library kestwebhooks: links kestdriver (the access layer), kestswitch (switch
// resolution), kestportcache (the port-mapping caches of the resolution hooks), kestutil,
// and kestdconf (the daemon's shared configuration, requests 8, 9).
//
// Every hook returns 1 for success and 0 for failure unless it says otherwise; the
// dispatcher turns that into the reply type. Nothing here throws.
#pragma once

#include "platform/kest/kest_records.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ===================================================================== web_socket.cpp

// Every request and every reply is one packet of exactly 1040 bytes:
//
//   offset size field      meaning
//        0    4 pkt_ver    protocol version, always 1; a request with another is not answered
//        4    4 type       request type, or reply type (0xFFFFFFFF: failure)
//        8    4 more       replies: 1 on a data packet of a longer answer, 0 on the final reply
//       12    4 packetnum  replies: number within the answer to one request, from 0
//       16 1024 udata      text (NUL-terminated, at most 1023 characters), or a record for
//                          reply types 313, 314 (KestRegWebHooksStr), 316 (KestRegStr)
//                          and request type 43 (kest::RawEntriesFilter)
//
// The four header words are stored in the struct in network byte order, as they travel;
// gui_* below read them in host order. Payload bytes after the payload are zero.
constexpr size_t GUI_PACKET_SIZE = 1040;
constexpr size_t GUI_UDATA_SIZE = 1024;
constexpr size_t GUI_TEXT_MAX = GUI_UDATA_SIZE - 1;
constexpr uint32_t GUI_PKT_VER = 1;
constexpr uint32_t GUI_REPLY_FAILED = 0xFFFFFFFF;
// The running record's number before the first packet of an answer, so that it gets 0.
constexpr uint32_t GUI_NO_PACKET_YET = 0xFFFFFFFF;

struct gui_packet {
    uint32_t pkt_ver;   // network order
    uint32_t type;      // network order
    uint32_t more;      // network order
    uint32_t packetnum; // network order
    unsigned char udata[1024];
};
static_assert(sizeof(gui_packet) == GUI_PACKET_SIZE);
static_assert(offsetof(gui_packet, pkt_ver) == 0);
static_assert(offsetof(gui_packet, type) == 4);
static_assert(offsetof(gui_packet, more) == 8);
static_assert(offsetof(gui_packet, packetnum) == 12);
static_assert(offsetof(gui_packet, udata) == 16);

namespace kest::web {
// The header words of a packet in host order.
inline uint32_t packet_version(const gui_packet &p) { return ntohl(p.pkt_ver); }
inline uint32_t packet_type(const gui_packet &p) { return ntohl(p.type); }
inline uint32_t packet_more(const gui_packet &p) { return ntohl(p.more); }
inline uint32_t packet_number(const gui_packet &p) { return ntohl(p.packetnum); }
} // namespace kest::web

// Packets are allocated per packet and released by their owner.
using GuiPacketPtr = std::unique_ptr<gui_packet>;

// Payload sizes of the record reply types.
constexpr size_t GUI_WEBHOOKS_RECORD_SIZE = sizeof(KestRegWebHooksStr); // 313, 314
constexpr size_t GUI_RAW_RECORD_SIZE = sizeof(KestRegStr);              // 316

// The socket path, under KEST_ROOT.
constexpr const char *GUI_SOCKET_PATH = "/var/Kestwerk/unix_web_socket";
constexpr int GUI_LISTEN_BACKLOG = 25;
// The write wait of a packet, in seconds (under the time scale).
constexpr int GUI_WRITE_WAIT = 3;

// Creates, binds and listens on the web socket and stores the descriptor in *listenfd.
// Whatever is at the path is replaced: a socket file left by an earlier daemon, and any
// other file or empty folder (removed with a warning naming it; a link goes, not what it
// points to). Refused: a socket another daemon answers on, a folder with files in it. group null or empty: the socket file
// is open to every local user (mode 0766); otherwise it gets mode 0660 and that group,
// so that only root and the group's members (the front end's account) can connect.
// 0 on success, -1 after a message on failure (an unknown group included). The process's
// file-creation mask is left as it was.
int gui_setup_domain_socket(int *listenfd, const char *group = nullptr);

// Waits up to `seconds` (under the time scale) for fd to become readable and reads
// exactly len bytes into buf, which holds len + 1 (a NUL is stored after the data).
// A packet that arrives in pieces is put together within the same wait. len when the
// bytes arrived; 0 when nothing arrived within the wait; GUI_READ_END at the end of the
// stream and when the peer stopped in the middle of a packet (that connection is then out
// of step with its peer and is shut down: every later read sees the end); -1 on any other
// failure. The end is final, a failure may pass: a connection child ends at the first.
constexpr int GUI_READ_END = -2;
int kest_gui_read_with_timeout(int fd, int seconds, char *buf, int len);

// A new packet: the four header words in network order, the payload copied by type:
// 313 and 314 the first 176 bytes, 316 the first 328 bytes (a shorter payload is padded
// with zeros), every other type (-1 included) a text of at most 1023 characters up to the
// payload's first NUL or its end, then NUL. Empty payload: empty text. Null when no
// memory is left.
GuiPacketPtr kest_gui_PackData(uint32_t pkt_ver, uint32_t type, uint32_t more, uint32_t packetnum,
                               std::span<const unsigned char> payload = {});
// The text form of the same.
inline GuiPacketPtr kest_gui_PackText(uint32_t type, uint32_t more, uint32_t packetnum,
                                      std::string_view text)
{
    return kest_gui_PackData(GUI_PKT_VER, type, more, packetnum,
                             {reinterpret_cast<const unsigned char *>(text.data()), text.size()});
}

// Sends the whole packet within the write wait. 1 when all 1040 bytes went out, 0
// otherwise (logged); a packet cut off midway leaves the peer out of step, so the
// connection is then shut down.
int kest_gui_SendPacketToClient(const gui_packet *packet, int fd);

// The number the next packet of an answer gets: the running record's plus 1.
uint32_t kest_gui_NextPacketNumber(const gui_packet *running);

// Sends one data packet of an answer (more 1, numbered after the running record) and,
// once it went out, copies it into the running record. 1 when sent, 0 otherwise.
int kest_gui_SendDataPacket(int fd, gui_packet *running, uint32_t type,
                            std::span<const unsigned char> payload);
// The same for a packet whose first len payload bytes the caller wrote in place (it may
// be the running record).
int kest_gui_SendFilledDataPacket(int fd, gui_packet *running, uint32_t type, gui_packet *packet,
                                  size_t len);

// The 1040 received bytes as a packet (copied, never cast). 1 when bytes holds exactly
// one packet, 0 otherwise.
int kest_gui_UnpackPacket(std::span<const unsigned char> bytes, gui_packet *out);

// Handles one received request packet (the GUI_PACKET_SIZE bytes at received): checks
// its version (another version: no reply), has kestSetMessageReply answer it and sends
// the final reply. The peer's address and its length are carried and not used. 1 when a
// final reply was sent, 0 when none was (wrong version, no memory, a failed send).
int kest_gui_MonitorSocket(int fd, socklen_t addrlen, const char *received,
                           const sockaddr_un *addr);

// ================================================================== web_requests.def

// The request types' constant names.
enum GuiRequestTypeNumber : uint32_t {
#define GUI_REQUEST(number, name, run, success, failure) name = number,
#include "webhooks/web_requests.def"
#undef GUI_REQUEST
};

// What a failure reply carries (the table's last column).
enum GuiFailure : uint8_t {
    GUI_FAIL_EMPTY, // no text
    GUI_FAIL_FALSE, // the text "FALSE"
    GUI_FAIL_KEEP,  // what the case wrote
};

// Number, name and success reply type of every request type, in ascending order, for
// clients and reports (keshook -h).
struct GuiRequestName {
    uint32_t number;
    const char *name;
    uint32_t success;
};
inline constexpr GuiRequestName GUI_REQUEST_NAMES[] = {
#define GUI_REQUEST(number, name, run, success, failure) {number, #name, success},
#include "webhooks/web_requests.def"
#undef GUI_REQUEST
};

namespace kest::web {
// The entry of a request type by number or by constant name; null when unknown.
inline const GuiRequestName *request_by_number(uint32_t number)
{
    for (const GuiRequestName &r : GUI_REQUEST_NAMES)
        if (r.number == number)
            return &r;
    return nullptr;
}
inline const GuiRequestName *request_by_name(std::string_view name)
{
    for (const GuiRequestName &r : GUI_REQUEST_NAMES)
        if (name == r.name)
            return &r;
    return nullptr;
}
} // namespace kest::web

// Data packet types of the bulk reports, and the record reply types.
constexpr uint32_t GUI_HEALTH_DATA = 99;
constexpr uint32_t GUI_DRIVER_DATA = 88;
constexpr uint32_t GUI_WEBHOOKS_ENTRY = 313;
constexpr uint32_t GUI_RESOLVED_ENTRY = 314;
constexpr uint32_t GUI_RAW_ENTRY = 316;

// ====================================================================== web_hooks.cpp

// The separator of fields in request and reply texts.
constexpr const char *GUI_DELIM = "DELIM";

// Performs one request and returns its final reply packet (null only when no memory is
// left). Data packets of the bulk reports go out on fd, numbered through running. Every
// request is answered; unknown types are logged ("(kestSetMessageReply) Unknown Command
// %d") and answered with a failure reply without text.
GuiPacketPtr kestSetMessageReply(int fd, gui_packet *running, const gui_packet *request);

// Request 5: the driver header through the driver's state stream. 1, or 0 after a message.
int kestGetDriverOpts(KestDriverHeader *header);
// Request 7: up to seven settings in order; the first refused one ends the request (the
// ones before it stay applied). 1, or 0.
int kestParseDriverStr(char *text);
// Request 8: the four backup settings into the shared configuration record. The request
// then sends SIGHUP to the connection process's parent only when that is the daemon named
// by the pid file /var/run/kestrdi.pid.
void kestParseDaemonStr(char *text);

// Registration hooks. text: the request text (NUL-terminated, split in place); reply:
// the 1024-byte reply buffer, empty on entry, written only on success.
int kestParseRegisterStr(char *text, char *reply);                   // 3
int kestParseUnRegisterStr(char *text, char *reply);                 // 4
int kestParseSRegisterStr(char *text, char *reply);                  // 11
int kestParseDisableUserStr(char *text, char *reply);                // 24
int kestParseAssignOIPAndMACStr(char *text, char *reply);            // 29
int kestParseGetAssFromMAC(char *text, char *reply);                 // 44
int kestParseSetAssignIPFromMACStr(char *text, char *reply);         // 52
int kestParseAssignIPFromParamsWithRoaming(char *text, char *reply); // 351
int kestParseSRegisterVLANGroupStr(char *text, char *reply);         // 963

// ==================================================================== web_resolve.cpp

// The switch port of a client by method (0 none, 1 VLAN cache, 2 SNMP daemon, 3 and 4
// both in either order, 5 auth concentrator cache; others as 2). mac is a buffer of at
// least 18 bytes that the SNMP daemon's answer may overwrite. The port, 0, or -1.
int kest_resolve_port(char *mac, const char *routerMAC, const char *raiMAC, const char *assignedIP,
                      const char *authConcMAC, const char *authConcIP, int vlan, uint32_t flags,
                      uint32_t flags2, int method, int *port, uint32_t *switchValue1,
                      uint32_t *switchValue2, unsigned char *switchValue6);
// Request 10: mac is a 32-byte place for the entry's MAC text.
int kestParseResolveStr(char *text, char *mac, int *port, uint32_t *flags);
// Request 26: 1, 0, or -1 when a place is missing.
int kestSmartParseResolveStr(char *text, uint32_t *assignedIP, int *port, uint32_t *flags);
// Request 27: fills entry; the switch data go to the web-hooks record's places.
int kestParseResolveIPToNonObsolete(char *text, KestRegStr *entry, uint32_t *switchValue1,
                                    uint32_t *switchValue2, unsigned char *switchValue6);

// ==================================================================== web_reports.cpp

namespace kest {
// Request 43's payload: 344 bytes, little-endian like the state stream.
struct RawEntriesFilter {
    KestRegStr entry;         // its non-zero members are conditions
    int32_t macLength;        // match length for mac (0 means 6)
    int32_t assignedIPLength; // for assignedIP (0 means 4)
    int32_t routerMACLength;  // for routerMAC (0 means 6)
    int32_t raiMACLength;     // for raiMAC (0 means 6)
};
static_assert(sizeof(kest::RawEntriesFilter) == 344);
static_assert(offsetof(kest::RawEntriesFilter, entry) == 0);
static_assert(offsetof(kest::RawEntriesFilter, macLength) == 328);
static_assert(offsetof(kest::RawEntriesFilter, assignedIPLength) == 332);
static_assert(offsetof(kest::RawEntriesFilter, routerMACLength) == 336);
static_assert(offsetof(kest::RawEntriesFilter, raiMACLength) == 340);
} // namespace kest

// Request 1: one data packet (99) per section the text's five fields ask for.
int kestParseHealthStr(int fd, gui_packet *running, char *text, char *reply);
// One section (0 to 4) unless field is ":-:".
int kestSendHealthData(const char *field, int code, int fd, gui_packet *running);
// The section's text into buf (1024 bytes).
int kestFillHealthStr(char *buf, int code);
// Request 2: one data packet (88) per registration entry.
int kestSendDriverData(int fd, gui_packet *running);
// Request 43: one data packet (316) per entry that matches filter (344 bytes).
int kestSendRawRegistrationEntries(int fd, gui_packet *running, const unsigned char *filter);

namespace kest::web {
// The KEY=VALUE items of a report text ("K=VDELIMK=V...@", as the health sections, the
// driver data and the daemon's settings come), in order; an item without "=" has an
// empty value. What a front end reads those texts with.
std::vector<std::pair<std::string, std::string>> report_items(std::string_view text);
} // namespace kest::web

// The readable form of one entry, gathered before its text is rendered.
struct RecUF {
    char origRoom[31]; // 30 characters
    int32_t origPort;
    char currRoom[21]; // 20 characters
    int32_t currPort;
    char mac[32], origIP[32], assignedIP[32];
    int32_t flags;
    char created[32], registered[32], regExpires[32], entryExpires[32], lastUsed[32],
        lastUsedIP[32];
};
// Clears every member.
void kestInitRecUF(RecUF *rec);
// The text of one entry of the driver data report into text (size bytes); the length
// it needs, as snprintf.
int kestFormatDriverEntry(const KestRegStr *entry, char *text, size_t size);
// 1 when the entry meets every condition the filter sets, else 0.
int kestRawEntryMatches(const KestRegStr *entry, const kest::RawEntriesFilter *filter);

// ================================================================ web_maintenance.cpp

// Entry maintenance hooks: text and reply as for the registration hooks. A hook whose
// row keeps its failure text (36, 37) writes it itself; 6 writes "TRUE" or "FALSE" and
// never fails; 1000 and 1001 write "TRUE" on success; 30 writes its "VLAN ID" text.
int kestParseStatusStr(char *text, char *reply);                 // 6
int kestParseSetExpireTimeStr(char *text, char *reply);          // 13
int kestParseDeleteEntryStr(char *text, char *reply);            // 14
int kestParseSetFlag(char *text, char *reply);                   // 25
int kestParseSetFallbackVLANID(char *text, char *reply);         // 30
int kestParseSetCounterElement(char *text, char *reply);         // 35
int kestParseIncrementCounter(char *text, char *reply);          // 36
int kestParseDecrementCounter(char *text, char *reply);          // 37
int kestSetRangeRelayMAC(char *text, char *reply);               // 41
int kestParseSetOIPStr(char *text, char *reply);                 // 50
int kestParseSetIIPStr(char *text, char *reply);                 // 51
int kestParseSetCurrPortStr(char *text, char *reply);            // 53
int kestParseObsolesceStr(char *text, char *reply);              // 54
int kestParseIsIPUpgradeable(char *text, char *reply);           // 55
int kestParseSetQIDStr(char *text, char *reply);                 // 56
int kestParseReassignPrecedingAuthMACS(char *text, char *reply); // 352
int kestParseLinkEntry(char *text, char *reply);                 // 353
int kestParseBlockUser(char *text, char *reply);                 // 1000
int kestParseUnblockUser(char *text, char *reply);               // 1001
// Flag words 1, 2, 3 (950, 951 set; 952, 953, 954 clear).
int kestNewParseSetFlag(char *text, char *reply, int word);
int kestParseUnSetFlag(char *text, char *reply, int word);
// Request 40: 1, 0, or -1 when text or entry is missing.
int kestParseGetRegistrationEntry(char *text, KestRegStr *entry);
