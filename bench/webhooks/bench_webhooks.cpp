// Requests of the web front end per second through the daemon kestrdi (its connection
// processes: kest_gui_read_with_timeout and kest_gui_MonitorSocket, the driver stand-in
// behind them), on
// one connection and on 16 connections at once, each as a ratio to a bare round trip of
// 1040-byte packets on a UNIX stream socket measured in the same run (16 such pairs at
// once for the second). The request is one entry lookup in the driver, as GET_STATUS is;
// GET_STATUS itself when this build answers it. A request is one socket round trip and
// one driver round trip: the goal is 2.5. Every process runs on one CPU.

#include "bench/support/bench.h"
#include "webhooks/webhooks.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int ROUNDS = 3000;
constexpr int REPEATS = 5;
constexpr int CONNECTIONS = 16;
constexpr const char *MAC = "02:00:00:00:00:01";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A driver state with one range and one entry for MAC.
void write_state(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    KestDriverHeader h{};
    h.version = 4;
    h.purgetm = 300;
    h.expires = 86400;
    h.nranges = 1;
    fwrite(&h, sizeof h, 1, f);
    KestAddrRangeStr r{};
    r.start = kest::ipv4(10, 0, 0, 1);
    r.end = kest::ipv4(10, 0, 255, 254);
    r.type = KEST_RANGE_UNROUTABLE;
    r.deviceType = 7;
    r.state = 1;
    r.origin = 1;
    fwrite(&r, sizeof r, 1, f);
    KestRegStr e{};
    mtob(MAC, e.mac);
    e.assignedIP = kest::ipv4(10, 0, 0, 5);
    e.flags = KEST_FLAG_REGISTERED;
    e.vlan = 10;
    fwrite(&e, sizeof e, 1, f);
    fclose(f);
}

// The web socket served as the daemon serves it.
pid_t start_web_server()
{
    int lfd = -1;
    if (gui_setup_domain_socket(&lfd) != 0) {
        fprintf(stderr, "bench_webhooks: the web socket could not be set up\n");
        exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        for (;;) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0)
                continue;
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0)
                continue;
            if (fork() == 0) {
                close(lfd);
                char buf[GUI_PACKET_SIZE + 1];
                for (;;) {
                    int n =
                        kest_gui_read_with_timeout(c, 90, buf, static_cast<int>(GUI_PACKET_SIZE));
                    if (n > 0)
                        kest_gui_MonitorSocket(c, 0, buf, nullptr);
                    else if (n < 0)
                        _exit(0);
                }
            }
            close(c);
        }
    }
    close(lfd);
    return pid;
}

gui_packet request_of(uint32_t type, const char *text)
{
    gui_packet p{};
    p.pkt_ver = htonl(GUI_PKT_VER);
    p.type = htonl(type);
    memcpy(p.udata, text, strlen(text));
    return p;
}

// One request and its one reply; the reply's type, or 0 when none came.
uint32_t round_trip(int fd, const gui_packet &req)
{
    gui_packet rep;
    if (writeBuffer(fd, &req, sizeof req) != sizeof req ||
        readBuffer(fd, &rep, sizeof rep) != sizeof rep)
        return 0;
    return kest::web::packet_type(rep);
}

// Seconds for ROUNDS requests on each of n connections at once (n threads).
double web_run(const std::string &path, const gui_packet &req, uint32_t want, int n)
{
    std::vector<kest::UniqueFd> fds;
    for (int i = 0; i < n; ++i) {
        fds.emplace_back(kest::unix_connect(path));
        if (!fds.back() ||
            round_trip(fds.back().get(), req) != want) { // warms the connection process
            fprintf(stderr, "bench_webhooks: no answer on the web socket\n");
            exit(1);
        }
    }
    std::atomic<bool> failed{false};
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, fd = fds[i].get()] {
            for (int k = 0; k < ROUNDS; ++k)
                if (round_trip(fd, req) != want)
                    failed = true;
        });
    for (std::thread &th : threads)
        th.join();
    double s = seconds_since(t);
    if (failed) {
        fprintf(stderr, "bench_webhooks: a request failed\n");
        exit(1);
    }
    return s;
}

