// The web hooks against a hostile local client: request texts made to forge log lines,
// and texts stored in the driver that would drive the terminal of an operator reading
// them with keshook.

#include "webhooks_fixture.h"

#include <memory>

using namespace wht;

namespace {

class Hostile : public DriverFixture {
  protected:
    std::unique_ptr<ServedSocket> server;

    void SetUp() override
    {
        DriverFixture::SetUp();
        server = std::make_unique<ServedSocket>();
    }
    kt::RunResult keshook(std::vector<std::string> args)
    {
        args.insert(args.begin(), kt::bin("keshook"));
        return kt::run(args);
    }
};

// Texts of the requests that are logged as they came: a line break in them starts no
// line of its own in the log.
TEST_F(Hostile, ALineBreakInARequestForgesNoLogLine)
{
    ServedConnection c;
    const std::string forged = "\nerr (kestParseRegisterStr) forged\r\nwarning forged too";
    struct Case {
        uint32_t type;
        std::string text;
    } cases[] = {
        {ASSIGN_IP_FROM_PARAMS_WITH_ROAMING, "02:00:00:00:09:01" + forged},
        {ASSIGN_IP_FROM_PARAMS_WITH_ROAMING, fields({"02:00:00:00:09:02", "x" + forged, "", "1.2.3.4" + forged})},
        {SREGISTER, fields({"10.0.0.1", "02:00:00:00:09:03", "1", "1", "standard" + forged})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Reply r = ask(c.fd, k.type, k.text);
        EXPECT_NE(r.type, -2) << "no answer";
    }
    std::vector<std::string> lines = sb.log_lines();
    ASSERT_FALSE(lines.empty());
    std::size_t shown = 0;
    for (const std::string &l : lines) {
        shown += l.find("?err (kestParseRegisterStr) forged??warning forged too") != std::string::npos;
        EXPECT_NE(l.rfind("err (kestParseRegisterStr) forged", 0), 0u) << l;
        EXPECT_NE(l.rfind("warning forged", 0), 0u) << l;
    }
    EXPECT_GT(shown, 0u) << "the texts were not logged at all";
}

// A room the front end stored holds terminal controls: keshook shows them as \xNN in
// every view (the reply text, records by field, the report lines); JSON escapes them.
TEST_F(Hostile, KeshookShowsControlCharactersOfStoredTextsEscaped)
{
    const std::string mac = "02:00:00:00:09:10";
    appear(mac);
    ServedConnection c;
    const std::string room = "1\x1b]0;owned\x07" "2";
    ASSERT_EQ(ask(c.fd, REGISTER, fields({mac, room, "3", "standard"})).type, 110);
    ASSERT_STREQ(entry_of(mac).origRoom, room.c_str());
    for (std::vector<std::string> args : {std::vector<std::string>{"GET_RAW_REGISTRATION_ENTRY", mac},
                                          std::vector<std::string>{"GET_RAW_REGISTRATION_ENTRIES"},
                                          std::vector<std::string>{"GET_DRIVER_DATA"},
                                          std::vector<std::string>{"--json", "GET_DRIVER_DATA"},
                                          std::vector<std::string>{"--json", "GET_RAW_REGISTRATION_ENTRY", mac}}) {
        SCOPED_TRACE(args.back());
        kt::RunResult r = keshook(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
        const bool json = args.front() == "--json";
        EXPECT_NE(r.out.find(json ? "1\\u001b]0;owned\\u00072" : "1\\x1b]0;owned\\x072"), std::string::npos)
            << r.out;
    }
}

} // namespace
