// Benchmarks of the scheduler's two runs over a property of 10,000 sessions, each against
// a floor that makes the same driver round trips (bare libkest requests) and the same
// database round trips (the same statements, bare libpq) in the same run, on the same CPU:
//   a debit run: 10,000 logged-in access-code clients in use, each charged a minute
//     (two driver lookups and one charge with its run's record per session, committed a
//     hundred at a time);
//   a per-byte run: 10,000 sessions whose counters grew, each getting its totals and a
//     traffic row (one driver lookup; begin, insert, update, commit per session).
#include "bench/support/bench.h"
#include "platform/kest/kest.h"
#include "tests/scheduler/scheduler_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace schedtest;

constexpr int kSessions = 10000;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs one statement on the shared connection with text parameters; a null pointer in params is
// sent as SQL NULL. The caller owns the result and must clear it, which passing it to ok does.
PGresult *exec(const char *text, std::initializer_list<const char *> params)
{
    std::vector<const char *> v(params);
    return PQexecParams(dbconn.get(), text, static_cast<int>(v.size()), nullptr, v.data(), nullptr,
                        nullptr, 0);
}

// Consumes the result: it is cleared here whatever its status, so a caller must not touch it
// afterwards. Only the status counts, not the number of rows changed; an update that matches no
// row still passes as PGRES_COMMAND_OK.
bool ok(PGresult *r, ExecStatusType want)
{
    bool good = r && PQresultStatus(r) == want;
    PQclear(r);
    return good;
}

// The debit run's round trips without the scheduler: the query, then per row the flags
// and the entry by the assigned IP and the charge.
double debit_floor(const char *nowText, int64_t runTime)
{
    std::string run = std::to_string(runTime);
    auto t = Clock::now();
    char query[1024];
    snprintf(query, sizeof query,
             "SELECT ses.ses_seq_no, ses.ses_mac, ses.ses_assigned_ip, ses.ses_access_code, "
             "acc.acc_remaining_minutes, "
             "ses.ses_curr_auth_conc_seq_no FROM session_info ses, access_codes acc WHERE "
             "ses.ses_access_code = "
             "acc.acc_access_code AND ses.ses_pay_no = 8 AND ses.ses_reg_expire_dt >= '%s'",
             nowText);
    PGresult *res = exec(query, {});
    int rows = PQntuples(res);
    int charged = 0;
    for (int i = 0; i < rows; ++i) {
        // The charges committed a hundred at a time, as the run commits them.
        if (i % 100 == 0)
            ok(PQexec(dbconn.get(), "BEGIN"), PGRES_COMMAND_OK);
        KestRegStr rec{};
        rec.assignedIP = kestUTIL_inet_addr(PQgetvalue(res, i, 2));
        kestExecIoctlRegStr(KEST_CMD_GET_BY_AIP, &rec);
        KestRegStr entry{};
        entry.assignedIP = rec.assignedIP;
        kestExecIoctlRegStr(KEST_CMD_GET_REGISTRATION_ENTRY, &entry);
        // The insert returns a row only when no conflicting charge exists, and the update needs
        // that row, so the record and the minute go together in one round trip.
        charged += ok(
            exec("with run as (insert into debit_charge (dch_gateway, dch_ses_seq_no, "
                 "dch_run_time, dch_minutes) values ($2, $3, $4, 1) on conflict do nothing "
                 "returning 1) update access_codes set acc_remaining_minutes = "
                 "acc_remaining_minutes - 1 where acc_access_code = $1 and acc_remaining_minutes "
                 "> 0 and exists (select 1 from run)",
                 {PQgetvalue(res, i, 3), nullptr, PQgetvalue(res, i, 0), run.c_str()}),
            PGRES_COMMAND_OK);
        // The second condition closes a short last batch: with 250 rows, commits come after rows
        // 99, 199 and 249. With 10,000 rows the last index, 9,999, meets both conditions and still
        // commits once.
        if (i % 100 == 99 || i == rows - 1)
            ok(PQexec(dbconn.get(), "COMMIT"), PGRES_COMMAND_OK);
    }
    PQclear(res);
    if (charged != kSessions)
        fprintf(stderr, "bench_scheduler: the debit floor charged %d sessions\n", charged);
    return seconds_since(t);
}

