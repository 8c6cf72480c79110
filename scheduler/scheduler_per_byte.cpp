// The per-byte run: every session valid since the previous run gets the driver's byte
// counters of its client as its running totals in USER_STATUS, and the increase since
// the previous totals as one SESSION_TRAFFIC row stamped with the start of the interval.
#include "scheduler/scheduler.h"

#include "daemon_conf/daemon_conf.h"
#include "driver/driver.h"
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"

#include <cstring>
#include <span>
#include <string>

namespace {

// Meters client traffic by difference: the driver reports running byte counters, USER_STATUS keeps
// the reading of the last recorded run, and the gap between the two becomes a SESSION_TRAFFIC row.
// process_per_byte_clients drives the run, fetching its sessions with one SELECT and handling them
// one by one through the three statement functions above it. Each database step first formats its
// statement with sql_format and then calls sql_run, which gets a log label and the parameters but
// no statement, so the two calls must stay paired and in that order. The statement functions open
// no transaction themselves; the driving loop does that around them.
constexpr size_t kMacMax = 17;

// A session counts when it expires now or later, or expired since the previous run: from
// the second of that run on, as a session logged out by a debit run at the wake-up after
// it gets the time of that run as its expiry, and its last minute's bytes are counted
// only now (counting a session once more never counts a byte twice: a run records the
// increase over the stored totals).
// Every session not behind an authentication concentrator.
const char *const kAllSessionsQuery =
    "SELECT ses.ses_seq_no, ses.ses_mac, usr.usr_ses_seq_no, usr.usr_bytes_in, usr.usr_bytes_out "
    "FROM session_info "
    "ses LEFT OUTER JOIN user_status usr ON (ses.ses_seq_no = usr.usr_ses_seq_no) WHERE "
    "((ses.ses_reg_expire_dt >= "
    "'%s') OR  (ses.ses_reg_expire_dt < '%s' AND ses.ses_reg_expire_dt >= '%s')) AND "
    "(ses.ses_curr_auth_conc_seq_no "
    "<= 0 OR ses.ses_curr_auth_conc_seq_no IS NULL)%s;";
// Sessions of registration type R4 only.
const char *const kR4SessionsQuery = "SELECT ses.ses_seq_no, ses.ses_mac, usr.usr_ses_seq_no, "
                                     "usr.usr_bytes_in, usr.usr_bytes_out FROM session_info "
                                     "ses LEFT OUTER JOIN user_status usr ON (ses.ses_seq_no = "
                                     "usr.usr_ses_seq_no) WHERE (ses.ses_reg_type = 'R4' AND "
                                     "((ses.ses_reg_expire_dt >= '%s') OR  (ses.ses_reg_expire_dt "
                                     "< '%s' AND ses.ses_reg_expire_dt >= '%s')))%s;";
// With a GATEWAY_ID, only this gateway's sessions (the debit run's rule).
const char *const kOwnSessions = " AND ses.ses_gateway = $1";

// Reads a byte total from a result cell, with null as 0. The outer join yields nulls for a session
// without a USER_STATUS row, so its first reading counts in full as an increase.
uint64_t column_u64(PGresult *res, int row, int col)
{
    return PQgetisnull(res, row, col) ? 0 : s_atoull(PQgetvalue(res, row, col));
}

} // namespace

// Creates the session's first totals row and returns 1, or 0 when formatting or running the
// statement fails. The caller turns that 0 into a rollback.
int insert_user_status_bytes(int sesSeqNo, uint64_t bytesIn, uint64_t bytesOut)
{
    // The parameters are built from c_str() pointers, so these strings are named locals that
    // outlive the sql_run call.
    std::string s = std::to_string(sesSeqNo), in = std::to_string(bytesIn),
                out = std::to_string(bytesOut);
    if (!kest::sched::sql_format(
            "insert into USER_STATUS (usr_seq_no, usr_ses_seq_no, usr_bytes_in, usr_bytes_out, "
            "usr_created_dt)values (nextval('usr_seq'),$1, $2, $3, 'now()')"))
        return 0;
    kest::sched::SqlParam p[] = {{s.c_str()}, {in.c_str()}, {out.c_str()}};
    if (kest::sched::sql_run("SCHEDULER: insert_user_status_bytes running sql ", p))
        return 1;
    kest::sched::log("SCHEDULER: insert_user_status_bytes Cannot INSERT: %s", sql_query);
    return 0;
}

