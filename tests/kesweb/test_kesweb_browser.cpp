// The console's page in a real browser: headless Chromium driven by Selenium (the script
// browser_test.py) logs in, finds a guest by room, disables it and sees the health charts
// drawn; the change is then seen through kescl --getregentry, as an operator at the
// command line would. Skipped, with the reason, only when Chromium, chromedriver or
// Selenium is missing.
#include "tests/kesweb/kesweb_fixture.h"

#include <sys/stat.h>

namespace {

using Browser = kwt::Console;

TEST_F(Browser, AnOperatorFindsAGuestByRoomDisablesItAndSeesTheHealthCharts)
{
    for (int i = 1; i <= 6; ++i)
        guest("02:00:00:00:20:0" + std::to_string(i), "10" + std::to_string(i));
    const std::string mac = "02:00:00:00:20:04", room = "104";
    ASSERT_TRUE(entry(mac).flags & KEST_FLAG_REGISTERED);
    kt::RunOptions o;
    o.env = {{"KESWEB_URL", "http://" + host + ":" + std::to_string(port) + "/"},
             {"KESWEB_NAME", kwt::ALICE},
             {"KESWEB_PASSWORD", kwt::ALICE_PW},
             {"KESWEB_ROOM", room},
             {"KESWEB_MAC", mac},
             {"KESWEB_SHOTS", KESWEB_SCREENSHOTS}};
    o.timeout = std::chrono::milliseconds(90000);
    kt::RunResult r = kt::run({"/usr/bin/python3", KESWEB_BROWSER_SCRIPT}, o);
    if (r.status == 77)
        GTEST_SKIP() << r.out;
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    kt::RunResult shown = kt::run({kt::bin("kescl"), "--getregentry", "-M", mac});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const size_t at = shown.out.find("FLAGS = ");
    ASSERT_NE(at, std::string::npos) << shown.out;
    const unsigned long flags = std::stoul(shown.out.substr(at + 8, 10), nullptr, 16);
    EXPECT_EQ(flags & KEST_FLAG_REGISTERED, 0u) << shown.out;
    // The other guests were left as they were.
    EXPECT_TRUE(entry("02:00:00:00:20:03").flags & KEST_FLAG_REGISTERED);
    EXPECT_TRUE(sb.log_contains("operator alice at 127.0.0.1: disable " + mac + ": done"));
    for (const char *shot : {"table.png", "health.png"}) {
        struct stat st {};
        const std::string path = std::string(KESWEB_SCREENSHOTS) + "/" + shot;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_GT(st.st_size, 10000) << path;
    }
}

} // namespace
