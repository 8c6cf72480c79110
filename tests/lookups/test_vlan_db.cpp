// The VLAN port cache against a throwaway gateway database.

#include "lookups/lookups.h"
#include "platform/kestutil/kestutil.h"
#include "support/pg_test.h"

#include <string>

namespace {

// Fills a table through psql, rebuilds the in-process VLAN cache from it and checks what lookups
// then return. Inserted rows have no effect on a lookup until update_vlan_port_mapping_cache has
// run, so each test changes the table first, then rebuilds, then asks. The rebuild's outcome is
// read from the sandbox log and from the cache itself. A query that succeeds replaces the cache,
// even with no rows, while a failed connect or query must leave the earlier mappings in place.
class VlanCache : public kt::PgTest {
  protected:
    // One valid mapping, added after those before it (row order is insertion order).
    void map(const std::string &vlan, const std::string &port)
    {
        // The arguments are pasted in as SQL text, unquoted, so a test can also pass NULL, a
        // negative number or one wider than 32 bits.
        pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (" + vlan + ", " +
                port + ")");
    }

    // Presets the port to a marker value, so that a miss which writes to the port is noticed.
    static int lookup(unsigned int vlan, unsigned int *port)
    {
        *port = 0xdeadbeef;
        return kest_get_port_for_vlan(port, vlan, 0);
    }
};

TEST_F(VlanCache, LookupsFollowTheMappingsValidNow)
{
    map("100", "5");
    map("100", "9"); // a second mapping for the VLAN: the first in row order wins
    map("4095", "7");
    map("4096", "8");         // stored, but never looked up
    map("65836", "11");       // 65536 + 300: the cache keeps the low 16 bits
    map("301", "4294967302"); // 2^32 + 6: the port is cut to 32 bits
    // Each of the first three rows fails one condition, the topology or one end of the validity
    // period, and is otherwise an ordinary mapping to port 1. The hour's distance keeps the run
    // time of the test from mattering.
    pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id, psm_topology_no) VALUES (400, "
            "1, 2);"
            "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id, psm_end_dt) VALUES (401, 1, "
            "now() - interval '1 hour');"
            "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id, psm_start_dt) VALUES (402, 1, "
            "now() + interval '1 hour');"
            "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (0, 1), (-403, 1);");
    update_vlan_port_mapping_cache(0);

    struct Case {
        unsigned int vlan;
        int result;
        unsigned int port;
    } cases[] = {
        {100, 0, 5},          {4095, 0, 7},          {4096, -1, 0},
        {65536 + 100, 0, 5}, // looked up as its low 16 bits
        {65536 + 4095, 0, 7}, {65536 + 4096, -1, 0}, {300, 0, 11},
        {301, 0, 6},          {200, -1, 0}, // not mapped
        {0, -1, 0},           {400, -1, 0}, // of another topology
        {401, -1, 0},                       // ended
        {402, -1, 0},                       // not begun
        {65536 - 403, -1, 0}, // a negative VLAN is not read, and its low bits name nothing
    };
    // Both sides are cut to 16 bits: 65836 is stored as 300, and a lookup of 65536 + 100 asks for
    // 100. A lookup of 65536 + 4096 becomes 4096 and misses like 4096 itself.
    for (const Case &c : cases) {
        unsigned int port;
        EXPECT_EQ(lookup(c.vlan, &port), c.result) << "VLAN " << c.vlan;
        if (c.result == 0)
            EXPECT_EQ(port, c.port) << "VLAN " << c.vlan;
        else
            EXPECT_EQ(port, 0xdeadbeefu) << "VLAN " << c.vlan << ": a miss writes no port";
    }
    // Only four distinct VLANs above resolve (100, 300, 301 and 4095), yet six entries are held:
    // being cached does not mean that a lookup can return it.
    EXPECT_EQ(kest::ports::vlan_cache().size(), 6u);
    // VLAN 100 is mapped, so the failure can only come from the null port pointer.
    EXPECT_EQ(kest_get_port_for_vlan(nullptr, 100, 0), -1);
    EXPECT_EQ(lines_with("kescl:"), 0u)
        << "without the debug flag a rebuild and its lookups log nothing";
}

TEST_F(VlanCache, TheDebugFlagLogsTheRebuildAndTheLookups)
{
    map("10", "3");
    map("20", "4");
    update_vlan_port_mapping_cache(1);
    EXPECT_TRUE(sb.log_contains("err kescl: number of vlan port_mappings in DB: 2"));
    EXPECT_TRUE(sb.log_contains("err kescl: read vlan port mapping: VLAN 10 port 3"));
    EXPECT_TRUE(sb.log_contains("err kescl: read vlan port mapping: VLAN 20 port 4"));

    unsigned int port = 0;
    // 65536 + 20 is reduced before it is logged, so the lines below name VLAN 20.
    EXPECT_EQ(kest_get_port_for_vlan(&port, 65536 + 20, 1), 0);
    EXPECT_TRUE(sb.log_contains("debug kescl: retrieving port for vlan 20"));
    EXPECT_TRUE(sb.log_contains("debug kescl: Found port 4 for vlan 20"));
    // Counted after the successful lookup, so that only the line of the miss is added.
    size_t before = sb.log_lines().size();
    EXPECT_EQ(kest_get_port_for_vlan(&port, 30, 1), -1);
    EXPECT_EQ(sb.log_lines().size(), before + 1) << "a miss logs only the question";
    EXPECT_FALSE(sb.log_contains(pg.password));
}

