// The gateway database's schema and sample rows: they load (twice), and every statement
// the gateway runs works against them with the widest values it handles.

#include "support/pg_test.h"

#include <set>
#include <sstream>
#include <string>

namespace {

// Runs the SQL files under db/ and single statements against the ipbilling database of the test
// cluster, then compares what psql prints, as text, with what is expected. The tables are there
// before a test body starts, so most tests load a file on top of them, while the last two drop the
// public schema first to begin from an empty one. A file goes through load or load_path, which
// hand back status and output for the test to judge; a statement goes through pg.psql, where a
// failure already fails the test, and one trims its answer for comparison.
class Schema : public kt::PgTest {
  protected:
    // Loads a file of db/ with psql -f; returns psql's status and output.
    kt::RunResult load(const std::string &file, const std::string &as = "postgres")
    {
        return load_path(kt::source_path("db/" + file), as);
    }
    // Takes a whole path, so that a file outside db/, such as the old schema kept as a fixture,
    // goes through the same psql call.
    kt::RunResult load_path(const std::string &path, const std::string &as = "postgres")
    {
        kt::RunOptions o;
        // psql takes the password from the environment and so does not stop to prompt for it.
        o.env["PGPASSWORD"] = pg.password;
        // Without ON_ERROR_STOP psql -f carries on past a failed statement and still exits with 0,
        // and the status checks would prove nothing. -X keeps a personal psqlrc from changing the
        // output, and -h with a folder means the Unix socket in it.
        return kt::run({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg.socket_dir,
                        "-p", std::to_string(pg.port), "-U", as, "-d", "ipbilling", "-f", path},
                       o);
    }

