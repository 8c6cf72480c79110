// The debit run: once a minute every logged-in client of a valid access-code session is
// charged a minute of its prepaid time, or, idle or exhausted, unregistered, credited
// the minutes it was charged while idle, and logged out in the database.
#include "scheduler/scheduler.h"

#include "daemon_conf/daemon_conf.h"
#include "driver/driver.h"
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

// Tested against the flag word that kestGetFlagFromAss gives for an address. A session that is
// valid in the database but lacks this bit is passed over without a charge.
constexpr uint32_t kLoggedIn = 0x40000;
constexpr uint32_t kRealIp = 0x2000; // premium registration
constexpr size_t kIpMax = 15, kMacMax = 17, kCodeMax = 20;

const char *const kDebitQuery =
    "SELECT ses.ses_seq_no, ses.ses_mac, ses.ses_assigned_ip, ses.ses_access_code, "
    "acc.acc_remaining_minutes, "
    "ses.ses_curr_auth_conc_seq_no FROM session_info ses, access_codes acc WHERE "
    "ses.ses_access_code = "
    "acc.acc_access_code AND ses.ses_pay_no = 8 AND ses.ses_reg_expire_dt >= '%s'%s";
// With a GATEWAY_ID, only this gateway's sessions: another property hands out the same
// addresses, and its guests are its own to charge.
const char *const kOwnSessions = " AND ses.ses_gateway = $1";

// Copies a column into its buffer. A value longer than the buffer is refused, never
// cut: a cut access code could be another guest's.
bool take(PGresult *res, int row, int col, char *dst, size_t max, const char *what)
{
    // A NULL column is taken as an empty text and accepted; only an overlong value is refused.
    const char *v = PQgetisnull(res, row, col) ? "" : PQgetvalue(res, row, col);
    size_t n = strlen(v);
    if (n > max) {
        kest::sched::log(
            "SCHEDULER process_debit_minute_clients debit: row %d: the %s of %zu characters is "
            "longer than %zu, row skipped",
            row, what, n, max);
        return false;
    }
    memcpy(dst, v, n + 1);
    return true;
}

// The run and record_logout both take the timeout from here, so the credit worked out in one
// matches the credit written by the other.
int timeout_minutes()
{
    return g_DebitCodeTimeout > 0 ? g_DebitCodeTimeout : KEST_DEFAULT_DEBIT_CODE_TIMEOUT;
}

// Runs what the caller has just formatted into sql_query, with the code as $1. It is marked
// secret, so the trace masks it as the failure line does.
int run_code_statement(const char *trace, const char *failure, const char *accessCode)
{
    kest::sched::SqlParam p[] = {{accessCode, true}};
    if (kest::sched::sql_run(trace, p))
        return 1;
    char masked[KEST_MASKED_CODE_SIZE];
    kest::sched::log("%s%s", failure, kest::sched::mask_access_code(accessCode, masked));
    return 0;
}

// The database side of a logout, one transaction: the credit, the logout time, the end
// of the session and the code's logged-out mark are written together or not at all. A
// logout not written is done again at the next run (the client stays logged in to the
// driver's flags), and its credit with it, once.
int record_logout(const char *accessCode, int credit, int64_t lastDebitRun, int sesSeqNo,
                  const char *ip, int64_t runTime)
{
    long logout = static_cast<long>(lastDebitRun - static_cast<int64_t>(credit) * 60);
    do {
        bool ok = kest::sched::sql_begin();
        int recorded = ok ? record_debit_run(sesSeqNo, runTime, -credit) : 0;
        if (recorded == 2) {
            // An earlier try of this run made the logout; its commit was not seen.
            kest::sched::sql_rollback();
            return 1;
        }
        ok = recorded == 1;
        if (ok && credit > 0) {
            int unused = 0;
            ok = creditDebitCard(accessCode, timeout_minutes(), &unused);
        }
        ok = ok && update_user_status_logout_time(GetTimeInMinutes(logout), sesSeqNo);
        ok = ok && expire_session_info_record(logout, sesSeqNo);
        ok = ok && logout_debit_code(accessCode);
        if (ok && kest::sched::sql_commit())
            return 1;
        kest::sched::sql_rollback();
    } while (kest::sched::again());
    kest::sched::log(
        "SCHEDULER process_debit_minute_clients debit: the logout of ip = %s was not recorded; the "
        "next run records it",
        ip);
    return 0;
}

