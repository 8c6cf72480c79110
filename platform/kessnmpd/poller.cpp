// The switch poller: configuration, SNMPv2c and SNMPv3 GETBULK walks of the forwarding tables, and
// the lookup of a MAC over the last good tables.

#include "platform/kessnmpd/poller.h"

#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"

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

// Walks the subtree at base with GETBULK and calls take(index below base, value) for each
// row. 1 done, 0 when the switch did not answer or refused (reason in *why).
template <typename Take>
int walk(void *session, const std::vector<oid> &base, std::string *why, Take take)
{
    std::vector<oid> next = base;
    std::vector<oid> idx;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        netsnmp_pdu *req = snmp_pdu_create(SNMP_MSG_GETBULK);
        req->non_repeaters = 0;
        req->max_repetitions = MAX_REPETITIONS;
        snmp_add_null_var(req, next.data(), next.size());
        netsnmp_pdu *raw = nullptr;
        // The request PDU is the library's from here on, freed on every path.
        int rc = snmp_sess_synch_response(session, req, &raw);
        Pdu resp(raw);
        if (rc == STAT_TIMEOUT) {
            *why = "no answer (timeout)";
            return 0;
        }
        if (rc != STAT_SUCCESS || !resp) {
            *why = "request failed: " + session_error(session, nullptr);
            return 0;
        }
        if (resp->errstat != SNMP_ERR_NOERROR) {
            *why = std::string("agent error: ") + snmp_errstring(static_cast<int>(resp->errstat));
            return 0;
        }
        bool any = false;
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
            idx.assign(v->name + base.size(), v->name + v->name_length);
            take(idx, v);
            next.assign(v->name, v->name + v->name_length);
            any = true;
        }
        if (!any)
            return 1;
    }
    *why = "walk too long";
    return 0;
}

long int_value(const netsnmp_variable_list *v)
{
    return v->val.integer && (v->type == ASN_INTEGER || v->type == ASN_GAUGE ||
                              v->type == ASN_COUNTER || v->type == ASN_UNSIGNED)
               ? *v->val.integer
               : -1;
}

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

// The walks of one switch into *t over an open session. 1 done, 0 with the reason in *why.
int walk_tables(void *session, Table *t, std::string *why)
{
    // Q-BRIDGE-MIB first: it carries the filtering database of each entry. An empty walk
    // means the switch has no such table.
    using QKey = std::pair<uint32_t, uint64_t>; // filtering database, MAC
    std::map<QKey, uint32_t> qport;
    std::map<QKey, long> qstatus;
    auto qtake = [](auto *into) {
        return [into](const std::vector<oid> &idx, netsnmp_variable_list *v) {
            uint64_t mac;
            if (idx.size() == 7 && idx[0] <= 0xffffffffu && index_mac(idx, 1, &mac))
                (*into)[{static_cast<uint32_t>(idx[0]), mac}] = static_cast<uint32_t>(int_value(v));
        };
    };
    if (!walk(session, kQFdbPort, why, qtake(&qport)) ||
        !walk(session, kQFdbStatus, why, qtake(&qstatus)))
        return 0;
    if (!qport.empty()) {
        for (const auto &[key, port] : qport)
            if (auto it = qstatus.find(key); it != qstatus.end() && it->second == LEARNED)
                t->entries.push_back({key.second, key.first, true, port});
        // Which VLANs each filtering database serves; a switch without the VLAN table
        // numbers its databases by VLAN, and the database is then taken as the VLAN.
        if (!walk(session, kQVlanFdbId, why,
                  [t](const std::vector<oid> &idx, netsnmp_variable_list *v) {
                      long fdb = int_value(v);
                      if (idx.size() == 2 && idx[1] >= 1 && idx[1] <= 4094 && fdb >= 0)
                          t->fdbVlans[static_cast<uint32_t>(fdb)].push_back(
                              static_cast<uint16_t>(idx[1]));
                  }))
            return 0;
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
        if (!walk(session, kDFdbPort, why, dtake(&dport)) ||
            !walk(session, kDFdbStatus, why, dtake(&dstatus)))
            return 0;
        for (const auto &[mac, port] : dport)
            if (auto it = dstatus.find(mac); it != dstatus.end() && it->second == LEARNED)
                t->entries.push_back({mac, 0, false, port});
    }
    if (!walk(session, kBasePortIfIndex, why,
              [t](const std::vector<oid> &idx, netsnmp_variable_list *v) {
                  if (idx.size() == 1)
                      t->ifIndex[static_cast<uint32_t>(idx[0])] =
                          static_cast<uint32_t>(int_value(v));
              }))
        return 0;
    if (!walk(session, kIfName, why, [t](const std::vector<oid> &idx, netsnmp_variable_list *v) {
            if (idx.size() == 1 && v->type == ASN_OCTET_STR && v->val.string)
                t->ifName[static_cast<uint32_t>(idx[0])] =
                    std::string(reinterpret_cast<const char *>(v->val.string), v->val_len);
        }))
        return 0;
    std::stable_sort(t->entries.begin(), t->entries.end(),
                     [](const FdbEntry &a, const FdbEntry &b) { return a.mac < b.mac; });
    for (const FdbEntry &e : t->entries)
        ++t->macsOnPort[e.bridgePort];
    return 1;
}

// One poll of one switch into *t. 1 done, 0 with the reason in *why.
int poll_switch(const SwitchConf &sw, const PollConf &conf, Table *t, std::string *why)
{
    Session s = open_session(sw, conf, why);
    if (!s)
        return 0;
    if (walk_tables(s.get(), t, why))
        return 1;
    // The switch answered the engine discovery, so it is there: a switch that cannot
    // decrypt a request drops it without a word.
    if (sw.version == 3 && why->rfind("no answer", 0) == 0)
        *why += " after the engine discovery: check the user's priv protocol and passphrase";
    return 0;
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
    Table t;
    if (!poll_switch(sw, conf, &t, why))
        return 0;
    *learned = t.entries.size();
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
            bool whole = true;
            for (const SwitchConf &sw : c.switches) {
                if (refresh && outcomes[sw.id - 1] == 0)
                    continue;
                Table t;
                std::string why;
                int ok = poll_switch(sw, c, &t, &why);
                g.lock();
                // A new configuration or the end stops the round at the next switch.
                bool current = gen == generation && !stop;
                if (current)
                    take(sw, c, ok, &t, why);
                g.unlock();
                if (!current) {
                    whole = false;
                    break;
                }
            }
            g.lock();
            roundRunning = false;
            if (whole)
                ++roundsDone;
            if (gen == generation && !refreshWanted)
                wake.wait_for(g, std::chrono::seconds(c.pollSeconds),
                              [&] { return stop || gen != generation || refreshWanted; });
        }
    }
};

Poller::Poller() : state(std::make_unique<PollerState>())
{
    init_library();
    state->thread = std::thread([s = state.get()] { s->run(); });
}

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

void Poller::configure(const PollConf &conf)
{
    {
        std::lock_guard<std::mutex> g(state->lock);
        // A switch that stays (same name and address) keeps its table and its logged
        // state, so that a reload answers at once and does not log it again.
        std::vector<SwitchState> kept(conf.switches.size());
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
