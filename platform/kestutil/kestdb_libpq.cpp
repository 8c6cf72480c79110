// The database client library, loaded on first use: the client functions the project
// calls are defined here and forward to libpq.so.5, opened by the first call of any of
// them. A program linking the database helpers thus maps libpq and its chain of some
// twenty-five libraries only in a process that reaches the database. kestrdi's server
// forks a process per connection, and a fork costs about twice as much with that chain
// mapped; its cache rebuilds and its scheduler load the library in processes of their own.
//
// Each function is declared by libpq-fe.h, so the compiler holds its definition here to
// libpq's signature. Without the library, a connect gives no handle and
// kest::db_library_error() says why; the other functions then see no connection and no
// result, and answer as libpq does for a null handle.

#include "platform/kestutil/kestdb.h"

#include <dlfcn.h>

#include <string>

namespace {

constexpr const char *LIBPQ = "libpq.so.5";

#define KEST_LIBPQ_FUNCTIONS(X)                                                                    \
    X(PQconnectdbParams)                                                                           \
    X(PQstatus)                                                                                    \
    X(PQerrorMessage)                                                                              \
    X(PQfinish)                                                                                    \
    X(PQexec)                                                                                      \
    X(PQexecParams)                                                                                \
    X(PQresultStatus)                                                                              \
    X(PQresultErrorField)                                                                          \
    X(PQntuples)                                                                                   \
    X(PQnfields)                                                                                   \
    X(PQgetvalue)                                                                                  \
    X(PQgetisnull)                                                                                 \
    X(PQclear)

struct Libpq {
    std::string error; // empty once every function is found
#define KEST_LIBPQ_FIELD(name) decltype(&::name) name = nullptr;
    KEST_LIBPQ_FUNCTIONS(KEST_LIBPQ_FIELD)
#undef KEST_LIBPQ_FIELD
};

Libpq load()
{
    Libpq l;
    void *handle = dlopen(LIBPQ, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *e = dlerror();
        l.error = std::string("cannot load the database client library ") + LIBPQ + ": " +
                  (e ? e : "unknown error") + "; install the package libpq5";
        return l;
    }
#define KEST_LIBPQ_FIND(name)                                                                      \
    l.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                            \
    if (!l.name && l.error.empty())                                                                \
        l.error = std::string("the database client library ") + LIBPQ +                            \
                  " has no " #name "; install the package libpq5 of this release";
    KEST_LIBPQ_FUNCTIONS(KEST_LIBPQ_FIND)
#undef KEST_LIBPQ_FIND
    return l;
}

// Loaded once per process (a forked child inherits what its parent loaded).
const Libpq &libpq()
{
    static const Libpq l = load();
    return l;
}

// The library when it is there whole, else null.
const Libpq *pq()
{
    const Libpq &l = libpq();
    return l.error.empty() ? &l : nullptr;
}

} // namespace

const char *kest::db_library_error()
{
    const std::string &e = libpq().error;
    return e.empty() ? nullptr : e.c_str();
}

PGconn *PQconnectdbParams(const char *const *keywords, const char *const *values, int expand_dbname)
{
    const Libpq *l = pq();
    return l ? l->PQconnectdbParams(keywords, values, expand_dbname) : nullptr;
}

ConnStatusType PQstatus(const PGconn *conn)
{
    const Libpq *l = pq();
    return l ? l->PQstatus(conn) : CONNECTION_BAD;
}

char *PQerrorMessage(const PGconn *conn)
{
    const Libpq *l = pq();
    static char none[] = "";
    return l ? l->PQerrorMessage(conn) : none;
}

void PQfinish(PGconn *conn)
{
    if (const Libpq *l = pq())
        l->PQfinish(conn);
}

PGresult *PQexec(PGconn *conn, const char *query)
{
    const Libpq *l = pq();
    return l ? l->PQexec(conn, query) : nullptr;
}

PGresult *PQexecParams(PGconn *conn, const char *command, int nParams, const Oid *paramTypes,
                       const char *const *paramValues, const int *paramLengths,
                       const int *paramFormats, int resultFormat)
{
    const Libpq *l = pq();
    return l ? l->PQexecParams(conn, command, nParams, paramTypes, paramValues, paramLengths,
                               paramFormats, resultFormat)
             : nullptr;
}

ExecStatusType PQresultStatus(const PGresult *res)
{
    const Libpq *l = pq();
    return l ? l->PQresultStatus(res) : PGRES_FATAL_ERROR;
}

char *PQresultErrorField(const PGresult *res, int fieldcode)
{
    const Libpq *l = pq();
    return l ? l->PQresultErrorField(res, fieldcode) : nullptr;
}

int PQntuples(const PGresult *res)
{
    const Libpq *l = pq();
    return l ? l->PQntuples(res) : 0;
}

int PQnfields(const PGresult *res)
{
    const Libpq *l = pq();
    return l ? l->PQnfields(res) : 0;
}

char *PQgetvalue(const PGresult *res, int tup_num, int field_num)
{
    const Libpq *l = pq();
    return l ? l->PQgetvalue(res, tup_num, field_num) : nullptr;
}

int PQgetisnull(const PGresult *res, int tup_num, int field_num)
{
    const Libpq *l = pq();
    return l ? l->PQgetisnull(res, tup_num, field_num) : 1;
}

void PQclear(PGresult *res)
{
    if (const Libpq *l = pq())
        l->PQclear(res);
}
