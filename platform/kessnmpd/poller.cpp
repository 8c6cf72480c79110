// The switch poller: configuration, SNMPv2c GETBULK walks of the forwarding tables, and
// the lookup of a MAC over the last good tables.

#include "platform/kessnmpd/poller.h"

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace kest::snmp {
namespace {

// The whole text must be the number: "60" passes, while "60s", " 60" and "" fail, as does a value
// too large for T. On "60s" *out has already become 60, so it may be used only after a true
// result.
template <typename T>
bool parse_number(const std::string &s, T *out)
{
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// The community is a secret: only a file that the daemon's account alone can read is
// taken, so that a mistake in its mode is noticed instead of leaking the community.
int read_secret(const std::string &file, std::string *secret, std::string *why)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        *why = "community file " + file + ": " + strerror(errno);
        return 0;
    }
    // The mask 077 covers each right of group and others: mode 0640 leaves 040 and is refused,
    // 0600 and 0400 leave 0 and pass. The owner must be the effective user.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = "community file " + file + " refused: it must be a file of this account that " +
               "no one else can read (mode " + mode + "; chmod 600 it)";
        return 0;
    }
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        *why = "community file " + file + " is empty or cannot be read";
        return 0;
    }
    // Only the first line counts. Blanks at its end, such as the carriage return of a CRLF file,
    // would otherwise become part of the community.
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    if (line.empty()) {
        *why = "community file " + file + " is empty";
        return 0;
    }
    *secret = line;
    return 1;
}

// One learned address. With hasVlan false the vlan of 0 is a filler, and lookup matches the MAC
// whatever VLAN was asked for.
struct FdbEntry {
    uint64_t mac = 0;
    uint16_t vlan = 0;
    bool hasVlan = false; // false for a BRIDGE-MIB table, which knows no VLANs
    uint32_t bridgePort = 0;
};

// What one poll brings back. poll_switch counts macsOnPort from entries as its last step, so every
// bridgePort in entries has a count and lookup can use at() on it.
struct Table {
    std::vector<FdbEntry> entries;
    std::map<uint32_t, uint32_t> ifIndex;   // bridge port -> ifIndex
    std::map<uint32_t, std::string> ifName; // ifIndex -> ifName
    std::map<uint32_t, size_t> macsOnPort;  // bridge port -> learned MACs
};

// Sits at the position of its switch in PollConf::switches. A failed poll changes lastOutcome
// alone: the table and its time stay, and lookup goes on using them until they are older than
// maxAgeSeconds.
struct SwitchState {
    bool haveTable = false;
    int64_t goodAtMs = 0;
    Table table;
    int lastOutcome = -1; // 1 good, 0 failed, -1 not polled yet: logged on a change only
};

