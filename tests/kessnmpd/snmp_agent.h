// Switches for the tests: real snmpd agents on free loopback ports, their forwarding
// tables served by samples/fdb_agent.py (pass_persist) from rows a test writes, with a
// v2c community and SNMPv3 users of the test's choosing.
#pragma once

#include "platform/kestutil/kestutil.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kst {

inline const char *const kSnmpd = "/usr/sbin/snmpd";
inline const char *const kCommunity = "c0mmunity-Xq7";

inline std::string mac_oid(const char *mac)
{
    unsigned char b[6];
    EXPECT_EQ(1, mtob(mac, b)) << mac;
    std::string s;
    for (unsigned char c : b)
        s += "." + std::to_string(c);
    return s;
}

// The rows of one switch, written for fdb_agent.py.
struct SwitchRows {
    std::string rows;
    // Q-BRIDGE-MIB dot1qTpFdbTable: the entry of a MAC in filtering database fdb.
    void qfdb(const char *mac, int fdb, int port, int status = 3)
    {
        std::string idx = "." + std::to_string(fdb) + mac_oid(mac);
        rows += ".1.3.6.1.2.1.17.7.1.2.2.1.2" + idx + " integer " + std::to_string(port) + "\n";
        rows += ".1.3.6.1.2.1.17.7.1.2.2.1.3" + idx + " integer " + std::to_string(status) + "\n";
    }
    // dot1qVlanCurrentTable's dot1qVlanFdbId: VLAN vlan learns into filtering database fdb.
    void qvlan(int vlan, int fdb)
    {
        rows += ".1.3.6.1.2.1.17.7.1.4.2.1.3.0." + std::to_string(vlan) + " gauge " +
                std::to_string(fdb) + "\n";
    }
    // BRIDGE-MIB dot1dTpFdbTable.
    void dfdb(const char *mac, int port, int status = 3)
    {
        std::string idx = mac_oid(mac);
        rows += ".1.3.6.1.2.1.17.4.3.1.2" + idx + " integer " + std::to_string(port) + "\n";
        rows += ".1.3.6.1.2.1.17.4.3.1.3" + idx + " integer " + std::to_string(status) + "\n";
    }
    void port(int bridgePort, int ifIndex, const std::string &name)
    {
        rows += ".1.3.6.1.2.1.17.1.4.1.2." + std::to_string(bridgePort) + " integer " +
                std::to_string(ifIndex) + "\n";
        rows += ".1.3.6.1.2.1.31.1.1.1.1." + std::to_string(ifIndex) + " string " + name + "\n";
    }
};

// An SNMPv3 user of an agent (authPriv), as snmpd.conf's createUser names its protocols.
struct V3User {
    std::string name, auth, authPass, priv, privPass;
};

// A secret in a file only this account reads, as kessnmpd wants it.
inline void write_secret(const std::string &path, const std::string &secret)
{
    kt::write_file(path, secret + "\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
}

// Agents of one test: started in the sandbox, each in a folder of its own (its
// snmpd.conf, its rows, its persistent state), stopped with the sandbox's servers.
struct Agents {
    kt::Sandbox &sb;
    std::vector<kt::Server> servers;
    std::vector<std::string> rowFiles;

    static bool available() { return access(kSnmpd, X_OK) == 0; }

    // An agent serving the rows; its "address:port". Its index in servers and rowFiles
    // is the count of agents before it.
    std::string start(const std::string &name, const SwitchRows &rows,
                      const std::vector<V3User> &users = {})
    {
        std::string dir = sb.path("/tmp/agent-" + name);
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        kt::write_file(dir + "/rows", rows.rows);
        rowFiles.push_back(dir + "/rows");
        std::string script = kt::source_path("samples/fdb_agent.py");
        std::string conf = "[snmp] mibs :\n[snmp] persistentDir " + dir + "/state\n" +
                           "rocommunity " + kCommunity + " 127.0.0.1\n" +
                           "pass_persist .1.3.6.1.2.1.17 " + script + " " + dir + "/rows\n" +
                           // Above the agent's own IF-MIB, which would show the host's names.
                           "pass_persist -p 1 .1.3.6.1.2.1.31.1.1.1.1 " + script + " " + dir +
                           "/rows\n";
        for (const V3User &u : users)
            conf += "createUser " + u.name + " " + u.auth + " " + u.authPass + " " + u.priv + " " +
                    u.privPass + "\nrouser " + u.name + " priv\n";
        kt::write_file(dir + "/snmpd.conf", conf);
        int port = kt::free_udp_port();
        EXPECT_NE(0, port);
        std::string address = "127.0.0.1:" + std::to_string(port);
        servers.push_back(kt::start_server(
            sb,
            {kSnmpd, "-f", "-Lo", "-C", "-I", "-smux", "-c", dir + "/snmpd.conf", "udp:" + address},
            ""));
        // Ready once its port is taken; a switch polled before would only time out.
        for (int i = 0; i < 1000; ++i) {
            kest::UniqueFd probe(
                kest::udp_open(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)));
            if (!probe && errno == EADDRINUSE)
                return address;
            probe.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "snmpd did not take " << address << ": " << servers.back().err();
        return address;
    }
};

// Counts and waits for lines of the sandbox's log.
inline int log_count(const kt::Sandbox &sb, const std::string &text)
{
    int count = 0;
    for (const auto &l : sb.log_lines())
        count += l.find(text) != std::string::npos;
    return count;
}
inline bool wait_log(const kt::Sandbox &sb, const std::string &text, int n = 1, int seconds = 20)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (log_count(sb, text) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace kst