// The minutes a run charges, committed kChargeBatch at a time: with synchronous
// replication every commit waits for the standby, and a commit per guest would hold a
// property of thousands of guests, and every other gateway on the server, for seconds.
constexpr size_t kChargeBatch = 100;

struct Charge {
    std::string code;
    int sesSeqNo;
};

// Charges the minutes in one transaction; when it does not commit (a statement refused,
// the connection lost beyond the run's deadline), each charge on its own, so that one
// refused charge costs no other guest's. A charge its run made already is not made
// again (its record in debit_charge), so nothing is charged twice.
void charge(std::vector<Charge> &charges, int64_t runTime)
{
    if (charges.empty())
        return;
    do {
        bool ok = kest::sched::sql_begin();
        for (size_t i = 0; ok && i < charges.size(); ++i)
            ok = updateDebitCardMinutes(charges[i].code.c_str(), charges[i].sesSeqNo, runTime);
        if (ok && kest::sched::sql_commit()) {
            charges.clear();
            return;
        }
        kest::sched::sql_rollback();
    } while (kest::sched::again());
    for (const Charge &c : charges)
        while (!updateDebitCardMinutes(c.code.c_str(), c.sesSeqNo, runTime) &&
               kest::sched::again()) {
        }
    charges.clear();
}

} // namespace

int updateDebitCardMinutes(const char *accessCode, int sesSeqNo, int64_t runTime)
{
    // The run's record and the charge are one statement: both are made or neither.
    if (!kest::sched::sql_format(
            "with run as (insert into debit_charge (dch_gateway, dch_ses_seq_no, dch_run_time, "
            "dch_minutes) values ($2, $3, $4, 1) on conflict do nothing returning 1) "
            "update access_codes set acc_remaining_minutes = acc_remaining_minutes - 1 where "
            "acc_access_code = $1 and acc_remaining_minutes > 0 and exists (select 1 from run)"))
        return 0;
    std::string s = std::to_string(sesSeqNo), t = std::to_string(runTime);
    kest::sched::SqlParam p[] = {
        {accessCode, true}, {kest::sched::gateway()}, {s.c_str()}, {t.c_str()}};
    if (kest::sched::sql_run("SCHEDULER updateDebitCardMinutes debit: sql_query: ", p))
        return 1;
    char masked[KEST_MASKED_CODE_SIZE];
    kest::sched::log("SCHEDULER updateDebitCardMinutes: failed to update code %s",
                     kest::sched::mask_access_code(accessCode, masked));
    return 0;
}

int record_debit_run(int sesSeqNo, int64_t runTime, int minutes)
{
    if (!kest::sched::sql_format(
            "insert into debit_charge (dch_gateway, dch_ses_seq_no, dch_run_time, dch_minutes) "
            "values ($1, $2, $3, $4) on conflict do nothing returning dch_seq_no"))
        return 0;
    std::string s = std::to_string(sesSeqNo), t = std::to_string(runTime),
                m = std::to_string(minutes);
    kest::sched::SqlParam p[] = {{kest::sched::gateway()}, {s.c_str()}, {t.c_str()}, {m.c_str()}};
    PGresult *raw = nullptr;
    if (!kest::sched::sql_run("SCHEDULER record_debit_run debit: sql_query: ", p, true, &raw)) {
        kest::sched::log("SCHEDULER record_debit_run: cannot record the run for ses_seq=%d",
                         sesSeqNo);
        return 0;
    }
    kest::PgResult r(raw);
    return PQntuples(r.get()) == 1 ? 1 : 2;
}

