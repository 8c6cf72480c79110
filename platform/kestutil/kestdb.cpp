// Database connections over libpq.

#include "platform/kestutil/kestdb.h"

#include "platform/kestutil/kestutil.h"

#include <cstdlib>
#include <cstring>

namespace {

// A server that accepts and never answers holds a connect only this long. libpq counts
// whole seconds (at least 2) and waits for ever on 0, so a setting that is not a number
// of 1 to 3600 seconds gives the default.
const char *connect_timeout()
{
    const char *text = Config->dbConnectTimeout;
    if (!text || !*text)
        return "10";
    char *end = nullptr;
    long seconds = strtol(text, &end, 10);
    return *end == '\0' && seconds >= 1 && seconds <= 3600 ? text : "10";
}

} // namespace

PGconn *kestDB_connect(int attempts, const char *dbname, const char *user, const char *password)
{
    // Only parameters that are set are passed: an absent one falls back to libpq's own
    // default and environment (PGHOST, PGUSER, PGPASSFILE, ...).
    const char *keys[9];
    const char *values[9];
    int n = 0;
    auto add = [&](const char *key, const char *value) {
        if (value && *value) {
            keys[n] = key;
            values[n] = value;
            ++n;
        }
    };
    add("host", Config->dbHost);
    add("port", Config->dbPort);
    add("dbname", dbname && *dbname ? dbname : Config->dbName);
    add("user", user);
    add("password", password);
    add("connect_timeout", connect_timeout());
    // Several hosts are a primary and its standbys: only the one that takes writes will
    // do, whichever it is since the last failover.
    const char *host = Config->dbHost, *port = Config->dbPort;
    if ((host && strchr(host, ',')) || (port && strchr(port, ',')))
        add("target_session_attrs", "read-write");
    keys[n] = nullptr;
    values[n] = nullptr;

    PGconn *conn = nullptr;
    for (int i = 0; i < (attempts > 1 ? attempts : 1); ++i) {
        // A server that is starting or restarting refuses at once; a retry at once would
        // meet the same refusal.
        if (i > 0)
            kest::scaled_sleep(KEST_DB_RETRY_PAUSE_SECONDS);
        kestDB_disconnect(conn);
        conn = PQconnectdbParams(keys, values, 0);
        if (conn && PQstatus(conn) == CONNECTION_OK)
            break;
    }
    return conn;
}

void kestDB_disconnect(PGconn *conn)
{
    if (conn)
        PQfinish(conn);
}

std::string kest::db_message(const PGconn *conn)
{
    const char *missing = conn ? nullptr : db_library_error();
    std::string text = conn ? PQerrorMessage(conn) : missing ? missing : "out of memory";
    for (char &c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

kest::PgConn kest::db_connect(std::string *why, int attempts)
{
    kest::PgConn conn(kestDB_connect(attempts, Config->dbName, Config->dbUser, Config->dbPassword));
    if (conn && PQstatus(conn.get()) == CONNECTION_OK)
        return conn;
    if (why)
        *why = db_message(conn.get());
    return kest::PgConn();
}
