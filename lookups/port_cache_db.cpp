// The database side the two port caches share.

#include "lookups/port_cache_db.h"

#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <cstdlib>

std::string kest_pq_message(const PGconn *conn)
{
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    // libpq's messages run over several lines; a log line is one.
    for (char &c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

PGconn *kest_port_cache_connect()
{
    // The database is "ipbilling" unless kestlib.conf names another (DB_NAME).
    PGconn *conn = kestDB_connect(1, Config->dbName, Config->dbUser, Config->dbPassword);
    if (!conn) {
        kest_syslog(LOG_ERR, "Cannot connect to database: %s", kest_pq_message(conn).c_str());
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        kest_syslog(LOG_ERR, "Cannot connect to database: %s", kest_pq_message(conn).c_str());
        kestDB_disconnect(conn);
        return nullptr;
    }
    return conn;
}

PgResult kest_port_cache_rows(const char *query, const char *lower, const char *upper)
{
    PgConn conn(kest_port_cache_connect());
    if (!conn) {
        kest_syslog(LOG_ERR, "%s port mapping cache: cannot connect to DB for update", lower);
        return PgResult();
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        kest_syslog(LOG_ERR, "%s Database connection lost or never made, reconnecting", upper);
        conn.reset(kest_port_cache_connect());
        if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
            kest_syslog(LOG_ERR, "%s Database connection lost or never made, unable to (re-)establish", upper);
            return PgResult();
        }
    }
    PgResult res(PQexec(conn.get(), query));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        kest_syslog(LOG_ERR, "kescl: Could not retrieve %s port mappings from db: %s", lower,
                    kest_pq_message(conn.get()).c_str());
        return PgResult();
    }
    return res;
}

int64_t kest_port_cache_number(const char *text)
{
    return text ? strtoll(text, nullptr, 10) : 0;
}
