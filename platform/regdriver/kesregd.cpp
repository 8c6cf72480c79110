// kesregd: the registration driver stand-in. One process, one thread, every client
// served from one poll loop on the device socket; no client can hold up another.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"
#include "platform/regdriver/regdriver.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// A connection that holds a partial frame or no hello this long is dropped.
constexpr int64_t STALL_SECONDS = 30;
// Replies waiting for a client that does not read: beyond this the driver stops reading
// its requests until it catches up.
constexpr size_t OUT_HIGH_WATER = 1 << 20;
constexpr size_t STREAM_CHUNK = 256 * 1024;

struct Conn {
    enum Kind { HELLO, REQUESTS, STREAM } kind = HELLO;
    int fd = -1;
    int64_t since = 0;              // when the pending partial frame (or hello) began
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t outOff = 0;
    // Device stream.
    std::shared_ptr<RegTable> table; // the table being read; a load does not cut it off
    size_t cursor = 0;
    bool entriesDone = false, sendDone = false, readDone = false;
    StreamLoader loader;
    bool refusedLogged = false;
    bool dead = false;
};

int64_t now_s() { return int64_t(time(nullptr)); }

void log_refusal(const std::string &why) {
    kest_syslog(LOG_ERR, "kesregd: state stream refused: %s; the driver keeps its state", why.c_str());
}

void log_loaded(const RegTable &t, const char *from) {
    kest_syslog(LOG_INFO, "kesregd: state loaded from %s: %zu entries, %zu ranges, %zu VLAN roaming groups, %zu reserved UIDs",
                from, t.nlive, t.ranges.size(), t.groups.size(), t.uids.size());
}

// Sends what is queued; false when the peer is gone.
bool flush_out(Conn &c) {
    while (c.outOff < c.out.size()) {
        ssize_t w = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (w <= 0)
            return false;
        c.outOff += size_t(w);
    }
    c.out.clear();
    c.outOff = 0;
    return true;
}

void handle_frames(Driver &d, Conn &c, int64_t now) {
    size_t off = 0;
    while (c.in.size() - off >= KEST_WIRE_REQUEST_HEADER) {
        const uint8_t *h = c.in.data() + off;
        uint32_t len = kest_get_le32(h);
        if (len > KEST_WIRE_MAX_RECORD) {
            kest_syslog(LOG_NOTICE, "kesregd: request of %u bytes (at most %zu): channel closed", len, KEST_WIRE_MAX_RECORD);
            c.dead = true;
            return;
        }
        if (c.in.size() - off < KEST_WIRE_REQUEST_HEADER + len)
            break;
        uint32_t kind = kest_get_le32(h + 4), cmd = kest_get_le32(h + 8);
        uint8_t rec[KEST_WIRE_MAX_RECORD];
        memcpy(rec, h + KEST_WIRE_REQUEST_HEADER, len);
        int result = driver_request(d, kind, cmd, rec, len, now);
        uint8_t reply[KEST_WIRE_REPLY_HEADER];
        kest_put_le32(reply, len);
        kest_put_le32(reply + 4, uint32_t(result));
        c.out.insert(c.out.end(), reply, reply + sizeof(reply));
        c.out.insert(c.out.end(), rec, rec + len);
        off += KEST_WIRE_REQUEST_HEADER + len;
    }
    c.in.erase(c.in.begin(), c.in.begin() + ptrdiff_t(off));
    if (!c.in.empty() && off > 0)
        c.since = now;
}

void start_stream(Driver &d, Conn &c) {
    c.kind = Conn::STREAM;
    c.table = d.table;
    c.out = stream_head(*c.table);
    c.outOff = 0;
    loader_start(c.loader);
}

// Fills and sends the state stream as far as the socket takes it.
void pump_stream(Conn &c) {
    while (!c.sendDone) {
        if (!flush_out(c)) {
            c.sendDone = true; // a writer that has gone; what it wrote still counts
            c.out.clear();
            return;
        }
        if (!c.out.empty())
            return; // the socket is full
        if (c.entriesDone) {
            shutdown(c.fd, SHUT_WR);
            c.sendDone = true;
            c.table.reset();
            return;
        }
        c.entriesDone = stream_entries(*c.table, &c.cursor, c.out, STREAM_CHUNK);
    }
}

