// Many gateways on one database: 50 simulated properties, each the driver stand-in with
// 2,000 logged-in access-code guests in use and its scheduler (GATEWAY_ID of its own),
// against the gateway's single server (scripts/gateway-db) and against the Patroni pair
// (scripts/gateway-db --ha, synchronous replication). Every figure is a fraction of the
// run's own period: the slowest debit run and the slowest per-byte run, each from the
// run's start (its recorded time) to its last row's commit; the server's connections in
// use; and, on the pair, the time from killing the primary to the first charge on the
// new one.
//
// The schedulers run under KEST_TIME_SCALE 4 (a debit run every 15 s instead of 60), so
// the server carries four times the load of real periods; the fractions are given of the
// real periods (60 s and 300 s), a run's length not shrinking with the scale.
#include "bench/support/bench.h"
#include "tests/ha/ha_pair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kGateways = 50;
constexpr int kGuests = 2000;
constexpr int kScale = 4;
constexpr double kDebitPeriod = 60, kPerBytePeriod = 300;

struct Figures {
    double debit = 0, perByte = 0; // seconds, the slowest run
    long debitRuns = 0, perByteRuns = 0;
    int connections = 0; // the most seen at once
};

double number(const std::string &text) { return text.empty() ? 0 : std::stod(text); }

// The slowest runs recorded so far.
void measure(const ha::Db &db, Figures &f)
{
    f.debit = number(db.one(
        "SELECT coalesce(max(d), 0) FROM (SELECT max(extract(epoch FROM "
        "dch_created_dt::timestamptz)) - dch_run_time AS d FROM debit_charge GROUP BY dch_gateway, "
        "dch_run_time) t"));
    f.debitRuns = std::stol(db.one(
        "SELECT count(*) FROM (SELECT DISTINCT dch_gateway, dch_run_time FROM debit_charge) t"));
    f.perByte = number(db.one(
        "SELECT coalesce(max(d), 0) FROM (SELECT max(extract(epoch FROM "
        "str_created_dt::timestamptz)) - str_sample_time / 1000.0 AS d FROM session_traffic WHERE "
        "str_sample_time IS NOT NULL GROUP BY str_gateway, str_sample_time) t"));
    f.perByteRuns =
        std::stol(db.one("SELECT count(*) FROM (SELECT DISTINCT str_gateway, "
                         "str_sample_time FROM session_traffic WHERE str_sample_time IS "
                         "NOT NULL) t"));
}

// Counts the gateways' connections every 100 ms until told to stop.
struct ConnectionWatch {
    std::atomic<bool> stop{false};
    std::atomic<int> most{0};
    std::thread t;
    explicit ConnectionWatch(const ha::Db &db)
        : t([this, db] {
              while (!stop) {
                  kest::PgConn c = db.connect();
                  if (PQstatus(c.get()) == CONNECTION_OK) {
                      kest::PgResult r(PQexec(c.get(),
                                              "SELECT count(*) FROM pg_stat_activity WHERE "
                                              "usename = 'kest' AND application_name <> "
                                              "'kest-test'"));
                      if (PQresultStatus(r.get()) == PGRES_TUPLES_OK)
                          most = std::max(most.load(), atoi(PQgetvalue(r.get(), 0, 0)));
                  }
                  std::this_thread::sleep_for(100ms);
              }
          })
    {
    }
    ~ConnectionWatch()
    {
        stop = true;
        t.join();
    }
};

std::vector<ha::Gateway> start_gateways(const ha::Db &db, const std::string &conf)
{
    std::vector<ha::Gateway> gateways(kGateways);
    std::string rows;
    for (int i = 0; i < kGateways; ++i) {
        gateways[i].id = "bench" + std::to_string(i);
        gateways[i].first = 100000 + i * 10000; // clear of the sample's sessions
        gateways[i].guests = kGuests;
        rows += gateways[i].rows(1000000);
        if (i % 10 == 9) {
            db.one(rows);
            rows.clear();
        }
    }
    db.one("ANALYZE session_info; ANALYZE access_codes");
    for (ha::Gateway &g : gateways)
        g.start(conf, kScale);
    return gateways;
}

void stop_gateways(std::vector<ha::Gateway> &gateways)
{
    for (ha::Gateway &g : gateways)
        g.scheduler.stop();
    for (ha::Gateway &g : gateways)
        g.regd.stop();
    gateways.clear();
}

