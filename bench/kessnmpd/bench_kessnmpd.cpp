// kessnmpd, each figure as a ratio to its floor:
// - kestResolveMacComplete against a running kessnmpd vs a bare connect, a 24-byte
//   request, a 44-byte reply and a close on a UNIX stream socket, served by a minimal
//   process;
// - a MAC answered from a polled switch's table of 10,000 MACs vs one answered from the
//   mapping file, by the same daemon;
// - the poller's walk of a 10,000-MAC switch vs snmpbulkwalk of the same subtrees from the
//   same agent (snmpd serving samples/fdb_agent.py), with the same max-repetitions.
// Every process runs on one CPU, so figure and floor see the same wake-up costs.

#include "bench/support/bench.h"
#include "platform/kessnmpd/kestswitch.h"
#include "platform/kessnmpd/poller.h"
#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <netinet/in.h>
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
#include <thread>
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

constexpr int SWITCH_MACS = 10000;
constexpr const char *SNMPD = "/usr/sbin/snmpd";
constexpr const char *BULKWALK = "/usr/bin/snmpbulkwalk";
constexpr const char *COMMUNITY = "bench-community";

// The i-th MAC of the switch's table and its filtering database (= VLAN here).
std::string switch_mac(int i)
{
    char mac[18];
    snprintf(mac, sizeof mac, "02:5e:00:00:%02x:%02x", i >> 8, i & 0xff);
    return mac;
}
int switch_vlan(int i) { return 10 + i % 3; }

