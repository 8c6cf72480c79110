// The daemon's configuration file of any bytes, applied to the record: every text stays
// terminated within its field and the settings keep their ranges.
#include "daemon_conf/daemon_conf.h"
#include "platform/kestutil/kestutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_root, g_conf;

// The temporary root goes when the run ends.
void remove_root()
{
    unlink(g_conf.c_str());
    rmdir((g_root + "/var/Kestwerk").c_str());
    rmdir((g_root + "/var").c_str());
    rmdir(g_root.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char root[] = "/tmp/kest-fuzz-dconf-XXXXXX";
    if (!mkdtemp(root))
        abort();
    setenv("KEST_ROOT", root, 1);
    unsetenv("KEST_LOG_FILE");
    std::string dir = std::string(root) + "/var";
    mkdir(dir.c_str(), 0700);
    dir += "/Kestwerk";
    mkdir(dir.c_str(), 0700);
    g_conf = dir + "/kestrdi.conf";
    g_root = root;
    atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    FILE *f = fopen(g_conf.c_str(), "w");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    if (cld_read_conf() != 1)
        abort();
    if (!memchr(s_ptr->basePath, '\0', sizeof s_ptr->basePath) ||
        !memchr(s_ptr->baseFile, '\0', sizeof s_ptr->baseFile))
        abort();
    if (s_ptr->baseFreq == 0 || s_ptr->baseRedun == 0 || g_DebitCodeTimeout <= 0)
        abort();
    auto flag = [](int v) { return v == 0 || v == 1; };
    if (!flag(g_TrackAllUsage) || !flag(g_ScheduleDebug) || !flag(g_MainDebug))
        abort();
    (void)cld_advance_offset();
    if (offset < 1) // offset: the backup index
        abort();
    return 0;
}
