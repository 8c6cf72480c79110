// kesregd: the registration driver stand-in. One process and one thread, every client
// served from one poll loop on the device socket; no client can hold up another.
#include "platform/regdriver/regdriver.h"

#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
char g_signalTag; // the epoll mark of the signal descriptor

// A connection that holds a partial frame or no hello this long is dropped.
constexpr int64_t STALL_SECONDS = 30;
// Replies waiting for a client that does not read: beyond this the driver stops reading
// its requests until it catches up.
constexpr size_t OUT_HIGH_WATER = 1 << 20;
constexpr size_t STREAM_CHUNK = 256 * 1024;

struct Conn {
    enum Kind { HELLO, REQUESTS, STREAM } kind = HELLO;
    int fd = -1;
    pid_t peer = 0;    // the connecting process, from its credentials
    int64_t since = 0; // when the pending partial frame (or hello) began
    // Request channel: a verdict request at the head of `in` waits for its stream.
    bool waiting = false;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t outOff = 0;
    // Device stream.
    std::shared_ptr<RegTable> table; // the table being read; a load does not cut it off
    size_t cursor = 0;
    bool entriesDone = false, sendDone = false, readDone = false;
    StreamLoader loader;
    uint64_t streamKey = 0; // the client's name for it (stream_key)
    bool refusedLogged = false;
    bool dead = false;
    bool registered = false; // with the wait, for `events`
    uint32_t events = 0;
};

// Device streams as their writers name them (kest_wire.h): the stream still being read
// of each key, and the verdicts of finished ones not yet asked for. A verdict nobody asks
// for is dropped once many newer ones are kept.
struct Streams {
    struct Verdict {
        int result;
        uint64_t seq; // when it was kept: a name can return
    };
    std::unordered_map<uint64_t, Conn *> open;
    std::unordered_map<uint64_t, Verdict> verdicts;
    std::deque<std::pair<uint64_t, uint64_t>> verdictOrder; // key, seq
    uint64_t seq = 0;
    size_t waiting = 0; // request channels waiting for a verdict
};
constexpr size_t VERDICTS_KEPT = 1024;

uint64_t stream_key(pid_t pid, uint32_t descriptor)
{
    return uint64_t(uint32_t(pid)) << 32 | descriptor;
}

pid_t peer_pid(int fd)
{
    ucred cr{};
    socklen_t len = sizeof cr;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 ? cr.pid : 0;
}

void keep_verdict(Streams &s, uint64_t key, int verdict)
{
    s.seq++;
    s.verdicts[key] = Streams::Verdict{verdict, s.seq};
    s.verdictOrder.emplace_back(key, s.seq);
    while (s.verdictOrder.size() > VERDICTS_KEPT) {
        auto [old, seq] = s.verdictOrder.front();
        auto v = s.verdicts.find(old);
        if (v != s.verdicts.end() && v->second.seq == seq)
            s.verdicts.erase(v);
        s.verdictOrder.pop_front();
    }
}

// A stream leaves the naming when its reading ends, with its verdict (1 loaded or
// nothing written, 0 refused), unless a newer stream took its name.
void stream_ended(Streams &s, Conn &c, int verdict)
{
    auto it = s.open.find(c.streamKey);
    if (it == s.open.end() || it->second != &c)
        return;
    s.open.erase(it);
    keep_verdict(s, c.streamKey, verdict);
}

void log_refusal(const std::string &why)
{
    kest::log(LOG_ERR, "kesregd: state stream refused: %s; the driver keeps its state",
              why.c_str());
}

void log_loaded(const RegTable &t, const char *from)
{
    kest::log(LOG_INFO,
              "kesregd: state loaded from %s: %zu entries, %zu ranges, %zu VLAN roaming groups, "
              "%zu reserved UIDs",
              from, t.nlive, t.ranges.size(), t.groups.size(), t.uids.size());
}

