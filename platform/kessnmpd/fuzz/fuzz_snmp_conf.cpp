// kessnmpd.conf of any bytes: read or refused with a reason, and every switch it gives
// has a name, an address, a place in SWITCHES and the secrets of its SNMP version.
#include "platform/kessnmpd/poller.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_dir, g_conf;

// The temporary folder goes when the run ends.
void remove_dir()
{
    (void)unlink(g_conf.c_str()); // may not be there; nothing else to do at exit
    (void)rmdir(g_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_dir.empty()) {
        char dir[] = "/tmp/kest-fuzz-snmp-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        g_dir = dir;
        g_conf = g_dir + "/kessnmpd.conf";
        atexit(remove_dir);
    }
    FILE *f = fopen(g_conf.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    kest::snmp::PollConf conf;
    std::string why;
    if (kest::snmp::read_conf(g_conf, &conf, &why) == 1) {
        for (size_t i = 0; i < conf.switches.size(); ++i) {
            const kest::snmp::SwitchConf &sw = conf.switches[i];
            if (sw.name.empty() || sw.address.empty() || sw.id != i + 1)
                abort();
            // A switch is taken only with the secrets its version needs.
            if (sw.version == 2 ? sw.community.empty()
                                : sw.version != 3 || sw.user.empty() || sw.authSecret.size() < 8 ||
                                      sw.privSecret.size() < 8)
                abort();
        }
    } else if (why.empty()) {
        abort(); // a refusal always says why
    }
    return 0;
}
