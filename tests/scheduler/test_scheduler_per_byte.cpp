// The per-byte run against a real database and the driver stand-in: the totals each
// session keeps and the traffic rows each interval adds.
#include "tests/scheduler/scheduler_fixture.h"

using namespace schedtest;

namespace {

// One session of a table-driven run: what the driver and the database hold before it, and what the
// database must hold after it. The SQL fields are pasted into statements as written, so a string
// value brings its own quotes and a missing value is the bare word NULL.
struct ByteCase {
    const char *name;
    uint64_t rdIn, rdOut;      // the driver's counters
    const char *usIn, *usOut;  // stored totals (SQL values); null: no USER_STATUS row
    const char *totalsAfter;   // "in out", or "none"
    const char *traffic;       // "in out" of the one SESSION_TRAFFIC row, or "none"
    // Weighed against a previous run at T - 300: -100 expired between the two runs, -300 in the
    // very second of the previous one, -400 before it.
    int64_t expiresIn = 86400; // the registration's expiry, seconds from T
    const char *regType = "'R4'";
    const char *conc = "NULL";
    // When false, the session row is stored but the driver gets no entry for its MAC.
    bool inDriver = true;
};

// load() fixes the two times and stores the cases, run_at() makes one pass, and check() compares
// the tables with the same cases. check() needs the P that load() set and the cases in the same
// order, since their position is their only key.
struct PerByte : SchedulerTest {
    int64_t T = 0, P = 0;

    void load(const std::vector<ByteCase> &cases)
    {
        T = kest::wall_seconds();
        // The previous run lies five minutes back, so P / 60 and T / 60 always differ by exactly 5
        // and the start minute of a traffic row tells which interval it belongs to.
        P = T - 300;
        std::vector<KestRegStr> clients;
        std::string rows;
        for (size_t i = 0; i < cases.size(); ++i) {
            const ByteCase &c = cases[i];
            // The position gives every identifier: case 0 is client 1 with VLAN 101 and session
            // 2000, case 1 is client 2 with VLAN 102 and session 2001. check() derives the same
            // numbers again, so both places have to change together.
            int n = static_cast<int>(i) + 1;
            // A case left out of the driver still uses up its number, which keeps the later cases
            // aligned.
            if (c.inDriver) {
                KestRegStr e = client(n, kRegistered, T - 10);
                e.bytesIn = c.rdIn;
                e.bytesOut = c.rdOut;
                e.vlan = static_cast<uint16_t>(100 + n);
                clients.push_back(e);
            }
            std::string seq = std::to_string(2000 + i);
            rows +=
                "INSERT INTO session_info (ses_seq_no, ses_mac, ses_reg_type, ses_reg_expire_dt, "
                "ses_curr_auth_conc_seq_no) VALUES (" +
                seq + ", " + lit(mac_of(n)) + ", " + c.regType + ", " +
                lit(time_text(T + c.expiresIn)) + ", " + c.conc + ");";
            // A null pointer means no row at all, while the text "NULL" makes a row whose counts
            // are NULL. usOut must be set whenever usIn is, because a null pointer cannot be
            // appended to a string.
            if (c.usIn)
                rows += "INSERT INTO user_status (usr_ses_seq_no, usr_bytes_in, usr_bytes_out) "
                        "VALUES (" +
                        seq + ", " + c.usIn + ", " + c.usOut + ");";
        }
        sql(rows);
        load_driver(clients);
        connect();
    }

    // Both times are passed in, so a test can step through intervals without waiting for them. The
    // text forms are made from the same numbers as the integers, so the two cannot disagree. The
    // tests expect 1 from a completed pass and 0 from one that lost its database.
    int run_at(int64_t now, int64_t last)
    {
        char nowText[25], lastText[25];
        kest::sched::time_text(now, nowText);
        kest::sched::time_text(last, lastText);
        return process_per_byte_clients(now, nowText, lastText, last);
    }