// The floor: n socket pairs, each with an echo process answering 1040 bytes with 1040.
double floor_run(int n)
{
    std::vector<int> ours;
    std::vector<pid_t> echoes;
    for (int i = 0; i < n; ++i) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        pid_t pid = fork();
        if (pid == 0) {
            // Only its own end: a copy of another pair's end would keep that pair open.
            for (int fd : ours)
                close(fd);
            close(sv[0]);
            unsigned char buf[GUI_PACKET_SIZE];
            while (readBuffer(sv[1], buf, sizeof buf) == sizeof buf)
                if (writeBuffer(sv[1], buf, sizeof buf) != sizeof buf)
                    break;
            _exit(0);
        }
        close(sv[1]);
        ours.push_back(sv[0]);
        echoes.push_back(pid);
    }
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([fd = ours[i]] {
            unsigned char buf[GUI_PACKET_SIZE] = {1};
            for (int k = 0; k < ROUNDS; ++k)
                if (writeBuffer(fd, buf, sizeof buf) != sizeof buf ||
                    readBuffer(fd, buf, sizeof buf) != sizeof buf)
                    return;
        });
    for (std::thread &th : threads)
        th.join();
    double s = seconds_since(t);
    for (int i = 0; i < n; ++i) {
        close(ours[i]);
        waitpid(echoes[i], nullptr, 0);
    }
    return s;
}

} // namespace

int main(int, char **argv)
{
    kb::pin_to_one_cpu();
    signal(SIGPIPE, SIG_IGN);
    kb::Root root("webhooks");
    std::string state = root / "state.kst";
    write_state(state);
    std::string bin = kb::program_dir(argv[0]);
    pid_t driver = kb::spawn({bin + "kesregd", "--load", state});
    if (driver < 0 || !kb::wait_for_socket(kest::path("/dev/kes"))) {
        fprintf(stderr, "bench_webhooks: kesregd did not start\n");
        return 1;
    }
    // The daemon itself serves the socket when this build has it; else the same request
    // handling in a fork-per-connection server of this program.
    std::string path = kest::path(GUI_SOCKET_PATH);
    const char *served_by = "kestrdi";
    pid_t server =
        access((bin + "kestrdi").c_str(), X_OK) == 0 ? kb::spawn({bin + "kestrdi", "-F"}) : -1;
    if (server < 0 || !kb::wait_for_socket(path)) {
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        server = start_web_server();
        served_by = "in-process server";
    }

    // GET_STATUS when this build answers it, else the other one-lookup request.
    gui_packet req = request_of(GET_STATUS, (std::string(MAC) + "DELIM4").c_str());
    uint32_t want = 180;
    const char *name = "GET_STATUS";
    {
        kest::UniqueFd probe(kest::unix_connect(path));
        if (!probe || round_trip(probe.get(), req) != want) {
            req = request_of(GET_ACTUAL_VLAN_ID, MAC);
            want = 300;
            name = "GET_ACTUAL_VLAN_ID";
        }
    }

    double web1 = 1e9, floor1 = 1e9, web16 = 1e9, floor16 = 1e9;
    for (int i = 0; i < REPEATS; ++i) {
        floor1 = std::min(floor1, floor_run(1));
        web1 = std::min(web1, web_run(path, req, want, 1));
        floor16 = std::min(floor16, floor_run(CONNECTIONS));
        web16 = std::min(web16, web_run(path, req, want, CONNECTIONS));
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    kill(driver, SIGTERM);
    waitpid(driver, nullptr, 0);

    char detail[256];
    double per1 = web1 / ROUNDS, fper1 = floor1 / ROUNDS;
    snprintf(detail, sizeof detail,
             "%s via %s %.0f req/s, %.1f us/req; bare 1040-byte round trip %.1f us", name,
             served_by, 1 / per1, per1 * 1e6, fper1 * 1e6);
    kb::row("web request, one connection", per1 / fper1, "<=2.5", detail);
    double per16 = web16 / (ROUNDS * CONNECTIONS), fper16 = floor16 / (ROUNDS * CONNECTIONS);
    snprintf(detail, sizeof detail,
             "%s via %s %.0f req/s, %.1f us/req; 16 bare round trips at once %.1f us each", name,
             served_by, 1 / per16, per16 * 1e6, fper16 * 1e6);
    kb::row("web request, 16 connections at once", per16 / fper16, "<=2.5", detail);
    return 0;
}
