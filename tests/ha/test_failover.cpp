// Two gateways charging on the highly available pair while its primary changes: by a
// switchover, by a failover after the primary's server is killed, and with the whole
// database away for longer than a debit period. Afterwards every access code has lost
// exactly one minute per run of its gateway, every run charged every guest of its
// gateway once, and every traffic sample is in once: the bytes of each session's
// traffic rows add up to exactly what its driver counted.
#include "tests/ha/ha_pair.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;

constexpr int kScale = 4;                // a debit run every 15 s
constexpr int64_t kPeriod = 60 / kScale; // seconds
constexpr int kGuests = 150;             // per gateway, a run of 3 s (see slow_charge)
constexpr long kMinutes = 100000;

struct Failover : ::testing::Test {
    std::unique_ptr<ha::Pair> pair;
    std::vector<ha::Gateway> gateways;
    std::map<std::pair<size_t, int>, uint64_t> bytesIn; // (gateway, guest): driver counter

    void SetUp() override
    {
        pair = std::make_unique<ha::Pair>();
        if (!pair->up()) {
            if (!ha::missing_programs().empty())
                GTEST_SKIP() << pair->error;
            FAIL() << pair->error;
        }
        // Two properties with the same addresses.
        gateways.resize(2);
        gateways[0].id = "north";
        gateways[0].first = 1;
        gateways[1].id = "south";
        gateways[1].first = 1001;
        // A server slow to record each charge (20 ms), so that a run lasts seconds and a
        // switchover or a kill can be made while one is under way.
        std::string rows =
            "CREATE FUNCTION slow_charge() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.02); "
            "RETURN NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER slow_charge BEFORE INSERT ON "
            "debit_charge FOR EACH ROW EXECUTE FUNCTION slow_charge();";
        for (ha::Gateway &g : gateways) {
            g.guests = kGuests;
            rows += g.rows(kMinutes);
        }
        pair->one(rows);
        for (size_t i = 0; i < gateways.size(); ++i) {
            gateways[i].start(pair->conf, kScale);
            for (int n = 1; n <= kGuests; ++n)
                bytesIn[{i, n}] = 1000 + static_cast<uint64_t>(n);
        }
    }
    void TearDown() override
    {
        for (ha::Gateway &g : gateways) {
            g.scheduler.stop();
            g.regd.stop();
        }
        gateways.clear();
        pair.reset();
    }

    // The number of debit runs recorded for the gateway.
    long runs(const ha::Gateway &g) const
    {
        return std::stol(pair->one("SELECT count(DISTINCT dch_run_time) FROM debit_charge WHERE "
                                   "dch_gateway = '" +
                                   g.id + "'"));
    }
    bool wait_runs(const ha::Gateway &g, long atLeast, std::chrono::seconds limit) const
    {
        return ha::wait_for([&] { return runs(g) >= atLeast; }, limit);
    }

    // Waits until a debit run of the gateway is under way (some of its guests charged,
    // not all), so that what follows cuts it.
    bool in_a_run(const ha::Gateway &g) const
    {
        return ha::wait_for(
            [&] {
                std::string n = pair->one(
                    "SELECT count(*) FROM debit_charge WHERE dch_gateway = '" + g.id +
                    "' AND dch_run_time = (SELECT max(dch_run_time) FROM debit_charge WHERE "
                    "dch_gateway = '" +
                    g.id + "')");
                long c = n.empty() ? 0 : std::stol(n);
                return c > 0 && c < kGuests;
            },
            std::chrono::seconds(4 * kPeriod));
    }

    // Some traffic on a few guests of each gateway and a per-byte run asked for.
    void traffic_round(int round)
    {
        for (size_t i = 0; i < gateways.size(); ++i) {
            for (int n = 1 + round % 7; n <= kGuests; n += 37) {
                int in = 100 * (round + 1) + n;
                gateways[i].traffic(n, in);
                bytesIn[{i, n}] += static_cast<uint64_t>(in);
            }
            gateways[i].collect();
        }
    }

