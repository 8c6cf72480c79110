// The dispatcher of the web front end's requests, the cases it answers itself and the
// registration hooks.

#include "webhooks/webhooks.h"

#include "daemon_conf/daemon_conf.h"
#include "driver/driver.h"
#include "platform/kessnmpd/kestswitch.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One request in the hands of its case.
struct GuiRequest {
    int fd;
    gui_packet *running;
    const gui_packet *packet;
    // The request text, always terminated: a text that fills the whole payload without a
    // NUL is read as 1024 characters.
    char text[GUI_UDATA_SIZE + 1];
    // Text of at most 1023 characters and its NUL, or a record.
    unsigned char reply[GUI_UDATA_SIZE];

    char *reply_text() { return reinterpret_cast<char *>(reply); }
};

using GuiCase = int (*)(GuiRequest &);

// Writes the reply text, cut at 1023 characters.
__attribute__((format(printf, 2, 3))) void reply_printf(GuiRequest &r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.reply_text(), GUI_UDATA_SIZE, fmt, ap);
    va_end(ap);
}

// A text hook: its result is the case's.
template <int (*F)(char *, char *)>
int text_hook(GuiRequest &r)
{
    return F(r.text, r.reply_text());
}

template <int (*F)(char *, char *, int), int Word>
int flag_hook(GuiRequest &r)
{
    return F(r.text, r.reply_text(), Word);
}

// A number field of a request: strtol base 10, 0 for an absent field.
long field_number(const char *field) { return field ? strtol(field, nullptr, 10) : 0; }

// The dotted quad of a host-order address, for a reply.
std::string dotted(uint32_t ip)
{
    char buf[16];
    return ipconvert(ip, buf);
}

// ---------------------------------------------------------------- bulk reports

int case_health(GuiRequest &r)
{
    int rc = kestParseHealthStr(r.fd, r.running, r.text, r.reply_text());
    debug_output("(kestSetMessageReply)", "HEALTH FINISHED", nullptr);
    return rc;
}

int case_driver_data(GuiRequest &r) { return kestSendDriverData(r.fd, r.running); }

int case_raw_registration_entries(GuiRequest &r)
{
    // The filter is the binary payload, not the terminated text.
    return kestSendRawRegistrationEntries(r.fd, r.running, r.packet->udata);
}

// ------------------------------------------------------------ driver settings

int case_get_driver_opts(GuiRequest &r)
{
    KestDriverHeader h{};
    if (!kestGetDriverOpts(&h))
        return 0;
    reply_printf(r, "%s=%d%s%s=%d%s%s=%d%s%s=%d%s%s=%d%s%s=%d%s%s=%d%s%s=%d%s", "VERSION",
                 h.version, GUI_DELIM, "PURGE", h.purgetm, GUI_DELIM, "MODE", h.expmode, GUI_DELIM,
                 "EXPIRY", h.expires, GUI_DELIM, "TODGRACE", h.tdgrace, GUI_DELIM,
                 "UNREG_DHCP_LEASE", h.unregDhcpLease, GUI_DELIM, "REG_DHCP_LEASE", h.regDhcpLease,
                 GUI_DELIM, "EMAILSPERREG", h.emailsperreg, "@");
    return 1;
}

int case_set_driver_opts(GuiRequest &r) { return kestParseDriverStr(r.text); }

// A count the driver gives (get answers 1 with it), answered as a decimal text.
int reply_count(GuiRequest &r, int (*get)(int *))
{
    int n = 0;
    if (get(&n) != 1)
        return 0;
    reply_printf(r, "%d", n);
    return 1;
}

int case_get_max_users(GuiRequest &r) { return reply_count(r, kestGetMaxUsers); }

int case_get_num_users(GuiRequest &r) { return reply_count(r, kestGetNumUsers); }

int case_clear_all_nips(GuiRequest &) { return kestClearAllNIPs() != 0; }

// ------------------------------------------------------- daemon configuration

// The server's pid from its pid file (its first number), or 0.
pid_t daemon_pid()
{
    kest::UniqueFile f(fopen(kest::path("/var/run/kestrdi.pid").c_str(), "r"));
    char line[64] = {};
    if (!f || !fgets(line, sizeof line, f.get()))
        return 0;
    return static_cast<pid_t>(s_atoi(line));
}

