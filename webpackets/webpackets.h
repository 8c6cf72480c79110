// The web front end's socket as both of its ends see it: the 1040-byte packet, reading,
// building and sending packets, the one table of request types, the texts of the reports
// and the raw-entries filter record. What a client (keshook, kesweb) needs and the
// web-hooks service builds on; nothing here knows the driver or the database.
//
// Files, in the order of this header:
//   web_packets.cpp      the packet: reading, building, sending, numbering; report texts
//   web_requests.def     the one table of request types (number, name, case, success type)
//   web_fields.h/.cpp    the members of the entry records by the names front ends use
//
// Library kestwebpackets: links kestutil alone, so that a client loads no more than
// libc and the C++ runtime.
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

// ===================================================================== web_packets.cpp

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
// The write wait of a packet, in seconds (under the time scale).
constexpr int GUI_WRITE_WAIT = 3;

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

// The separator of fields in request and reply texts.
constexpr const char *GUI_DELIM = "DELIM";

namespace kest::web {
// Calls visit(key, value) for each KEY=VALUE item of a report text ("K=VDELIMK=V...@", as
// the health sections, the driver data and the daemon's settings come), in order; an
// item without "=" has an empty value. The views point into text.
template <class Visit>
void each_report_item(std::string_view text, Visit &&visit)
{
    if (!text.empty() && text.back() == '@')
        text.remove_suffix(1);
    const std::string_view delim = GUI_DELIM;
    while (!text.empty()) {
        const size_t end = text.find(delim);
        const std::string_view item = text.substr(0, end);
        const size_t eq = item.find('=');
        visit(item.substr(0, eq),
              eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + delim.size());
    }
}
// The same items as pairs of texts: what a front end reads those texts with.
std::vector<std::pair<std::string, std::string>> report_items(std::string_view text);
} // namespace kest::web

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

// ================================================================== web_requests.def

// The request types' constant names.
enum GuiRequestTypeNumber : uint32_t {
#define GUI_REQUEST(number, name, run, success, failure) name = number,
#include "webpackets/web_requests.def"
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
#include "webpackets/web_requests.def"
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