    // Waits until the last debit run of every gateway charged all its guests: a stop now
    // cuts no run.
    bool between_runs() const
    {
        return ha::wait_for(
            [&] {
                for (const ha::Gateway &g : gateways)
                    if (pair->one("SELECT count(*) FROM debit_charge WHERE dch_gateway = '" + g.id +
                                  "' AND dch_run_time = (SELECT max(dch_run_time) FROM "
                                  "debit_charge WHERE dch_gateway = '" +
                                  g.id + "')") != std::to_string(kGuests))
                        return false;
                return true;
            },
            std::chrono::seconds(2 * kPeriod));
    }

    // Traffic and per-byte runs every second or so, for the time given.
    void keep_busy(std::chrono::seconds howLong, int &round)
    {
        auto until = std::chrono::steady_clock::now() + howLong;
        while (std::chrono::steady_clock::now() < until) {
            traffic_round(round++);
            std::this_thread::sleep_for(1s);
        }
    }

    // What every test checks at its end. maxGap: the longest time between two runs of a
    // gateway that the test allows (runs missed while no database answered).
    void check_exact(int64_t maxGap)
    {
        // A last per-byte run once every guest's counter is final.
        for (ha::Gateway &g : gateways)
            g.collect();
        for (size_t i = 0; i < gateways.size(); ++i) {
            const ha::Gateway &g = gateways[i];
            uint64_t want = 0;
            for (int n = 1; n <= kGuests; ++n)
                want += bytesIn[{i, n}];
            EXPECT_TRUE(ha::wait_for(
                [&] {
                    std::string sum = pair->one(
                        "SELECT coalesce(sum(usr_bytes_in), 0) FROM user_status WHERE "
                        "usr_ses_seq_no BETWEEN " +
                        std::to_string(g.first) + " AND " + std::to_string(g.first + kGuests - 1));
                    return sum == std::to_string(want);
                },
                30s))
                << g.id << ": the totals never reached the driver's counters";
        }
        for (ha::Gateway &g : gateways)
            g.scheduler.stop();

        for (size_t i = 0; i < gateways.size(); ++i) {
            const ha::Gateway &g = gateways[i];
            SCOPED_TRACE(g.id);
            std::string range =
                std::to_string(g.first) + " AND " + std::to_string(g.first + kGuests - 1);
            // Every sample in once: a session's traffic rows add up to its counter.
            std::istringstream traffic(pair->one(
                "SELECT string_agg(s, ' ' ORDER BY s) FROM (SELECT str_ses_seq_no || ':' || "
                "sum(str_no_bytes_in) AS s FROM session_traffic WHERE str_gateway = '" +
                g.id + "' GROUP BY str_ses_seq_no) t"));
            std::map<int, uint64_t> sums;
            for (std::string item; traffic >> item;)
                sums[std::stoi(item.substr(0, item.find(':')))] =
                    std::stoull(item.substr(item.find(':') + 1));
            int wrong = 0;
            for (int n = 1; n <= kGuests; ++n)
                wrong += sums[g.first + n - 1] != bytesIn[{i, n}];
            EXPECT_EQ(wrong, 0) << "sessions whose traffic rows do not add up to their bytes";
            EXPECT_EQ(pair->one("SELECT count(*) FROM session_traffic WHERE str_gateway = '" +
                                g.id + "' AND str_ses_seq_no NOT BETWEEN " + range),
                      "0")
                << "a gateway counted another's session";

            // Every run charged every guest once, and each code lost one minute per run.
            long n = runs(g);
            EXPECT_EQ(
                pair->one("SELECT count(*) FROM debit_charge WHERE dch_gateway = '" + g.id + "'"),
                std::to_string(n * kGuests))
                << "a run left guests uncharged";
            EXPECT_EQ(
                pair->one("SELECT count(*) FROM access_codes WHERE acc_access_code LIKE 'HA-" +
                          g.id + "-%' AND acc_remaining_minutes <> " +
                          std::to_string(kMinutes - n)),
                "0")
                << "codes not charged exactly one minute per run";
            // No run twice: runs are a period apart, and none missing beyond maxGap.
            std::istringstream times(pair->one(
                "SELECT string_agg(dch_run_time::text, ' ' ORDER BY dch_run_time) FROM (SELECT "
                "DISTINCT dch_run_time FROM debit_charge WHERE dch_gateway = '" +
                g.id + "') t"));
            std::vector<int64_t> t;
            for (int64_t v; times >> v;)
                t.push_back(v);
            for (size_t k = 1; k < t.size(); ++k) {
                EXPECT_GE(t[k] - t[k - 1], kPeriod - 2) << "two runs within a period";
                EXPECT_LE(t[k] - t[k - 1], maxGap) << "runs missing between " << t[k - 1];
            }
        }
    }
};

