// A whole gateway for kesweb's tests: kesregd loaded with one address range, the daemon
// kestrdi in the foreground, two operators (alice operates, bob views) and kesweb on a
// free loopback port (LISTEN_PORT 0: it writes the address it took into its URL file),
// with an HTTP client of cpp-httplib that keeps its session cookie.
#pragma once

#include "driver/driver.h"
#include "platform/kestutil/kestutil.h"
#include "tests/support/harness.h"
#include "tests/support/state_stream.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kwt {

using Json = nlohmann::json;

inline const std::string ALICE = "alice", ALICE_PW = "alice-password-1";
inline const std::string BOB = "bob", BOB_PW = "bob-password-22";

// Polls cond every 20 ms until it holds or the deadline passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(15))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A client of the console: a session cookie and its CSRF token once logged in.
struct Browser {
    std::string host;
    int port = 0;
    std::string cookie, csrf;
    std::unique_ptr<httplib::Client> http;

    Browser(const std::string &h, int p)
        : host(h), port(p), http(std::make_unique<httplib::Client>(h, p))
    {
        http->set_read_timeout(30, 0);
    }
    // Another client of the same session (its own connection).
    Browser same_session() const
    {
        Browser b(host, port);
        b.cookie = cookie;
        b.csrf = csrf;
        return b;
    }
    httplib::Headers headers(bool change) const
    {
        httplib::Headers hs;
        if (!cookie.empty())
            hs.emplace("Cookie", cookie);
        if (change && !csrf.empty())
            hs.emplace("X-CSRF-Token", csrf);
        return hs;
    }
    httplib::Result get(const std::string &path) { return http->Get(path, headers(false)); }
    httplib::Result post(const std::string &path, const std::string &body,
                         const std::string &type = "application/json")
    {
        return http->Post(path, headers(true), body, type);
    }
    httplib::Result put(const std::string &path, const std::string &body)
    {
        return http->Put(path, headers(true), body, "application/json");
    }
    // Logs in; the status of the answer.
    int login(const std::string &name, const std::string &password)
    {
        auto r = http->Post("/api/login", Json{{"name", name}, {"password", password}}.dump(),
                            "application/json");
        if (!r)
            return -1;
        if (r->status == 200) {
            const std::string set = r->get_header_value("Set-Cookie");
            cookie = set.substr(0, set.find(';'));
            csrf = Json::parse(r->body)["csrf"];
        }
        return r->status;
    }
};

inline Json json_of(const httplib::Result &r)
{
    if (!r)
        return Json{{"error", "no answer"}};
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json{{"unparsed", r->body}} : j;
}

class Console : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server driver, daemon, web;
    std::string host = "127.0.0.1";
    int port = 0;

    // Extra lines of kesweb.conf for a test.
    virtual std::string extra_settings() const { return ""; }

    void SetUp() override
    {
        std::string state = sb.path("/tmp/start.kst");
        ASSERT_TRUE(kt::write_stream_file(
            state, kt::one_range_state(kest::ipv4(10, 0, 0, 1), kest::ipv4(10, 0, 255, 254))));
        driver = kt::start_kesregd(sb, {"--load", state});
        kt::write_file(sb.path("/var/Kestwerk/kestrdi.conf"),
                       "WORKING_DIR /var/Kestwerk\nBASE_BACKUP_FILENAME kest_backup\nFREQUENCY "
                       "600\nBACKUPS_KEPT 2\n");
        daemon = kt::start_server(sb, {kt::bin("kestrdi"), "-F"},
                                  sb.path("/var/Kestwerk/unix_web_socket"));
        kt::write_file(
            sb.path("/var/Kestwerk/kesweb.conf"),
            "LISTEN_PORT 0\nHEALTH_PERIOD 1\nTABLE_REFRESH 1\nLOGIN_LIMIT 3\nLOGIN_WINDOW 60\n" +
                extra_settings());
        add_operator(ALICE, ALICE_PW, false);
        add_operator(BOB, BOB_PW, true);
        start_console();
    }

    void add_operator(const std::string &name, const std::string &pw, bool viewer)
    {
        std::vector<std::string> argv{kt::bin("kesweb"), "--add-operator", name};
        if (viewer)
            argv.push_back("--viewer");
        kt::RunOptions o;
        o.input = pw + "\n";
        kt::RunResult r = kt::run(argv, o);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void start_console()
    {
        const std::string url_file = sb.path("/var/run/kesweb.url");
        std::remove(url_file.c_str());
        web = kt::start_server(sb, {kt::bin("kesweb")}, "");
        std::string url;
        ASSERT_TRUE(eventually([&] {
            url = kt::read_file(url_file);
            return !url.empty() && url.back() == '\n';
        })) << web.err();
        // http://127.0.0.1:PORT/
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }

    Browser browser() const { return Browser(host, port); }
    Browser logged_in(const std::string &name = ALICE, const std::string &pw = ALICE_PW) const
    {
        Browser b = browser();
        EXPECT_EQ(b.login(name, pw), 200);
        return b;
    }

    // A client that appeared, registered for the standard service in room (through the
    // access layer, as a front end's registration would leave it); its assigned IP.
    std::string guest(const std::string &mac, const std::string &room, bool registered = true)
    {
        std::string aip = kt::appear(mac, {"--room", room, "--port", "3"});
        if (registered) {
            char buf[32];
            snprintf(buf, sizeof buf, "%s", mac.c_str());
            char *p = buf;
            EXPECT_EQ(kestRegister(&p, room.c_str(), "3", 0, "standard"), 1);
        }
        return aip;
    }

    KestRegStr entry(const std::string &macip)
    {
        KestRegStr e{};
        if (kestGetRegistrationEntry(macip.c_str(), &e) != 1)
            e = KestRegStr{};
        return e;
    }

    // The samples of /metrics: "name{labels}" to value.
    std::map<std::string, double> metrics()
    {
        auto r = browser().get("/metrics");
        std::map<std::string, double> out;
        if (!r)
            return out;
        std::istringstream in(r->body);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            const size_t sp = line.rfind(' ');
            out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
        }
        return out;
    }

    // How often kesweb sent the daemon a request of that type, by its own histogram.
    double requests_sent(const std::string &name)
    {
        auto m = metrics();
        auto it = m.find("kesweb_socket_round_trip_seconds_count{request=\"" + name + "\"}");
        return it == m.end() ? 0 : it->second;
    }
};

} // namespace kwt
