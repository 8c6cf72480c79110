// Helpers of libkest that reach no driver: key parsing, printing an entry and the
// health counters, and the web-hooks form of an entry.

#include "platform/kest/kest.h"

#include "platform/kestutil/kestutil.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

// Turns a text key into the one field of rec it names: an IPv4 address goes to assignedIP, a MAC
// to mac. Returns 0 for a null argument or text of neither form. The result doesn't tell which
// form matched and the other field isn't cleared, so a caller that must tell them apart has to
// zero rec first.
int kestMACIPrec(const char *text, KestRegStr *rec)
{
    if (text == nullptr || rec == nullptr)
        return 0;
    if (kest::parse_ipv4(text, &rec->assignedIP))
        return 1;
    return mtob(text, rec->mac) == 1 ? 1 : 0;
}

namespace {

void print_ip(const char *label, uint32_t ip)
{
    char buf[16];
    printf("%s = %s\n", label, ipconvert(ip, buf));
}

void print_time(const char *label, int64_t t)
{
    char buf[32];
    // tconvert takes a pointer to time_t, hence the local copy; the raw seconds are printed as
    // well, so the exact stored value stays readable.
    time_t tt = time_t(t);
    printf("%s = %s (%" PRId64 ")\n", label, tconvert(&tt, buf), t);
}

void print_mac(const char *label, const uint8_t *mac)
{
    char buf[18];
    btom(mac, buf);
    printf("%s = %s\n", label, buf);
}

// Prints a text field that may lack its terminator, never past the field.
void print_text(const char *label, const char *text, size_t width)
{
    // strnlen stops at width, so a 20-byte field with no NUL yields 20 characters. The string from
    // terminal_text is a temporary that lives until printf returns, which keeps c_str() valid. The
    // angle brackets show where an empty or space-ended text stops.
    printf("%s = <%s>\n", label, kest::terminal_text({text, strnlen(text, width)}).c_str());
}

} // namespace

void DisplayDriverRecord(const KestRegStr *r)
{
    if (r == nullptr)
        return;
    // sizeof sees the array member itself, here 32 bytes, so the width follows the record if the
    // field is resized.
    print_text("ORIG ROOM", r->origRoom, sizeof(r->origRoom));
    printf("ORIG PORT = %u\n", r->origPort);
    print_text("CURR ROOM", r->currRoom, sizeof(r->currRoom));
    printf("CURR PORT = %u\n", r->currPort);
    print_mac("MAC", r->mac);
    print_ip("ORIG IP", r->origIP);
    print_ip("ASSIGNED IP", r->assignedIP);
    print_ip("INTERFACE IP", r->interfaceIP);
    // Eight hex digits: an entry with just KEST_FLAG_REGISTERED set shows 0x00000004.
    printf("FLAGS = 0x%08x\n", r->flags);
    print_time("CREATED", r->created);
    print_time("REGISTERED", r->registered);
    print_time("REG EXPIRES", r->regExpires);
    print_time("ENTRY EXPIRES", r->entryExpires);
    print_time("LAST USED", r->lastUsed);
    print_ip("LAST USED IP", r->lastUsedIP);
    printf("VLAN = %u\n", unsigned(r->vlan));
    printf("BYTES IN = %" PRIu64 "\n", r->bytesIn);
    printf("BYTES OUT = %" PRIu64 "\n", r->bytesOut);
    printf("PKTS IN = %" PRIu64 "\n", r->pktsIn);
    printf("PKTS OUT = %" PRIu64 "\n", r->pktsOut);
    printf("BYTES IN LOG = %" PRIu64 "\n", r->bytesInLog);
    printf("BYTES OUT LOG = %" PRIu64 "\n", r->bytesOutLog);
    printf("PKTS IN LOG = %" PRIu64 "\n", r->pktsInLog);
    printf("PKTS OUT LOG = %" PRIu64 "\n", r->pktsOutLog);
    printf("COUNTER INDEX = %d\n", r->counterIndex);
    // Both counters go in as one array and come back as one text, which isn't freed here.
    printf("COUNTERS = %s\n", kestUTIL_countertoa(r->counters));
    print_ip("PREDECESSOR AIP", r->predecessorAIP);
    print_ip("SUCCESSOR AIP", r->successorAIP);
    print_mac("ROUTER MAC", r->routerMAC);
    print_mac("RAI MAC", r->raiMAC);
    printf("FLAGS2 = 0x%08x\n", r->flags2);
    printf("FLAGS3 = 0x%08x\n", r->flags3);
    printf("UID = %u\n", unsigned(r->uid));
    printf("QID = %u\n", unsigned(r->qid));
    print_ip("NIP", r->nip);
    printf("NIP PRI = %u\n", unsigned(r->nipPri));
    print_time("NIP START", r->nipStart);
    printf("NIP DURATION = %u\n", r->nipDuration);
    printf("VLAN GROUP = %u\n", unsigned(r->vlanGroup));
    printf("REG VLAN = %u\n", unsigned(r->regVlan));
    print_ip("AUTH AIP", r->authAIP);
    print_ip("AUTH FIP", r->authFIP);
    print_ip("AUTH CONC IP", r->authConcIP);
    printf("AUTH CONC PORT = %u\n", r->authConcPort);
    print_mac("AUTH CONC MAC", r->authConcMAC);
}

