// The web front end's socket: its set-up, the 1040-byte packet, reading and sending
// packets, the numbering of an answer's packets and the handling of one request.

#include "webhooks/webhooks.h"

#include "platform/kestutil/kestutil.h"

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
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

// What lstat found at the path, in the operator's words.
const char *kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return "regular file";
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISDIR(mode))
        return "empty folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device file";
    return "file";
}

// The socket's path is the daemon's own, in a folder only root writes: anything there
// that is not a socket is removed (a link itself, never what it points to), so that a
// stray file does not keep the front end out. A socket is left to unix_listen, which
// takes over a stale one and refuses one that another daemon answers on. A folder with
// files in it is refused: its files may be somebody's.
bool clear_socket_path(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode))
        return true;
    const bool folder = S_ISDIR(st.st_mode);
    if ((folder ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
        kest::log(
            LOG_ERR,
            "(setup_domain_socket) cannot remove the %s at %s: %s; move it away and start again",
            folder ? "folder" : kind_of(st.st_mode), path.c_str(), strerror(errno));
        return false;
    }
    kest::log(LOG_WARNING,
              "(setup_domain_socket) removed the %s at %s: the web socket takes its place",
              kind_of(st.st_mode), path.c_str());
    return true;
}

} // namespace

int gui_setup_domain_socket(int *listenfd, const char *group)
{
    if (!listenfd)
        return non_fatal("(setup_domain_socket) no place for the listening socket", -1);
    const std::string path = kest::path(GUI_SOCKET_PATH);
    const bool restricted = group && *group;
    gid_t gid = 0;
    if (restricted) {
        struct group *g = getgrnam(group);
        if (!g) {
            kest::log(LOG_ERR,
                      "(setup_domain_socket) group %s of the web socket is unknown; create it or "
                      "correct WEB_SOCKET_GROUP",
                      group);
            return non_fatal("(setup_domain_socket) can't bind to /var/Kestwerk/unix_web_socket",
                             -1);
        }
        gid = g->gr_gid;
    }
    // Bound with no access for others, then opened up to its final mode: there is no
    // moment at which the socket is more open than it is meant to be.
    if (!clear_socket_path(path))
        return non_fatal("(setup_domain_socket) can't bind to /var/Kestwerk/unix_web_socket", -1);
    mode_t old_mask = umask(077);
    std::string why;
    int fd = kest::unix_listen(path, GUI_LISTEN_BACKLOG, &why);
    umask(old_mask);
    if (fd < 0) {
        int e = errno;
        kest::log(LOG_ERR, "(setup_domain_socket) %s", why.c_str());
        errno = e;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
            return non_fatal("(setup_domain_socket) can't open stream socket", -1);
        return non_fatal("(setup_domain_socket) can't bind to /var/Kestwerk/unix_web_socket", -1);
    }
    kest::UniqueFd owner(fd);
    if (restricted) {
        if (chown(path.c_str(), static_cast<uid_t>(-1), gid) < 0 || chmod(path.c_str(), 0660) < 0) {
            kest::log(LOG_ERR, "(setup_domain_socket) cannot give the web socket to group %s: %s",
                      group, strerror(errno));
            return non_fatal("(setup_domain_socket) can't bind to /var/Kestwerk/unix_web_socket",
                             -1);
        }
    } else if (chmod(path.c_str(), 0766) < 0) {
        kest::log(LOG_ERR, "(setup_domain_socket) cannot open the web socket to its clients: %s",
                  strerror(errno));
        return non_fatal("(setup_domain_socket) can't bind to /var/Kestwerk/unix_web_socket", -1);
    }
    *listenfd = owner.release();
    return 0;
}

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

int kest_gui_MonitorSocket(int fd, socklen_t addrlen, const char *received, const sockaddr_un *addr)
{
    (void)addrlen; // the peer's address travels along the chain and is never used
    (void)addr;
    static const char tag[] = "(kest_gui_MonitorSocket)";
    // The request's running record lives for this call only: no allocation for it.
    gui_packet running;
    finish_packet(&running, GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET, 0);
    gui_packet request;
    if (!received ||
        !kest_gui_UnpackPacket({reinterpret_cast<const unsigned char *>(received), GUI_PACKET_SIZE},
                               &request))
        return 0;
    if (kest::web::packet_version(request) != GUI_PKT_VER) {
        std::string ver = std::to_string(kest::web::packet_version(request));
        debug_output(tag, "incorrect packet varsion", "PKT_VER=", ver.c_str(), nullptr);
        // Unanswered, as a peer of another version expects; but never unnoticed.
        kest::log(
            LOG_ERR,
            "(kest_gui_MonitorSocket) a request of packet version %s was dropped unanswered; the "
            "front end must send version 1",
            ver.c_str());
        debug_output(tag, "END", nullptr);
        return 0;
    }
    if (DebugLevel) {
        const std::string type = std::to_string(kest::web::packet_type(request));
        debug_output(tag, "type=", type.c_str(), nullptr);
    }
    GuiPacketPtr reply = kestSetMessageReply(fd, &running, &request);
    if (!reply) {
        non_fatal("(kest_gui_MonitorSocket) malloc error", -1);
        return 0;
    }
    if (DebugLevel) {
        // Record replies are not texts; their first bytes are shown only up to a NUL.
        char text[GUI_UDATA_SIZE + 1];
        memcpy(text, reply->udata, GUI_UDATA_SIZE);
        text[GUI_UDATA_SIZE] = '\0';
        debug_output(tag, "udata=", text, nullptr);
    }
    int sent = kest_gui_SendPacketToClient(reply.get(), fd);
    debug_output(tag, "END", nullptr);
    return sent;
}
