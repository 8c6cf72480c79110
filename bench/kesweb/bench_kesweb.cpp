// Benchmarks of kesweb, the operator's console, on a property of 100,000 entries
// (kb::property_stream: rooms "room 0" to "room 4999", 20 entries each):
//   - a page of 100 entries searched by room (rooms holding "room 10" ... "room 49", each
//     2,220 entries, a different search each time, so that no view is reused), against a
//     bare cpp-httplib handler in this process answering the same 100-entry body;
//   - a refresh of the table (POST /api/table/refresh: the driver-data report read and
//     every entry parsed and indexed), against the same report read alone over the socket;
//   - kesweb's resident memory once it holds the table and its health ring (allocated
//     whole for 24 hours at start), against the entries' own 328 bytes each.
// Every process runs on this one CPU, so that a figure and its floor see the same costs.
#include "bench/support/bench.h"
#include "kesweb/kesweb.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t ENTRIES = 100000;
constexpr int ROUNDS = 5;
constexpr int PAGES = 200;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long status_kb(pid_t pid, const char *key)
{
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(strlen(key)));
    return -1;
}

// Request 2 read alone, as a bare front end reads it: the seconds, or -1.
double bare_report(const std::string &socket)
{
    kest::UniqueFd fd(kest::unix_connect(socket, 30));
    if (!fd)
        return -1;
    unsigned char req[GUI_PACKET_SIZE] = {};
    kest::put_be32(req, 1);
    kest::put_be32(req + 4, GET_DRIVER_DATA);
    const auto t = Clock::now();
    if (send(fd.get(), req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req))
        return -1;
    unsigned char b[GUI_PACKET_SIZE];
    for (;;) {
        if (readBuffer(fd.get(), b, int(sizeof b)) != int(sizeof b))
            return -1;
        if (kest::get_be32(b + 8) == 0)
            return seconds_since(t);
    }
}

std::string room_query(int i)
{
    return "/api/entries?field=room&per_page=100&q=room%20" + std::to_string(10 + i % 40);
}

} // namespace

int main(int, char **argv)
{
    const std::string dir = kb::program_dir(argv[0]);
    const bool pinned = kb::pin_to_one_cpu();
    kb::Root root{"kesweb"};
    const std::string state = root / "tmp/property.kst";
    {
        std::ofstream(state, std::ios::binary) << kb::property_stream(ENTRIES, 0);
    }
    const pid_t drv = kb::start_kesregd(dir, state);
    const pid_t daemon = drv > 0 ? kb::spawn({dir + "kestrdi", "-F"}) : -1;
    const std::string socket = root / "var/Kestwerk/unix_web_socket";
    if (daemon < 0 || !kb::wait_for_socket(socket)) {
        fprintf(stderr, "the gateway did not start\n");
        kb::stop(daemon);
        kb::stop(drv);
        return 1;
    }
    // The background refresh is held off (TABLE_REFRESH a day): the page figure measures
    // pages, the refresh figure refreshes. Health every 5 s, the default: a 24-hour ring.
    std::ofstream(root / "var/Kestwerk/kesweb.conf")
        << "LISTEN_PORT 0\nTABLE_REFRESH 86400\nHEALTH_PERIOD 5\nLOGIN_LIMIT 1000\n";
    std::string why;
    if (!kest::console::add_operator(root / "var/Kestwerk/kesweb.operators", "bench",
                                     kest::console::Role::Operator, "bench-password-1", &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    const pid_t web = kb::spawn({dir + "kesweb"});
    std::string url;
    for (int i = 0; i < 2000 && url.empty(); ++i) {
        url = read_text(root / "var/run/kesweb.url");
        if (url.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int port = url.empty() ? 0 : std::stoi(url.substr(url.rfind(':') + 1));
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto login = c.Post("/api/login", R"({"name":"bench","password":"bench-password-1"})",
                        "application/json");
    if (!login || login->status != 200) {
        fprintf(stderr, "kesweb did not start or log in\n");
        kb::stop(web);
        kb::stop(daemon);
        kb::stop(drv);
        return 1;
    }
    const std::string set = login->get_header_value("Set-Cookie");
    const httplib::Headers session{
        {"Cookie", set.substr(0, set.find(';'))},
        {"X-CSRF-Token", nlohmann::json::parse(login->body)["csrf"].get<std::string>()}};

    // The refresh: kesweb's against the report alone, alternating, best round of each.
    double best_refresh = 1e9, best_bare = 1e9;
    size_t read_entries = 0;
    for (int r = 0; r < 3; ++r) {
        const auto t = Clock::now();
        auto res = c.Post("/api/table/refresh", session, "{}", "application/json");
        const double s = seconds_since(t);
        if (!res || res->status != 200) {
            fprintf(stderr, "the refresh failed\n");
            return 1;
        }
        read_entries = nlohmann::json::parse(res->body)["entries"];
        best_refresh = std::min(best_refresh, s);
        best_bare = std::min(best_bare, bare_report(socket));
    }

    // The page: the same body from a bare handler is the floor.
    auto sample = c.Get(room_query(0), session);
    const std::string body = sample ? sample->body : "";
    const size_t page_entries = body.empty() ? 0 : nlohmann::json::parse(body)["entries"].size();
    const size_t total = body.empty() ? 0 : nlohmann::json::parse(body)["total"].get<size_t>();
    httplib::Server bare;
    bare.Get("/api/entries", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    httplib::Client floor_client("127.0.0.1", bare_port);
    double best_ratio = 1e9, page_s = 0, floor_s = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < PAGES; ++i) {
            auto res = floor_client.Get(room_query(i), session);
            if (!res || res->status != 200)
                return 1;
        }
        const double f = seconds_since(t) / PAGES;
        t = Clock::now();
        for (int i = 0; i < PAGES; ++i) {
            auto res = c.Get(room_query(i + r), session);
            if (!res || res->status != 200)
                return 1;
        }
        const double k = seconds_since(t) / PAGES;
        if (k / f < best_ratio) {
            best_ratio = k / f;
            page_s = k;
            floor_s = f;
        }
    }
    bare.stop();
    bare_thread.join();

    const long rss = status_kb(web, "VmRSS:"), hwm = status_kb(web, "VmHWM:");
    kb::stop(web);
    kb::stop(daemon);
    kb::stop(drv);

    const char *placement = pinned ? "one CPU" : "unpinned";
    char detail[256];
    snprintf(detail, sizeof detail, "%.0f us a page (%zu of %zu entries) vs %.0f us bare, %s",
             page_s * 1e6, page_entries, total, floor_s * 1e6, placement);
    kb::row("kesweb: a page of 100 of 100,000, searched by room", best_ratio, "<=2", detail);
    snprintf(detail, sizeof detail, "%.0f ms for %zu entries vs %.0f ms the report alone, %s",
             best_refresh * 1e3, read_entries, best_bare * 1e3, placement);
    kb::row("kesweb: a refresh of the 100,000-entry table", best_refresh / best_bare, "<=1.5",
            detail);
    const double own = double(ENTRIES) * sizeof(KestRegStr) / 1024.0;
    snprintf(detail, sizeof detail,
             "VmRSS %ld KB (peak %ld KB, the login's 64 MB Argon2id included) vs %.0f KB", rss, hwm,
             own);
    kb::row("kesweb: memory, 100,000 entries and 24 h of health", double(rss) / own, "<=2", detail);
    return 0;
}