TEST_F(VlanCache, EmptyOrNeverBuiltCachesFindNothingAndSaySo)
{
    unsigned int port = 0;
    // Asked before this test's first rebuild.
    EXPECT_EQ(kest_get_port_for_vlan(&port, 10, 1), -1);
    EXPECT_EQ(lines_with("kescl: VLAN port mapping cache empty or uninitialized"), 1u);

    map("10", "3");
    update_vlan_port_mapping_cache(0);
    // Proves that the cache held the mapping, so the emptiness checked below comes from the second
    // rebuild.
    ASSERT_EQ(kest_get_port_for_vlan(&port, 10, 0), 0);
    pg.psql("DELETE FROM port_switch_map");
    update_vlan_port_mapping_cache(1);
    EXPECT_TRUE(sb.log_contains("kescl: number of vlan port_mappings in DB: 0"));
    EXPECT_EQ(kest_get_port_for_vlan(&port, 10, 1), -1) << "a query without rows empties the cache";
    // The count runs over the whole log: one line from the lookup before any rebuild and one from
    // the lookup just made.
    EXPECT_EQ(lines_with("kescl: VLAN port mapping cache empty or uninitialized"), 2u);
    EXPECT_TRUE(kest::ports::vlan_cache().empty());
}

TEST_F(VlanCache, ARebuildThatCannotReachTheDatabaseKeepsThePreviousMappings)
{
    map("100", "5");
    update_vlan_port_mapping_cache(0);
    // The server stops only after a good rebuild, so there is a mapping to lose.
    pg.stop();
    update_vlan_port_mapping_cache(0);
    EXPECT_TRUE(sb.log_contains("err Cannot connect to database: "));
    EXPECT_TRUE(sb.log_contains("err vlan port mapping cache: cannot connect to DB for update"));
    unsigned int port = 0;
    EXPECT_EQ(kest_get_port_for_vlan(&port, 100, 0), 0);
    EXPECT_EQ(port, 5u);
    EXPECT_FALSE(sb.log_contains(pg.password));
}

TEST_F(VlanCache, AWrongPasswordIsAFailedConnectNotAnEmptyCache)
{
    map("100", "5");
    update_vlan_port_mapping_cache(0);
    // Socket folder and port stay the same and only the password differs, so the server is reached
    // and it is the login that fails.
    kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                   "DB_HOST " + pg.socket_dir + "\nDB_PORT " + std::to_string(pg.port) +
                       "\nDB_USER kest\nDB_PASSWORD not-the-one\n");
    // The new password takes effect only once the configuration is loaded again.
    kestUTIL_LoadConfig();
    update_vlan_port_mapping_cache(0);
    EXPECT_TRUE(sb.log_contains("password authentication failed"));
    EXPECT_TRUE(sb.log_contains("vlan port mapping cache: cannot connect to DB for update"));
    EXPECT_FALSE(sb.log_contains("not-the-one"));
    EXPECT_EQ(kest::ports::vlan_cache().size(), 1u);
}

TEST_F(VlanCache, AFailedQueryOrADatabaseGoingAwayMidRebuildKeepsThePreviousMappings)
{
    map("100", "5");
    update_vlan_port_mapping_cache(0);

    // The statement fails: the table is not there.
    pg.psql("ALTER TABLE port_switch_map RENAME TO psm_saved");
    // The connection succeeds here and the statement fails, which is a different path from a
    // failed connect.
    update_vlan_port_mapping_cache(0);
    EXPECT_EQ(lines_with("err kescl: Could not retrieve vlan port mappings from db: ERROR:"), 1u);
    EXPECT_EQ(kest::ports::vlan_cache().size(), 1u);

    // The server ends the session while the statement runs.
    pg.psql("CREATE VIEW port_switch_map AS SELECT * FROM psm_saved WHERE "
            "pg_terminate_backend(pg_backend_pid());"
            "GRANT SELECT ON port_switch_map TO kest; GRANT SELECT ON psm_saved TO kest");
    // The view's filter ends its own session when it is evaluated for a row, so the mapping of
    // VLAN 100 must still be in psm_saved for this to happen.
    update_vlan_port_mapping_cache(0);
    // The total includes the failure above. The pattern leaves out "ERROR:" because a lost
    // connection is reported with another text.
    EXPECT_EQ(lines_with("err kescl: Could not retrieve vlan port mappings from db:"), 2u);
    EXPECT_TRUE(sb.log_contains("terminating connection"))
        << "the client library's message, on the line";
    unsigned int port = 0;
    EXPECT_EQ(kest_get_port_for_vlan(&port, 100, 0), 0);
    EXPECT_EQ(port, 5u);
}

