// The switch poller: configuration, SNMPv2c and SNMPv3 GETBULK walks of the forwarding
// tables (every switch at once), and the lookup of a MAC over the last good tables.

#include "platform/kessnmpd/poller.h"

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"

#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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

// A secret (community, v3 passphrase) is taken only from a file that the daemon's account
// alone can read, so that a mistake in its mode is noticed instead of leaking the secret.
int read_secret(const std::string &what, const std::string &file, std::string *secret,
                std::string *why)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        *why = what + " " + file + ": " + strerror(errno);
        return 0;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = what + " " + file + " refused: it must be a file of this account that " +
               "no one else can read (mode " + mode + "; chmod 600 it)";
        return 0;
    }
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        *why = what + " " + file + " is empty or cannot be read";
        return 0;
    }
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    if (line.empty()) {
        *why = what + " " + file + " is empty";
        return 0;
    }
    *secret = line;
    return 1;
}

bool same_word(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

bool parse_auth(const std::string &s, AuthProto *out)
{
    static const std::pair<const char *, AuthProto> names[] = {
        {"SHA", AuthProto::SHA1},       {"SHA-1", AuthProto::SHA1},
        {"SHA-224", AuthProto::SHA224}, {"SHA-256", AuthProto::SHA256},
        {"SHA-384", AuthProto::SHA384}, {"SHA-512", AuthProto::SHA512}};
    for (const auto &[name, proto] : names)
        if (same_word(s, name)) {
            *out = proto;
            return true;
        }
    return false;
}

bool parse_priv(const std::string &s, PrivProto *out)
{
    static const std::pair<const char *, PrivProto> names[] = {
        {"AES", PrivProto::AES128},      {"AES-128", PrivProto::AES128},
        {"AES128", PrivProto::AES128},   {"AES-192", PrivProto::AES192},
        {"AES192", PrivProto::AES192},   {"AES-256", PrivProto::AES256},
        {"AES256", PrivProto::AES256},   {"AES-192-C", PrivProto::AES192C},
        {"AES192C", PrivProto::AES192C}, {"AES-256-C", PrivProto::AES256C},
        {"AES256C", PrivProto::AES256C}};
    for (const auto &[name, proto] : names)
        if (same_word(s, name)) {
            *out = proto;
            return true;
        }
    return false;
}

struct FdbEntry {
    uint64_t mac = 0;
    uint32_t fdb = 0;     // the filtering database (Q-BRIDGE-MIB); unused for BRIDGE-MIB
    bool hasVlan = false; // false for a BRIDGE-MIB table, which knows no VLANs
    uint32_t bridgePort = 0;
};

struct Table {
    std::vector<FdbEntry> entries;                      // sorted by MAC
    std::map<uint32_t, std::vector<uint16_t>> fdbVlans; // filtering database -> its VLANs
    std::map<uint32_t, uint32_t> ifIndex;               // bridge port -> ifIndex
    std::map<uint32_t, std::string> ifName;             // ifIndex -> ifName
    std::map<uint32_t, size_t> macsOnPort;              // bridge port -> learned MACs
};

struct SwitchState {
    bool haveTable = false;
    int64_t goodAtMs = 0;
    Table table;
    int lastOutcome = -1;          // 1 good, 0 failed, -1 not polled yet: logged on a change only
    std::set<uint32_t> saidUplink; // ports already logged as uplinks by their MAC count
};

// The USM user net-snmp keeps for a v3 session (keys localized to the switch's engine)
// goes with the session: a reload with new passphrases must not meet the old keys.
void forget_user(void *handle)
{
    netsnmp_session *s = snmp_sess_session(handle);
    if (!s || s->version != SNMP_VERSION_3 || !s->securityName)
        return;
    if (usmUser *u = usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName)) {
        usm_remove_user(u);
        usm_free_user(u);
    }
}

