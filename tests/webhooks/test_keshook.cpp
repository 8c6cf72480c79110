// keshook against a served web socket and the real driver stand-in: names and numbers,
// fields, records, JSON, and its exit status; and its JSON of whatever bytes a peer sends.

#include "webhooks_fixture.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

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
    EXPECT_EQ(r.out.rfind("type=200 more=0 packetnum=0\nAIP=" + aip + "DELIMRTIME=", 0), 0u)
        << r.out;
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
    unlink(kest::path(GUI_SOCKET_PATH).c_str());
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
    EXPECT_EQ(r.out,
              "{\"type\":130,\"more\":0,\"packetnum\":0,\"text\":\"VERSION=4DELIMPURGE="
              "300DELIMMODE=0DELIM"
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
    for (std::string line :
         {"  mac             " + mac + "\n", "  assignedIP      " + aip + "\n",
          std::string("  vlan            44\n"), std::string("  currRoom        B12\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    r = keshook({"--json", "42", mac});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("{\"type\":316,\"more\":0,\"packetnum\":0,\"record\":{\"origRoom\":", 0),
              0u)
        << r.out;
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

// A client of the socket has no use for the database: keshook must not load libpq's
// chain of libraries, whose loading was most of a run.
TEST(KeshookLinking, KeshookLoadsNoDatabaseClientLibrary)
{
    kt::RunResult r = kt::run({"/bin/sh", "-c", "ldd '" + kt::bin("keshook") + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libpq"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libssl"), std::string::npos) << r.out;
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

using Json = nlohmann::ordered_json;

// U+FFFD, what --json shows for a byte that is no part of a UTF-8 character.
const std::string FFFD = "\xEF\xBF\xBD";

// True when the line holds no character a terminal acts on: no C0 control, DEL or C1
// control (U+0080..U+009F, 0xc2 0x80..0x9f in UTF-8) is written as it is.
bool terminal_safe(const std::string &line)
{
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f))
            return false;
    }
    return true;
}

// True when every \u escape of the line stands for a control character: everything
// else, UTF-8 above all, is written as its characters.
bool escapes_only_controls(const std::string &line)
{
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != '\\')
            continue;
        if (line[++i] != 'u')
            continue; // a short escape, or an escaped backslash
        const unsigned long code = strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16);
        if (!(code < 0x20 || (code >= 0x7f && code <= 0x9f)))
            return false;
    }
    return true;
}

// Every line of a --json run, each parsed with a strict parser: a line that is not
// valid JSON, shows a control character raw or escapes any other fails the test, and a
// line that does not parse is left out.
std::vector<Json> json_lines(const std::string &out)
{
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(terminal_safe(line)) << line;
        EXPECT_TRUE(escapes_only_controls(line)) << line;
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            ADD_FAILURE() << "not a JSON object: " << line;
        else
            lines.push_back(std::move(j));
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    return lines;
}

// The member of an object by name; null when it has none (never throws).
Json member(const Json &object, const std::string &key)
{
    const auto at = object.find(key);
    return at == object.end() ? Json() : *at;
}

std::string repeated(const std::string &s, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += s;
    return out;
}

// A room as the front end stores it and as --json gives it back.
struct RoomCase {
    const char *what;
    std::string stored, shown;
};
const RoomCase ROOMS[] = {
    {"UTF-8", "Zimmer Ä 12", "Zimmer Ä 12"},
    {"UTF-8 of three and four bytes", "Raum € 🛏", "Raum € 🛏"},
    {"a Latin-1 byte", "Zimmer \xC4 12", "Zimmer " + FFFD + " 12"},
    {"bytes that begin no character",
     "R\xFF\xFE"
     "1",
     "R" + FFFD + FFFD + "1"},
    {"a character cut short",
     "R\xE2\x82"
     "1",
     "R" + FFFD + "1"},
    {"an overlong form and a surrogate",
     "\xC0\xAF"
     "-"
     "\xED\xA0\x80",
     FFFD + FFFD + "-" + FFFD + FFFD + FFFD},
    {"controls, DEL and a C1 control",
     "1\x1b[2J\x7f\xC2\x9b"
     "2",
     "1\x1b[2J\x7f\xC2\x9b"
     "2"},
};