void end_of_write(Driver &d, Conn &c) {
    c.readDone = true;
    if (c.loader.bytes == 0)
        return; // a reader only
    std::unique_ptr<RegTable> t = loader_finish(c.loader);
    if (t == nullptr) {
        if (!c.refusedLogged)
            log_refusal(c.loader.error);
        return;
    }
    log_loaded(*t, "the device");
    driver_load(d, std::move(t));
}

void read_conn(Driver &d, Conn &c, int64_t now) {
    static uint8_t buf[256 * 1024];
    for (int rounds = 0; rounds < 16 && !c.dead && !c.readDone; rounds++) {
        size_t want = sizeof(buf);
        uint8_t *into = buf;
        if (c.kind == Conn::HELLO)
            want = KEST_WIRE_HELLO_SIZE - c.in.size();
        // Entries are received straight into the new table when the loader allows.
        uint8_t *window = nullptr;
        if (c.kind == Conn::STREAM && c.loader.phase == StreamLoader::ENTRIES &&
            (window = loader_window(c.loader, &want)) != nullptr)
            into = window;
        ssize_t r = recv(c.fd, into, want, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (r <= 0) {
            // End of file; ECONNRESET is a peer that closed with our data unread, which
            // for a writer is the end of what it wrote.
            if (c.kind == Conn::STREAM)
                end_of_write(d, c);
            else
                c.dead = true;
            return;
        }
        switch (c.kind) {
        case Conn::HELLO:
            c.in.insert(c.in.end(), buf, buf + r);
            if (c.in.size() == KEST_WIRE_HELLO_SIZE) {
                uint32_t magic = kest_get_le32(c.in.data()), kind = kest_get_le32(c.in.data() + 4);
                c.in.clear();
                if (magic != KEST_WIRE_MAGIC || (kind != KEST_CONN_REQUESTS && kind != KEST_CONN_STREAM)) {
                    kest_syslog(LOG_NOTICE, "kesregd: connection without a valid hello closed");
                    c.dead = true;
                    return;
                }
                if (kind == KEST_CONN_REQUESTS) {
                    c.kind = Conn::REQUESTS;
                } else {
                    start_stream(d, c);
                    pump_stream(c);
                    return;
                }
            }
            break;
        case Conn::REQUESTS:
            if (c.in.empty())
                c.since = now;
            c.in.insert(c.in.end(), buf, buf + r);
            handle_frames(d, c, now);
            if (c.dead || !flush_out(c)) {
                c.dead = true;
                return;
            }
            if (c.out.size() - c.outOff > OUT_HIGH_WATER)
                return;
            break;
        case Conn::STREAM:
            if (c.loader.phase == StreamLoader::FAILED || c.loader.phase == StreamLoader::DONE)
                break; // a refused stream is read to its end and dropped
            if (!(window != nullptr ? loader_commit(c.loader, size_t(r)) : loader_feed(c.loader, buf, size_t(r)))) {
                log_refusal(c.loader.error);
                c.refusedLogged = true;
            }
            break;
        }
    }
}

int open_listener(const std::string &path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "kesregd: device path %s is too long for a socket; choose a shorter KEST_ROOT\n", path.c_str());
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "kesregd: %s exists and is not a socket; remove it and start again\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        if (probe >= 0)
            close(probe);
        if (alive) {
            fprintf(stderr, "kesregd: another driver already serves %s; stop it first\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 512) < 0) {
        fprintf(stderr, "kesregd: cannot serve %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool load_file(Driver &d, const char *file) {
    FILE *f = fopen(file, "rb");
    if (f == nullptr) {
        fprintf(stderr, "kesregd: cannot open state file %s: %s\n", file, strerror(errno));
        return false;
    }
    StreamLoader l;
    loader_start(l);
    uint8_t buf[64 * 1024];
    size_t n;
    bool ok = true;
    while (ok && (n = fread(buf, 1, sizeof(buf), f)) > 0)
        ok = loader_feed(l, buf, n) == 1;
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        fprintf(stderr, "kesregd: cannot read state file %s\n", file);
        return false;
    }
    std::unique_ptr<RegTable> t = ok ? loader_finish(l) : nullptr;
    if (t == nullptr) {
        fprintf(stderr, "kesregd: state file %s refused: %s; give a binary state stream of version 4\n",
                file, l.error.c_str());
        kest_syslog(LOG_ERR, "kesregd: state file %s refused: %s", file, l.error.c_str());
        return false;
    }
    log_loaded(*t, file);
    driver_load(d, std::move(t));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *load = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            load = argv[++i];
        } else {
            fprintf(stderr, "usage: kesregd [--load FILE]\n");
            return 1;
        }
    }
    kestMSG_Setup("kesregd", 0, LOG_LOCAL0, 0);

    Driver d = driver_new();
    if (load != nullptr && !load_file(d, load))
        return 1;

    // Many clients at once: as many descriptors as the system grants.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl); // (void): the soft limit stays usable
    }
    size_t max_conns = 4096;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < max_conns + 64)
        max_conns = rl.rlim_cur > 128 ? size_t(rl.rlim_cur) - 64 : 64;

    signal(SIGPIPE, SIG_IGN);
    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &waitmask);
    sigdelset(&waitmask, SIGTERM);
    sigdelset(&waitmask, SIGINT);
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::string path = kest_path("/dev/kes");
    int lfd = open_listener(path);
    if (lfd < 0)
        return 1;
    kest_syslog(LOG_INFO, "kesregd: serving %s", path.c_str());

    std::list<Conn> conns;
    std::vector<pollfd> pfds;
    std::vector<Conn *> order;
    d.lastPurge = now_s();
    while (!g_stop) {
        int64_t now = now_s();
        int32_t purgetm = d.table->settings.purgetm;
        if (!d.halted && purgetm > 0 && now - d.lastPurge >= purgetm)
            driver_purge(d, now);

        pfds.clear();
        order.clear();
        pfds.push_back(pollfd{lfd, POLLIN, 0});
        for (Conn &c : conns) {
            short ev = 0;
            bool backlog = c.out.size() - c.outOff > OUT_HIGH_WATER;
            if (!c.readDone && !backlog)
                ev |= POLLIN;
            if (!c.out.empty() || (c.kind == Conn::STREAM && !c.sendDone))
                ev |= POLLOUT;
            pfds.push_back(pollfd{c.fd, ev, 0});
            order.push_back(&c);
        }
        timespec ts{1, 0};
        int n = ppoll(pfds.data(), pfds.size(), &ts, &waitmask);
        if (n < 0 && errno != EINTR) {
            kest_syslog(LOG_ERR, "kesregd: poll failed: %s", strerror(errno));
            break;
        }
        now = now_s();
        if (n > 0) {
            for (size_t i = 1; i < pfds.size(); i++) {
                Conn &c = *order[i - 1];
                short re = pfds[i].revents;
                if (re == 0)
                    continue;
                if (re & (POLLIN | POLLHUP | POLLERR))
                    read_conn(d, c, now);
                if (!c.dead && (re & (POLLOUT | POLLERR | POLLHUP))) {
                    if (c.kind == Conn::STREAM)
                        pump_stream(c);
                    else if (!flush_out(c))
                        c.dead = true;
                }
                // A request channel whose peer hung up is finished once read dry.
                if (c.kind != Conn::STREAM && (re & POLLHUP) && !(re & POLLIN))
                    c.dead = true;
            }
            if (pfds[0].revents & POLLIN) {
                for (int k = 0; k < 64; k++) {
                    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    if (conns.size() >= max_conns) {
                        close(fd); // full: the client sees the channel closed and gets 0
                        continue;
                    }
                    conns.emplace_back();
                    conns.back().fd = fd;
                    conns.back().since = now;
                }
            }
        }
        for (auto it = conns.begin(); it != conns.end();) {
            Conn &c = *it;
            bool stalled = (c.kind == Conn::HELLO || (c.kind == Conn::REQUESTS && !c.in.empty())) &&
                           now - c.since > STALL_SECONDS;
            bool finished = c.kind == Conn::STREAM && c.readDone && c.sendDone;
            if (c.dead || stalled || finished) {
                close(c.fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Conn &c : conns)
        close(c.fd);
    close(lfd);
    unlink(path.c_str());
    kest_syslog(LOG_INFO, "kesregd: stopped");
    return 0;
}
