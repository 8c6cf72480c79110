// kesweb, the operator's web console: one more front end of the web-hooks socket. It
// serves a page and a JSON API over HTTP (cpp-httplib, TLS through OpenSSL when set),
// and asks the daemon for everything it shows through 1040-byte packets, never through a
// door of its own to the driver or the database.
//
// Files, in the order of this header:
//   settings.cpp   kesweb.conf: the listening address, TLS, the operators' file, the socket
//   socket.cpp     the daemon's socket: a small pool of connections, one request and its
//                  answer, the round-trip histogram
//   table.cpp      the registration table: the driver-data report parsed into a snapshot,
//                  searched, filtered, sorted and paged, as JSON or CSV
//   health.cpp     the health sampler and its 24 hours of history; the /metrics text
//   operators.cpp  the operators' file (Argon2id hashes), sessions, CSRF tokens and the
//                  login limit per address
//   api.cpp        the HTTP routes: the page's files, the JSON API, /metrics
//   openapi.cpp    the OpenAPI 3 document of the JSON API
//   kesweb.cpp     the program: --add-operator, the server
//
// Functions return true for done and false for refused, with the reason in a text the
// caller hands on; nothing here lets an exception out (cpp-httplib and nlohmann-json may
// throw: caught where they are called).
#pragma once

#include "webpackets/webpackets.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kest::console {

// ---------------------------------------------------------------- settings.cpp

// The settings file, under KEST_ROOT.
constexpr const char *SETTINGS_PATH = "/var/Kestwerk/kesweb.conf";

struct Settings {
    std::string address = "127.0.0.1"; // LISTEN_ADDRESS
    int port = 8080;                   // LISTEN_PORT; 0: any free port
    std::string certificate, key;      // TLS_CERTIFICATE, TLS_KEY (both or neither)
    std::string operators;             // OPERATORS_FILE, default /var/Kestwerk/kesweb.operators
    std::string socket;                // WEB_SOCKET, default the daemon's web socket
    std::string www;                   // WWW_DIR, default share/kesweb/www beside bin/
    std::string chartjs = "/usr/share/javascript/chart.js"; // CHARTJS_DIR
    std::string url_file;                                   // URL_FILE, default /var/run/kesweb.url
    int health_period = 5;      // HEALTH_PERIOD, seconds between health samples
    int table_refresh = 5;      // TABLE_REFRESH, seconds a table snapshot serves
    int session_idle = 30 * 60; // SESSION_IDLE (minutes in the file)
    int login_limit = 5;        // LOGIN_LIMIT failed logins per address ...
    int login_window = 300;     // LOGIN_WINDOW ... within this many seconds
    int socket_connections = 4; // SOCKET_CONNECTIONS, at most 16
    int socket_timeout = 10;    // SOCKET_TIMEOUT, seconds a reply packet may take
    std::string metrics_token;  // METRICS_TOKEN: when set, /metrics wants it as a bearer token

    bool tls() const { return !certificate.empty(); }
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback(std::string_view address);

// Reads the settings file at path (a missing file leaves every default); false with the
// reason (the key and what it wants) in *why. exe_dir: the program's folder, for WWW_DIR.
bool read_settings(const std::string &path, const std::string &exe_dir, Settings *out,
                   std::string *why);

// --------------------------------------------------------------- socket.cpp

// The final reply of one request and the data packets before it.
struct Answer {
    uint32_t type = 0; // the final reply's type (GUI_REPLY_FAILED: refused)
    std::string text;  // its text, up to its first NUL
    gui_packet final{};
    bool refused() const { return type == GUI_REPLY_FAILED; }
};

// Round-trip times of the socket, by request type, in the buckets of /metrics.
constexpr double ROUND_TRIP_BUCKETS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                         0.1,    0.25,  0.5,    1,     2.5,  5};
constexpr size_t ROUND_TRIP_BUCKET_COUNT = std::size(ROUND_TRIP_BUCKETS);
struct Histogram {
    uint64_t buckets[ROUND_TRIP_BUCKET_COUNT] = {}; // cumulative counts, as Prometheus has them
    uint64_t count = 0;
    double sum = 0;
    void add(double seconds);
};

// At most `connections` connections to the daemon's socket, opened when first needed and
// kept while they answer: the daemon caps the connections of one account, and a console
// that opened one per page view would crowd the front end out. A request waits for a free
// connection; a connection that fails or falls out of step is closed, never reused.
class SocketPool {
  public:
    SocketPool(std::string path, int connections, int timeout_seconds);
    ~SocketPool();
    SocketPool(const SocketPool &) = delete;
    SocketPool &operator=(const SocketPool &) = delete;