int creditDebitCard(const char *accessCode, int timeout, int *credit)
{
    *credit = 0;
    if (timeout < 2) {
        kest::sched::debug("SCHEDULER: creditDebitCard debit: timeout very small, no credit");
        return 1;
    }
    *credit = timeout - 1;
    char minutes[16];
    // Parameters are bound as text; 16 bytes hold any 32-bit int with its sign.
    snprintf(minutes, sizeof minutes, "%d", *credit);
    if (!kest::sched::sql_format(
            "update access_codes set acc_remaining_minutes = acc_remaining_minutes + $2 where "
            "acc_access_code = $1"))
        return 0;
    kest::sched::SqlParam p[] = {{accessCode, true}, {minutes}};
    if (kest::sched::sql_run("SCHEDULER: creditDebitCard sql_query: ", p))
        return 1;
    char masked[KEST_MASKED_CODE_SIZE];
    kest::sched::log("creditDebitCard: failed to update code %s",
                     kest::sched::mask_access_code(accessCode, masked));
    return 0;
}

// Expects minutes since the epoch, as GetTimeInMinutes gives them, not seconds.
int update_user_status_logout_time(long logoutTime, int sesSeqNo)
{
    // SqlParam keeps only pointers, so these strings must live until sql_run returns.
    std::string t = std::to_string(logoutTime), s = std::to_string(sesSeqNo);
    if (!kest::sched::sql_format(
            "update USER_STATUS set usr_logout_time=$1, usr_status_flag=0 where usr_ses_seq_no=$2"))
        return 0;
    kest::sched::SqlParam p[] = {{t.c_str()}, {s.c_str()}};
    if (kest::sched::sql_run("SCHEDULER: update_user_status_logout_time running sql ", p))
        return 1;
    kest::sched::log("SCHEDULER: update_user_status_logout_time Cannot execute update");
    return 0;
}

// Expects seconds since the epoch. An expiry before the present also takes the session out of
// kDebitQuery, so later runs no longer see it.
int expire_session_info_record(long logoutTime, int sesSeqNo)
{
    std::string t = std::to_string(logoutTime), s = std::to_string(sesSeqNo);
    if (!kest::sched::sql_format(
            "update session_info set ses_reg_expire_dt = to_timestamp($1), ses_orig_expire_dt = "
            "to_timestamp($1) where ses_seq_no = $2"))
        return 0;
    kest::sched::SqlParam p[] = {{t.c_str()}, {s.c_str()}};
    if (kest::sched::sql_run("SCHEDULER debit: expire_session_info_record ", p))
        return 1;
    kest::sched::log("SCHEDULER debit: expire_session_info_record Cannot execute update");
    return 0;
}

int logout_debit_code(const char *accessCode)
{
    if (!kest::sched::sql_format(
            "update access_codes set acc_has_been_logged_out = true where acc_access_code = $1"))
        return 0;
    return run_code_statement("SCHEDULER logout_debit_code debit: sql_query: ",
                              "SCHEDULER logout_debit_code: failed to update code ", accessCode);
}

