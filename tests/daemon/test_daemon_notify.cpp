// kestrdi under a service manager: with NOTIFY_SOCKET set (a systemd unit of
// Type=notify), the daemon in the foreground says READY=1 once, after its web socket
// serves; a service manager that does not listen costs a log line, not the start.

#include "daemon_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The service manager's end: a datagram socket at path, as systemd's notify socket is.
kest::UniqueFd notify_listener(const std::string &path)
{
    kest::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    return fd;
}

// The next message on the socket within the wait, or "" when none came.
std::string next_message(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1)
        return "";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class DaemonNotify : public dt::Daemon {
  protected:
    std::string notify_path() const { return sb.path("/tmp/notify"); }

    // kestrdi -F with NOTIFY_SOCKET, without waiting for its web socket.
    void start_notifying()
    {
        setenv("NOTIFY_SOCKET", notify_path().c_str(), 1);
        daemon = kt::start_server(sb, {kt::bin("kestrdi"), "-F"}, "");
        unsetenv("NOTIFY_SOCKET");
    }
};

TEST_F(DaemonNotify, SaysReadyOnceTheWebSocketServes)
{
    kest::UniqueFd manager = notify_listener(notify_path());
    start_notifying();
    const std::string ready = next_message(manager.get(), 20000);
    ASSERT_NE(ready, "") << "no notification within 20 s; log:\n" << kt::read_file(sb.log_file);
    // Ready means serving: a front end that connects at once is answered.
    dt::WebClient web(sb, 1);
    ASSERT_TRUE(web.connected());
    std::optional<dt::Reply> reply = web.ask(9, ""); // GET_DAEMON_CONFIG
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 150u);

    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_NE(ready.find("STATUS=serving " + sb.path("/var/Kestwerk/unix_web_socket")),
              std::string::npos)
        << ready;
    EXPECT_NE(ready.find("MAINPID=" + std::to_string(daemon.pid)), std::string::npos) << ready;

    // Once: a reload or a backup is no second start.
    kill(daemon.pid, SIGHUP);
    EXPECT_EQ(next_message(manager.get(), 1500), "");
    EXPECT_TRUE(daemon.running());
}

// A service manager may name a socket of the abstract namespace ("@name"): the daemon
// tells it there, the name without a terminator.
TEST_F(DaemonNotify, SaysReadyOnAnAbstractSocket)
{
    const std::string name = "kest-notify-" + std::to_string(getpid());
    kest::UniqueFd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(manager.get(), reinterpret_cast<sockaddr *>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    daemon = kt::start_server(sb, {kt::bin("kestrdi"), "-F"}, "");
    unsetenv("NOTIFY_SOCKET");
    const std::string ready = next_message(manager.get(), 20000);
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << "no notification within 20 s; log:\n"
                                                        << kt::read_file(sb.log_file);
    EXPECT_NE(ready.find("MAINPID=" + std::to_string(daemon.pid)), std::string::npos) << ready;
}

TEST_F(DaemonNotify, ServesWhenTheServiceManagerDoesNotListen)
{
    // NOTIFY_SOCKET names a path nobody has bound.
    start_notifying();
    ASSERT_TRUE(dt::eventually([&] { return dt::WebClient(sb, 1).connected(); }));
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(dt::eventually([&] {
        return sb.log_contains("cannot tell the service manager that the daemon serves");
    })) << kt::read_file(sb.log_file);
}

TEST_F(DaemonNotify, TellsNothingWithoutNotifySocket)
{
    // A manager's socket exists, but the daemon was not told of it: it is left alone.
    kest::UniqueFd manager = notify_listener(notify_path());
    start_daemon(1);
    EXPECT_EQ(next_message(manager.get(), 1000), "");
    EXPECT_FALSE(sb.log_contains("service manager"));
}

} // namespace
