// The port caches: a rebuild of 10,000 mappings against the bare query through libpq
// (connect, query, fetch every value) in the same run, and a lookup in a cache of 10,000
// entries beside a bare linear scan of the same array.

#include "bench/support/bench.h"
#include "lookups/lookups.h"
#include "platform/kestutil/kestdb.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Both cache sizes are checked against this count, while the inserts in main spell out their own
// totals (9,999 plus 1 mappings, and 10,000 concentrators), so a change here needs the same change
// there.
constexpr int MAPPINGS = 10000;
// Odd, so that index 41 / 2 = 20 of the sorted times has twenty samples on either side.
constexpr int ROUNDS = 41;

// A row counts while now() lies in its validity window, start included and end excluded. A null
// VLAN fails the first condition, since a comparison with null is not true.
constexpr const char *VLAN_QUERY = "SELECT psm_vlan_id, psm_port_id FROM port_switch_map where "
                                   "psm_vlan_id > 0 and psm_topology_no is null and "
                                   "psm_start_dt <= now() and psm_end_dt > now();";

// Times each call of f on its own and returns the middle time in microseconds, so a few disturbed
// rounds do not move the figure. With one round it returns that single time; rounds must be at
// least 1, or there is no element to return.
template <typename F>
double median_us(int rounds, F &&f)
{
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// What any client of the mappings must do at the least: connect, run the statement,
// read every value, let go.
void bare_query()
{
    kest::PgConn conn(kestDB_connect(1, Config->dbName, Config->dbUser, Config->dbPassword));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        fprintf(stderr, "bench_db: no connection: %s\n", PQerrorMessage(conn.get()));
        exit(1);
    }
    kest::PgResult res(PQexec(conn.get(), VLAN_QUERY));
    // Summing forces both columns of every row to be read and parsed. It also serves as the check
    // on the query: a failed statement yields no rows, so the sum stays 0 and the bench ends
    // instead of timing an error.
    unsigned long sum = 0;
    for (int row = 0; row < PQntuples(res.get()); ++row)
        sum += strtoul(PQgetvalue(res.get(), row, 0), nullptr, 10) +
               strtoul(PQgetvalue(res.get(), row, 1), nullptr, 10);
    if (sum == 0)
        exit(1);
}

// Accepts statements with or without a result set. A string may hold several statements: libpq
// stops at the first that fails and returns its error, so the pair of DELETEs below needs only one
// check.
bool sql(PGconn *c, const char *statement)
{
    kest::PgResult r(PQexec(c, statement));
    auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        fprintf(stderr, "bench_db: %s: %s\n", statement, PQerrorMessage(c));
        return false;
    }
    return true;
}

} // namespace

