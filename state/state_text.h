// What statedump writes and statepack reads back, shared by both: the version, the
// range-type words and the device-type names of the text form.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

// The stream is little-endian and so is every gateway this runs on: records are copied
// to and from the stream as they are.
static_assert(std::endian::native == std::endian::little);

// The only stream version either converter accepts.
constexpr int32_t KEST_STATE_VERSION = 4;

// Device types 0 to 7, each padded with blanks to 17 characters.
constexpr uint32_t KEST_DEVICE_TYPE_COUNT = 8;
constexpr std::string_view KEST_DEVICE_TYPE_NAMES[KEST_DEVICE_TYPE_COUNT] = {
    "Switch           ", "SwitchClient     ", "CMTS             ", "RoutedCableModem ",
    "BridgedCableModem", "RoutedCableClient", "AuthClient       ", "Unspecified      ",
};
static_assert(KEST_DEVICE_TYPE_NAMES[4].size() == 17 && KEST_DEVICE_TYPE_NAMES[0].size() == 17);
// What statepack stores for a range whose DEVICE TYPE column is empty (statedump leaves
// it empty for a type it has no name for): the type is not known, so "Unspecified".
constexpr uint32_t KEST_DEVICE_TYPE_UNSPECIFIED = 7;
// What statepack stores for a device-type token that names none of the eight.
constexpr uint32_t KEST_DEVICE_TYPE_DEFAULT = 1;

namespace kest {
// Range type word: Y 0, YP 1, N 2, A 4; M for 3 and for every value without a word.
constexpr std::string_view range_type_text(uint32_t type)
{
    switch (type) {
    case 0: return "Y";
    case 1: return "YP";
    case 2: return "N";
    case 4: return "A";
    default: return "M";
    }
}
} // namespace kest