// An snmpd serving a switch of SWITCH_MACS learned MACs on 40 ports; its address, or ""
// (and the pid -1) when snmpd is not installed or does not start.
std::string start_agent(const kb::Root &root, pid_t *pid)
{
    *pid = -1;
    if (access(SNMPD, X_OK) != 0)
        return "";
    std::string rows = root / "switch.rows";
    FILE *f = fopen(rows.c_str(), "w");
    if (!f)
        return "";
    for (int i = 0; i < SWITCH_MACS; ++i) {
        std::string idx = "." + std::to_string(switch_vlan(i)) + ".2.94.0.0." +
                          std::to_string(i >> 8) + "." + std::to_string(i & 0xff);
        fprintf(f, ".1.3.6.1.2.1.17.7.1.2.2.1.2%s integer %d\n", idx.c_str(), 1 + i % 40);
        fprintf(f, ".1.3.6.1.2.1.17.7.1.2.2.1.3%s integer 3\n", idx.c_str());
    }
    for (int p = 1; p <= 40; ++p) {
        fprintf(f, ".1.3.6.1.2.1.17.1.4.1.2.%d integer %d\n", p, 1000 + p);
        fprintf(f, ".1.3.6.1.2.1.31.1.1.1.1.%d string ge-0/0/%d\n", 1000 + p, p);
    }
    fclose(f);
    std::string script = std::string(KEST_SOURCE_DIR) + "/samples/fdb_agent.py";
    std::string conf = root / "snmpd.conf";
    f = fopen(conf.c_str(), "w");
    if (!f)
        return "";
    fprintf(f,
            "[snmp] mibs :\n[snmp] persistentDir %s\nrocommunity %s 127.0.0.1\n"
            "pass_persist .1.3.6.1.2.1.17 %s %s\npass_persist -p 1 .1.3.6.1.2.1.31.1.1.1.1 %s %s\n",
            (root / "snmpd-state").c_str(), COMMUNITY, script.c_str(), rows.c_str(), script.c_str(),
            rows.c_str());
    fclose(f);
    kest::UniqueFd probe(kest::udp_open(htonl(INADDR_LOOPBACK), 0));
    int port = probe ? kest::udp_local(probe.get()).port : 0;
    probe.reset();
    std::string address = "127.0.0.1:" + std::to_string(port);
    *pid = kb::spawn({SNMPD, "-f", "-Lo", "-C", "-I", "-smux", "-c", conf, "udp:" + address});
    // Ready once its port is taken.
    for (int i = 0; i < 1000 && *pid > 0; ++i) {
        kest::UniqueFd taken(kest::udp_open(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)));
        if (!taken && errno == EADDRINUSE)
            return address;
        taken.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kb::stop(*pid);
    *pid = -1;
    return "";
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The poller's walk against snmpbulkwalk of the same subtrees (equal max-repetitions),
// interleaved, the median of each.
void walk_row(const std::string &address)
{
    if (access(BULKWALK, X_OK) != 0) {
        kb::row("walk_10000_macs_vs_snmpbulkwalk", 0, "<=1.2",
                std::string("skipped: ") + BULKWALK + " is not installed (Debian package snmp)");
        return;
    }
    kest::snmp::SwitchConf sw;
    sw.name = "bench";
    sw.id = 1;
    sw.address = address;
    sw.community = COMMUNITY;
    kest::snmp::PollConf conf;
    conf.timeoutMs = 10000;
    conf.retries = 0;
    std::vector<std::string> trees = kest::snmp::walked_subtrees(true);
    std::string reps = "-Cr" + std::to_string(kest::snmp::MAX_REPETITIONS);
    setenv("MIBS", "", 1); // numeric OIDs on both sides: no MIB files are loaded
    std::vector<double> ours, theirs;
    size_t learned = 0;
    for (int run = 0; run < 3; ++run) {
        std::string why;
        auto t0 = std::chrono::steady_clock::now();
        if (!kest::snmp::walk_once(sw, conf, &learned, &why) || learned != SWITCH_MACS) {
            fprintf(stderr, "bench_kessnmpd: the walk failed (%zu MACs): %s\n", learned,
                    why.c_str());
            exit(1);
        }
        auto t1 = std::chrono::steady_clock::now();
        for (const std::string &tree : trees) {
            pid_t p = kb::spawn({BULKWALK, "-v2c", "-c", COMMUNITY, reps, "-t", "10", "-r", "0",
                                 "-On", address, tree});
            int st = 0;
            if (p < 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                fprintf(stderr, "bench_kessnmpd: snmpbulkwalk of %s failed\n", tree.c_str());
                exit(1);
            }
        }
        auto t2 = std::chrono::steady_clock::now();
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    double o = median(ours), t = median(theirs);
    char detail[300];
    snprintf(detail, sizeof detail,
             "walk %.0f ms, snmpbulkwalk %.0f ms (%zu processes), %zu subtrees, %d learned MACs, "
             "max-repetitions %ld, median of 3, one CPU",
             o, t, trees.size(), trees.size(), SWITCH_MACS, kest::snmp::MAX_REPETITIONS);
    kb::row("walk_10000_macs_vs_snmpbulkwalk", o / t, "<=1.2", detail);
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

    // The daemon also polls one switch of 10,000 MACs, which answers what the map does not.
    pid_t agent = -1;
    std::string agentAddress = start_agent(root, &agent);
    if (!agentAddress.empty()) {
        std::string community = root / "var/Kestwerk/bench.community";
        FILE *c = fopen(community.c_str(), "w");
        FILE *k = fopen((root / "var/Kestwerk/kessnmpd.conf").c_str(), "w");
        if (!c || !k)
            return 1;
        fprintf(c, "%s\n", COMMUNITY);
        fclose(c);
        chmod(community.c_str(), 0600);
        fprintf(k,
                "POLL 86400\nMAX_AGE 864000\nTIMEOUT_MS 10000\nRETRIES 0\nSWITCHES big\n"
                "SWITCH_big %s v2c %s\n",
                agentAddress.c_str(), community.c_str());
        fclose(k);
    }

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

    // From the polled table: a MAC in the middle of it, once its walk is done (before any
    // figure: the walk would share their CPU).
    double polledUs = 0, mapUs = 0;
    kest::SwitchData first{};
    std::string polledMac = switch_mac(SWITCH_MACS / 2);
    int polledVlan = switch_vlan(SWITCH_MACS / 2);
    bool polled = false;
    for (int i = 0; i < 600 && !agentAddress.empty() && !polled; ++i) {
        polled = kestResolveMacComplete(polledMac.c_str(), polledVlan, &first) == 1 &&
                 first.status == KEST_SNMP_SUCCESS;
        if (!polled)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

    if (polled) {
        for (int pass = 0; pass < 3; ++pass) {
            double p = best_us_per_call(
                [&] { return kestResolveMacComplete(polledMac.c_str(), polledVlan, &d) == 1; });
            double f = best_us_per_call(
                [&] { return kestResolveMacComplete("00:1a:2b:3c:4d:5e", 100, &d) == 1; });
            polledUs = pass == 0 ? p : std::min(polledUs, p);
            mapUs = pass == 0 ? f : std::min(mapUs, f);
        }
        kest::SwitchData check{};
        if (kestResolveMacComplete(polledMac.c_str(), polledVlan, &check) != 1 ||
            check.physicalPort != uint32_t(1001 + (SWITCH_MACS / 2) % 40))
            fprintf(stderr, "bench_kessnmpd: unexpected polled reply (physical port %u)\n",
                    check.physicalPort);
    }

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
    if (polled) {
        snprintf(detail, sizeof detail,
                 "from the polled table %.2f us, from the mapping file %.2f us, a switch of %d "
                 "MACs and a map of 5001 clients, best of %d, one CPU",
                 polledUs, mapUs, SWITCH_MACS, REPEATS * 3);
        kb::row("resolve_polled_table_vs_mapping_file", polledUs / mapUs, "<=1.1", detail);
        walk_row(agentAddress);
    } else {
        const char *why = agentAddress.empty() ? "skipped: snmpd (Debian package snmpd) did not "
                                                 "start"
                                               : "the polled switch did not answer";
        kb::row("resolve_polled_table_vs_mapping_file", 0, "<=1.1", why);
        kb::row("walk_10000_macs_vs_snmpbulkwalk", 0, "<=1.2", why);
    }
    kb::stop(agent);
    return 0;
}
