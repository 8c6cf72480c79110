// Benchmarks of the daemon, each against a floor measured in the same run:
//   a backup of a 100,000-entry state, written as the backup child writes it, against cp
//   of a file of the same size plus an fsync;
//   a new connection's first answer (connect, request, reply) against that of a
//   fork-per-connection server in C linking libc alone (bare_fork_server.c);
//   the peak memory of a connection child with a table of 1,000 and of 100,000 entries.
#include "bench/support/bench.h"
#include "daemon/daemon.h"
#include "driver/driver.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

constexpr size_t kPacket = 1040;

bool load_state(const std::string &stream)
{
    FILE *f = kestOpenRegDriver();
    if (!f)
        return false;
    bool ok = writeBuffer(fileno(f), stream.data(), int(stream.size())) == int(stream.size());
    ok = kestEndRegDriverWrite(f, ok ? 1 : 0) == 1 && ok;
    fclose(f);
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int wait_status(pid_t p)
{
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ------------------------------------------------------------------------- backups

// The backup child's work: fork, cld_backup into the next file, end.
double backup_child_seconds()
{
    auto t = Clock::now();
    pid_t p = fork();
    if (p == 0)
        _exit(cld_backup() == 1 ? 0 : 1);
    if (wait_status(p) != 0)
        return -1;
    return seconds_since(t);
}

// The floor: cp of a file of the same size, then an fsync of the copy.
double cp_fsync_seconds(const std::string &dir, const std::string &src, const std::string &dst)
{
    auto t = Clock::now();
    pid_t p = kb::spawn({"/bin/cp", src, dst});
    if (p < 0 || wait_status(p) != 0)
        return -1;
    int fd = open(dst.c_str(), O_RDONLY);
    if (fd < 0 || fsync(fd) != 0)
        return -1;
    close(fd);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return seconds_since(t);
}

// ----------------------------------------------------------------- first answers

std::string request(uint32_t type)
{
    std::string p(kPacket, '\0');
    auto *b = reinterpret_cast<unsigned char *>(p.data());
    kest::put_be32(b, 1);
    kest::put_be32(b + 4, type);
    return p;
}

// Connects, sends one request, reads one reply packet; false on any failure.
bool first_answer(const std::string &sock, const std::string &req, int *fdOut = nullptr)
{
    int fd = kest::unix_connect(sock, 10);
    if (fd < 0)
        return false;
    char reply[kPacket];
    bool ok = writeBuffer(fd, req.data(), int(req.size())) == int(req.size()) &&
              readBuffer(fd, reply, int(kPacket)) == int(kPacket);
    if (fdOut && ok)
        *fdOut = fd;
    else
        close(fd);
    return ok;
}

// The mean time from connect to the first reply of n connections, each closed after
// its answer. pauseMs > 0: that long between connections, untimed, as a front end
// opens them (one a page) and as a server may use to get ready for the next; 0: one
// after another.
double first_answers_seconds(const std::string &sock, const std::string &req, int n, int pauseMs)
{
    double total = 0;
    for (int i = 0; i < n; i++) {
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        auto t = Clock::now();
        if (!first_answer(sock, req))
            return -1;
        total += seconds_since(t);
    }
    return total / n;
}

// ------------------------------------------------------------- connection memory

long status_kb(pid_t p, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + strlen(key));
    return -1;
}

// The daemon's children but its spare (named kestrdi-spare), which waits for a
// connection: the spare that takes the next connection is new among them then.
std::vector<pid_t> children_of(pid_t p)
{
    std::ifstream in("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    std::vector<pid_t> kids;
    for (pid_t k; in >> k;) {
        std::ifstream comm("/proc/" + std::to_string(k) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "kestrdi-spare")
            kids.push_back(k);
    }
    return kids;
}

// The peak memory of the child that serves one connection after it answered a status
// request and the driver-data report (which goes through every entry).
long connection_child_peak_kb(pid_t server, const std::string &sock, int *packets)
{
    *packets = 0;
    std::vector<pid_t> before = children_of(server);
    int fd = -1;
    if (!first_answer(sock, request(9), &fd))
        return -1;
    std::string status = request(6);
    memcpy(status.data() + 16, "10.0.0.5", 8);
    char reply[kPacket];
    writeBuffer(fd, status.data(), int(kPacket));
    readBuffer(fd, reply, int(kPacket));
    // The report's data packets, then its final reply (more 0).
    writeBuffer(fd, request(2).data(), int(kPacket));
    for (int i = 0; i < 200000; i++) {
        if (readBuffer(fd, reply, int(kPacket)) != int(kPacket))
            break;
        if (kest::get_be32(reinterpret_cast<unsigned char *>(reply) + 8) == 0)
            break;
        ++*packets;
    }
    long peak = -1;
    for (pid_t k : children_of(server))
        if (std::find(before.begin(), before.end(), k) == before.end())
            peak = std::max(peak, status_kb(k, "VmHWM:"));
    close(fd);
    return peak;
}

} // namespace

int main(int, char **argv)
{
    kb::pin_to_one_cpu();
    kb::Root root("daemon");
    std::string dir = kb::program_dir(argv[0]);
    signal(SIGPIPE, SIG_IGN);

    // The floor: a fork-per-connection server in C that links libc alone, so that what
    // the daemon's libraries cost a fork shows in the figure.
    std::string bareSock = root / "tmp/bare.sock";
    pid_t bare = kb::spawn({BARE_FORK_SERVER, bareSock});
    if (bare < 0 || !kb::wait_for_socket(bareSock)) {
        fprintf(stderr, "the bare server did not start\n");
        return 1;
    }

    const size_t N = 100000;
    std::string big = kb::property_stream(N, 0x11);
    std::string small = kb::property_stream(1000, 0x11);
    std::string stateFile = root / "tmp/state.bin";
    {
        std::ofstream(stateFile, std::ios::binary) << big;
    }
    pid_t drv = kb::start_kesregd(dir, stateFile);
    if (drv < 0) {
        fprintf(stderr, "kesregd did not start\n");
        return 1;
    }

    // The backup, as the backup child writes it, against cp + fsync of the same bytes.
    n_strncpy(s_ptr->basePath, "/var/Kestwerk", sizeof s_ptr->basePath);
    n_strncpy(s_ptr->baseFile, "bench_backup", sizeof s_ptr->baseFile);
    s_ptr->baseRedun = 1;
    offset = 1;
    std::vector<double> backups, floors;
    for (int i = 0; i < 5; i++) {
        double b = backup_child_seconds();
        double f =
            cp_fsync_seconds(root / "var/Kestwerk", stateFile, root / "var/Kestwerk/cp_copy");
        if (b < 0 || f < 0) {
            fprintf(stderr, "a backup or its floor failed\n");
            return 1;
        }
        backups.push_back(b);
        floors.push_back(f);
    }
    struct stat st {};
    stat((root / "var/Kestwerk/bench_backup1").c_str(), &st);
    if (size_t(st.st_size) != big.size()) {
        fprintf(stderr, "the backup holds %lld bytes, the state %zu\n", (long long)st.st_size,
                big.size());
        return 1;
    }
    double b = median(backups), f = median(floors);
    kb::row("daemon: backup of a 100,000-entry state by the backup child", b / f, "<=3",
            std::to_string(b * 1e3) + " ms vs cp+fsync " + std::to_string(f * 1e3) + " ms, " +
                std::to_string(big.size() / 1000000.0) + " MB");

    // The daemon, in the foreground, with no backup during the measurements.
    {
        std::ofstream(root / "var/Kestwerk/kestrdi.conf") << "FREQUENCY 3600\nBACKUPS_KEPT 1\n";
    }
    pid_t daemon = kb::spawn({dir + "kestrdi", "-F"});
    std::string sock = root / "var/Kestwerk/unix_web_socket";
    if (daemon < 0 || !kb::wait_for_socket(sock)) {
        fprintf(stderr, "kestrdi did not start\n");
        return 1;
    }
    // Rounds of 100 connections, the daemon's and the floor's in turn: spaced 5 ms apart
    // (the row), one after another, and spaced with a driver lookup (GET_STATUS) for the
    // first request.
    constexpr int kPauseMs = 5;
    std::string status = request(6);
    memcpy(status.data() + 16, "10.0.0.5", 8);
    std::vector<double> mine, floor, mineBurst, floorBurst, mineStatus;
    for (int round = 0; round < 5; round++) {
        mine.push_back(first_answers_seconds(sock, request(9), 100, kPauseMs));
        floor.push_back(first_answers_seconds(bareSock, request(9), 100, kPauseMs));
        mineBurst.push_back(first_answers_seconds(sock, request(9), 100, 0));
        floorBurst.push_back(first_answers_seconds(bareSock, request(9), 100, 0));
        mineStatus.push_back(first_answers_seconds(sock, status, 100, kPauseMs));
        for (double v :
             {mine.back(), floor.back(), mineBurst.back(), floorBurst.back(), mineStatus.back()})
            if (v < 0) {
                fprintf(stderr, "a first answer failed\n");
                return 1;
            }
    }
    double m = median(mine), fl = median(floor);
    double mb = median(mineBurst), fb = median(floorBurst), ms = median(mineStatus);
    char detail[320];
    snprintf(detail, sizeof detail,
             "GET_DAEMON_CONFIG %.0f us vs a libc-only fork-per-connection server %.0f us, "
             "connections %d ms apart; back to back %.0f us vs %.0f us (%.2f); GET_STATUS "
             "first %.0f us",
             m * 1e6, fl * 1e6, kPauseMs, mb * 1e6, fb * 1e6, mb / fb, ms * 1e6);
    kb::row("daemon: a new connection's first answer", m / fl, "<=2", detail);
    snprintf(detail, sizeof detail,
             "GET_DAEMON_CONFIG %.0f us vs a libc-only fork-per-connection server %.0f us, "
             "100 connections one after another",
             mb * 1e6, fb * 1e6);
    kb::row("daemon: first answers back to back", mb / fb, "<=2", detail);
    kill(bare, SIGKILL);
    wait_status(bare);

    // Connection child memory: a table of 100,000 entries against one of 1,000.
    int packetsBig = 0, packetsSmall = 0;
    long peakBig = connection_child_peak_kb(daemon, sock, &packetsBig);
    if (!load_state(small)) {
        fprintf(stderr, "the driver did not load the small state\n");
        return 1;
    }
    long peakSmall = connection_child_peak_kb(daemon, sock, &packetsSmall);
    if (peakBig < 0 || peakSmall <= 0) {
        fprintf(stderr, "no connection child to measure\n");
        return 1;
    }
    kb::row("daemon: connection child peak memory, 100,000 vs 1,000 entries",
            double(peakBig) / double(peakSmall), "<=1.1",
            std::to_string(peakBig) + " kB vs " + std::to_string(peakSmall) +
                " kB after a driver-data report of " + std::to_string(packetsBig) + " vs " +
                std::to_string(packetsSmall) + " data packets");

    kb::stop(daemon);
    kb::stop(drv);
    return 0;
}
