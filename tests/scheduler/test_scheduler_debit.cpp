// The debit run against a real database and the driver stand-in: who is charged, who
// is logged out with what credit and logout time, who is left alone.
#include "tests/scheduler/scheduler_fixture.h"

#include <set>

using namespace schedtest;

namespace {

// The state a paying guest's client has in the driver before a pass. A logout clears the
// registered bit, which check looks for afterwards.
constexpr uint32_t LI = kLoggedIn | kRegistered;

// One row is one guest: a client in the driver, a session and an access code, plus what the pass
// must leave of them. Rows are filled in by position, so a new field belongs at the end; put in
// the middle it would shift the values of the existing rows.
struct DebitCase {
    const char *name;
    uint32_t flags;    // in the driver
    int64_t idle;      // T minus LAST USED, seconds
    long minutes;      // acc_remaining_minutes before the run
    long minutesAfter; // and after it
    bool unregistered; // the driver's registration is gone
    // 0 and -1 differ: 0 is a logout at L0 itself with no minutes given back, while -1 expects no
    // logout at all.
    int credit;        // logged out at L0 - credit minutes; -1: not logged out
    // Pasted unquoted into the INSERT, so it must be SQL text: "NULL" gives a null, "3" a number.
    const char *conc = "NULL";
    const char *code = nullptr; // default: a code of the case's own
    bool sameTimes = false;     // REGISTERED equals LAST USED
    bool expired = false;       // the session's registration expired before T
    int payNo = 8;
    // When false the database rows are still written but the driver never hears of the client, and
    // check leaves out the flag test.
    bool inDriver = true;
};

// What check needs to work out the expected times. Codes stand in case order, and a test that
// makes a second pass copies this and moves L0 forward.
struct DebitRun {
    int64_t T = 0, L0 = 0;
    std::vector<std::string> codes;
};

// Case 0 gets DC-7100-QUARTZ, case 1 DC-7101-QUARTZ. The refused unregistration test writes the
// first of these by hand, and the log test relies on the last two letters, so a change of pattern
// must be carried there.
std::string code_of(const DebitCase &c, size_t i)
{
    return c.code ? c.code : "DC-" + std::to_string(7100 + i) + "-QUARTZ";
}

// Case i is tied together by its index: client i + 1, session 1000 + i and codes[i]. Both run and
// check derive these names themselves, so they must be given the same cases in the same order.
struct Debit : SchedulerTest {
    // Loads the driver and the database with the cases, runs one debit pass at T.
    DebitRun run(const std::vector<DebitCase> &cases, int timeout)
    {
        DebitRun r;
        r.T = kest::wall_seconds();
        // The time of the pass before this one, a minute earlier; logout times are counted back
        // from it.
        r.L0 = r.T - 60;
        std::vector<KestRegStr> clients;
        std::string rows;
        for (size_t i = 0; i < cases.size(); ++i) {
            const DebitCase &c = cases[i];
            int n = static_cast<int>(i) + 1;
            if (c.inDriver) {
                KestRegStr e = client(n, c.flags, r.T - c.idle);
                // The helper sets REGISTERED 1800 seconds before LAST USED, so equal times have to
                // be forced here.
                if (c.sameTimes)
                    e.registered = e.lastUsed;
                clients.push_back(e);
            }
            std::string code = code_of(c, i);
            r.codes.push_back(code);
            int64_t expires = c.expired ? r.T - 120 : r.T + 86400;
            // Two cases may name the same code. The second insert is then dropped, and the minutes
            // of the first case stand.
            rows += "INSERT INTO access_codes (acc_access_code, acc_remaining_minutes) VALUES (" +
                    lit(code) + ", " + std::to_string(c.minutes) + ") ON CONFLICT DO NOTHING;";
            rows += "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, "
                    "ses_access_code, ses_pay_no, "
                    "ses_reg_expire_dt, ses_orig_expire_dt, ses_curr_auth_conc_seq_no) VALUES (" +
                    std::to_string(1000 + i) + ", " + lit(mac_of(n)) + ", " + lit(ip_of(n)) + ", " +
                    lit(code) + ", " + std::to_string(c.payNo) + ", " + lit(time_text(expires)) +
                    ", " + lit(time_text(expires)) + ", " + c.conc + ");";
            // Only the key is given; the column defaults supply the "none 1" that check expects of
            // a session that was not logged out.
            rows += "INSERT INTO user_status (usr_ses_seq_no) VALUES (" + std::to_string(1000 + i) +
                    ");";
        }
        sql(rows);
        load_driver(clients);
        // Set here because SetUp has already put the timeout at 10.
        g_DebitCodeTimeout = timeout;
        connect();
        char nowText[25];
        kest::sched::time_text(r.T, nowText);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this
        // method returns one.
        EXPECT_EQ(process_debit_minute_clients(r.T, nowText, r.L0), 1);
        return r;
    }

