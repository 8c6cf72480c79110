// Benchmarks of the driver stand-in through libkest, each against a bare UNIX socket
// doing the same transfer in the same run with the same CPU placement:
//   a request round trip; reading and loading the stream of a 100,000-entry state;
//   kesregd's resident memory with those entries against their own bytes.
#include "bench/support/bench.h"
#include "platform/kest/kest.h"
#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"

#include <sched.h>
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
#include <string>
#include <thread>
#include <vector>

uint32_t g_RC;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

constexpr auto ip = kest::ipv4;

long rss_kb(pid_t p)
{
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool recv_all(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The floor of a request: the same bytes each way between two processes, no work.
double bare_round_trips(int n)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    const size_t req = KEST_WIRE_REQUEST_HEADER + sizeof(KestRegStr),
                 rep = KEST_WIRE_REPLY_HEADER + sizeof(KestRegStr);
    pid_t p = fork();
    if (p == 0) {
        close(sv[0]);
        uint8_t b[1024];
        while (recv_all(sv[1], b, req) && send_all(sv[1], b, rep)) {
        }
        _exit(0);
    }
    close(sv[1]);
    uint8_t b[1024] = {};
    auto t = Clock::now();
    for (int i = 0; i < n; i++)
        if (!send_all(sv[0], b, req) || !recv_all(sv[0], b, rep))
            return -1;
    double s = seconds_since(t);
    close(sv[0]);
    waitpid(p, nullptr, 0);
    return s;
}

// The floor of a stream: the same bytes through a socket, read (or written) in the
// same pieces, the other side doing nothing with them. The far side runs on far_cpu
// when given (it is forked on this process's CPUs).
double bare_transfer(const std::string &bytes, bool reading, const cpu_set_t *far_cpu = nullptr)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t p = fork();
    if (p == 0) {
        close(sv[0]);
        if (far_cpu != nullptr)
            (void)sched_setaffinity(0, sizeof *far_cpu, far_cpu); // (void): unpinned still works
        if (reading) {
            send_all(sv[1], reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        } else {
            std::vector<uint8_t> sink(256 * 1024);
            while (recv(sv[1], sink.data(), sink.size(), 0) > 0) {
            }
            (void)!write(sv[1], "", 0);
        }
        close(sv[1]);
        _exit(0);
    }
    close(sv[1]);
    FILE *f = fdopen(sv[0], "r+");
    setvbuf(f, nullptr, _IOFBF, 64 * 1024);
    auto t = Clock::now();
    if (reading) {
        std::vector<uint8_t> buf(64 * 1024);
        size_t total = 0, n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
            total += n;
        if (total != bytes.size())
            return -1;
    } else {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fflush(f);
        shutdown(sv[0], SHUT_WR);
        uint8_t c;
        (void)!read(sv[0], &c, 1); // the sink has taken everything when it closes
    }
    double s = seconds_since(t);
    fclose(f);
    waitpid(p, nullptr, 0);
    return s;
}

int64_t total_entries()
{
    KestHealthStr h{};
    if (kestExecIoctlHealthStr(KEST_CMD_HEALTH, &h) != 1)
        return -1;
    return h.counter[KEST_HEALTH_TOTAL_ENTRIES];
}

} // namespace