// Sends what is queued; false when the peer is gone.
bool flush_out(Conn &c)
{
    while (c.outOff < c.out.size()) {
        ssize_t w = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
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

bool is_stream_request(uint32_t len, uint32_t kind, uint32_t cmd)
{
    return len == sizeof(int32_t) && kind == KEST_CALL_INT &&
           (cmd == KEST_CMD_STREAM_LOADED || cmd == KEST_CMD_STREAM_ABANDON);
}

void handle_frames(Driver &d, Streams &s, Conn &c, int64_t now)
{
    size_t off = 0;
    while (!c.waiting && c.in.size() - off >= KEST_WIRE_REQUEST_HEADER) {
        const uint8_t *h = c.in.data() + off;
        uint32_t len = kest::get_le32(h);
        if (len > KEST_WIRE_MAX_RECORD) {
            kest::log(LOG_NOTICE, "kesregd: request of %u bytes (at most %zu): channel closed", len,
                      KEST_WIRE_MAX_RECORD);
            c.dead = true;
            return;
        }
        if (c.in.size() - off < KEST_WIRE_REQUEST_HEADER + len)
            break;
        uint32_t kind = kest::get_le32(h + 4), cmd = kest::get_le32(h + 8);
        if (is_stream_request(len, kind, cmd)) {
            // Answered by settle_streams, once every pending stream has been seen.
            c.waiting = true;
            s.waiting++;
            break;
        }
        uint8_t rec[KEST_WIRE_MAX_RECORD];
        memcpy(rec, h + KEST_WIRE_REQUEST_HEADER, len);
        int result = driver_request(d, kind, cmd, rec, len, now);
        uint8_t reply[KEST_WIRE_REPLY_HEADER];
        kest::put_le32(reply, len);
        kest::put_le32(reply + 4, uint32_t(result));
        c.out.insert(c.out.end(), reply, reply + sizeof(reply));
        c.out.insert(c.out.end(), rec, rec + len);
        off += KEST_WIRE_REQUEST_HEADER + len;
    }
    c.in.erase(c.in.begin(), c.in.begin() + ptrdiff_t(off));
    if (!c.in.empty() && off > 0)
        c.since = now;
}

void start_stream(Driver &d, Streams &s, Conn &c, uint32_t descriptor)
{
    c.kind = Conn::STREAM;
    c.streamKey = stream_key(c.peer, descriptor);
    auto old = s.open.find(c.streamKey);
    if (old != s.open.end())
        old->second->streamKey = 0; // its writer has closed it: that name is reused
    s.open[c.streamKey] = &c;
    s.verdicts.erase(c.streamKey);
    c.table = d.table;
    c.out = stream_head(*c.table);
    c.outOff = 0;
    loader_start(c.loader);
}

// Fills and sends the state stream as far as the socket takes it.
void pump_stream(Conn &c)
{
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

void end_of_write(Driver &d, Streams &s, Conn &c)
{
    c.readDone = true;
    if (c.loader.bytes == 0 && c.loader.phase != StreamLoader::FAILED) {
        stream_ended(s, c, 1); // a reader only
        return;
    }
    std::unique_ptr<RegTable> t = loader_finish(c.loader);
    if (t == nullptr) {
        if (!c.refusedLogged)
            log_refusal(c.loader.error);
        stream_ended(s, c, 0);
        return;
    }
    log_loaded(*t, "the device");
    driver_load(d, std::move(t));
    stream_ended(s, c, 1);
}

void read_conn(Driver &d, Streams &s, Conn &c, int64_t now)
{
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
                end_of_write(d, s, c);
            else
                c.dead = true;
            return;
        }
        switch (c.kind) {
        case Conn::HELLO:
            c.in.insert(c.in.end(), buf, buf + r);
            if (c.in.size() == KEST_WIRE_HELLO_SIZE) {
                uint32_t magic = kest::get_le32(c.in.data()),
                         kind = kest::get_le32(c.in.data() + 4);
                uint32_t descriptor = kest::get_le32(c.in.data() + 8);
                c.in.clear();
                if (magic != KEST_WIRE_MAGIC ||
                    (kind != KEST_CONN_REQUESTS && kind != KEST_CONN_STREAM)) {
                    kest::log(LOG_NOTICE, "kesregd: connection without a valid hello closed");
                    c.dead = true;
                    return;
                }
                if (kind == KEST_CONN_REQUESTS) {
                    c.kind = Conn::REQUESTS;
                } else {
                    start_stream(d, s, c, descriptor);
                    pump_stream(c);
                    return;
                }
            }
            break;
        case Conn::REQUESTS:
            if (c.in.empty())
                c.since = now;
            c.in.insert(c.in.end(), buf, buf + r);
            handle_frames(d, s, c, now);
            if (c.dead || !flush_out(c)) {
                c.dead = true;
                return;
            }
            if (c.waiting || c.out.size() - c.outOff > OUT_HIGH_WATER)
                return;
            break;
        case Conn::STREAM:
            if (c.loader.phase == StreamLoader::FAILED || c.loader.phase == StreamLoader::DONE)
                break; // a refused stream is read to its end and dropped
            if (!(window != nullptr ? loader_commit(c.loader, size_t(r))
                                    : loader_feed(c.loader, buf, size_t(r)))) {
                log_refusal(c.loader.error);
                c.refusedLogged = true;
            }
            break;
        }
        // Less than asked for: the socket held no more just now, and poll says when it
        // does (a receive more would only meet EAGAIN).
        if (size_t(r) < want)
            return;
    }
}

int open_listener(const std::string &path)
{
    // A driver that answers is told apart here, so that the operator reads which program
    // holds the device.
    kest::UniqueFd probe(kest::unix_connect(path));
    if (probe) {
        fprintf(stderr, "kesregd: another driver already serves %s; stop it first\n", path.c_str());
        return -1;
    }
    if (errno == ENAMETOOLONG) {
        fprintf(stderr,
                "kesregd: device path %s is too long for a socket; choose a shorter KEST_ROOT\n",
                path.c_str());
        return -1;
    }
    std::string why;
    int fd = kest::unix_listen(path, 512, &why);
    if (fd < 0)
        fprintf(stderr, "kesregd: cannot serve %s: %s\n", path.c_str(), why.c_str());
    return fd;
}

// Takes the connections waiting on the listener; beyond max a connection is closed at
// once, and its client sees the channel closed and gets 0.
void accept_pending(int lfd, std::list<Conn> &conns, size_t max, int64_t now, int limit)
{
    for (int k = 0; limit == 0 || k < limit; k++) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (conns.size() >= max) {
            close(fd);
            continue;
        }
        conns.emplace_back();
        conns.back().fd = fd;
        conns.back().peer = peer_pid(fd);
        conns.back().since = now;
    }
}