double per_byte_floor(const char *nowText, const char *lastText, long startMinutes,
                      int64_t sampleTime)
{
    std::string when = std::to_string(sampleTime);
    auto t = Clock::now();
    char query[1024];
    // The window takes sessions still valid at nowText and those that ran out between lastText and
    // nowText. The outer join keeps sessions that have no user_status row.
    snprintf(query, sizeof query,
             "SELECT ses.ses_seq_no, ses.ses_mac, usr.usr_ses_seq_no, usr.usr_bytes_in, "
             "usr.usr_bytes_out FROM "
             "session_info ses LEFT OUTER JOIN user_status usr ON (ses.ses_seq_no = "
             "usr.usr_ses_seq_no) WHERE "
             "((ses.ses_reg_expire_dt >= '%s') OR  (ses.ses_reg_expire_dt < '%s' AND "
             "ses.ses_reg_expire_dt >= '%s')) "
             "AND (ses.ses_curr_auth_conc_seq_no <= 0 OR ses.ses_curr_auth_conc_seq_no IS NULL);",
             nowText, nowText, lastText);
    PGresult *res = exec(query, {});
    int rows = PQntuples(res);
    std::string start = std::to_string(startMinutes);
    int written = 0;
    for (int i = 0; i < rows; ++i) {
        KestRegStr rec{};
        mtob(PQgetvalue(res, i, 1), rec.mac);
        kestExecIoctlRegStr(KEST_CMD_GET_BYTE_COUNTS, &rec);
        std::string in = std::to_string(rec.bytesIn), out = std::to_string(rec.bytesOut);
        // The traffic row gets the growth since the stored totals, while USER_STATUS gets the new
        // totals themselves. For session 1, with stored totals at 0, that is 1,000,001 - 0 bytes
        // in and 1,001 - 0 out.
        std::string incIn = std::to_string(rec.bytesIn - s_atoull(PQgetvalue(res, i, 3)));
        std::string incOut = std::to_string(rec.bytesOut - s_atoull(PQgetvalue(res, i, 4)));
        std::string vlan = std::to_string(rec.vlan);
        const char *seq = PQgetvalue(res, i, 0);
        // Each step runs only if the one before succeeded, so a session counts only after its
        // COMMIT. The chain matters because PostgreSQL answers COMMIT in a failed transaction with
        // a rollback that still reports PGRES_COMMAND_OK. The insert expects PGRES_TUPLES_OK
        // because of its RETURNING clause.
        bool good =
            ok(PQexec(dbconn.get(), "BEGIN"), PGRES_COMMAND_OK) &&
            ok(exec("insert into SESSION_TRAFFIC (str_seq_no, str_ses_seq_no, str_start_time, "
                    "str_no_bytes_in, str_no_bytes_out, str_posted_flag, str_created_dt, "
                    "str_vlan_id, str_gateway, str_sample_time) values "
                    "(nextval('str_seq'), $1, $2, $3, $4, 0, 'now()', $5, $6, $7) on conflict do "
                    "nothing returning str_seq_no",
                    {seq, start.c_str(), incIn.c_str(), incOut.c_str(), vlan.c_str(), nullptr,
                     when.c_str()}),
               PGRES_TUPLES_OK) &&
            ok(exec("update USER_STATUS set usr_bytes_in=$1, usr_bytes_out=$2 where "
                    "usr_ses_seq_no=$3",
                    {in.c_str(), out.c_str(), seq}),
               PGRES_COMMAND_OK) &&
            ok(PQexec(dbconn.get(), "COMMIT"), PGRES_COMMAND_OK);
        written += good;
    }
    PQclear(res);
    if (written != kSessions)
        fprintf(stderr, "bench_scheduler: the per-byte floor wrote %d sessions\n", written);
    return seconds_since(t);
}

} // namespace

