// Several gateways on one database: each charges and counts only its own sessions, a
// run repeated (its commit not seen) changes nothing twice, and a connection lost in a
// run is reopened and the run's work done within its period.
#include "tests/scheduler/scheduler_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace schedtest;

namespace {

// Stands between the scheduler and the database server (UNIX sockets) and, when armed,
// lets the server carry out a COMMIT but cuts the connection before its answer reaches
// the scheduler: a commit made whose making the scheduler never learns, as when a
// server fails during the commit.
struct CommitCutter {
    std::string listenPath, serverPath;
    kest::UniqueFd listener;
    std::atomic<bool> armed{false}, done{false};
    std::atomic<int> cut{0};
    std::vector<std::thread> threads;

    CommitCutter(std::string listenAt, std::string server)
        : listenPath(std::move(listenAt)), serverPath(std::move(server))
    {
        std::string why;
        listener = kest::UniqueFd(kest::unix_listen(listenPath, 8, &why));
        EXPECT_TRUE(listener) << why;
        threads.emplace_back([this] { accept_loop(); });
    }
    ~CommitCutter()
    {
        done = true;
        for (std::thread &t : threads)
            t.join();
    }

    void accept_loop()
    {
        while (!done) {
            pollfd p{listener.get(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int client = accept(listener.get(), nullptr, nullptr);
            if (client >= 0)
                threads.emplace_back([this, client] { pump(kest::UniqueFd(client)); });
        }
    }

    // Client bytes go through as they come; server messages whole, so that a COMMIT's
    // answer can be held back.
    void pump(kest::UniqueFd client)
    {
        kest::UniqueFd server(kest::unix_connect(serverPath));
        if (!server)
            return;
        std::string fromServer;
        char buf[8192];
        while (!done) {
            pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            if (p[0].revents) {
                ssize_t n = read(client.get(), buf, sizeof buf);
                if (n <= 0 || write(server.get(), buf, static_cast<size_t>(n)) != n)
                    return;
            }
            if (p[1].revents) {
                ssize_t n = read(server.get(), buf, sizeof buf);
                if (n <= 0)
                    return;
                fromServer.append(buf, static_cast<size_t>(n));
                while (fromServer.size() >= 5) {
                    size_t len = kest::get_be32(
                        reinterpret_cast<const unsigned char *>(fromServer.data()) + 1);
                    if (fromServer.size() < 1 + len)
                        break;
                    if (fromServer[0] == 'C' && fromServer.compare(5, 6, "COMMIT") == 0 &&
                        armed.exchange(false)) {
                        ++cut;
                        return; // both ends closed: the answer is lost
                    }
                    if (write(client.get(), fromServer.data(), 1 + len) !=
                        static_cast<ssize_t>(1 + len))
                        return;
                    fromServer.erase(0, 1 + len);
                }
            }
        }
    }
};

constexpr uint32_t LI = kLoggedIn | kRegistered;

// Two properties hand out the same address: client 1 of this gateway's driver is, in
// the database, session 1 of gateway "north" (code DC-NORTH-0001) and session 2 of
// gateway "south" (DC-SOUTH-0001); session 3 has no gateway (a row from before).
struct Gateways : SchedulerTest {
    int64_t T = 0;

    void SetUp() override
    {
        SchedulerTest::SetUp();
        if (IsSkipped())
            return;
        T = kest::wall_seconds();
        std::string exp = lit(time_text(T + 86400));
        std::string rows;
        const struct {
            int seq;
            const char *gateway, *code;
        } sessions[] = {{1, "'north'", "DC-NORTH-0001"},
                        {2, "'south'", "DC-SOUTH-0001"},
                        {3, "NULL", "DC-NOBODY-001"}};
        for (const auto &s : sessions) {
            rows += "INSERT INTO access_codes VALUES (" + lit(s.code) + ", 30);";
            rows += "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, "
                    "ses_access_code, ses_pay_no, ses_reg_type, ses_reg_expire_dt, "
                    "ses_orig_expire_dt, ses_gateway) VALUES (" +
                    std::to_string(s.seq) + ", " + lit(mac_of(1)) + ", " + lit(ip_of(1)) + ", " +
                    lit(s.code) + ", 8, 'R4', " + exp + ", " + exp + ", " + s.gateway + ");";
        }
        sql(rows);
        KestRegStr e = client(1, LI, T + 86400); // in use
        e.bytesIn = 1000;
        e.bytesOut = 500;
        load_driver({e});
    }
    void TearDown() override
    {
        set_gateway("");
        kest::sched::set_run_deadline(0);
        SchedulerTest::TearDown();
    }

    // GATEWAY_ID in kestlib.conf ("" for none), read again as at a start.
    void set_gateway(const std::string &id)
    {
        std::string conf = kt::read_file(sb.path("/var/Kestwerk/kestlib.conf"));
        std::string kept;
        size_t at = 0;
        while (at < conf.size()) {
            size_t end = conf.find('\n', at);
            std::string line = conf.substr(at, end == std::string::npos ? end : end - at + 1);
            if (line.rfind("GATEWAY_ID", 0) != 0)
                kept += line;
            at = end == std::string::npos ? conf.size() : end + 1;
        }
        if (!id.empty())
            kept += "GATEWAY_ID " + id + "\n";
        kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"), kept);
        kestUTIL_LoadConfig();
    }

    int debit_at(int64_t t)
    {
        char nowText[25];
        kest::sched::time_text(t, nowText);
        return process_debit_minute_clients(t, nowText, t - 60);
    }
    int per_byte_at(int64_t sampleTime)
    {
        char nowText[25], lastText[25];
        kest::sched::time_text(T, nowText);
        kest::sched::time_text(T - 300, lastText);
        return process_per_byte_clients(sampleTime, nowText, lastText, T - 300);
    }
    // "code:minutes" of every code, in code order.
    std::string minutes() const
    {
        return sql("SELECT string_agg(acc_access_code || ':' || acc_remaining_minutes, ' ' ORDER "
                   "BY acc_access_code) FROM access_codes");
    }
    // "session:gateway" of every traffic row, in session order.
    std::string traffic() const
    {
        return sql("SELECT coalesce(string_agg(str_ses_seq_no || ':' || coalesce(str_gateway, "
                   "'-') || ':' || str_no_bytes_in, ' ' ORDER BY str_ses_seq_no), '') FROM "
                   "session_traffic");
    }
};

TEST_F(Gateways, EachGatewayChargesAndCountsOnlyItsOwnSessions)
{
    const struct {
        const char *gateway;
        const char *minutesAfter, *traffic;
    } cases[] = {
        {"north", "DC-NOBODY-001:30 DC-NORTH-0001:29 DC-SOUTH-0001:30", "1:north:1000"},
        {"south", "DC-NOBODY-001:30 DC-NORTH-0001:30 DC-SOUTH-0001:29", "2:south:1000"},
        // No GATEWAY_ID: the gateway has the database alone and counts every row.
        {"", "DC-NOBODY-001:29 DC-NORTH-0001:29 DC-SOUTH-0001:29", "1:-:1000 2:-:1000 3:-:1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("GATEWAY_ID ") + c.gateway);
        sql("UPDATE access_codes SET acc_remaining_minutes = 30; TRUNCATE session_traffic, "
            "user_status, debit_charge");
        set_gateway(c.gateway);
        connect();
        EXPECT_EQ(debit_at(T), 1);
        EXPECT_EQ(minutes(), c.minutesAfter);
        EXPECT_EQ(per_byte_at(T * 1000), 1);
        EXPECT_EQ(traffic(), c.traffic);
        dbconn.reset();
    }
}

// A run whose commit was not seen is done again with the same identity: the second try
// finds it and charges, credits or counts nothing more.
TEST_F(Gateways, ARunDoneAgainChangesNothingTwice)
{
    set_gateway("north");
    connect();
    EXPECT_EQ(debit_at(T), 1);
    EXPECT_EQ(debit_at(T), 1) << "the same run again";
    EXPECT_EQ(minutes(), "DC-NOBODY-001:30 DC-NORTH-0001:29 DC-SOUTH-0001:30");
    EXPECT_EQ(sql("SELECT dch_gateway || ':' || dch_ses_seq_no || ':' || (dch_run_time = " +
                  std::to_string(T) + ") || ':' || dch_minutes FROM debit_charge"),
              "north:1:true:1");
    EXPECT_EQ(debit_at(T + 60), 1) << "the next run charges again";
    EXPECT_EQ(minutes(), "DC-NOBODY-001:30 DC-NORTH-0001:28 DC-SOUTH-0001:30");

    EXPECT_EQ(per_byte_at(T * 1000), 1);
    sql("UPDATE user_status SET usr_bytes_in = 0, usr_bytes_out = 0"); // as before the commit
    EXPECT_EQ(per_byte_at(T * 1000), 1) << "the same sample again";
    EXPECT_EQ(traffic(), "1:north:1000") << "the sample is in once";

    // A logout done again: the credit is given once. The client is idle now.
    sql("TRUNCATE debit_charge");
    KestRegStr idle = client(1, LI, T - 3600);
    regd.stop();
    load_driver({idle});
    g_DebitCodeTimeout = 10;
    EXPECT_EQ(debit_at(T + 120), 1);
    EXPECT_EQ(minutes(), "DC-NOBODY-001:30 DC-NORTH-0001:37 DC-SOUTH-0001:30") << "credited 9";
    sql("UPDATE access_codes SET acc_has_been_logged_out = false; UPDATE session_info SET "
        "ses_reg_expire_dt = " +
        lit(time_text(T + 86400)) + " WHERE ses_seq_no = 1");
    regd.stop();
    load_driver({idle}); // the client as it was before the logout
    EXPECT_EQ(debit_at(T + 120), 1);
    EXPECT_EQ(minutes(), "DC-NOBODY-001:30 DC-NORTH-0001:37 DC-SOUTH-0001:30")
        << "the repeated logout credits nothing more";
    EXPECT_EQ(sql("SELECT string_agg(dch_minutes::text, ' ') FROM debit_charge"), "-9");
}

// The charges of a run are committed together; one the database refuses costs no other
// guest's minute, and leaves no record of a charge that was not made.
TEST_F(Gateways, ARefusedChargeCostsNoOtherGuestsCharge)
{
    sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.acc_access_code = "
        "'DC-SOUTH-0001' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE "
        "plpgsql; CREATE TRIGGER refuse BEFORE UPDATE ON access_codes FOR EACH ROW EXECUTE "
        "FUNCTION refuse()");
    connect();
    EXPECT_EQ(debit_at(T), 1);
    EXPECT_EQ(minutes(), "DC-NOBODY-001:29 DC-NORTH-0001:29 DC-SOUTH-0001:30");
    EXPECT_EQ(sql("SELECT string_agg(dch_ses_seq_no::text, ' ' ORDER BY dch_ses_seq_no) FROM "
                  "debit_charge"),
              "1 3");
    EXPECT_FALSE(lines_with("updateDebitCardMinutes: failed to update code ****01").empty());
}

// The server makes a commit but its answer is lost: the run reconnects, does its work
// again, finds the charge and the sample made, and makes neither twice.
TEST_F(Gateways, ACommitWhoseAnswerWasLostIsNotMadeTwice)
{
    std::string port = std::to_string(pg->port);
    ASSERT_EQ(mkdir(sb.path("/tmp/cutter").c_str(), 0700), 0);
    CommitCutter cutter(sb.path("/tmp/cutter/.s.PGSQL." + port),
                        pg->socket_dir + "/.s.PGSQL." + port);
    kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                   "DB_HOST " + sb.path("/tmp/cutter") + "\nDB_PORT " + port +
                       "\nDB_NAME ipbilling\nDB_USER kest\nDB_PASSWORD " + pg->password +
                       "\nGATEWAY_ID north\n");
    kestUTIL_LoadConfig();
    connect();
    kest::sched::set_run_deadline(kest::monotonic_ms() + 20000);

    cutter.armed = true;
    EXPECT_EQ(debit_at(T), 1);
    EXPECT_EQ(cutter.cut, 1) << "no commit was cut";
    EXPECT_EQ(minutes(), "DC-NOBODY-001:30 DC-NORTH-0001:29 DC-SOUTH-0001:30");
    EXPECT_EQ(sql("SELECT count(*) FROM debit_charge"), "1");

    cutter.armed = true;
    EXPECT_EQ(per_byte_at(T * 1000), 1);
    EXPECT_EQ(cutter.cut, 2) << "no commit was cut";
    EXPECT_EQ(traffic(), "1:north:1000");
    EXPECT_EQ(sql("SELECT usr_bytes_in FROM user_status"), "1000");
    EXPECT_EQ(lines_with("the database connection was lost; reconnecting").size(), 2u);
}

// The server ends the scheduler's connection before a run: with time left in the period
// the run reconnects and charges everyone; without (a run with no deadline) it fails as
// it always did and the next run charges.
TEST_F(Gateways, AConnectionLostInARunIsReopenedWithinItsPeriod)
{
    const struct {
        bool deadline;
        int result;
        const char *minutesAfter;
    } cases[] = {
        {true, 1, "DC-NOBODY-001:29 DC-NORTH-0001:29 DC-SOUTH-0001:29"},
        {false, 0, "DC-NOBODY-001:30 DC-NORTH-0001:30 DC-SOUTH-0001:30"},
    };
    int64_t t = T;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deadline ? "time left in the period" : "no deadline");
        sql("UPDATE access_codes SET acc_remaining_minutes = 30");
        connect();
        sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kest'");
        kest::sched::set_run_deadline(c.deadline ? kest::monotonic_ms() + 10000 : 0);
        EXPECT_EQ(debit_at(t += 60), c.result);
        EXPECT_EQ(minutes(), c.minutesAfter);
        dbconn.reset();
    }
    EXPECT_EQ(lines_with("the database connection was lost; reconnecting").size(), 1u);
}

