// The UNIX stream socket helpers every client and server of the system uses.

#include "platform/kestutil/kestutil.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace kest {

namespace {

bool make_address(const std::string &path, sockaddr_un *addr, socklen_t *len)
{
    *addr = sockaddr_un{};
    // A path that does not fit sun_path would silently name another socket.
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr->sun_family = AF_UNIX;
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
    if (io_timeout_seconds > 0)
        set_io_timeout(fd.get(), io_timeout_seconds);
    int rc;
    do
        rc = connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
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
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(path + " exists and is not a socket; remove it and start again");
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0)
            return fail("another server already listens on " + path + "; stop it first");
        // Nobody answers: the socket file of a server that ended without removing it.
        unlink(path.c_str());
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fail(std::string("cannot open a UNIX stream socket: ") + strerror(errno));
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) < 0 || listen(fd.get(), backlog) < 0)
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

} // namespace kest
