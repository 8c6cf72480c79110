// A whole gateway for the daemon's tests: kesregd loaded with one address range (the
// kescl fixture's), the daemon kestrdi started in the foreground of the sandbox with a
// time scale, a web-hooks client speaking 1040-byte packets, and readers of the daemon's
// files and log.
#pragma once

#include "cli/cli_fixture.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dt {

constexpr std::size_t kPacket = 1040;

// One web-hooks packet as it travels: four big-endian words, then 1024 bytes of payload.
inline std::string packet(uint32_t type, std::string_view text, uint32_t version = 1)
{
    std::string p(kPacket, '\0');
    auto *b = reinterpret_cast<unsigned char *>(p.data());
    kest::put_be32(b, version);
    kest::put_be32(b + 4, type);
    p.replace(16, std::min<std::size_t>(text.size(), 1024), text.substr(0, 1024));
    return p;
}

struct Reply {
    uint32_t version = 0, type = 0, more = 0, number = 0;
    std::string text;
};

// A client of the web socket.
struct WebClient {
    kest::UniqueFd fd;
    explicit WebClient(const kt::Sandbox &sb, int timeout_seconds = 10)
        : fd(kest::unix_connect(sb.path("/var/Kestwerk/unix_web_socket"), timeout_seconds))
    {
    }
    bool connected() const { return static_cast<bool>(fd); }
    bool send_bytes(std::string_view bytes) const
    {
        return writeBuffer(fd.get(), bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // The next packet, or nothing when the connection ended or the wait ran out.
    std::optional<Reply> read_reply() const
    {
        std::string buf(kPacket, '\0');
        if (readBuffer(fd.get(), buf.data(), static_cast<int>(kPacket)) !=
            static_cast<int>(kPacket))
            return std::nullopt;
        auto *b = reinterpret_cast<const unsigned char *>(buf.data());
        Reply r;
        r.version = kest::get_be32(b);
        r.type = kest::get_be32(b + 4);
        r.more = kest::get_be32(b + 8);
        r.number = kest::get_be32(b + 12);
        r.text = std::string(buf.c_str() + 16, strnlen(buf.c_str() + 16, 1024));
        return r;
    }
    // One request and its final reply.
    std::optional<Reply> ask(uint32_t type, std::string_view text) const
    {
        if (!send_bytes(packet(type, text)))
            return std::nullopt;
        return read_reply();
    }
    // True once the daemon closed its end (a read sees end of stream).
    bool closed_by_peer() const
    {
        char c;
        return recv(fd.get(), &c, 1, 0) == 0;
    }
};

// Polls cond every 20 ms until it holds or the deadline passes; the last answer.
inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The files of a folder whose names begin with prefix, sorted.
inline std::vector<std::string> files_beginning(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A daemon that detached is no child of the test: the owner ends it, whatever the checks
// found, once it goes out of scope.
struct DetachedDaemon {
    pid_t pid = 0;
    DetachedDaemon() = default;
    DetachedDaemon(const DetachedDaemon &) = delete;
    DetachedDaemon &operator=(const DetachedDaemon &) = delete;
    ~DetachedDaemon()
    {
        if (pid > 0 && kill(pid, 0) == 0)
            kill(pid, SIGKILL);
    }
};

// Waits until the pid file names a running server; true with its pid in *d.
inline bool wait_for_detached(const std::string &pid_file, DetachedDaemon *d)
{
    return eventually([&] {
        std::istringstream(kt::read_file(pid_file)) >> d->pid;
        return d->pid > 0 && kill(d->pid, 0) == 0;
    });
}

inline std::vector<pid_t> children_of(pid_t pid) { return kt::daemon_children(pid); }
inline std::vector<pid_t> spares_of(pid_t pid) { return kt::daemon_children(pid, true); }

class Daemon : public clit::Kescl {
  protected:
    kt::Server daemon;

    // A write to a connection the daemon dropped must fail here, not end the test.
    Daemon() { signal(SIGPIPE, SIG_IGN); }

    std::string conf_path() const { return sb.path("/var/Kestwerk/kestrdi.conf"); }
    std::string backup(int n) const
    {
        return sb.path("/var/Kestwerk/kest_backup" + std::to_string(n));
    }
    std::string pid_file() const { return sb.path("/var/run/kestrdi.pid"); }
    void write_conf(const std::string &text) const { kt::write_file(conf_path(), text); }
    // Points the gateway's database settings at a loopback TCP port, with a connect timeout.
    void use_database_at(int port, int connect_timeout) const
    {
        kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                       "DB_HOST 127.0.0.1\nDB_PORT " + std::to_string(port) +
                           "\nDB_CONNECT_TIMEOUT " + std::to_string(connect_timeout) + "\n");
    }

    // The scheduler's pid as the pid file names it, once the file is there (0 if never).
    pid_t scheduler_pid() const
    {
        pid_t server = 0, scheduler = 0;
        if (eventually([&] { return exists(pid_file()); }))
            std::istringstream(kt::read_file(pid_file())) >> server >> scheduler;
        return scheduler;
    }
    // The server's children but the scheduler and the spare: its connection children and
    // any child of the moment (a backup, a cache rebuild).
    std::vector<pid_t> children_but(pid_t scheduler) const
    {
        std::vector<pid_t> kids = children_of(daemon.pid);
        std::erase(kids, scheduler);
        return kids;
    }

    // kestrdi in the foreground (it settles as when detached, without the forks), tracing,
    // with the time scale; the test waits until the web socket answers.
    void start_daemon(int scale, std::vector<std::string> extra = {})
    {
        setenv("KEST_TIME_SCALE", std::to_string(scale).c_str(), 1);
        std::vector<std::string> argv{kt::bin("kestrdi"), "-F", "-V"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon = kt::start_server(sb, argv, sb.path("/var/Kestwerk/unix_web_socket"));
        unsetenv("KEST_TIME_SCALE");
    }

    // Gives the driver a range of about 4000 addresses (the kescl fixture's, widened).
    void widen_range()
    {
        std::string s = clit::start_stream();
        KestAddrRangeStr r{};
        std::memcpy(&r, s.data() + sizeof(KestDriverHeader), sizeof r);
        r.end = clit::ip(10, 0, 15, 250);
        r.bits = 20;
        std::memcpy(s.data() + sizeof(KestDriverHeader), &r, sizeof r);
        std::string file = sb.path("/tmp/wide.bin");
        kt::write_file(file, s);
        ASSERT_EQ(kescl({"--restore", "--filename", file}).status, 0);
    }

    // n new clients, each with an address (assigned in this process, one request each).
    void add_clients(int n, int first = 0)
    {
        for (int i = first; i < first + n; ++i) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:01:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
            uint32_t aip = 0;
            ASSERT_EQ(kestAssignIPFromParamsWithRoaming(
                          &aip, mac, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                      1)
                << mac;
        }
    }

    // Log lines containing text, in order.
    std::vector<std::string> log_with(std::string_view text) const
    {
        std::vector<std::string> out;
        for (const std::string &l : sb.log_lines())
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::size_t log_count(std::string_view text) const { return log_with(text).size(); }

    // The backup files the daemon named, in the order it wrote them ("thisFile=" traces).
    std::vector<std::string> backups_written() const
    {
        std::vector<std::string> files;
        for (const std::string &l : log_with("(cld_backup) thisFile="))
            files.push_back(l.substr(l.rfind('/') + 1));
        return files;
    }
};

} // namespace dt