// Request 8 names the folder and file into which the daemon, as root, writes every
// backup: only root, the daemon's own account or, when the web socket is restricted to
// the front end's group (WEB_SOCKET_GROUP), a member of it may ask. Any other local
// user of a socket open to all would choose a file for root to replace.
bool may_configure_daemon(int fd)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        kest::log(LOG_ERR,
                  "(kestSetMessageReply) daemon configuration refused: the peer is unknown (%s)",
                  strerror(errno));
        return false;
    }
    if (peer.uid == 0 || peer.uid == geteuid())
        return true;
    struct stat st {};
    if (stat(kest::path(GUI_SOCKET_PATH).c_str(), &st) == 0 && (st.st_mode & S_IRWXO) == 0)
        return true;
    kest::log(LOG_ERR,
              "(kestSetMessageReply) daemon configuration refused to uid %u: only root may change "
              "the backups "
              "while the web socket is open to every local user; name the front end's group in "
              "WEB_SOCKET_GROUP of kestrdi.conf",
              static_cast<unsigned>(peer.uid));
    return false;
}

int case_set_daemon_config(GuiRequest &r)
{
    if (!may_configure_daemon(r.fd))
        return 0;
    kestParseDaemonStr(r.text);
    // Only the running daemon that forked this connection is told: the parent of an
    // orphaned connection process (init) or of one another program runs must not get
    // SIGHUP.
    pid_t parent = getppid();
    if (parent > 1 && parent == daemon_pid())
        (void)kill(parent, SIGHUP); // a daemon that is gone has nothing to re-read
    return 1;
}

int case_get_daemon_config(GuiRequest &r)
{
    if (!s_ptr)
        return 0;
    // Copied out first: the daemon may rewrite the shared record at any moment.
    shared conf;
    memcpy(&conf, s_ptr, sizeof conf);
    conf.basePath[sizeof conf.basePath - 1] = '\0';
    conf.baseFile[sizeof conf.baseFile - 1] = '\0';
    reply_printf(r, "%s=%s%s%s=%s%s%s=%d%s%s=%d%s", "WORKING DIR", conf.basePath, GUI_DELIM,
                 "BASE BACKUP", conf.baseFile, GUI_DELIM, "BACKUP FREQUECNY",
                 static_cast<int>(conf.baseFreq), GUI_DELIM, "BACKUPS KEPT",
                 static_cast<int>(conf.baseRedun), "@");
    return 1;
}

// ---------------------------------------------------------- switch resolution

int case_resolve_mac_complete(GuiRequest &r)
{
    kest::SwitchData result{};
    unsigned vlan = 0;
    if (kestGetActualVlanId(r.text, &vlan) != 1)
        non_fatal("(kestSetMessageReply) Error determining client vlan id", 0);
    if (!kestResolveMacComplete(r.text, static_cast<int>(vlan), &result)) {
        non_fatal("(kestSetMessageReply) error dumping SNMP data", 0);
        return 0;
    }
    std::string port = std::to_string(static_cast<int>(result.physicalPort));
    debug_output("(kestSetMessageReply)", "Physical Port=", port.c_str(), nullptr);
    reply_printf(r, "Physical_Port=%d Switch_ID=%d Switch_Port=%d Status=%d",
                 static_cast<int>(result.physicalPort), static_cast<int>(result.switchId),
                 static_cast<int>(result.switchPort), static_cast<int>(result.status));
    return 1;
}

int case_notification(GuiRequest &r)
{
    debug_output("(kestSetMessageReply)", "Notification Request Received", nullptr);
    char *f[2];
    strnparse(r.text, GUI_DELIM, f, 2);
    const char *aip = f[0];
    char mac[18] = {};
    if (!kestGetPairFromAss(aip, mac))
        return 0;
    kest::SwitchData result{};
    unsigned vlan = 0;
    if (kestGetActualVlanId(aip, &vlan) != 1)
        non_fatal("(kestSetMessageReply) Error determining client vlan id", 0);
    if (!kestResolveMacComplete(mac, static_cast<int>(vlan), &result)) {
        non_fatal("(kestSetMessageReply) error dumping SNMP data", 0);
        return 0;
    }
    reply_printf(r, "%s=%s%s%s=%s%s%s=%d%s%s=%d%s%s=%d%s", "MAC_ADDRESS", mac, GUI_DELIM,
                 "ASSIGNED_IP", aip, GUI_DELIM, "SWITCH_ID", static_cast<int>(result.switchId),
                 GUI_DELIM, "PORT_ID", static_cast<int>(result.physicalPort), GUI_DELIM,
                 "switch_port", static_cast<int>(result.switchPort), "@");
    return 1;
}

