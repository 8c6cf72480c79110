// The switch poller of kessnmpd (inside this folder only): its configuration
// (/var/Kestwerk/kessnmpd.conf), the SNMPv2c and SNMPv3 walks of the forwarding tables,
// and the answer for a MAC from the last good tables.
//
// Files, in the order of this header:
//   poller.cpp    configuration, walks, tables and the lookup
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kest::snmp {

// A MAC's six bytes as one 48-bit number, the key both tables use.
inline uint64_t mac48(const unsigned char *mac)
{
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i)
        v = (v << 8) | mac[i];
    return v;
}

// Rows asked for in one GETBULK request of a walk.
constexpr long MAX_REPETITIONS = 50;

// The USM protocols a v3 switch may use, by the names net-snmp's tools and snmpd.conf
// give them (SHA, SHA-256, AES, AES-256, ...).
enum class AuthProto { SHA1, SHA224, SHA256, SHA384, SHA512 };
enum class PrivProto { AES128, AES192, AES256, AES192C, AES256C };

struct SwitchConf {
    std::string name;
    uint32_t id = 0;       // position in SWITCHES, from 1: the reply's switch ID
    std::string address;   // "host:port" as net-snmp takes it
    int version = 2;       // 2: SNMPv2c with community; 3: SNMPv3 USM authPriv
    std::string community; // v2c, read from the community file; never logged
    std::string user;      // v3 security name
    AuthProto auth = AuthProto::SHA1;
    PrivProto priv = PrivProto::AES128;
    std::string authSecret; // v3 passphrases, read from their files; never logged
    std::string privSecret;
    std::vector<uint32_t> uplinks; // bridge ports that never answer
};

struct PollConf {
    std::vector<SwitchConf> switches;
    int pollSeconds = 60;
    int maxAgeSeconds = 300;
    size_t uplinkMacThreshold = 0; // a port with at least this many MACs is an uplink; 0: off
    int timeoutMs = 1000;
    int retries = 1;
    int refreshOnMissSeconds = 0; // a miss may start a fresh walk this often at most; 0: off
};

// Reads the configuration file. 1 done (a missing file gives no switches); 0 refused,
// with the reason in *why (a bad line, a secret file others can read).
int read_conf(const std::string &path, PollConf *conf, std::string *why);

struct Answer {
    int16_t status = 0; // KEST_SNMP_SUCCESS, _FAILED or _NETWORK_ERROR
    uint32_t switchId = 0, switchPort = 0, physicalPort = 0;
    std::string portName; // ifName of the port (not on the wire: the protocol has no text)
};

// The subtrees a round walks, in their order (the Q-BRIDGE-MIB forwarding table and VLAN
// table, or the BRIDGE-MIB one where the switch has no Q-BRIDGE entries, then the bridge
// ports' ifIndex and IF-MIB ifName), as dotted OIDs.
std::vector<std::string> walked_subtrees(bool qbridge);

// One walk of one switch, as a round does it, outside any poller (for measurements):
// 1 with the number of learned entries in *learned, 0 with the reason in *why.
int walk_once(const SwitchConf &sw, const PollConf &conf, size_t *learned, std::string *why);

struct PollerState;

// Polls the configured switches on a thread of its own, so that a slow switch never holds
// up an answer. Answers come from the tables of the last good walks.
struct Poller {
    Poller();
    ~Poller();
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    // Replaces the configuration; the next round polls every switch at once.
    void configure(const PollConf &conf);
    bool has_switches() const;
    // vlan 0 (a client whose VLAN the gateway does not know) matches any VLAN.
    Answer lookup(const unsigned char *mac, uint16_t vlan) const;
    // After a miss: asks for a fresh walk of the switches that answer, unless one was asked
    // for less than REFRESH_ON_MISS seconds ago (or that key is 0). The ticket to wait for
    // with refreshed(), or 0 when no walk was started or joined.
    uint64_t request_refresh();
    bool refreshed(uint64_t ticket) const;

  private:
    std::unique_ptr<PollerState> state;
};

} // namespace kest::snmp
