// The request channel to the registration driver and the thirteen driver calls.
#include "platform/kest/kest.h"

#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// This process's channel. A forked child inherits the descriptor but must not share
// it: replies would go to whichever process reads first. The child closes its copy as
// it starts (a fork handler, registered with the first channel), which leaves the
// parent's channel open and costs a request nothing.
int g_channel = -1;

void close_channel()
{
    if (g_channel >= 0)
        close(g_channel);
    g_channel = -1;
}

void forget_channel_in_child() { close_channel(); }

// Makes fd this process's channel; a forked child will close its copy.
void keep_channel(int fd)
{
    static pthread_once_t handler_once = PTHREAD_ONCE_INIT;
    pthread_once(&handler_once, [] { pthread_atfork(nullptr, nullptr, forget_channel_in_child); });
    g_channel = fd;
}

void put_hello(uint8_t *hello, uint32_t conn_kind, int fd)
{
    kest::put_le32(hello, KEST_WIRE_MAGIC);
    kest::put_le32(hello + 4, conn_kind);
    kest::put_le32(hello + 8, uint32_t(fd));
}

// Sends all of buf; the number of bytes that went out (all of them on success).
size_t send_all(int fd, const uint8_t *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE return; without it SIGPIPE would by
        // default end the process.
        ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        // The loop ends with the count so far, because channel_request may retry only when that
        // count is 0.
        if (w <= 0)
            break;
        done += size_t(w);
    }
    return done;
}

// Receives into buf until it holds at least n bytes, asking for up to cap at a time
// (bytes beyond n belong to the same reply); the count received, or 0 when the channel
// failed first.
size_t recv_at_least(int fd, uint8_t *buf, size_t n, size_t cap, size_t done)
{
    while (done < n) {
        ssize_t r = recv(fd, buf + done, cap - done, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        done += size_t(r);
    }
    return done;
}

} // namespace

int kest::driver_connect(uint32_t conn_kind)
{
    kest::UniqueFd fd(kest::unix_connect(kest::path("/dev/kes")));
    if (!fd)
        return -1;
    uint8_t hello[KEST_WIRE_HELLO_SIZE];
    put_hello(hello, conn_kind, fd.get());
    if (send_all(fd.get(), hello, sizeof(hello)) != sizeof(hello)) {
        int e = errno;
        fd.reset();
        errno = e;
        return -1;
    }
    return fd.release();
}

int kest::open_request_channel()
{
    if (g_channel >= 0)
        return 1;
    const int fd = kest::driver_connect(KEST_CONN_REQUESTS);
    if (fd < 0)
        return 0;
    keep_channel(fd);
    return 1;
}

int kest::channel_request(uint32_t kind, uint32_t cmd, const void *in, void *out, size_t len)
{
    if (len > KEST_WIRE_MAX_RECORD || (len > 0 && in == nullptr))
        return 0;
    // Room for a hello in front: a new channel sends it and the request in one piece.
    uint8_t buf[KEST_WIRE_HELLO_SIZE + KEST_WIRE_REQUEST_HEADER + KEST_WIRE_MAX_RECORD];
    uint8_t *frame = buf + KEST_WIRE_HELLO_SIZE;
    kest::put_le32(frame, uint32_t(len));
    kest::put_le32(frame + 4, kind);
    kest::put_le32(frame + 8, cmd);
    kest::put_le32(frame + 12, 0);
    if (len > 0)
        memcpy(frame + KEST_WIRE_REQUEST_HEADER, in, len);
    size_t frame_len = KEST_WIRE_REQUEST_HEADER + len;

    // A channel to a driver that has gone away refuses the first byte (EPIPE); then
    // nothing went out and one new channel may carry the request. Once any byte has
    // gone out the request is never sent again.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (g_channel < 0) {
            kest::UniqueFd fd(kest::unix_connect(kest::path("/dev/kes")));
            if (!fd)
                return 0;
            put_hello(buf, KEST_CONN_REQUESTS, fd.get());
            size_t whole = KEST_WIRE_HELLO_SIZE + frame_len;
            if (send_all(fd.get(), buf, whole) != whole)
                return 0; // a new channel that fails is never retried
            keep_channel(fd.release());
            break;
        }
        size_t sent = send_all(g_channel, frame, frame_len);
        if (sent == frame_len)
            break;
        close_channel();
        if (sent > 0)
            return 0;
    }

    // The reply header and its record, in one receive when the driver sent both.
    uint8_t reply[KEST_WIRE_REPLY_HEADER + KEST_WIRE_MAX_RECORD];
    size_t whole = KEST_WIRE_REPLY_HEADER + len;
    size_t got = recv_at_least(g_channel, reply, KEST_WIRE_REPLY_HEADER, whole, 0);
    if (got == 0 || kest::get_le32(reply) != len ||
        recv_at_least(g_channel, reply, whole, whole, got) == 0) {
        close_channel();
        return 0;
    }
    int32_t result = int32_t(kest::get_le32(reply + 4));
    if (out != nullptr && len > 0)
        memcpy(out, reply + KEST_WIRE_REPLY_HEADER, len);
    return result == 1 ? 1 : 0;
}