int case_resolve(GuiRequest &r)
{
    char mac[32] = {};
    int port = 0;
    uint32_t flags = 0;
    if (kestParseResolveStr(r.text, mac, &port, &flags) == 0)
        return 0;
    mac[sizeof mac - 1] = '\0';
    reply_printf(r, "%s=%s%s%s=%d%s%s=%d", "MAC_ADDRESS", mac, GUI_DELIM, "PORT_ID", port,
                 GUI_DELIM, "FLAGS", static_cast<int>(flags));
    return 1;
}

int case_smart_resolve(GuiRequest &r)
{
    uint32_t aip = 0;
    int port = 0;
    uint32_t flags = 0;
    if (kestSmartParseResolveStr(r.text, &aip, &port, &flags) == 0)
        return 0;
    // Split in place by the hook, the request text now reads as its first field.
    reply_printf(r, "%s=%s%s%s=%s%s%s=%d%s%s=%d", "MAC_ADDRESS", r.text, GUI_DELIM, "IP_ADDRESS",
                 dotted(aip).c_str(), GUI_DELIM, "PORT_ID", port, GUI_DELIM, "FLAGS",
                 static_cast<int>(flags));
    return 1;
}

int case_resolve_ip_to_non_obsolete(GuiRequest &r)
{
    if (g_MainDebug)
        kest::log(LOG_ERR, "received RESOLVE_IP_TO_NON_OBSOLETE call [%s]", r.text);
    KestRegStr entry{};
    KestRegWebHooksStr web{};
    int rc = kestParseResolveIPToNonObsolete(r.text, &entry, &web.switchValue1, &web.switchValue2,
                                             web.switchMAC);
    if (g_MainDebug)
        kest::log(LOG_ERR, "kestParseResolveIPToNonObsolete returned [%d]", rc);
    // A failure reply carries the record too.
    CopyKestRegStrToKestRegWebHooksStr(&entry, &web);
    memcpy(r.reply, &web, sizeof web);
    return rc != 0;
}

// ------------------------------------------------------------- entries, IDs

int case_get_actual_vlan_id(GuiRequest &r)
{
    unsigned vlan = 0;
    if (kestGetActualVlanId(r.text, &vlan) == 0)
        return 0;
    reply_printf(r, "%s=%d%s", "VLAN ID", static_cast<int>(vlan), "@");
    return 1;
}

int case_get_registration_entry(GuiRequest &r)
{
    KestRegStr entry{};
    if (kestParseGetRegistrationEntry(r.text, &entry) != 1)
        return 0;
    KestRegWebHooksStr web{};
    CopyKestRegStrToKestRegWebHooksStr(&entry, &web);
    web.origPort = entry.origPort;
    kest::log(LOG_ERR, "(kestSetMessageReply) GET_REGISTRATION_ENTRY original port %u",
              entry.origPort);
    memcpy(r.reply, &web, sizeof web);
    return 1;
}

int case_get_raw_registration_entry(GuiRequest &r)
{
    KestRegStr entry{};
    if (kestGetRegistrationEntry(r.text, &entry) != 1)
        return 0;
    memcpy(r.reply, &entry, sizeof entry);
    return 1;
}

int case_reserve_ip(GuiRequest &r)
{
    char *f[3];
    strnparse(r.text, GUI_DELIM, f, 3);
    char reserved[20] = {};
    if (kestReserveIP(f[0], f[1], f[2], reserved) != 1)
        return 0;
    reserved[sizeof reserved - 1] = '\0';
    reply_printf(r, "%s", reserved);
    return 1;
}

int case_reserve_uid(GuiRequest &r)
{
    char *f[3];
    strnparse(r.text, GUI_DELIM, f, 3);
    uint16_t uid = 0;
    if (f[0] && *f[0])
        uid = static_cast<uint16_t>(field_number(f[0]));
    if (kestReserveUID(&uid) != 1)
        return 0;
    reply_printf(r, "%hu", uid);
    return 1;
}

