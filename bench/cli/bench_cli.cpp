// kescl as a whole process, against kesregd serving a state of 100,000 entries:
//   - one command (--status of one entry) as a ratio to an empty C++ program started the
//     same way (the C++ runtime only);
//   - a backup of the whole state to a file as a ratio to the same durable, atomic
//     replacement of that file done bare (kescl_floor_backup).
// Every process runs on one CPU, so figure and floor see the same wake-up costs (a
// stream between two processes on two CPUs pays a cross-CPU wake-up per buffer). Each
// sample is one run, figure and floor taken in turn, and the medians are compared.

#include "bench/support/bench.h"
#include "platform/kest/kest_records.h"
#include "tests/support/state_stream.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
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
#include <string>
#include <vector>

namespace {

pid_t g_driver = -1;

// Also on the way out of a failed run, so that no driver is left behind.
void stop_driver()
{
    if (g_driver > 0) {
        kill(g_driver, SIGTERM);
        waitpid(g_driver, nullptr, 0);
        g_driver = -1;
    }
}

constexpr int ENTRIES = 100000;
constexpr int START_SAMPLES = 801;
constexpr int COPY_SAMPLES = 9;

constexpr auto ip = kest::ipv4;

// Header, one range 10.0.0.10 - 10.3.255.250, and ENTRIES registered entries in it.
bool write_state(const std::string &path)
{
    KestDriverHeader h{};
    h.version = 4;
    h.purgetm = 300;
    h.expires = 86400;
    KestAddrRangeStr r{};
    r.start = ip(10, 0, 0, 10);
    r.end = ip(10, 3, 255, 250);
    r.deviceType = 7;
    r.macRange[1] = 0xff;
    r.interfaceIP = ip(10, 0, 0, 1);
    r.bits = 14;
    r.regLease = 3600;
    r.unregLease = 60;
    r.state = 1;
    r.origin = 1;
    time_t now = time(nullptr);
    return kt::write_stream_file(path, {h, {r}, {}, {}, {}}, ENTRIES,
                                 [now](KestRegStr &e, size_t n) {
                                     int i = static_cast<int>(n);
                                     snprintf(e.origRoom, sizeof e.origRoom, "%d", 100 + i % 900);
                                     e.origPort = static_cast<uint32_t>(i % 48);
                                     const uint8_t mac[6] = {0x02,
                                                             0x00,
                                                             0x00,
                                                             static_cast<uint8_t>(i >> 16),
                                                             static_cast<uint8_t>(i >> 8),
                                                             static_cast<uint8_t>(i)};
                                     memcpy(e.mac, mac, 6);
                                     e.assignedIP = ip(10, 0, 0, 10) + static_cast<uint32_t>(i);
                                     e.flags = KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD;
                                     e.created = e.registered = e.lastUsed = now;
                                     e.regExpires = e.entryExpires = now + 86400;
                                 });
}

// Runs argv to its end; its exit status, or -1.
int run(const std::vector<std::string> &argv)
{
    pid_t pid = kb::spawn(argv);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// The wall time of one run in microseconds; exits the bench when the run fails.
double once_us(const std::vector<std::string> &argv)
{
    auto t0 = std::chrono::steady_clock::now();
    if (run(argv) != 0) {
        fprintf(stderr, "bench_cli: %s failed\n", argv[0].c_str());
        exit(1);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Samples of each command, taken in turn; the median of each.
std::vector<double> medians(const std::vector<std::vector<std::string>> &commands, int samples)
{
    std::vector<std::vector<double>> t(commands.size());
    for (int i = 0; i < samples; i++)
        for (size_t c = 0; c < commands.size(); c++)
            t[c].push_back(once_us(commands[c]));
    std::vector<double> out;
    for (auto &v : t) {
        std::sort(v.begin(), v.end());
        out.push_back(v[v.size() / 2]);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    kb::pin_to_one_cpu();
    kb::Root root("cli");
    std::string dir = kb::program_dir(argc > 0 ? argv[0] : nullptr);
    std::string kescl = dir + "kescl", empty = KESCL_FLOOR_PROGRAM, kesregd = dir + "kesregd";
    std::string floor_backup = KESCL_FLOOR_BACKUP;
    std::string state = root / "tmp/state.bin";
    if (!write_state(state)) {
        fprintf(stderr, "bench_cli: cannot write %s\n", state.c_str());
        return 1;
    }
    g_driver = kb::spawn({kesregd, "--load", state});
    atexit(stop_driver);
    if (g_driver < 0 || !kb::wait_for_socket(root / "dev/kes")) {
        fprintf(stderr, "bench_cli: %s did not start\n", kesregd.c_str());
        return 1;
    }

    const std::vector<std::string> status = {kescl, "--status", "-J", "10.1.2.3", "-A", "4"};
    const std::vector<std::string> floor = {empty, "--status", "-J", "10.1.2.3", "-A", "4"};
    // Parsing alone, without a driver request, shows what the request adds.
    const std::vector<std::string> parse = {kescl, "-M", "10.1.2.3", "-A", "4"};
    std::vector<double> m = medians({floor, status, parse}, START_SAMPLES);
    double floorUs = m[0], statusUs = m[1], parseUs = m[2];

    std::string backup = root / "tmp/backup.bin", source = root / "tmp/source.bin";
    if (run({kescl, "--backup", "-F", backup}) != 0 || run({"/bin/cp", backup, source}) != 0) {
        fprintf(stderr, "bench_cli: the backup failed\n");
        return 1;
    }
    // The floor replaces the same last backup the same way, from a file of the stream's
    // bytes: a temporary file beside it, written in the backup's 4096-byte transfers,
    // flushed, renamed over it, the folder flushed. The same backup into /dev/null shows
    // the share of the driver and its stream, the floor in 64 KiB transfers what the
    // fixed transfer size costs.
    m = medians({{kescl, "--backup", "-F", backup},
                 {floor_backup, source, backup, "4096"},
                 {kescl, "--backup", "-F", "/dev/null"},
                 {floor_backup, source, backup, "65536"}},
                COPY_SAMPLES);
    double backupUs = m[0], floorBackupUs = m[1], nullUs = m[2], wideUs = m[3];
    struct stat st {};
    stat(backup.c_str(), &st);
    long long bytes = st.st_size;

    stop_driver();

    printf("ROW\tkescl_status_vs_empty_cpp_program\t%.3f\t<=1.1\tkescl --status %.0f us, empty C++ "
           "program %.0f us, "
           "kescl without a driver request %.0f us, medians of %d starts each, one CPU, driver of "
           "%d entries\n",
           statusUs / floorUs, statusUs, floorUs, parseUs, START_SAMPLES, ENTRIES);
    printf("ROW\tkescl_backup_vs_durable_copy\t%.3f\t<=1.2\tkescl --backup -F %.1f ms, the same "
           "durable replacement done bare %.1f ms (in 64 KiB transfers %.1f ms); backup into "
           "/dev/null %.1f ms; %lld bytes (%d entries), medians of %d\n",
           backupUs / floorBackupUs, backupUs / 1000, floorBackupUs / 1000, wideUs / 1000,
           nullUs / 1000, bytes, ENTRIES, COPY_SAMPLES);
    return 0;
}
