// The web front end's packets: reading, building and sending them, the numbering of an
// answer's packets, and the items of a report text.

#include "webpackets/webpackets.h"

#include "platform/kestutil/kestutil.h"

#include <poll.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

namespace {

// A connection whose peer got or sent part of a packet no longer agrees with it where
// packets begin: nothing more is read or written on it.
void drop_out_of_step(int fd)
{
    (void)shutdown(fd, SHUT_RDWR); // the descriptor may already be gone; nothing to add
}

} // namespace

int kest_gui_read_with_timeout(int fd, int seconds, char *buf, int len)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!buf || len < 0)
        return -1;
    memset(buf, 0, static_cast<size_t>(len) + 1);
    int got = 0;
    // A front end that sent its next request while the last reply was on its way has it
    // waiting already: it is taken without a wait (and without the clock). Not a socket,
    // or nothing there yet: the wait below.
    if (len > 0) {
        const ssize_t n = recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n == 0)
            return GUI_READ_END;
        if (n > 0)
            got = static_cast<int>(n);
        else if (errno == ECONNRESET)
            return GUI_READ_END;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK)
            return -1;
    }
    // The deadline on the monotonic clock, in ms (the scaled wait, rounded up).
    const int64_t deadline =
        got == len ? 0 : kest::monotonic_ms() + (kest::scaled_us(seconds) + 999) / 1000;
    while (got < len) {
        short revents = 0;
        int rc = kest::wait_until(fd, POLLIN, deadline, &revents);
        if (rc == 0) {
            if (got == 0)
                return 0;
            kest::log(LOG_ERR,
                      "(kest_gui_read_with_timeout) packet cut off after %d of %d bytes; the "
                      "connection is dropped",
                      got, len);
            drop_out_of_step(fd);
            return GUI_READ_END;
        }
        if (rc < 0 || !(revents & (POLLIN | POLLHUP | POLLERR)))
            return -1;
        ssize_t n = read(fd, buf + got, static_cast<size_t>(len - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue; // the rest of the packet is still on its way
        if (n <= 0) {
            if (got > 0) {
                drop_out_of_step(fd);
                return GUI_READ_END;
            }
            // A peer that closed with our reply unread resets the stream: it is gone too.
            return n == 0 || errno == ECONNRESET ? GUI_READ_END : -1;
        }
        got += static_cast<int>(n);
    }
    buf[len] = '\0';
    return len;
}

namespace {

// How many payload bytes a packet of this type carries: 313 and 314 a record of 176
// bytes, 316 one of 328 (a shorter payload padded with zeros), every other type a text
// of at most 1023 characters up to its first NUL.
size_t payload_length(uint32_t type, std::span<const unsigned char> payload)
{
    if (type == GUI_WEBHOOKS_ENTRY || type == GUI_RESOLVED_ENTRY)
        return std::min(payload.size(), GUI_WEBHOOKS_RECORD_SIZE);
    if (type == GUI_RAW_ENTRY)
        return std::min(payload.size(), GUI_RAW_RECORD_SIZE);
    size_t n = std::min(payload.size(), GUI_TEXT_MAX);
    const void *nul = n ? memchr(payload.data(), '\0', n) : nullptr;
    if (nul)
        n = static_cast<size_t>(static_cast<const unsigned char *>(nul) - payload.data());
    return n;
}

// The four header words in network order, and zeros after the first n payload bytes.
void finish_packet(gui_packet *p, uint32_t pkt_ver, uint32_t type, uint32_t more,
                   uint32_t packetnum, size_t n)
{
    p->pkt_ver = htonl(pkt_ver);
    p->type = htonl(type);
    p->more = htonl(more);
    p->packetnum = htonl(packetnum);
    memset(p->udata + n, 0, GUI_UDATA_SIZE - n);
}

} // namespace

GuiPacketPtr kest_gui_PackData(uint32_t pkt_ver, uint32_t type, uint32_t more, uint32_t packetnum,
                               std::span<const unsigned char> payload)
{
    GuiPacketPtr p(new (std::nothrow) gui_packet);
    if (!p)
        return p;
    const size_t n = payload_length(type, payload);
    if (n)
        memcpy(p->udata, payload.data(), n);
    finish_packet(p.get(), pkt_ver, type, more, packetnum, n);
    return p;
}

int kest_gui_SendPacketToClient(const gui_packet *packet, int fd)
{
    auto failed = [] {
        non_fatal("(kest_gui_SendPacketToClient) send() error on socket", -1);
        kest::log(LOG_ERR, "FATAL SEND ERROR");
        return 0;
    };
    if (!packet || fd < 0)
        return failed();
    static_assert(sizeof(gui_packet) == GUI_PACKET_SIZE, "the packet's bytes are its wire bytes");
    const auto *bytes = reinterpret_cast<const unsigned char *>(packet);
    size_t sent = 0;
    // A socket with room takes the packet at once: the clock and the wait are only for
    // one without, so that a report of a hundred thousand packets pays for neither.
    const ssize_t first = send(fd, bytes, GUI_PACKET_SIZE, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (first == static_cast<ssize_t>(GUI_PACKET_SIZE))
        return 1;
    if (first > 0)
        sent = static_cast<size_t>(first);
    const int64_t deadline = kest::monotonic_ms() + (kest::scaled_us(GUI_WRITE_WAIT) + 999) / 1000;
    while (sent < GUI_PACKET_SIZE) {
        short revents = 0;
        int rc = kest::wait_until(fd, POLLOUT, deadline, &revents);
        if (rc <= 0) {
            kest::log(LOG_ERR,
                      "kest_gui_SendPacketToClient(): Socket was not writable within 3 seconds");
        } else if (!(revents & POLLOUT)) {
            kest::log(LOG_ERR, "kest_gui_SendPacketToClient(): Socket was not writable");
        } else {
            // MSG_NOSIGNAL: a front end that went away is a failed send, not the end of
            // the connection process.
            ssize_t n = send(fd, bytes + sent, GUI_PACKET_SIZE - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
        }
        if (sent > 0)
            drop_out_of_step(fd);
        return failed();
    }
    return 1;
}

uint32_t kest_gui_NextPacketNumber(const gui_packet *running)
{
    return running ? kest::web::packet_number(*running) + 1 : 0;
}

int kest_gui_SendFilledDataPacket(int fd, gui_packet *running, uint32_t type, gui_packet *packet,
                                  size_t len)
{
    if (!running || !packet || len > GUI_UDATA_SIZE)
        return 0;
    // The packet may be the running record itself: it then becomes the packet that went
    // out without a copy, and gets its own header back when the send fails.
    unsigned char head[offsetof(gui_packet, udata)];
    memcpy(head, running, sizeof head);
    finish_packet(packet, GUI_PKT_VER, type, 1, kest_gui_NextPacketNumber(running), len);
    if (!kest_gui_SendPacketToClient(packet, fd)) {
        if (packet == running)
            memcpy(running, head, sizeof head);
        return 0;
    }
    if (packet != running)
        *running = *packet;
    return 1;
}

int kest_gui_SendDataPacket(int fd, gui_packet *running, uint32_t type,
                            std::span<const unsigned char> payload)
{
    // Built in place: a report sends a hundred thousand of these, and the bytes on the
    // wire are those of a packed packet.
    gui_packet p;
    const size_t n = payload_length(type, payload);
    if (n)
        memcpy(p.udata, payload.data(), n);
    return kest_gui_SendFilledDataPacket(fd, running, type, &p, n);
}

int kest_gui_UnpackPacket(std::span<const unsigned char> bytes, gui_packet *out)
{
    if (!out || bytes.size() != GUI_PACKET_SIZE)
        return 0;
    memcpy(out, bytes.data(), GUI_PACKET_SIZE);
    return 1;
}

std::vector<std::pair<std::string, std::string>> kest::web::report_items(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> items;
    each_report_item(text, [&](std::string_view key, std::string_view value) {
        items.emplace_back(std::string(key), std::string(value));
    });
    return items;
}
