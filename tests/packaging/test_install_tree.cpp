// The tree the install rules make (what the packages are split from): every program has
// its man page, groff formats each page without a warning, and every unit starts a
// program that is installed.

#include "support/harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The names in a folder, sorted; none when it is missing.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool is_file(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class InstallTree : public ::testing::Test {
  protected:
    kt::Sandbox sb;
    std::string usr; // the installed /usr

    void SetUp() override
    {
        const std::string dest = sb.path("/inst");
        kt::RunOptions o;
        o.env["DESTDIR"] = dest;
        o.timeout = std::chrono::seconds(120);
        kt::RunResult r =
            kt::run({KEST_CMAKE_COMMAND, "--install", KEST_BINARY_DIR, "--prefix", "/usr"}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        usr = dest + "/usr";
    }

    std::vector<std::string> programs() const
    {
        std::vector<std::string> all;
        for (const char *dir : {"/bin/", "/sbin/"})
            for (const std::string &n : names_in(usr + dir))
                all.push_back(usr + dir + n);
        return all;
    }
};

TEST_F(InstallTree, EveryProgramHasItsManPage)
{
    std::vector<std::string> progs = programs();
    // The tools, the daemons and the stand-ins at least: a rule that stopped installing
    // one of them would otherwise pass unseen.
    for (const char *must : {"/sbin/kescl", "/sbin/kestrdi", "/sbin/kestports", "/bin/keshook",
                             "/sbin/kessnmpd", "/sbin/kesregd", "/bin/kesregsim"})
        EXPECT_NE(std::find(progs.begin(), progs.end(), usr + must), progs.end())
            << must << " is not installed";
    for (const std::string &p : progs) {
        const std::string name = p.substr(p.rfind('/') + 1);
        // Administrators' commands in sbin are in section 8 unless their page is the
        // system's own section-1 page (kescl(1)); commands in bin are in section 1,
        // or 8 when they are daemons.
        const std::string one = usr + "/share/man/man1/" + name + ".1";
        const std::string eight = usr + "/share/man/man8/" + name + ".8";
        const std::string page = is_file(one) ? one : eight;
        ASSERT_TRUE(is_file(page)) << name << " has no man page";
        const std::string text = kt::read_file(page);
        // The NAME section names the program.
        const size_t at = text.find(".SH NAME\n");
        ASSERT_NE(at, std::string::npos) << page;
        EXPECT_EQ(text.compare(at + 9, name.size(), name), 0) << page << " does not name " << name;
    }
}

TEST_F(InstallTree, GroffFormatsEveryManPageWithoutAWarning)
{
    int pages = 0;
    for (const char *section : {"man1", "man8"}) {
        const std::string dir = usr + "/share/man/" + section + "/";
        for (const std::string &n : names_in(dir)) {
            kt::RunOptions o;
            o.env["LC_ALL"] = "C.UTF-8";
            o.env["MANWIDTH"] = "80";
            kt::RunResult r = kt::run(
                {"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", dir + n}, o);
            EXPECT_EQ(r.status, 0) << n << ": " << r.err;
            EXPECT_EQ(r.err, "") << n;
            // Something was formatted: an empty page formats to nothing.
            EXPECT_NE(r.out.find("NAME"), std::string::npos) << n << " formats to no NAME section";
            ++pages;
        }
    }
    EXPECT_GE(pages, 9);
}

TEST_F(InstallTree, EveryUnitStartsAnInstalledProgram)
{
    const std::string dir = usr + "/lib/systemd/system/";
    std::vector<std::string> units = names_in(dir);
    for (const char *must : {"kestrdi.service", "kessnmpd.service", "kesregd.service"})
        EXPECT_NE(std::find(units.begin(), units.end(), must), units.end())
            << must << " is not installed";
    for (const std::string &u : units) {
        std::istringstream in(kt::read_file(dir + u));
        std::string line, program;
        while (std::getline(in, line))
            if (line.rfind("ExecStart=", 0) == 0)
                program =
                    line.substr(10, line.find(' ') == std::string::npos ? std::string::npos
                                                                        : line.find(' ') - 10);
        ASSERT_EQ(program.rfind("/usr/", 0), 0u) << u << " starts " << program;
        EXPECT_EQ(access((usr + program.substr(4)).c_str(), X_OK), 0)
            << u << " starts " << program << ", not installed";
    }
}

} // namespace