// Bounds are inclusive and each section starts right after the one before it, so together they
// cover indices 0 to 69 once: NAT INPUT holds 23 to 48, NAT OUTPUT 49 to 69.
const kest::HealthSection KEST_HEALTH_SECTIONS[KEST_HEALTH_SECTION_COUNT] = {
    {"DRIVER", 0, 12},
    {"ARP", 13, 15},
    {"IPFW", 16, 22},
    {"NAT INPUT", KEST_HEALTH_NAT_INPUT, 48},
    {"NAT OUTPUT", KEST_HEALTH_NAT_OUTPUT, 69},
};

// A label belongs to a counter by position alone, so a string added or dropped in the middle
// shifts the later labels onto wrong counters. Labels such as ARP recur because the section title
// tells them apart. The null entry holds slot 37.
const char *const KEST_HEALTH_LABELS[KEST_HEALTH_COUNTERS] = {
    "TOTAL ENTRIES",
    "ENTRIES USED",
    "REGISTERED ENTRIES",
    "DHCP ENTRIES",
    "EXPIRED ENTRIES",
    "PAIR LOOKUPS",
    "SUCCESSFUL PAIR LOOKUPS",
    "AIP LOOKUPS",
    "SUCCESSFUL AIP LOOKUPS",
    "HASH POOL SIZE",
    "HASH POOL FREE",
    "HASH POOL EXPANSIONS",
    "HASH POOL EXPANSIONS OK",
    // 13 ARP
    "REQUESTS",
    "EXPIRIES",
    "FAILED MATCHED",
    // 16 IPFW
    "FLAGS TEST",
    "MASK BUILD",
    "TEST FAILED",
    "TEST FAILED BIDIRECTIONAL",
    "TEST FAILED FORWARD",
    "TEST FAILED REVERSE",
    "TEST SUCCESS",
    // 23 NAT INPUT
    "INPUT",
    "ARP",
    "ARP DISCARD",
    "ARP DISCARD NO IP",
    "ARP EQUAL",
    "ARP SANITY",
    "ARP SANITY ASSIGN",
    "ARP SANITY ASSIGN NO IP",
    "ARP SANITY DELETE",
    "ARP SUCCESSES",
    "IP",
    "IP ICMP",
    "IP TCP",
    "IP UDP",
    nullptr,
    "IP DISCARD",
    "IP DISCARD NO IP",
    "IP EQUAL",
    "IP SANITY",
    "IP SANITY ASSIGN",
    "IP SANITY ASSIGN NO IP",
    "IP SANITY DELETE",
    "IP SUCCESS",
    "IP UNKNOWN",
    "SUCCESS",
    "UNKNOWN",
    // 49 NAT OUTPUT
    "OUTPUT",
    "ARP",
    "ARP DISCARD",
    "ARP DISCARD NOT VALID",
    "ARP EQUAL",
    "ARP NULL",
    "ARP SANITY ASSIGN",
    "ARP SUCCESS ZERO",
    "IP",
    "IP ICMP",
    "IP TCP",
    "IP UDP",
    "IP DISCARD",
    "IP DISCARD NOT VALID",
    "IP EQUAL",
    "IP NULL",
    "IP SUCCESS",
    "IP SUCCESS ZERO",
    "IP UNKNOWN",
    "SUCCESS",
    "UNKNOWN",
};
// Ties the table's bound to the 70 slots of KestHealthStr::counter, since kestDisplayStats uses
// one index for both arrays.
static_assert(sizeof(KEST_HEALTH_LABELS) / sizeof(KEST_HEALTH_LABELS[0]) == 70);

