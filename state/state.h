// The state converters: the binary registration-state stream (platform/kest/kest_records.h:
// KestDriverHeader, KestAddrRangeStr, KestVlanRoamingGroupStr, UIDs, KestRegStr, the EOW
// marker) to its editable text form and back.
//
// Files, in the order of this header:
//   rd.cpp         binary stream to text (library keststate_rd)
//   wd.cpp         text to binary stream, loaded into the driver (library keststate_wd)
//   statedump.cpp  main of `statedump [FILE]`
//   statepack.cpp  main of `statepack [FILE]`
// Decisions the text form leaves open are listed in state/README.md.
//
// Both programs export kest_pexa_get_room_number_for_ip (lookups/lookups.h) for the
// libraries loaded into them; nothing here calls it.
#pragma once

#include "platform/kest/kest_records.h"

#include <cstdio>

// ================================================================ rd.cpp (statedump)

// Converts the whole stream on in to its text form on out: the status line (only when
// out is not stdout), the twelve header lines, the ranges, groups and UIDs sections and
// the entries (FLAGS 0x40 entries at once, the others afterwards, last read first).
// Closes out and returns 1 on success. 0 after a non_fatal report: a stream of another
// version (in is closed), or an output that could not be seeked, completed or closed.
// A stream that cannot be read, is cut short or cannot be written ends the process
// through fatal. in is read through the access layer's state-stream reader (driver.h),
// in large pieces ahead of what is converted.
int kest_read_and_convert_binary_state(FILE *in, FILE *out);

// Writes the twelve header lines (the time-zone word is not carried). 1, or 0 after
// logging which line failed.
int kest_write_driver_header(FILE *out, const KestDriverHeader *header);

// Writes one entry line, ending in a newline. The version is not used. 1, or 0 when the
// stream reports a write error.
int kestOutputRegEntry(FILE *out, int version, KestRegStr entry);

// ================================================================= wd.cpp (statepack)

// Converts the whole text on in to a binary stream in memory, and only once every line
// has converted: reads the driver's state, halts it, writes the stream and the EOW marker
// to out, flushes, and restarts the driver when it was running. 1 on success. A text that
// does not convert gives 0 after a non_fatal report and a line on standard error naming
// the line to correct; out is closed having received nothing, and the driver is neither
// halted nor touched. A header that does not read, or a stream that cannot be written,
// ends the process through fatal (after restarting a driver it had halted).
int kest_read_and_convert_textual_state(FILE *in, FILE *out);

// Skips every consecutive line whose first character is '#', leaving in at the first
// character of the first other line (or at the end of the input).
void pass_commented_lines_2(FILE *in);