    // Sends one request (payload: a text of at most 1023 characters, or a record) and reads
    // its answer: each data packet to on_data (may be empty) as it arrives, the final reply
    // into *out. false with the reason when no whole answer came.
    bool ask(uint32_t type, std::span<const unsigned char> payload,
             const std::function<void(const gui_packet &)> &on_data, Answer *out, std::string *why);
    bool ask_text(uint32_t type, std::string_view text, Answer *out, std::string *why,
                  const std::function<void(const gui_packet &)> &on_data = {});

    // The round-trip histograms so far, by request type.
    std::map<uint32_t, Histogram> round_trips() const;
    const std::string &path() const { return path_; }

  private:
    int take(std::string *why);
    void give(int fd, bool healthy);

    std::string path_;
    int limit_, timeout_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::pair<int, int64_t>> idle_; // descriptor, when it was last used (monotonic ms)
    int open_ = 0;
    std::map<uint32_t, Histogram> trips_;
};

// The text of a packet, up to its first NUL.
std::string_view packet_text(const gui_packet &p);
// The KEY=VALUE items of a report text: the library's reader.
using kest::web::report_items;
// The name of a request type from the table ("GET_HEALTH"), or its number.
std::string request_name(uint32_t type);

// ----------------------------------------------------------------- table.cpp

// One entry of the driver-data report, as the table keeps it: the report's sixteen items,
// rooms as numbers of the snapshot's room list.
struct Entry {
    uint8_t mac[6];
    uint16_t vlan;
    uint32_t origIP, assignedIP, lastUsedIP, flags, origPort, currPort;
    int64_t created, registered, regExpires, entryExpires, lastUsed;
    int32_t counters[2];
    uint32_t origRoom, currRoom;
};

// The states an operator filters by; an entry may be in several.
enum State : uint8_t {
    STATE_REGISTERED = 1, // registered (0x4) and its registration not past its expiry
    STATE_EXPIRED = 2,    // registered, but its registration's expiry has passed
    STATE_BLOCKED = 4,    // traffic blocked (0x1)
    STATE_LOGGED_IN = 8,  // logged in (0x40000)
};
uint8_t entry_states(const Entry &e, int64_t now);

// Reads one data packet's text of the driver-data report into *e, its rooms added to
// rooms (looked up by text in index). false when the text is not an entry.
struct RoomList;
bool parse_entry(std::string_view text, RoomList &rooms, Entry *e);

// A whole table, read once and then only read: every query of the console runs on one.
struct Snapshot;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

struct Query {
    std::string q;                 // a part of a room, MAC or address; empty: all
    std::string field = "any";     // any, room, mac, ip
    uint8_t states = 0;            // a mask of State; 0: all
    std::string sort = "origRoom"; // a column (a member name)
    bool descending = false;
    size_t page = 1, per_page = 100;
};
// The columns a query sorts by.
bool sortable(std::string_view column);

struct Page {
    size_t total = 0;           // entries of the view
    std::vector<uint32_t> rows; // this page's, in order
};
Page run_query(const Snapshot &s, const Query &q, int64_t now, bool whole_view = false);

// A JSON string of text appended to out: valid UTF-8 as its characters, any other byte as
// U+FFFD, controls, DEL and the C1 controls escaped.
void append_json_string(std::string &out, std::string_view text);
// One entry as a JSON object (the member names of web_fields.h), appended to out.
void entry_json(const Snapshot &s, const Entry &e, int64_t now, std::string &out);
// The CSV of the rows (a header line, then one line per entry).
std::string rows_csv(const Snapshot &s, std::span<const uint32_t> rows, int64_t now);

size_t snapshot_size(const Snapshot &s);
int64_t snapshot_time(const Snapshot &s);
size_t snapshot_unreadable(const Snapshot &s);
const Entry &snapshot_entry(const Snapshot &s, uint32_t row);
// Entries of each state (registered, expired, blocked, logged in).
std::array<size_t, 4> snapshot_state_counts(const Snapshot &s, int64_t now);

// The table the console serves: a snapshot refreshed in the background every
// TABLE_REFRESH seconds while someone has looked at it in the last minute, and at once
// after a change. A query never waits for a refresh, except the first.
class Table {
  public:
    Table(SocketPool &pool, int refresh_seconds);
    ~Table();
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    // The current snapshot (read now when there is none yet); null with the reason.
    SnapshotPtr current(std::string *why);
    // Reads the table now; the new snapshot, or null with the reason.
    SnapshotPtr refresh(std::string *why);
    // A change was made: the next look reads the table again.
    void changed();
    // The last snapshot without waking anything (null before the first).
    SnapshotPtr last() const;

  private:
    void loop();
    SocketPool &pool_;
    int refresh_;
    mutable std::mutex mu_;
    std::mutex reading_; // one read of the table at a time
    std::condition_variable wake_;
    SnapshotPtr snap_;
    int64_t last_look_ = 0;
    bool stale_ = false, stop_ = false;
    std::thread thread_;
};