void kestDisplayStats(FILE *out, KestHealthStr stats)
{
    if (out == nullptr)
        return;
    for (const kest::HealthSection &s : KEST_HEALTH_SECTIONS) {
        fprintf(out, "%s\n", s.title);
        for (int i = s.first; i <= s.last; i++) {
            // A null label must not reach %s, where it would be undefined behaviour.
            if (KEST_HEALTH_LABELS[i] == nullptr)
                continue;
            // The longest label, TEST FAILED BIDIRECTIONAL, has 25 characters, so a width of 28
            // keeps the values in one column.
            fprintf(out, "  %-28s %" PRId64 "\n", KEST_HEALTH_LABELS[i], stats.counter[i]);
        }
    }
}

// Fills w field by field. Clearing the whole record first would wipe switchValue1, switchValue2
// and switchMAC, which may already hold their values.
void CopyKestRegStrToKestRegWebHooksStr(const KestRegStr *r, KestRegWebHooksStr *w)
{
    if (r == nullptr || w == nullptr)
        return;
    w->assignedIP = r->assignedIP;
    w->origIP = r->origIP;
    memcpy(w->mac, r->mac, sizeof(w->mac));
    memset(w->reserved14, 0, sizeof(w->reserved14));
    w->flags = r->flags;
    w->origPort = r->origPort;
    // Both rooms are terminated inside their fields, whatever the entry holds.
    memset(w->origRoom, 0, sizeof(w->origRoom));
    // The bound is one less than the field: of a 32-byte origRoom with no NUL, 31 characters are
    // copied and the last byte stays zero from the memset.
    memcpy(w->origRoom, r->origRoom, strnlen(r->origRoom, sizeof(w->origRoom) - 1));
    memset(w->currRoom, 0, sizeof(w->currRoom));
    memcpy(w->currRoom, r->currRoom, strnlen(r->currRoom, sizeof(w->currRoom) - 1));
    w->currPort = r->currPort;
    w->flags2 = r->flags2;
    w->flags3 = r->flags3;
    w->vlan = r->vlan;
    w->vlanGroup = r->vlanGroup;
    w->interfaceIP = r->interfaceIP;
    w->counters[0] = r->counters[0];
    w->counters[1] = r->counters[1];
    memset(w->reserved118, 0, sizeof(w->reserved118));
    w->registered = r->registered;
    w->regExpires = r->regExpires;
    w->entryExpires = r->entryExpires;
    w->lastUsed = r->lastUsed;
    w->nip = r->nip;
    w->predecessorAIP = r->predecessorAIP;
    w->successorAIP = r->successorAIP;
    w->uid = r->uid;
    w->qid = r->qid;
    w->created = r->created;
}