TEST_F(Failover, ChargesGoOnExactlyThroughASwitchover)
{
    int round = 0;
    for (ha::Gateway &g : gateways)
        ASSERT_TRUE(wait_runs(g, 2, std::chrono::seconds(4 * kPeriod)));
    keep_busy(2s, round);
    ASSERT_TRUE(in_a_run(gateways[0]));
    std::string before = pair->primary();
    kt::RunResult r = pair->switchover();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(
        ha::wait_for([&] { return !pair->primary().empty() && pair->primary() != before; }, 60s));
    long at = runs(gateways[0]);
    keep_busy(std::chrono::seconds(2 * kPeriod), round);
    for (ha::Gateway &g : gateways)
        EXPECT_TRUE(wait_runs(g, at + 2, std::chrono::seconds(3 * kPeriod)))
            << g.id << " stopped charging after the switchover";
    EXPECT_GE(gateways[0].log_count("the database connection was lost; reconnecting"), 1u)
        << "the run that was cut did not reconnect";
    check_exact(kPeriod + kPeriod / 2);
}

TEST_F(Failover, ChargesGoOnExactlyWhenThePrimaryIsKilledMidRun)
{
    int round = 0;
    for (ha::Gateway &g : gateways)
        ASSERT_TRUE(wait_runs(g, 2, std::chrono::seconds(4 * kPeriod)));
    keep_busy(2s, round);
    ASSERT_TRUE(in_a_run(gateways[0]));
    std::string killed = pair->kill_primary();
    ASSERT_FALSE(killed.empty());
    auto killedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        ha::wait_for([&] { return !pair->primary().empty() && pair->primary() != killed; }, 60s))
        << "the standby did not take over";
    long at = runs(gateways[0]);
    ASSERT_TRUE(wait_runs(gateways[0], at + 1, std::chrono::seconds(3 * kPeriod)));
    double toCharge =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
    RecordProperty("seconds_from_kill_to_a_charge_on_the_new_primary", std::to_string(toCharge));
    keep_busy(std::chrono::seconds(2 * kPeriod), round);
    for (ha::Gateway &g : gateways)
        EXPECT_TRUE(wait_runs(g, at + 2, std::chrono::seconds(3 * kPeriod)))
            << g.id << " stopped charging after the failover";
    EXPECT_GE(gateways[0].log_count("the database connection was lost; reconnecting"), 1u)
        << "the run that was cut did not reconnect";
    check_exact(2 * kPeriod);
}

TEST_F(Failover, ChargesResumeWithNoneTwiceAfterTheDatabaseWasAwayLongerThanAPeriod)
{
    int round = 0;
    for (ha::Gateway &g : gateways)
        ASSERT_TRUE(wait_runs(g, 2, std::chrono::seconds(4 * kPeriod)));
    keep_busy(2s, round);
    ASSERT_TRUE(between_runs());
    kt::RunResult r = pair->script("stop");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::this_thread::sleep_for(std::chrono::seconds(kPeriod + kPeriod / 2));
    r = pair->script("start");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    long at = runs(gateways[0]);
    keep_busy(std::chrono::seconds(2 * kPeriod), round);
    for (ha::Gateway &g : gateways) {
        EXPECT_TRUE(wait_runs(g, at + 2, std::chrono::seconds(3 * kPeriod)))
            << g.id << " did not charge again";
        EXPECT_EQ(g.log_count("SCHEDULER: Cannot connect to the DB!"), 1u);
        EXPECT_EQ(g.log_count("SCHEDULER: the database answers again"), 1u);
    }
    // The runs of the time without a database are missed, not made up twice.
    check_exact(kPeriod * 4);
}

} // namespace
