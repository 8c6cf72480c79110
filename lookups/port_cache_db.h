// What the two port caches share (inside lookups/ only): their database connection and
// the reading of their rows.
#pragma once

#include "platform/kestutil/kestdb.h"

#include <cstdint>
#include <string>

// The caches' dbConnect: kestDB_connect with one attempt to the configured database
// ("ipbilling" by default) as the configured account. No connection: "Cannot connect to database: %s" and null; a
// connection that failed: the same line, the connection closed, null.
PGconn *kest_port_cache_connect();

// The client library's last message for the connection, as one line.
std::string kest_pq_message(const PGconn *conn);

// A column's text read as a base-10 number (what bigint columns hold); the caller cuts
// it to its field. Text that is no number reads as 0.
int64_t kest_port_cache_number(const char *text);
