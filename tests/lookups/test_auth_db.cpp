// The concentrator port cache against a throwaway gateway database.

#include "lookups/lookups.h"
#include "platform/kestutil/kestutil.h"
#include "support/pg_test.h"

#include <string>

namespace {

// Rows put into the tables reach the lookups when update_auth_port_mapping_cache() copies them
// into the cache, so each test inserts first, rebuilds next and looks up last.
class AuthCache : public kt::PgTest {
  protected:
    // A concentrator at a service location, and the location's port.
    void concentrator(const std::string &mac, const std::string &ip, const std::string &location,
                      const std::string &port)
    {
        pg.psql("INSERT INTO auth_concentrator (auth_concentrator_mac, auth_concentrator_ip, "
                "auth_concentrator_service_location) VALUES (" +
                mac + ", " + ip + ", " + location +
                ");"
                "INSERT INTO port_switch_map (psm_auth_concentrator_service_location_id, "
                "psm_port_id) VALUES (" +
                location + ", " + port + ")");
    }
};

TEST_F(AuthCache, ConcentratorsAreFoundByMacThenByIp)
{
    // Insertion order matters for the third row, which shares its IP with the first. The second
    // MAC is stored with a capital E and looked up with a small one, so case is tested in both
    // directions.
    concentrator("'00:16:3e:00:10:01'", "'10.10.0.250'", "1", "31");
    concentrator("'00:16:3E:00:10:02'", "'10.10.0.251'", "2",
                 "70000");                                           // the port is cut to 16 bits
    concentrator("'00:16:3e:00:10:03'", "'10.10.0.250'", "3", "33"); // an IP the first one has
    concentrator("NULL", "'10.10.0.252'", "4", "34");                // known by IP alone
    concentrator("'00:16:3e:00:10:05'", "NULL", "5", "35");          // known by MAC alone
    // Written out here because concentrator() leaves psm_topology_no at its default. With topology
    // 1 this mapping stays out of the cache, which is why five of the six concentrators are
    // counted.
    pg.psql("INSERT INTO auth_concentrator (auth_concentrator_mac, auth_concentrator_ip, "
            "auth_concentrator_service_location) VALUES ('00:16:3e:00:10:06', '10.10.0.253', 6);"
            "INSERT INTO port_switch_map (psm_auth_concentrator_service_location_id, psm_port_id, "
            "psm_topology_no) "
            "VALUES (6, 36, 1)");
    update_auth_port_mapping_cache(0);
    ASSERT_EQ(kest::ports::auth_cache().size(), 5u);

    struct Case {
        const char *mac, *ip;
        int result;
        unsigned int port;
    } cases[] = {
        {"00:16:3e:00:10:01", "10.10.0.250", 0, 31},
        {"00:16:3e:00:10:01", "192.0.2.1", 0, 31},    // by MAC whatever the IP
        {"00:16:3e:00:10:02", "", 0, 70000 & 0xffff}, // a MAC match needs no IP
        {"00:16:3e:00:10:02", "10.10.0.251", 0, 70000 & 0xffff},
        {"00:16:3E:00:10:01", "x", 0, 31},                       // case is ignored
        {"00:00:00:00:00:00", "10.10.0.251", 0, 70000 & 0xffff}, // the all-zero MAC: by IP
        {"02:00:00:00:00:99", "10.10.0.251", 0, 70000 & 0xffff}, // an unknown MAC: by IP
        {"00:16:3e:00:10:03", "10.10.0.250", 0, 31}, // the first row matching either way wins
        {"", "10.10.0.251", -1, 0},                  // an empty MAC never matches
        {"", "", -1, 0},
        {"00:00:00:00:00:00", "10.10.0.252", 0, 34},
        {"00:16:3e:00:10:05", "10.10.0.9", 0, 35},
        {"00:00:00:00:00:00", "", -1, 0}, // an empty IP matches no concentrator without one
        {"00:00:00:00:00:00", "10.10.0.253", -1, 0}, // its mapping is of another topology
        {"00:16:3e:00:10:06", "", -1, 0},
        {nullptr, "10.10.0.251", -1, 0},
    };
    for (const Case &c : cases) {
        // A value no row can yield, so the check below shows that a failed lookup leaves the
        // caller's variable untouched.
        unsigned int port = 0xdeadbeef;
        EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, c.mac, c.ip, 0), c.result)
            << (c.mac ? c.mac : "(null)") << " " << c.ip;
        EXPECT_EQ(port, c.result == 0 ? c.port : 0xdeadbeefu)
            << (c.mac ? c.mac : "(null)") << " " << c.ip;
    }
    // The MAC is a known one, so the -1 comes from the missing place for the result.
    EXPECT_EQ(kest_get_port_for_auth_concentrator(nullptr, "00:16:3e:00:10:01", "", 0), -1);
    // With the debug argument at 0, neither the rebuild nor the failed lookups write a line.
    EXPECT_EQ(lines_with("kescl:"), 0u);
}

