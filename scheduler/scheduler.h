// The usage scheduler: the process the daemon forks to account usage in the gateway's
// database "ipbilling". Once a minute it charges the prepaid minutes of access-code
// guests and logs out the idle or exhausted ones; every five minutes, or at once when
// a datagram on its control port asks, it records every guest's traffic.
//
// Files, in the order of this header:
//   scheduler.cpp           scheduler_main, the control port, the database connection,
//                           GetTimeInMinutes, the statement buffer and its runner
//   scheduler_debit.cpp     process_debit_minute_clients and its statements
//   scheduler_per_byte.cpp  process_per_byte_clients and its statements
//
// Every message goes to the system log (kest::log) with the prefix "SCHEDULER"; the
// debug messages, on while SCHEDULE_DEBUG is set in kestrdi.conf, at error priority.
// An access code is a credential: statements carry it as a bound parameter and log
// lines show it masked (kest::sched::mask_access_code).
#pragma once

#include "platform/kestutil/kestdb.h"

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <span>

// ------------------------------------------------------------------ scheduler.cpp

// The body of the scheduler process; the process that called it ends when it returns.
// 0 after an abnormal end: another scheduler of this gateway is alive, the control port
// cannot be had, or the wait on the port fails. A wake-up that cannot reach the database
// is logged and tried again every 5 seconds; the runs that were due run once it answers. 1 when told to end (SIGTERM: the server's end, or the server gone, which the
// daemon turns into SIGTERM): after the statement in progress, logged with the reason.
// SIGTERM is held outside its wait, so that no statement is cut short.
int scheduler_main();

namespace kest::sched {
// True once the scheduler has been told to end (SIGTERM arrived or is waiting): a run
// stops before its next client.
bool ending();

// The lock of this gateway's one scheduler, /var/Kestwerk/kestrdi.scheduler.lock (flock):
// its descriptor, held for the scheduler's life, or -1 (logged) when another living
// scheduler holds it or it cannot be opened.
int lock();
} // namespace kest::sched

// The control port: an IPv4 UDP socket on every local address, port
// kest::scheduler_port() (65206), held alone: no SO_REUSEADDR, so that a second
// scheduler never shares the port and charges beside the first. The socket, or -1 when
// it cannot be made or bound.
int kest_init_scheduler_control_port();

// Receives one datagram (at most 64 bytes) from the control socket. 1 when it is a
// usage-collection request ("KESTRDI COLLECT USAGE STATS" in any case, then an optional
// ": requester") from an address of this gateway, 0 otherwise (nothing to do).
int kest_examine_scheduler_request(int sock);

namespace kest::sched {
// True when the host-order IPv4 address is one of this gateway's own (loopback or an
// address of one of its interfaces): the only senders whose requests count.
bool sender_is_local(uint32_t ip);
} // namespace kest::sched

// The connection of the current wake-up; empty between wake-ups.
extern kest::PgConn dbconn;

// A connection to the gateway database (DB_NAME of kestlib.conf, "ipbilling" by default)
// as DB_USER with DB_PASSWORD, or empty (logged "Cannot connect to database: ..." with
// libpq's reason) when none could be made.
kest::PgConn connect_db();
// Re-opens dbconn when it is no longer working (logged).
void connect_db_status();

// Seconds since the epoch to whole minutes (toward zero): the unit of every time the
// scheduler stores.
long GetTimeInMinutes(long t);

// The one statement buffer: every statement text is formatted into it, bounded.
constexpr size_t KEST_SQL_QUERY_SIZE = 1024;
extern char sql_query[KEST_SQL_QUERY_SIZE];