// RAII for a net-snmp single session and for a response PDU.
struct SessionClose {
    void operator()(void *s) const
    {
        forget_user(s);
        snmp_sess_close(s);
    }
};
using Session = std::unique_ptr<void, SessionClose>;
struct PduFree {
    void operator()(netsnmp_pdu *p) const { snmp_free_pdu(p); }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduFree>;

std::pair<const oid *, size_t> auth_oid(AuthProto p)
{
    switch (p) {
    case AuthProto::SHA224:
        return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case AuthProto::SHA256:
        return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case AuthProto::SHA384:
        return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
    case AuthProto::SHA512:
        return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
    case AuthProto::SHA1: break;
    }
    return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
}

std::pair<const oid *, size_t> priv_oid(PrivProto p)
{
    switch (p) {
    case PrivProto::AES192: return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
    case PrivProto::AES256: return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
    case PrivProto::AES192C:
        return {usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)};
    case PrivProto::AES256C:
        return {usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)};
    case PrivProto::AES128: break;
    }
    return {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
}

// The library's text for the last error of a session (or of a session that did not open).
std::string session_error(void *handle, netsnmp_session *unopened)
{
    int liberr = 0, syserr = 0;
    char *text = nullptr;
    if (handle)
        snmp_sess_error(handle, &liberr, &syserr, &text);
    else
        snmp_error(unopened, &liberr, &syserr, &text);
    std::string s = text ? text : "unknown error";
    free(text);
    return s;
}

Session open_session(const SwitchConf &sw, const PollConf &conf, std::string *why)
{
    netsnmp_session s;
    snmp_sess_init(&s);
    s.peername = const_cast<char *>(sw.address.c_str());
    s.timeout = static_cast<long>(conf.timeoutMs) * 1000;
    s.retries = conf.retries;
    if (sw.version == 3) {
        s.version = SNMP_VERSION_3;
        s.securityName = const_cast<char *>(sw.user.c_str());
        s.securityNameLen = sw.user.size();
        s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        auto [aoid, alen] = auth_oid(sw.auth);
        auto [poid, plen] = priv_oid(sw.priv);
        s.securityAuthProto = const_cast<oid *>(aoid);
        s.securityAuthProtoLen = alen;
        s.securityPrivProto = const_cast<oid *>(poid);
        s.securityPrivProtoLen = plen;
        // The priv key is made with the auth protocol's hash, as USM says.
        s.securityAuthKeyLen = USM_AUTH_KU_LEN;
        s.securityPrivKeyLen = USM_PRIV_KU_LEN;
        if (generate_Ku(aoid, static_cast<u_int>(alen),
                        reinterpret_cast<const u_char *>(sw.authSecret.data()),
                        sw.authSecret.size(), s.securityAuthKey,
                        &s.securityAuthKeyLen) != SNMPERR_SUCCESS ||
            generate_Ku(aoid, static_cast<u_int>(alen),
                        reinterpret_cast<const u_char *>(sw.privSecret.data()),
                        sw.privSecret.size(), s.securityPrivKey,
                        &s.securityPrivKeyLen) != SNMPERR_SUCCESS) {
            *why = "cannot make the keys of user " + sw.user + " from its passphrases";
            return Session(nullptr);
        }
    } else {
        s.version = SNMP_VERSION_2c;
        s.community = reinterpret_cast<u_char *>(const_cast<char *>(sw.community.data()));
        s.community_len = sw.community.size();
    }
    // A v3 open asks the switch for its engine ID first, and fails when it does not answer.
    void *h = snmp_sess_open(&s);
    if (!h)
        *why = "cannot open a session to " + sw.address + ": " + session_error(nullptr, &s);
    // The copies of the keys in this frame are not needed any more.
    memset(s.securityAuthKey, 0, sizeof s.securityAuthKey);
    memset(s.securityPrivKey, 0, sizeof s.securityPrivKey);
    return Session(h);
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

const std::vector<oid> kQFdbPort = {1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 2};
const std::vector<oid> kQFdbStatus = {1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 3};
const std::vector<oid> kQVlanFdbId = {1, 3, 6, 1, 2, 1, 17, 7, 1, 4, 2, 1, 3};
const std::vector<oid> kDFdbPort = {1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2};
const std::vector<oid> kDFdbStatus = {1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 3};
const std::vector<oid> kBasePortIfIndex = {1, 3, 6, 1, 2, 1, 17, 1, 4, 1, 2};
const std::vector<oid> kIfName = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1};
constexpr long LEARNED = 3;
// GETBULK requests of one subtree at most: an agent that never ends one is cut off.
constexpr int MAX_REQUESTS = 100000;