// Overwrites the stored totals with the new reading rather than adding to them, since the driver's
// counters are already cumulative.
int update_user_status_bytes(int sesSeqNo, uint64_t bytesIn, uint64_t bytesOut)
{
    std::string s = std::to_string(sesSeqNo), in = std::to_string(bytesIn),
                out = std::to_string(bytesOut);
    if (!kest::sched::sql_format(
            "update USER_STATUS set usr_bytes_in=$1, usr_bytes_out=$2 where usr_ses_seq_no=$3"))
        return 0;
    // The order follows the placeholders: here the session number is $3 and comes last, while in
    // the insert it is $1.
    kest::sched::SqlParam p[] = {{in.c_str()}, {out.c_str()}, {s.c_str()}};
    if (kest::sched::sql_run("SCHEDULER: update_user_status_bytes running sql ", p))
        return 1;
    kest::sched::log("SCHEDULER: update_user_status Cannot execute update: %s", sql_query);
    return 0;
}

int insert_session_traffic(int sesSeqNo, long startTime, uint64_t bytesIn, uint64_t bytesOut,
                           unsigned vlan, int64_t sampleTime)
{
    kest::sched::debug("SCHEDULER: enter insert_session_traffic ses_seq=%d, in=%llu, out=%llu",
                       sesSeqNo, static_cast<unsigned long long>(bytesIn),
                       static_cast<unsigned long long>(bytesOut));
    std::string s = std::to_string(sesSeqNo), t = std::to_string(startTime),
                in = std::to_string(bytesIn), out = std::to_string(bytesOut),
                v = std::to_string(vlan), when = std::to_string(sampleTime);
    if (!kest::sched::sql_format("insert into SESSION_TRAFFIC (str_seq_no, str_ses_seq_no, "
                                 "str_start_time, str_no_bytes_in, "
                                 "str_no_bytes_out, str_posted_flag, str_created_dt, str_vlan_id, "
                                 "str_gateway, str_sample_time) "
                                 "values (nextval('str_seq'), "
                                 "$1, $2, $3, $4, 0, 'now()', $5, $6, $7) on conflict do nothing "
                                 "returning str_seq_no"))
        return 0;
    kest::sched::SqlParam p[] = {{s.c_str()},   {t.c_str()}, {in.c_str()},
                                 {out.c_str()}, {v.c_str()}, {kest::sched::gateway()},
                                 {when.c_str()}};
    PGresult *raw = nullptr;
    if (kest::sched::sql_run("SCHEDULER: insert_session_traffic running sql ", p, true, &raw)) {
        kest::PgResult r(raw);
        return PQntuples(r.get()) == 1 ? 1 : 2;
    }
    kest::sched::log("insert_session_traffic: insert failed '%s'", sql_query);
    return 0;
}

namespace {

// The totals of a session and the traffic row of their increase, one transaction. The
// traffic row goes first: when an earlier try of this run made it (its commit not
// seen), the totals were made with it and nothing more is written.
bool record_sample(int sesSeqNo, bool hasStatus, uint64_t rdIn, uint64_t rdOut, uint64_t incIn,
                   uint64_t incOut, long startTime, unsigned vlan, int64_t sampleTime)
{
    if (!kest::sched::sql_begin())
        return false;
    kest::sched::debug("SCHEDULER: process_per_byte_clients per_byte insert_session_traffic "
                       "ses_seq=%d, in=%llu, out=%llu, vlan=%u",
                       sesSeqNo, static_cast<unsigned long long>(incIn),
                       static_cast<unsigned long long>(incOut), vlan);
    int traffic = insert_session_traffic(sesSeqNo, startTime, incIn, incOut, vlan, sampleTime);
    if (traffic == 2) {
        kest::sched::sql_rollback();
        return true;
    }
    bool ok = traffic == 1;
    if (ok && hasStatus) {
        kest::sched::debug("SCHEDULER: process_per_byte_clients per_byte update_user_status_bytes "
                           "ses_seq=%d,in=%llu, out=%llu",
                           sesSeqNo, static_cast<unsigned long long>(rdIn),
                           static_cast<unsigned long long>(rdOut));
        ok = update_user_status_bytes(sesSeqNo, rdIn, rdOut);
    } else if (ok) {
        kest::sched::debug("SCHEDULER: process_per_byte_clients per_byte insert_user_status_bytes "
                           "ses_seq=%d,in=%llu, out=%llu",
                           sesSeqNo, static_cast<unsigned long long>(rdIn),
                           static_cast<unsigned long long>(rdOut));
        ok = insert_user_status_bytes(sesSeqNo, rdIn, rdOut);
    }
    if (ok && kest::sched::sql_commit())
        return true;
    kest::sched::sql_rollback();
    return false;
}

} // namespace

