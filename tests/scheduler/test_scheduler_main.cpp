// The scheduler process as the daemon runs it: its wake-ups under the time scale, the
// control port forcing byte runs, the configuration read at every wake-up, and its wait
// for a database that cannot be reached.
#include "tests/scheduler/scheduler_fixture.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using namespace schedtest;

namespace {

struct SchedulerMain : SchedulerTest {
    int port = 0;
    kt::Server runner;

    void SetUp() override
    {
        SchedulerTest::SetUp();
        if (IsSkipped())
            return;
        port = free_udp_port();
        ASSERT_NE(port, 0);
        setenv("KEST_SCHEDULER_PORT", std::to_string(port).c_str(), 1);
        write_conf(0);
    }
    void TearDown() override
    {
        runner.stop();
        unsetenv("KEST_TIME_SCALE");
        SchedulerTest::TearDown();
    }

    void write_conf(int debug)
    {
        kt::write_file(sb.path("/var/Kestwerk/kestrdi.conf"),
                       "TRACK_USER_BANDWIDTH ENABLE\nDEBIT_CODE_TIMEOUT 10\nSCHEDULE_DEBUG " +
                           std::to_string(debug) + "\n");
    }

    // Starts the scheduler with the time scale and waits until it holds its port.
    void start(int timeScale)
    {
        if (timeScale > 1)
            setenv("KEST_TIME_SCALE", std::to_string(timeScale).c_str(), 1);
        runner = kt::start_server(sb, {kt::bin("scheduler_runner")}, "");
        ASSERT_TRUE(wait_for([&] { return port_taken() || !runner.running(); }))
            << "the scheduler never bound its port";
    }