// RAII for a net-snmp single session and for a response PDU.
struct SessionClose {
    void operator()(void *s) const { snmp_sess_close(s); }
};
using Session = std::unique_ptr<void, SessionClose>;
struct PduFree {
    void operator()(netsnmp_pdu *p) const { snmp_free_pdu(p); }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduFree>;

// A failure gives an empty Session. snmp_sess_open works on its own copy of the session, so the
// local s and the strings of sw need not outlive this call.
Session open_session(const SwitchConf &sw, const PollConf &conf, std::string *why)
{
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_2c;
    s.peername = const_cast<char *>(sw.address.c_str());
    s.community = reinterpret_cast<u_char *>(const_cast<char *>(sw.community.data()));
    s.community_len = sw.community.size();
    // net-snmp counts the timeout in microseconds: 1000 ms becomes 1000000.
    s.timeout = static_cast<long>(conf.timeoutMs) * 1000;
    s.retries = conf.retries;
    void *h = snmp_sess_open(&s);
    if (!h)
        *why = "cannot open a session to " + sw.address;
    return Session(h);
}

using Row = std::pair<std::vector<oid>, netsnmp_variable_list *>;

// Walks the subtree at base with GETBULK and calls take(index below base, value) for each
// row. 1 done, 0 when the switch did not answer or refused (reason in *why).
template <typename Take>
int walk(void *session, const std::vector<oid> &base, std::string *why, Take take)
{
    // next holds the last object seen, and each request asks for what follows it.
    std::vector<oid> next = base;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        netsnmp_pdu *req = snmp_pdu_create(SNMP_MSG_GETBULK);
        req->non_repeaters = 0;
        req->max_repetitions = 50;
        snmp_add_null_var(req, next.data(), next.size());
        netsnmp_pdu *raw = nullptr;
        // The request PDU is the library's from here on, freed on every path.
        int rc = snmp_sess_synch_response(session, req, &raw);
        Pdu resp(raw);
        if (rc != STAT_SUCCESS || !resp) {
            *why = rc == STAT_TIMEOUT ? "no answer (timeout)" : "request failed";
            return 0;
        }
        if (resp->errstat != SNMP_ERR_NOERROR) {
            *why = std::string("agent error: ") + snmp_errstring(static_cast<int>(resp->errstat));
            return 0;
        }
        bool any = false;
        // Leaving the subtree or reaching the end of the agent's data is the normal end of a walk,
        // so a table that the switch does not have gives 1 without one call of take.
        for (netsnmp_variable_list *v = resp->variables; v; v = v->next_variable) {
            if (v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT ||
                v->type == SNMP_NOSUCHINSTANCE)
                return 1;
            if (v->name_length <= base.size() ||
                snmp_oid_compare(v->name, base.size(), base.data(), base.size()) != 0)
                return 1;
            // An agent that does not move forward would make the walk endless.
            if (snmp_oid_compare(v->name, v->name_length, next.data(), next.size()) <= 0) {
                *why = "agent returned objects out of order";
                return 0;
            }
            // take gets just the arcs after base: a name of 20 arcs under the 13 of kQFdbPort
            // gives an index of 7. v belongs to the response, which is freed when the round ends,
            // so take must copy what it keeps.
            take(std::vector<oid>(v->name + base.size(), v->name + v->name_length), v);
            next.assign(v->name, v->name + v->name_length);
            any = true;
        }
        if (!any)
            return 1;
    }
    *why = "walk too long";
    return 0;
}

// -1 marks a value of another type. The row handlers cast it to uint32_t, which makes 4294967295;
// as a status that never equals LEARNED, so the row is dropped.
long int_value(const netsnmp_variable_list *v)
{
    return v->val.integer && (v->type == ASN_INTEGER || v->type == ASN_GAUGE ||
                              v->type == ASN_COUNTER || v->type == ASN_UNSIGNED)
               ? *v->val.integer
               : -1;
}

// The arcs from position from on must be exactly six, each a byte. They are folded high byte
// first, as in mac48, so 0,0,0,0,1,2 gives 258. *mac is set on success only.
bool index_mac(const std::vector<oid> &idx, size_t from, uint64_t *mac)
{
    if (idx.size() != from + 6)
        return false;
    uint64_t m = 0;
    for (size_t i = from; i < from + 6; ++i) {
        if (idx[i] > 255)
            return false;
        m = (m << 8) | idx[i];
    }
    *mac = m;
    return true;
}

// Port and status are two columns of one table with the same row index, which lets poll_switch
// join them. The index is a database number and six MAC arcs for the kQ pair, the MAC arcs alone
// for the kD pair.
const std::vector<oid> kQFdbPort = {1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 2};
const std::vector<oid> kQFdbStatus = {1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 3};
const std::vector<oid> kDFdbPort = {1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2};
const std::vector<oid> kDFdbStatus = {1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 3};
const std::vector<oid> kBasePortIfIndex = {1, 3, 6, 1, 2, 1, 17, 1, 4, 1, 2};
const std::vector<oid> kIfName = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1};
constexpr long LEARNED = 3;