int main(int, char **)
{
    // Comes before the script is run, because child processes inherit the CPU mask.
    kb::pin_to_one_cpu();
    kb::Root root("db");
    chmod(root.path.c_str(), 0755); // the database server runs as its own account
    std::string script = std::string(KEST_SOURCE_DIR) + "/scripts/gateway-db";
    std::string quiet = " >" + (root / "tmp/gateway-db.out") + " 2>&1";
    if (system((script + " start " + root.path + quiet).c_str()) != 0) {
        fprintf(stderr,
                "bench_db: scripts/gateway-db could not start a database (see its output)\n");
        return 1;
    }
    kestUTIL_LoadConfig();
    // Stops the database on each return from main below this point. Being declared after root, it
    // is destroyed first, so the database is told to stop before root goes.
    struct Stop {
        std::string cmd;
        ~Stop() { (void)!system(cmd.c_str()); }
    } stop{script + " stop " + root.path + quiet};

    {
        // The inner scope ends this connection before anything is timed. The chain runs in order
        // and stops at the first failure. VLANs wrap around: i = 3999 gives 4000, i = 4000 gives 1
        // and i = 9999 gives 2000, so none reaches 4095. Each VACUUM is sent alone because
        // PostgreSQL refuses it inside a transaction, which several statements in one string would
        // form.
        kest::PgConn c(kestDB_connect(1, Config->dbName, Config->dbUser, Config->dbPassword));
        // 9,999 mappings of VLANs 1..4000 and one of VLAN 4095 at the end, which a lookup
        // of VLAN 4095 reaches only after the whole array; as many concentrators.
        if (!c || PQstatus(c.get()) != CONNECTION_OK ||
            !sql(c.get(), "DELETE FROM port_switch_map; DELETE FROM auth_concentrator") ||
            !sql(c.get(),
                 "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) SELECT (i % 4000) + 1, i "
                 "FROM generate_series(1, 9999) i ORDER BY i") ||
            !sql(c.get(),
                 "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (4095, 77)") ||
            !sql(c.get(),
                 "INSERT INTO auth_concentrator (auth_concentrator_mac, auth_concentrator_ip, "
                 "auth_concentrator_service_location) SELECT '02:00:00:' || to_char(i / 65536, "
                 "'FM00') || ':' "
                 "|| to_char(i / 256 % 256, 'FM00') || ':' || to_char(i % 256, 'FM00'), '10.1.' || "
                 "(i / 256) "
                 "|| '.' || (i % 256), i FROM generate_series(1, 10000) i ORDER BY i") ||
            !sql(c.get(), "INSERT INTO port_switch_map (psm_auth_concentrator_service_location_id, "
                          "psm_port_id) "
                          "SELECT i, i % 60000 FROM generate_series(1, 10000) i ORDER BY i") ||
            !sql(c.get(), "VACUUM ANALYZE port_switch_map") ||
            !sql(c.get(), "VACUUM ANALYZE auth_concentrator"))
            return 1;
    }

    // Warm both sides (server caches, the library chain), then alternate them.
    bare_query();
    update_vlan_port_mapping_cache(0);
    std::vector<double> bare, rebuild;
    for (int i = 0; i < ROUNDS; ++i) {
        // One round per call yields single samples, so slow drift of the machine falls on both
        // lists alike; the medians are taken after the loop.
        bare.push_back(median_us(1, bare_query));
        rebuild.push_back(median_us(1, [] { update_vlan_port_mapping_cache(0); }));
    }
    std::sort(bare.begin(), bare.end());
    std::sort(rebuild.begin(), rebuild.end());
    double b = bare[bare.size() / 2], r = rebuild[rebuild.size() / 2];
    // By now the cache has been rebuilt 42 times. An exact match shows that a rebuild replaces the
    // old entries instead of adding to them, and that the concentrator rows in the same table
    // stayed out.
    if (kest::ports::vlan_cache().size() != MAPPINGS) {
        fprintf(stderr, "bench_db: the cache holds %zu mappings, not %d\n",
                kest::ports::vlan_cache().size(), MAPPINGS);
        return 1;
    }
    char detail[200];
    snprintf(detail, sizeof detail, "rebuild %.0f us, bare connect+query+fetch %.0f us", r, b);
    kb::row("VLAN cache rebuild, 10,000 mappings / bare query", r / b, "<= 1.5", detail);

    // The lookup that scans every entry, beside the plainest scan of the same array.
    std::span<const kest::VlanPortMapping> cache = kest::ports::vlan_cache();
    constexpr int LOOKUPS = 2000;
    // Volatile, so the compiler must carry out each addition and cannot drop the loops whose
    // results are otherwise unused.
    volatile unsigned int sink = 0;
    // A round times 2,000 lookups together, which makes the cost of reading the clock negligible;
    // dividing the median by LOOKUPS gives the time of one.
    double lookup = median_us(ROUNDS,
                              [&] {
                                  for (int i = 0; i < LOOKUPS; ++i) {
                                      unsigned int port = 0;
                                      if (kest_get_port_for_vlan(&port, 4095, 0) == 0)
                                          sink = sink + port;
                                  }
                              }) /
                    LOOKUPS;
    double scan = median_us(ROUNDS,
                            [&] {
                                for (int i = 0; i < LOOKUPS; ++i) {
                                    // The masked value is 0 whatever sink holds, so want stays
                                    // 4095.
                                    uint16_t want = static_cast<uint16_t>(
                                        4095 - (sink & 0)); // read each time, as a lookup would
                                    for (const kest::VlanPortMapping &m : cache)
                                        if (m.vlan == want) {
                                            sink = sink + m.port;
                                            break;
                                        }
                                }
                            }) /
                  LOOKUPS;
    snprintf(detail, sizeof detail,
             "lookup %.2f us, bare scan %.2f us (whole array, last entry found)", lookup, scan);
    kb::row("VLAN cache lookup in 10,000 / bare linear scan", lookup / scan, "print", detail);

    update_auth_port_mapping_cache(0);
    // Taken after the rebuild, since a span only points at the entries and would not follow an
    // array that was reallocated.
    std::span<const kest::AuthPortMapping> auth = kest::ports::auth_cache();
    if (auth.size() != MAPPINGS) {
        fprintf(stderr, "bench_db: the concentrator cache holds %zu mappings\n", auth.size());
        return 1;
    }
    // The generated IPs are all different, so a scan for the last one passes every other entry
    // first.
    const std::string lastIp = auth.back().ip;
    lookup = median_us(ROUNDS,
                       [&] {
                           // A tenth of the VLAN count, 200 per round, as string comparisons cost
                           // more than integer ones. The divisor after the call must use the same
                           // count.
                           for (int i = 0; i < LOOKUPS / 10; ++i) {
                               unsigned int port = 0;
                               if (kest_get_port_for_auth_concentrator(&port, "00:00:00:00:00:00",
                                                                       lastIp.c_str(), 0) == 0)
                                   sink = sink + port;
                           }
                       }) /
             (LOOKUPS / 10);
    scan = median_us(ROUNDS,
                     [&] {
                         for (int i = 0; i < LOOKUPS / 10; ++i)
                             for (const kest::AuthPortMapping &m : auth)
                                 if (strcasecmp(m.ip, lastIp.c_str()) == 0) {
                                     sink = sink + m.port;
                                     break;
                                 }
                     }) /
           (LOOKUPS / 10);
    snprintf(detail, sizeof detail, "lookup %.2f us, bare scan %.2f us (by IP, last entry found)",
             lookup, scan);
    kb::row("Concentrator cache lookup in 10,000 / bare scan", lookup / scan, "print", detail);
    return 0;
}