// Runs the gateways until every one has made three debit runs and a per-byte run.
bool run_until_measured(const ha::Db &db, Figures &f)
{
    return ha::wait_for(
        [&] {
            measure(db, f);
            return f.debitRuns >= 3L * kGateways && f.perByteRuns >= kGateways;
        },
        std::chrono::seconds(240));
}

void rows_of(const char *where, const Figures &f)
{
    char detail[256];
    snprintf(detail, sizeof detail,
             "slowest of %ld runs %.2f s (period 60 s; %.0f%% of the 15 s scaled period "
             "measured at 4x the load)",
             f.debitRuns, f.debit, 100 * f.debit / (kDebitPeriod / kScale));
    kb::row((std::string("50 gateways x 2,000 guests, ") + where + ": debit run / period").c_str(),
            f.debit / kDebitPeriod, "<=0.1", detail);
    snprintf(detail, sizeof detail,
             "slowest of %ld runs %.2f s (period 300 s; %.0f%% of the 75 s scaled period)",
             f.perByteRuns, f.perByte, 100 * f.perByte / (kPerBytePeriod / kScale));
    kb::row(
        (std::string("50 gateways x 2,000 guests, ") + where + ": per-byte run / period").c_str(),
        f.perByte / kPerBytePeriod, "<=0.1", detail);
    snprintf(detail, sizeof detail, "%d connections at most (one per scheduler at a wake-up)",
             f.connections);
    kb::row((std::string("50 gateways, ") + where + ": connections / gateways").c_str(),
            static_cast<double>(f.connections) / kGateways, "<=1", detail);
}

} // namespace

int main()
{
    std::string missing = ha::missing_programs();
    if (!missing.empty()) {
        fprintf(stderr, "bench_ha: %s\n", missing.c_str());
        return 1;
    }
    unsetenv("KEST_LOG_FILE");
    {
        ha::Single single;
        if (!single.error.empty()) {
            fprintf(stderr, "bench_ha: %s\n", single.error.c_str());
            return 1;
        }
        Figures f;
        std::vector<ha::Gateway> gateways = start_gateways(single.db(), single.conf);
        {
            ConnectionWatch watch(single.db());
            if (!run_until_measured(single.db(), f))
                fprintf(stderr, "bench_ha: one server: the runs did not all come in time\n");
            f.connections = watch.most;
        }
        stop_gateways(gateways);
        rows_of("one server", f);
    }
    {
        ha::Pair pair;
        if (!pair.up()) {
            fprintf(stderr, "bench_ha: %s\n", pair.error.c_str());
            return 1;
        }
        Figures f;
        std::vector<ha::Gateway> gateways = start_gateways(pair.db(), pair.conf);
        {
            ConnectionWatch watch(pair.db());
            if (!run_until_measured(pair.db(), f))
                fprintf(stderr, "bench_ha: the pair: the runs did not all come in time\n");
            f.connections = watch.most;
        }
        rows_of("Patroni pair", f);

        // The primary dies; the time until a charge is committed on the new one.
        auto killed = std::chrono::steady_clock::now();
        std::string killedWall = std::to_string(kest::wall_ms() / 1000.0);
        pair.kill_primary();
        bool charged = ha::wait_for(
            [&] {
                kest::PgConn c = pair.connect();
                if (PQstatus(c.get()) != CONNECTION_OK)
                    return false;
                kest::PgResult r(PQexec(c.get(), ("SELECT 1 FROM debit_charge WHERE "
                                                  "dch_created_dt::timestamptz > to_timestamp(" +
                                                  killedWall + ") LIMIT 1")
                                                     .c_str()));
                return PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1;
            },
            std::chrono::seconds(180));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        char detail[256];
        snprintf(detail, sizeof detail,
                 "%s %.1f s from SIGKILL of the primary (and its Patroni) to a charge on the "
                 "new primary (Patroni ttl 8 s; debit runs every 15 s here)",
                 charged ? "" : "NO CHARGE within", seconds);
        kb::row("50 gateways, Patroni pair: kill to first charge / debit period",
                seconds / kDebitPeriod, "<=1", detail);
        stop_gateways(gateways);
    }
    return 0;
}
