// The web-hooks service: the web front end's socket, the dispatch of its requests and
// the hook handlers that carry them to the driver. The packets, the table of request
// types and the record members are webpackets/webpackets.h's, which both ends share.
//
// Files, in the order of this header:
//   web_socket.cpp       the listening socket and the handling of one request
//   web_hooks.cpp        kestSetMessageReply and the cases it answers itself; the
//                        registration hooks
//   web_resolve.cpp      the resolution hooks
//   web_reports.cpp      the bulk data reports
//   web_maintenance.cpp  the entry maintenance hooks
//
// The operators' client keshook (keshook.cpp, keshook_reports.cpp) links kestwebpackets
// alone and declares its own functions in keshook.h.
//
// Library kestwebhooks: links kestwebpackets, kestdriver (the access layer), kestswitch (switch
// resolution), kestportcache (the port-mapping caches of the resolution hooks), kestutil,
// and kestdconf (the daemon's shared configuration, requests 8, 9).
//
// Every hook returns 1 for success and 0 for failure unless it says otherwise; the
// dispatcher turns that into the reply type. Nothing here throws.
#pragma once

#include "platform/kest/kest_records.h"
#include "webpackets/webpackets.h"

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

constexpr int GUI_LISTEN_BACKLOG = 25;

// Creates, binds and listens on the web socket and stores the descriptor in *listenfd.
// Whatever is at the path is replaced: a socket file left by an earlier daemon, and any
// other file or empty folder (removed with a warning naming it; a link goes, not what it
// points to). Refused: a socket another daemon answers on, a folder with files in it. group null or empty: the socket file
// is open to every local user (mode 0766); otherwise it gets mode 0660 and that group,
// so that only root and the group's members (the front end's account) can connect.
// 0 on success, -1 after a message on failure (an unknown group included). The process's
// file-creation mask is left as it was.
int gui_setup_domain_socket(int *listenfd, const char *group = nullptr);

// Handles one received request packet (the GUI_PACKET_SIZE bytes at received): checks
// its version (another version: no reply), has kestSetMessageReply answer it and sends
// the final reply. The peer's address and its length are carried and not used. 1 when a
// final reply was sent, 0 when none was (wrong version, no memory, a failed send).
int kest_gui_MonitorSocket(int fd, socklen_t addrlen, const char *received,
                           const sockaddr_un *addr);

// ====================================================================== web_hooks.cpp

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