int case_unreserve_uid(GuiRequest &r)
{
    char *f[3];
    strnparse(r.text, GUI_DELIM, f, 3);
    return kestUnreserveUID(static_cast<uint16_t>(field_number(f[0]))) == 1;
}

// ---------------------------------------------------------- the one table

struct GuiCaseRow {
    uint32_t number;
    GuiCase run;
    uint32_t success;
    GuiFailure failure;
};

constexpr GuiCaseRow CASES[] = {
#define GUI_REQUEST(number, name, run, success, failure) {number, run, success, failure},
#include "webpackets/web_requests.def"
#undef GUI_REQUEST
};

constexpr bool ascending()
{
    for (size_t i = 1; i < std::size(CASES); ++i)
        if (CASES[i - 1].number >= CASES[i].number)
            return false;
    return true;
}
static_assert(ascending(), "the request types are listed in ascending order");

const GuiCaseRow *find_case(uint32_t type)
{
    auto it = std::lower_bound(std::begin(CASES), std::end(CASES), type,
                               [](const GuiCaseRow &row, uint32_t t) { return row.number < t; });
    return it != std::end(CASES) && it->number == type ? it : nullptr;
}

bool is_record_type(uint32_t type)
{
    return type == GUI_WEBHOOKS_ENTRY || type == GUI_RESOLVED_ENTRY || type == GUI_RAW_ENTRY;
}

} // namespace

GuiPacketPtr kestSetMessageReply(int fd, gui_packet *running, const gui_packet *request)
{
    static const char tag[] = "(kestSetMessageReply)";
    debug_output(tag, "START", nullptr);
    GuiPacketPtr fallback;
    if (!running) {
        fallback = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);
        if (!fallback)
            return nullptr;
        running = fallback.get();
    }
    GuiRequest r;
    memset(&r, 0, sizeof r);
    r.fd = fd;
    r.running = running;
    r.packet = request;
    uint32_t type = request ? kest::web::packet_type(*request) : 0;
    if (request)
        memcpy(r.text, request->udata, GUI_UDATA_SIZE);

    uint32_t reply_type = GUI_REPLY_FAILED;
    const GuiCaseRow *row = request ? find_case(type) : nullptr;
    int result = row ? row->run(r) : 0;
    if (!row) {
        kest::log(LOG_ERR, "(kestSetMessageReply) Unknown Command %d", static_cast<int>(type));
        memset(r.reply, 0, sizeof r.reply);
    } else if (result == 0) {
        if (row->failure == GUI_FAIL_EMPTY)
            memset(r.reply, 0, sizeof r.reply);
        else if (row->failure == GUI_FAIL_FALSE)
            reply_printf(r, "FALSE");
    } else {
        reply_type = row->success;
    }
    if (!is_record_type(reply_type))
        r.reply[GUI_TEXT_MAX] = '\0';
    return kest_gui_PackData(GUI_PKT_VER, reply_type, 0, kest_gui_NextPacketNumber(running),
                             r.reply);
}

// ----------------------------------------------------------- driver settings

int kestGetDriverOpts(KestDriverHeader *header)
{
    if (!header)
        return 0;
    // The settings of any header that reads whole are reported, whatever its version and
    // counts: they are the driver's own, and the front end shows the version it finds.
    switch (kest::driver_header(header)) {
    case kest::StreamFault::Open:
        return non_fatal("(kestGetDriverOpts) error opening /dev/kest", 0);
    case kest::StreamFault::ShortHeader:
        return non_fatal("(kestGetDriverOpts) error reading driver", 0);
    default: return 1;
    }
}

int kestParseDriverStr(char *text)
{
    char *f[7];
    strnparse(text, GUI_DELIM, f, 7);
    int (*const setters[7])(const char *) = {
        kestSetPurge,
        kestSetExpiryMode,
        kestSetExpiry,
        kestSetTODGrace,
        kestSetDefaultUnregisteredDHCPLease,
        kestSetDefaultRegisteredDHCPLease,
        kestSetEmailsPerRegistration,
    };
    for (int i = 0; i < 7; ++i)
        if (f[i] && setters[i](f[i]) == 0)
            return 0;
    return 1;
}