int main(int argc, char **argv)
{
    (void)argc;
    std::string dir = kb::program_dir(argv[0]);
    kb::Root root("regdriver");

    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);

    const size_t N = 100000;
    std::string stream = kb::property_stream(N, 1);
    std::string file = root / "property.kst";
    {
        FILE *f = fopen(file.c_str(), "wb");
        fwrite(stream.data(), 1, stream.size(), f);
        fclose(f);
    }
    pid_t drv = kb::start_kesregd(dir, file);
    if (drv < 0) {
        fprintf(stderr, "kesregd did not start\n");
        return 1;
    }

    // Round trips with both ends on one CPU: a wake-up across CPUs would measure the
    // scheduler. The floor's processes are forked while pinned, so they share it too.
    bool pinned = sched_setaffinity(0, sizeof one, &one) == 0 &&
                  sched_setaffinity(drv, sizeof one, &one) == 0;

    // Request round trips: an entry lookup by assigned IP.
    const int ROUNDS = 20000;
    KestRegStr q{};
    for (int i = 0; i < 1000; i++) { // warm up
        q.assignedIP = ip(10, 0, 0, 1) + uint32_t(i);
        kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &q);
    }
    double best_lib = 1e9, best_bare = 1e9;
    for (int rep = 0; rep < 5; rep++) {
        auto t = Clock::now();
        int found = 0;
        for (int i = 0; i < ROUNDS; i++) {
            KestRegStr r{};
            r.assignedIP = ip(10, 0, 0, 1) + uint32_t(i % N);
            found += kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &r);
        }
        double s = seconds_since(t);
        if (found != ROUNDS) {
            fprintf(stderr, "lookups failed: %d of %d\n", found, ROUNDS);
            return 1;
        }
        best_lib = std::min(best_lib, s);
        best_bare = std::min(best_bare, bare_round_trips(ROUNDS));
    }
    kb::row("regdriver: request round trip via libkest", best_lib / best_bare, "<=1.2",
            std::to_string(best_lib / ROUNDS * 1e6) + " us vs bare socket " +
                std::to_string(best_bare / ROUNDS * 1e6) + " us (344/336 bytes)" +
                (pinned ? ", both on one CPU" : ", not pinned"));

    // Streams with neither end pinned, floors alike: the driver parses while the
    // client writes, as on the gateway.
    sched_setaffinity(drv, sizeof all, &all);
    sched_setaffinity(0, sizeof all, &all);

    // Reading the whole stream.
    double best_read = 1e9, best_bare_read = 1e9;
    for (int rep = 0; rep < 5; rep++) {
        auto t = Clock::now();
        FILE *f = kestOpenRegDriver();
        std::vector<uint8_t> buf(64 * 1024);
        size_t total = 0, n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
            total += n;
        fclose(f);
        double s = seconds_since(t);
        if (total != stream.size()) {
            fprintf(stderr, "stream of %zu bytes, expected %zu\n", total, stream.size());
            return 1;
        }
        best_read = std::min(best_read, s);
        best_bare_read = std::min(best_bare_read, bare_transfer(stream, true));
    }
    kb::row("regdriver: read the 100,000-entry stream", best_read / best_bare_read, "<=2",
            std::to_string(best_read * 1e3) + " ms vs bare " +
                std::to_string(best_bare_read * 1e3) + " ms for " +
                std::to_string(stream.size() / 1000000.0) + " MB, neither end pinned");

    // Loading a stream: written, then in force when the driver's verdict says so (the
    // floor likewise ends when the far side has taken every byte).
    // The writer on one CPU, the reader (kesregd, the floor's forked receiver) on another,
    // the same two for the figure and its floor. Left to the scheduler, the driver (pinned
    // with this program for the round trips a moment ago) often stayed on the writer's
    // CPU, the load then taking turns with its own writer (10.5 to 12 ms instead of 6 to
    // 8), while the floor's freshly forked receiver started on an idle CPU; and with the
    // reader free to use any other CPU, a run whose driver sat on a slow CPU (all its loads
    // 1.5 times longer) was measured against floors that had not. On the gateway, too, the
    // writer is a process of its own.
    // Nine rounds each: a load takes tens of megabytes of fresh memory, whose cost on
    // these machines varies from round to round far more than a bare transfer's.
    cpu_set_t writer_cpu = one, driver_cpu;
    CPU_ZERO(&driver_cpu);
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&driver_cpu) == 0; c++)
        if (CPU_ISSET(c, &all) && !CPU_ISSET(c, &one))
            CPU_SET(c, &driver_cpu);
    bool apart = CPU_COUNT(&driver_cpu) == 1 &&
                 sched_setaffinity(0, sizeof writer_cpu, &writer_cpu) == 0 &&
                 sched_setaffinity(drv, sizeof driver_cpu, &driver_cpu) == 0;
    if (!apart) { // one CPU only: as the scheduler places them
        sched_setaffinity(drv, sizeof all, &all);
        sched_setaffinity(0, sizeof all, &all);
    }
    double best_load = 1e9, best_bare_write = 1e9;
    std::string small = kb::property_stream(10, 2);
    for (int rep = 0; rep < 9; rep++) {
        FILE *f = kestOpenRegDriver();
        fwrite(small.data(), 1, small.size(), f);
        int small_loaded = kestEndRegDriverWrite(f, 1);
        fclose(f);
        std::string next = kb::property_stream(N, uint8_t(3 + rep));
        auto t = Clock::now();
        f = kestOpenRegDriver();
        fwrite(next.data(), 1, next.size(), f);
        int loaded = kestEndRegDriverWrite(f, 1);
        double s = seconds_since(t);
        fclose(f);
        if (small_loaded != 1 || loaded != 1 || total_entries() != int64_t(N)) {
            fprintf(stderr, "the driver did not load the stream\n");
            return 1;
        }
        best_load = std::min(best_load, s);
        best_bare_write =
            std::min(best_bare_write, bare_transfer(next, false, apart ? &driver_cpu : nullptr));
    }
    kb::row("regdriver: load the 100,000-entry stream", best_load / best_bare_write, "<=1.5",
            std::to_string(best_load * 1e3) + " ms vs bare " +
                std::to_string(best_bare_write * 1e3) + " ms" +
                (apart ? ", writer and reader on two CPUs" : ", neither end pinned"));
    sched_setaffinity(drv, sizeof all, &all);
    sched_setaffinity(0, sizeof all, &all);

    // Resident memory against the entries' own bytes, the goal 40 MB. A load right after
    // another of the same size finds the slots of the table it replaces kept for it:
    // shown beside, as what the driver holds until it hands them back.
    long rss = rss_kb(drv);
    const double entriesMb = N * sizeof(KestRegStr) / 1048576.0;
    {
        std::string again = kb::property_stream(N, 20);
        FILE *f = kestOpenRegDriver();
        fwrite(again.data(), 1, again.size(), f);
        int loaded = kestEndRegDriverWrite(f, 1);
        fclose(f);
        if (loaded != 1) {
            fprintf(stderr, "the driver did not load the stream\n");
            return 1;
        }
    }
    long rssTwice = rss_kb(drv);
    kb::row("regdriver: kesregd resident memory, 100,000 entries", rss / 1024.0 / entriesMb,
            "<=1.279",
            std::to_string(rss / 1024.0) + " MB (goal 40 MB) for entries of " +
                std::to_string(entriesMb) + " MB; " + std::to_string(rssTwice / 1024.0) +
                " MB right after a second load of 100,000, the replaced table's slots kept "
                "for the next load for 60 s");
    kb::stop(drv);
    return 0;
}