TEST_F(VlanCache, RowsWithoutAPortAreSkippedWithALogLine)
{
    map("10", "NULL");
    map("11", "3");
    map("12", "-1"); // a number out of the field's range is cut, as every number is
    update_vlan_port_mapping_cache(0);
    // Rows are numbered from 1 in the message, and the line appears although the debug flag is 0.
    EXPECT_EQ(lines_with("err kescl: vlan port mapping without a VLAN or port skipped (row 1)"),
              1u);
    unsigned int port = 0;
    EXPECT_EQ(kest_get_port_for_vlan(&port, 10, 0), -1);
    EXPECT_EQ(kest_get_port_for_vlan(&port, 11, 0), 0);
    EXPECT_EQ(port, 3u);
    EXPECT_EQ(kest_get_port_for_vlan(&port, 12, 0), 0);
    // -1 cut to 32 unsigned bits is 0xffffffff.
    EXPECT_EQ(port, 0xffffffffu);
    EXPECT_EQ(kest::ports::vlan_cache().size(), 2u);
}

TEST_F(VlanCache, ManyMappingsAreAllKept)
{
    // Each VLAN gets a port of its own, v + 1000, so a lookup that lands on a neighbouring entry
    // shows.
    pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) SELECT v, v + 1000 FROM "
            "generate_series(1, 4095) v");
    update_vlan_port_mapping_cache(0);
    ASSERT_EQ(kest::ports::vlan_cache().size(), 4095u);
    unsigned int port = 0;
    for (unsigned int vlan : {1u, 2048u, 4095u}) {
        ASSERT_EQ(kest_get_port_for_vlan(&port, vlan, 0), 0);
        EXPECT_EQ(port, vlan + 1000);
    }
}

// A server that takes the connection into its queue and never answers.
TEST(VlanCacheSilentServer, AConnectToADatabaseThatNeverAnswersEndsAtItsTimeout)
{
    kt::Sandbox sb;
    std::string dir = sb.path("/tmp");
    std::string why;
    // The client library builds the socket's name from the folder and the port, so 5999 here must
    // match DB_PORT below. The kernel completes connects to a listening socket without an accept,
    // which leaves the client waiting for an answer.
    kest::UniqueFd listener(kest::unix_listen(dir + "/.s.PGSQL.5999", 16, &why));
    ASSERT_TRUE(listener) << why;
    kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                   "DB_HOST " + dir +
                       "\nDB_PORT 5999\nDB_USER kest\nDB_PASSWORD pw\nDB_CONNECT_TIMEOUT 2\n");
    kestUTIL_LoadConfig();

    // Compared with the size before, not with zero, so the check does not depend on what the cache
    // already holds.
    size_t before = kest::ports::vlan_cache().size();
    update_vlan_port_mapping_cache(1);
    update_auth_port_mapping_cache(1);
    EXPECT_TRUE(sb.log_contains("vlan port mapping cache: cannot connect to DB for update"));
    EXPECT_TRUE(sb.log_contains("auth port mapping cache: cannot connect to DB for update"));
    EXPECT_TRUE(sb.log_contains("timeout")) << "the connect ended at its timeout";
    EXPECT_EQ(kest::ports::vlan_cache().size(), before);
}

} // namespace

namespace {

// Two properties map VLAN 100 to different ports in one database: a gateway with a
// GATEWAY_ID reads only its own mappings; one without reads every row as always.
TEST_F(VlanCache, AGatewayWithAnIdReadsOnlyItsOwnMappings)
{
    pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id, psm_gateway) VALUES (100, 5, "
            "'north'), (100, 9, 'south'), (200, 7, NULL)");
    const struct {
        const char *gateway;
        size_t mappings;
        unsigned int port100; // 0: VLAN 100 not found
    } cases[] = {{"north", 1, 5}, {"south", 1, 9}, {"", 3, 5}};
    std::string conf = kt::read_file(sb.path("/var/Kestwerk/kestlib.conf"));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("GATEWAY_ID ") + c.gateway);
        kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                       conf + (*c.gateway ? std::string("GATEWAY_ID ") + c.gateway + "\n" : ""));
        kestUTIL_LoadConfig();
        update_vlan_port_mapping_cache(0);
        EXPECT_EQ(kest::ports::vlan_cache().size(), c.mappings);
        unsigned int port = 0;
        EXPECT_EQ(lookup(100, &port), 0);
        EXPECT_EQ(port, c.port100);
    }
}

} // namespace