    void check(const std::vector<ByteCase> &cases)
    {
        for (size_t i = 0; i < cases.size(); ++i) {
            const ByteCase &c = cases[i];
            SCOPED_TRACE(c.name);
            std::string seq = std::to_string(2000 + i);
            // Joining the rows with commas makes a doubled row visible: two rows would read "800
            // 80,800 80" and fail the comparison. No row at all reads "none".
            std::string totals = sql(
                "SELECT coalesce(string_agg(usr_bytes_in || ' ' || usr_bytes_out, ','), 'none') "
                "FROM user_status WHERE usr_ses_seq_no = " +
                seq);
            EXPECT_EQ(totals, c.totalsAfter);
            std::string traffic =
                sql("SELECT coalesce(string_agg(str_no_bytes_in || ' ' || str_no_bytes_out || ' ' "
                    "|| str_start_time || ' ' || str_vlan_id || ' ' || str_posted_flag, ','), "
                    "'none') FROM session_traffic WHERE str_ses_seq_no = " +
                    seq);
            if (std::string(c.traffic) == "none") {
                EXPECT_EQ(traffic, "none");
            } else {
                // The row is stamped with the minute in which the interval began, not the one in
                // which it ended. For case 1 with traffic "500 0" the whole text is "500 0", then
                // P / 60, then "102 0", where the last 0 is the posted flag.
                EXPECT_EQ(traffic, std::string(c.traffic) + " " + std::to_string(P / 60) + " " +
                                       std::to_string(101 + i) + " 0");
            }
        }
    }
};

// Each direction is compared on its own. With 2000/800 stored and 1500/900 in the driver, the
// incoming counter fell and adds 0, the outgoing one rose by 100, so the row is "0 100" and the
// totals become 1500/900. Totals follow a counter down so that the next increase is measured from
// the lower value. Counters that are both zero are the exception: they leave stored totals as they
// are.
const std::vector<ByteCase> kAllSessions = {
    {"first run of a session writes its totals and its traffic", 1000, 500, nullptr, nullptr,
     "1000 500", "1000 500"},
    {"an increase is recorded and the totals follow", 1500, 500, "1000", "500", "1500 500",
     "500 0"},
    {"a counter that went down records nothing for that direction", 1500, 900, "2000", "800",
     "1500 900", "0 100"},
    {"both counters down lower the totals without traffic", 100, 100, "2000", "800", "100 100",
     "none"},
    {"unchanged counters write no traffic", 1000, 500, "1000", "500", "1000 500", "none"},
    {"zero counters write nothing", 0, 0, nullptr, nullptr, "none", "none"},
    {"zero counters leave the totals alone", 0, 0, "1000", "500", "1000 500", "none"},
    {"a registration that expired since the last run is accounted once more", 300, 30, nullptr,
     nullptr, "300 30", "300 30", -100},
    {"a registration that expired in the second of the last run is accounted once more", 300, 30,
     nullptr, nullptr, "300 30", "300 30", -300},
    {"a registration that expired before the last run is not", 300, 30, nullptr, nullptr, "none",
     "none", -400},
    {"a session behind a concentrator is not tracked", 300, 30, nullptr, nullptr, "none", "none",
     86400, "'R4'", "3"},
    {"a session of another type is tracked", 300, 30, nullptr, nullptr, "300 30", "300 30", 86400,
     "'R1'"},
    {"a totals row without counts is updated, not doubled", 800, 80, "NULL", "NULL", "800 80",
     "800 80"},
    {"a client the driver does not know counts as zero", 0, 0, "5", "5", "5 5", "none", 86400,
     "'R4'", "NULL", false},
    {"counters beyond 63 bits", 18446744073709551615ull, 1, nullptr, nullptr,
     "18446744073709551615 1", "18446744073709551615 1"},
};

} // namespace

TEST_F(PerByte, EverySessionGetsItsTotalsAndTheIncreaseOfTheInterval)
{
    load(kAllSessions);
    ASSERT_EQ(run_at(T, P), 1);
    check(kAllSessions);
}

TEST_F(PerByte, WithoutTrackingAllUsageOnlyR4SessionsCountConcentratorOrNot)
{
    // The concentrator case is the reverse of the one in kAllSessions: the same kind of session is
    // skipped while all usage is tracked and counted here. The expiry limits are the same in both
    // modes.
    const std::vector<ByteCase> cases = {
        {"R4 session", 1000, 500, nullptr, nullptr, "1000 500", "1000 500"},
        {"another type", 1000, 500, nullptr, nullptr, "none", "none", 86400, "'R1'"},
        {"no type", 1000, 500, nullptr, nullptr, "none", "none", 86400, "NULL"},
        {"R4 behind a concentrator", 1000, 500, nullptr, nullptr, "1000 500", "1000 500", 86400,
         "'R4'", "3"},
        {"R4 expired since the last run", 10, 10, nullptr, nullptr, "10 10", "10 10", -100},
        {"R4 expired in the second of the last run", 10, 10, nullptr, nullptr, "10 10", "10 10",
         -300},
        {"R4 expired before the last run", 10, 10, nullptr, nullptr, "none", "none", -400},
    };
    // The run reads this global, so it has to be set before run_at().
    g_TrackAllUsage = 0;
    load(cases);
    ASSERT_EQ(run_at(T, P), 1);
    check(cases);
}

