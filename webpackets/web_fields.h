// The members of the two entry records a front end receives, by the names every front end
// of the system uses for them (keshook --json, kesweb's API): the registration record
// KestRegStr (raw entries, type 316; the raw-entries filter) and its web-hooks form
// KestRegWebHooksStr (types 313 and 314). One table each: printing, the filter's
// conditions and the report's matcher all stand on it.
//
// Files: web_fields.cpp (library kestwebhooks).
#pragma once

#include "platform/kest/kest_records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kest::web {

// How a member's bytes read (the records are little-endian, as the driver writes them).
enum class Show : uint8_t {
    U32,
    I32,
    U16,
    U8,
    U64,
    Time,     // seconds since the epoch, 8 bytes
    Ip,       // an address in host order, 4 bytes
    Mac,      // 6 bytes
    Text,     // a text of the member's size, up to its first NUL
    Counters, // the two 32-bit counters, shown as one text
};

// How the raw-entries filter holds a member as a condition; a filter member of zero (an
// empty text, an unset MAC) is no condition.
enum class Match : uint8_t {
    None,       // not a condition
    Equal,      // the entry's value is the filter's
    AllBits,    // every bit of the filter's word is set in the entry's
    Room,       // the entry's text is the filter's
    MacPattern, // the filter's first LENGTH bytes are found in the entry's MAC (0: all 6)
    IpPattern,  // the same over the address's four bytes, most significant first
};

struct RecordField {
    const char *name;
    uint16_t offset;
    uint16_t size;
    Show show;
    Match match = Match::None;
    uint16_t lengthAt = 0; // the patterns: offset of the match length in the filter record
};

// KestRegStr's members, in the order they are printed.
std::span<const RecordField> reg_fields();
// KestRegWebHooksStr's members, in the order they are printed.
std::span<const RecordField> webhooks_fields();
// The member of KestRegStr of that name (any case), or null.
const RecordField *reg_field_named(std::string_view name);

// A member as text: numbers in decimal, a time as its seconds, an address dotted, a MAC
// as aa:bb:cc:dd:ee:ff, a text as it is stored (not made printable), the counters as the
// driver's counter text.
std::string field_text(const unsigned char *record, const RecordField &f);
// A number-like member (U32 .. Time) as a signed 64-bit number; 0 for the others. U64
// values above INT64_MAX come back negative: use field_u64 for them.
int64_t field_number(const unsigned char *record, const RecordField &f);
uint64_t field_u64(const unsigned char *record, const RecordField &f);
// True for the members whose value is a number (U32 .. Time).
constexpr bool is_number(Show s) { return s <= Show::Time; }

} // namespace kest::web