// The subtrees of a walk, in order. Q-BRIDGE-MIB first: it carries the filtering database
// of each entry; when its table is empty, the switch has none and BRIDGE-MIB's is walked.
enum class Stage { QPort, QStatus, QVlan, DPort, DStatus, BasePort, IfName, Done };

const std::vector<oid> &stage_base(Stage s)
{
    switch (s) {
    case Stage::QPort: return kQFdbPort;
    case Stage::QStatus: return kQFdbStatus;
    case Stage::QVlan: return kQVlanFdbId;
    case Stage::DPort: return kDFdbPort;
    case Stage::DStatus: return kDFdbStatus;
    case Stage::BasePort: return kBasePortIfIndex;
    case Stage::IfName:
    case Stage::Done: break;
    }
    return kIfName;
}

// One switch's walk, driven by its answers: every switch of a round is walked at once over
// net-snmp's asynchronous single sessions, all on the poller's thread (the library's
// SNMPv3 code is not safe across threads).
struct Walk {
    void *session = nullptr; // the caller's; closed before the walk goes
    Stage stage = Stage::QPort;
    std::vector<oid> next = kQFdbPort;
    int requests = 0; // of this subtree
    bool pending = false, done = false;
    int ok = 0;
    std::string why;
    Table table;
    using QKey = std::pair<uint32_t, uint64_t>; // filtering database, MAC
    std::map<QKey, uint32_t> qport;
    std::map<QKey, long> qstatus;
    std::map<uint64_t, uint32_t> dport;
    std::map<uint64_t, long> dstatus;

    void fail(std::string reason)
    {
        done = true;
        ok = 0;
        why = std::move(reason);
    }

    void take(const std::vector<oid> &idx, const netsnmp_variable_list *v)
    {
        uint64_t mac = 0;
        long n = int_value(v);
        switch (stage) {
        case Stage::QPort:
        case Stage::QStatus:
            if (idx.size() == 7 && idx[0] <= 0xffffffffu && index_mac(idx, 1, &mac)) {
                QKey k{static_cast<uint32_t>(idx[0]), mac};
                if (stage == Stage::QPort)
                    qport[k] = static_cast<uint32_t>(n);
                else
                    qstatus[k] = n;
            }
            break;
        case Stage::QVlan:
            // Which VLANs each filtering database serves (index: time mark, VLAN).
            if (idx.size() == 2 && idx[1] >= 1 && idx[1] <= 4094 && n >= 0)
                table.fdbVlans[static_cast<uint32_t>(n)].push_back(static_cast<uint16_t>(idx[1]));
            break;
        case Stage::DPort:
        case Stage::DStatus:
            if (index_mac(idx, 0, &mac)) {
                if (stage == Stage::DPort)
                    dport[mac] = static_cast<uint32_t>(n);
                else
                    dstatus[mac] = n;
            }
            break;
        case Stage::BasePort:
            if (idx.size() == 1)
                table.ifIndex[static_cast<uint32_t>(idx[0])] = static_cast<uint32_t>(n);
            break;
        case Stage::IfName:
            if (idx.size() == 1 && v->type == ASN_OCTET_STR && v->val.string)
                table.ifName[static_cast<uint32_t>(idx[0])] =
                    std::string(reinterpret_cast<const char *>(v->val.string), v->val_len);
            break;
        case Stage::Done: break;
        }
    }