// Wrong charge or row counts are reported on stderr but do not stop the run or change the exit
// code; 1 is returned only when the database cannot be started or reached.
int main()
{
    kb::pin_to_one_cpu();
    kt::Sandbox sb;
    unsetenv("KEST_LOG_FILE"); // syslog only, as on a gateway
    kt::PgCluster pg(sb);
    if (!pg.available()) {
        fprintf(stderr, "bench_scheduler: %s\n", pg.error.c_str());
        return 1;
    }
    int64_t T = kest::wall_seconds();
    std::vector<KestRegStr> clients;
    // Counts from 1 like generate_series below, because driver entry n and database row g = n must
    // carry the same MAC and address for the lookups to hit. For 300, the SQL builds
    // 02:00:00:00:01:2c and 10.1.1.44.
    for (int n = 1; n <= kSessions; ++n) {
        KestRegStr e = client(n, kLoggedIn | kRegistered, T + 86400 * 365); // in use throughout
        e.bytesIn = 1000000 + n;
        e.bytesOut = 1000 + n;
        e.vlan = static_cast<uint16_t>(n % 4000);
        clients.push_back(e);
    }
    kt::write_file(sb.path("/tmp/state.kst"), state_stream(clients));
    kt::Server regd = kt::start_kesregd(sb, {"--load", sb.path("/tmp/state.kst")});
    std::string exp = lit(time_text(T + 86400));
    // Each code starts with 100,000,000 minutes and loses at most six in the whole benchmark, so
    // none runs out and the minutes charged can be computed from what is missing.
    pg.psql(
        "INSERT INTO access_codes SELECT 'BENCH-CODE-' || lpad(g::text, 6, '0'), 100000000 FROM "
        "generate_series(1, " +
        std::to_string(kSessions) +
        ") g;"
        "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, "
        "ses_pay_no, "
        "ses_reg_type, ses_reg_expire_dt, ses_orig_expire_dt) SELECT g, '02:00:00:00:' || "
        "lpad(to_hex(g / 256), "
        "2, '0') || ':' || lpad(to_hex(g % 256), 2, '0'), '10.1.' || (g / 256) || '.' || (g % "
        "256), "
        "'BENCH-CODE-' || lpad(g::text, 6, '0'), 8, 'R4', " +
        exp + ", " + exp + " FROM generate_series(1, " + std::to_string(kSessions) +
        ") g;"
        "INSERT INTO user_status (usr_ses_seq_no, usr_bytes_in, usr_bytes_out) SELECT g, 0, 0 FROM "
        "generate_series(1, " +
        std::to_string(kSessions) + ") g");
    // VACUUM cannot run inside a transaction block, so it gets a call of its own; ANALYZE gives
    // the planner statistics for the freshly filled tables before timing starts.
    pg.psql("VACUUM ANALYZE");
    dbconn = connect_db();
    if (!dbconn) {
        fprintf(stderr, "bench_scheduler: cannot connect to the bench database\n");
        return 1;
    }
    g_ScheduleDebug = 0;
    g_TrackAllUsage = 1;
    g_DebitCodeTimeout = 10;
    char nowText[25], lastText[25];
    kest::sched::time_text(T, nowText);
    kest::sched::time_text(T - 300, lastText);

    // Each side keeps its fastest round, since interference only adds time; 1e9 seconds is a start
    // value that the first round replaces.
    double debit = 1e9, debitFloor = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        auto t = Clock::now();
        // Each run its own time: a run of the same time would find its charges made.
        process_debit_minute_clients(T + 120 * r, nowText, T - 60);
        debit = std::min(debit, seconds_since(t));
        // The floor's run times fall between the scheduler's: the rounds use T and T + 60, T + 120
        // and T + 180, T + 240 and T + 300. No time repeats, so each run finds charges to make.
        debitFloor = std::min(debitFloor, debit_floor(nowText, T + 120 * r + 60));
    }
    long charged =
        std::stol(pg.psql("SELECT sum(100000000 - acc_remaining_minutes) FROM access_codes"));
    if (charged != 2L * kRounds * kSessions)
        fprintf(stderr, "bench_scheduler: %ld minutes charged, expected %d\n", charged,
                2 * kRounds * kSessions);

    double perByte = 1e9, perByteFloor = 1e9;
    // Before each run the stored totals go back to 0 and the traffic rows away, so every
    // session has an increase to write.
    auto reset = [&] {
        PQclear(PQexec(dbconn.get(), "UPDATE user_status SET usr_bytes_in = 0, usr_bytes_out = 0"));
        PQclear(PQexec(dbconn.get(), "TRUNCATE session_traffic"));
    };
    for (int r = 0; r < kRounds; ++r) {
        reset();
        auto t = Clock::now();
        process_per_byte_clients(T, nowText, lastText, T - 300);
        perByte = std::min(perByte, seconds_since(t));
        long rows = std::stol(pg.psql("SELECT count(*) FROM session_traffic"));
        if (rows != kSessions)
            fprintf(stderr, "bench_scheduler: the per-byte run wrote %ld traffic rows\n", rows);
        // The scheduler has just stored the current totals, so without a second reset the floor
        // would compute increases of 0 and do different work.
        reset();
        perByteFloor = std::min(perByteFloor, per_byte_floor(nowText, lastText, (T - 300) / 60, T));
    }
    // dbconn is not a local of main, so it is released here, while the cluster it connects to
    // still exists; pg is destroyed when main returns.
    dbconn.reset();

    char detail[256];
    snprintf(
        detail, sizeof detail,
        "run %.0f ms (period 60 s), floor %.0f ms: 2 driver + 1 database round trips a session",
        debit * 1e3, debitFloor * 1e3);
    kb::row("scheduler debit run, 10,000 access-code sessions", debit / debitFloor, "<=1.3",
            detail);
    snprintf(
        detail, sizeof detail,
        "run %.0f ms (period 300 s), floor %.0f ms: 1 driver + 4 database round trips a session",
        perByte * 1e3, perByteFloor * 1e3);
    kb::row("scheduler per-byte run, 10,000 sessions", perByte / perByteFloor, "<=1.3", detail);
    return 0;
}
