// Database connection helpers over libpq (library kestdb; programs that never use the
// database do not link it). Owning wrappers for connections and results. libpq itself is
// loaded by the first call of one of its functions (kestdb_libpq.cpp), so that a process
// maps it only once it reaches the database.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

// A connection to the named database as the account, with host and port from Config.
// Empty or null texts fall back to libpq's own defaults and environment. The values
// travel as connection parameters, never pasted into a connection text, and the
// password is never logged. The first argument is the number of attempts (at least 1),
// KEST_DB_RETRY_PAUSE_SECONDS apart (under the test time scale).
// Returns the handle, which may be in a failed state (check PQstatus), or null when
// libpq could not allocate one.
constexpr int KEST_DB_RETRY_PAUSE_SECONDS = 1;
PGconn *kestDB_connect(int attempts, const char *dbname, const char *user, const char *password);
// Closes the connection; a null handle is fine.
void kestDB_disconnect(PGconn *conn);

namespace kest {
struct PgConnCloser {
    void operator()(PGconn *c) const { kestDB_disconnect(c); }
};
struct PgResultCloser {
    void operator()(PGresult *r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// A working connection to the configured database (DB_NAME, "ipbilling" unless
// kestlib.conf names another) as DB_USER with DB_PASSWORD, in that many attempts
// (kestDB_connect). No working connection: empty, and why in *why as one line (libpq's
// message), for the caller to log in its own words.
PgConn db_connect(std::string *why, int attempts = 1);

// Null once the client library is loaded (the first call of one of its functions loads
// it), else why it could not be, as one line saying what to do.
const char *db_library_error();

// The client library's last message for the connection as one line ("out of memory" for
// a null handle): libpq's messages run over several lines, a log line is one.
std::string db_message(const PGconn *conn);

} // namespace kest
