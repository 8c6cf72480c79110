// keshook's bash completion, written at build time from the table of request types and
// the raw-entries filter's conditions: what it offers as the words are typed.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kCompletion =
    std::string(KEST_BINARY_DIR) + "/share/bash-completion/completions/keshook";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// Runs the completion function for the words typed so far (a bash array's words, the
// last one being completed); the offered words, sorted.
std::vector<std::string> complete(const std::string &words)
{
    const std::string script =
        "source '" + kCompletion + "'; COMP_WORDS=(" + words +
        "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _keshook; printf '%s\\n' \"${COMPREPLY[@]}\"";
    kt::RunResult r = kt::run({"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out = lines_of(r.out);
    std::sort(out.begin(), out.end());
    return out;
}

// The request names keshook -h lists, one per line after its heading ("  11  SREGISTER  200").
std::vector<std::string> listed_types()
{
    kt::RunResult r = kt::run({kt::bin("keshook"), "-h"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names;
    bool inList = false;
    for (const std::string &l : lines_of(r.out)) {
        if (l.rfind("Request types", 0) == 0) {
            inList = true;
            continue;
        }
        std::istringstream in(l);
        std::string number, name;
        if (inList && in >> number >> name)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KeshookCompletion, OffersExactlyTheRequestTypesKeshookLists)
{
    std::vector<std::string> listed = listed_types();
    ASSERT_GT(listed.size(), 40u);
    EXPECT_EQ(complete("keshook ''"), listed);
    // After the options too, and never once the type is given.
    EXPECT_EQ(complete("keshook --json --timeout 5 ''"), listed);
    EXPECT_EQ(complete("keshook SREGISTER ''"), std::vector<std::string>{});
}

TEST(KeshookCompletion, OffersEveryOptionTheUsageShows)
{
    kt::RunResult r = kt::run({kt::bin("keshook"), "-h"});
    std::vector<std::string> offered = complete("keshook -");
    std::istringstream in(r.out);
    int seen = 0;
    for (std::string word; in >> word;) {
        if (word.rfind("--", 0) != 0 || word.size() < 3)
            continue;
        word = word.substr(0, word.find_first_of("=)]"));
        EXPECT_NE(std::find(offered.begin(), offered.end(), word), offered.end()) << word;
        ++seen;
    }
    EXPECT_GE(seen, 6);
}

TEST(KeshookCompletion, CompletesWhatIsTyped)
{
    struct Case {
        const char *words;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        // Request names, typed in either case.
        {"keshook SREG", {"SREGISTER", "SREGISTER_VLAN_GROUP"}},
        {"keshook get_h", {"GET_HEALTH"}},
        {"keshook NO_SUCH", {}},
        {"keshook --fi", {"--file", "--filter"}},
        // Conditions of the filter: the option's own argument and every later word.
        {"keshook --filter ma", {"mac="}},
        {"keshook --filter mac=aa:bb:cc:00:00:00/3 ORIG", {"origIP=", "origPort=", "origRoom="}},
        {"keshook --json --filter flags=0x4 regE", {"regExpires="}},
        // The values of --timeout and --pkt-ver are the user's to type.
        {"keshook --timeout ''", {}},
        {"keshook --pkt-ver 1", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(complete(c.words), c.offered) << c.words;
}

TEST(KeshookCompletion, CompletesFileNamesForTheSocketAndTheRecord)
{
    kt::Sandbox sb;
    kt::write_file(sb.path("/tmp/filter.bin"), "x");
    const std::string typed = sb.path("/tmp/filt");
    EXPECT_EQ(complete("keshook --file '" + typed + "'"),
              std::vector<std::string>{sb.path("/tmp/filter.bin")});
    EXPECT_EQ(complete("keshook --socket '" + typed + "'"),
              std::vector<std::string>{sb.path("/tmp/filter.bin")});
    EXPECT_EQ(complete("keshook -f '" + typed + "'"),
              std::vector<std::string>{sb.path("/tmp/filter.bin")});
}

} // namespace
