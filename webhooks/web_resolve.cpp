// The resolution hooks: where a client is plugged in, from the switch-resolution daemon,
// the VLAN port cache or the concentrator port cache, by the method a request names.

#include "webhooks/webhooks.h"

#include "daemon_conf/daemon_conf.h"
#include "driver/driver.h"
#include "lookups/lookups.h"
#include "platform/kessnmpd/kestswitch.h"
#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <cstring>

namespace {

constexpr uint32_t FLAGS2_NO_RESOLUTION = 0x20;
constexpr uint32_t FLAGS2_AUTH_CONCENTRATOR = 0x80;
constexpr int METHOD_AUTH_CONCENTRATOR = 5;

// The texts a resolution takes from an entry beside its MAC.
struct ResolveTexts {
    char routerMAC[18];
    char raiMAC[18];
    char assignedIP[16];
    char authConcMAC[18];
    char authConcIP[16];
};

// Addresses are held as host-order numbers, so their text is built from the value;
// the bytes as they lie in memory would read reversed ("250.0.10.10"), which no switch
// daemon and no concentrator row in the database knows.
ResolveTexts resolve_texts(const KestRegStr &e)
{
    ResolveTexts t{};
    n_strncpy(t.routerMAC, kest_btom(e.routerMAC), sizeof t.routerMAC);
    n_strncpy(t.raiMAC, kest_btom(e.raiMAC), sizeof t.raiMAC);
    n_strncpy(t.authConcMAC, kestUTIL_btom(e.authConcMAC), sizeof t.authConcMAC);
    ipconvert(e.assignedIP, t.assignedIP);
    ipconvert(e.authConcIP, t.authConcIP);
    return t;
}

// An entry marked as behind a concentrator is resolved through it whatever was asked.
int choose_method(const KestRegStr &e, const char *requested)
{
    return (e.flags2 & FLAGS2_AUTH_CONCENTRATOR) ? METHOD_AUTH_CONCENTRATOR : s_atoi(requested);
}

int resolve_entry(const KestRegStr &e, char *mac, int method, int *port, uint32_t *switchValue1,
                  uint32_t *switchValue2, unsigned char *switchValue6)
{
    ResolveTexts t = resolve_texts(e);
    return kest_resolve_port(mac, t.routerMAC, t.raiMAC, t.assignedIP, t.authConcMAC, t.authConcIP,
                             e.vlan, e.flags, e.flags2, method, port, switchValue1, switchValue2,
                             switchValue6);
}

// A cache's answer (its lookup's result and port): the port into the output and as the
// result; none: -1 into the output and 0.
int cache_answer(int lookup, unsigned int cached, int *port)
{
    if (lookup != 0) {
        *port = -1;
        return 0;
    }
    *port = static_cast<int>(cached);
    return static_cast<int>(cached);
}

} // namespace

int kest_resolve_port(char *mac, const char *routerMAC, const char *raiMAC, const char *assignedIP,
                      const char *authConcMAC, const char *authConcIP, int vlan, uint32_t flags,
                      uint32_t flags2, int method, int *port, uint32_t *switchValue1,
                      uint32_t *switchValue2, unsigned char *switchValue6)
{
    // Places a caller left out are written to scratch, so every method can run.
    int scratchPort = 0;
    uint32_t scratch1 = 0, scratch2 = 0;
    unsigned char scratch6[6] = {};
    port = port ? port : &scratchPort;
    switchValue1 = switchValue1 ? switchValue1 : &scratch1;
    switchValue2 = switchValue2 ? switchValue2 : &scratch2;
    switchValue6 = switchValue6 ? switchValue6 : scratch6;
    *switchValue1 = 0;
    *switchValue2 = 0;
    memset(switchValue6, 0, 6);

    if ((flags2 & FLAGS2_NO_RESOLUTION) && !(flags2 & FLAGS2_AUTH_CONCENTRATOR))
        return -1;
    if (g_MainDebug)
        kest::log(LOG_ERR, "(kest_resolve_port) mac[%s], res_method[%d]", mac ? mac : "", method);

    auto ask_daemon = [&]() {
        // The daemon writes its client MAC over the text: without a buffer it is not asked.
        if (!mac)
            return 0;
        auto daemonPort = static_cast<uint32_t>(*port);
        int result = kestResolveClient(mac, routerMAC, raiMAC, assignedIP, vlan, flags, flags2,
                                       &daemonPort, switchValue1, switchValue2, switchValue6);
        *port = static_cast<int>(daemonPort);
        return result;
    };
    auto vlan_cache = [&](unsigned int *cached) {
        return kest_get_port_for_vlan(cached, static_cast<uint16_t>(vlan), 0);
    };

    unsigned int cached = 0;
    switch (static_cast<unsigned int>(method)) {
    case 0:
        kest::log(LOG_WARNING, "(kescl) Resolving port with NO PORT RESOLUTION method");
        return -1;
    case 1: {
        int lookup = vlan_cache(&cached);
        return cache_answer(lookup, cached, port);
    }
    case 3:
        if (vlan > 0 && vlan_cache(&cached) == 0) {
            *port = static_cast<int>(cached);
            return static_cast<int>(cached);
        }
        return ask_daemon();
    case 4: {
        int result = ask_daemon();
        if (result != 0)
            return result;
        if (vlan <= 0)
            return 0;
        int lookup = vlan_cache(&cached);
        return cache_answer(lookup, cached, port);
    }
    case 5: {
        update_auth_port_mapping_cache(0);
        int lookup = kest_get_port_for_auth_concentrator(&cached, authConcMAC, authConcIP, 0);
        return cache_answer(lookup, cached, port);
    }
    default: // 2, and every value no method has
        return ask_daemon();
    }
}

