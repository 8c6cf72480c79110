// keshook as a whole process, against the daemon kestrdi in front of kesregd serving a
// table of 100,000 entries:
//   - one request (GET_STATUS of one entry) as a ratio to kescl sending one driver
//     request (--status of one entry), both started the same way;
//   - the driver data report (GET_DRIVER_DATA, one line per entry) written to a file, as a
//     ratio to a C reader of the same stream that writes one fixed line per packet
//     (keshook_floor_reader.c).
// Every process runs on one CPU; each sample is one run, figure and floor taken in turn,
// and the medians are compared.
#include "bench/support/bench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t ENTRIES = 100000;
constexpr int START_SAMPLES = 301;
constexpr int REPORT_SAMPLES = 3;
constexpr int SETTLE_MS = 5;

// Runs argv to its end with standard output into out; the wall time in microseconds, or
// -1 when it did not end with status want.
double run_us(const std::vector<std::string> &argv, const std::string &out, int want = 0)
{
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = kb::spawn(argv, out.c_str());
    int st = 0;
    bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == want;
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    return ok ? us : -1;
}

// Samples of each command, taken in turn; the median of each. Exits the bench when a run
// fails.
std::vector<double> medians(const std::vector<std::vector<std::string>> &commands,
                            const std::string &out, int samples)
{
    std::vector<std::vector<double>> t(commands.size());
    for (int i = 0; i < samples; i++)
        for (size_t c = 0; c < commands.size(); c++) {
            // Untimed: the daemon's work after a connection (its child's end, the next
            // spare's fork) is done before the next run starts, so that it never lands
            // in the run of the other command.
            std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
            double us = run_us(commands[c], out);
            if (us < 0) {
                fprintf(stderr, "bench_keshook: %s failed\n", commands[c][0].c_str());
                exit(1);
            }
            t[c].push_back(us);
        }
    std::vector<double> m;
    for (auto &v : t) {
        std::sort(v.begin(), v.end());
        m.push_back(v[v.size() / 2]);
    }
    return m;
}

long file_lines(const std::string &path)
{
    std::ifstream in(path);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

} // namespace

int main(int, char **argv)
{
    kb::pin_to_one_cpu();
    kb::Root root("keshook");
    std::string dir = kb::program_dir(argv[0]);
    std::string state = root / "tmp/state.bin";
    {
        std::ofstream(state, std::ios::binary) << kb::property_stream(ENTRIES, 0x11);
        std::ofstream(root / "var/Kestwerk/kestrdi.conf") << "FREQUENCY 3600\nBACKUPS_KEPT 1\n";
    }
    pid_t drv = kb::start_kesregd(dir, state);
    if (drv < 0) {
        fprintf(stderr, "bench_keshook: kesregd did not start\n");
        return 1;
    }
    pid_t daemon = kb::spawn({dir + "kestrdi", "-F"});
    std::string sock = root / "var/Kestwerk/unix_web_socket";
    if (daemon < 0 || !kb::wait_for_socket(sock)) {
        fprintf(stderr, "bench_keshook: kestrdi did not start\n");
        kb::stop(drv);
        return 1;
    }
    // Entry 1 of the property: 10.0.0.2, 02:11:00:00:00:01, registered.
    const std::string out = root / "tmp/out.txt";
    std::vector<double> m = medians({{dir + "keshook", "GET_STATUS", "02:11:00:00:00:01", "4"},
                                     {dir + "kescl", "--status", "-J", "10.0.0.2", "-A", "4"}},
                                    out, START_SAMPLES);
    kb::row("keshook: one request, whole process", m[0] / m[1], "<=1.2",
            "keshook GET_STATUS " + std::to_string(int(m[0])) +
                " us vs kescl --status (one driver request) " + std::to_string(int(m[1])) +
                " us, medians of " + std::to_string(START_SAMPLES) + " starts, one CPU");

    m = medians({{dir + "keshook", "GET_DRIVER_DATA"}, {KESHOOK_FLOOR_READER, sock}}, out,
                REPORT_SAMPLES);
    long lines = file_lines(out);
    run_us({dir + "keshook", "GET_DRIVER_DATA"}, out);
    long keshookLines = file_lines(out);
    kb::row("keshook: GET_DRIVER_DATA printing 100,000 entries", m[0] / m[1], "<=1.5",
            "keshook " + std::to_string(int(m[0] / 1000)) + " ms (" + std::to_string(keshookLines) +
                " lines) vs a C reader writing one line a packet " +
                std::to_string(int(m[1] / 1000)) + " ms (" + std::to_string(lines) +
                " lines), medians of " + std::to_string(REPORT_SAMPLES) + ", into a file");
    kb::stop(daemon);
    kb::stop(drv);
    return 0;
}