    // The subtree of the stage is over: on to the next one.
    void finish_stage()
    {
        switch (stage) {
        case Stage::QPort: stage = Stage::QStatus; break;
        case Stage::QStatus:
            if (qport.empty()) {
                stage = Stage::DPort;
                break;
            }
            for (const auto &[key, port] : qport)
                if (auto it = qstatus.find(key); it != qstatus.end() && it->second == LEARNED)
                    table.entries.push_back({key.second, key.first, true, port});
            stage = Stage::QVlan;
            break;
        case Stage::QVlan: stage = Stage::BasePort; break;
        case Stage::DPort: stage = Stage::DStatus; break;
        case Stage::DStatus:
            for (const auto &[mac, port] : dport)
                if (auto it = dstatus.find(mac); it != dstatus.end() && it->second == LEARNED)
                    table.entries.push_back({mac, 0, false, port});
            stage = Stage::BasePort;
            break;
        case Stage::BasePort: stage = Stage::IfName; break;
        case Stage::IfName:
        case Stage::Done:
            std::stable_sort(table.entries.begin(), table.entries.end(),
                             [](const FdbEntry &a, const FdbEntry &b) { return a.mac < b.mac; });
            for (const FdbEntry &e : table.entries)
                ++table.macsOnPort[e.bridgePort];
            stage = Stage::Done;
            done = true;
            ok = 1;
            return;
        }
        next = stage_base(stage);
        requests = 0;
    }

    // One answer: its rows, and where the walk goes on.
    void answer(const netsnmp_pdu *pdu)
    {
        if (pdu->command == SNMP_MSG_REPORT) {
            fail(std::string("request failed: ") +
                 snmp_api_errstring(snmpv3_get_report_type(const_cast<netsnmp_pdu *>(pdu))));
            return;
        }
        if (pdu->errstat != SNMP_ERR_NOERROR) {
            fail(std::string("agent error: ") + snmp_errstring(static_cast<int>(pdu->errstat)));
            return;
        }
        const std::vector<oid> &base = stage_base(stage);
        std::vector<oid> idx;
        bool any = false;
        for (netsnmp_variable_list *v = pdu->variables; v; v = v->next_variable) {
            if (v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT ||
                v->type == SNMP_NOSUCHINSTANCE || v->name_length <= base.size() ||
                snmp_oid_compare(v->name, base.size(), base.data(), base.size()) != 0) {
                finish_stage();
                return;
            }
            // An agent that does not move forward would make the walk endless.
            if (snmp_oid_compare(v->name, v->name_length, next.data(), next.size()) <= 0) {
                fail("agent returned objects out of order");
                return;
            }
            idx.assign(v->name + base.size(), v->name + v->name_length);
            take(idx, v);
            next.assign(v->name, v->name + v->name_length);
            any = true;
        }
        if (!any)
            finish_stage();
    }
};

int on_reply(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic)
{
    Walk *w = static_cast<Walk *>(magic);
    if (op == NETSNMP_CALLBACK_OP_RESEND)
        return 1; // a retry of the same request: still waiting
    w->pending = false;
    if (w->done)
        return 1;
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu)
        w->answer(pdu);
    else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT)
        w->fail("no answer (timeout)");
    else if (op == NETSNMP_CALLBACK_OP_SEC_ERROR)
        w->fail("request failed: " +
                (pdu ? std::string(snmp_api_errstring(snmpv3_get_report_type(pdu)))
                     : session_error(w->session, nullptr)));
    else if (op == NETSNMP_CALLBACK_OP_SEND_FAILED)
        w->fail("request failed: " + session_error(w->session, nullptr));
    else
        w->fail("request failed: the session ended");
    return 1;
}

