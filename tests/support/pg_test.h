// A GoogleTest fixture with its own sandbox and throwaway gateway database (PgCluster of
// harness.h). Where the PostgreSQL server programs are not installed the test is skipped
// with the reason; a fixture that adds its own SetUp calls this one first and returns
// when IsSkipped().
#pragma once

#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace kt {

class PgTest : public ::testing::Test {
  protected:
    Sandbox sb;
    PgCluster pg{sb};

    void SetUp() override
    {
        if (!pg.available())
            GTEST_SKIP() << pg.error;
    }

    // How many lines of the sandbox's log hold text.
    size_t lines_with(const std::string &text) const
    {
        auto lines = sb.log_lines();
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }
};

} // namespace kt