// One poll of one switch into *t. 1 done, 0 with the reason in *why.
int poll_switch(const SwitchConf &sw, const PollConf &conf, Table *t, std::string *why)
{
    Session s = open_session(sw, conf, why);
    if (!s)
        return 0;
    // Q-BRIDGE-MIB first: it carries the VLAN (the filtering database, which switches
    // number by VLAN). An empty walk means the switch has no such table.
    std::map<std::pair<uint16_t, uint64_t>, uint32_t> qport;
    std::map<std::pair<uint16_t, uint64_t>, long> qstatus;
    // Builds the row handler for either map. A row whose index is not one number up to 65535 and
    // six bytes is skipped without failing the poll.
    auto qtake = [](auto *into) {
        return [into](const std::vector<oid> &idx, netsnmp_variable_list *v) {
            uint64_t mac;
            if (idx.size() == 7 && idx[0] <= 0xffff && index_mac(idx, 1, &mac))
                (*into)[{static_cast<uint16_t>(idx[0]), mac}] = static_cast<uint32_t>(int_value(v));
        };
    };
    if (!walk(s.get(), kQFdbPort, why, qtake(&qport)) ||
        !walk(s.get(), kQFdbStatus, why, qtake(&qstatus)))
        return 0;
    if (!qport.empty()) {
        // A MAC that came or went between the two walks may be in one map only and is then left
        // out. The choice of table hangs on qport alone: if it has rows but none is learned,
        // BRIDGE-MIB is not tried.
        for (const auto &[key, port] : qport)
            if (auto it = qstatus.find(key); it != qstatus.end() && it->second == LEARNED)
                t->entries.push_back({key.second, key.first, true, port});
    } else {
        std::map<uint64_t, uint32_t> dport;
        std::map<uint64_t, long> dstatus;
        auto dtake = [](auto *into) {
            return [into](const std::vector<oid> &idx, netsnmp_variable_list *v) {
                uint64_t mac;
                if (index_mac(idx, 0, &mac))
                    (*into)[mac] = static_cast<uint32_t>(int_value(v));
            };
        };
        if (!walk(s.get(), kDFdbPort, why, dtake(&dport)) ||
            !walk(s.get(), kDFdbStatus, why, dtake(&dstatus)))
            return 0;
        for (const auto &[mac, port] : dport)
            if (auto it = dstatus.find(mac); it != dstatus.end() && it->second == LEARNED)
                t->entries.push_back({mac, 0, false, port});
    }
    if (!walk(s.get(), kBasePortIfIndex, why,
              [t](const std::vector<oid> &idx, netsnmp_variable_list *v) {
                  if (idx.size() == 1)
                      t->ifIndex[static_cast<uint32_t>(idx[0])] =
                          static_cast<uint32_t>(int_value(v));
              }))
        return 0;
    if (!walk(s.get(), kIfName, why, [t](const std::vector<oid> &idx, netsnmp_variable_list *v) {
            if (idx.size() == 1 && v->type == ASN_OCTET_STR && v->val.string)
                t->ifName[static_cast<uint32_t>(idx[0])] =
                    std::string(reinterpret_cast<const char *>(v->val.string), v->val_len);
        }))
        return 0;
    // Counts entries, so a MAC learned in two VLANs on a port adds 2. lookup weighs ports by this
    // number, for the uplink threshold and for the choice between switches.
    for (const FdbEntry &e : t->entries)
        ++t->macsOnPort[e.bridgePort];
    return 1;
}

} // namespace

// Everything is gathered in c and moved to *conf at the very end, so a refusal leaves the caller's
// configuration as it was.
int read_conf(const std::string &path, PollConf *conf, std::string *why)
{
    PollConf c;
    kest::ConfigList *list = nullptr;
    int err = kest_ConfigRead(path.c_str(), &list);
    if (err == ENOENT) {
        *conf = c;
        return 1;
    }
    if (err != 0) {
        *why = "cannot read " + path + ": " + strerror(err);
        return 0;
    }
    std::unique_ptr<kest::ConfigList, void (*)(kest::ConfigList *)> owned(list,
                                                                          kest_FreeConfigList);
    // An empty item keeps the default of PollConf. No lower bound in use is negative, so the cast
    // to size_t for uplinkMacThreshold cannot wrap.
    auto number = [&](const char *key, auto *into, long lo, long hi) {
        std::string v = kest_GetConfigItem(list, key);
        if (v.empty())
            return true;
        long n = 0;
        if (!parse_number(v, &n) || n < lo || n > hi) {
            *why = path + ": " + key + " \"" + v + "\" is not a number from " + std::to_string(lo) +
                   " to " + std::to_string(hi);
            return false;
        }
        *into = static_cast<std::remove_pointer_t<decltype(into)>>(n);
        return true;
    };
    if (!number("POLL", &c.pollSeconds, 1, 86400) ||
        !number("MAX_AGE", &c.maxAgeSeconds, 1, 864000) ||
        !number("UPLINK_MAC_THRESHOLD", &c.uplinkMacThreshold, 0, 1000000) ||
        !number("TIMEOUT_MS", &c.timeoutMs, 10, 60000) || !number("RETRIES", &c.retries, 0, 10))
        return 0;
    uint32_t id = 0;
    for (const std::string &name : words(kest_GetConfigItem(list, "SWITCHES"))) {
        SwitchConf sw;
        sw.name = name;
        // Ids run from 1 without gaps, since a bad switch ends the reading instead of being
        // skipped. Id 3 is therefore element 2 of switches, which PollerState::run relies on.
        sw.id = ++id;
        std::string key = "SWITCH_" + name;
        std::vector<std::string> f = words(kest_GetConfigItem(list, key.c_str()));
        if (f.size() != 3 || f[1] != "v2c") {
            *why = path + ": " + key + " must be \"ADDRESS:PORT v2c COMMUNITY_FILE\"";
            return 0;
        }
        sw.address = f[0];
        if (!read_secret(f[2], &sw.community, why)) {
            *why = path + ": " + key + ": " + *why;
            return 0;
        }
        std::string ukey = "UPLINKS_" + name;
        for (const std::string &p : words(kest_GetConfigItem(list, ukey.c_str()))) {
            uint32_t port = 0;
            if (!parse_number(p, &port)) {
                *why = path + ": " + ukey + ": \"" + p + "\" is not a bridge port number";
                return 0;
            }
            sw.uplinks.push_back(port);
        }
        c.switches.push_back(std::move(sw));
    }
    *conf = std::move(c);
    return 1;
}