    // Reads back the balance, the driver's flag, the logout time, both expiry times and the
    // logged-out mark of each case. It uses only the expected fields; idle and minutes are not
    // read here.
    void check(const std::vector<DebitCase> &cases, const DebitRun &r)
    {
        for (size_t i = 0; i < cases.size(); ++i) {
            const DebitCase &c = cases[i];
            SCOPED_TRACE(c.name);
            std::string seq = std::to_string(1000 + i);
            EXPECT_EQ(
                sql("SELECT acc_remaining_minutes FROM access_codes WHERE acc_access_code = " +
                    lit(r.codes[i])),
                std::to_string(c.minutesAfter));
            if (c.inDriver) {
                // The client must still be in the driver after a logout, with only its
                // registration gone: driver_flags itself fails when the client cannot be found.
                EXPECT_EQ((driver_flags(static_cast<int>(i) + 1) & kRegistered) == 0,
                          c.unregistered);
            }
            std::string status =
                sql("SELECT coalesce(usr_logout_time::text, 'none') || ' ' || usr_status_flag FROM "
                    "user_status WHERE usr_ses_seq_no = " +
                    seq);
            std::string session =
                sql("SELECT extract(epoch FROM ses_reg_expire_dt::timestamptz)::bigint || ' ' || "
                    "extract(epoch FROM ses_orig_expire_dt::timestamptz)::bigint FROM session_info "
                    "WHERE ses_seq_no = " +
                    seq);
            std::string out =
                sql("SELECT acc_has_been_logged_out FROM access_codes WHERE acc_access_code = " +
                    lit(r.codes[i]));
            if (c.credit >= 0) {
                // With T = 6000 as an example, L0 is 5940 and a credit of 9 gives 5940 - 540 =
                // 5400. That is T - 600, the LAST USED of a client idle for exactly ten minutes. A
                // client idle for 900 seconds gets the same 5400, as the credit depends on the
                // timeout and not on the idle time.
                int64_t L = r.L0 - int64_t(c.credit) * 60;
                // The logout time is kept in whole minutes since the epoch, the two expiry times
                // in seconds.
                EXPECT_EQ(status, std::to_string(L / 60) + " 0");
                EXPECT_EQ(session, std::to_string(L) + " " + std::to_string(L));
                EXPECT_EQ(out, "t");
            } else {
                EXPECT_EQ(status, "none 1");
                EXPECT_EQ(out, "f");
            }
        }
    }
};

// The limit is inclusive: 600 seconds idle is a logout and 5 + 9 = 14 minutes, 599 is a charge and
// 5 - 1 = 4. The tests find some rows by position, such as ip_of(14) for the client unknown to the
// driver, so add new rows at the end.
const std::vector<DebitCase> kTimeoutTen = {
    {"active client is charged a minute", LI, 30, 5, 4, false, -1},
    {"idle exactly the timeout is credited timeout-1 and logged out", LI, 600, 5, 14, true, 9},
    {"idle a second less than the timeout is charged", LI, 599, 5, 4, false, -1},
    {"active exhausted client is logged out without credit", LI, 30, 0, 0, true, 0},
    {"idle exhausted client is logged out without credit", LI, 900, 0, 0, true, 0},
    {"overdrawn client is logged out without credit", LI, 30, -3, -3, true, 0},
    {"session behind a concentrator is skipped", LI, 900, 5, 5, false, -1, "3"},
    {"concentrator 0 is processed", LI, 30, 5, 4, false, -1, "0"},
    {"not logged in is neither charged nor logged out", kRegistered, 900, 5, 5, false, -1},
    {"premium client whose REGISTERED equals LAST USED is skipped", LI | KEST_FLAG_PREMIUM, 30, 5,
     5, false, -1, "NULL", nullptr, true},
    {"premium client that has been used is charged", LI | KEST_FLAG_PREMIUM, 30, 5, 4, false, -1},
    {"expired session is not looked at", LI, 30, 5, 5, false, -1, "NULL", nullptr, false, true},
    {"other payment is not looked at", LI, 30, 5, 5, false, -1, "NULL", nullptr, false, false, 3},
    {"client unknown to the driver is skipped", LI, 30, 5, 5, false, -1, "NULL", nullptr, false,
     false, 8, false},
    {"code with quotes and percent signs is charged as itself", LI, 30, 5, 4, false, -1, "NULL",
     "Q'%s%n\\'); --x"},
    {"idle code with quotes and percent signs is credited as itself", LI, 600, 5, 14, true, 9,
     "NULL", "50%_off' OR '1'='1"},
};

} // namespace

