// kescl's man page and bash completion, written at build time from the option table.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string kMan = std::string(KESCL_SHARE_DIR) + "/man/man1/kescl.1";
const std::string kCompletion = std::string(KESCL_SHARE_DIR) + "/bash-completion/completions/kescl";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Every long name that kescl's own help shows at the start of a line, in its order.
std::vector<std::string> help_names()
{
    kt::RunResult r = kt::run({kt::bin("kescl"), "--help"});
    std::vector<std::string> names;
    size_t at = 0, nl;
    // Only text ended by a newline counts as a line.
    while ((nl = r.out.find('\n', at)) != std::string::npos) {
        std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '-')
            continue;
        // Steps over a leading short option: in "-x, --name" the four characters from offset 2 are
        // ", --", so start moves from 0 to 4 and lands on "--name". The size test demands at least
        // one character after the two dashes.
        if (line.compare(start, 2, "--") != 0 && line.size() > start + 6 &&
            line.compare(start + 2, 4, ", --") == 0)
            start += 4;
        if (line.compare(start, 2, "--") != 0)
            continue;
        // Cuts the argument off, so "--name=VALUE" gives "--name". With neither a space nor "=",
        // end is npos and substr runs to the end of the line.
        size_t end = line.find_first_of(" =", start);
        names.push_back(line.substr(start, end - start));
    }
    return names;
}

// Runs the completion function for the words typed so far; the offered words.
std::vector<std::string> complete(const std::string &words)
{
    // The words go into the script as bash source, so callers do their own quoting. COMP_CWORD is
    // the index of the last word, the one being completed: "kescl -T ''" makes three words and
    // index 2, an empty word after -T.
    std::string script =
        "source '" + kCompletion + "'; COMP_WORDS=(" + words +
        "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _kescl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    kt::RunResult r = kt::run({"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = r.out.find('\n', at)) != std::string::npos) {
        // With an empty COMPREPLY, printf still prints one newline; dropping empty lines turns
        // that into an empty result.
        if (nl > at)
            out.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(KesclManPage, DescribesEveryOptionTheHelpShows)
{
    std::string man = kt::read_file(kMan);
    ASSERT_FALSE(man.empty());
    EXPECT_EQ(man.rfind(".TH KESCL 1", 0), 0u);
    std::vector<std::string> names = help_names();
    // Without this floor, a help text that yields no names would let the loop below pass without
    // checking anything.
    ASSERT_GT(names.size(), 100u);
    for (std::string name : names) {
        // In roff source a literal dash is written "\-", so "--room" has to be looked up as
        // "\-\-room".
        std::string escaped;
        for (char c : name)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_TRUE(contains(man, escaped)) << name;
    }
    for (const char *section :
         {".SH GENERAL OPTIONS", ".SH I/O OPTIONS", ".SH DRIVER OPTIONS", ".SH CLIENT OPTIONS",
          ".SH PARAMETERS", ".SH COMMAND PRECEDENCE", ".SH EXIT STATUS"})
        EXPECT_TRUE(contains(man, section)) << section;
    EXPECT_TRUE(contains(man, " 1  \\-\\-assign_orig_ip\n"));
    EXPECT_TRUE(contains(man, "68  \\-\\-accept_range, \\-\\-deny_range, \\-\\-unfilter_range, "
                              "\\-\\-unfilter_all_ranges\n"));
}

TEST(KesclManPage, RendersWithoutWarnings)
{
    kt::RunResult r = kt::run({"/bin/sh", "-c", "command -v groff"});
    if (r.status != 0)
        GTEST_SKIP() << "groff is not installed";
    // -z discards the formatted page and -ww turns on all warnings. Warnings need not change
    // groff's exit status, so standard error must be empty too.
    r = kt::run({"/bin/sh", "-c", "groff -man -Tutf8 -ww -z '" + kMan + "'"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(KesclCompletion, OffersEveryOptionAndTheValuesItKnows)
{
    std::vector<std::string> offered = complete("kescl --");
    std::vector<std::string> names = help_names();
    for (const std::string &name : names)
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;

    struct Case {
        std::string words;
        std::vector<std::string> expected;
    };
    // Whole vectors are compared, so the order of the offers counts and extra ones fail. Bash
    // treats "=" as a word break, so "--range_type=a" reaches the function as three words, as
    // spelled out here. The last two rows want no offers at all.
    const Case cases[] = {
        {"kescl --setfl", {"--setflag", "--setflag2", "--setflag3"}},
        {"kescl -T ''", {"standard", "premium"}},
        {"kescl --typeofservice p", {"premium"}},
        {"kescl --range_type m", {"maintenance"}},
        {"kescl --range_type = a", {"auth"}},
        {"kescl -T =", {"standard", "premium"}},
        {"kescl '-*'", {"-*"}},
        {"kescl -M ''", {}},
        {"kescl --room 1", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(complete(c.words), c.expected) << c.words;
}

TEST(KesclCompletion, CompletesFileNamesAfterTheFileOption)
{
    kt::Sandbox sb;
    // The word typed below stops at "backup-o", so the function has to extend it to the full path.
    kt::write_file(sb.path("/tmp/backup-one.bin"), "x");
    std::vector<std::string> offered = complete("kescl -B -F '" + sb.path("/tmp/backup-o") + "'");
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], sb.path("/tmp/backup-one.bin"));
}

} // namespace