// No database takes the connection before the deadline: the run gives up at it, says
// so, and does not wait for ever.
TEST_F(Gateways, ARunGivesUpAtItsDeadlineWhenNoServerAnswers)
{
    connect();
    pg->stop();
    int64_t started = kest::monotonic_ms();
    kest::sched::set_run_deadline(started + 1500);
    EXPECT_EQ(debit_at(T), 0);
    int64_t took = kest::monotonic_ms() - started;
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(lines_with("no database took the connection within this run").size(), 1u);
}

} // namespace

namespace {

struct Hosts : SchedulerTest {
    // kestlib.conf with the hosts and ports, read again as at a start.
    void use(const std::string &hosts, const std::string &ports)
    {
        kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                       "DB_HOST " + hosts + "\nDB_PORT " + ports +
                           "\nDB_NAME ipbilling\nDB_USER kest\nDB_PASSWORD " + pg->password +
                           "\nDB_CONNECT_TIMEOUT 2\n");
        kestUTIL_LoadConfig();
    }
};

// Several hosts are tried in turn for the one that takes writes: a host that is down is
// passed over, and a server that only reads (a standby) is not taken.
TEST_F(Hosts, SeveralHostsLeadToTheOneThatTakesWrites)
{
    std::string real = pg->socket_dir, port = std::to_string(pg->port);
    std::string down = sb.path("/tmp");
    const struct {
        const char *name;
        std::string hosts, ports;
        bool readOnly, connects;
    } cases[] = {
        {"the first host down", down + "," + real, port + "," + port, false, true},
        {"one host, as always", real, port, false, true},
        {"only a server that reads", real + "," + real, port + "," + port, true, false},
        {"one host that reads: taken, as always", real, port, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pg->psql(std::string("ALTER ROLE kest SET default_transaction_read_only = ") +
                     (c.readOnly ? "on" : "off"),
                 "postgres");
        use(c.hosts, c.ports);
        std::string why;
        kest::PgConn conn = kest::db_connect(&why);
        EXPECT_EQ(static_cast<bool>(conn), c.connects) << why;
        if (!c.connects) {
            EXPECT_NE(why.find("read-only"), std::string::npos) << why;
        }
    }
}

} // namespace