void kestParseDaemonStr(char *text)
{
    char *f[4];
    strnparse(text, GUI_DELIM, f, 4);
    cld_set_conf(f[0], f[1], s_atoi(f[2]), s_atoi(f[3]), g_TrackAllUsage, g_ScheduleDebug,
                 g_DebitCodeTimeout, g_MainDebug);
}

// ------------------------------------------------------- registration hooks

namespace {

// The assigned-IP lookup (command 15) of a dotted text: 1 with the entry in *entry.
// 0 when the text is no address (*bad_address set) or the driver has no such entry.
int lookup_by_assigned_ip(const char *text, KestRegStr *entry, bool *bad_address)
{
    uint32_t ip = 0;
    *bad_address = kest::parse_ipv4(text, &ip) == 0;
    if (*bad_address)
        return 0;
    return kest::entry_by_assigned_ip(ip, entry) != 0;
}

// The client field of a registration in a buffer large enough for the assigned IP that
// kestRegister writes over it.
struct ClientText {
    char buf[GUI_UDATA_SIZE + 1];
    char *ptr;
    explicit ClientText(const char *field) : ptr(buf) { n_strncpy(buf, field, sizeof buf); }
};

// A field the front end left empty was not given either.
bool given(const char *field) { return field && *field; }

bool service_accepted(const char *service)
{
    return service && (strncmp(service, "standard", 8) == 0 ||
                       strncmp(service, "premium", 7) == 0 || strncmp(service, "group", 5) == 0);
}

void render_registration(char *reply, const KestRegStr &e)
{
    char aip[16], registered[32], expires[32];
    time_t reg = static_cast<time_t>(e.registered), exp = static_cast<time_t>(e.regExpires);
    snprintf(reply, GUI_UDATA_SIZE, "AIP=%s%sRTIME=%s%sRXTIME=%s%sFLAGS=%d",
             ipconvert(e.assignedIP, aip), GUI_DELIM, tconvert(&reg, registered), GUI_DELIM,
             tconvert(&exp, expires), GUI_DELIM, static_cast<int>(e.flags));
}

// What the two S-registrations do once their fields are checked: the client at aip
// registered (in group, 0 for none) and its registration rendered into reply; tag names
// the request in the log lines of a failure.
int s_register(const char *tag, const char *aip, const char *room, const char *port, uint16_t group,
               const char *service, char *reply)
{
    ClientText client(aip);
    if (kestRegister(&client.ptr, room, port, group, service) == 0)
        return non_fatal((std::string(tag) + " ERROR registering client").c_str(), 0);
    KestRegStr entry{};
    bool bad_address = false;
    if (!lookup_by_assigned_ip(client.ptr, &entry, &bad_address))
        return non_fatal((std::string(tag) + (bad_address ? " error converting IP"
                                                          : " error geting registration time"))
                             .c_str(),
                         0);
    render_registration(reply, entry);
    return 1;
}

void render_aip(char *reply, uint32_t aip)
{
    snprintf(reply, GUI_UDATA_SIZE, "AIP=%u.%u.%u.%u", aip >> 24, (aip >> 16) & 0xff,
             (aip >> 8) & 0xff, aip & 0xff);
}

} // namespace

int kestParseRegisterStr(char *text, char *reply)
{
    char *f[4];
    strnparse(text, GUI_DELIM, f, 4);
    if (!f[0])
        return 0;
    ClientText client(f[0]);
    if (kestRegister(&client.ptr, f[1], f[2], 0, f[3]) == 0)
        return 0;
    KestRegStr entry{};
    bool bad_address = false;
    if (!lookup_by_assigned_ip(client.ptr, &entry, &bad_address))
        return non_fatal(bad_address ? "(kestParseRegisterStr) error converting IP"
                                     : "(kestParseRegisterStr) error getting registration time",
                         0);
    char aip[16];
    snprintf(reply, GUI_UDATA_SIZE, "%s", ipconvert(entry.assignedIP, aip));
    return 1;
}

int kestParseUnRegisterStr(char *text, char *reply)
{
    char *f[4];
    strnparse(text, GUI_DELIM, f, 4);
    if (!f[0])
        return 0;
    ClientText client(f[0]);
    if (kestUnRegister(&client.ptr, f[1], f[2]) == 0)
        return 0;
    snprintf(reply, GUI_UDATA_SIZE, "UNREGISTERED");
    return 1;
}

