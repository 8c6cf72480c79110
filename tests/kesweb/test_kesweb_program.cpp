// The program kesweb: its settings (what it refuses to start with), --add-operator and
// the operators' file, and serving over TLS.
#include "tests/kesweb/kesweb_fixture.h"

#include "kesweb/kesweb.h"

#include <sys/stat.h>

namespace {

using kwt::Json;

// Runs the kesweb program in a sandbox of its own. GoogleTest builds a new fixture for each test,
// so settings and operators written by one test are not there for the next.
class Program : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    // Waits for the program to end and hands back its status and output, so it suits runs that
    // refuse or finish. A test that needs kesweb to keep serving starts it through
    // kt::start_server instead.
    kt::RunResult kesweb(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), kt::bin("kesweb"));
        kt::RunOptions o;
        o.input = input;
        o.timeout = std::chrono::milliseconds(10000);
        return kt::run(args, o);
    }
    void settings(const std::string &text)
    {
        kt::write_file(sb.path("/var/Kestwerk/kesweb.conf"), text);
    }
};

TEST_F(Program, RefusesSettingsThatCannotBeRightAndNamesTheKey)
{
    struct Case {
        const char *settings, *says;
    };
    // Each text must draw the complaint beside it: 70000 is past the port limit of 65535, and 100
    // is past the limit of 16 connections.
    const Case cases[] = {
        {"LISTEN_ADDRESS 0.0.0.0\n", "needs TLS_CERTIFICATE and TLS_KEY"},
        {"LISTEN_ADDRESS 192.168.1.10\nLISTEN_PORT 0\n", "is not a loopback address"},
        {"LISTEN_PORT 70000\n", "LISTEN_PORT wants a whole number from 0 to 65535"},
        {"HEALTH_PERIOD 0\n", "HEALTH_PERIOD wants"},
        {"SOCKET_CONNECTIONS 100\n", "SOCKET_CONNECTIONS wants a whole number from 1 to 16"},
        {"TLS_CERTIFICATE /etc/cert.pem\n", "TLS_CERTIFICATE and TLS_KEY go together"},
        {"SESSION_IDLE ten\n", "SESSION_IDLE wants"},
    };
    for (const Case &c : cases) {
        settings(c.settings);
        kt::RunResult r = kesweb({});
        EXPECT_EQ(r.status, 1) << c.settings;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.settings << r.err;
    }
}

TEST_F(Program, AddOperatorWritesAHashNeverThePasswordAndReplacesByName)
{
    const std::string file = sb.path("/var/Kestwerk/kesweb.operators");
    kt::RunResult r = kesweb({"--add-operator", "carol"}, "carol-password-1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = kt::read_file(file);
    EXPECT_EQ(text.find("carol-password-1"), std::string::npos);
    EXPECT_NE(text.find("carol operator $argon2id$"), std::string::npos) << text;

    // Adding carol again with --viewer must replace her record, role included. Three successful
    // runs therefore leave two records, carol as a viewer and dave.
    ASSERT_EQ(kesweb({"--add-operator", "carol", "--viewer"}, "carol-password-2\n").status, 0);
    ASSERT_EQ(kesweb({"--add-operator", "dave"}, "dave-password-1\n").status, 0);
    std::vector<kest::console::OperatorRecord> list;
    std::string why;
    ASSERT_TRUE(kest::console::read_operators(file, &list, &why)) << why;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "carol");
    EXPECT_EQ(list[0].role, kest::console::Role::Viewer);
    EXPECT_EQ(list[1].name, "dave");

    struct Case {
        std::vector<std::string> args;
        std::string input, says;
    };
    // Bad arguments or passwords end with status 2, where bad settings end with 1. "short" has 5
    // characters against the 10 required.
    const Case bad[] = {
        {{"--add-operator", "eve"}, "short\n", "at least 10 characters"},
        {{"--add-operator", "eve"}, "", "no password"},
        {{"--add-operator", "e v e"}, "eve-password-1\n", "1 to 32 letters"},
        {{"--add-operator", "../eve"}, "eve-password-1\n", "1 to 32 letters"},
        {{"--viewer"}, "", "usage"},
    };
    for (const Case &c : bad) {
        kt::RunResult b = kesweb(c.args, c.input);
        EXPECT_EQ(b.status, 2) << c.says;
        EXPECT_NE(b.err.find(c.says), std::string::npos) << b.err;
    }
    // The refused runs must leave the file readable and still holding just carol and dave.
    ASSERT_TRUE(kest::console::read_operators(file, &list, &why));
    EXPECT_EQ(list.size(), 2u);
}

// A gateway whose console speaks TLS, with a certificate made for the test.
class Tls : public kwt::Console {
  protected:
    std::string extra_settings() const override
    {
        const std::string cert = sb.path("/tmp/cert.pem"), key = sb.path("/tmp/key.pem");
        // The certificate is self-signed, and -nodes leaves the key unencrypted so that it can be
        // loaded without a passphrase.
        kt::RunResult r =
            kt::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                     "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
        // An ASSERT here would not compile, because it returns without a value and this method
        // returns a string.
        EXPECT_EQ(r.status, 0) << r.err;
        return "TLS_CERTIFICATE " + cert + "\nTLS_KEY " + key + "\n";
    }
};

TEST_F(Tls, TheConsoleServesHttpsAndItsCookieIsSecure)
{
    EXPECT_EQ(kt::read_file(sb.path("/var/run/kesweb.url")).rfind("https://127.0.0.1:", 0), 0u);
    httplib::SSLClient c(host, port);
    // No authority vouches for the self-signed certificate, so verification would fail the
    // handshake.
    c.enable_server_certificate_verification(false);
    auto r = c.Post("/api/login", Json{{"name", kwt::ALICE}, {"password", kwt::ALICE_PW}}.dump(),
                    "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    EXPECT_NE(r->get_header_value("Strict-Transport-Security").find("max-age="), std::string::npos);
    // Plain HTTP gets no answer from a TLS port.
    httplib::Client plain(host, port);
    // Bounds the wait if the TLS port stays silent on a plain request.
    plain.set_read_timeout(2, 0);
    auto p = plain.Get("/api/openapi.json");
    // A failed exchange gives an empty result, so it is tested before the status is read.
    EXPECT_TRUE(!p || p->status != 200);
}

TEST_F(Tls, WithTlsTheConsoleMayListenBeyondLoopback)
{
    web.stop();
    // The new address is appended to keep the TLS keys already in the file; without them this
    // address is refused at the start.
    kt::write_file(sb.path("/var/Kestwerk/kesweb.conf"),
                   kt::read_file(sb.path("/var/Kestwerk/kesweb.conf")) +
                       "LISTEN_ADDRESS 0.0.0.0\n");
    start_console();
    httplib::SSLClient c("127.0.0.1", port);
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/api/openapi.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Program, SigtermEndsTheConsoleAndRemovesItsAddressFile)
{
    settings("LISTEN_PORT 0\n");
    kt::Server web = kt::start_server(sb, {kt::bin("kesweb")}, "");
    // The address file must be seen first, or its absence after the stop would prove nothing.
    ASSERT_TRUE(
        kwt::eventually([&] { return !kt::read_file(sb.path("/var/run/kesweb.url")).empty(); }));
    EXPECT_EQ(web.stop(), 0);
    struct stat st {};
    EXPECT_NE(stat(sb.path("/var/run/kesweb.url").c_str(), &st), 0);
}

} // namespace
