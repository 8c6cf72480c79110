// Benchmarks of the access layer against the driver stand-in, each against a floor
// measured in the same run with the same CPU placement (this program and kesregd share
// one CPU):
//   an access operation's round trip against the bare libkest call it makes;
//   a backup of a 100,000-entry state against a bare copy of the same stream in the same
//   4096-byte reads (the detail also shows a 64 KiB-buffer copy, what the fixed buffer
//   costs), and the memory the backup adds against the stream's size.
#include "bench/support/bench.h"
#include "driver/driver.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/state_stream.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto ip = kest::ipv4;

// A state of one range and n entries, written record by record.
void write_state(const std::string &path, int n)
{
    KestDriverHeader h{};
    h.version = KEST_DRIVER_VERSION;
    h.purgetm = 0; // no purge during the measurement
    h.expires = 86400;
    KestAddrRangeStr r{};
    r.start = ip(10, 0, 0, 1);
    r.end = ip(10, 255, 255, 254);
    r.type = KEST_RANGE_UNROUTABLE;
    r.state = 1;
    time_t now = time(nullptr);
    bool ok = kt::write_stream_file(
        path, {h, {r}, {}, {}, {}}, static_cast<size_t>(n), [&](KestRegStr &e, size_t k) {
            int i = static_cast<int>(k);
            e.assignedIP = r.start + static_cast<uint32_t>(i);
            uint8_t mac[6] = {0x02, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            std::memcpy(e.mac, mac, 6);
            e.flags = i % 2 ? KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD : 0;
            e.created = e.lastUsed = now;
            e.entryExpires = now + 864000;
            std::snprintf(e.origRoom, sizeof e.origRoom, "room %d", i % 5000);
        });
    if (!ok) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

pid_t start_driver(const std::string &dir, const std::string &load)
{
    pid_t p = kb::start_kesregd(dir, load);
    if (p > 0)
        return p;
    std::fprintf(stderr, "kesregd did not start\n");
    std::exit(1);
}

// Median of per-round times (seconds per call) of a and b, run alternately.
struct Pair {
    double a, b;
};
Pair alternate(const std::function<void()> &a, const std::function<void()> &b, int rounds,
               int calls)
{
    std::vector<double> ta, tb;
    for (int r = 0; r < rounds; r++) {
        for (int which = 0; which < 2; which++) {
            const auto &f = which == 0 ? a : b;
            auto t0 = Clock::now();
            for (int i = 0; i < calls; i++)
                f();
            double s = std::chrono::duration<double>(Clock::now() - t0).count() / calls;
            (which == 0 ? ta : tb).push_back(s);
        }
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

long status_kb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The driver's stream copied to dst with a buffer of the given size.
void plain_copy(int dst, size_t size)
{
    FILE *drv = kestOpenRegDriver();
    if (drv == nullptr)
        return;
    std::vector<char> buf(size);
    for (;;) {
        ssize_t n = read(fileno(drv), buf.data(), buf.size());
        if (n <= 0 || write(dst, buf.data(), static_cast<size_t>(n)) != n)
            break;
    }
    std::fclose(drv);
}

} // namespace

int main(int, char **argv)
{
    std::string dir = kb::program_dir(argv[0]);
    kb::Root tmp("driver");
    const std::string &root = tmp.path;

    // One CPU for both ends: a cross-CPU wake-up would dwarf what is measured.
    kb::pin_to_one_cpu();

    const int N = 100000;
    std::string state = root + "/state.kst";
    write_state(state, N);
    pid_t driver = start_driver(dir, state);

    // -------------------------------------------- access operation vs bare libkest call
    const char *mac = "02:00:00:00:30:39"; // entry 12345
    KestRegStr entry;
    Pair get = alternate([&] { kestGetRegistrationEntry(mac, &entry); },
                         [&] {
                             KestRegStr r{};
                             std::memcpy(r.mac, entry.mac, 6);
                             kestExecIoctlRegStr(KEST_CMD_GET_REGISTRATION_ENTRY, &r);
                         },
                         31, 2000);
    if (kestGetRegistrationEntry(mac, &entry) != 1) {
        std::fprintf(stderr, "the driver does not know %s\n", mac);
        kill(driver, SIGTERM);
        return 1;
    }
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "kestGetRegistrationEntry %.2f us, bare kestExecIoctlRegStr(120) %.2f us",
                  get.a * 1e6, get.b * 1e6);
    kb::row("driver: get entry round trip / bare libkest", get.a / get.b, "<=1.1", detail);

    Pair status = alternate([&] { kestGetStatus("10.0.48.58", "4100"); },
                            [&] {
                                KestRegStr r{};
                                r.assignedIP = ip(10, 0, 48, 58);
                                kestExecIoctlRegStr(KEST_CMD_GET_STATUS, &r);
                            },
                            31, 2000);
    std::snprintf(detail, sizeof detail,
                  "kestGetStatus %.2f us, bare kestExecIoctlRegStr(13) %.2f us", status.a * 1e6,
                  status.b * 1e6);
    kb::row("driver: get status round trip / bare libkest", status.a / status.b, "<=1.1", detail);

    // ------------------------------------------------- backup of a 100,000-entry state
    std::string out = root + "/backup.kst";
    std::vector<double> tb, tp, t64;
    long grew = 0;
    for (int r = 0; r < 5; r++) {
        FILE *f = std::fopen(out.c_str(), "wb");
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";
        }
        long before = status_kb("VmRSS:");
        auto t0 = Clock::now();
        int result = kestBinaryBackup(f);
        tb.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        grew = std::max(grew, status_kb("VmHWM:") - before);
        std::fclose(f);
        if (result != 0) {
            std::fprintf(stderr, "backup failed\n");
            kill(driver, SIGTERM);
            return 1;
        }
        FILE *g = std::fopen(out.c_str(), "wb");
        t0 = Clock::now();
        plain_copy(fileno(g), 4096);
        tp.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        std::fclose(g);
        g = std::fopen(out.c_str(), "wb");
        t0 = Clock::now();
        plain_copy(fileno(g), 64 * 1024);
        t64.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        std::fclose(g);
    }
    std::sort(tb.begin(), tb.end());
    std::sort(tp.begin(), tp.end());
    std::sort(t64.begin(), t64.end());
    double streamKb =
        (sizeof(KestDriverHeader) + sizeof(KestAddrRangeStr) + double(N) * sizeof(KestRegStr)) /
        1024;
    std::snprintf(
        detail, sizeof detail,
        "kestBinaryBackup %.1f ms, bare 4 KiB copy %.1f ms (64 KiB copy %.1f ms), %.0f kB",
        tb[2] * 1e3, tp[2] * 1e3, t64[2] * 1e3, streamKb);
    kb::row("driver: backup 100k entries / bare 4 KiB copy", tb[2] / tp[2], "<=1.1", detail);
    std::snprintf(detail, sizeof detail, "peak resident growth %ld kB for a %.0f kB stream", grew,
                  streamKb);
    kb::row("driver: backup memory growth / stream size", double(grew) / streamKb, "<=0.05",
            detail);

    kb::stop(driver);
    return 0;
}