// Answers the request channels that wait for a stream (kest_wire.h). Every pending
// connection is taken and its hello read first: the stream a request names was
// connected before the request was sent, so it is known by now if it exists.
void settle_streams(Driver &d, Streams &s, int lfd, std::list<Conn> &conns, size_t max, int64_t now)
{
    if (s.waiting == 0)
        return;
    accept_pending(lfd, conns, max, now, 0);
    for (Conn &c : conns)
        if (c.kind == Conn::HELLO && !c.dead)
            read_conn(d, s, c, now);
    for (Conn &c : conns) {
        while (c.waiting && !c.dead) {
            const uint8_t *h = c.in.data();
            uint32_t cmd = kest::get_le32(h + 8);
            int32_t descriptor = int32_t(kest::get_le32(h + KEST_WIRE_REQUEST_HEADER));
            uint64_t key = stream_key(c.peer, uint32_t(descriptor));
            auto open = s.open.find(key);
            int result = 0;
            if (cmd == KEST_CMD_STREAM_LOADED) {
                if (open != s.open.end())
                    break; // still being read: answered when it ends
                auto v = s.verdicts.find(key);
                if (v != s.verdicts.end()) {
                    result = v->second.result;
                    s.verdicts.erase(v); // its order entry goes when it is old
                }
            } else if (open != s.open.end()) {
                Conn &w = *open->second;
                if (w.loader.phase != StreamLoader::FAILED) {
                    w.loader.phase = StreamLoader::FAILED;
                    w.loader.error = "its writer abandoned it";
                    w.loader.table.reset();
                }
                result = 1;
            }
            uint8_t reply[KEST_WIRE_REPLY_HEADER + sizeof(int32_t)];
            kest::put_le32(reply, sizeof(int32_t));
            kest::put_le32(reply + 4, uint32_t(result));
            memcpy(reply + KEST_WIRE_REPLY_HEADER, h + KEST_WIRE_REQUEST_HEADER, sizeof(int32_t));
            c.out.insert(c.out.end(), reply, reply + sizeof(reply));
            c.in.erase(c.in.begin(),
                       c.in.begin() + ptrdiff_t(KEST_WIRE_REQUEST_HEADER + sizeof(int32_t)));
            c.waiting = false;
            s.waiting--;
            c.since = now;
            handle_frames(d, s, c, now);
            if (c.dead || !flush_out(c))
                c.dead = true;
        }
    }
}

