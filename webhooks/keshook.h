// keshook, the operators' client of the web-hooks socket: what its two files share. Not
// part of the web-hooks library: keshook links the packets' library (webpackets) alone.
//
// Files, in the order of this header:
//   keshook.cpp          the program: the command line, the request, printing the replies
//   keshook_reports.cpp  the bulk reports' lines and the raw-entries filter
#pragma once

#include "webpackets/webpackets.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kest::hook {

// ------------------------------------------------------------------ keshook.cpp

// A JSON line's members keep the order they are printed in.
using Json = nlohmann::ordered_json;

// One JSON value as a line's text. Valid UTF-8 stays as its characters; every byte that
// is no part of a UTF-8 character, and a character cut short, becomes U+FFFD, so that the
// line is valid JSON whatever the daemon sent. DEL and the C1 controls are escaped beside
// those JSON requires: a terminal that shows the line must not act on a stored text.
std::string json_text(const Json &value);
// The value's text and a line end on standard output.
void print_json(const Json &line);

// ---------------------------------------------------------- keshook_reports.cpp

// Prints one data packet of the health report (a table: its section's title, then one
// counter a line) or of the driver data report (one line per entry). json: one line, the
// packet's header fields (header) with "section" or "entry" holding every item.
void print_report(const gui_packet &p, bool json, Json header);
// The raw-entries filter of the named conditions NAME=VALUE (several may share one
// argument, separated by blanks): mac, assignedIP, routerMAC, raiMAC take an optional
// "/LENGTH" (mac=aa:bb:cc:00:00:00/3); flags words are all-bits conditions; the others
// equality. false with the reason in *why.
bool build_filter(const std::vector<std::string> &conditions, kest::RawEntriesFilter *filter,
                  std::string *why);

} // namespace kest::hook