    // A query that yields no row gives "", which the ON CONFLICT checks rely on. Several rows stay
    // apart by their inner newlines, so a comparison with a single value also fails when there is
    // a second row.
    std::string one(const std::string &sql) { return trim(pg.psql(sql)); }
    static std::string trim(std::string s)
    {
        // Only the end is trimmed, and the empty test must come first because back() on an empty
        // string is undefined.
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
};

TEST_F(Schema, LoadsAgainWithoutErrorOrChange)
{
    // pg_class has a row for each table, index, sequence and view, so a load that adds a duplicate
    // index under a generated name raises this count too.
    std::string before =
        one("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace");
    // This row would be lost if loading dropped and created the table again; the count of
    // relations alone would not show that.
    pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (10, 3)");
    for (int i = 0; i < 2; ++i) {
        kt::RunResult r = load("schema.sql");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // psql writes notices, such as one about a relation that already exists, to stderr and
        // still exits with 0, so the status check alone would let them through.
        EXPECT_EQ(r.err, "") << "a second load is silent";
    }
    EXPECT_EQ(one("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"),
              before);
    EXPECT_EQ(one("SELECT count(*) FROM port_switch_map"), "1") << "loading again keeps the rows";
    // The gateway's inserts name these two sequences in nextval('usr_seq') and nextval('str_seq'),
    // so they must exist under exactly these names; relkind 'S' is a sequence.
    for (const char *seq : {"usr_seq", "str_seq"})
        EXPECT_EQ(
            one(std::string("SELECT count(*) FROM pg_class WHERE relkind = 'S' AND relname = '") +
                seq + "'"),
            "1");
}

TEST_F(Schema, TheSampleLoadsTwiceAndMapsTheSampleProperty)
{
    // The second pass meets its own rows. It must neither fail on their keys nor add them again,
    // since the counts and keys below are those of a single load.
    for (int i = 0; i < 2; ++i) {
        kt::RunResult r = load("sample.sql");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The condition is the one the gateway's VLAN cache uses, so this is the map a gateway would
    // read from the sample: rows with a topology, without a VLAN or outside their dates are left
    // out.
    EXPECT_EQ(one("SELECT string_agg(psm_vlan_id || ':' || psm_port_id, ' ' ORDER BY psm_seq_no) "
                  "FROM port_switch_map "
                  "where psm_vlan_id > 0 and psm_topology_no is null and psm_start_dt <= now() and "
                  "psm_end_dt > now()"),
              "10:3 20:4 100:12 200:21");
    EXPECT_EQ(one("SELECT count(*) FROM auth_concentrator"), "2");
    // New rows take keys after the sample's.
    EXPECT_EQ(one("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (50, 1) RETURNING "
                  "psm_seq_no"),
              "9");
    // A row inserted with an explicit key does not advance the sequence behind the column. Were
    // the sequence left behind the sample's three sessions, this insert would clash with one of
    // them instead of getting 4.
    EXPECT_EQ(
        one("INSERT INTO session_info (ses_mac) VALUES ('02:00:00:00:01:09') RETURNING ses_seq_no"),
        "4");
}

// The quick start's two samples tell of the same guests: every session of the sample
// database is a registered entry of the sample property, with its MAC and address, or
// the scheduler of the local gateway would log a client it cannot find every minute.
TEST_F(Schema, EverySampleSessionIsARegisteredGuestOfTheSampleProperty)
{
    kt::RunResult r = load("sample.sql");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    kt::RunResult packed = kt::run({kt::bin("statepack"), kt::source_path("samples/property.txt")});
    ASSERT_EQ(packed.status, 0) << packed.err;
    // statepack prints the packed property on stdout, and statedump reads it from a file, so the
    // bytes pass through the sandbox.
    kt::write_file(sb.path("/tmp/property.bin"), packed.out);
    kt::RunResult dumped = kt::run({kt::bin("statedump"), sb.path("/tmp/property.bin")});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    // Entry lines: MAC, router MAC, RAI MAC, original IP, assigned IP, ..., flags (11th).
    std::set<std::string> registered;
    std::istringstream lines(dumped.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');)
            f.push_back(x);
        // The order of the tests matters: the size makes f[0] and f[10] valid to read, and the MAC
        // shape (17 characters, a colon at index 2) drops other lines before stoul, which throws
        // on text that is no number. The flags are read as decimal and bit 0x4 must be set: 5
        // (binary 101) passes, 3 (binary 011) does not.
        if (f.size() > 10 && f[0].size() == 17 && f[0][2] == ':' && (std::stoul(f[10]) & 0x4) != 0)
            registered.insert(f[0] + " " + f[4]);
    }
    std::istringstream sessions(
        pg.psql("SELECT ses_mac || ' ' || ses_assigned_ip FROM session_info"));
    // The check goes one way: an entry of the property without a session is no error. The count at
    // the end keeps an empty answer, which would skip the loop, from passing.
    int n = 0;
    for (std::string s; std::getline(sessions, s); n++)
        EXPECT_EQ(registered.count(s), 1u)
            << "session " << s << " is no registered entry of samples/property.txt";
    EXPECT_EQ(n, 3);
}

// The statements of the scheduler and the caches as they are sent, with the widest
// values they carry, against rows that name only the columns the statements name.
TEST_F(Schema, EveryStatementOfTheGatewayRunsWithItsWidestValues)
{
    // The order counts: the rows come first, for the later statements to find. The values sit at
    // or past the edges of integer types: 4294967396 is 2^32 + 100, 65537 is 2^16 + 1,
    // 9223372036854775807 is the largest signed 64-bit value, and 18446744073709551615 is 2^64 -
    // 1, which a bigint column cannot hold. The first update of USER_STATUS matches no row, as
    // only session 7 has one by then, and that is still a success.
    const char *const statements[] = {
        // rows as the front end may write them, naming only the gateway's columns
        "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id, psm_topology_no, psm_start_dt, "
        "psm_end_dt) "
        "VALUES (4294967396, 9223372036854775807, NULL, '2020-01-01', 'infinity')",
        "INSERT INTO port_switch_map (psm_auth_concentrator_service_location_id, psm_port_id) "
        "VALUES (65537, 70000)",
        "INSERT INTO auth_concentrator (auth_concentrator_mac, auth_concentrator_ip, "
        "auth_concentrator_service_location) "
        "VALUES ('00:16:3e:00:10:01', '10.10.0.250', 65537)",
        "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, "
        "ses_pay_no, ses_reg_type, "
        "ses_reg_expire_dt, ses_orig_expire_dt, ses_curr_auth_conc_seq_no) VALUES (2147483647, "
        "'02:00:00:00:00:01', "
        "'10.10.0.10', 'CODE-1', 8, 'R4', '2037-01-01 00:00:00', '2037-01-01 00:00:00', NULL)",
        "INSERT INTO access_codes (acc_access_code, acc_remaining_minutes) VALUES ('CODE-1', 5)",
        "INSERT INTO USER_STATUS (usr_ses_seq_no, usr_logout_time, usr_status_flag) VALUES (7, 0, "
        "1)",
        // the caches
        "SELECT psm_vlan_id, psm_port_id FROM port_switch_map where psm_vlan_id > 0 and "
        "psm_topology_no is null and "
        "psm_start_dt <= now() and psm_end_dt > now();",
        "select auth_concentrator.auth_concentrator_mac, auth_concentrator.auth_concentrator_ip, "
        "auth_concentrator.auth_concentrator_service_location, port_switch_map.psm_port_id from "
        "auth_concentrator, "
        "port_switch_map where port_switch_map.psm_auth_concentrator_service_location_id = "
        "auth_concentrator.auth_concentrator_service_location and port_switch_map.psm_topology_no "
        "is null and "
        "port_switch_map.psm_start_dt <= now() and port_switch_map.psm_end_dt > now()",
        // debit codes
        "SELECT ses.ses_seq_no, ses.ses_mac, ses.ses_assigned_ip, ses.ses_access_code, "
        "acc.acc_remaining_minutes, "
        "ses.ses_curr_auth_conc_seq_no FROM session_info ses, access_codes acc WHERE "
        "ses.ses_access_code = "
        "acc.acc_access_code AND ses.ses_pay_no = 8 AND ses.ses_reg_expire_dt >= "
        "'2026-12-18T14:03:05+0100'",
        "update USER_STATUS set usr_logout_time=35000000, usr_status_flag=0 where "
        "usr_ses_seq_no=2147483647",
        "update session_info set ses_reg_expire_dt = to_timestamp(2100000000), ses_orig_expire_dt "
        "= "
        "to_timestamp(2100000000) where ses_seq_no = 2147483647",
        // per byte
        "SELECT ses.ses_seq_no, ses.ses_mac, usr.usr_ses_seq_no, usr.usr_bytes_in, "
        "usr.usr_bytes_out FROM session_info ses "
        "LEFT OUTER JOIN user_status usr ON (ses.ses_seq_no = usr.usr_ses_seq_no) WHERE "
        "((ses.ses_reg_expire_dt >= "
        "'2026-12-18 14:03:05') OR  (ses.ses_reg_expire_dt < '2026-12-18 14:03:05' AND "
        "ses.ses_reg_expire_dt >= "
        "'2026-12-18 13:58:05')) AND (ses.ses_curr_auth_conc_seq_no <= 0 OR "
        "ses.ses_curr_auth_conc_seq_no IS NULL);",
        "SELECT ses.ses_seq_no, ses.ses_mac, usr.usr_ses_seq_no, usr.usr_bytes_in, "
        "usr.usr_bytes_out FROM session_info ses "
        "LEFT OUTER JOIN user_status usr ON (ses.ses_seq_no = usr.usr_ses_seq_no) WHERE "
        "(ses.ses_reg_type = 'R4' AND "
        "((ses.ses_reg_expire_dt >= '2026-12-18 14:03:05') OR  (ses.ses_reg_expire_dt < "
        "'2026-12-18 14:03:05' AND "
        "ses.ses_reg_expire_dt >= '2026-12-18 13:58:05')));",
        "insert into USER_STATUS (usr_seq_no, usr_ses_seq_no, usr_bytes_in, usr_bytes_out, "
        "usr_created_dt)values "
        "(nextval('usr_seq'),2147483647, 18446744073709551615, 18446744073709551615, 'now()')",
        "update USER_STATUS set usr_bytes_in=18446744073709551615, usr_bytes_out=0 where "
        "usr_ses_seq_no=2147483647",
        "insert into SESSION_TRAFFIC (str_seq_no, str_ses_seq_no, str_start_time, str_no_bytes_in, "
        "str_no_bytes_out, "
        "str_posted_flag, str_created_dt, str_vlan_id) values (nextval('str_seq'), 2147483647, "
        "35000000, "
        "18446744073709551615, 18446744073709551615, 0, 'now()', 65535)",
        // with their identities: the gateway, the session, the run's time
        "insert into SESSION_TRAFFIC (str_seq_no, str_ses_seq_no, str_start_time, str_no_bytes_in, "
        "str_no_bytes_out, str_posted_flag, str_created_dt, str_vlan_id, str_gateway, "
        "str_sample_time) values (nextval('str_seq'), 2147483647, 35000000, "
        "18446744073709551615, 18446744073709551615, 0, 'now()', 65535, 'hotel-lisbon', "
        "9223372036854775807) on conflict do nothing returning str_seq_no",
        "with run as (insert into debit_charge (dch_gateway, dch_ses_seq_no, dch_run_time, "
        "dch_minutes) values ('hotel-lisbon', 2147483647, 9223372036854775807, 1) on conflict do "
        "nothing returning 1) update access_codes set acc_remaining_minutes = "
        "acc_remaining_minutes - 1 where acc_access_code = 'CODE-1' and acc_remaining_minutes > 0 "
        "and exists (select 1 from run)",
        "insert into debit_charge (dch_gateway, dch_ses_seq_no, dch_run_time, dch_minutes) values "
        "(NULL, 2147483647, 9223372036854775807, -2147483647) on conflict do nothing returning "
        "dch_seq_no",
    };
    for (const char *sql : statements)
        pg.psql(sql); // psql reports a failed statement as a test failure

    // Read back to show that nothing was cut: held in 32 bits, 4294967396 would come back as 100.
    EXPECT_EQ(
        one("SELECT psm_vlan_id || ' ' || psm_port_id FROM port_switch_map WHERE psm_vlan_id > 0"),
        "4294967396 9223372036854775807");
    // The code began with 5 minutes. The charge for the run was new, so its insert returned a row,
    // the exists test held and one minute went: 4. Had the charge been there already, nothing
    // would be returned and the minutes would stay. The later charge of -2147483647 is only
    // recorded and does not touch the code.
    EXPECT_EQ(one("SELECT acc_remaining_minutes FROM access_codes"), "4");
    EXPECT_EQ(
        one("SELECT string_agg(dch_minutes::text, ' ' ORDER BY dch_seq_no) FROM debit_charge"),
        "1 -2147483647");
    // The insert set both totals to 2^64 - 1 and the update after it set the outgoing one to 0, so
    // this shows the update's values.
    EXPECT_EQ(one("SELECT usr_bytes_in || ' ' || usr_bytes_out FROM user_status WHERE "
                  "usr_ses_seq_no = 2147483647"),
              "18446744073709551615 0");
    // The first sample was written without a time. Joining a NULL with || gives NULL, and
    // string_agg skips NULLs, so without coalesce that row would vanish from the answer.
    EXPECT_EQ(one("SELECT string_agg(str_no_bytes_in || ' ' || coalesce(str_sample_time::text, "
                  "'-'), ', ' ORDER BY str_seq_no) FROM session_traffic"),
              "18446744073709551615 -, 18446744073709551615 9223372036854775807");
    // No statement above sets this column, so the value comes from the schema's default.
    EXPECT_EQ(one("SELECT acc_has_been_logged_out FROM access_codes"), "f");
    EXPECT_EQ(one("SELECT count(*) FROM session_info WHERE ses_reg_expire_dt = ses_orig_expire_dt"),
              "1");
}

TEST_F(Schema, ValuesTheGatewayNeverWritesAreRefused)
{
    // Byte counts are never negative, and a session has one row of totals.
    kt::RunOptions o;
    // A refusal is the wanted result here, so these statements cannot go through pg.psql, which
    // would report each one as a test failure.
    auto refused = [&](const std::string &sql) {
        kt::RunResult r =
            kt::run({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg.socket_dir,
                     "-p", std::to_string(pg.port), "-U", "postgres", "-d", "ipbilling", "-c", sql},
                    o);
        return r.status != 0;
    };
    EXPECT_TRUE(refused("INSERT INTO user_status (usr_ses_seq_no, usr_bytes_in) VALUES (1, -1)"));
    // The number is 2^64 times 1000, while 2^64 - 1 must still fit, as the test of the widest
    // values shows.
    EXPECT_TRUE(refused("INSERT INTO user_status (usr_ses_seq_no, usr_bytes_in) VALUES (1, "
                        "18446744073709551616000)"));
    // This insert must succeed, which shows that the row is fine in itself; the same statement is
    // then refused for repeating session 1.
    pg.psql("INSERT INTO user_status (usr_ses_seq_no) VALUES (1)");
    EXPECT_TRUE(refused("INSERT INTO user_status (usr_ses_seq_no) VALUES (1)"));
    EXPECT_TRUE(
        refused("INSERT INTO session_traffic (str_ses_seq_no, str_no_bytes_out) VALUES (1, -5)"));
}

TEST_F(Schema, TheGatewayAccountOwnsWhatItLoads)
{
    // An operator loads the schema as the gateway's account into its own database.
    pg.psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION kest", "ipbilling");
    // A table belongs to the account that creates it, so the file is run as kest, in the schema
    // that kest owns. This also shows that the file needs no right that only postgres has.
    kt::RunResult r = load("schema.sql", "kest");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = load("sample.sql", "kest");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // DISTINCT folds the tables into one line only if they share an owner; a table of another
    // account would add a second line and fail the comparison.
    EXPECT_EQ(one("SELECT DISTINCT tableowner FROM pg_tables WHERE schemaname = 'public'"), "kest");
}

// A database of the schema before gateways shared one (the schema file as it was then,
// kept as a fixture) is upgraded in place by loading today's: its rows stay, the new
// columns are empty, the new tables and identities are there, and a second load changes
// nothing.
TEST_F(Schema, TheSchemaUpgradesADatabaseOfTheSingleGatewaySchemaInPlace)
{
    pg.psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION kest", "ipbilling");
    // The fixture and today's schema are both loaded as postgres, so the account that alters the
    // tables is the one that owns them.
    kt::RunResult r = load_path(kt::source_path("tests/db/fixtures/schema-single-gateway.sql"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The first insert names no columns and so depends on the fixture's column order: the code,
    // then its minutes. The traffic rows refer to session 1, the first key the new session gets.
    pg.psql("INSERT INTO access_codes VALUES ('DC-OLD-000001', 40);"
            "INSERT INTO session_info (ses_mac, ses_assigned_ip, ses_access_code, ses_pay_no) "
            "VALUES ('02:00:00:00:00:01', '10.1.0.1', 'DC-OLD-000001', 8);"
            "INSERT INTO session_traffic (str_ses_seq_no, str_start_time, str_no_bytes_in) VALUES "
            "(1, 100, 5), (1, 100, 5);" // two equal rows of before: no identity, no clash
            "INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (10, 3)");
    // Guards the test itself: if the fixture already had the new column, the loads below would
    // upgrade nothing and still pass.
    EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE column_name = "
                  "'ses_gateway'"),
              "0")
        << "the fixture is the schema from before";
    // The first pass upgrades the old tables, and the second runs against the upgraded ones; both
    // must stay silent on stderr.
    for (int i = 0; i < 2; ++i) {
        r = load("schema.sql");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    // Five of the names are columns added to old tables; dch_run_time stands for the new
    // debit_charge table. The answer is sorted by table and then column, so a missing one shows as
    // a gap.
    EXPECT_EQ(one("SELECT string_agg(table_name || '.' || column_name, ' ' ORDER BY table_name, "
                  "column_name) FROM information_schema.columns WHERE table_schema = 'public' AND "
                  "column_name IN ('ses_gateway', 'psm_gateway', 'auth_concentrator_gateway', "
                  "'str_gateway', 'str_sample_time', 'dch_run_time')"),
              "auth_concentrator.auth_concentrator_gateway debit_charge.dch_run_time "
              "port_switch_map.psm_gateway session_info.ses_gateway session_traffic.str_gateway "
              "session_traffic.str_sample_time");
    // The parts are the 40 minutes the code had, the 2 equal traffic rows, both kept, and "-" for
    // a ses_gateway that is NULL in the old session.
    EXPECT_EQ(one("SELECT acc_remaining_minutes || ' ' || (SELECT count(*) FROM session_traffic) "
                  "|| ' ' || (SELECT coalesce(ses_gateway, '-') FROM session_info) FROM "
                  "access_codes"),
              "40 2 -");
    // The identities hold from now on: a sample or a run's charge goes in once.
    pg.psql("INSERT INTO session_traffic (str_ses_seq_no, str_gateway, str_sample_time) VALUES "
            "(1, 'north', 7);"
            "INSERT INTO debit_charge (dch_ses_seq_no, dch_run_time, dch_minutes) VALUES (1, 60, "
            "1)");
    // The same session, gateway and sample time are already there, so DO NOTHING skips the row and
    // RETURNING has nothing to print.
    EXPECT_EQ(one("INSERT INTO session_traffic (str_ses_seq_no, str_gateway, str_sample_time) "
                  "VALUES (1, 'north', 7) ON CONFLICT DO NOTHING RETURNING 1"),
              "");
    // dch_gateway is left NULL in both inserts. A plain unique constraint counts NULLs as
    // different and would let the second row in, so the schema's identity has to treat two missing
    // gateways as equal.
    EXPECT_EQ(one("INSERT INTO debit_charge (dch_ses_seq_no, dch_run_time, dch_minutes) VALUES "
                  "(1, 60, 1) ON CONFLICT DO NOTHING RETURNING 1"),
              "")
        << "a gateway without an id has its identities too";
    // Session 1 and run time 60 again, but for gateway north: the gateway is part of the identity,
    // so this charge goes in and returns 1.
    EXPECT_EQ(one("INSERT INTO debit_charge (dch_gateway, dch_ses_seq_no, dch_run_time, "
                  "dch_minutes) VALUES ('north', 1, 60, 1) ON CONFLICT DO NOTHING RETURNING 1"),
              "1");
}

} // namespace