TEST_F(AuthCache, TheDebugFlagLogsTheRebuildAndTheLookups)
{
    // 65537 is 65536 + 1, so the log below shows LocationID 1.
    concentrator("'00:16:3e:00:10:01'", "'10.10.0.250'", "65537",
                 "31"); // the location is cut to 16 bits
    update_auth_port_mapping_cache(1);
    EXPECT_TRUE(sb.log_contains("err kescl: number of auth port_mappings in DB: 1"));
    EXPECT_TRUE(sb.log_contains("err kescl: read auth port mapping: Conc MAC 00:16:3e:00:10:01 IP "
                                "10.10.0.250 LocationID 1 Port 31"));
    unsigned int port = 0;
    // The all-zero MAC matches no row, so the port is found through the IP, yet the log lines
    // still name the MAC that was asked for.
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:00:00:00:00:00", "10.10.0.250", 1), 0);
    EXPECT_TRUE(sb.log_contains(
        "debug kescl: retrieving port for auth concentrator MAC 00:00:00:00:00:00 IP 10.10.0.250"));
    EXPECT_TRUE(sb.log_contains(
        "debug kescl: Found port num 31 for auth conc MAC 00:00:00:00:00:00 IP 10.10.0.250"));
    // Even with debugging on, the database password must not reach the log.
    EXPECT_FALSE(sb.log_contains(pg.password));
}

TEST_F(AuthCache, EmptyOrNeverBuiltCachesFindNothingAndSaySo)
{
    unsigned int port = 0;
    // No rebuild has run in this test yet, so this expects a cache that holds nothing left over
    // from another test in the same process.
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:16:3e:00:10:01", "10.10.0.250", 1),
              -1);
    // The tables have no rows, so the rebuild succeeds and leaves an empty cache. The second
    // lookup then fails like the first and logs the same line, which makes two.
    update_auth_port_mapping_cache(0);
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:16:3e:00:10:01", "10.10.0.250", 1),
              -1);
    EXPECT_EQ(lines_with("debug kescl: Auth port mapping cache empty or uninitialized"), 2u);
}

TEST_F(AuthCache, ARebuildThatFailsKeepsThePreviousMappings)
{
    concentrator("'00:16:3e:00:10:01'", "'10.10.0.250'", "1", "31");
    update_auth_port_mapping_cache(0);

    // The connection still works but the query now fails. This has to come before pg.stop(), since
    // renaming needs a running server.
    pg.psql("ALTER TABLE auth_concentrator RENAME TO ac_saved");
    update_auth_port_mapping_cache(0);
    EXPECT_EQ(lines_with("err kescl: Could not retrieve auth port mappings from db: ERROR:"), 1u);

    // The second kind of failure: no connection at all, reported with messages of its own.
    pg.stop();
    update_auth_port_mapping_cache(0);
    EXPECT_TRUE(sb.log_contains("err Cannot connect to database: "));
    EXPECT_TRUE(sb.log_contains("err auth port mapping cache: cannot connect to DB for update"));
    unsigned int port = 0;
    // The mapping read before both failures still answers, so a rebuild must not clear the old
    // cache until the new rows have been read.
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:16:3e:00:10:01", "", 0), 0);
    EXPECT_EQ(port, 31u);
}

