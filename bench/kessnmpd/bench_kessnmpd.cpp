// kestResolveMacComplete against a running kessnmpd, as a ratio to its floor: a bare
// connect, a 24-byte request, a 44-byte reply and a close on a UNIX stream socket, served
// by a minimal process. Every process runs on one CPU, so figure and floor see the same
// wake-up costs.

#include "bench/support/bench.h"
#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

constexpr int ROUNDS = 2000;
constexpr int REPEATS = 7;

// The floor's server: accept, read the request, write a reply of the same size, close.
pid_t start_floor_server(const std::string &path)
{
    std::string why;
    int lfd = kest::unix_listen(path, 128, &why);
    if (lfd < 0) {
        fprintf(stderr, "bench_kessnmpd: floor server: %s\n", why.c_str());
        exit(1);
    }
    // The floor server blocks in accept, as kessnmpd waits in poll.
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) & ~O_NONBLOCK);
    pid_t pid = fork();
    if (pid == 0) {
        unsigned char in[24], out[44] = {1};
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (readBuffer(fd, in, sizeof in) == sizeof in)
                (void)writeBuffer(fd, out, sizeof out);
            close(fd);
        }
    }
    close(lfd);
    return pid;
}

// One floor exchange, as the client does it: connect, write header and body, read reply
// header and body, close.
bool floor_once(const std::string &path)
{
    int fd = kest::unix_connect(path);
    unsigned char req[24] = {1}, rep[44];
    bool ok = fd >= 0 && writeBuffer(fd, req, 12) == 12 && writeBuffer(fd, req + 12, 12) == 12 &&
              readBuffer(fd, rep, 12) == 12 && readBuffer(fd, rep + 12, 32) == 32;
    close(fd);
    return ok;
}

template <typename F>
double best_us_per_call(F f)
{
    double best = 1e300;
    for (int r = 0; r < REPEATS; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS; ++i)
            if (!f()) {
                fprintf(stderr, "bench_kessnmpd: an exchange failed\n");
                exit(1);
            }
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                        .count() /
                    ROUNDS;
        best = std::min(best, us);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    kb::pin_to_one_cpu();
    kb::Root root("kessnmpd");
    std::string mapPath = root / "var/Kestwerk/kessnmpd.map";
    FILE *m = fopen(mapPath.c_str(), "w");
    if (!m)
        return 1;
    fprintf(m, "00:1a:2b:3c:4d:5e 100 7 12 3 SUCCESS\n");
    for (int i = 0; i < 5000; ++i)
        fprintf(m, "02:00:00:%02x:%02x:01 %d 1 %d %d SUCCESS\n", i >> 8, i & 0xff, i % 4000, i, i);
    fclose(m);

    // kessnmpd sits beside this program in build/bin.
    std::string daemonPath = kb::program_dir(argc > 0 ? argv[0] : nullptr) + "kessnmpd";
    pid_t daemon = kb::spawn({daemonPath, "--map", mapPath});
    std::string snmp = Config->snmpSocket;
    std::string floorPath = root / "floor.sock";
    pid_t floorServer = start_floor_server(floorPath);
    if (!kb::wait_for_socket(snmp) || !kb::wait_for_socket(floorPath)) {
        fprintf(stderr, "bench_kessnmpd: %s did not start\n", daemonPath.c_str());
        return 1;
    }

    kest::SwitchData d{};
    double floorUs = 0, resolveUs = 0;
    // Interleaved so that a change in the machine's load hits both.
    for (int pass = 0; pass < 3; ++pass) {
        double f = best_us_per_call([&] { return floor_once(floorPath); });
        double r = best_us_per_call(
            [&] { return kestResolveMacComplete("00:1a:2b:3c:4d:5e", 100, &d) == 1; });
        floorUs = pass == 0 ? f : std::min(floorUs, f);
        resolveUs = pass == 0 ? r : std::min(resolveUs, r);
    }
    if (d.physicalPort != 3)
        fprintf(stderr, "bench_kessnmpd: unexpected reply (physical port %u)\n", d.physicalPort);

    kill(daemon, SIGTERM);
    kill(floorServer, SIGKILL);
    waitpid(daemon, nullptr, 0);
    waitpid(floorServer, nullptr, 0);

    char detail[200];
    snprintf(detail, sizeof detail,
             "resolve %.2f us, bare connect+24/44 bytes+close %.2f us, %d calls x best of %d, one "
             "CPU, map of 5001 "
             "clients",
             resolveUs, floorUs, ROUNDS, REPEATS * 3);
    kb::row("resolve_mac_vs_bare_unix_round_trip", resolveUs / floorUs, "<=1.5", detail);
    return 0;
}
