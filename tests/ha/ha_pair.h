// Gateways on the highly available pair of scripts/gateway-db --ha (one etcd member, two
// PostgreSQL servers under Patroni with synchronous replication, all on loopback ports
// of the test's own), for the failover tests and the bench: the pair, started and
// stopped with the test, and simulated gateways, each its own root with the driver
// stand-in loaded with its guests and the scheduler with its GATEWAY_ID.
#pragma once

#include "platform/kest/kest_records.h"
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"
#include "tests/scheduler/scheduler_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ha {

// Six TCP ports from base up that nobody listens on now (0 when none were found).
inline int free_port_base()
{
    std::mt19937 pick(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = 20000 + static_cast<int>(pick() % 40000);
        bool free = true;
        for (int p = base; p < base + 6 && free; ++p) {
            kest::UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(p));
            free = bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        }
        if (free)
            return base;
    }
    return 0;
}

// Why the pair cannot run on this machine, or "" when it can.
inline std::string missing_programs()
{
    for (const char *p : {"/usr/bin/patroni", "/usr/bin/patronictl", "/usr/bin/etcd",
                          "/usr/lib/postgresql/15/bin/initdb", "/usr/bin/curl"})
        if (access(p, X_OK) != 0)
            return std::string(p) + " is not installed (scripts/install-deps)";
    return "";
}

inline bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The value of a key of a kestlib.conf text ("" when absent).
inline std::string conf_value(const std::string &conf, const std::string &key)
{
    size_t at = 0;
    while (at < conf.size()) {
        size_t end = conf.find('\n', at);
        std::string line = conf.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
        at = end == std::string::npos ? conf.size() : end + 1;
    }
    return "";
}

// The application name of the tests' own connections.
constexpr const char *kTestApplication = "kest-test";

// The gateways' database as a kestlib.conf text names it, reached as their account.
struct Db {
    std::string conf;

