// The daemon's connection children: the idle rule, many clients at once, a flood of
// connections and clients that misbehave, against the real driver stand-in.
#include "daemon_fixture.h"

#include <atomic>
#include <set>

namespace {

using dt::Daemon;

// At time scale 120 a read waits 0.75 s, so a silent client is dropped after about 3 s.
TEST_F(Daemon, AnIdleClientIsDroppedWhileOthersAreServed)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(120);
    dt::WebClient silent(sb, 30);
    dt::WebClient busy(sb);
    dt::WebClient steady(sb);
    ASSERT_TRUE(silent.connected() && busy.connected() && steady.connected());
    ASSERT_TRUE(steady.ask(9, ""));

    // While the silent one waits to be dropped, the busy one is answered at every turn
    // and the steady one, asking every (scaled) minute, is kept.
    auto start = std::chrono::steady_clock::now();
    int answered = 0, lastSteady = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        auto r = busy.ask(9, "");
        ASSERT_TRUE(r) << "the busy client went unanswered";
        EXPECT_EQ(r->type, 150u);
        ++answered;
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (since.count() / 500 > lastSteady) {
            lastSteady = static_cast<int>(since.count() / 500);
            ASSERT_TRUE(steady.ask(9, "")) << "the steady client was dropped";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(answered, 20);
    // The silent one was dropped by then: its read sees the end at once.
    EXPECT_TRUE(silent.closed_by_peer());
    auto r = steady.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
}

TEST_F(Daemon, AFloodOfConnectionsLeavesTheDaemonServing)
{
    // Caps above the flood: this is about the daemon surviving it (the caps: below).
    write_conf("FREQUENCY 600\nMAX_CONNECTIONS 400\n");
    start_daemon(120);
    {
        std::vector<dt::WebClient> flood;
        for (int i = 0; i < 300; ++i) {
            flood.emplace_back(sb, 5);
            // Some send half a packet, some garbage of a whole packet, some nothing.
            if (i % 3 == 0)
                flood.back().send_bytes(dt::packet(9, "").substr(0, 500));
            else if (i % 3 == 1)
                flood.back().send_bytes(std::string(1040, '\xff'));
        }
        std::size_t connected = 0;
        for (const dt::WebClient &c : flood)
            connected += c.connected();
        EXPECT_EQ(connected, flood.size());
        dt::WebClient during(sb);
        auto r = during.ask(9, "");
        ASSERT_TRUE(r) << "not answered during the flood";
        EXPECT_EQ(r->type, 150u);
    } // every flood connection closes here, most of them mid-packet
    EXPECT_TRUE(daemon.running());
    dt::WebClient after(sb);
    auto r = after.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    // Every child of the flood ends: its peer has closed.
    const pid_t scheduler = scheduler_pid();
    EXPECT_TRUE(dt::eventually([&] {
        return children_but(scheduler).size() <= 1; // the "after" client's own
    }));
}

// A front end that opens a connection per page closes each one: its child ends at once,
// with its driver channel, instead of backing off four times for a peer that is gone.
TEST_F(Daemon, ClosedConnectionsLeaveNoProcessBehind)
{
    write_conf("FREQUENCY 600\nMAX_CONNECTIONS 400\n");
    start_daemon(1);
    const pid_t scheduler = scheduler_pid();
    ASSERT_GT(scheduler, 0);
    for (int i = 0; i < 300; ++i) {
        dt::WebClient c(sb);
        ASSERT_TRUE(c.connected()) << i;
        if (i % 2 == 0) {
            ASSERT_TRUE(c.ask(9, "")) << i; // some ask first, some only connect
        }
    }
    EXPECT_TRUE(
        dt::eventually([&] { return children_but(scheduler).empty(); }, std::chrono::seconds(1)))
        << dt::children_of(daemon.pid).size() << " children left a second after the last close";
    EXPECT_TRUE(daemon.running());
}

TEST_F(Daemon, AClientThatNeverReadsItsRepliesHoldsUpNoOne)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(120);
    dt::WebClient deaf(sb);
    ASSERT_TRUE(deaf.connected());
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += dt::packet(9, "");
    // Its requests pile up replies it never takes; the write may block once the socket is
    // full, so it is sent from another thread.
    std::thread writer([&] { deaf.send_bytes(many); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dt::WebClient other(sb);
    auto r = other.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    EXPECT_TRUE(daemon.running());
    shutdown(deaf.fd.get(), SHUT_RDWR);
    writer.join();
}

// True once pid has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid)
{
    const std::string stat = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// The server keeps a connection child forked ahead of need. It serves exactly the one
// connection it is given, under the idle rule, and ends with it; the next connection gets
// another process.
TEST_F(Daemon, ASpareServesOneConnectionUnderTheIdleRule)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(120);
    // Answered: the harness's readiness probe, which came before, has been taken too.
    dt::WebClient first(sb);
    ASSERT_TRUE(first.ask(9, ""));
    pid_t spare = 0;
    ASSERT_TRUE(dt::eventually([&] {
        std::vector<pid_t> s = dt::spares_of(daemon.pid);
        spare = s.size() == 1 ? s[0] : 0;
        return spare > 0;
    })) << "no spare";

    dt::WebClient silent(sb, 30);
    ASSERT_TRUE(silent.connected());
    // The spare took it: it now serves, under the daemon's own name.
    ASSERT_TRUE(dt::eventually([&] {
        std::vector<pid_t> kids = dt::children_of(daemon.pid);
        return std::find(kids.begin(), kids.end(), spare) != kids.end();
    })) << "the spare did not take the connection";
    EXPECT_EQ(kt::read_file("/proc/" + std::to_string(spare) + "/comm"), "kestrdi\n");

    dt::WebClient other(sb);
    auto r = other.ask(9, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 150u);
    EXPECT_FALSE(ended(spare)) << "the spare ended with another's connection";

    // Silent, it is dropped after four empty reads of 0.75 s; its process ends with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(ended(spare)) << "dropped before the idle limit";
    EXPECT_TRUE(dt::eventually([&] { return ended(spare); }, std::chrono::seconds(5)));
    EXPECT_TRUE(silent.closed_by_peer());
    // A new spare waits for the next connection.
    EXPECT_TRUE(dt::eventually([&] {
        std::vector<pid_t> s = dt::spares_of(daemon.pid);
        return s.size() == 1 && s[0] != spare;
    }));
}

// Forking spares one after another, the server keeps its own name throughout: ps, pgrep
// and a monitor watching "kestrdi" never see it under the spare's.
TEST_F(Daemon, TheServerKeepsItsNameWhileSparesAreForked)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(120);
    const std::string comm = "/proc/" + std::to_string(daemon.pid) + "/comm";
    std::atomic<bool> done{false};
    std::thread clients([&] {
        for (int i = 0; i < 200; i++) {
            dt::WebClient c(sb);
            (void)c.ask(9, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a spare is forked now
        }
        done = true;
    });
    std::set<std::string> names;
    while (!done)
        names.insert(kt::read_file(comm));
    clients.join();
    EXPECT_EQ(names, std::set<std::string>{"kestrdi\n"});
}

// Over MAX_CONNECTIONS a connection is closed at once, spare or none, and gets no process.
TEST_F(Daemon, TheConnectionCapHoldsWithASpareWaiting)
{
    write_conf("FREQUENCY 600\nMAX_CONNECTIONS 3\n");
    start_daemon(30);
    const pid_t scheduler = scheduler_pid();
    ASSERT_GT(scheduler, 0);
    auto connection_children = [&] { return children_but(scheduler); };
    // The harness's readiness probe has a child too; it ends soon at this scale.
    ASSERT_TRUE(dt::eventually([&] { return connection_children().empty(); }));
    std::vector<dt::WebClient> held;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(dt::eventually([&] { return dt::spares_of(daemon.pid).size() == 1; }));
        held.emplace_back(sb);
        auto r = held.back().ask(9, "");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->type, 150u);
    }
    ASSERT_TRUE(dt::eventually([&] { return dt::spares_of(daemon.pid).size() == 1; }));
    const pid_t spare = dt::spares_of(daemon.pid)[0];
    dt::WebClient over(sb);
    ASSERT_TRUE(over.connected());
    EXPECT_TRUE(over.closed_by_peer()) << "a fourth connection was served";
    EXPECT_EQ(connection_children().size(), 3u);
    EXPECT_EQ(dt::spares_of(daemon.pid), std::vector<pid_t>{spare}) << "the spare took it";

