// The access layer against the real driver stand-in kesregd, through the real libkest:
// a client's whole life, the backup and restore of the state stream, and a backup of a
// 100,000-entry state in constant memory.
#include "driver/driver.h"
#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/harness.h"
#include "tests/support/state_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr auto ip = kest::ipv4;

// A binary state stream: default settings, one active unroutable range
// 10.0.0.1 - 10.3.255.254, and `entries` entries made by fill (none when 0). Written
// record by record, so even a large state costs no memory here.
void write_state(const std::string &path, int entries,
                 const std::function<void(KestRegStr &, int)> &fill = {})
{
    ASSERT_TRUE(kt::write_stream_file(path,
                                      kt::one_range_state(ip(10, 0, 0, 1), ip(10, 3, 255, 254)),
                                      static_cast<size_t>(entries), [&](KestRegStr &e, size_t i) {
                                          if (fill)
                                              fill(e, static_cast<int>(i));
                                      }));
}

// The state stream as the driver gives it now.
std::string backup(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
        return "";
    EXPECT_EQ(kestBinaryBackup(f), 0);
    std::fclose(f);
    return kt::read_file(path);
}

int restore(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
        return -1;
    int r = kestBinaryRestore(f);
    std::fclose(f);
    return r;
}

using kt::appear;

class DriverAgainstKesregd : public testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server driver;

    void start(const std::string &state) { driver = kt::start_kesregd(sb, {"--load", state}); }
};

TEST_F(DriverAgainstKesregd, AClientLivesItsWholeLife)
{
    std::string state = sb.root + "/empty.kst";
    write_state(state, 0);
    start(state);
    const std::string mac = "02:00:00:aa:bb:01";
    std::string shown = appear(mac, {"--oip", "192.168.1.50", "--vlan", "12"});

    // The driver gave the client an address, found again by its MAC.
    uint32_t aip = 0;
    ASSERT_EQ(kestGetAssFromMACAndActuallyReturnIt(&aip, mac.c_str()), 1);
    char aipText[16];
    ipconvert(aip, aipText);
    EXPECT_NE(shown.find(aipText), std::string::npos) << shown;
    EXPECT_EQ(kestGetStatus(mac.c_str(), "4"), 0); // not registered yet

    // Registered with a service: the buffer receives the assigned IP.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", mac.c_str());
    char *macip = buf;
    ASSERT_EQ(kestRegister(&macip, "Room 101", "7", 0, "standard"), 1);
    EXPECT_STREQ(buf, aipText);
    EXPECT_EQ(g_RC, 1u);
    EXPECT_EQ(kestGetStatus(mac.c_str(), "4100"), 1); // 0x1004
    EXPECT_EQ(kestGetStatus(aipText, "8196"), 0);     // 0x2004: not premium

    // Looked up by its assigned IP.
    char pair[18] = {};
    ASSERT_EQ(kestGetPairFromAss(aipText, pair), 1);
    EXPECT_EQ(std::string(pair), mac);
    uint32_t flags = 0;
    ASSERT_EQ(kestGetFlagFromAss(aipText, &flags), 1);
    EXPECT_EQ(flags & 0x1004u, 0x1004u);

    // Flags, counters and an expiry.
    EXPECT_EQ(kestSetFlag(mac.c_str(), nullptr, 0x100), 1);
    EXPECT_EQ(kestSetFlag3(nullptr, aipText, 0x8), 1);
    EXPECT_EQ(kestSetCounterElement(mac.c_str(), "0", "10"), 1);
    int refused = -7;
    EXPECT_EQ(kestIncrementCounter(aipText, "5/0", &refused), 1);
    EXPECT_EQ(refused, -7);
    testing::internal::CaptureStdout();
    int dec = kestDecrementCounter(mac.c_str(), "20/0", &refused);
    std::string decOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dec, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(decOut,
              "Failed to decrement counters; value supplied for counter 0 (20) is invalid\n");
    EXPECT_EQ(kestSetExpireTime(mac.c_str(), "2000000000"), 1);
    EXPECT_EQ(kestSetRoom(mac.c_str(), "Room 102 with a name far longer than the field", "9"), 1);

    KestRegStr e;
    ASSERT_EQ(kestGetRegistrationEntry(mac.c_str(), &e), 1);
    EXPECT_EQ(e.assignedIP, aip);
    EXPECT_EQ(e.origIP, ip(192, 168, 1, 50));
    EXPECT_EQ(e.flags & 0x1104u, 0x1104u);
    EXPECT_EQ(e.flags3 & 0x8u, 0x8u);
    EXPECT_EQ(e.counters[0], 15);
    EXPECT_EQ(e.counters[1], 0);
    EXPECT_EQ(e.regExpires, 2000000000);
    EXPECT_STREQ(e.origRoom, "Room 102 with a name far long");
    EXPECT_EQ(e.origPort, 9u);
    unsigned vlan = 0;
    EXPECT_EQ(kestGetActualVlanId(aipText, &vlan), 1);
    EXPECT_EQ(vlan, 12u);

    // Unregistered: the service mark goes, the entry stays.
    char *again = buf;
    std::snprintf(buf, sizeof buf, "%s", mac.c_str());
    EXPECT_EQ(kestUnRegister(&again, nullptr, nullptr), 1);
    EXPECT_EQ(kestGetStatus(mac.c_str(), "4"), 0);
    EXPECT_EQ(kestGetStatus(mac.c_str(), "0"), 1);
    // Unregistering it again makes no second request and still succeeds.
    EXPECT_EQ(kestUnRegister(&again, nullptr, nullptr), 1);

    // Deleted: no lookup finds it any more.
    EXPECT_EQ(kestDeleteAssignedIP(mac.c_str(), nullptr), 1);
    EXPECT_EQ(kestGetRegistrationEntry(mac.c_str(), &e), 0);
    EXPECT_EQ(kestGetAssFromMACAndActuallyReturnIt(&aip, mac.c_str()), 0);
    EXPECT_EQ(g_RC, 0u);
}