// A snapshot of entry texts as the driver-data report's packets carry them, read at time.
SnapshotPtr snapshot_of(std::span<const std::string> texts, int64_t time);
// Reads the whole driver-data report into a snapshot (expected: the entries it likely
// holds, 0 when unknown). null with the reason.
SnapshotPtr read_table(SocketPool &pool, std::string *why, size_t expected = 0);

// ---------------------------------------------------------------- health.cpp

// The fixed layout of the health report: its five sections and their counters, slots of
// one sample.
struct HealthLayout {
    struct Section {
        std::string title;
        std::vector<std::string> labels;
        size_t first; // its first slot
    };
    std::vector<Section> sections;
    size_t slots = 0;
};
const HealthLayout &health_layout();

struct HealthSample {
    int64_t time = 0; // 0: no sample in this place
    bool ok = false;  // the daemon answered
    int32_t users = -1, max_users = -1;
    std::vector<int64_t> counters; // by slot
};

// Asks the daemon every HEALTH_PERIOD seconds and keeps the last 24 hours of samples in a
// ring allocated whole at start, so that the console's memory does not grow with its age.
class Health {
  public:
    Health(SocketPool &pool, int period_seconds);
    ~Health();
    Health(const Health &) = delete;
    Health &operator=(const Health &) = delete;
    // The newest sample (time 0 before the first).
    HealthSample latest() const;
    // The driver's options (request 5) as the daemon last gave them, in order.
    std::vector<std::pair<std::string, std::string>> driver_options() const;
    // Samples of the last `seconds`, thinned to at most `points` (the last of each stretch).
    std::vector<HealthSample> history(int64_t seconds, size_t points) const;
    int period() const { return period_; }
    size_t capacity() const { return ring_.size(); }
    // Takes one sample now (the loop's work; tests and the first page call it too).
    void sample();

  private:
    void loop();
    SocketPool &pool_;
    int period_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::vector<int64_t> values_;    // ring_.size() * slots
    std::vector<HealthSample> ring_; // counters empty: values_ holds them
    size_t next_ = 0, filled_ = 0;
    std::vector<std::pair<std::string, std::string>> options_;
    bool answering_ = true; // the sampler's own: whether the last sample had an answer
    bool stop_ = false;
    std::thread thread_;
};

// Fills one sample from the daemon (requests 1, 19, 20); false with the reason.
bool read_health(SocketPool &pool, HealthSample *out, std::string *why);

// The Prometheus text of the newest sample, the table's counts and the round trips.
std::string metrics_text(const HealthSample &h, const Snapshot *table, int64_t now,
                         const std::map<uint32_t, Histogram> &trips);

// ------------------------------------------------------------- operators.cpp

enum class Role { Viewer, Operator };
const char *role_name(Role r);

struct OperatorRecord {
    std::string name;
    Role role = Role::Viewer;
    std::string hash; // crypto_pwhash_str (Argon2id)
};

// Names of 1 to 32 letters, digits, '.', '_' and '-'.
bool valid_operator_name(std::string_view name);
// Reads the operators' file; false with the reason (a missing file is an empty list).
bool read_operators(const std::string &path, std::vector<OperatorRecord> *out, std::string *why);
// Adds the operator or replaces the one of that name, writing the file anew (mode 0600,
// replaced in one rename). The password is hashed here and never stored.
bool add_operator(const std::string &path, const std::string &name, Role role,
                  const std::string &password, std::string *why);

struct Session {
    std::string name;
    Role role = Role::Viewer;
    std::string csrf;
    int64_t created = 0, seen = 0;
};

// The operators, their sessions and the login limit; every member is safe to call from
// the server's threads.
class Gate {
  public:
    Gate(std::string operators_file, int idle_seconds, int login_limit, int login_window);
    enum class Login { Done, Wrong, Limited };
    // Checks a login from address: Done with the new session's token in *token; Limited
    // with the seconds to wait in *retry_after.
    Login login(const std::string &address, const std::string &name, const std::string &password,
                std::string *token, Session *session, int *retry_after);
    // The session of a token, seen now; nothing when it is unknown or idle too long.
    std::optional<Session> session(const std::string &token);
    void logout(const std::string &token);

  private:
    std::string file_;
    int idle_, limit_, window_;
    std::mutex mu_;
    std::mutex hashing_; // one password check at a time: each takes 64 MB and a tenth of a second
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::vector<int64_t>> failures_; // by address, the times of failed logins
};

// A random token of 32 bytes as 64 hexadecimal digits.
std::string random_token();

// ------------------------------------------------------------------- api.cpp

struct Console {
    Settings settings;
    SocketPool *pool;
    Table *table;
    Health *health;
    Gate *gate;
};

// Builds the routes on the server (an httplib::Server, or its SSLServer).
void add_routes(httplib::Server &server, Console &console);

// --------------------------------------------------------------- openapi.cpp

// The OpenAPI 3 document of the JSON API.
const std::string &openapi_json();

} // namespace kest::console