namespace kest::sched {
// Formats the statement text into sql_query. 1 done; 0 (logged, sql_query emptied)
// when it does not fit.
int sql_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One bound parameter of a statement; a secret one is shown masked in traces.
struct SqlParam {
    const char *value;
    bool secret = false;
};

// Runs sql_query with the parameters (a null value is SQL NULL) on dbconn (after connect_db_status) and keeps the
// result in *result when given. With SCHEDULE_DEBUG on, tracePrefix is logged first,
// followed by the statement and its parameters, secrets masked. 1 when the result is
// PGRES_TUPLES_OK for a query (wantRows) or PGRES_COMMAND_OK for any other statement.
int sql_run(const char *tracePrefix, std::span<const kest::sched::SqlParam> params,
            bool wantRows = false, PGresult **result = nullptr);

// This gateway's GATEWAY_ID (kestlib.conf), or null when it has none: with one, the runs
// account only the sessions the front end marked as this gateway's.
const char *gateway();

// The monotonic time (kest::monotonic_ms) until which the run in progress may reopen a
// lost connection and do again what it cut short; 0 (the default) for no second try.
void set_run_deadline(int64_t monotonicMs);
// After a statement failed: true when it failed because the connection was lost and a
// working connection was had again before the run's deadline (a new primary, when
// kestlib.conf names several hosts), so the caller does its work again; false when the
// failure was of another kind, or no server took the connection in time (logged).
bool again();

// A transaction on dbconn for statements that stand or fall together. While it is
// open, a lost connection is not re-opened under it: the statements fail instead, and
// kest::sched::sql_rollback ends it. 1 done, 0 failed.
int sql_begin();
int sql_commit();
void sql_rollback();
} // namespace kest::sched

// The access code as log lines show it: "****" and its last two characters (only
// "****" for a code shorter than six). Writes into out and returns it.
constexpr size_t KEST_MASKED_CODE_SIZE = 8;
namespace kest::sched {
const char *mask_access_code(const char *code, char (&out)[KEST_MASKED_CODE_SIZE]);

// A time as the statements compare it: local time "%Y-%m-%d %H:%M:%S" into out (25 bytes).
void time_text(int64_t t, char (&out)[25]);

// A whole decimal number in int range (a session sequence number from the database);
// false for a null, empty, non-numeric or out-of-range text.
bool parse_int(const char *text, int *out);

// Logs with the scheduler's priority for its own messages (error), as data.
void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// As kest::sched::log, only while SCHEDULE_DEBUG is on.
void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace kest::sched

// ------------------------------------------------------------ scheduler_debit.cpp

// One debit run at T (now; also the run's identity in debit_charge) with the now text of T and L0, the last debit run: every
// logged-in client of a valid access-code session is charged a minute, or unregistered,
// credited its idle minutes and logged out. 1 when the session query ran, 0 when not.
int process_debit_minute_clients(int64_t now, const char *nowText, int64_t lastDebitRun);

// The statements of a debit run (on dbconn); 1 done, 0 failed (logged).
// Charges a minute of the code for the session in the run at runTime, with the run's
// record in debit_charge, in one statement: a run that charges the session again finds
// its record and charges nothing (1, as done).
int updateDebitCardMinutes(const char *accessCode, int sesSeqNo, int64_t runTime);
// The run's record of the session's logout (-credit minutes) inside the logout's
// transaction: 1 written, 2 the run had written it already (the logout is made), 0 failed.
int record_debit_run(int sesSeqNo, int64_t runTime, int minutes);
// Credits timeout - 1 minutes (none when the timeout is below 2); the credit in minutes
// through *credit, whatever the statement's fate.
int creditDebitCard(const char *accessCode, int timeout, int *credit);
int update_user_status_logout_time(long logoutTime, int sesSeqNo);
int expire_session_info_record(long logoutTime, int sesSeqNo);
int logout_debit_code(const char *accessCode);

// ---------------------------------------------------------- scheduler_per_byte.cpp

// One per-byte run with the now text, the text of P (the last per-byte run) and P:
// every session valid since P gets its driver byte counters as its USER_STATUS totals
// and the increase as one SESSION_TRAFFIC row stamped P, whose identity is the gateway,
// the session and sampleTime, the run's own wall time in milliseconds (two runs asked for
// on the control port can come within one second). 1 when the query ran.
int process_per_byte_clients(int64_t sampleTime, const char *nowText, const char *lastRunText,
                             int64_t lastPerByteRun);

// The statements of a per-byte run (on dbconn); 1 done, 0 failed (logged).
int insert_user_status_bytes(int sesSeqNo, uint64_t bytesIn, uint64_t bytesOut);
int update_user_status_bytes(int sesSeqNo, uint64_t bytesIn, uint64_t bytesOut);
// The traffic row, unless the sample (gateway, session, sampleTime) is there already:
// 1 written, 2 there already (written by an earlier try of the run), 0 failed.
int insert_session_traffic(int sesSeqNo, long startTime, uint64_t bytesIn, uint64_t bytesOut,
                           unsigned vlan, int64_t sampleTime);