// Shared by the polling thread and the callers of Poller. lock guards conf, generation, stop and
// switches; switches has one element per switch of conf, in the same order, because configure
// replaces both under one lock.
struct PollerState {
    mutable std::mutex lock;
    std::condition_variable wake;
    PollConf conf;
    uint64_t generation = 0; // a new configuration: restart the round at once
    bool stop = false;
    std::vector<SwitchState> switches;
    std::thread thread;

    // The thread's body. It copies the configuration under the lock, polls with the lock released
    // so that lookup does not wait for the network, and takes it again for each switch to store
    // the result.
    void run()
    {
        std::unique_lock<std::mutex> g(lock);
        while (!stop) {
            uint64_t gen = generation;
            PollConf c = conf;
            g.unlock();
            std::vector<std::pair<int, Table>> results;
            for (const SwitchConf &sw : c.switches) {
                Table t;
                std::string why;
                int ok = poll_switch(sw, c, &t, &why);
                g.lock();
                // A new configuration or the end stops the round at the next switch.
                bool current = gen == generation && !stop;
                // An unchanged generation proves that switches still matches the copy c, so sw.id
                // - 1 means the same switch. Without this test a result could land in another
                // switch's place after a reload.
                if (current) {
                    SwitchState &st = switches[sw.id - 1];
                    if (ok) {
                        st.table = std::move(t);
                        st.haveTable = true;
                        st.goodAtMs = kest::monotonic_ms();
                    }
                    // ok is 1 or 0 and lastOutcome starts at -1, so the first poll is logged
                    // whatever it gives.
                    if (st.lastOutcome != ok) {
                        if (ok)
                            kest::log(LOG_INFO, "kessnmpd: switch %s (%s): %zu learned MACs",
                                      sw.name.c_str(), sw.address.c_str(), st.table.entries.size());
                        else
                            kest::log(LOG_WARNING, "kessnmpd: switch %s (%s) failed: %s",
                                      sw.name.c_str(), sw.address.c_str(), why.c_str());
                        st.lastOutcome = ok;
                    }
                }
                g.unlock();
                if (!current)
                    break;
            }
            g.lock();
            // The pause starts at the end of a round: with POLL at 60, a round of 10 s repeats
            // every 70 s. A configuration that changed during the round skips the pause, and the
            // condition in the wait catches a stop made before the waiting began.
            if (gen == generation)
                wake.wait_for(g, std::chrono::seconds(c.pollSeconds),
                              [&] { return stop || gen != generation; });
        }
    }
};

