/*
 * Checks how log, debug and error calls turn into lines of the sandbox's log, and how fatal ends
 * the process. Tests that read the log make their own Sandbox, so they count only their own lines.
 * DebugLevel and the fatal hook are shared by the whole test program, so tests that change them in
 * this process set them back to 0 and null.
 */
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

TEST(LogSink, EachMessageIsOneLineWithItsPriority)
{
    kt::Sandbox sb;
    kestMSG_Setup("kestrdi", 0, 128, 0);
    kest::log(LOG_INFO, "SCHEDULER: woke with %d entries", 3);
    kest::log(LOG_ERR, "line with\nbreak");
    auto lines = sb.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info SCHEDULER: woke with 3 entries");
    EXPECT_EQ(lines[1], "err line with?break");
}

// Request texts and datagrams reach messages: what they hold can neither start a line of
// its own nor drive the terminal of whoever reads the log.
TEST(LogSink, ControlCharactersOfAMessageCannotForgeOrHideLines)
{
    // In the third case ESC, 0x7f and 0x01 each become a question mark while the printable [2J
    // stays. The literal is split before "end" because the e would otherwise be read as a hex
    // digit of \x01.
    struct Case {
        std::string text, line;
    } cases[] = {
        {"MAC x\nerr (kestParseRegisterStr) forged", "err MAC x?err (kestParseRegisterStr) forged"},
        {"MAC x\rinfo hidden", "err MAC x?info hidden"},
        {"MAC \x1b[2J\x7f\x01"
         "end",
         "err MAC ?[2J??end"},
        {"tab\tstays, trailing breaks go\r\n\n", "err tab\tstays, trailing breaks go"},
    };
    for (const Case &c : cases) {
        kt::Sandbox sb;
        kest::log(LOG_ERR, "%s", c.text.c_str());
        EXPECT_EQ(sb.log_lines(), std::vector<std::string>{c.line}) << c.line;
    }
}

TEST(LogSink, ALongMessageIsCutNotOverrun)
{
    kt::Sandbox sb;
    kest::log(LOG_WARNING, "%s", std::string(10000, 'a').c_str());
    auto lines = sb.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning aaaa", 0), 0u);
    EXPECT_LT(lines[0].size(), 2048u);
}

TEST(Debug, WritesOnlyWhenDebugLevelIsSetAndStopsAtTheNull)
{
    kt::Sandbox sb;
    DebugLevel = 0;
    debug_output("(kestSetRoom)", "START", nullptr);
    EXPECT_TRUE(sb.log_lines().empty());
    DebugLevel = 10;
    testing::internal::CaptureStderr();
    debug_output("(kestSetRoom)", "MACIP=", "00:11:22:33:44:55", nullptr, "never", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Set back before the checks, since a failed ASSERT leaves the test at once and would keep
    // debug output on for later tests.
    DebugLevel = 0;
    EXPECT_EQ(err, "(kestSetRoom) MACIP= 00:11:22:33:44:55\n");
    ASSERT_EQ(sb.log_lines().size(), 1u);
    EXPECT_EQ(sb.log_lines()[0], "debug (kestSetRoom) MACIP= 00:11:22:33:44:55");
}

TEST(Errors, NonFatalLogsAndReturnsItsCode)
{
    kt::Sandbox sb;
    EXPECT_EQ(non_fatal("(getsfd) can't connect to snmp daemon", -1), -1);
    EXPECT_EQ(non_fatal("(x) failed", 0), 0);
    EXPECT_TRUE(sb.log_contains("err (getsfd) can't connect to snmp daemon"));
}

TEST(Errors, FatalEndsTheProcessWithANonZeroStatus)
{
    // Codes 2 and 3 pass through, while 0, -1 and 4096 become 1. A process status keeps only the
    // low 8 bits, so 4096 would otherwise end as 0 and read as success.
    EXPECT_EXIT(fatal("cannot open backup file", 0), testing::ExitedWithCode(1),
                "cannot open backup file");
    EXPECT_EXIT(fatal("stop", 2), testing::ExitedWithCode(2), "stop");
    EXPECT_EXIT(fatal("stop", -1), testing::ExitedWithCode(1), "stop");
    EXPECT_EXIT(fatal("stop", 4096), testing::ExitedWithCode(1), "stop");
}

TEST(Debug, LinesLongerThanTheirRoomAreCutNotOverrun)
{
    kt::Sandbox sb;
    DebugLevel = 10;
    std::string big(1000, 'm');
    testing::internal::CaptureStderr();
    debug_output("(kestSetRoom)", "MACIP=", big.c_str(), big.c_str(), big.c_str(), "tail", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    DebugLevel = 0;
    EXPECT_EQ(err.rfind("(kestSetRoom) MACIP= mmm", 0), 0u);
    // The start takes 21 characters and the first text with its blank 1001, so the second text is
    // cut after 777 and nothing later fits.
    EXPECT_EQ(err.size(), 1800u); // 1799 characters of the line and its line end
    EXPECT_EQ(err.find("tail"), std::string::npos);
}

namespace {
int g_hooked_code = 0;
void record_and_return(const char *, int code) { g_hooked_code = code; }
} // namespace

TEST(Errors, FatalHookRunsFirstAndTheProcessStillEndsWhenItReturns)
{
    // The statement runs in a child process, so this hook is never set in the test program itself.
    EXPECT_EXIT(
        {
            kest::set_fatal_hook(record_and_return);
            fatal("stop", 3);
        },
        testing::ExitedWithCode(3), "stop");
    kest::set_fatal_hook([](const char *, int code) {
        g_hooked_code = code;
        throw code; // a harness that must survive leaves through its hook
    });
    try {
        fatal("caught", 7);
    } catch (int) {
    }
    kest::set_fatal_hook(nullptr);
    EXPECT_EQ(g_hooked_code, 7);
}