    // A place given back is taken by the next connection, through the spare.
    held.pop_back();
    EXPECT_TRUE(dt::eventually([&] {
        auto r = dt::WebClient(sb).ask(9, "");
        return r && r->type == 150u;
    }));
}

// The spare opens its driver channel while it waits; a driver that restarted meanwhile
// closed that channel, and the first request of the spare's connection goes to the new
// driver, answered, never lost.
TEST_F(Daemon, ASpareWhoseDriverRestartedAnswersFromTheNewDriver)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    ASSERT_TRUE(dt::eventually([&] { return dt::spares_of(daemon.pid).size() == 1; }));
    const pid_t spare = dt::spares_of(daemon.pid)[0];
    driver.stop();
    std::string state = sb.path("/tmp/start.bin");
    driver = kt::start_kesregd(sb, {"--load", state});
    const std::string mac = "02:00:00:00:00:5e";
    ASSERT_FALSE(kt::appear(mac).empty());
    ASSERT_EQ(dt::spares_of(daemon.pid), std::vector<pid_t>{spare}) << "not the same spare";

    auto r = dt::WebClient(sb).ask(40, mac);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 313u) << "the entry the new driver made was not found";
    ASSERT_TRUE(dt::eventually([&] { return dt::spares_of(daemon.pid).size() == 1; }));
    auto none = dt::WebClient(sb).ask(40, "02:00:00:00:00:5f");
    ASSERT_TRUE(none);
    EXPECT_NE(none->type, 313u) << "an entry no driver has was found";
}

// A spare never outlives its server, however the server ends.
TEST_F(Daemon, ASpareEndsWithItsServer)
{
    write_conf("FREQUENCY 600\n");
    start_daemon(30);
    pid_t spare = 0;
    ASSERT_TRUE(dt::eventually([&] {
        std::vector<pid_t> s = dt::spares_of(daemon.pid);
        spare = s.size() == 1 ? s[0] : 0;
        return spare > 0;
    }));
    daemon.stop(SIGKILL);
    EXPECT_TRUE(dt::eventually([&] { return ended(spare); }, std::chrono::seconds(5)));
}

} // namespace
