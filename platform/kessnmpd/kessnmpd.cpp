// kessnmpd: the switch-resolution daemon. It answers resolve-MAC (command 1) and
// resolve-client (command 10) on the UNIX socket the support library's Config names,
// from the tables of the switches it polls (poller.cpp, /var/Kestwerk/kessnmpd.conf) and
// from a mapping file an operator writes by hand, whose lines override the switches.
//
//   kessnmpd [--map FILE]     default FILE: /var/Kestwerk/kessnmpd.map (under KEST_ROOT)
//
// Runs in the foreground until SIGTERM (or SIGINT); SIGHUP re-reads both files.
// Mapping file format and reply contents: README.md beside this file.

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kessnmpd/poller.h"
#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A client that connects and then stays silent (or stops halfway) is dropped after this.
constexpr int IDLE_SECONDS = 10;
// Connections served at once; further ones wait in the listen backlog.
constexpr size_t MAX_CONNECTIONS = 256;
// A miss that started a fresh walk waits this long for it at most: the client gives up
// after 5 seconds.
constexpr int64_t REFRESH_WAIT_MS = 3000;

volatile sig_atomic_t g_term = 0;
volatile sig_atomic_t g_hup = 0;

void on_term(int) { g_term = 1; }
void on_hup(int) { g_hup = 1; }

// Operator-facing lines go to standard error and the system-log sink alike.
__attribute__((format(printf, 2, 3))) void say(int priority, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    kest::log(priority, "kessnmpd: %s", line);
    fprintf(stderr, "kessnmpd: %s\n", line);
}

struct Mapping {
    uint32_t switchId = 0;
    uint32_t switchPort = 0;
    uint32_t physicalPort = 0;
    int16_t status = KEST_SNMP_FAILED;
    bool hasReportedMac = false;
    unsigned char reportedMac[6] = {};
    unsigned char switchMac[6] = {};
};

// Key of a client: the 48-bit MAC and the VLAN; a line with VLAN "*" is kept apart and
// answers for every VLAN that has no line of its own.
using kest::snmp::mac48;

struct MapTable {
    std::unordered_map<uint64_t, Mapping> exact; // mac48 << 16 | vlan
    std::unordered_map<uint64_t, Mapping> anyVlan;

    const Mapping *find(const unsigned char *mac, uint16_t vlan) const
    {
        uint64_t m = mac48(mac);
        if (auto it = exact.find((m << 16) | vlan); it != exact.end())
            return &it->second;
        if (auto it = anyVlan.find(m); it != anyVlan.end())
            return &it->second;
        return nullptr;
    }
};