void send_next(Walk *w)
{
    if (++w->requests > MAX_REQUESTS) {
        w->fail("walk too long");
        return;
    }
    netsnmp_pdu *req = snmp_pdu_create(SNMP_MSG_GETBULK);
    req->non_repeaters = 0;
    req->max_repetitions = MAX_REPETITIONS;
    snmp_add_null_var(req, w->next.data(), w->next.size());
    if (snmp_sess_async_send(w->session, req, on_reply, w) == 0) {
        snmp_free_pdu(req); // not taken by the library
        w->fail("request failed: " + session_error(w->session, nullptr));
        return;
    }
    w->pending = true;
}

// Drives the walks until each is done or going() turns false (a new configuration, the
// end), calling finished(walk) for each as soon as it is done, so that a slow switch holds
// up no other. A walk left unfinished still has a request out: its session must be closed
// before the walk goes.
template <typename Going, typename Finished>
void run_walks(const std::vector<Walk *> &walks, Going going, Finished finished)
{
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
    std::vector<bool> told(walks.size());
    for (;;) {
        bool active = false;
        for (size_t i = 0; i < walks.size(); ++i) {
            Walk *w = walks[i];
            if (!w->done && !w->pending)
                send_next(w);
            if (w->done && !told[i]) {
                told[i] = true;
                finished(w);
            }
            active = active || !w->done;
        }
        if (!active || !going())
            break;
        NETSNMP_LARGE_FD_ZERO(&fds);
        int numfds = 0;
        // Looks at going() at least this often.
        timeval wait{0, 200 * 1000};
        for (Walk *w : walks) {
            if (w->done)
                continue;
            int block = 1;
            timeval t{};
            snmp_sess_select_info2(w->session, &numfds, &fds, &t, &block);
            if (!block && timercmp(&t, &wait, <))
                wait = t;
        }
        int n = netsnmp_large_fd_set_select(numfds, &fds, nullptr, nullptr, &wait);
        for (Walk *w : walks) {
            if (w->done)
                continue;
            if (n > 0)
                snmp_sess_read2(w->session, &fds);
            if (!w->done && w->pending)
                snmp_sess_timeout(w->session);
        }
    }
    netsnmp_large_fd_set_cleanup(&fds);
}

// Why a walk failed, as the log says it.
std::string walk_failure(const SwitchConf &sw, const Walk &w)
{
    // A v3 switch that answered the engine discovery is there: one that cannot decrypt a
    // request drops it without a word.
    if (sw.version == 3 && w.session && w.why.rfind("no answer", 0) == 0)
        return w.why + " after the engine discovery: check the user's priv protocol and passphrase";
    return w.why;
}

bool is_uplink(const SwitchConf &sw, const PollConf &conf, const Table &t, uint32_t port)
{
    for (uint32_t u : sw.uplinks)
        if (u == port)
            return true;
    auto it = t.macsOnPort.find(port);
    return conf.uplinkMacThreshold && it != t.macsOnPort.end() &&
           it->second >= conf.uplinkMacThreshold;
}

// A request on VLAN 0 (the gateway does not know the client's VLAN) matches any VLAN.
bool on_vlan(const Table &t, const FdbEntry &e, uint16_t vlan)
{
    if (vlan == 0 || !e.hasVlan)
        return true;
    auto it = t.fdbVlans.find(e.fdb);
    if (it == t.fdbVlans.end())
        return e.fdb == vlan;
    return std::find(it->second.begin(), it->second.end(), vlan) != it->second.end();
}

std::once_flag g_library_once;