TEST_F(DriverAgainstKesregd, SettingsAndBlockedMacsReachTheDriver)
{
    std::string state = sb.root + "/empty.kst";
    write_state(state, 0);
    start(state);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kestGetVersion(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "4\n");
    int st = -1;
    EXPECT_EQ(kestGetDriverState(&st), 1);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(kestSetMaxRegUsers(2), 1);
    int max = 0;
    EXPECT_EQ(kestGetMaxUsers(&max), 1);
    EXPECT_EQ(max, 2);
    EXPECT_EQ(kestSetPurge("10m"), 1);

    uint8_t a[6], b[6];
    ASSERT_TRUE(mtob("02:00:00:00:00:0a", a));
    ASSERT_TRUE(mtob("02:00:00:00:00:0b", b));
    EXPECT_EQ(kestBlockMAC(a), 1);
    EXPECT_EQ(kestBlockMAC(b), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kestShowBlockedMACs(), 1);
    std::string listed = testing::internal::GetCapturedStdout();
    EXPECT_NE(listed.find("02:00:00:00:00:0a\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("02:00:00:00:00:0b\n"), std::string::npos) << listed;
    EXPECT_EQ(kestUnblockAllMACs(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kestShowBlockedMACs(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Halted, the driver refuses requests until it is initialized again.
    EXPECT_EQ(kestHalt(), 1);
    EXPECT_EQ(kestGetDriverState(&st), 1);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(kestSetPurge("5"), 0);
    EXPECT_EQ(kestInitialize(), 1);
    EXPECT_EQ(kestSetPurge("5"), 1);

    // The header of the stream shows the settings.
    std::string s = backup(sb.root + "/b.kst");
    ASSERT_GE(s.size(), sizeof(KestDriverHeader));
    KestDriverHeader h;
    std::memcpy(&h, s.data(), sizeof h);
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.purgetm, 5);
    EXPECT_EQ(h.nranges, 1);
}

TEST_F(DriverAgainstKesregd, ABackupRestoresByteEqual)
{
    std::string state = sb.root + "/state.kst";
    time_t now = time(nullptr);
    write_state(state, 50, [now](KestRegStr &e, int i) {
        e.mac[0] = 0x02;
        e.mac[4] = static_cast<uint8_t>(i >> 8);
        e.mac[5] = static_cast<uint8_t>(i);
        e.assignedIP = ip(10, 0, 1, static_cast<unsigned>(i + 1));
        e.origIP = ip(192, 168, 0, static_cast<unsigned>(i + 1));
        e.created = e.lastUsed = now;
        e.entryExpires = now + 864000;
        e.counters[0] = i;
        e.counters[1] = KEST_COUNTER_NONE;
        e.reserved284[0] = 0x5A; // reserved bytes travel unchanged
        std::snprintf(e.origRoom, sizeof e.origRoom, "R%d", i);
    });
    start(state);
    int up = 0;
    ASSERT_EQ(kestGetDriverState(&up), 1); // libkest's request channel is open from here on
    int fds = kt::open_fd_count();
    std::string a = backup(sb.root + "/a.kst");
    ASSERT_EQ(a.size(),
              sizeof(KestDriverHeader) + sizeof(KestAddrRangeStr) + 50 * sizeof(KestRegStr));
    EXPECT_EQ(kt::open_fd_count(), fds) << "the backup left a descriptor open";

    // Change the state, then restore the backup over it.
    char buf[32] = "02:00:00:00:00:05";
    char *macip = buf;
    ASSERT_EQ(kestRegister(&macip, "x", "1", 0, "premium"), 1);
    ASSERT_EQ(kestDeleteAssignedIP("10.0.1.9", nullptr), 1);
    ASSERT_NE(backup(sb.root + "/changed.kst"), a);

    // The restore returns once the driver has loaded the stream: the very next request
    // sees the restored state.
    EXPECT_EQ(restore(sb.root + "/a.kst"), 0);
    EXPECT_EQ(kestGetStatus("10.0.1.9", "0"), 1)
        << "the request after the restore saw the old state";
    EXPECT_EQ(kestGetStatus("02:00:00:00:00:05", "4"), 0);
    std::string b = backup(sb.root + "/b.kst");
    EXPECT_TRUE(a == b) << "backup after restore differs (" << a.size() << " / " << b.size()
                        << " bytes)";
    EXPECT_EQ(kt::open_fd_count(), fds) << "backup or restore left a descriptor open";
}

// The stream a restore writes, as pieces of a valid one: a header of one range, that
// range, and n entries of 10.0.2.x.
std::string restore_stream(int n, int32_t version = KEST_DRIVER_VERSION)
{
    KestDriverHeader h{};
    h.version = version;
    h.purgetm = 300;
    h.expires = 86400;
    KestAddrRangeStr r{};
    r.start = ip(10, 0, 0, 1);
    r.end = ip(10, 3, 255, 254);
    r.type = KEST_RANGE_UNROUTABLE;
    r.state = 1;
    kt::StateStream s{h, {r}, {}, {}, {}};
    for (int i = 0; i < n; i++) {
        KestRegStr e{};
        e.mac[0] = 0x02;
        e.mac[4] = 0x77;
        e.mac[5] = static_cast<uint8_t>(i + 1);
        e.assignedIP = ip(10, 0, 9, static_cast<unsigned>(i + 1));
        e.entryExpires = time(nullptr) + 864000;
        s.entries.push_back(e);
    }
    return kt::stream_bytes(s);
}

TEST_F(DriverAgainstKesregd, RestoreReportsWhetherTheDriverLoadedTheStream)
{
    std::string state = sb.root + "/state.kst";
    write_state(state, 3, [](KestRegStr &e, int i) {
        e.mac[0] = 0x02;
        e.mac[5] = static_cast<uint8_t>(i + 1);
        e.assignedIP = ip(10, 0, 2, static_cast<unsigned>(i + 1));
        e.entryExpires = time(nullptr) + 864000;
    });
    start(state);
    std::string a = backup(sb.root + "/a.kst");
    std::string good = restore_stream(2);
    std::string negative = good;
    int32_t minus = -1;
    memcpy(negative.data() + offsetof(KestDriverHeader, nvlangroups), &minus, 4);
    struct Case {
        const char *what;
        std::string bytes;
        int result;
        bool loads;
    } cases[] = {
        {"an older version", restore_stream(2, 3), -1, false},
        {"a newer version", restore_stream(2, 5), -1, false},
        {"a short header", good.substr(0, 30), -1, false},
        {"a negative count", negative, -1, false},
        {"a last entry cut short", good.substr(0, good.size() - 100), -1, false},
        {"garbage", std::string(5000, 'x'), -1, false},
        {"an empty file", "", 0, false},
        {"a whole stream", good, 0, true},
        {"a whole stream with the end-of-write marker",
         good + std::string(KEST_EOW_MARKER, KEST_EOW_SIZE), 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the first state before each case.
        ASSERT_EQ(restore(sb.root + "/a.kst"), 0);
        kt::write_file(sb.root + "/in.kst", c.bytes);
        int fds = kt::open_fd_count();
        EXPECT_EQ(restore(sb.root + "/in.kst"), c.result);
        EXPECT_EQ(kt::open_fd_count(), fds) << "the restore left a descriptor open";
        // No wait: the verdict came after the driver was done with the stream.
        EXPECT_EQ(kestGetStatus("02:00:00:00:77:02", "0"), c.loads ? 1 : 0);
        EXPECT_EQ(kestGetStatus("02:00:00:00:00:01", "0"), c.loads ? 0 : 1);
    }
}

TEST_F(DriverAgainstKesregd, RestoreWhoseCopyFailsLeavesTheDriverAsItWas)
{
    std::string state = sb.root + "/state.kst";
    write_state(state, 1, [](KestRegStr &e, int) {
        e.mac[0] = 0x02;
        e.mac[5] = 1;
        e.assignedIP = ip(10, 0, 2, 1);
        e.entryExpires = time(nullptr) + 864000;
    });
    start(state);
    std::string a = backup(sb.root + "/a.kst");
    // The source yields a stream that would load as it stands, then fails its next read:
    // what reached the driver is a stream cut short, not the file's content.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string prefix = restore_stream(3);
    ASSERT_EQ(write(sv[1], prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
    timeval tv{0, 200 * 1000};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    FILE *src = fdopen(sv[0], "r");
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(kestBinaryRestore(src), -1);
    std::fclose(src);
    close(sv[1]);
    EXPECT_TRUE(backup(sb.root + "/b.kst") == a) << "the driver loaded a stream cut short";
}

TEST_F(DriverAgainstKesregd, RestoresOfSeveralProcessesEachGetTheirOwnVerdict)
{
    std::string state = sb.root + "/state.kst";
    write_state(state, 0);
    start(state);
    kt::write_file(sb.root + "/good.kst", restore_stream(2));
    kt::write_file(sb.root + "/bad.kst", restore_stream(2, 3));
    constexpr int N = 6;
    pid_t kids[N];
    for (int i = 0; i < N; i++) {
        kids[i] = fork();
        ASSERT_GE(kids[i], 0);
        if (kids[i] == 0) {
            bool good = i % 2 == 0;
            int wrong = 0;
            for (int k = 0; k < 20; k++)
                wrong += restore(sb.root + (good ? "/good.kst" : "/bad.kst")) != (good ? 0 : -1);
            _exit(wrong == 0 ? 0 : 1);
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a restore got another's verdict";
    }
    EXPECT_EQ(kestGetStatus("02:00:00:00:77:01", "0"), 1);
}

TEST_F(DriverAgainstKesregd, SwitchPortOfAClientIsResolvedOnItsVlan)
{
    std::string state = sb.root + "/empty.kst";
    write_state(state, 0);
    start(state);
    std::string map = sb.path("/var/Kestwerk/kessnmpd.map");
    kt::write_file(map, "02:00:00:aa:bb:02 40 7 12 3 SUCCESS\n"
                        "02:00:00:aa:bb:03 * 8 13 4 NETWORK_ERROR\n");
    kestUTIL_LoadConfig();
    kt::Server snmpd =
        kt::start_server(sb, {kt::bin("kessnmpd"), "--map", map}, Config->snmpSocket);
    appear("02:00:00:aa:bb:02", {"--vlan", "40"});
    appear("02:00:00:aa:bb:03", {"--vlan", "41"});

    kest::SwitchData sd{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(kestDumpSNMPData("02:00:00:aa:bb:02", &sd), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sd.status, 1);
    EXPECT_EQ(sd.switchId, 7u);
    EXPECT_EQ(sd.switchPort, 12u);
    EXPECT_EQ(sd.physicalPort, 3u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(kestDumpSNMPData("02:00:00:aa:bb:03", &sd), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR:  Resolving the MAC with SNMP\nSNMP Return Code = NETWORK ERROR\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(kestDumpSNMPData("02:00:00:aa:bb:09", &sd), 0); // the driver does not know it
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Looking up the Client\n\n");
    EXPECT_EQ(g_RC, 0u);
}

// Resident-memory figures of this process, in kB.
long status_kb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return -1;
}

TEST_F(DriverAgainstKesregd, BackupOfA100000EntryStateRunsInConstantMemory)
{
    const int N = 100000;
    std::string state = sb.root + "/big.kst";
    time_t now = time(nullptr);
    write_state(state, N, [now](KestRegStr &e, int i) {
        e.mac[0] = 0x02;
        e.mac[3] = static_cast<uint8_t>(i >> 16);
        e.mac[4] = static_cast<uint8_t>(i >> 8);
        e.mac[5] = static_cast<uint8_t>(i);
        e.assignedIP = ip(10, 0, 0, 1) + static_cast<uint32_t>(i);
        e.created = e.lastUsed = now;
        e.entryExpires = now + 864000;
        e.counters[1] = KEST_COUNTER_NONE;
    });
    start(state);

    // The peak resident size is reset, so what the copy adds shows on its own.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    long before = status_kb("VmRSS:");
    std::string path = sb.root + "/backup.kst";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kestBinaryBackup(f), 0);
    std::fclose(f);
    long peak = status_kb("VmHWM:");
    ASSERT_GT(before, 0);
    long size = static_cast<long>(sizeof(KestDriverHeader) + sizeof(KestAddrRangeStr) +
                                  static_cast<size_t>(N) * sizeof(KestRegStr));
    // About 33 MB went through; the copy holds one buffer of it at a time.
    EXPECT_LT(peak - before, 4 * 1024) << "the backup grew the process by " << (peak - before)
                                       << " kB for a " << size / 1024 << " kB stream";

    // The copy is the whole state, and restoring it gives it back byte-equal.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    ASSERT_EQ(static_cast<long>(in.tellg()), size);
    in.close();
    ASSERT_EQ(kestDeleteAssignedIP("02:00:00:00:00:07", nullptr), 1);
    ASSERT_EQ(restore(path), 0);
    EXPECT_EQ(kestGetStatus("02:00:00:00:00:07", "0"), 1)
        << "the request after the restore saw the old state";
    std::string again = sb.root + "/again.kst";
    FILE *g = std::fopen(again.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(kestBinaryBackup(g), 0);
    std::fclose(g);
    EXPECT_TRUE(kt::read_file(path) == kt::read_file(again));
}

} // namespace