template <typename T>
bool parse_number(const std::string &s, T *out)
{
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parse_status(const std::string &s, int16_t *out)
{
    static const char *const names[] = {
        "SUCCESS",        "FAILED",          "INTERNAL_ERROR",       "NETWORK_ERROR",
        "END_OF_RESULTS", "PARAMETER_ERROR", "REQUEST_NOT_NECESSARY"};
    for (int i = 0; i < 7; ++i)
        if (strcasecmp(s.c_str(), names[i]) == 0) {
            *out = static_cast<int16_t>(i + 1);
            return true;
        }
    return parse_number(s, out);
}

// One mapping line into key and value; an empty text on success, else why it was refused.
std::string parse_line(const std::vector<std::string> &f, MapTable *table)
{
    if (f.size() < 6 || f.size() > 8)
        return "expected MAC VLAN SWITCH_ID SWITCH_PORT PHYSICAL_PORT STATUS "
               "[REPORTED_MAC [SWITCH_MAC]]";
    unsigned char mac[6];
    if (!mtob(f[0].c_str(), mac))
        return "\"" + f[0] + "\" is not a MAC address";
    bool any = f[1] == "*";
    uint16_t vlan = 0;
    if (!any && !parse_number(f[1], &vlan))
        return "VLAN \"" + f[1] + "\" is not a number from 0 to 65535 or *";
    Mapping m;
    if (!parse_number(f[2], &m.switchId))
        return "switch id \"" + f[2] + "\" is not a number from 0 to 4294967295";
    if (!parse_number(f[3], &m.switchPort))
        return "switch port \"" + f[3] + "\" is not a number from 0 to 4294967295";
    if (!parse_number(f[4], &m.physicalPort))
        return "physical port \"" + f[4] + "\" is not a number from 0 to 4294967295";
    if (!parse_status(f[5], &m.status))
        return "status \"" + f[5] + "\" is neither a status name nor a number from -32768 to 32767";
    if (f.size() > 6 && f[6] != "-") {
        if (!mtob(f[6].c_str(), m.reportedMac))
            return "reported MAC \"" + f[6] + "\" is not a MAC address";
        m.hasReportedMac = true;
    }
    if (f.size() > 7 && !mtob(f[7].c_str(), m.switchMac))
        return "switch MAC \"" + f[7] + "\" is not a MAC address";
    if (any)
        table->anyVlan[mac48(mac)] = m;
    else
        table->exact[(mac48(mac) << 16) | vlan] = m;
    return {};
}

// Reads the whole file into *table. false when it cannot be read; lines that do not
// parse are reported with their number and skipped.
bool load_map(const std::string &path, MapTable *table)
{
    std::ifstream in(path);
    if (!in) {
        say(LOG_ERR, "cannot read the mapping file %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    MapTable t;
    std::string line;
    int number = 0;
    size_t skipped = 0;
    while (std::getline(in, line)) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
                ++i;
            size_t start = i;
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                ++i;
            if (i > start)
                fields.push_back(line.substr(start, i - start));
        }
        if (fields.empty())
            continue;
        std::string why = parse_line(fields, &t);
        if (!why.empty()) {
            say(LOG_WARNING, "%s line %d skipped: %s", path.c_str(), number, why.c_str());
            ++skipped;
        }
    }
    if (in.bad()) {
        say(LOG_ERR, "cannot read the mapping file %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    *table = std::move(t);
    say(LOG_INFO, "mapping file %s: %zu clients, %zu lines skipped", path.c_str(),
        table->exact.size() + table->anyVlan.size(), skipped);
    return true;
}

// What answers a MAC: the mapping file's line overrides; without one, the switches'
// tables when switches are configured, else FAILED as the mapping file alone gives.
struct Sources {
    MapTable map;
    kest::snmp::Poller *poller = nullptr;

    // With a ticket place, a MAC on no switch may start a fresh walk (REFRESH_ON_MISS):
    // *ticket is then what to wait for before asking again.
    Mapping find(const unsigned char *mac, uint16_t vlan, uint64_t *ticket) const
    {
        if (const Mapping *m = map.find(mac, vlan))
            return *m;
        Mapping m;
        if (poller && poller->has_switches()) {
            kest::snmp::Answer a = poller->lookup(mac, vlan);
            if (ticket && a.status == KEST_SNMP_FAILED)
                *ticket = poller->request_refresh();
            m.status = a.status;
            m.switchId = a.switchId;
            m.switchPort = a.switchPort;
            m.physicalPort = a.physicalPort;
        }
        return m;
    }
};

constexpr size_t HEADER = sizeof(kest::SnmpHeader);
constexpr size_t MAX_BODY = sizeof(kest::ResolveClient);
constexpr size_t MAX_REPLY = HEADER + sizeof(kest::ResolveClientReply);

struct Connection {
    int fd = -1;
    unsigned char in[HEADER + MAX_BODY] = {};
    size_t have = 0;
    size_t need = HEADER; // bytes of the current request known so far to be needed
    unsigned char out[MAX_REPLY] = {};
    size_t outLen = 0, outSent = 0;
    int64_t lastActiveMs = 0; // monotonic: the idle limit holds across a change of wall time
    uint64_t ticket = 0;      // a miss waiting for a fresh walk: the request stays in `in`
    int64_t parkedUntilMs = 0;
};

// No reply yet when *ticket comes back set: the request waits for a fresh walk.
void answer_mac(const Sources &table, const kest::ResolveMac &req, Connection *c, uint64_t *ticket)
{
    Mapping m = table.find(req.mac, req.vlan, ticket);
    if (ticket && *ticket)
        return;
    kest::SwitchData d{};
    memcpy(d.opaque, req.mac, 6);
    d.opaque[6] = static_cast<unsigned char>(req.vlan);
    d.opaque[7] = static_cast<unsigned char>(req.vlan >> 8);
    d.physicalPort = m.physicalPort;
    d.switchId = m.switchId;
    d.switchPort = m.switchPort;
    d.status = m.status;
    auto body = kestPackSwitchData(d);
    memcpy(c->out + HEADER, body.data(), body.size());
    c->outLen = HEADER + body.size();
}

void answer_client(const Sources &table, const kest::ResolveClient &req, Connection *c,
                   uint64_t *ticket)
{
    Mapping m = table.find(req.mac, req.vlan, ticket);
    if (ticket && *ticket)
        return;
    kest::ResolveClientReply r{};
    memcpy(r.opaque, req.mac, 6);
    memcpy(r.mac, req.mac, 6);
    memcpy(r.opaque2, req.routerMac, 6);
    memcpy(r.opaque2 + 6, req.raiMac, 6);
    memcpy(r.opaque2 + 12, &req.assignedIp, 4);
    r.opaque2[16] = static_cast<unsigned char>(req.vlan);
    r.opaque2[17] = static_cast<unsigned char>(req.vlan >> 8);
    if (m.hasReportedMac)
        memcpy(r.mac, m.reportedMac, 6);
    r.port = m.physicalPort;
    r.switchValue1 = m.switchId;
    r.switchValue2 = m.switchPort;
    memcpy(r.switchValue6, m.switchMac, 6);
    r.status = m.status;
    auto body = kestPackResolveClientReply(r);
    memcpy(c->out + HEADER, body.data(), body.size());
    c->outLen = HEADER + body.size();
}

// Checks the header as soon as it is complete, answers once the body is (or, when
// mayWait and the MAC is on no switch, leaves it waiting for a fresh walk). false when the
// request cannot be served: the connection is then closed, nothing else is touched.
bool take_request(const Sources &table, Connection *c, bool mayWait)
{
    kest::SnmpHeader h{};
    kestUnpackSnmpHeader(std::span<const unsigned char>(c->in, HEADER), &h);
    size_t body = h.command == KEST_SNMP_RESOLVE_MAC      ? sizeof(kest::ResolveMac)
                  : h.command == KEST_SNMP_RESOLVE_CLIENT ? sizeof(kest::ResolveClient)
                                                          : 0;
    if (h.magic != KEST_SNMP_MAGIC || body == 0 || h.length != body) {
        say(LOG_WARNING,
            "refused a request (first word %u, command %u, body length %u; expected 1, "
            "command 1 with 12 or 10 with 32): connection closed",
            h.magic, h.command, h.length);
        return false;
    }
    c->need = HEADER + body;
    if (c->have < c->need)
        return true;

    std::span<const unsigned char> bodyBytes(c->in + HEADER, body);
    kest::SnmpHeader rh{KEST_SNMP_MAGIC, h.command, static_cast<uint32_t>(getpid()), 0};
    uint64_t ticket = 0;
    if (h.command == KEST_SNMP_RESOLVE_MAC) {
        kest::ResolveMac req{};
        kestUnpackResolveMac(bodyBytes, &req);
        answer_mac(table, req, c, mayWait ? &ticket : nullptr);
    } else {
        kest::ResolveClient req{};
        kestUnpackResolveClient(bodyBytes, &req);
        answer_client(table, req, c, mayWait ? &ticket : nullptr);
    }
    if (ticket) {
        c->ticket = ticket;
        c->parkedUntilMs = kest::monotonic_ms() + REFRESH_WAIT_MS;
        return true;
    }
    rh.length = static_cast<uint32_t>(c->outLen - HEADER);
    auto hb = kestPackSnmpHeader(rh);
    memcpy(c->out, hb.data(), hb.size());
    c->outSent = 0;
    c->have = 0;
    c->need = HEADER;
    return true;
}

// Reads what is there, answers a complete request, sends what is pending. false when the
// connection is over (peer closed, error, refused request).
bool serve(const Sources &table, Connection *c, short revents)
{
    // Reads on until the socket is drained or a reply waits, so that a request that came
    // in one piece is answered without another trip through poll.
    // A request waiting for a fresh walk is answered first; a peer that left meanwhile
    // ends the connection.
    if (c->ticket)
        return !(revents & (POLLHUP | POLLERR));
    while (c->outLen == 0 && !c->ticket && (revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(c->fd, c->in + c->have, c->need - c->have);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (n <= 0)
            return false;
        c->have += static_cast<size_t>(n);
        c->lastActiveMs = kest::monotonic_ms();
        if (c->have >= HEADER && !take_request(table, c, true))
            return false;
    }
    if (c->outLen > 0) {
        ssize_t n = send(c->fd, c->out + c->outSent, c->outLen - c->outSent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (n <= 0)
            return false;
        c->outSent += static_cast<size_t>(n);
        c->lastActiveMs = kest::monotonic_ms();
        if (c->outSent == c->outLen)
            c->outLen = c->outSent = 0;
    }
    return true;
}

// The listening socket at path; a refusal (another daemon there, a path that cannot be
// a socket) ends the start with its reason.
int open_listener(const std::string &path)
{
    std::string why;
    int fd = kest::unix_listen(path, 128, &why);
    if (fd < 0)
        fatal(("kessnmpd: " + why + " (the path is SNMP_SOCKET of kestlib.conf)").c_str(), 1);
    return fd;
}

void usage(FILE *to)
{
    fprintf(to,
            "usage: kessnmpd [--map FILE]\n"
            "  Answers switch-resolution requests on the SNMP_SOCKET of kestlib.conf from\n"
            "  FILE (default %s), one client a line:\n"
            "  MAC VLAN SWITCH_ID SWITCH_PORT PHYSICAL_PORT STATUS [REPORTED_MAC [SWITCH_MAC]]\n"
            "  Switches polled over SNMP (v2c, v3): %s (see kessnmpd(8)); FILE's lines\n"
            "  override them.\n"
            "  SIGHUP re-reads both, SIGTERM ends the daemon.\n",
            kest::path("/var/Kestwerk/kessnmpd.map").c_str(),
            kest::path("/var/Kestwerk/kessnmpd.conf").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::string mapPath = kest::path("/var/Kestwerk/kessnmpd.map");
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--map" && i + 1 < argc) {
            mapPath = argv[++i];
        } else if (a.rfind("--map=", 0) == 0) {
            mapPath = a.substr(6);
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "kessnmpd: unknown argument \"%s\"\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    kestMSG_Setup("kessnmpd", 0, KEST_LOG_FACILITY, 0);

    Sources table;
    if (!load_map(mapPath, &table.map))
        return 1;
    const std::string confPath = kest::path("/var/Kestwerk/kessnmpd.conf");
    kest::snmp::PollConf conf;
    if (std::string why; !kest::snmp::read_conf(confPath, &conf, &why)) {
        say(LOG_ERR, "%s", why.c_str());
        return 1;
    }

    // The signals are held except while waiting in ppoll, so none is missed between a
    // check of the flags and the wait.
    const sigset_t waiting =
        kest::hold_signals({{SIGTERM, on_term}, {SIGINT, on_term}, {SIGHUP, on_hup}});

    const std::string socketPath = Config && Config->snmpSocket ? Config->snmpSocket : "";
    int listener = open_listener(socketPath);
    say(LOG_INFO, "listening on %s", socketPath.c_str());
    // Started after the signals are held, so its thread never takes one.
    kest::snmp::Poller poller;
    poller.configure(conf);
    table.poller = &poller;
    say(LOG_INFO, "%s: %zu switches", confPath.c_str(), conf.switches.size());

    std::vector<Connection> conns;
    conns.reserve(MAX_CONNECTIONS);
    std::vector<pollfd> fds;
    while (!g_term) {
        if (g_hup) {
            g_hup = 0;
            MapTable fresh;
            if (load_map(mapPath, &fresh))
                table.map = std::move(fresh);
            else
                say(LOG_ERR, "kept the mapping read before");
            kest::snmp::PollConf freshConf;
            if (std::string why; kest::snmp::read_conf(confPath, &freshConf, &why)) {
                poller.configure(freshConf);
                say(LOG_INFO, "%s: %zu switches", confPath.c_str(), freshConf.switches.size());
            } else {
                say(LOG_ERR, "%s; kept the configuration read before", why.c_str());
            }
        }
        fds.clear();
        fds.push_back(
            {listener, static_cast<short>(conns.size() < MAX_CONNECTIONS ? POLLIN : 0), 0});
        bool parked = false;
        for (const Connection &c : conns) {
            short events = c.ticket ? 0 : c.outLen ? POLLOUT : POLLIN;
            fds.push_back({c.fd, events, 0});
            parked = parked || c.ticket;
        }
        // While a request waits for a fresh walk, its end is looked for often.
        timespec wait = parked ? timespec{0, 20 * 1000 * 1000} : timespec{1, 0};
        int r = ppoll(fds.data(), fds.size(), &wait, &waiting);
        if (r < 0 && errno != EINTR)
            fatal(("kessnmpd: poll failed: " + std::string(strerror(errno))).c_str(), 1);

        int64_t nowMs = kest::monotonic_ms();
        for (size_t i = conns.size(); i-- > 0;) {
            short ev = r > 0 ? fds[i + 1].revents : 0;
            bool keep = ev ? serve(table, &conns[i], ev) : true;
            Connection &c = conns[i];
            if (keep && c.ticket && (poller.refreshed(c.ticket) || nowMs >= c.parkedUntilMs)) {
                c.ticket = 0;
                c.lastActiveMs = nowMs;
                keep = take_request(table, &c, false) && serve(table, &c, POLLOUT);
            }
            if (keep && nowMs - conns[i].lastActiveMs >= IDLE_SECONDS * 1000)
                keep = false;
            if (!keep) {
                close(conns[i].fd);
                conns[i] = conns.back();
                conns.pop_back();
            }
        }
        if (r > 0 && (fds[0].revents & POLLIN)) {
            while (conns.size() < MAX_CONNECTIONS) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                Connection c;
                c.fd = fd;
                c.lastActiveMs = nowMs;
                // The request is often there already: serve it before the next wait.
                if (serve(table, &c, POLLIN))
                    conns.push_back(c);
                else
                    close(fd);
            }
        }
    }
    for (const Connection &c : conns)
        close(c.fd);
    close(listener);
    unlink(socketPath.c_str());
    say(LOG_INFO, "ended");
    return 0;
}
