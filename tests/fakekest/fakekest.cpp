// The recording fake of libkest's driver calls (see fakekest.h).
#include "tests/fakekest/fakekest.h"

#include "platform/kest/kest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>

namespace fakekest {
namespace {

// Lets a test script driver calls and look at them afterwards. The kestExecIoctl* definitions end
// up in serve(), which copies the request into one process-wide State and takes the answer from
// the handler if one is set, else from the queue, else from the fallback. kestOpenRegDriver uses
// the same State to hand out streams over the device file. The State outlives a single test, so
// reset() must run between tests, or calls and answers carry over. There is no lock: use it from
// one thread at a time.
struct State {
    std::vector<Call> calls;
    std::deque<Answer> queue;
    Answer fallback;
    Handler handler;
    // The device: a temporary file kept open here; each open gets its own description.
    int deviceFd = -1;
    int openCalls = 0;
    // Only the numbers are kept. The streams belong to the callers, so a number here may be closed
    // or reused by now.
    std::vector<int> openedFds;
};

State &state()
{
    // Built on first use, so the order of static initialisation does not matter.
    static State s;
    return s;
}

void close_device()
{
    State &s = state();
    if (s.deviceFd >= 0)
        close(s.deviceFd);
    // Streams already handed out have their own descriptors and stay usable.
    s.deviceFd = -1;
}

// Records the call and answers it; record may be null (size 0 for a plain call).
// readOnly: the call takes a const record, which the driver only reads; the handler then
// gets no bytes to fill, and a queued reply for it fails the test.
int serve(KestCallKind kind, uint32_t cmd, void *record, size_t size, bool hasRecord,
          bool readOnly = false)
{
    State &s = state();
    Call c;
    c.kind = kind;
    c.cmd = cmd;
    // hasRecord tells a plain call, which has no record at all, from a record call given null.
    c.nullRecord = hasRecord && record == nullptr;
    if (record != nullptr)
        c.request.assign(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + size);
    s.calls.push_back(c);

    std::span<uint8_t> bytes;
    if (record != nullptr && !readOnly)
        bytes = std::span<uint8_t>(static_cast<uint8_t *>(record), size);
    // Returns before the queue is touched, so queued answers wait until the handler is removed.
    if (s.handler)
        return s.handler(s.calls.back(), bytes);

    // The fallback is copied and serves any number of calls; a queued answer is used up by one
    // call, even if its reply is refused below.
    Answer a = s.fallback;
    if (!s.queue.empty()) {
        a = s.queue.front();
        s.queue.pop_front();
    }
    if (a.reply && readOnly) {
        ADD_FAILURE() << "fakekest: a reply was given for command " << cmd
                      << ", whose record the driver only reads";
    } else if (a.reply && record != nullptr) {
        // A reply of 8 bytes for a 4-byte int would run past it. On a mismatch the record keeps
        // its bytes and the result is still returned.
        if (a.reply->size() != size)
            ADD_FAILURE() << "fakekest: reply of " << a.reply->size() << " bytes for command "
                          << cmd << " whose record has " << size << " bytes";
        else
            std::memcpy(record, a.reply->data(), size);
    }
    return a.result;
}

} // namespace

void reset()
{
    State &s = state();
    s.calls.clear();
    s.queue.clear();
    s.fallback = Answer{};
    s.handler = nullptr;
    close_device();
    s.openCalls = 0;
    // Streams a test left open are not closed here, only no longer watched.
    s.openedFds.clear();
}

void answer(int result) { state().queue.push_back(Answer{result, std::nullopt}); }

void answer(int result, std::span<const uint8_t> reply)
{
    // The bytes are copied, so the caller's reply need not outlive this call.
    state().queue.push_back(Answer{result, std::vector<uint8_t>(reply.begin(), reply.end())});
}

// Picks the template overload with T = int32_t, so the reply has the four bytes kestExecIoctlInt's
// record needs.
void answer_int(int result, int32_t value) { answer(result, value); }

void set_default(Answer a) { state().fallback = std::move(a); }

void set_handler(Handler h) { state().handler = std::move(h); }

const std::vector<Call> &calls() { return state().calls; }

std::vector<uint32_t> codes()
{
    std::vector<uint32_t> v;
    for (const Call &c : state().calls)
        v.push_back(c.cmd);
    return v;
}

// On failure out is left untouched, which is why request<T>() zeroes its record first.
void request_bytes(size_t i, void *out, size_t size)
{
    const State &s = state();
    if (i >= s.calls.size()) {
        ADD_FAILURE() << "fakekest: no call " << i << " (" << s.calls.size() << " made)";
        return;
    }
    const Call &c = s.calls[i];
    if (c.request.size() != size) {
        ADD_FAILURE() << "fakekest: call " << i << " (command " << c.cmd << ") carried "
                      << c.request.size() << " bytes, not " << size;
        return;
    }
    std::memcpy(out, c.request.data(), size);
}

void device(std::string_view content)
{
    // Dropped first, so a failure below leaves no device rather than the old one.
    close_device();
    char path[] = "/tmp/fakekest-device-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "fakekest: cannot make the device file: " << std::strerror(errno);
        return;
    }
    // The nameless file lives until its last descriptor closes, so nothing stays in /tmp even
    // after a crash.
    unlink(path);
    size_t done = 0;
    // write() may take fewer bytes than asked; the loop goes on from done.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "fakekest: cannot fill the device file";
            close(fd);
            return;
        }
        done += static_cast<size_t>(n);
    }
    state().deviceFd = fd;
}

