// The shared test harness: a sandboxed root for the programs, running a program and
// capturing what it did, starting and stopping background servers (kesregd, kessnmpd,
// the daemon) and a throwaway PostgreSQL cluster.
//
// A Sandbox sets KEST_ROOT and KEST_LOG_FILE in the test process itself, so library
// calls made in the test and every program it starts see the same gateway. CTest runs
// each test in its own process, so sandboxes never meet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// Absolute path of a program built into build/bin (the folder of the test binary).
std::string bin(std::string_view name);
// Absolute path of a file in the source tree (e.g. "tests/state/golden/a.txt").
std::string source_path(std::string_view relative);

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view data);
// Number of descriptors open in this process (for "nothing left open" checks).
int open_fd_count();

// The daemon's children: only its spares (forked ahead of need, waiting for a connection,
// named kestrdi-spare), or every child but them. A child is forked under the server's
// name and takes the spare's as its first act, so every child is named twice, a moment
// apart, and the later name is the one that counts.
std::vector<pid_t> daemon_children(pid_t daemon, bool spares = false);

// A UDP port on the loopback address that nobody holds now (0 when none could be had).
int free_udp_port();

struct Sandbox {
    std::string root;     // temporary folder, removed by the destructor
    std::string log_file; // KEST_LOG_FILE
    // Makes root with var/Kestwerk, var/run, dev, tmp; sets KEST_ROOT, KEST_LOG_FILE and
    // KEST_SCHEDULER_PORT (a UDP port free now, so that schedulers of tests never meet).
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // A fixed system path inside this sandbox, e.g. path("/dev/kes").
    std::string path(std::string_view fixed) const;
    // The lines written to the system-log sink so far ("<priority> <message>").
    std::vector<std::string> log_lines() const;
    // True when some log line contains the text.
    bool log_contains(std::string_view text) const;
};

struct RunResult {
    int status = -1;      // exit status, or 128 + signal when the program was killed
    std::string out, err; // standard output and standard error
};

struct RunOptions {
    std::string input;                        // fed to standard input, then closed
    std::map<std::string, std::string> env;   // extra environment for this run
    std::chrono::milliseconds timeout{20000}; // killed (and the test fails) after this
};

// Runs the program with the arguments (argv[0] is the program path), waits for it.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// A program running in the background until stop() or destruction (SIGTERM, then
// SIGKILL after two seconds). Its standard output and error go to files in the sandbox.
struct Server {
    pid_t pid = -1;
    std::string out_file, err_file;
    Server() = default;
    Server(Server &&other) noexcept;
    Server &operator=(Server &&other) noexcept;
    ~Server();
    // Sends sig (default SIGTERM), waits and returns the exit status (128+signal when
    // killed by a signal), or -1 when it was not running.
    int stop(int sig = 15);
    bool running() const;
    std::string out() const;
    std::string err() const;
};

// Starts argv in the background and waits until a UNIX stream socket at ready_socket
// accepts a connection (or until the timeout: the test fails then). An empty
// ready_socket means no wait.
Server start_server(const Sandbox &sb, const std::vector<std::string> &argv,
                    const std::string &ready_socket,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// kesregd serving sb.path("/dev/kes"); extra arguments (e.g. {"--load", file}) passed on.
Server start_kesregd(const Sandbox &sb, const std::vector<std::string> &args = {});

// Makes a client known to the running driver with `kesregsim appear --mac mac` and more
// of its options (e.g. {"--vlan", "12"}); the assigned IP it printed. A failed run fails
// the test.
std::string appear(const std::string &mac, const std::vector<std::string> &more = {});

// A throwaway PostgreSQL 15 cluster in the sandbox (initdb; the server runs as the
// postgres user when the tests run as root), listening only on a socket in the sandbox.
// The database "ipbilling" is created and db/schema.sql is loaded (no sample rows).
// Writes DB_HOST / DB_PORT / DB_NAME / DB_USER / DB_PASSWORD into the sandbox's
// kestlib.conf and reloads Config. available() is false (and the reason is in error)
// when the server programs are not installed; tests then GTEST_SKIP with that reason.
struct PgCluster {
    explicit PgCluster(const Sandbox &sb, std::string password = "kest-test-pw");
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    bool available() const { return ok; }
    std::string error;
    std::string socket_dir; // host= value
    int port = 0;
    std::string user; // account with a password ("kest")
    std::string password;
    // Runs SQL through psql as the superuser; returns psql's standard output.
    std::string psql(const std::string &sql, const std::string &db = "ipbilling") const;
    void stop();  // stops the server (for "server down" cases)
    bool start(); // starts a stopped server again, rows kept; false (a test failure) if not

  private:
    bool start_server(std::string *out);
    bool ok = false;
    std::string datadir, bindir;
    bool as_postgres = false;
};

} // namespace kt
