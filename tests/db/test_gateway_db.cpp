// scripts/gateway-db: the gateway's own database in its root, or an existing server.

#include "db/gateway_scripts.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Runs scripts/gateway-db on a root and looks at the result as the gateway's programs would,
// through the kestlib.conf the script writes there. Tests may point root elsewhere; the helpers
// and TearDown follow it, so a root that is left behind must be stopped first.
class GatewayDb : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    std::string root; // the gateway root the script works in

    void SetUp() override
    {
        if (access("/usr/lib/postgresql", X_OK) != 0)
            GTEST_SKIP() << "the PostgreSQL server programs are not installed";
        // Names a folder that is not made here. It stays empty when SetUp skips, which tells
        // TearDown that there is nothing to stop.
        root = sb.path("/tmp/gw");
    }
    void TearDown() override
    {
        if (!root.empty())
            script({"stop"});
    }

    kt::RunResult script(std::vector<std::string> args)
    {
        std::vector<std::string> argv{kt::source_path("scripts/gateway-db")};
        // The first argument is the command and must be there. The root goes in behind it and the
        // rest follows: script({"start", "--db", "local"}) runs gateway-db start ROOT --db local.
        argv.push_back(args.front());
        argv.push_back(root);
        argv.insert(argv.end(), args.begin() + 1, args.end());
        kt::RunOptions o;
        o.timeout = 120s;
        o.env["KEST_ROOT"] = root; // so that what the script starts can be found (processes_of)
        return kt::run(argv, o);
    }

    std::string conf() const { return kt::read_file(root + "/var/Kestwerk/kestlib.conf"); }
    std::string conf_value(const std::string &key) const
    {
        std::string text = conf();
        // For "DB_USER kest\n" and the key DB_USER, at is 0 and end is 12, so 4 characters from
        // place 8 are returned: kest. The search is not tied to the start of a line, so the key
        // must not be the tail of another key that stands earlier.
        size_t at = text.find(key + " ");
        if (at == std::string::npos)
            return "";
        size_t end = text.find('\n', at);
        // Without a newline at the end, end is npos and the length becomes huge; substr then stops
        // at the end of the text, so the value is still right.
        return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    }

    // SQL as the gateway's account, through what kestlib.conf names, as the programs connect.
    kt::RunResult as_gateway(const std::string &sql) const
    {
        kt::RunOptions o;
        // The password goes through the environment, which keeps it off the command line. DB_HOST
        // holds a folder here, and psql takes a host that begins with a slash as the folder of a
        // Unix socket.
        o.env["PGPASSWORD"] = conf_value("DB_PASSWORD");
        return kt::run({"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-At", "-v",
                        "ON_ERROR_STOP=1", "-h", conf_value("DB_HOST"), "-U", conf_value("DB_USER"),
                        "-d", "ipbilling", "-c", sql},
                       o);
    }

    // kescl --updateports in that gateway: the mappings it logged.
    std::string updateports()
    {
        kt::RunOptions o;
        o.env["KEST_ROOT"] = root;
        o.env["KEST_LOG_FILE"] = root + "/ports.log";
        // Removes the log of an earlier call, so that the text returned comes from this run alone
        // and a mapping read before cannot satisfy a later check.
        unlink((root + "/ports.log").c_str());
        kt::RunResult r = kt::run({kt::bin("kescl"), "--updateports"}, o);
        // Status 0 is expected even while the database is stopped; a test that wants to see a
        // failed connection has to look for it in the returned log.
        EXPECT_EQ(r.status, 0) << r.err;
        return kt::read_file(root + "/ports.log");
    }
};