// Rooms stored in the driver come back from every request that prints them, the
// original room (request 3) and the current room (the client's appearance) alike.
TEST_F(Keshook, JsonGivesStoredRoomsBackAsStored)
{
    ServedConnection c;
    std::vector<std::string> macs;
    for (const RoomCase &rc : ROOMS) {
        SCOPED_TRACE(rc.what);
        char mac[18];
        snprintf(mac, sizeof mac, "02:00:00:00:07:%02zx", macs.size() + 1);
        macs.push_back(mac);
        appear(mac, {"--room", rc.stored, "--port", "5"});
        ASSERT_EQ(ask(c.fd, REGISTER, fields({mac, rc.stored, "3", "standard"})).type, 110);
        const KestRegStr e = entry_of(mac);
        ASSERT_EQ(std::string(e.origRoom), rc.stored);
        ASSERT_EQ(std::string(e.currRoom), rc.stored);
    }

    struct View {
        const char *what;
        std::vector<std::string> args; // the MAC follows when macArg
        bool macArg;
        int32_t type;
        const char *member, *macKey, *origKey, *currKey;
    };
    const View views[] = {
        {"request 40",
         {"GET_REGISTRATION_ENTRY"},
         true,
         313,
         "record",
         "mac",
         "origRoom",
         "currRoom"},
        {"request 42",
         {"GET_RAW_REGISTRATION_ENTRY"},
         true,
         316,
         "record",
         "mac",
         "origRoom",
         "currRoom"},
        {"request 43", {"--filter"}, true, 316, "record", "mac", "origRoom", "currRoom"},
        {"request 2",
         {"GET_DRIVER_DATA"},
         false,
         88,
         "entry",
         "MAC ADDRESS",
         "ORIGINAL ROOM",
         "CURRENT ROOM"},
    };
    for (const View &v : views) {
        for (size_t i = 0; i < std::size(ROOMS); ++i) {
            SCOPED_TRACE(std::string(v.what) + ", " + ROOMS[i].what);
            std::vector<std::string> args = {"--json"};
            args.insert(args.end(), v.args.begin(), v.args.end());
            if (v.macArg)
                args.push_back(v.args[0] == "--filter" ? "mac=" + macs[i] : macs[i]);
            const kt::RunResult r = keshook(args);
            EXPECT_EQ(r.status, 0) << r.err;
            int found = 0;
            for (const Json &line : json_lines(r.out)) {
                const Json m = member(line, v.member);
                if (member(line, "type") != Json(v.type) || member(m, v.macKey) != Json(macs[i]))
                    continue;
                ++found;
                EXPECT_EQ(member(m, v.origKey), Json(ROOMS[i].shown)) << r.out;
                EXPECT_EQ(member(m, v.currKey), Json(ROOMS[i].shown)) << r.out;
            }
            EXPECT_EQ(found, 1) << r.out;
        }
    }
}