    // A bind fails while the scheduler holds the port.
    bool port_taken() const
    {
        kest::UniqueFd s(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        return bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
    }

    static bool wait_for(const std::function<bool()> &done, int seconds = 20)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    size_t count_lines(const std::string &text) const { return lines_with(text).size(); }

    // One logged-in access-code client that is in use (charged each debit run) and has
    // traffic in the driver.
    void one_guest(long minutes)
    {
        int64_t T = kest::wall_seconds();
        std::string exp = lit(time_text(T + 86400));
        sql("INSERT INTO access_codes VALUES ('DC-RUN-000001', " + std::to_string(minutes) +
            ");"
            "INSERT INTO session_info (ses_seq_no, ses_mac, ses_assigned_ip, ses_access_code, "
            "ses_pay_no, "
            "ses_reg_type, ses_reg_expire_dt, ses_orig_expire_dt) VALUES (1, " +
            lit(mac_of(1)) + ", " + lit(ip_of(1)) + ", 'DC-RUN-000001', 8, 'R4', " + exp + ", " +
            exp + ")");
        KestRegStr e = client(1, kLoggedIn | kRegistered, T + 86400 * 365); // in use throughout
        e.bytesIn = 1000;
        e.bytesOut = 500;
        load_driver({e});
    }
    long minutes_left() const
    {
        return std::stol(sql("SELECT acc_remaining_minutes FROM access_codes WHERE acc_access_code "
                             "= 'DC-RUN-000001'"));
    }
    int traffic_rows() const { return std::stoi(sql("SELECT count(*) FROM session_traffic")); }
};

} // namespace

// A database away at wake-ups, for longer than a debit period: the scheduler stays,
// says so once, and charges again (one minute per run, none twice) once it answers.
TEST_F(SchedulerMain, TheDatabaseAwayAtWakeUpsIsWaitedForAndTheRunsComeBack)
{
    one_guest(50);
    pg->psql("CHECKPOINT"); // the test server does not wait for its log: keep the rows
    pg->stop();
    start(60); // a wake-up every second, a retry every 1/12 s
    ASSERT_TRUE(wait_for([&] { return count_lines("SCHEDULER: Cannot connect to the DB!") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // more than two periods
    EXPECT_TRUE(runner.running()) << runner.out() << runner.err();
    EXPECT_EQ(count_lines("err Cannot connect to database: "), 1u) << "once per outage";
    EXPECT_EQ(count_lines("SCHEDULER: Cannot connect to the DB!"), 1u);
    ASSERT_TRUE(pg->start());
    ASSERT_TRUE(wait_for([&] { return minutes_left() <= 47; }))
        << "the runs did not come back with the database";
    EXPECT_EQ(count_lines("SCHEDULER: the database answers again after "), 1u);
    runner.stop();
    long runs = std::stol(sql("SELECT count(*) FROM debit_charge"));
    EXPECT_EQ(minutes_left(), 50 - runs) << "one minute per run that reached the database";
    EXPECT_EQ(sql("SELECT count(DISTINCT dch_run_time) FROM debit_charge"), std::to_string(runs));
    EXPECT_EQ(count_lines("SCHEDULER: Abnormal Return"), 0u);
}

// A request for a usage run that came while no database answered is answered once one
// does, not left to the next timed run.
TEST_F(SchedulerMain, ARequestMadeWhileTheDatabaseIsAwayIsAnsweredWhenItAnswers)
{
    one_guest(50);
    start(30); // a debit run every 2 s, a timed byte run every 10 s
    ASSERT_TRUE(wait_for([&] { return traffic_rows() == 1; })) << "no first byte run";
    auto firstRun = std::chrono::steady_clock::now();
    pg->psql("CHECKPOINT"); // the test server does not wait for its log: keep the rows
    pg->stop();
    kt::RunResult r =
        kt::run({kt::bin("kesregsim"), "traffic", "--mac", mac_of(1), "--in", "100", "--out", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    send_datagram(port, "KESTRDI COLLECT USAGE STATS: front desk");
    ASSERT_TRUE(wait_for([&] { return count_lines("SCHEDULER: Cannot connect to the DB!") > 0; }));
    ASSERT_TRUE(pg->start());
    ASSERT_TRUE(wait_for([&] { return traffic_rows() == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - firstRun, std::chrono::seconds(9))
        << "the byte run came only with the timed one: the request was forgotten";
}

TEST_F(SchedulerMain, OnlyAValidRequestWakesTheSchedulerBeforeItsMinute)
{
    pg->stop(); // a wake-up shows itself by its failed connection
    start(1);
    for (const std::string &d :
         {std::string(), std::string("KESTRDI COLLECT USAGE STAT"), std::string("garbage"),
          std::string(200, 'K'), std::string("\0\0\0\0", 4)})
        send_datagram(port, d);
    send_datagram(port, "kestrdi collect usage stats: web");
    ASSERT_TRUE(wait_for([&] { return count_lines("Cannot connect to database") > 0; }))
        << "the valid request did not wake the scheduler";
    std::vector<std::string> lines = sb.log_lines();
    size_t request = lines.size(), failure = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "err SCHEDULER Received request to calculate user statistics from : web")
            request = i;
        if (lines[i].rfind("err Cannot connect to database: ", 0) == 0 && failure == lines.size())
            failure = i;
    }
    ASSERT_LT(request, lines.size()) << "the request was not logged";
    ASSERT_LT(failure, lines.size()) << "no connection was tried";
    EXPECT_LT(request, failure) << "an invalid datagram made the scheduler connect";
    EXPECT_EQ(count_lines("Cannot connect to database"), 1u);
}

TEST_F(SchedulerMain, RequestsForceByteRunsWhileTheDebitRunKeepsItsMinute)
{
    one_guest(50);
    start(1); // a minute between timed wake-ups: every run below is asked for
    send_datagram(port, "KESTRDI COLLECT USAGE STATS: front desk");
    ASSERT_TRUE(wait_for([&] { return traffic_rows() == 1; })) << "the request caused no byte run";
    EXPECT_EQ(minutes_left(), 49) << "the first wake-up runs the debit pass";
    EXPECT_EQ(count_lines("SCHEDULER: running for byte counters, debug flag [0]"), 1u);
    EXPECT_EQ(count_lines("REQUEST_CALCULATE"), 0u) << "debug lines while SCHEDULE_DEBUG is 0";

    // kestrdi.conf is read at every wake-up.
    write_conf(1);
    kt::RunResult r =
        kt::run({kt::bin("kesregsim"), "traffic", "--mac", mac_of(1), "--in", "100", "--out", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    send_datagram(port, "KESTRDI COLLECT USAGE STATS: front desk");
    ASSERT_TRUE(wait_for([&] { return traffic_rows() == 2; }))
        << "the second request caused no byte run";
    EXPECT_EQ(sql("SELECT str_no_bytes_in || '/' || str_no_bytes_out FROM session_traffic ORDER BY "
                  "str_seq_no"),
              "1000/500\n100/1");
    EXPECT_EQ(minutes_left(), 49) << "a request does not bring the debit run forward";
    EXPECT_EQ(count_lines("SCHEDULER: running for byte counters, debug flag [1]"), 1u);
    EXPECT_EQ(count_lines("nextDebitInterval"), 0u);
    EXPECT_EQ(count_lines("per_byte this is track all usage [1]"), 1u);
    // The request is traced with the setting read at the wake-up before it.
    EXPECT_EQ(count_lines("REQUEST_CALCULATE"), 0u);
    send_datagram(port, "KESTRDI COLLECT USAGE STATS: front desk");
    ASSERT_TRUE(
        wait_for([&] { return count_lines("running for byte counters, debug flag [1]") == 2; }));
    EXPECT_EQ(count_lines("err SCHEDULER received REQUEST_CALCULATE request"), 1u);
    EXPECT_EQ(traffic_rows(), 2) << "no new traffic, no new row";
    EXPECT_TRUE(runner.running());
}

TEST_F(SchedulerMain, UnderTheTimeScaleBothRunsComeByThemselves)
{
    one_guest(50);
    start(60); // a wake-up every second, a byte run every five
    ASSERT_TRUE(wait_for([&] { return minutes_left() <= 47; }))
        << "the debit runs did not come every minute";
    ASSERT_TRUE(wait_for([&] { return traffic_rows() >= 1; })) << "no byte run";
    EXPECT_TRUE(runner.running());
    EXPECT_EQ(count_lines("Cannot connect"), 0u);
}

// A local program that floods the control port with valid requests gets one byte run
// for the requests that are waiting, not one run each.
TEST_F(SchedulerMain, ABurstOfRequestsIsAnsweredByFewRuns)
{
    one_guest(50);
    start(1);
    constexpr size_t kBurst = 100;
    for (size_t i = 0; i < kBurst; ++i)
        send_datagram(port, "KESTRDI COLLECT USAGE STATS: flood " + std::to_string(i));
    ASSERT_TRUE(wait_for([&] { return count_lines("user statistics from : flood") == kBurst; }))
        << count_lines("user statistics from : flood") << " requests seen";
    EXPECT_LT(count_lines("SCHEDULER: running for byte counters"), kBurst / 5);
    ASSERT_TRUE(wait_for([&] { return traffic_rows() == 1; })) << "the burst caused no byte run";
    EXPECT_TRUE(runner.running());
}

TEST_F(SchedulerMain, DatagramsDoNotPutOffTheDebitRun)
{
    one_guest(50);
    start(60);
    // Invalid datagrams far more often than the scaled minute: the charge still comes.
    ASSERT_TRUE(wait_for([&] {
        send_datagram(port, "not a request");
        return minutes_left() <= 47;
    })) << "a stream of datagrams held the debit run off";
}

TEST_F(SchedulerMain, TheDaemonForksTheSchedulerThatAccountsItsGuests)
{
    one_guest(50);
    setenv("KEST_TIME_SCALE", "60", 1);
    kt::Server daemon =
        kt::start_server(sb, {kt::bin("kestrdi"), "-F"}, sb.path("/var/Kestwerk/unix_web_socket"));
    unsetenv("KEST_TIME_SCALE");
    ASSERT_TRUE(daemon.running()) << daemon.err();
    ASSERT_TRUE(wait_for([&] { return minutes_left() <= 48 && traffic_rows() >= 1; }))
        << "the daemon's scheduler neither charged nor counted: " << kt::read_file(sb.log_file);
    send_datagram(port, "KESTRDI COLLECT USAGE STATS: front desk");
    ASSERT_TRUE(wait_for([&] { return !lines_with("statistics from : front desk").empty(); }));
    EXPECT_EQ(count_lines("SCHEDULER: Abnormal Return"), 0u);
    EXPECT_TRUE(daemon.running());
    daemon.stop();
}

// A start that fails after forking its scheduler leaves no scheduler behind, and the
// start after it runs one scheduler: one minute charged per debit run, never two. At
// time scale 60 a scheduler charges at most one minute per second, plus the first run.
TEST_F(SchedulerMain, ARestartAfterAFailedStartChargesOneMinutePerRun)
{
    one_guest(100);
    const std::string conf = sb.path("/var/Kestwerk/kestrdi.conf");
    kt::write_file(conf, "FREQUENCY 600\nWEB_SOCKET_GROUP no-such-group-kest\n");
    const std::map<std::string, std::string> env{{"KEST_TIME_SCALE", "60"}};
    kt::RunResult failed = kt::run({kt::bin("kescl"), "--daemon"}, {.env = env});
    ASSERT_EQ(failed.status, 1) << failed.err;
    ASSERT_TRUE(wait_for([&] { return !port_taken(); }, 5))
        << "the failed start left its scheduler";

    kt::write_file(conf, "FREQUENCY 600\n");
    const auto started = std::chrono::steady_clock::now();
    kt::RunResult ok = kt::run({kt::bin("kescl"), "--daemon"}, {.env = env});
    ASSERT_EQ(ok.status, 0) << ok.err;
    pid_t server = 0;
    ASSERT_TRUE(wait_for([&] {
        std::istringstream(kt::read_file(sb.path("/var/run/kestrdi.pid"))) >> server;
        return server > 0;
    }));
    ASSERT_TRUE(wait_for([&] { return minutes_left() <= 94; }))
        << "the restarted scheduler did not charge";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long charged = 100 - minutes_left();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    kill(server, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return kill(server, 0) != 0; }));
    EXPECT_LE(charged, static_cast<long>(seconds) + 1)
        << charged << " minutes charged in " << seconds << " s";
    EXPECT_TRUE(wait_for([&] { return !port_taken(); }, 5)) << "the scheduler outlived its server";
}

// The scheduler ends with its server however the server ends, and says why.
TEST_F(SchedulerMain, TheSchedulerEndsWithItsServerHoweverTheServerEnds)
{
    for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string why =
            sig == SIGTERM ? "SCHEDULER: ordered to end (SIGTERM)"
                           : "SCHEDULER: the daemon's server has ended; the scheduler ends with it";
        const size_t before = count_lines(why);
        kt::Server daemon = kt::start_server(sb, {kt::bin("kestrdi"), "-F"},
                                             sb.path("/var/Kestwerk/unix_web_socket"));
        ASSERT_TRUE(wait_for([&] { return port_taken(); })) << "no scheduler";
        kill(daemon.pid, sig);
        daemon.stop();
        EXPECT_TRUE(wait_for([&] { return !port_taken(); }, 5))
            << "the scheduler outlived its server";
        EXPECT_TRUE(wait_for([&] { return count_lines(why) > before; }, 5))
            << kt::read_file(sb.log_file);
    }
}

// One scheduler per gateway: a second one, on the same port or on another, ends without
// charging anyone, and the first goes on.
TEST_F(SchedulerMain, ASecondSchedulerOfTheGatewayEndsWithoutCharging)
{
    one_guest(50);
    start(1);
    ASSERT_TRUE(wait_for([&] { return runner.running() && port_taken(); }));
    for (bool samePort : {true, false}) {
        SCOPED_TRACE(samePort ? "the same port" : "another port");
        if (!samePort)
            setenv("KEST_SCHEDULER_PORT", std::to_string(free_udp_port()).c_str(), 1);
        kt::RunResult second =
            kt::run({kt::bin("scheduler_runner")}, {.env = {{"KEST_TIME_SCALE", "60"}}});
        EXPECT_NE(second.out.find("scheduler_main returned 0"), std::string::npos)
            << second.out << second.err;
        setenv("KEST_SCHEDULER_PORT", std::to_string(port).c_str(), 1);
    }
    EXPECT_EQ(count_lines("another scheduler of this gateway is alive"), 2u);
    EXPECT_EQ(minutes_left(), 50) << "a second scheduler charged";
    EXPECT_TRUE(runner.running());
}

// A restart right after the old server went: the old scheduler may still be finishing its
// run and hold the lock for a moment. The new one waits for it instead of leaving the
// gateway with no scheduler.
TEST_F(SchedulerMain, ASchedulerStartedWhileTheOldOneEndsTakesOverOnceItIsGone)
{
    one_guest(50);
    kest::UniqueFd old(open(sb.path("/var/Kestwerk/kestrdi.scheduler.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(old);
    ASSERT_EQ(flock(old.get(), LOCK_EX | LOCK_NB), 0);
    runner = kt::start_server(sb, {kt::bin("scheduler_runner")}, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(port_taken()) << "the scheduler ran while another held the lock";
    old.reset();
    ASSERT_TRUE(wait_for([&] { return port_taken() || !runner.running(); }, 5));
    EXPECT_TRUE(runner.running()) << runner.out() << runner.err();
    EXPECT_TRUE(port_taken());
    EXPECT_EQ(count_lines("another scheduler of this gateway is alive"), 0u);
}
