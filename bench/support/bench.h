// What every benchmark program shares: a gateway root of its own, CPU placement, the
// programs beside it in build/bin, the driver stand-in started on a property, and the one
// form of a table row.
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/gateway_root.h"
#include "tests/support/state_stream.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kb {

// Keeps this process (and what it starts later) on the CPU it runs on, so that a figure
// and its floor see the same wake-up costs. Unpinned still measures, only noisier.
inline bool pin_to_one_cpu()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// A temporary gateway root (dev, tmp, var/Kestwerk, var/run) named by KEST_ROOT for this
// process and its children, without a log file; removed with everything in it at the end.
struct Root {
    std::string path;
    explicit Root(const char *name)
    {
        path = kt::make_gateway_root(std::string("/tmp/kest-bench-") + name + "-XXXXXX");
        if (path.empty()) {
            perror("mkdtemp");
            exit(1);
        }
        unsetenv("KEST_LOG_FILE");
        kestUTIL_LoadConfig();
    }
    ~Root() { kt::remove_gateway_root(path); }
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;
    std::string operator/(const char *rel) const { return path + "/" + rel; }
};

// The folder of this program (build/bin), where the programs it measures live.
inline std::string program_dir(const char *argv0)
{
    std::string self = argv0 ? argv0 : "";
    return self.substr(0, self.rfind('/') + 1);
}

// Starts argv with standard input from /dev/null, standard error quieted and standard
// output into stdout_path (kept as this program's when null); the pid, or -1.
// posix_spawn, so that what a start costs does not grow with this program's memory.
inline pid_t spawn(const std::vector<std::string> &argv, const char *stdout_path = "/dev/null")
{
    std::vector<char *> v;
    for (const std::string &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_path != nullptr)
        posix_spawn_file_actions_addopen(&fa, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, v[0], &fa, nullptr, v.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// True once a server accepts on path (about ten seconds at most).
inline bool wait_for_socket(const std::string &path)
{
    for (int i = 0; i < 2000; ++i) {
        kest::UniqueFd fd(kest::unix_connect(path));
        if (fd)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Ends a program started with spawn (SIGTERM) and waits for it.
inline void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// kesregd of dir (see program_dir) serving this root's /dev/kes with the state stream at
// state_file loaded: its pid once it accepts, or -1 (and nothing left running).
inline pid_t start_kesregd(const std::string &dir, const std::string &state_file)
{
    pid_t pid = spawn({dir + "kesregd", "--load", state_file});
    if (pid > 0 && !wait_for_socket(kest::path("/dev/kes"))) {
        kill(pid, SIGKILL); // it may be stuck: a polite end could wait for ever
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return pid;
}

// The stream of a property of n entries: one unroutable range 10.0.0.1 - 10.255.255.254,
// the entries at its first addresses, every other one registered for the standard service,
// MAC 02:salt:00 and the entry's number, rooms "room 0" to "room 4999" in turn. Streams
// of two salts differ in their MACs alone.
inline std::string property_stream(size_t n, uint8_t salt)
{
    KestDriverHeader h{};
    h.version = 4;
    h.expires = 86400;
    KestAddrRangeStr r{};
    r.start = kest::ipv4(10, 0, 0, 1);
    r.end = kest::ipv4(10, 255, 255, 254);
    r.state = 1;
    r.type = KEST_RANGE_UNROUTABLE;
    kt::StateStream s{h, {r}, {}, {}, {}};
    s.entries.reserve(n);
    for (size_t i = 0; i < n; i++) {
        KestRegStr e{};
        e.assignedIP = r.start + uint32_t(i);
        uint8_t mac[6] = {0x02, salt, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        memcpy(e.mac, mac, 6);
        e.flags = i % 2 ? KEST_FLAG_REGISTERED | KEST_FLAG_STANDARD : 0;
        e.created = 1700000000 + int64_t(i);
        snprintf(e.origRoom, sizeof e.origRoom, "room %zu", i % 5000);
        s.entries.push_back(e);
    }
    return kt::stream_bytes(s);
}

// One row of the bench table (bench/run): name, ratio to its floor, goal, raw figures.
inline void row(const char *name, double ratio, const char *goal, const std::string &detail)
{
    printf("ROW\t%s\t%.3f\t%s\t%s\n", name, ratio, goal, detail.c_str());
}

} // namespace kb