int process_per_byte_clients(int64_t sampleTime, const char *nowText, const char *lastRunText,
                             int64_t lastPerByteRun)
{
    kest::sched::debug("SCHEDULER: process_per_byte_clients per_byte this is track all usage [%d]",
                       g_TrackAllUsage);
    bool all = g_TrackAllUsage > 0;
    const char *gateway = kest::sched::gateway();
    if (!kest::sched::sql_format(all ? kAllSessionsQuery : kR4SessionsQuery, nowText, nowText,
                                 lastRunText, gateway ? kOwnSessions : ""))
        return 0;
    kest::sched::SqlParam own[] = {{gateway}};
    std::span<const kest::sched::SqlParam> params(own, gateway ? 1 : 0);
    PGresult *raw = nullptr;
    bool queried = false;
    do {
        queried =
            kest::sched::sql_run(all ? "SCHEDULER: process_per_byte_clients per_byte a query="
                                     : "SCHEDULER: process_per_byte_clients per_byte b query=",
                                 params, true, &raw);
    } while (!queried && kest::sched::again());
    if (!queried) {
        kest::sched::log("SCHEDULER: process_per_byte_clients Cannot execute the SELECT to the DB");
        return 0;
    }
    kest::PgResult res(raw);
    int rows = PQntuples(res.get());
    long startTime = 0;
    if (rows > 0)
        startTime = GetTimeInMinutes(static_cast<long>(lastPerByteRun));

    for (int i = 0; i < rows; ++i) {
        if (kest::sched::ending()) {
            kest::sched::log("SCHEDULER process_per_byte_clients: told to end; the run stops after "
                             "%d of %d rows",
                             i, rows);
            break;
        }
        int sesSeqNo = 0;
        if (!kest::sched::parse_int(PQgetvalue(res.get(), i, 0), &sesSeqNo)) {
            kest::sched::log(
                "SCHEDULER: process_per_byte_clients per_byte row %d: the session number is not a "
                "number, row skipped",
                i);
            continue;
        }
        const char *mac = PQgetvalue(res.get(), i, 1);
        if (strlen(mac) > kMacMax) {
            kest::sched::log("SCHEDULER: process_per_byte_clients per_byte ses_seq=%d: the MAC of "
                             "%zu characters is "
                             "longer than %zu, row skipped",
                             sesSeqNo, strlen(mac), kMacMax);
            continue;
        }
        // The join's key says whether the session has its totals row; a row whose
        // totals are empty is updated, not joined by a second one.
        bool hasStatus = !PQgetisnull(res.get(), i, 2);
        uint64_t usIn = column_u64(res.get(), i, 3), usOut = column_u64(res.get(), i, 4);
        uint64_t rdIn = 0, rdOut = 0;
        unsigned vlan = 0;
        if (kestGetBytes(mac, &rdIn, &rdOut, &vlan) != 1)
            rdIn = rdOut = vlan = 0;
        kest::sched::debug(
            "SCHEDULER: process_per_byte_clients per_byte ses_seq=%d, mac=%s, RD bytes in=%llu, RD "
            "bytes out=%llu, US bytes in=%llu, US bytes out=%llu, VLAN=%u",
            sesSeqNo, mac, static_cast<unsigned long long>(rdIn),
            static_cast<unsigned long long>(rdOut), static_cast<unsigned long long>(usIn),
            static_cast<unsigned long long>(usOut), vlan);
        if (rdIn == 0 && rdOut == 0) {
            kest::sched::debug(
                "SCHEDULER: process_per_byte_clients per_byte mac=%s, zero bytes, skipping", mac);
            continue;
        }

        uint64_t incIn = rdIn > usIn ? rdIn - usIn : 0;
        uint64_t incOut = rdOut > usOut ? rdOut - usOut : 0;
        if (usIn > rdIn)
            kest::sched::debug("SCHEDULER: process_per_byte_clients per_byte in rd bytes[%llu] < "
                               "in user bytes[%llu] "
                               "for ses_seq[%d]",
                               static_cast<unsigned long long>(rdIn),
                               static_cast<unsigned long long>(usIn), sesSeqNo);
        if (usOut > rdOut)
            kest::sched::debug(
                "SCHEDULER: process_per_byte_clients per_byte out rd bytes[%llu] < out user "
                "bytes[%llu] for ses_seq[%d]",
                static_cast<unsigned long long>(rdOut), static_cast<unsigned long long>(usOut),
                sesSeqNo);
        bool traffic = incIn != 0 || incOut != 0;

        if (!traffic) {
            // New totals alone (counters below the stored ones): written again, the same.
            bool ok = false;
            do {
                ok = hasStatus ? update_user_status_bytes(sesSeqNo, rdIn, rdOut)
                               : insert_user_status_bytes(sesSeqNo, rdIn, rdOut);
            } while (!ok && kest::sched::again());
            continue;
        }
        // The new totals and the increase they imply stand or fall together: totals
        // without their traffic row would lose the bytes, a traffic row without its
        // totals would count them again at the next run.
        bool ok = false;
        do {
            ok = record_sample(sesSeqNo, hasStatus, rdIn, rdOut, incIn, incOut, startTime, vlan,
                               sampleTime);
        } while (!ok && kest::sched::again());
        if (!ok)
            kest::sched::log("SCHEDULER: process_per_byte_clients per_byte ses_seq=%d: its traffic "
                             "was not recorded; the next run records it",
                             sesSeqNo);
    }
    return 1;
}