TEST_F(PerByte, ConsecutiveRunsRecordEachIncreaseOnceStampedWithItsOwnInterval)
{
    // The expected texts stay empty because check() is not used; the queries below cover several
    // runs at once.
    load({{"one client", 1000, 500, nullptr, nullptr, "", ""}});
    ASSERT_EQ(run_at(T, P), 1);
    // The simulator adds to the counters instead of setting them: 1000/500 becomes 1200/520, and
    // the second run must record only the 200/20 between.
    kt::RunResult r = kt::run(
        {kt::bin("kesregsim"), "traffic", "--mac", mac_of(1), "--in", "200", "--out", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The end of one interval is the start of the next, so this row is stamped T / 60.
    ASSERT_EQ(run_at(T + 300, T), 1);
    ASSERT_EQ(run_at(T + 600, T + 300), 1); // nothing new
    EXPECT_EQ(sql("SELECT usr_bytes_in || ' ' || usr_bytes_out FROM user_status"), "1200 520");
    EXPECT_EQ(sql("SELECT str_start_time || ':' || str_no_bytes_in || '/' || str_no_bytes_out FROM "
                  "session_traffic "
                  "ORDER BY str_start_time"),
              std::to_string(P / 60) + ":1000/500\n" + std::to_string(T / 60) + ":200/20");
}

TEST_F(PerByte, TotalsAndTrafficStandOrFallTogether)
{
    const std::vector<ByteCase> cases = {
        {"stored 1000/500, now 1500/600", 1500, 600, "1000", "500", "1500 600", "500 100"},
        {"nothing stored, now 700/70", 700, 70, nullptr, nullptr, "700 70", "700 70"},
    };
    load(cases);
    // Sorted by session, so the joined text does not depend on the order in which rows are stored.
    auto totals = [&] {
        return sql("SELECT coalesce(string_agg(usr_ses_seq_no || ':' || usr_bytes_in || '/' || "
                   "usr_bytes_out, ' ' "
                   "ORDER BY usr_ses_seq_no), 'none') FROM user_status");
    };
    // The totals are refused: no traffic row may stand without them, or the next run
    // would count the same bytes again.
    sql("REVOKE UPDATE, INSERT ON user_status FROM kest");
    // A refused row does not fail the pass: it still returns 1, unlike a lost connection.
    ASSERT_EQ(run_at(T, P), 1);
    EXPECT_EQ(totals(), "2000:1000/500");
    EXPECT_EQ(sql("SELECT count(*) FROM session_traffic"), "0");
    // The two cases take different paths: session 2000 has a totals row and is updated, session
    // 2001 has none and is inserted. Both statements must meet the refusal.
    EXPECT_FALSE(
        lines_with("update_user_status Cannot execute update: update USER_STATUS").empty());
    EXPECT_FALSE(
        lines_with("insert_user_status_bytes Cannot INSERT: insert into USER_STATUS").empty());

    // The traffic row is refused: the totals stay as they were, or the bytes would be lost.
    sql("GRANT UPDATE, INSERT ON user_status TO kest; REVOKE INSERT ON session_traffic FROM kest");
    ASSERT_EQ(run_at(T, P), 1);
    EXPECT_EQ(totals(), "2000:1000/500");
    EXPECT_FALSE(lines_with("insert_session_traffic: insert failed").empty());
    // Two sessions in each of the two refused passes make four messages.
    EXPECT_EQ(lines_with("its traffic was not recorded; the next run records it").size(), 4u);

    sql("GRANT INSERT ON session_traffic TO kest");
    // The same T and P are used again, so the full increases of 500/100 and 700/70 are still due
    // and carry the start minute that check() expects.
    ASSERT_EQ(run_at(T, P), 1);
    check(cases);
}

TEST_F(PerByte, SessionMacsThatAreNoMacsWriteNothing)
{
    T = kest::wall_seconds();
    P = T - 300;
    std::string exp = lit(time_text(T + 86400));
    // This client has traffic to record, so a MAC cut to its first 17 characters would match it
    // and write rows.
    KestRegStr e = client(1, kRegistered, T);
    e.bytesIn = 10;
    e.bytesOut = 10;
    load_driver({e});
    // Session 3 holds a valid MAC with ":00" added, 17 + 3 = 20 characters. The doubled quote in
    // session 4 is SQL escaping: the stored value has a single quote that would end a literal if
    // it were pasted into a statement unescaped.
    sql("INSERT INTO session_info (ses_seq_no, ses_mac, ses_reg_expire_dt) VALUES (1, NULL, " +
        exp + "), (2, '', " + exp + "), (3, " + lit(mac_of(1) + ":00") + ", " + exp +
        "), (4, 'x''); DROP TABLE user_status; --', " + exp + ")");
    connect();
    ASSERT_EQ(run_at(T, P), 1);
    // The query also needs the table to exist, so it would notice if the text of session 4 had
    // been executed.
    EXPECT_EQ(sql("SELECT count(*) FROM user_status"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM session_traffic"), "0");
    EXPECT_FALSE(
        lines_with("ses_seq=3: the MAC of 20 characters is longer than 17, row skipped").empty());
    EXPECT_TRUE(regd.running());
}

TEST_F(PerByte, DebugTracesShowEachRowAndStatement)
{
    g_ScheduleDebug = 1;
    load({{"one client", 1000, 500, nullptr, nullptr, "", ""}});
    ASSERT_EQ(run_at(T, P), 1);
    EXPECT_FALSE(lines_with("per_byte this is track all usage [1]").empty());
    EXPECT_FALSE(lines_with("per_byte a query=SELECT ses.ses_seq_no").empty());
    // A session without a USER_STATUS row is traced with stored counts of 0, which is why its
    // whole counters become the first increase.
    EXPECT_FALSE(lines_with("ses_seq=2000, mac=" + mac_of(1) +
                            ", RD bytes in=1000, RD bytes out=500, US bytes in=0, "
                            "US bytes out=0, VLAN=101")
                     .empty());
    EXPECT_FALSE(
        lines_with("SCHEDULER: insert_session_traffic running sql insert into SESSION_TRAFFIC")
            .empty());
    // The spelling inside the expected text has to match the logged line letter for letter.
    EXPECT_FALSE(lines_with("GetTimeInMinutes got " + std::to_string(P) + ", retuning " +
                            std::to_string(P / 60))
                     .empty());
}

TEST_F(PerByte, ALostConnectionIsReopenedBeforeTheNextStatement)
{
    load({{"one client", 1000, 500, nullptr, nullptr, "", ""}});
    // The server ends the session while the client side is idle, so the scheduler's code learns of
    // it only with its next statement.
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'kest'");
    // The statement that meets the lost connection fails and ends the run...
    EXPECT_EQ(run_at(T, P), 0);
    EXPECT_FALSE(
        lines_with("err SCHEDULER: process_per_byte_clients Cannot execute the SELECT to the DB")
            .empty());
    // ...and the next one runs on a new connection.
    EXPECT_EQ(run_at(T, P), 1);
    EXPECT_FALSE(lines_with("info SCHEDULER: DB connection lost, resetting").empty());
    // One row only: the failed pass left nothing behind and the repeated one recorded the bytes
    // once.
    EXPECT_EQ(sql("SELECT str_no_bytes_in || '/' || str_no_bytes_out FROM session_traffic"),
              "1000/500");

    // With the server gone, the statement that meets it fails; the next one tries a new
    // connection, says that none could be made, and fails without a crash.
    pg->stop();
    EXPECT_EQ(run_at(T, P), 0);
    // Still 1, from the earlier reset: this pass only discovered the loss, and a reset is tried
    // before the statement that follows.
    EXPECT_EQ(lines_with("DB connection lost, resetting").size(), 1u);
    EXPECT_EQ(run_at(T, P), 0);
    EXPECT_EQ(lines_with("DB connection lost, resetting").size(), 2u);
    EXPECT_FALSE(lines_with("err Cannot connect to database: ").empty());
    EXPECT_FALSE(lines_with("info SCHEDULER: Could not reset DB connection").empty());
}
