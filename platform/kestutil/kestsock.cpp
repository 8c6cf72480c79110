// The socket helpers every client and server of the system uses: UNIX stream sockets
// and IPv4 UDP.

#include "platform/kestutil/kestutil.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kest {

namespace {

// Opens UNIX stream and IPv4 UDP sockets, exchanges datagrams and waits on descriptors. Both UNIX
// openers build their address here before they create a socket, so an unusable path fails early.
// The opening calls keep a new descriptor in a UniqueFd until release hands it to the caller, so a
// failure on the way closes it.
bool make_address(const std::string &path, sockaddr_un *addr, socklen_t *len)
{
    *addr = sockaddr_un{};
    // A path that does not fit sun_path would silently name another socket.
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr->sun_family = AF_UNIX;
    // The zeroed structure and the size check leave a terminator after the copy, and the length
    // counts it: a 6-character path gives the offset of sun_path plus 7.
    memcpy(addr->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

} // namespace

int unix_connect(const std::string &path, int io_timeout_seconds)
{
    sockaddr_un addr;
    socklen_t len;
    if (!make_address(path, &addr, &len))
        return -1;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    // Set before connect because on Linux the send timeout also bounds a connect that waits on a
    // full backlog.
    if (io_timeout_seconds > 0)
        set_io_timeout(fd.get(), io_timeout_seconds);
    int rc;
    do
        rc = connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // reset closes the descriptor, which may change errno; the caller must see the one from
        // connect.
        int e = errno;
        fd.reset();
        errno = e;
        return -1;
    }
    return fd.release();
}

int unix_listen(const std::string &path, int backlog, std::string *why)
{
    auto fail = [&](std::string reason) {
        if (why)
            *why = std::move(reason);
        return -1;
    };
    sockaddr_un addr;
    socklen_t len;
    if (!make_address(path, &addr, &len))
        return fail(path + " does not fit a UNIX socket address (at most 107 characters)");
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(path + " exists and is not a socket; remove it and start again");
        // bind fails on a path that exists, so a leftover file must go first; a successful connect
        // is what tells a live server from a leftover.
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0)
            return fail("another server already listens on " + path + "; stop it first");
        // Nobody answers: the socket file of a server that ended without removing it.
        unlink(path.c_str());
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fail(std::string("cannot open a UNIX stream socket: ") + strerror(errno));
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) < 0 ||
        listen(fd.get(), backlog) < 0)
        return fail("cannot listen on " + path + ": " + strerror(errno) +
                    "; check that its folder exists and is writable");
    return fd.release();
}

void set_io_timeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    // A socket without timeouts still works; it only loses the bound on a silent peer.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int udp_open(uint32_t ip, uint16_t port)
{
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Serves two cases: a failed socket call returns -1 with its errno, and 0:0 returns the socket
    // unbound.
    if (!fd || (ip == 0 && port == 0))
        return fd.release();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0) {
        int e = errno;
        fd.reset();
        errno = e;
        return -1;
    }
    return fd.release();
}

long udp_send(int fd, const void *data, size_t len, UdpPeer to)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = to.ip;
    return sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

long udp_receive(int fd, void *buf, size_t size, UdpPeer *from, int flags)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buf, size, flags, reinterpret_cast<sockaddr *>(&a), &len);
    // A length of 0 is an empty datagram, so its sender is stored too; on an error *from keeps its
    // old value.
    if (n >= 0 && from)
        *from = a.sin_family == AF_INET ? UdpPeer{a.sin_addr.s_addr, ntohs(a.sin_port)} : UdpPeer{};
    return n;
}

UdpPeer udp_local(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0 || a.sin_family != AF_INET)
        return {};
    return {a.sin_addr.s_addr, ntohs(a.sin_port)};
}

int wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    // poll also reports hang-ups and errors, so 1 can mean that the next read gives end of stream
    // or fails.
    return r > 0 ? 1 : 0;
}

int wait_until(int fd, short events, int64_t deadline_ms, short *revents, const sigset_t *mask)
{
    for (;;) {
        // Measured again on each pass, so interruptions do not lengthen the wait. A deadline
        // already past gives 0, and ppoll still checks fd once without blocking; 1500 ms left
        // becomes 1 s and 500000000 ns.
        const int64_t left = std::max<int64_t>(0, deadline_ms - monotonic_ms());
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        pollfd p{fd, events, 0};
        const int r = ppoll(&p, 1, &ts, mask);
        if (r < 0 && errno == EINTR) {
            if (mask)
                return 0;
            continue;
        }
        // A timeout stores 0 here, while a wait cut short under a mask has already returned and
        // leaves *revents untouched.
        if (revents)
            *revents = p.revents;
        if (r == 0 && monotonic_ms() < deadline_ms)
            continue; // woken early by the clock's rounding
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
}

} // namespace kest
