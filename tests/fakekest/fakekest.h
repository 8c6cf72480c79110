// A recording fake of libkest's driver calls, for unit tests of the access layer and of
// everything above it.
//
// The library kest_fake defines the thirteen kestExecIoctl* calls and kestOpenRegDriver;
// a test links it (an object library, so its definitions always win) together with
// kestdriver, and the display helpers come from kest_display. No driver is reached.
//
// A test queues the answers, runs the code under test, then reads back every call: its
// call kind, command code and every byte of the request record as it was handed over
// (before the fake wrote any reply into it).
//
//   fakekest::reset();
//   fakekest::answer(1, reply_record);          // next call: result 1, reply bytes
//   kestGetRegistrationEntry("00:11:22:33:44:55", &entry);
//   ASSERT_EQ(fakekest::calls().size(), 1u);
//   EXPECT_EQ(fakekest::calls()[0].cmd, KEST_CMD_GET_REGISTRATION_ENTRY);
//   KestRegStr sent = fakekest::request<KestRegStr>(0);
//
// Calls beyond the queued answers get the default answer: result 0 and no reply, as a
// driver that cannot be reached gives.
#pragma once

#include "platform/kest/kest_records.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fakekest {

// One call as the code under test made it.
struct Call {
    KestCallKind kind = KEST_CALL_PLAIN;
    uint32_t cmd = 0;
    bool nullRecord = false;      // a call with a record was given a null pointer
    std::vector<uint8_t> request; // the record's bytes on entry (empty for kestExecIoctl)
};

// What the fake does with one call: the result, and the bytes it writes over the record
// before it returns (none: the record is left as it was). The reply must have exactly
// the size of the call's record; a mismatch fails the test.
struct Answer {
    int result = 0;
    std::optional<std::vector<uint8_t>> reply;
};

// Forgets every call, queued answer, handler and device stream; the default answer
// becomes result 0.
void reset();

// Queues the answer of the next unanswered call.
void answer(int result);
void answer(int result, std::span<const uint8_t> reply);
template <class T>
void answer(int result, const T &reply)
{
    answer(result, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&reply), sizeof(T)));
}
// For kestExecIoctlInt: result and the value written back.
void answer_int(int result, int32_t value);

// The answer when the queue is empty.
void set_default(Answer a);

// When set, every call is answered by the handler instead of the queue: it gets the call
// (already recorded, its request bytes in call.request) and the record's bytes to fill in
// place, and returns the result. The bytes are empty for a plain call, a null pointer and
// a call whose record the driver only reads (BinMAC, MACPair, AddrRange, RangeLeaseTime,
// VLANRoamingGroups), for which a queued reply also fails the test.
using Handler = std::function<int(const Call &, std::span<uint8_t> record)>;
void set_handler(Handler h);

// Every call made since reset(), in order.
const std::vector<Call> &calls();
// The codes of those calls, in order (a short way to check what was sent).
std::vector<uint32_t> codes();

// The request bytes of call i as a record; fails the test (and gives a zeroed record)
// when i is out of range or the record size differs.
template <class T>
T request(size_t i);
void request_bytes(size_t i, void *out, size_t size);
template <class T>
T request(size_t i)
{
    T t;
    std::memset(&t, 0, sizeof t);
    request_bytes(i, &t, sizeof t);
    return t;
}

// ------------------------------------------------------------ the driver's device

// kestOpenRegDriver returns null (the default) until a device is given. With a device,
// each open returns a fresh read/write stream over a temporary file that holds content
// from its first byte; what the caller writes lands in that file.
void device(std::string_view content);
void device_unavailable();
// How often kestOpenRegDriver was called, and how often it returned a stream.
int device_open_calls();
int device_opened();
// True when every stream kestOpenRegDriver returned has been closed.
bool device_all_closed();
// The file's content now (what was given, overwritten by what the caller wrote).
std::string device_content();

} // namespace fakekest