TEST_F(GatewayDb, StartsADatabaseOfItsOwnThatTheGatewayUses)
{
    kt::RunResult r = script({"start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(conf_value("DB_HOST"), root + "/pg/sock");
    EXPECT_EQ(conf_value("DB_USER"), "kest");
    std::string password = conf_value("DB_PASSWORD");
    // An ASSERT because the search at the end of the test needs a real password: an empty one
    // would be found at place 0 of every text.
    ASSERT_GE(password.size(), 32u);
    struct stat st {};
    ASSERT_EQ(stat((root + "/var/Kestwerk/kestlib.conf").c_str(), &st), 0);
    // The mask drops the file type from st_mode and leaves the permission bits: 0100600 becomes
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "kestlib.conf holds the password";
    ASSERT_EQ(stat((root + "/pg/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the server's account reaches its socket";

    std::string log = updateports();
    EXPECT_NE(log.find("kescl: read vlan port mapping: VLAN 10 port 3"), std::string::npos) << log;
    EXPECT_NE(log.find("kescl: read auth port mapping: Conc MAC 00:16:3e:00:10:01 IP 10.10.0.250 "
                       "LocationID 1 Port 31"),
              std::string::npos)
        << log;

    // Again while it runs, and after a stop: the same account and password, the rows once.
    kt::RunResult again = script({"start"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // A repeated start must not make a new password, since kestlib.conf and the account in the
    // database have to agree.
    EXPECT_EQ(conf_value("DB_PASSWORD"), password);
    kt::RunResult stop = script({"stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_NE(stop.out.find("stopped PostgreSQL"), std::string::npos);
    EXPECT_NE(script({"status"}).out.find("not running"), std::string::npos);
    EXPECT_NE(updateports().find("vlan port mapping cache: cannot connect to DB for update"),
              std::string::npos);
    ASSERT_EQ(script({"start"}).status, 0);
    log = updateports();
    // The test adds no rows, so 4 is the count of the sample's own. A start that loaded the
    // sample's rows a second time would raise it.
    EXPECT_NE(log.find("kescl: number of vlan port_mappings in DB: 4"), std::string::npos) << log;

    // Covers what the two starts printed, the logs under pg and the client's last log.
    // kestlib.conf is left out because it has to hold the password.
    for (const std::string &text :
         {r.out, r.err, again.out, again.err, kt::read_file(root + "/pg/server.log"),
          kt::read_file(root + "/pg/load.log"), log})
        EXPECT_EQ(text.find(password), std::string::npos) << "the password shows in: " << text;
}

TEST_F(GatewayDb, KeepsTheOtherSettingsOfKestlibConf)
{
    // The settings file is there before the first start, so the script has to change it rather
    // than make it. Its DB_HOST line must give way while the line that is not about the database
    // stays.
    ASSERT_EQ(kt::run({"/bin/mkdir", "-p", root + "/var/Kestwerk"}).status, 0);
    kt::write_file(root + "/var/Kestwerk/kestlib.conf",
                   "SNMP_SOCKET /var/Kestwerk/other.sock\nDB_HOST elsewhere\n");
    ASSERT_EQ(script({"start"}).status, 0);
    EXPECT_NE(conf().find("SNMP_SOCKET /var/Kestwerk/other.sock\n"), std::string::npos);
    EXPECT_EQ(conf().find("elsewhere"), std::string::npos);
}

TEST_F(GatewayDb, UsesAnExistingServerNamedByItsSettings)
{
    kt::PgCluster pg(sb);
    if (!pg.available())
        GTEST_SKIP() << pg.error;
    std::string settings = sb.path("/tmp/server.conf");
    // The cluster's settings are copied to a file of their own, and --db is given its path. That
    // way the password reaches the script without being on the command line.
    kt::write_file(settings, kt::read_file(sb.path("/var/Kestwerk/kestlib.conf")));
    // A server whose database the operator made for the gateway, still empty.
    pg.psql("DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION kest");

    kt::RunResult r = script({"start", "--db", settings});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(conf_value("DB_HOST"), pg.socket_dir);
    EXPECT_EQ(conf_value("DB_PASSWORD"), pg.password);
    // An answer of 0 shows two things: the table exists, so the schema was loaded, and it has no
    // rows, so the sample was not.
    EXPECT_EQ(pg.psql("SELECT count(*) FROM port_switch_map"), "0\n")
        << "the schema is loaded, not the sample";
    // PostgreSQL keeps a PG_VERSION file in each data folder, so having no content to read there
    // means that no cluster was made in the root.
    EXPECT_FALSE(kt::read_file(root + "/pg/data/PG_VERSION").size()) << "no cluster of its own";
    pg.psql("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (77, 8)");
    EXPECT_NE(updateports().find("kescl: read vlan port mapping: VLAN 77 port 8"),
              std::string::npos);

    // A later start keeps to that server, and fails while it does not answer; "local" goes
    // back to the gateway's own.
    ASSERT_EQ(script({"start"}).status, 0);
    EXPECT_EQ(conf_value("DB_HOST"), pg.socket_dir);
    // With the chosen server down, a plain start must report it and not change over to a cluster
    // of its own, which would hold other rows. Asking for "local" is the way to change.
    pg.stop();
    r = script({"start"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
    ASSERT_EQ(script({"start", "--db", "local"}).status, 0);
    EXPECT_EQ(conf_value("DB_HOST"), root + "/pg/sock");
}

TEST_F(GatewayDb, RefusesAPasswordOnTheCommandLineAndAServerItCannotUse)
{
    // The host is as unreachable as in the next start, yet the error is about the password: it is
    // refused before the server matters.
    kt::RunResult r = script({"start", "--db", "host=/nowhere user=kest password=secret"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not on the command line"), std::string::npos) << r.err;
    r = script({"start", "--db", "host=/nowhere user=kest"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load db/schema.sql"), std::string::npos) << r.err;
    r = script({"start", "--db", "colour=blue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unknown setting 'colour'"), std::string::npos) << r.err;
    // Checked after the three refused starts, so it holds for each of them: none may leave
    // settings that point the programs at a server that failed.
    EXPECT_EQ(conf(), "") << "nothing written for a server that was not used";
}

// Roots the server cannot work in: their cluster lives in a folder of its own under /tmp.
struct RootCase {
    const char *name;
    // Returns "" when a folder it needs cannot be made; the test checks for that before it runs
    // the script.
    std::function<std::string(const kt::Sandbox &)> make; // the gateway root, not made yet
    bool outside; // always outside; a closed folder is outside only when the server is postgres's
};

// The second root is too long for a socket: 100 letters and "/gw/pg/sock" make 111 characters even
// before the sandbox's path and the socket's name, while a Unix socket address on Linux has room
// for 108 bytes.
const RootCase kRootCases[] = {
    {"InAFolderThePostgresAccountCannotEnter",
     [](const kt::Sandbox &sb) {
         std::string closed = kt::closed_folder(sb.path("/tmp"));
         // Passes an empty name on as it is. With "/gw" added it would look like a good root at
         // the top of the file system.
         return closed.empty() ? closed : closed + "/gw";
     },
     false},
    {"WhoseSocketWouldNotFitASocketAddress",
     [](const kt::Sandbox &sb) { return sb.path("/tmp/") + std::string(100, 'r') + "/gw"; }, true},
    {"WithASpaceAndACommaInItsPath",
     [](const kt::Sandbox &sb) { return sb.path("/tmp/guest net, east/gw"); }, true},
};

TEST_F(GatewayDb, ServesTheGatewayAndKeepsItsRowsAcrossAStopWhereverItsRootIs)
{
    for (const RootCase &c : kRootCases) {
        SCOPED_TRACE(c.name);
        // Sets the member and not a local, so that the helpers work on this root and TearDown
        // stops it if an ASSERT ends the loop early.
        root = c.make(sb);
        ASSERT_FALSE(root.empty()) << "cannot make a folder for the root";
        kt::RunResult r = script({"start"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string outside = kt::outside_cluster(r.out);
        struct stat st {};
        // A closed folder shuts the server out when the test runs as root, because the server then
        // runs as postgres. For another user the server owns the folder and stays inside the root,
        // which the else branch checks.
        if (c.outside || geteuid() == 0) {
            // rfind with position 0 tests whether the name begins with this text; a match further
            // on does not count.
            ASSERT_EQ(outside.rfind("/tmp/kest-gateway-db.", 0), 0u) << r.out;
            EXPECT_EQ(kt::read_file(root + "/pg/location"), outside + "\n");
            EXPECT_EQ(conf_value("DB_HOST"), outside + "/sock");
            ASSERT_EQ(stat((outside + "/sock").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the server's account reaches its socket";
        } else {
            EXPECT_EQ(outside, "") << r.out;
            EXPECT_EQ(conf_value("DB_HOST"), root + "/pg/sock");
        }
        EXPECT_NE(updateports().find("kescl: read vlan port mapping: VLAN 10 port 3"),
                  std::string::npos);
        // The row that has to survive the stop. It is written through the gateway's own account,
        // which shows that this account can write as well as read.
        kt::RunResult insert =
            as_gateway("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (77, 8)");
        ASSERT_EQ(insert.status, 0) << insert.err;

        kt::RunResult stop = script({"stop"});
        ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
        EXPECT_NE(stop.out.find("stopped PostgreSQL"), std::string::npos) << stop.out;
        EXPECT_EQ(kt::processes_of(root), std::vector<pid_t>{}) << "the server outlived its stop";
        // Status 3 is what service scripts conventionally give for a service that is not running.
        EXPECT_EQ(script({"status"}).status, 3);
        // A stop removes the cluster's folder under /tmp and the file that names it, and leaves
        // the rows in the root as ipbilling.sql. The next start loads them from there into a new
        // cluster.
        if (!outside.empty()) {
            EXPECT_NE(access(outside.c_str(), F_OK), 0) << outside << " is left behind";
            EXPECT_NE(access((root + "/pg/location").c_str(), F_OK), 0);
            ASSERT_EQ(stat((root + "/pg/ipbilling.sql").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "the kept rows are the guests' sessions";
            // PostgreSQL writes this line when it has shut down in order, so it also shows that
            // the log was complete when the folder went.
            EXPECT_NE(kt::read_file(root + "/pg/server.log").find("database system is shut down"),
                      std::string::npos)
                << "the server log stays with the root";
        }

        // The next start serves the same rows, the sample's not doubled.
        r = script({"start"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string log = updateports();
        EXPECT_NE(log.find("kescl: read vlan port mapping: VLAN 77 port 8"), std::string::npos)
            << log;
        // The 4 rows of the sample and the one inserted above. Loading the sample on top of the
        // kept rows would give more.
        EXPECT_NE(log.find("kescl: number of vlan port_mappings in DB: 5"), std::string::npos)
            << log;
        // The insert names no key, so the key comes from the table's sequence. Had the sequence
        // begun anew after the reload, it would hand out a key that a kept row already has.
        kt::RunResult sequence =
            as_gateway("INSERT INTO port_switch_map (psm_vlan_id, psm_port_id) VALUES (78, 9)");
        EXPECT_EQ(sequence.status, 0)
            << "the kept sequences go on past the kept keys: " << sequence.err;
        // Stops this root before the loop changes root, since TearDown reaches the last one alone.
        EXPECT_EQ(script({"stop"}).status, 0);
    }
}

TEST_F(GatewayDb, AStartThatFailsTakesBackTheClusterItMade)
{
    // The long name forces the cluster into a folder under /tmp, whoever runs the test, so there
    // is something outside the root to take back.
    root = sb.path("/tmp/") + std::string(100, 'f') + "/gw";
    ASSERT_EQ(kt::run({"/bin/mkdir", "-p", root + "/pg"}).status, 0);
    // Not valid SQL, so the start gets as far as a running server and then fails on loading these
    // rows.
    const std::string kept = "this is not what a stop keeps;\n";
    kt::write_file(root + "/pg/ipbilling.sql", kept);

    kt::RunResult r = script({"start"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("loading the kept rows"), std::string::npos) << r.err;
    const std::string outside = kt::outside_cluster(r.out);
    // Shows that a cluster had been made before the failure. Without it the checks below could
    // pass because there was nothing to remove.
    ASSERT_NE(outside, "") << r.out;
    EXPECT_NE(access(outside.c_str(), F_OK), 0) << outside << " is left behind";
    EXPECT_NE(access((root + "/pg/location").c_str(), F_OK), 0);
    EXPECT_EQ(kt::processes_of(root), std::vector<pid_t>{}) << "the server it started still runs";
    // Compared in full: a failed start may neither remove nor rewrite the file, which can be the
    // sole copy of the rows.
    EXPECT_EQ(kt::read_file(root + "/pg/ipbilling.sql"), kept)
        << "the kept rows are the operator's to mend";
    EXPECT_EQ(script({"status"}).status, 3);
}

} // namespace