TEST_F(Debit, EachSessionIsChargedCreditedOrLeftAloneAsItsClientCalls)
{
    DebitRun r = run(kTimeoutTen, 10);
    check(kTimeoutTen, r);
    // Rows 14 and 10 are skipped for different reasons, and their balances alone would not tell
    // which; the log lines do.
    EXPECT_FALSE(lines_with("could not get user status (" + ip_of(14) + ")").empty());
    EXPECT_FALSE(
        lines_with("Registration time equals last used for this realip client ip = " + ip_of(10))
            .empty());
}

// The credit is the timeout less one, so here 1 - 1 = 0: the guest is logged out at L0 and keeps
// the same 5 minutes.
TEST_F(Debit, ATimeoutOfOneMinuteLogsOutWithoutCredit)
{
    const std::vector<DebitCase> cases = {
        {"idle a minute: logged out, no credit", LI, 60, 5, 5, true, 0},
        {"idle 59 seconds: charged", LI, 59, 5, 4, false, -1},
    };
    DebitRun r = run(cases, 1);
    check(cases, r);
}

// A timeout of 0 must give the results of 10, down to the credit of 9, and not log out everyone at
// once.
TEST_F(Debit, AnUnconfiguredTimeoutCountsAsTenMinutes)
{
    const std::vector<DebitCase> cases = {
        {"idle ten minutes", LI, 600, 5, 14, true, 9},
        {"idle 599 seconds", LI, 599, 5, 4, false, -1},
    };
    DebitRun r = run(cases, 0);
    check(cases, r);
}

// Both sessions are due a charge but the code holds one minute. The update only touches a code
// with more than 0 minutes, so the second charge finds nothing to take and the balance stops at 0
// instead of -1.
TEST_F(Debit, TwoSessionsOnOneCodeNeverTakeItBelowZero)
{
    std::vector<DebitCase> cases = {
        {"first device", LI, 30, 1, 0, false, -1, "NULL", "SHARED-CODE-77"},
        {"second device", LI, 30, 1, 0, false, -1, "NULL", "SHARED-CODE-77"},
    };
    run(cases, 10);
    EXPECT_EQ(sql("SELECT acc_remaining_minutes FROM access_codes WHERE acc_access_code = "
                  "'SHARED-CODE-77'"),
              "0");
}