int process_debit_minute_clients(int64_t now, const char *nowText, int64_t lastDebitRun)
{
    const char *gateway = kest::sched::gateway();
    if (!kest::sched::sql_format(kDebitQuery, nowText, gateway ? kOwnSessions : ""))
        return 0;
    kest::sched::SqlParam own[] = {{gateway}};
    std::span<const kest::sched::SqlParam> params(own, gateway ? 1 : 0);
    PGresult *raw = nullptr;
    bool queried = false;
    do {
        queried = kest::sched::sql_run(
            "SCHEDULER process_debit_minute_clients debit: sql_query: ", params, true, &raw);
    } while (!queried && kest::sched::again());
    if (!queried) {
        kest::sched::log("SCHEDULER process_debit_minute_clients debit: DB Query failed");
        return 0;
    }
    kest::PgResult res(raw);
    int rows = PQntuples(res.get());
    kest::sched::debug("SCHEDULER process_debit_minute_clients debit rowCount: %d", rows);
    int timeout = timeout_minutes();
    std::vector<Charge> charges;
    charges.reserve(kChargeBatch);

    for (int i = 0; i < rows; ++i) {
        if (kest::sched::ending()) {
            kest::sched::log("SCHEDULER process_debit_minute_clients debit: told to end; the run "
                             "stops after %d of %d rows",
                             i, rows);
            break;
        }
        char ip[kIpMax + 1], mac[kMacMax + 1], code[kCodeMax + 1];
        if (!take(res.get(), i, 2, ip, kIpMax, "assigned IP"))
            continue;
        if (s_atoi(PQgetvalue(res.get(), i, 5)) > 0)
            continue; // behind an authentication concentrator, which accounts for it
        uint32_t flags = 0;
        if (kestGetFlagFromAss(ip, &flags) != 1) {
            kest::sched::log(
                "SCHEDULER process_debit_minute_clients debit: could not get user status (%s)", ip);
            continue;
        }
        kest::sched::debug("SCHEDULER process_debit_minute_clients debit ses_ip = %s, flags = "
                           "0x%x, logged in = 0x%x",
                           ip, flags, flags & kLoggedIn);
        if ((flags & kLoggedIn) == 0)
            continue;

        int sesSeqNo = 0;
        if (!kest::sched::parse_int(PQgetvalue(res.get(), i, 0), &sesSeqNo)) {
            kest::sched::log(
                "SCHEDULER process_debit_minute_clients debit: row %d: the session number is not a "
                "number, row skipped",
                i);
            continue;
        }
        if (!take(res.get(), i, 1, mac, kMacMax, "MAC") ||
            !take(res.get(), i, 3, code, kCodeMax, "access code"))
            continue;
        long minutesLeft = s_atoi(PQgetvalue(res.get(), i, 4));
        char masked[KEST_MASKED_CODE_SIZE];
        kest::sched::debug(
            "SCHEDULER process_debit_minute_clients debit ses_ip = %s, dc = %s, mins left = %ld",
            ip, kest::sched::mask_access_code(code, masked), minutesLeft);

        KestRegStr entry{};
        if (kestGetRegistrationEntry(ip, &entry) != 1) {
            kest::sched::log("debit: Could not get reg entry for ip = %s", ip);
            continue;
        }
        if ((flags & kRealIp) && entry.registered == entry.lastUsed) {
            kest::sched::log("SCHEDULER process_debit_minute_clients debit: Registration time "
                             "equals last used for "
                             "this realip client ip = %s, skipping debit code processing for now",
                             ip);
            continue;
        }
        bool idle = now - entry.lastUsed >= static_cast<int64_t>(timeout) * 60;
        if (!idle && minutesLeft > 0) {
            charges.push_back({code, sesSeqNo});
            if (charges.size() == kChargeBatch)
                charge(charges, now);
            continue;
        }
        // The credit is written with the logout, once the driver has let the client go.
        int credit = 0;
        if (minutesLeft > 0) {
            if (timeout < 2)
                kest::sched::debug(
                    "SCHEDULER: creditDebitCard debit: timeout very small, no credit");
            else
                credit = timeout - 1;
            kest::sched::debug(
                "SCHEDULER process_debit_minute_clients debit: Unregistering idle client ip = %s "
                "mac = %s",
                ip, mac);
        } else {
            kest::sched::debug(
                "SCHEDULER process_debit_minute_clients debit: Unregistering exhausted client ip = "
                "%s mac = %s",
                ip, mac);
        }
        char *macip = ip;
        if (kestUnRegister(&macip, nullptr, nullptr) != 1) {
            kest::sched::log(
                "SCHEDULER process_debit_minute_clients debit: Could not unregister ip = %s", ip);
            continue;
        }
        record_logout(code, credit, lastDebitRun, sesSeqNo, ip, now);
    }
    // What the run found to charge is charged, also when it was told to end.
    charge(charges, now);
    return 1;
}
