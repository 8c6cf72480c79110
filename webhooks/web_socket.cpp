// The web front end's socket: its set-up and the handling of one request.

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

int kest_gui_MonitorSocket(int fd, socklen_t addrlen, const char *received, const sockaddr_un *addr)
{
    (void)addrlen; // the peer's address travels along the chain and is never used
    (void)addr;
    static const char tag[] = "(kest_gui_MonitorSocket)";
    // The request's running record lives for this call only: no allocation for it.
    gui_packet running{};
    running.pkt_ver = htonl(GUI_PKT_VER);
    running.packetnum = htonl(GUI_NO_PACKET_YET);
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