int kestParseSRegisterStr(char *text, char *reply)
{
    static const char tag[] = "(kestParseSRegisterStr)";
    debug_output(tag, "START", nullptr);
    char *f[5];
    strnparse(text, GUI_DELIM, f, 5);
    const char *aip = f[0], *mac = f[1], *room = f[2], *port = f[3], *service = f[4];
    if (!given(aip))
        return non_fatal("(kestParseSRegisterStr) Assigned IP not given", 0);
    if (!given(mac))
        return non_fatal("(kestParseSRegisterStr) MAC not given", 0);
    char driver_mac[18] = {};
    if (!kestGetPairFromAss(aip, driver_mac))
        return non_fatal("(kestParseSRegisterStr) MAC from driver error", 0);
    if (strcmp(driver_mac, mac) != 0)
        return non_fatal("(kestParseSRegisterStr) Driver MAC does not match given", 0);
    if (!given(port))
        return non_fatal("(kestParseSRegisterStr) Port not given", 0);
    if (!service_accepted(service))
        return non_fatal("(kestParseSRegisterStr) Invalid Registration Service specified", 0);
    if (!s_register(tag, aip, room, port, 0, service, reply))
        return 0;
    debug_output(tag, "ud=", reply, " END", nullptr);
    return 1;
}

int kestParseSRegisterVLANGroupStr(char *text, char *reply)
{
    char *f[6];
    strnparse(text, GUI_DELIM, f, 6);
    const char *aip = f[0], *mac = f[1], *room = f[2], *port = f[3], *service = f[5];
    uint16_t group = static_cast<uint16_t>(field_number(f[4]));
    if (!given(aip))
        return non_fatal("(kestParseSRegisterVLANGroupStr) Assigned IP not given", 0);
    if (!given(mac))
        return non_fatal("(kestParseSRegisterVLANGroupStr) MAC not given", 0);
    if (!given(port))
        return non_fatal("(kestParseSRegisterVLANGroupStr) Port not given", 0);
    if (!service_accepted(service))
        return non_fatal("(kestParseSRegisterVLANGroupStr) Invalid Registration Service specified",
                         0);
    return s_register("(kestParseSRegisterVLANGroupStr)", aip, room, port, group, service, reply);
}

int kestParseDisableUserStr(char *text, char *)
{
    char *f[1];
    strnparse(text, GUI_DELIM, f, 1);
    if (!f[0])
        return 0;
    ClientText client(f[0]);
    return kestUnRegister(&client.ptr, nullptr, nullptr) != 0;
}

int kestParseAssignOIPAndMACStr(char *text, char *)
{
    char *f[2];
    strnparse(text, GUI_DELIM, f, 2);
    if (!f[0] || !f[1])
        return non_fatal("(kestParseAssignOIPAndMACStr) Need MAC and OIP specified", 0);
    return kestAssignOrigIP(f[0], f[1]) == 1;
}

int kestParseGetAssFromMAC(char *text, char *reply)
{
    char *f[4];
    strnparse(text, GUI_DELIM, f, 4);
    uint32_t aip = 0;
    if (kestGetAssFromMACAndActuallyReturnIt(&aip, f[0]) != 1)
        return 0;
    snprintf(reply, GUI_UDATA_SIZE, "%s", dotted(aip).c_str());
    return 1;
}

int kestParseSetAssignIPFromMACStr(char *text, char *reply)
{
    char *f[1];
    strnparse(text, GUI_DELIM, f, 1);
    uint32_t aip = 0;
    if (kestGetAssFromMACAndActuallyReturnIt(&aip, f[0]) == 0)
        return 0;
    render_aip(reply, aip);
    return 1;
}

int kestParseAssignIPFromParamsWithRoaming(char *text, char *reply)
{
    char *f[14] = {};
    strnparse(text, GUI_DELIM, f, 14);
    uint32_t aip = 0;
    if (kestAssignIPFromParamsWithRoaming(&aip, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                                          f[8], f[9], f[10], f[11], f[12], f[13]) == 0)
        return 0;
    render_aip(reply, aip);
    return 1;
}
