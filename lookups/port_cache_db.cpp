// The database side the two port caches share.

#include "lookups/port_cache_db.h"

#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <cstdlib>

// Gives each rebuild its own connection and a query chosen by whether a gateway id is set; a null
// result lets the caller return before it touches its cache.
PGconn *kest::ports::connect()
{
    std::string why;
    kest::PgConn conn = kest::db_connect(&why);
    if (!conn)
        kest::log(LOG_ERR, "Cannot connect to database: %s", why.c_str());
    return conn.release();
}

kest::PgResult kest::ports::rows(const char *query, const char *ownQuery, const char *lower)
{
    kest::PgConn conn(kest::ports::connect());
    if (!conn) {
        kest::log(LOG_ERR, "%s port mapping cache: cannot connect to DB for update", lower);
        return kest::PgResult();
    }
    const char *gateway = Config->gatewayId;
    // Result format 0 asks for text columns, which number() needs.
    kest::PgResult res(
        gateway ? PQexecParams(conn.get(), ownQuery, 1, nullptr, &gateway, nullptr, nullptr, 0)
                : PQexec(conn.get(), query));
    // A null result also lands here, since libpq reports it as a fatal error.
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        kest::log(LOG_ERR, "kescl: Could not retrieve %s port mappings from db: %s", lower,
                  kest::db_message(conn.get()).c_str());
        return kest::PgResult();
    }
    return res;
}

// Parsing stops at the first non-digit, so "12ab" gives 12; 70000 cut to 16 bits becomes 4464.
int64_t kest::ports::number(const char *text) { return text ? strtoll(text, nullptr, 10) : 0; }