TEST_F(AuthCache, RowsThatDoNotFitTheCacheAreSkippedNeverCut)
{
    // 18 characters: cut to the field it would read as the MAC of another concentrator.
    concentrator("'00:16:3e:00:10:011'", "'10.10.0.250'", "1", "31");
    concentrator("'00:16:3e:00:10:02'", "'10.10.0.251.00001'", "2", "32"); // 17 characters
    // Both texts fit, but there is no port to hand out, so this row is skipped with a message of
    // its own.
    concentrator("'00:16:3e:00:10:03'", "'10.10.0.252'", "3", "NULL");
    concentrator("''", "''", "4", "34");                                 // empty texts
    concentrator("'00:16:3e:00:10:05'", "'10.10.255.255.1'", "5", "35"); // 16 characters fit
    update_auth_port_mapping_cache(0);
    // Five rows: the first two have a text that is too long, the third has no port, and the last
    // two are kept.
    EXPECT_EQ(lines_with("kescl: auth port mapping with a MAC or IP text too long skipped"), 2u);
    EXPECT_EQ(lines_with("kescl: auth port mapping without a port skipped"), 1u);
    ASSERT_EQ(kest::ports::auth_cache().size(), 2u);
    for (const kest::AuthPortMapping &m : kest::ports::auth_cache()) {
        // A length below the field size means that the terminating zero lies inside the field.
        EXPECT_LT(strnlen(m.mac, sizeof m.mac), sizeof m.mac);
        EXPECT_LT(strnlen(m.ip, sizeof m.ip), sizeof m.ip);
    }

    unsigned int port = 0;
    // This is the 18-character MAC without its last character. Finding it would mean the row had
    // been cut instead of skipped.
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:16:3e:00:10:01", "", 0), -1);
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:16:3e:00:10:03", "10.10.0.252", 0),
              -1);
    // The row with empty texts is in the cache, yet an empty IP must not match it.
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:00:00:00:00:00", "", 0), -1);
    EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:00:00:00:00:00", "10.10.255.255.1", 0),
              0);
    EXPECT_EQ(port, 35u);
}

} // namespace

namespace {

// A concentrator counts for a gateway with a GATEWAY_ID when it and its location's port
// mapping are both that gateway's; without one, every row counts as always.
TEST_F(AuthCache, AGatewayWithAnIdReadsOnlyItsOwnConcentrators)
{
    pg.psql("INSERT INTO auth_concentrator (auth_concentrator_mac, auth_concentrator_ip, "
            "auth_concentrator_service_location, auth_concentrator_gateway) VALUES "
            "('00:16:3e:00:10:01', '10.10.0.250', 1, 'north'), "
            "('00:16:3e:00:10:01', '10.10.0.250', 2, 'south');"
            "INSERT INTO port_switch_map (psm_auth_concentrator_service_location_id, psm_port_id, "
            "psm_gateway) VALUES (1, 31, 'north'), (2, 32, 'south'), (2, 33, 'north')");
    const struct {
        const char *gateway;
        size_t mappings;
        unsigned int port;
    } cases[] = {{"north", 1, 31}, {"south", 1, 32}, {"", 3, 31}};
    std::string conf = kt::read_file(sb.path("/var/Kestwerk/kestlib.conf"));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("GATEWAY_ID ") + c.gateway);
        kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                       conf + (*c.gateway ? std::string("GATEWAY_ID ") + c.gateway + "\n" : ""));
        kestUTIL_LoadConfig();
        update_auth_port_mapping_cache(0);
        EXPECT_EQ(kest::ports::auth_cache().size(), c.mappings);
        unsigned int port = 0;
        EXPECT_EQ(kest_get_port_for_auth_concentrator(&port, "00:16:3e:00:10:01", "", 0), 0);
        EXPECT_EQ(port, c.port);
    }
}

} // namespace