bool load_file(Driver &d, const char *file)
{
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
        fprintf(stderr,
                "kesregd: state file %s refused: %s; give a binary state stream of version 4\n",
                file, l.error.c_str());
        kest::log(LOG_ERR, "kesregd: state file %s refused: %s", file, l.error.c_str());
        return false;
    }
    log_loaded(*t, file);
    driver_load(d, std::move(t));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *load = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            load = argv[++i];
        } else {
            fprintf(stderr, "usage: kesregd [--load FILE]\n");
            return 1;
        }
    }
    kestMSG_Setup("kesregd", 0, KEST_LOG_FACILITY, 0);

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
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < max_conns + 64)
        max_conns = rl.rlim_cur > 128 ? size_t(rl.rlim_cur) - 64 : 64;

    // The signals are held except while waiting in ppoll.
    const sigset_t waitmask = kest::hold_signals({{SIGTERM, on_stop}, {SIGINT, on_stop}});

    std::string path = kest::path("/dev/kes");
    int lfd = open_listener(path);
    if (lfd < 0)
        return 1;
    kest::log(LOG_INFO, "kesregd: serving %s", path.c_str());

    // epoll rather than poll: a request costs one wait that needs no list of every
    // descriptor built and registered anew.
    kest::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr; // the listener
    if (!ep || epoll_ctl(ep.get(), EPOLL_CTL_ADD, lfd, &lev) != 0) {
        fprintf(stderr, "kesregd: cannot wait for clients: %s\n", strerror(errno));
        return 1;
    }
    // The stop signals stay held and are read from a descriptor the wait watches: a wait
    // that swaps the signal mask in and out (epoll_pwait) cost every request measurably
    // more. Without the descriptor, the wait takes the mask as before.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    kest::UniqueFd sfd(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    if (sfd) {
        epoll_event sev{};
        sev.events = EPOLLIN;
        sev.data.ptr = &g_signalTag;
        if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, sfd.get(), &sev) != 0)
            sfd.reset();
    }
    std::list<Conn> conns;
    Streams streams;
    std::vector<epoll_event> ready(256);
    d.lastPurge = kest::wall_seconds();
    while (!g_stop) {
        int64_t now = kest::wall_seconds();
        int32_t purgetm = d.table->settings.purgetm;
        if (!d.halted && purgetm > 0 && now - d.lastPurge >= purgetm)
            driver_purge(d, now);
        slots_expire_spare(now);

        for (Conn &c : conns) {
            uint32_t ev = 0;
            bool backlog = c.out.size() - c.outOff > OUT_HIGH_WATER;
            if (!c.readDone && !backlog && !c.waiting)
                ev |= EPOLLIN;
            if (!c.out.empty() || (c.kind == Conn::STREAM && !c.sendDone))
                ev |= EPOLLOUT;
            if (!c.registered || ev != c.events) {
                epoll_event e{};
                e.events = ev;
                e.data.ptr = &c;
                if (epoll_ctl(ep.get(), c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) !=
                    0) {
                    c.dead = true; // cannot be waited for: dropped below, its client sees 0
                    continue;
                }
                c.registered = true;
                c.events = ev;
            }
        }
        int n = sfd ? epoll_wait(ep.get(), ready.data(), int(ready.size()), 1000)
                    : epoll_pwait(ep.get(), ready.data(), int(ready.size()), 1000, &waitmask);
        if (n < 0 && errno != EINTR) {
            kest::log(LOG_ERR, "kesregd: poll failed: %s", strerror(errno));
            break;
        }
        now = kest::wall_seconds();
        bool accepting = false;
        for (int i = 0; i < n; i++) {
            if (ready[size_t(i)].data.ptr == nullptr) {
                accepting = true;
                continue;
            }
            if (ready[size_t(i)].data.ptr == &g_signalTag) {
                signalfd_siginfo si;
                while (read(sfd.get(), &si, sizeof si) == ssize_t(sizeof si))
                    g_stop = 1;
                continue;
            }
            Conn &c = *static_cast<Conn *>(ready[size_t(i)].data.ptr);
            uint32_t re = ready[size_t(i)].events;
            if (c.dead)
                continue;
            if (re & (EPOLLIN | EPOLLHUP | EPOLLERR))
                read_conn(d, streams, c, now);
            if (!c.dead && (re & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                if (c.kind == Conn::STREAM)
                    pump_stream(c);
                else if (!flush_out(c))
                    c.dead = true;
            }
            // A request channel whose peer hung up is finished once read dry.
            if (c.kind != Conn::STREAM && (re & EPOLLHUP) && !(re & EPOLLIN))
                c.dead = true;
        }
        if (accepting)
            accept_pending(lfd, conns, max_conns, now, 64);
        settle_streams(d, streams, lfd, conns, max_conns, now);
        for (auto it = conns.begin(); it != conns.end();) {
            Conn &c = *it;
            // A channel waiting for a verdict holds its request whole: not a stall.
            bool stalled = (c.kind == Conn::HELLO ||
                            (c.kind == Conn::REQUESTS && !c.in.empty() && !c.waiting)) &&
                           now - c.since > STALL_SECONDS;
            bool finished = c.kind == Conn::STREAM && c.readDone && c.sendDone;
            if (c.dead || stalled || finished) {
                if (c.waiting)
                    streams.waiting--;
                if (c.kind == Conn::STREAM && !c.readDone)
                    stream_ended(streams, c, 0);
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
    kest::log(LOG_INFO, "kesregd: stopped");
    return 0;
}