// ------------------------------------------------------------------ the driver calls

int kestExecIoctl(uint32_t cmd)
{
    return kest::channel_request(KEST_CALL_PLAIN, cmd, nullptr, nullptr, 0);
}

int kestExecIoctlInt(uint32_t cmd, int32_t *value)
{
    if (value == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_INT, cmd, value, value, sizeof(*value));
}

int kestExecIoctlRegStr(uint32_t cmd, KestRegStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_REGSTR, cmd, rec, rec, sizeof(*rec));
}

int kestExecIoctlBinMAC(uint32_t cmd, const uint8_t *mac)
{
    if (mac == nullptr)
        return 0;
    // The length is written out because mac is a pointer here, and sizeof would give the pointer's
    // size.
    return kest::channel_request(KEST_CALL_BINMAC, cmd, mac, nullptr, 6);
}

int kestExecIoctlMACAndIndex(uint32_t cmd, KestBlockedMACStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_MAC_AND_INDEX, cmd, rec, rec, sizeof(*rec));
}

int kestExecIoctlMACPairStr(uint32_t cmd, const KestMACPairStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_MAC_PAIR, cmd, rec, nullptr, sizeof(*rec));
}

int kestExecIoctlAddrRangeStr(uint32_t cmd, const KestAddrRangeStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_ADDR_RANGE, cmd, rec, nullptr, sizeof(*rec));
}

int kestExecIoctlRangeFiltering(uint32_t cmd, KestRangeFilterStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_RANGE_FILTER, cmd, rec, rec, sizeof(*rec));
}

int kestExecIoctlRangeLeaseTime(uint32_t cmd, const KestRangeLeaseTimeStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_RANGE_LEASE, cmd, rec, nullptr, sizeof(*rec));
}

int kestExecIoctlReservation(uint32_t cmd, KestReservationStr *rec)
{
    if (rec == nullptr)
        return 0;
    // The reply overwrites the whole record, reservedIP included, even on a refusal, so the return
    // value has to be tested before the address is used.
    return kest::channel_request(KEST_CALL_RESERVATION, cmd, rec, rec, sizeof(*rec));
}

int kestExecIoctlVLANRoamingGroups(uint32_t cmd, const KestVlanRoamingGroupOpStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_VLAN_GROUPS, cmd, rec, nullptr, sizeof(*rec));
}

int kestExecIoctlHealthStr(uint32_t cmd, KestHealthStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_HEALTH, cmd, rec, rec, sizeof(*rec));
}

int kestExecIoctlVoid(uint32_t cmd, KestControlStr *rec)
{
    if (rec == nullptr)
        return 0;
    return kest::channel_request(KEST_CALL_CONTROL, cmd, rec, rec, sizeof(*rec));
}