    // A connection as the gateways' account to whichever server takes writes.
    kest::PgConn connect() const
    {
        std::string host = conf_value(conf, "DB_HOST"), port = conf_value(conf, "DB_PORT"),
                    pw = conf_value(conf, "DB_PASSWORD");
        // Named, so that counts of the gateways' connections leave the tests' own out.
        const char *keys[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "password",
                              "target_session_attrs",
                              "connect_timeout",
                              "application_name",
                              nullptr};
        const char *values[] = {host.c_str(), port.c_str(), "ipbilling",      "kest", pw.c_str(),
                                "read-write", "3",          kTestApplication, nullptr};
        return kest::PgConn(PQconnectdbParams(keys, values, 0));
    }
    // The first value of the statement's first row ("" for none), on the primary; waits
    // for one through a failover. A statement that fails fails the test.
    std::string one(const std::string &sql) const
    {
        for (int attempt = 0; attempt < 60; ++attempt) {
            kest::PgConn c = connect();
            if (PQstatus(c.get()) == CONNECTION_OK) {
                kest::PgResult r(PQexec(c.get(), sql.c_str()));
                ExecStatusType st = PQresultStatus(r.get());
                if (st == PGRES_TUPLES_OK)
                    return PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0
                               ? PQgetvalue(r.get(), 0, 0)
                               : "";
                if (st == PGRES_COMMAND_OK)
                    return "";
                if (PQstatus(c.get()) == CONNECTION_OK) {
                    ADD_FAILURE() << sql << ": " << kest::db_message(c.get());
                    return "";
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ADD_FAILURE() << "no primary answered for " << sql;
        return "";
    }
};

struct Pair {
    kt::Sandbox sb; // the pair's root: ROOT/ha, ROOT/var/Kestwerk/kestlib.conf
    int base = 0;
    std::string conf; // kestlib.conf as the script wrote it
    std::string error;

    Pair()
    {
        error = missing_programs();
        if (!error.empty())
            return;
        base = free_port_base();
        if (base == 0) {
            error = "no six free loopback ports for the pair";
            return;
        }
        kt::RunResult r = script("start");
        if (r.status != 0) {
            error = "scripts/gateway-db start --ha failed: " + r.out + r.err;
            return;
        }
        conf = kt::read_file(sb.path("/var/Kestwerk/kestlib.conf"));
    }
    ~Pair()
    {
        if (base != 0)
            script("stop");
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    bool up() const { return error.empty(); }

    kt::RunResult script(const std::string &cmd) const
    {
        kt::RunOptions o;
        o.timeout = std::chrono::milliseconds(240000);
        return kt::run({"/bin/sh", kt::source_path("scripts/gateway-db"), cmd, sb.root, "--ha",
                        "--port-base", std::to_string(base), "--no-sample"},
                       o);
    }

    // The node that is primary now ("pg1", "pg2"), or "" when none is.
    std::string primary() const
    {
        for (int i = 0; i < 2; ++i) {
            kt::RunResult r =
                kt::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                         "http://127.0.0.1:" + std::to_string(base + 4 + i) + "/primary"});
            if (r.out == "200")
                return i == 0 ? "pg1" : "pg2";
        }
        return "";
    }
    std::string folder() const
    {
        std::string named = kt::read_file(sb.path("/ha/location"));
        while (!named.empty() && named.back() == '\n')
            named.pop_back();
        return named.empty() ? sb.path("/ha") : named;
    }
    // The primary's server dies with its Patroni, as when its machine fails.
    std::string kill_primary() const
    {
        std::string node = primary();
        if (node.empty())
            return "";
        for (const std::string &file : {folder() + "/" + node + "/patroni.pid",
                                        folder() + "/" + node + "/data/postmaster.pid"}) {
            std::string text = kt::read_file(file);
            pid_t pid = static_cast<pid_t>(atol(text.c_str()));
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        return node;
    }
    kt::RunResult switchover() const
    {
        std::string from = primary();
        std::string to = from == "pg1" ? "pg2" : "pg1";
        kt::RunOptions o;
        o.timeout = std::chrono::milliseconds(60000);
        return kt::run({"/usr/bin/patronictl", "-c", sb.path("/ha/pg1.yml"), "switchover",
                        "--leader", from, "--candidate", to, "--force"},
                       o);
    }

    kest::PgConn connect() const { return db().connect(); }
    std::string one(const std::string &sql) const { return db().one(sql); }
    Db db() const { return Db{conf}; }
};

// The gateway's own single server (scripts/gateway-db start, no --ha), in a root of its
// own: the sample is loaded too, but its sessions belong to no gateway.
struct Single {
    kt::Sandbox sb;
    std::string conf, error;
    Single()
    {
        kt::RunResult r = script("start");
        if (r.status != 0)
            error = "scripts/gateway-db start failed: " + r.out + r.err;
        conf = kt::read_file(sb.path("/var/Kestwerk/kestlib.conf"));
    }
    ~Single() { script("stop"); }
    Single(const Single &) = delete;
    Single &operator=(const Single &) = delete;
    kt::RunResult script(const std::string &cmd) const
    {
        kt::RunOptions o;
        o.timeout = std::chrono::milliseconds(120000);
        return kt::run({"/bin/sh", kt::source_path("scripts/gateway-db"), cmd, sb.root}, o);
    }
    Db db() const { return Db{conf}; }
};

// One property: its root, its driver with its guests and its scheduler. Guest n (1..)
// has the address and MAC of schedtest::client(n), the same at every property; its
// session number is first + n - 1 and its code HA-<id>-<n>.
struct Gateway {
    std::unique_ptr<kt::Sandbox> sb;
    std::string id;
    int first = 0, guests = 0;
    int port = 0; // the control port
    kt::Server regd, scheduler;

    std::string code(int n) const { return "HA-" + id + "-" + std::to_string(n); }

    // The rows of its sessions and codes (minutes each), for the pair's database.
    std::string rows(long minutes) const
    {
        std::string exp = "now() + interval '1 day'";
        return "INSERT INTO access_codes (acc_access_code, acc_remaining_minutes) SELECT 'HA-" +
               id + "-' || g, " + std::to_string(minutes) + " FROM generate_series(1, " +
               std::to_string(guests) +
               ") g;"
               "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, "
               "ses_pay_no, ses_reg_type, ses_reg_expire_dt, ses_orig_expire_dt, ses_gateway) "
               "SELECT " +
               std::to_string(first) +
               " + g - 1, '02:00:00:00:' || lpad(to_hex(g / 256), 2, '0') || ':' || "
               "lpad(to_hex(g % 256), 2, '0'), '10.1.' || (g / 256) || '.' || (g % 256), 'HA-" +
               id + "-' || g, 8, 'R4', " + exp + ", " + exp + ", '" + id +
               "' FROM generate_series(1, " + std::to_string(guests) + ") g;";
    }

    // Makes the root (kestlib.conf of the pair with GATEWAY_ID), starts the driver with
    // the guests in use and logged in, and the scheduler under the time scale.
    void start(const std::string &dbConf, int timeScale)
    {
        sb = std::make_unique<kt::Sandbox>(); // KEST_ROOT and its log file point here now
        port = kt::free_udp_port();
        kt::write_file(sb->path("/var/Kestwerk/kestlib.conf"), dbConf + "GATEWAY_ID " + id + "\n");
        kt::write_file(sb->path("/var/Kestwerk/kestrdi.conf"),
                       "TRACK_USER_BANDWIDTH ENABLE\nDEBIT_CODE_TIMEOUT 10\n");
        std::vector<KestRegStr> clients;
        int64_t T = kest::wall_seconds();
        for (int n = 1; n <= guests; ++n) {
            KestRegStr e = schedtest::client(n, schedtest::kLoggedIn | schedtest::kRegistered,
                                             T + 86400 * 365);
            e.bytesIn = 1000 + static_cast<uint64_t>(n);
            e.bytesOut = 100;
            clients.push_back(e);
        }
        kt::write_file(sb->path("/tmp/state.kst"), schedtest::state_stream(clients));
        regd = kt::start_kesregd(*sb, {"--load", sb->path("/tmp/state.kst")});
        setenv("KEST_SCHEDULER_PORT", std::to_string(port).c_str(), 1);
        setenv("KEST_TIME_SCALE", std::to_string(timeScale).c_str(), 1);
        scheduler = kt::start_server(*sb, {kt::bin("scheduler_runner")}, "");
        unsetenv("KEST_TIME_SCALE");
    }

    // More traffic for guest n in its driver.
    void traffic(int n, int in) const
    {
        kt::RunOptions o;
        o.env["KEST_ROOT"] = sb->root;
        kt::RunResult r = kt::run({kt::bin("kesregsim"), "traffic", "--mac", schedtest::mac_of(n),
                                   "--in", std::to_string(in), "--out", "1"},
                                  o);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Asks its scheduler for a per-byte run now.
    void collect() const { schedtest::send_datagram(port, "KESTRDI COLLECT USAGE STATS: ha test"); }

    size_t log_count(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &l : sb->log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
};

} // namespace ha