Poller::Poller() : state(std::make_unique<PollerState>())
{
    // The daemon reads no net-snmp configuration and keeps no persistent state: what it
    // needs is in kessnmpd.conf, and shared engine state would upset other clients.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    setenv("MIBS", "", 0); // numeric OIDs only: no MIB files are loaded
    init_snmp("kessnmpd");
    // Last, since the thread uses the library set up above. Its bare pointer stays valid because
    // the destructor joins the thread before the state is freed.
    state->thread = std::thread([s = state.get()] { s->run(); });
}

// stop is set under the lock so that the thread cannot miss it between its test and its wait. A
// poll under way is not cut short, so join can take as long as that switch does. The library is
// shut down after the thread that uses it.
Poller::~Poller()
{
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->stop = true;
    }
    state->wake.notify_all();
    state->thread.join();
    snmp_shutdown("kessnmpd");
}

// The ids in conf must be positions counted from 1, as read_conf gives them.
void Poller::configure(const PollConf &conf)
{
    {
        std::lock_guard<std::mutex> g(state->lock);
        // A switch that stays (same name and address) keeps its table and its logged
        // state, so that a reload answers at once and does not log it again.
        std::vector<SwitchState> kept(conf.switches.size());
        // Must run before conf is replaced, since it compares with the old one. A switch that
        // moved from second to first place takes its table along to index 0; one without a match
        // starts with an empty state.
        for (size_t i = 0; i < conf.switches.size(); ++i)
            for (size_t j = 0; j < state->conf.switches.size() && j < state->switches.size(); ++j)
                if (state->conf.switches[j].name == conf.switches[i].name &&
                    state->conf.switches[j].address == conf.switches[i].address)
                    kept[i] = std::move(state->switches[j]);
        state->conf = conf;
        state->switches = std::move(kept);
        ++state->generation;
    }
    state->wake.notify_all();
}

bool Poller::has_switches() const
{
    std::lock_guard<std::mutex> g(state->lock);
    return !state->conf.switches.empty();
}

Answer Poller::lookup(const unsigned char *mac, uint16_t vlan) const
{
    std::lock_guard<std::mutex> g(state->lock);
    const PollConf &conf = state->conf;
    uint64_t m = mac48(mac);
    int64_t now = kest::monotonic_ms();
    bool anyUsable = false;
    Answer best;
    // The largest value, so that the first port that is no uplink is taken. On equal counts the
    // earlier one stays, which between switches is the one listed first.
    size_t bestMacs = SIZE_MAX;
    for (size_t i = 0; i < state->switches.size(); ++i) {
        const SwitchState &st = state->switches[i];
        // The limit itself still counts: at 300 s a table 300000 ms old is used, one of 300001 ms
        // is not.
        if (!st.haveTable || now - st.goodAtMs > int64_t(conf.maxAgeSeconds) * 1000)
            continue;
        anyUsable = true;
        const SwitchConf &sw = conf.switches[i];
        for (const FdbEntry &e : st.table.entries) {
            if (e.mac != m || (e.hasVlan && e.vlan != vlan))
                continue;
            size_t macs = st.table.macsOnPort.at(e.bridgePort);
            // With a threshold of 20, a port with 19 MACs can answer and one with 20 cannot; 0
            // leaves only the listed uplinks.
            bool uplink = (conf.uplinkMacThreshold && macs >= conf.uplinkMacThreshold);
            for (uint32_t u : sw.uplinks)
                uplink = uplink || u == e.bridgePort;
            // Seen behind several switches, the MAC sits on the access port: the one
            // that is no uplink, and of those the port with the fewest MACs.
            if (uplink || macs >= bestMacs)
                continue;
            bestMacs = macs;
            best.status = KEST_SNMP_SUCCESS;
            best.switchId = sw.id;
            best.switchPort = e.bridgePort;
            auto ifi = st.table.ifIndex.find(e.bridgePort);
            best.physicalPort = ifi != st.table.ifIndex.end() ? ifi->second : 0;
            auto name = st.table.ifName.find(best.physicalPort);
            best.portName = name != st.table.ifName.end() ? name->second : "";
        }
    }
    // 0 is the starting value and here means that no port was chosen. If a recent table was
    // searched, the MAC is unknown or seen on uplinks only; without such a table nothing can be
    // said about it, as before the first good poll.
    if (best.status == 0)
        best.status = anyUsable ? KEST_SNMP_FAILED : KEST_SNMP_NETWORK_ERROR;
    return best;
}

} // namespace kest::snmp