// The steps of run are written out here because the refusal has to be armed between loading the
// driver and the pass.
TEST_F(Debit, ARefusedUnregistrationChangesNothingAndTheNextRunLogsOutOnce)
{
    const std::vector<DebitCase> idle = {{"idle client", LI, 900, 5, 5, false, -1}};
    // The run below loads the driver first; the refusal is armed once it is up.
    DebitRun r;
    {
        r.T = kest::wall_seconds();
        r.L0 = r.T - 60;
        // Session 1000 and this code are the names check derives for case 0; other values would
        // make it look at the wrong rows.
        sql("INSERT INTO access_codes VALUES ('DC-7100-QUARTZ', 5);"
            "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, "
            "ses_pay_no, "
            "ses_reg_expire_dt, ses_orig_expire_dt) VALUES (1000, " +
            lit(mac_of(1)) + ", " + lit(ip_of(1)) + ", 'DC-7100-QUARTZ', 8, " +
            lit(time_text(r.T + 86400)) + ", " + lit(time_text(r.T + 86400)) +
            ");"
            "INSERT INTO user_status (usr_ses_seq_no) VALUES (1000);");
        r.codes = {"DC-7100-QUARTZ"};
        load_driver({client(1, LI, r.T - 900)});
        kt::RunResult armed = kt::run({kt::bin("kesregsim"), "refuse", "--command", "11"});
        ASSERT_EQ(armed.status, 0) << armed.err;
        connect();
        char nowText[25];
        kest::sched::time_text(r.T, nowText);
        // A client that could not be unregistered does not make the pass fail: it still returns 1.
        ASSERT_EQ(process_debit_minute_clients(r.T, nowText, r.L0), 1);
    }
    check(idle, r);
    EXPECT_FALSE(lines_with("Could not unregister ip = " + ip_of(1)).empty());

    // A minute later the driver lets the client go: credited once, logged out.
    char nowText[25];
    kest::sched::time_text(r.T + 60, nowText);
    ASSERT_EQ(process_debit_minute_clients(r.T + 60, nowText, r.T), 1);
    // The second pass counts back from the time of the first, so the logout is expected at r.T -
    // 540 seconds.
    DebitRun second = r;
    second.L0 = r.T;
    // A balance of 14 shows one credit of 9; had the refused pass credited too, it would be 23.
    check({{"idle client, second run", LI, 960, 5, 14, true, 9}}, second);
}

TEST_F(Debit, ALogoutTheDatabaseRefusesIsRolledBackWholeAndRecordedOnceLater)
{
    // These values hold only after the second pass; the state after the first is tested separately
    // below.
    const std::vector<DebitCase> idle = {{"idle client", LI, 900, 5, 14, true, 9}};
    // The account may not end sessions: the credit and the logout must not stand alone.
    sql("REVOKE UPDATE ON session_info FROM kest");
    DebitRun r = run(idle, 10);
    // Joined to text the boolean reads "false", whereas check selects it alone and psql prints
    // "f".
    EXPECT_EQ(
        sql("SELECT acc_remaining_minutes || ' ' || acc_has_been_logged_out FROM access_codes"),
        "5 false");
    EXPECT_EQ(sql("SELECT coalesce(usr_logout_time::text, 'none') FROM user_status"), "none");
    EXPECT_FALSE(lines_with("expire_session_info_record Cannot execute update").empty());
    EXPECT_FALSE(lines_with("the logout of ip = " + ip_of(1) + " was not recorded").empty());

    sql("GRANT UPDATE ON session_info TO kest");
    char nowText[25];
    kest::sched::time_text(r.T + 60, nowText);
    ASSERT_EQ(process_debit_minute_clients(r.T + 60, nowText, r.T), 1);
    DebitRun second = r;
    second.L0 = r.T;
    // Compared with L0 moved to r.T, so the logout recorded is that of the second pass, and 14
    // means the rolled back credit left nothing behind.
    check(idle, second);
}

