#include "platform/kestutil/kestutil.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Holds a parsed file for one test. The sandbox has to exist before the text is written, and the
// list is freed in the destructor body, before the sandbox member goes. get() copies the value; a
// missing key and a key without a value both give an empty string.
struct ConfigFile {
    kt::Sandbox sb;
    kest::ConfigList *list = nullptr;
    explicit ConfigFile(std::string_view text)
    {
        kt::write_file(sb.path("/var/Kestwerk/test.conf"), text);
        EXPECT_EQ(kest_ConfigRead(sb.path("/var/Kestwerk/test.conf").c_str(), &list), 0);
    }
    ~ConfigFile() { kest_FreeConfigList(list); }
    std::string get(const char *key) const { return kest_GetConfigItem(list, key); }
};

} // namespace

TEST(ConfigFile, KeysAndValuesInBothFormsWithTheLaterKeyWinning)
{
    // Blanks around key, equals sign and value are dropped, as is a carriage return, while blanks
    // inside a value stay. FREQUENCY appears as 300 and then 600, and the lookup gives 600. The
    // last line has no newline and must still count.
    ConfigFile c("# daemon settings\n"
                 "WORKING_DIR /var/Kestwerk\n"
                 "FREQUENCY=300\n"
                 "  BACKUPS_KEPT   =   4  \n"
                 "TRACK_USER_BANDWIDTH\tENABLE\r\n"
                 "FREQUENCY 600\n"
                 "NAME two words\n"
                 "EMPTY\n"
                 "=novalue\n"
                 "LAST 1");
    EXPECT_EQ(c.get("WORKING_DIR"), "/var/Kestwerk");
    EXPECT_EQ(c.get("FREQUENCY"), "600");
    EXPECT_EQ(c.get("BACKUPS_KEPT"), "4");
    EXPECT_EQ(c.get("TRACK_USER_BANDWIDTH"), "ENABLE");
    EXPECT_EQ(c.get("NAME"), "two words");
    EXPECT_EQ(c.get("EMPTY"), "");
    EXPECT_EQ(c.get("LAST"), "1");
    EXPECT_EQ(c.get("MISSING"), "");
    EXPECT_EQ(c.get("#"), "");
}

TEST(ConfigFile, LongLinesAndBinaryBytesAreReadWithoutHarm)
{
    std::string text = "LONG " + std::string(200000, 'v') + "\n";
    // The explicit length covers "BIN " and four bytes, 8 in all. The line of zero bytes below
    // needs one too, as a plain C string would end at the first.
    text += std::string("BIN \x01\x02\xff\x7f", 8) + "\n";
    text += std::string("\0\0\0", 3) + "\n";
    text += std::string(100000, 'k') + "\n";
    text += "AFTER ok\n";
    ConfigFile c(text);
    EXPECT_EQ(c.get("LONG").size(), 200000u);
    EXPECT_EQ(c.get("BIN"), "\x01\x02\xff\x7f");
    EXPECT_EQ(c.get("AFTER"), "ok");
    EXPECT_EQ(c.get(std::string(100000, 'k').c_str()), "");
}

TEST(ConfigFile, UnreadableFileIsNonZeroAndNullListsAreSafe)
{
    // Starts as a non-null junk pointer, so the check below proves that a failed read sets the
    // list to null and doesn't merely leave it alone.
    kest::ConfigList *list = reinterpret_cast<kest::ConfigList *>(1);
    EXPECT_NE(kest_ConfigRead("/nonexistent/kestrdi.conf", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_STREQ(kest_GetConfigItem(nullptr, "KEY"), "");
    kest_FreeConfigList(nullptr);
}

TEST(Paths, FixedPathsMoveUnderTheRoot)
{
    kt::Sandbox sb;
    EXPECT_EQ(kest::path("/dev/kes"), sb.root + "/dev/kes");
    // Slashes at the end of the root are removed, so joining with "/var" gives a single slash.
    setenv("KEST_ROOT", (sb.root + "///").c_str(), 1);
    EXPECT_EQ(kest::path("/var/run/kestrdi.pid"), sb.root + "/var/run/kestrdi.pid");
    unsetenv("KEST_ROOT");
    EXPECT_EQ(kest::path("/var/Kestwerk/kestrdi.conf"), "/var/Kestwerk/kestrdi.conf");
    setenv("KEST_ROOT", "", 1);
    EXPECT_EQ(kest::path("/dev/kes"), "/dev/kes");
}

TEST(LibConfig, DefaultsAndFileValuesFillTheRecord)
{
    kt::Sandbox sb;
    EXPECT_STREQ(Config->dbName, "ipbilling");
    EXPECT_EQ(Config->dbUser, nullptr);
    EXPECT_EQ(Config->dbPassword, nullptr);
    EXPECT_EQ(Config->gatewayId, nullptr) << "no GATEWAY_ID: the gateway has the database alone";
    EXPECT_EQ(std::string(Config->snmpSocket), sb.path("/var/Kestwerk/kessnmpd.sock"));
    // The socket path is the thirteenth pointer-sized field of the record.
    EXPECT_EQ(reinterpret_cast<const char *const *>(Config)[12], Config->snmpSocket);

    kt::write_file(sb.path("/var/Kestwerk/kestlib.conf"),
                   "DB_HOST /run/pg\nDB_NAME billing2\nDB_USER gw\nDB_PASSWORD s3cret\nSNMP_SOCKET "
                   "/run/snmp.sock\nGATEWAY_ID hotel-7 north\n");
    kestUTIL_LoadConfig();
    EXPECT_STREQ(Config->dbHost, "/run/pg");
    EXPECT_STREQ(Config->dbName, "billing2");
    EXPECT_STREQ(Config->dbUser, "gw");
    EXPECT_STREQ(Config->dbPassword, "s3cret");
    EXPECT_STREQ(Config->gatewayId, "hotel-7 north");
    EXPECT_EQ(std::string(Config->snmpSocket), sb.path("/run/snmp.sock"));
}
