/*
 * Checks how kestDB_connect behaves against a PostgreSQL cluster of the test's own, with right,
 * wrong and misleading passwords and with the server stopped. Each test builds a Sandbox, starts a
 * PgCluster on it and skips itself if that is not available. The outcome is read from PQstatus,
 * because a refused login still hands back a connection object, which carries the error text.
 */
#include "platform/kestutil/kestdb.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <string>

TEST(Database, ConnectsWithTheConfiguredAccountAndRefusesAWrongPassword)
{
    kt::Sandbox sb;
    kt::PgCluster pg(sb);
    if (!pg.available())
        GTEST_SKIP() << pg.error;

    kest::PgConn good(kestDB_connect(1, Config->dbName, Config->dbUser, Config->dbPassword));
    ASSERT_NE(good, nullptr);
    ASSERT_EQ(PQstatus(good.get()), CONNECTION_OK) << PQerrorMessage(good.get());
    kest::PgResult r(PQexec(good.get(), "SELECT current_user, current_database()"));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "kest");
    EXPECT_STREQ(PQgetvalue(r.get(), 0, 1), "ipbilling");

    kest::PgConn bad(kestDB_connect(1, Config->dbName, Config->dbUser, "wrong"));
    ASSERT_NE(bad, nullptr);
    EXPECT_NE(PQstatus(bad.get()), CONNECTION_OK);
    EXPECT_NE(std::string(PQerrorMessage(bad.get())).find("password"), std::string::npos);
}

TEST(Database, ValuesThatLookLikeConnectionTextStayOneValue)
{
    kt::Sandbox sb;
    kt::PgCluster pg(sb);
    if (!pg.available())
        GTEST_SKIP() << pg.error;
    // A password pasted into a connection text would turn this into a second keyword.
    std::string tricky = pg.password + "' dbname='postgres";
    kest::PgConn c(kestDB_connect(1, Config->dbName, Config->dbUser, tricky.c_str()));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(PQstatus(c.get()), CONNECTION_OK);
}

TEST(Database, ServerDownGivesAFailedConnectionNotACrash)
{
    kt::Sandbox sb;
    kt::PgCluster pg(sb);
    if (!pg.available())
        GTEST_SKIP() << pg.error;
    pg.stop();
    kest::PgConn c(kestDB_connect(2, Config->dbName, Config->dbUser, Config->dbPassword));
    // A null result and a failed connection object both pass; only CONNECTION_OK fails the test.
    if (c) {
        EXPECT_NE(PQstatus(c.get()), CONNECTION_OK);
    }
    // Disconnecting null has to return normally, or the test program would end here.
    kestDB_disconnect(nullptr);
    EXPECT_FALSE(sb.log_contains(pg.password));
}
