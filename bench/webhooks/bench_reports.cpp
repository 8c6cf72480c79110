// Benchmarks of the bulk reports through the daemon kestrdi: the driver data and raw
// entries reports of a 100,000-entry table in packets per second, against a bare stream
// of 1040-byte messages over a UNIX socket in the same run with the same CPU placement;
// the peak memory of the connection child that sent a report, at 10,000 and 100,000
// entries.
#include "bench/support/bench.h"
#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestutil.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t PACKET = 1040;
constexpr int ROUNDS = 5;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The state stream of a property with n entries, written straight to the file.
bool write_property(const std::string &path, size_t n)
{
    kt::StateStream s;
    s.header.version = 4;
    s.header.expires = 86400;
    KestAddrRangeStr r{};
    r.start = kest::ipv4(10, 0, 0, 1);
    r.end = kest::ipv4(10, 255, 255, 254);
    r.state = 1;
    r.type = KEST_RANGE_UNROUTABLE;
    s.ranges.push_back(r);
    KestVlanRoamingGroupStr g{};
    g.groupId = 7;
    g.count = 1;
    g.vlans[0] = 100;
    s.groups.push_back(g);
    s.uids = {1, 2};
    return kt::write_stream_file(path, s, n, [&](KestRegStr &e, size_t i) {
        e.assignedIP = r.start + uint32_t(i);
        e.origIP = e.assignedIP;
        const uint8_t mac[6] = {0x02, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        memcpy(e.mac, mac, 6);
        e.flags = i % 2 ? KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD : 0;
        e.created = 1700000000 + int64_t(i);
        e.registered = i % 2 ? 1700000500 : 0;
        e.regExpires = 1700086400;
        e.entryExpires = 1700086400;
        e.lastUsed = 1700000600;
        e.vlan = 100;
        snprintf(e.origRoom, sizeof e.origRoom, "room %zu", i % 5000);
        snprintf(e.currRoom, sizeof e.currRoom, "room %zu", i % 5000);
        e.origPort = uint32_t(i % 48);
        e.currPort = e.origPort;
    });
}

// Reads a whole small file.
std::string kt_read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long status_kb(pid_t p, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    std::string line;
    const size_t n = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return atol(line.c_str() + n);
    return -1;
}

// The daemon's children but its spare (named kestrdi-spare), which waits for a
// connection: the spare that takes the next connection is new among them then.
std::set<pid_t> children_of(pid_t pid)
{
    std::set<pid_t> kids;
    std::istringstream in(
        kt_read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t k; in >> k;)
        if (kt_read("/proc/" + std::to_string(k) + "/comm") != "kestrdi-spare\n")
            kids.insert(k);
    return kids;
}

bool recv_all(int fd, void *buf, size_t n)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The floor: n messages of 1040 bytes, one send each, from another process, read as the
// front end reads its packets.
double bare_stream(size_t n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    const pid_t p = fork();
    if (p == 0) {
        close(sv[0]);
        unsigned char b[PACKET] = {1};
        for (size_t i = 0; i < n; i++)
            if (send(sv[1], b, sizeof b, MSG_NOSIGNAL) != ssize_t(sizeof b))
                _exit(1);
        _exit(0);
    }
    close(sv[1]);
    unsigned char b[PACKET];
    const auto t = Clock::now();
    size_t got = 0;
    while (got < n && recv_all(sv[0], b, sizeof b))
        got++;
    const double s = seconds_since(t);
    close(sv[0]);
    waitpid(p, nullptr, 0);
    return got == n ? s : -1;
}

// One request and its whole answer; the number of data packets, or -1.
long ask(int fd, uint32_t type)
{
    unsigned char req[PACKET] = {};
    kest::put_be32(req, 1);
    kest::put_be32(req + 4, type);
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req))
        return -1;
    long data = 0;
    unsigned char b[PACKET];
    for (;;) {
        if (!recv_all(fd, b, sizeof b))
            return -1;
        if (kest::get_be32(b + 8) == 0)
            return kest::get_be32(b + 4) == 0xFFFFFFFF ? -1 : data;
        data++;
    }
}