// A peer on a socket of its own that answers one request with one packet (the final
// reply) as a daemon might send it: every byte of the payload as it is, NUL or none.
class ScriptedPeer {
  public:
    ScriptedPeer(std::string path, uint32_t type, const std::string &payload)
        : path_(std::move(path))
    {
        reply_.pkt_ver = htonl(GUI_PKT_VER);
        reply_.type = htonl(type);
        memcpy(reply_.udata, payload.data(), std::min(payload.size(), GUI_UDATA_SIZE));
        std::string why;
        listen_ = kest::UniqueFd(kest::unix_listen(path_, 1, &why));
        if (!listen_) {
            ADD_FAILURE() << why;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer()
    {
        if (thread_.joinable())
            thread_.join();
        unlink(path_.c_str());
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  private:
    void serve()
    {
        pollfd p{listen_.get(), POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return; // keshook never came; its test fails on its own output
        kest::UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        gui_packet request;
        if (c && read_packet(c.get(), &request))
            (void)send_all(c.get(), &reply_,
                           sizeof reply_); // a failed send shows in keshook's status
    }

    std::string path_;
    gui_packet reply_{};
    kest::UniqueFd listen_;
    std::thread thread_;
};

class KeshookPeer : public testing::Test {
  protected:
    kt::Sandbox sb;
};

// The payload of a record reply: a raw entry whose rooms fill their fields, with no
// terminator.
std::string raw_entry_with_full_rooms()
{
    KestRegStr e{};
    static_assert(sizeof e.origRoom == 32);
    memcpy(e.origRoom, repeated("ä", 16).data(), sizeof e.origRoom);
    const std::string curr = std::string(sizeof e.currRoom - 1, 'a') + "\xC3";
    memcpy(e.currRoom, curr.data(), sizeof e.currRoom);
    return std::string(reinterpret_cast<const char *>(&e), sizeof e);
}

// Whatever the texts of a reply hold, each --json line is valid JSON with the texts
// sent: valid UTF-8 as its characters, every other byte as U+FFFD, controls escaped.
TEST_F(KeshookPeer, JsonLinesParseWhateverThePeerSent)
{
    struct Case {
        const char *what;
        uint32_t type;
        std::string payload;
        const char *member;
        Json want; // a record: the members named here
    };
    const Case cases[] = {
        {"a text reply in UTF-8", 200, "AIP=10.0.0.5DELIMROOM=Zimmer Ä 12", "text",
         "AIP=10.0.0.5DELIMROOM=Zimmer Ä 12"},
        {"a text reply with bytes that are no UTF-8", 200, "R\xC4\xFF 1\xE2\x82", "text",
         "R" + FFFD + FFFD + " 1" + FFFD},
        {"a text reply with quotes, backslashes and controls", 100,
         "a\"b\\c\n\t\b\f\x01\x1b\x7f\xC2\x85", "text", "a\"b\\c\n\t\b\f\x01\x1b\x7f\xC2\x85"},
        {"a text filling the payload, its last character cut short", 200,
         std::string(1022, 'x') + "\xE2\x82", "text", std::string(1022, 'x') + FFFD},
        {"a health section", 99,
         "TITLE=Zä\xFF"
         "DELIMREQUESTS=007DELIMMOST=18446744073709551615DELIMHUGE=99999999999999999999"
         "DELIMNEG=-5DELIMWORD=12aDELIMEMPTY=@",
         "section",
         Json{{"TITLE", "Zä" + FFFD},
              {"REQUESTS", 7},
              {"MOST", 18446744073709551615u},
              {"HUGE", "99999999999999999999"},
              {"NEG", -5},
              {"WORD", "12a"},
              {"EMPTY", ""}}},
        {"a driver data entry with a key of no UTF-8 and a key sent twice", 88,
         "ORIGINAL ROOM=Zimmer ÄDELIMK\xFF=v\xC3"
         "DELIMCOUNTERS=0/0DELIMCOUNTERS=1/2@",
         "entry",
         Json{{"ORIGINAL ROOM", "Zimmer Ä"}, {"K" + FFFD, "v" + FFFD}, {"COUNTERS", "1/2"}}},
        {"a raw entry whose rooms fill their fields", 316, raw_entry_with_full_rooms(), "record",
         Json{{"origRoom", repeated("ä", 16)},
              {"currRoom", std::string(sizeof(KestRegStr::currRoom) - 1, 'a') + FFFD}}},
    };
    const std::string socket = sb.root + "/scripted.sock";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(socket, c.type, c.payload);
        const kt::RunResult r =
            kt::run({kt::bin("keshook"), "--json", "--socket", socket, "--timeout", "5", "19"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Json> lines = json_lines(r.out);
        if (lines.size() != 1) {
            ADD_FAILURE() << "one line expected: " << r.out;
            continue;
        }
        const Json &line = lines[0];
        EXPECT_EQ(member(line, "type"), Json(c.type)) << r.out;
        EXPECT_EQ(member(line, "more"), Json(0)) << r.out;
        EXPECT_EQ(member(line, "packetnum"), Json(0)) << r.out;
        const Json got = member(line, c.member);
        if (std::string(c.member) == "record") {
            for (const auto &[key, value] : c.want.items())
                EXPECT_EQ(member(got, key), value) << key << ": " << r.out;
        } else {
            EXPECT_EQ(got, c.want) << r.out; // the members and their order
        }
    }
}

// What keshook has printed within five seconds, up to and with the first line end;
// empty when no line came.
std::string first_line_within(int fd)
{
    std::string got;
    while (got.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char b[256];
        ssize_t n = poll(&p, 1, 5000) == 1 ? read(fd, b, sizeof b) : 0;
        if (n <= 0)
            return "";
        got.append(b, size_t(n));
    }
    return got;
}

// A data packet of a longer answer is shown while keshook waits for the rest (a pipe
// reader sees a report as it comes), one line an entry, controls shown as \xNN and an
// item without "=" with an empty value.
TEST_F(KeshookPeer, EachDataPacketIsShownBeforeTheNextComes)
{
    const std::string socket = sb.root + "/scripted.sock";
    std::string why;
    kest::UniqueFd listener(kest::unix_listen(socket, 1, &why));
    ASSERT_TRUE(listener) << why;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string bin = kt::bin("keshook");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(bin.c_str(), bin.c_str(), "--socket", socket.c_str(), "--timeout", "10",
              "GET_DRIVER_DATA", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    kest::UniqueFd reader(out[0]);
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    kest::UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    gui_packet request;
    ASSERT_TRUE(c && read_packet(c.get(), &request));
    EXPECT_EQ(kest::web::packet_type(request), GET_DRIVER_DATA);

    auto packet = [](uint32_t type, uint32_t more, uint32_t number, const std::string &text) {
        gui_packet g{};
        g.pkt_ver = htonl(GUI_PKT_VER);
        g.type = htonl(type);
        g.more = htonl(more);
        g.packetnum = htonl(number);
        memcpy(g.udata, text.data(), text.size());
        return g;
    };
    gui_packet data = packet(GUI_DRIVER_DATA, 1, 0, "ROOM=1\x1b[2JDELIMFLAGDELIMMAC=02:00@");
    ASSERT_TRUE(send_all(c.get(), &data, sizeof data));
    EXPECT_EQ(first_line_within(reader.get()), "packetnum=0  ROOM=1\\x1b[2J  FLAG=  MAC=02:00\n");

    gui_packet final = packet(160, 0, 1, "");
    ASSERT_TRUE(send_all(c.get(), &final, sizeof final));
    std::string rest;
    char b[256];
    for (ssize_t n; (n = read(reader.get(), b, sizeof b)) > 0;)
        rest.append(b, size_t(n));
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(rest, "type=160 more=0 packetnum=1\n");
    unlink(socket.c_str());
}
} // namespace
