// A whole gateway for kescl's tests: a sandbox, kesregd loaded with one active address
// range, and helpers to run kescl and kesregsim and to read the driver's state through
// the access layer in the test process (the sandbox points it at the same driver).
#pragma once

#include "driver/driver.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"
#include "support/harness.h"
#include "support/state_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace clit {

inline constexpr auto ip = kest::ipv4;

// A state stream of version 4 with one active routable range 10.0.0.10 - 10.0.0.250.
inline std::string start_stream()
{
    KestDriverHeader h{};
    h.version = 4;
    h.purgetm = 300;
    h.expires = 86400;
    h.tdgrace = 15;
    h.unregDhcpLease = 120;
    h.regDhcpLease = 3600;
    h.emailsperreg = 3;
    KestAddrRangeStr r{};
    r.start = ip(10, 0, 0, 10);
    r.end = ip(10, 0, 0, 250);
    r.type = KEST_RANGE_ROUTABLE;
    r.deviceType = 7;
    r.macRange[0] = 0x00;
    r.macRange[1] = 0xff;
    r.interfaceIP = ip(10, 0, 0, 1);
    r.bits = 24;
    r.vlan = 100;
    r.unregLease = 60;
    r.unregLeaseSpread = 5;
    r.regLease = 3600;
    r.regLeaseSpread = 30;
    r.state = 1;
    r.origin = 1;
    return kt::stream_bytes({h, {r}, {}, {}, {}});
}

class Kescl : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    kt::Server driver;

    void SetUp() override
    {
        std::string state = sb.path("/tmp/start.bin");
        kt::write_file(state, start_stream());
        driver = kt::start_kesregd(sb, {"--load", state});
    }

    kt::RunResult kescl(std::vector<std::string> args, const kt::RunOptions &opts = {})
    {
        args.insert(args.begin(), kt::bin("kescl"));
        return kt::run(args, opts);
    }

    // Makes a client appear to the driver; its assigned IP.
    std::string appear(const std::string &mac) { return kt::appear(mac); }

    // A client that appeared and was registered for the standard service.
    std::string registered(const std::string &mac)
    {
        std::string aip = appear(mac);
        kt::RunResult r = kescl({"--register", "-M", mac, "-T", "standard"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return aip;
    }

    // The driver's entry of a MAC or assigned IP, read in this process.
    std::optional<KestRegStr> entry(const std::string &macip)
    {
        KestRegStr e{};
        if (kestGetRegistrationEntry(macip.c_str(), &e) != 1)
            return std::nullopt;
        return e;
    }

    // The driver's complete state stream, read from its device.
    std::string state()
    {
        FILE *f = kestOpenRegDriver();
        EXPECT_NE(f, nullptr);
        if (!f)
            return {};
        std::string s;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
};

} // namespace clit