TEST_F(Debit, DatabaseValuesThatDoNotFitTheirBuffersSkipTheRow)
{
    int64_t T = kest::wall_seconds();
    std::string exp = lit(time_text(T + 86400));
    // A code longer than 20 characters whose first 20 are another guest's code: cutting
    // it would charge that guest.
    std::string victim = "VICTIM-CODE-12345678";
    // Sessions 1 to 3 each have one value too long: a code of 21 characters, a MAC of 20, an
    // address of 23. Sessions 4 to 6 have values that fit but are empty, null or malformed.
    sql("INSERT INTO access_codes VALUES (" + lit(victim) + ", 5), (" + lit(victim + "X") +
        ", 5), ('OK-CODE-001', 5);"
        "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, "
        "ses_pay_no, "
        "ses_reg_expire_dt) VALUES "
        "(1, " +
        lit(mac_of(1)) + ", " + lit(ip_of(1)) + ", " + lit(victim + "X") + ", 8, " + exp +
        "),"
        "(2, " +
        lit(mac_of(2) + ":ff") + ", " + lit(ip_of(2)) + ", 'OK-CODE-001', 8, " + exp +
        "),"
        "(3, NULL, '10.1.0.3.and.a.lot.more', 'OK-CODE-001', 8, " +
        exp +
        "),"
        "(4, '', '', 'OK-CODE-001', 8, " +
        exp +
        "),"
        "(5, NULL, NULL, 'OK-CODE-001', 8, " +
        exp +
        "),"
        "(6, 'not a mac', 'not an ip', 'OK-CODE-001', 8, " +
        exp + ")");
    // Both clients were used 30 seconds ago and would be charged if their rows were processed, so
    // the unchanged balances below do prove the skip.
    load_driver({client(1, LI, T - 30), client(2, LI, T - 30)});
    connect();
    char nowText[25];
    kest::sched::time_text(T, nowText);
    ASSERT_EQ(process_debit_minute_clients(T, nowText, T - 60), 1);
    EXPECT_EQ(
        sql("SELECT acc_access_code || '=' || acc_remaining_minutes FROM access_codes ORDER BY 1"),
        "OK-CODE-001=5\n" + victim + "=5\n" + victim + "X=5");
    EXPECT_FALSE(
        lines_with("the access code of 21 characters is longer than 20, row skipped").empty());
    EXPECT_FALSE(lines_with("the MAC of 20 characters is longer than 17, row skipped").empty());
    EXPECT_FALSE(
        lines_with("the assigned IP of 23 characters is longer than 15, row skipped").empty());
    // Values that fit their buffers get as far as the driver lookup and fail there, unlike the
    // long ones, which are dropped before it.
    EXPECT_FALSE(lines_with("could not get user status (not an ip)").empty());
    EXPECT_FALSE(lines_with("could not get user status ()").empty());
    // The lookups with malformed addresses must not have brought the driver down.
    EXPECT_TRUE(regd.running());
}

TEST_F(Debit, NoLogLineShowsAnAccessCodeEvenWithDebugOn)
{
    g_ScheduleDebug = 1;
    DebitRun r = run(kTimeoutTen, 10);
    check(kTimeoutTen, r);
    std::vector<std::string> lines = sb.log_lines();
    // Without any lines the loop below would pass having compared nothing.
    ASSERT_FALSE(lines.empty());
    for (const std::string &line : lines)
        for (const std::string &code : r.codes)
            EXPECT_EQ(line.find(code), std::string::npos)
                << "a log line shows the code " << code << ": " << line;
    // The traces are there, with the code masked and the statement's placeholder.
    EXPECT_FALSE(
        lines_with(
            "updateDebitCardMinutes debit: sql_query: with run as (insert into debit_charge "
            "(dch_gateway, dch_ses_seq_no, dch_run_time, dch_minutes) values ($2, $3, $4, 1) on "
            "conflict do nothing returning 1) update access_codes set acc_remaining_minutes = "
            "acc_remaining_minutes - 1 where acc_access_code = $1 and acc_remaining_minutes > 0 "
            "and exists (select 1 from run) [$1=****TZ, $2=NULL, $3=")
            .empty());
    // The generated codes end in QUARTZ, hence the TZ after the stars.
    EXPECT_FALSE(lines_with("dc = ****TZ, mins left = 5").empty());
    EXPECT_FALSE(
        lines_with("Unregistering idle client ip = " + ip_of(2) + " mac = " + mac_of(2)).empty());
    EXPECT_FALSE(lines_with("Unregistering exhausted client ip = " + ip_of(4)).empty());
}

// The last two characters appear only from a length of six: ABCDEF gives ****EF, ABCDE just the
// stars. A null code is masked like an empty one.
TEST(MaskAccessCode, ShowsAtMostTheLastTwoCharacters)
{
    struct {
        const char *code, *shown;
    } cases[] = {{"ABCDEFGH", "****GH"},
                 {"ABCDEF", "****EF"},
                 {"ABCDE", "****"},
                 {"", "****"},
                 {nullptr, "****"}};
    for (const auto &c : cases) {
        char out[KEST_MASKED_CODE_SIZE];
        EXPECT_STREQ(kest::sched::mask_access_code(c.code, out), c.shown)
            << (c.code ? c.code : "(null)");
    }
}