// A gateway of one table size: the driver loaded with n entries and the daemon.
struct Gateway {
    kb::Root root{"reports"};
    pid_t drv = -1, daemon = -1;
    bool start(const std::string &dir, size_t n)
    {
        const std::string state = root / "tmp/state.kst";
        if (!write_property(state, n))
            return false;
        drv = kb::spawn({dir + "kesregd", "--load", state});
        if (drv < 0 || !kb::wait_for_socket(root / "dev/kes"))
            return false;
        daemon = kb::spawn({dir + "kestrdi", "-F"});
        return daemon > 0 && kb::wait_for_socket(root / "var/Kestwerk/unix_web_socket");
    }
    ~Gateway()
    {
        for (pid_t p : {daemon, drv})
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
    }
};

// Each round measures the bare stream right after the two reports, so that a figure and
// its floor see the same load of the machine; a report's ratio is its best round's.
struct Figures {
    double driverData = 0, raw = 0; // best ratio of a round: floor seconds / report seconds
    double driverDataPps = 0, rawPps = 0, floorPps = 0, rawFloorPps = 0; // of those rounds
    long packets = 0;
    long childPeakKb = -1;
};

bool measure(const std::string &dir, size_t n, Figures *out)
{
    Gateway gw;
    if (!gw.start(dir, n)) {
        fprintf(stderr, "the gateway of %zu entries did not start\n", n);
        return false;
    }
    const std::set<pid_t> before = children_of(gw.daemon);
    kest::UniqueFd fd(kest::unix_connect(gw.root / "var/Kestwerk/unix_web_socket", 60));
    if (!fd)
        return false;
    for (int round = 0; round < ROUNDS; round++) {
        auto t = Clock::now();
        const long a = ask(fd.get(), 2);
        const double s1 = seconds_since(t);
        t = Clock::now();
        const long b = ask(fd.get(), 43);
        const double s2 = seconds_since(t);
        const double bare = bare_stream(n);
        if (a != long(n) || b != long(n) || bare < 0) {
            fprintf(stderr, "reports of %ld and %ld packets, expected %zu\n", a, b, n);
            return false;
        }
        if (bare / s1 > out->driverData) {
            out->driverData = bare / s1;
            out->driverDataPps = double(n) / s1;
            out->floorPps = double(n) / bare;
        }
        if (bare / s2 > out->raw) {
            out->raw = bare / s2;
            out->rawPps = double(n) / s2;
            out->rawFloorPps = double(n) / bare;
        }
    }
    out->packets = long(n);
    // The connection child is the daemon's child that came with this connection; it
    // waits for the next request, its peak memory readable.
    for (pid_t k : children_of(gw.daemon))
        if (!before.count(k))
            out->childPeakKb = std::max(out->childPeakKb, status_kb(k, "VmHWM:"));
    return out->childPeakKb > 0;
}

} // namespace

int main(int, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = kb::program_dir(argv[0]);
    const bool pinned = kb::pin_to_one_cpu();
    const char *placement = pinned ? "one CPU" : "unpinned";

    Figures small, large;
    if (!measure(dir, 10000, &small) || !measure(dir, 100000, &large))
        return 1;
    char detail[256];
    snprintf(detail, sizeof detail, "%.0f packets/s vs bare %.0f in the same round, %s",
             large.driverDataPps, large.floorPps, placement);
    kb::row("webhooks: driver data report, 100,000 entries", large.driverData, ">=0.5", detail);
    snprintf(detail, sizeof detail, "%.0f packets/s vs bare %.0f in the same round, %s",
             large.rawPps, large.rawFloorPps, placement);
    kb::row("webhooks: raw entries report, 100,000 entries", large.raw, ">=0.5", detail);
    snprintf(detail, sizeof detail, "peak %ld kB at 100,000 entries vs %ld kB at 10,000",
             large.childPeakKb, small.childPeakKb);
    kb::row("webhooks: report connection child memory",
            double(large.childPeakKb) / double(small.childPeakKb), "<=1.05", detail);
    return 0;
}
