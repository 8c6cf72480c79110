// keshook against a served web socket and the real driver stand-in: names and numbers,
// fields, records, JSON, and its exit status.

#include "webhooks_fixture.h"

using namespace wht;

namespace {

using Keshook = SocketFixture;

TEST_F(Keshook, ARequestByNameOrNumberIsAnsweredWithStatusZero)
{
    for (const char *type : {"GET_MAX_USERS", "get_max_users", "19"}) {
        SCOPED_TRACE(type);
        kt::RunResult r = keshook({type});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "type=270 more=0 packetnum=0\n0\n");
    }
}

TEST_F(Keshook, FieldsGivenApartAreJoinedBySeparators)
{
    const std::string mac = "02:00:00:00:06:01";
    std::string aip = appear(mac);
    kt::RunResult r = keshook({"SREGISTER", aip, mac, "101", "7", "standard"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("type=200 more=0 packetnum=0\nAIP=" + aip + "DELIMRTIME=", 0), 0u) << r.out;
    EXPECT_TRUE(entry_of(mac).flags & KEST_FLAG_REGISTERED);
    // One argument that holds the separators already is sent as it is.
    r = keshook({"UNREGISTER", fields({mac, "101", "7"})});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "type=100 more=0 packetnum=0\nUNREGISTERED\n");
}

TEST_F(Keshook, AFailureReplyEndsWithStatusOne)
{
    for (const char *type : {"SREGISTER", "15"}) {
        SCOPED_TRACE(type);
        kt::RunResult r = keshook({type});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "type=-1 more=0 packetnum=0\n");
    }
}

TEST_F(Keshook, NoAnswerEndsWithStatusTwo)
{
    kt::RunResult r = keshook({"--pkt-ver", "2", "--timeout", "1", "GET_MAX_USERS"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no answer from the daemon within 1 seconds"), std::string::npos) << r.err;

    server.reset();
    unlink(kest_path(GUI_SOCKET_PATH).c_str());
    r = keshook({"GET_MAX_USERS"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot connect to"), std::string::npos) << r.err;
}

TEST_F(Keshook, AWrongCommandLineEndsWithStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "usage:"},
        {{"NO_SUCH_REQUEST"}, "unknown request type NO_SUCH_REQUEST"},
        {{"--timeout", "0", "19"}, "--timeout"},
        {{"GET_MAX_USERS", std::string(1025, 'x')}, "at most 1024"},
        {{"--file", "/nonexistent/record", "43"}, "cannot read /nonexistent/record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        kt::RunResult r = keshook(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(Keshook, JsonIsOneObjectPerPacket)
{
    kt::RunResult r = keshook({"--json", "GET_DRIVER_OPTS"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":130,\"more\":0,\"packetnum\":0,\"text\":\"VERSION=4DELIMPURGE=300DELIMMODE=0DELIM"
                     "EXPIRY=86400DELIMTODGRACE=0DELIMUNREG_DHCP_LEASE=600DELIMREG_DHCP_LEASE=3600DELIM"
                     "EMAILSPERREG=0@\"}\n");
    r = keshook({"--json", "2000", "a\"b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"type\":-1,\"more\":0,\"packetnum\":0,\"text\":\"\"}\n");
}

TEST_F(Keshook, ARawEntryIsPrintedFieldByField)
{
    const std::string mac = "02:00:00:00:06:02";
    std::string aip = appear(mac, {"--vlan", "44", "--room", "B12", "--port", "3"});
    kt::RunResult r = keshook({"GET_RAW_REGISTRATION_ENTRY", mac});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("type=316 more=0 packetnum=0\n", 0), 0u) << r.out;
    for (std::string line : {"  mac             " + mac + "\n", "  assignedIP      " + aip + "\n",
                             std::string("  vlan            44\n"), std::string("  currRoom        B12\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    r = keshook({"--json", "42", mac});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("{\"type\":316,\"more\":0,\"packetnum\":0,\"record\":{\"origRoom\":", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"assignedIP\":\"" + aip + "\""), std::string::npos);
    EXPECT_NE(r.out.find("\"vlan\":44,"), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
}

TEST_F(Keshook, ARecordFromAFileIsSentAsItIs)
{
    const std::string mac = "02:00:00:00:06:03";
    std::string aip = appear(mac);
    std::string file = sb.root + "/payload.bin";
    kt::write_file(file, mac + std::string("\0garbage", 8));
    kt::RunResult r = keshook({"--file", file, "GET_ASS_FROM_MAC"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "type=320 more=0 packetnum=0\n" + aip + "\n");
}

TEST_F(Keshook, HelpListsEveryRequestTypeWithItsNumber)
{
    kt::RunResult r = keshook({"-h"});
    EXPECT_EQ(r.status, 0);
    for (const GuiRequestName &t : GUI_REQUEST_NAMES) {
        char line[80];
        snprintf(line, sizeof line, "  %5u  %-36s %u\n", t.number, t.name, t.success);
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
}

} // namespace
