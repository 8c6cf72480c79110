// What the two port caches share (inside lookups/ only): their database connection,
// the start of a rebuild and the reading of their rows.
#pragma once

#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace kest::ports {
// The caches' dbConnect: kest::db_connect with one attempt to the configured database
// ("ipbilling" by default) as the configured account. No working connection: "Cannot
// connect to database: %s" with libpq's reason, and null.
PGconn *connect();

// A column's text read as a base-10 number (what bigint columns hold); the caller cuts
// it to its field. Text that is no number reads as 0.
int64_t number(const char *text);

// The start of a rebuild of one cache, named in its log lines (lower: "vlan", "auth"):
// the rows of query on a connection of the rebuild's own. With a GATEWAY_ID in
// kestlib.conf, ownQuery instead, which takes it as $1: a gateway that shares the
// database reads only its own mappings. Null, after the line that says what failed,
// when the rows cannot be read.
kest::PgResult rows(const char *query, const char *ownQuery, const char *lower);

// Empties the cache (count 0) and makes room for rows zeroed mappings: 1 with the room
// made; 0 when there are no rows or no memory for them (logged), the cache left empty.
template <typename Mapping>
int renew(std::unique_ptr<Mapping[]> &cache, unsigned int &count, int rows, const char *lower,
          unsigned char debug)
{
    cache.reset();
    count = 0;
    if (debug)
        kest::log(LOG_ERR, "kescl: number of %s port_mappings in DB: %d", lower, rows);
    if (rows <= 0)
        return 0;
    size_t bytes = sizeof(Mapping) * static_cast<size_t>(rows);
    cache.reset(new (std::nothrow) Mapping[static_cast<size_t>(rows)]());
    if (!cache) {
        kest::log(LOG_ERR, "kescl: Could not allocate %zu bytes", bytes);
        return 0;
    }
    return 1;
}
// The cache made a copy of the mappings, as a rebuild of that many rows would make it.
template <typename Mapping>
bool install(std::unique_ptr<Mapping[]> &cache, unsigned int &count,
             std::span<const Mapping> mappings, const char *lower)
{
    if (!renew(cache, count, static_cast<int>(mappings.size()), lower, 0))
        return mappings.empty();
    std::copy(mappings.begin(), mappings.end(), cache.get());
    count = static_cast<unsigned int>(mappings.size());
    return true;
}
} // namespace kest::ports