void device_unavailable() { close_device(); }

int device_open_calls() { return state().openCalls; }

int device_opened() { return static_cast<int>(state().openedFds.size()); }

bool device_all_closed()
{
    const State &s = state();
    struct stat dev {};
    // Without a device there is no inode to compare with, so this is true only if no stream was
    // handed out. Ask before device_unavailable() or another device().
    if (s.deviceFd < 0 || fstat(s.deviceFd, &dev) != 0)
        return s.openedFds.empty();
    // A number may have been reused since, say for a socket, so inode and filesystem must both
    // match the device file.
    for (int fd : s.openedFds) {
        struct stat st {};
        // A descriptor still open on the device file is a stream nobody closed.
        if (fstat(fd, &st) == 0 && st.st_ino == dev.st_ino && st.st_dev == dev.st_dev)
            return false;
    }
    return true;
}

std::string device_content()
{
    const State &s = state();
    std::string out;
    if (s.deviceFd < 0)
        return out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
        // Reads from its own offset, because device() left the descriptor's position at the end of
        // the content.
        ssize_t n = pread(s.deviceFd, buf, sizeof buf, off);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

} // namespace fakekest

using fakekest::serve;

int kestExecIoctl(uint32_t cmd) { return serve(KEST_CALL_PLAIN, cmd, nullptr, 0, false); }

int kestExecIoctlInt(uint32_t cmd, int32_t *value)
{
    // sizeof does not evaluate its operand, so a null value is fine here and gets recorded as
    // nullRecord.
    return serve(KEST_CALL_INT, cmd, value, sizeof *value, true);
}

int kestExecIoctlRegStr(uint32_t cmd, KestRegStr *rec)
{
    return serve(KEST_CALL_REGSTR, cmd, rec, sizeof *rec, true);
}

// The request-only calls take const records; the fake never writes into them.
namespace {
int serve_in(KestCallKind kind, uint32_t cmd, const void *rec, size_t size)
{
    // The last argument backs the const_cast: serve() then neither copies a reply nor gives the
    // handler writable bytes.
    return fakekest::serve(kind, cmd, const_cast<void *>(rec), size, true, true);
}
} // namespace

int kestExecIoctlBinMAC(uint32_t cmd, const uint8_t *mac)
{
    // The size is spelled out because sizeof *mac would be 1.
    return serve_in(KEST_CALL_BINMAC, cmd, mac, 6);
}

int kestExecIoctlMACAndIndex(uint32_t cmd, KestBlockedMACStr *rec)
{
    return serve(KEST_CALL_MAC_AND_INDEX, cmd, rec, sizeof *rec, true);
}

int kestExecIoctlMACPairStr(uint32_t cmd, const KestMACPairStr *rec)
{
    return serve_in(KEST_CALL_MAC_PAIR, cmd, rec, sizeof *rec);
}

int kestExecIoctlAddrRangeStr(uint32_t cmd, const KestAddrRangeStr *rec)
{
    return serve_in(KEST_CALL_ADDR_RANGE, cmd, rec, sizeof *rec);
}

int kestExecIoctlRangeFiltering(uint32_t cmd, KestRangeFilterStr *rec)
{
    return serve(KEST_CALL_RANGE_FILTER, cmd, rec, sizeof *rec, true);
}

int kestExecIoctlRangeLeaseTime(uint32_t cmd, const KestRangeLeaseTimeStr *rec)
{
    return serve_in(KEST_CALL_RANGE_LEASE, cmd, rec, sizeof *rec);
}

int kestExecIoctlReservation(uint32_t cmd, KestReservationStr *rec)
{
    return serve(KEST_CALL_RESERVATION, cmd, rec, sizeof *rec, true);
}

int kestExecIoctlVLANRoamingGroups(uint32_t cmd, const KestVlanRoamingGroupOpStr *rec)
{
    return serve_in(KEST_CALL_VLAN_GROUPS, cmd, rec, sizeof *rec);
}

int kestExecIoctlHealthStr(uint32_t cmd, KestHealthStr *rec)
{
    return serve(KEST_CALL_HEALTH, cmd, rec, sizeof *rec, true);
}

int kestExecIoctlVoid(uint32_t cmd, KestControlStr *rec)
{
    return serve(KEST_CALL_CONTROL, cmd, rec, sizeof *rec, true);
}

FILE *kestOpenRegDriver()
{
    fakekest::State &s = fakekest::state();
    // Counted before anything can fail, so refused opens show in device_open_calls() but not in
    // device_opened().
    s.openCalls++;
    if (s.deviceFd < 0)
        return nullptr;
    // Opening through /proc reaches the unlinked file and gives a new offset at byte 0; dup()
    // would share the one left at the end.
    std::string self = "/proc/self/fd/" + std::to_string(s.deviceFd);
    int fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r+");
    // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose() closes it.
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    s.openedFds.push_back(fd);
    return f;
}