// net-snmp is set up once per process, whoever walks first.
void init_library()
{
    std::call_once(g_library_once, [] {
        // The daemon reads no net-snmp configuration and keeps no persistent state: what
        // it needs is in kessnmpd.conf, and shared engine state would upset other clients.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        setenv("MIBS", "", 0); // numeric OIDs only: no MIB files are loaded
        init_snmp("kessnmpd");
    });
}

} // namespace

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
        !number("TIMEOUT_MS", &c.timeoutMs, 10, 60000) || !number("RETRIES", &c.retries, 0, 10) ||
        !number("REFRESH_ON_MISS", &c.refreshOnMissSeconds, 0, 86400))
        return 0;
    uint32_t id = 0;
    for (const std::string &name : words(kest_GetConfigItem(list, "SWITCHES"))) {
        SwitchConf sw;
        sw.name = name;
        sw.id = ++id;
        std::string key = "SWITCH_" + name;
        std::vector<std::string> f = words(kest_GetConfigItem(list, key.c_str()));
        auto refuse = [&](const std::string &reason) {
            *why = path + ": " + key + ": " + reason;
            return 0;
        };
        if (f.size() == 3 && f[1] == "v2c") {
            sw.address = f[0];
            if (!read_secret("community file", f[2], &sw.community, why))
                return refuse(*why);
        } else if (f.size() == 7 && f[1] == "v3") {
            sw.address = f[0];
            sw.version = 3;
            sw.user = f[2];
            if (!parse_auth(f[3], &sw.auth))
                return refuse("auth protocol \"" + f[3] +
                              "\" is not SHA, SHA-224, SHA-256, SHA-384 or SHA-512 (MD5 is not "
                              "offered: give the switch's user SHA)");
            if (!parse_priv(f[5], &sw.priv))
                return refuse("priv protocol \"" + f[5] +
                              "\" is not AES, AES-192, AES-256, AES-192-C or AES-256-C (DES is "
                              "not offered: give the switch's user AES)");
            if (!read_secret("auth secret file", f[4], &sw.authSecret, why) ||
                !read_secret("priv secret file", f[6], &sw.privSecret, why))
                return refuse(*why);
            // USM makes keys only from passphrases of at least 8 characters.
            if (sw.authSecret.size() < 8 || sw.privSecret.size() < 8)
                return refuse("a passphrase in " + (sw.authSecret.size() < 8 ? f[4] : f[6]) +
                              " is shorter than 8 characters, which SNMPv3 refuses");
        } else {
            return refuse("must be \"ADDRESS:PORT v2c COMMUNITY_FILE\" or \"ADDRESS:PORT v3 USER "
                          "AUTH AUTH_FILE PRIV PRIV_FILE\"");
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

std::vector<std::string> walked_subtrees(bool qbridge)
{
    std::vector<const std::vector<oid> *> trees;
    if (qbridge)
        trees = {&kQFdbPort, &kQFdbStatus, &kQVlanFdbId};
    else
        trees = {&kQFdbPort, &kQFdbStatus, &kDFdbPort, &kDFdbStatus};
    trees.push_back(&kBasePortIfIndex);
    trees.push_back(&kIfName);
    std::vector<std::string> out;
    for (const auto *t : trees) {
        std::string s;
        for (oid o : *t)
            s += "." + std::to_string(o);
        out.push_back(s);
    }
    return out;
}

int walk_once(const SwitchConf &sw, const PollConf &conf, size_t *learned, std::string *why)
{
    init_library();
    Walk w; // before its session, which goes first
    Session s = open_session(sw, conf, why);
    if (!s)
        return 0;
    w.session = s.get();
    run_walks(
        {&w}, [] { return true; }, [](Walk *) {});
    if (!w.ok) {
        *why = walk_failure(sw, w);
        return 0;
    }
    *learned = w.table.entries.size();
    return 1;
}

struct PollerState {
    mutable std::mutex lock;
    std::condition_variable wake;
    PollConf conf;
    uint64_t generation = 0; // a new configuration: restart the round at once
    bool stop = false;
    std::vector<SwitchState> switches;
    std::thread thread;
    // Fresh walks after a miss: a ticket is the count of finished rounds to wait for.
    uint64_t roundsDone = 0;
    bool roundRunning = false;
    bool refreshWanted = false;
    uint64_t refreshTicket = 0;
    int64_t lastRefreshMs = INT64_MIN;

    // Takes the result of one switch's walk (under the lock).
    void take(const SwitchConf &sw, const PollConf &c, int ok, Table *t, const std::string &why)
    {
        SwitchState &st = switches[sw.id - 1];
        if (ok) {
            st.table = std::move(*t);
            st.haveTable = true;
            st.goodAtMs = kest::monotonic_ms();
        }
        if (st.lastOutcome != ok) {
            if (ok)
                kest::log(LOG_INFO, "kessnmpd: switch %s (%s): %zu learned MACs", sw.name.c_str(),
                          sw.address.c_str(), st.table.entries.size());
            else
                kest::log(LOG_WARNING, "kessnmpd: switch %s (%s) failed: %s", sw.name.c_str(),
                          sw.address.c_str(), why.c_str());
            st.lastOutcome = ok;
        }
        if (!ok || !c.uplinkMacThreshold)
            return;
        for (const auto &[port, macs] : st.table.macsOnPort) {
            bool configured =
                std::find(sw.uplinks.begin(), sw.uplinks.end(), port) != sw.uplinks.end();
            if (macs < c.uplinkMacThreshold || configured || !st.saidUplink.insert(port).second)
                continue;
            auto ifi = st.table.ifIndex.find(port);
            auto name = ifi != st.table.ifIndex.end() ? st.table.ifName.find(ifi->second)
                                                      : st.table.ifName.end();
            kest::log(LOG_INFO,
                      "kessnmpd: switch %s port %u (%s) carries %zu MACs, at least "
                      "UPLINK_MAC_THRESHOLD %zu: taken as an uplink",
                      sw.name.c_str(), port,
                      name != st.table.ifName.end() ? name->second.c_str() : "no ifName", macs,
                      c.uplinkMacThreshold);
        }
    }

    void run()
    {
        // The open session of each switch, kept from round to round while its walks
        // succeed (a v3 session keeps the switch's engine and its time); a failed one is
        // opened anew, so that a switch that came back with a new engine is found.
        std::vector<Session> sessions;
        uint64_t sessionsOf = 0;
        std::unique_lock<std::mutex> g(lock);
        while (!stop) {
            uint64_t gen = generation;
            PollConf c = conf;
            // A fresh walk after a miss leaves out the switches whose last walk failed:
            // they would only hold up the answer, and the next round tries them again.
            bool refresh = refreshWanted;
            refreshWanted = false;
            std::vector<int> outcomes;
            for (const SwitchState &st : switches)
                outcomes.push_back(st.lastOutcome);
            roundRunning = true;
            g.unlock();
            if (sessionsOf != gen || sessions.size() != c.switches.size()) {
                sessions.clear(); // other switches, other secrets
                sessions.resize(c.switches.size());
                sessionsOf = gen;
            }
            std::vector<Walk> walks(c.switches.size());
            std::vector<Walk *> running;
            // Each result is taken as soon as its walk is done; a new configuration or the
            // end drops what this round found.
            auto finished = [&](Walk *w) {
                size_t i = static_cast<size_t>(w - walks.data());
                std::lock_guard<std::mutex> l(lock);
                if (gen == generation && !stop)
                    take(c.switches[i], c, w->ok, &w->table,
                         w->ok ? "" : walk_failure(c.switches[i], *w));
            };
            auto going = [&] {
                std::lock_guard<std::mutex> l(lock);
                return gen == generation && !stop;
            };
            // A v3 open asks the switch for its engine first and waits for the answer (the
            // library has no other way): those switches come second, so that one that is
            // silent holds up none that needs no such open.
            for (int needsOpen = 0; needsOpen < 2 && going(); ++needsOpen) {
                running.clear();
                for (size_t i = 0; i < c.switches.size(); ++i) {
                    bool probes = c.switches[i].version == 3 && !sessions[i];
                    if ((refresh && outcomes[i] == 0) || probes != (needsOpen == 1))
                        continue;
                    std::string why;
                    if (!sessions[i])
                        sessions[i] = open_session(c.switches[i], c, &why);
                    if (!sessions[i]) {
                        walks[i].fail(why);
                        finished(&walks[i]);
                        continue;
                    }
                    walks[i].session = sessions[i].get();
                    running.push_back(&walks[i]);
                }
                run_walks(running, going, finished);
            }
            for (size_t i = 0; i < c.switches.size(); ++i)
                if (!walks[i].ok)
                    sessions[i].reset(); // before its walk, which a request out may name
            g.lock();
            roundRunning = false;
            if (gen == generation && !stop)
                ++roundsDone;
            if (gen == generation && !refreshWanted)
                wake.wait_for(g, std::chrono::seconds(c.pollSeconds),
                              [&] { return stop || gen != generation || refreshWanted; });
        }
        g.unlock();
        sessions.clear();
    }
};

Poller::Poller() : state(std::make_unique<PollerState>())
{
    init_library();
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
    size_t bestMacs = SIZE_MAX;
    for (size_t i = 0; i < state->switches.size(); ++i) {
        const SwitchState &st = state->switches[i];
        if (!st.haveTable || now - st.goodAtMs > int64_t(conf.maxAgeSeconds) * 1000)
            continue;
        anyUsable = true;
        const SwitchConf &sw = conf.switches[i];
        const std::vector<FdbEntry> &es = st.table.entries;
        auto from = std::lower_bound(es.begin(), es.end(), m,
                                     [](const FdbEntry &e, uint64_t k) { return e.mac < k; });
        for (auto e = from; e != es.end() && e->mac == m; ++e) {
            if (!on_vlan(st.table, *e, vlan))
                continue;
            size_t macs = st.table.macsOnPort.at(e->bridgePort);
            // Seen behind several switches, the MAC sits on the access port: the one
            // that is no uplink, and of those the port with the fewest MACs.
            if (is_uplink(sw, conf, st.table, e->bridgePort) || macs >= bestMacs)
                continue;
            bestMacs = macs;
            best.status = KEST_SNMP_SUCCESS;
            best.switchId = sw.id;
            best.switchPort = e->bridgePort;
            auto ifi = st.table.ifIndex.find(e->bridgePort);
            best.physicalPort = ifi != st.table.ifIndex.end() ? ifi->second : 0;
            auto name = st.table.ifName.find(best.physicalPort);
            best.portName = name != st.table.ifName.end() ? name->second : "";
        }
    }
    if (best.status == 0)
        best.status = anyUsable ? KEST_SNMP_FAILED : KEST_SNMP_NETWORK_ERROR;
    return best;
}

uint64_t Poller::request_refresh()
{
    std::lock_guard<std::mutex> g(state->lock);
    if (state->conf.refreshOnMissSeconds == 0 || state->conf.switches.empty())
        return 0;
    // A fresh walk asked for and not yet done is joined: its answer serves this miss too.
    if (state->refreshTicket > state->roundsDone)
        return state->refreshTicket;
    int64_t now = kest::monotonic_ms();
    if (state->lastRefreshMs != INT64_MIN &&
        now - state->lastRefreshMs < int64_t(state->conf.refreshOnMissSeconds) * 1000)
        return 0;
    state->lastRefreshMs = now;
    state->refreshWanted = true;
    // A round under way may have passed the switch already: the next one is the fresh walk.
    state->refreshTicket = state->roundsDone + (state->roundRunning ? 2 : 1);
    state->wake.notify_all();
    return state->refreshTicket;
}

bool Poller::refreshed(uint64_t ticket) const
{
    std::lock_guard<std::mutex> g(state->lock);
    return state->roundsDone >= ticket;
}

} // namespace kest::snmp