namespace {

// A resolution request "MAC-or-IP|method" of requests 10 and 26: the driver's entry of
// the first field into *entry, its MAC text into mac (a 32-byte place, which the switch
// daemon may write over) and the port the method finds into *port (0 when none). 1 when
// done; 0 when the driver has no such entry.
int resolve_request(char *text, KestRegStr *entry, char *mac, int *port)
{
    char *f[2];
    strnparse(text, GUI_DELIM, f, 2);
    *entry = KestRegStr{};
    if (kestGetRegistrationEntry(f[0], entry) != 1)
        return 0;
    btom(entry->mac, mac);
    int result =
        resolve_entry(*entry, mac, choose_method(*entry, f[1]), port, nullptr, nullptr, nullptr);
    *port = result >= 0 ? result : 0;
    return 1;
}

} // namespace

int kestParseResolveStr(char *text, char *mac, int *port, uint32_t *flags)
{
    if (!text || !mac || !port || !flags)
        return 0;
    KestRegStr entry{};
    if (!resolve_request(text, &entry, mac, port))
        return 0;
    *flags = entry.flags;
    return 1;
}

int kestSmartParseResolveStr(char *text, uint32_t *assignedIP, int *port, uint32_t *flags)
{
    if (!assignedIP || !port || !flags)
        return -1;
    if (!text)
        return 0;
    KestRegStr entry{};
    char mac[32] = {};
    if (!resolve_request(text, &entry, mac, port))
        return 0;
    *flags = entry.flags;
    *assignedIP = entry.assignedIP;
    return 1;
}

int kestParseResolveIPToNonObsolete(char *text, KestRegStr *entry, uint32_t *switchValue1,
                                    uint32_t *switchValue2, unsigned char *switchValue6)
{
    if (!text || !entry)
        return 0;
    if (g_MainDebug)
        kest::log(LOG_ERR, "(kestParseResolveIPToNonObsolete) dstr[%s]", text);
    char *f[2];
    strnparse(text, GUI_DELIM, f, 2);
    if (g_MainDebug)
        kest::log(LOG_ERR, "(kestParseResolveIPToNonObsolete) aip[%s], res method[%s]",
                  f[0] ? f[0] : "", f[1] ? f[1] : "");
    char mac[32] = {};
    if (kestGetPairFromAss(f[0], mac) == 0)
        return 0;
    debug_output("(kestParseResolveIPToNonObsolete)", "mac_address=", mac, nullptr);
    if (g_MainDebug)
        kest::log(LOG_ERR, "(kestParseResolveIPToNonObsolete) mac_address=[%s]", mac);
    if (kestGetRegistrationEntry(f[0], entry) != 1) {
        if (g_MainDebug)
            kest::log(LOG_ERR, "(kestParseResolveIPToNonObsolete) kestGetRegistrationEntry failed");
        return 0;
    }
    int method = choose_method(*entry, f[1]);
    if (g_MainDebug)
        kest::log(LOG_ERR,
                  "(kestParseResolveIPToNonObsolete) kest_resolve_port with res_method[%d]",
                  method);
    int port = 0;
    int result =
        resolve_entry(*entry, mac, method, &port, switchValue1, switchValue2, switchValue6);
    if (g_MainDebug)
        kest::log(LOG_ERR, "(kestParseResolveIPToNonObsolete) kest_resolve_port ret[%d]", result);
    // The switch daemon may have answered with the MAC it knows the client by.
    mtob(mac, entry->mac);
    entry->currPort = result >= 0 && port >= 0 ? static_cast<uint32_t>(port) : 0;
    if (g_MainDebug)
        kest::log(LOG_ERR, "(kestParseResolveIPToNonObsolete) return TRUE");
    return 1;
}
