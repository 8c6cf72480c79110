// Shared fixture of the access layer's unit tests: a sandbox for the log file, the
// recording fake of libkest reset per test, and helpers to capture what an operation
// printed and to compare request records byte for byte.
#pragma once

#include "driver/driver.h"
#include "platform/kestutil/kestutil.h"
#include "tests/fakekest/fakekest.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace drivertest {

struct Printed {
    int result = 0;
    std::string out, err;
};

// Runs the operation with standard output and standard error captured.
inline Printed run(const std::function<int()> &op)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Printed p;
    p.result = op();
    std::fflush(stdout);
    std::fflush(stderr);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// A zeroed record of any type.
template <class T>
T zero()
{
    T t;
    std::memset(&t, 0, sizeof t);
    return t;
}

// Byte-for-byte equality of two records, naming the first few offsets that differ.
template <class T>
testing::AssertionResult same_bytes(const T &expected, const T &actual)
{
    const auto *e = reinterpret_cast<const unsigned char *>(&expected);
    const auto *a = reinterpret_cast<const unsigned char *>(&actual);
    std::ostringstream diff;
    int shown = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        if (e[i] != a[i] && shown < 12) {
            diff << " [" << i << "] expected " << int(e[i]) << " got " << int(a[i]) << ";";
            shown++;
        }
    }
    if (shown == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "records differ at" << diff.str();
}

inline constexpr auto ip = kest::ipv4;

inline void set_mac(uint8_t *dst, std::initializer_list<int> bytes)
{
    int i = 0;
    for (int b : bytes)
        dst[i++] = static_cast<uint8_t>(b);
}

constexpr const char *MAC = "00:1a:2b:3c:4d:5e";
inline void put_mac(uint8_t *dst) { set_mac(dst, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}); }

class DriverTest : public testing::Test {
  protected:
    kt::Sandbox sb;

    void SetUp() override
    {
        fakekest::reset();
        g_RC = 0xDEADBEEF; // every operation that stores its result overwrites this
        DebugLevel = 0;
    }
    void TearDown() override { DebugLevel = 0; }

    // The debug lines written since the test began, without the priority word.
    std::vector<std::string> debug_lines() const
    {
        std::vector<std::string> out;
        for (const std::string &l : sb.log_lines())
            if (l.rfind("debug ", 0) == 0)
                out.push_back(l.substr(6));
        return out;
    }
    std::vector<std::string> error_lines() const
    {
        std::vector<std::string> out;
        for (const std::string &l : sb.log_lines())
            if (l.rfind("debug ", 0) != 0)
                out.push_back(l);
        return out;
    }

    // The one call the operation made: its code and record.
    template <class T>
    T only_request(uint32_t code)
    {
        EXPECT_EQ(fakekest::calls().size(), 1u);
        if (fakekest::calls().empty())
            return zero<T>();
        EXPECT_EQ(fakekest::calls()[0].cmd, code);
        return fakekest::request<T>(0);
    }
};

} // namespace drivertest
