// kescl: start-up, the option table, the usage texts and the precedence of commands.

#include "cli/cli.h"

#include "cli/kescl_table.h"
#include "daemon_conf/daemon_conf.h"
#include "platform/kestutil/kestutil.h"

#include <shhopt.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

char *progname = nullptr;

namespace {

// ------------------------------------------------------------ parameter variables

#define KESCL_VAR_FLAG int
#define KESCL_VAR_TEXT char *
#define KESCL_VAR_UINT unsigned

// One variable per option without a function: a command flag is 0 until given, then 1;
// a text points into the argument vector, null until given; an unsigned value is 0
// until given. When an option is given twice the parser stores both, the last stands.
struct KesclArgs {
#define KESCL_ACT(row, letter, name, kind, fn, form, help)
#define KESCL_CMD(row, letter, name, form, help) int cmd_##name;
#define KESCL_PAR(row, letter, name, kind, form, help) KESCL_VAR_##kind arg_##name;
#include "cli/kescl_options.def"
#undef KESCL_ACT
#undef KESCL_CMD
#undef KESCL_PAR
};

KesclArgs args;

// ------------------------------------------------------- options acting while parsing

void opt_help()
{
    kescl_print_long_usage(stdout);
    fputc('\n', stdout);
    exit(0);
}

void opt_version() { kestGetVersion(); }
void opt_maxusers() { kestPrintMaxUsers(); }
void opt_numusers() { kestPrintNumUsers(); }
void opt_purge() { kestPurge(); }
void opt_halt() { kestHalt(); }
void opt_init() { kestInitialize(); }
void opt_setnocandidates() { kestSetNoCandidates(); }
void opt_clearnocandidates() { kestClearNoCandidates(); }
void opt_arp() { kestEnableARP(); }
void opt_noarp() { kestDisableARP(); }
void opt_verbose() { kestSetDebugOn(); }
void opt_default_unreg_dhcp_lease(char *t) { kestSetDefaultUnregisteredDHCPLease(t); }
void opt_default_reg_dhcp_lease(char *t) { kestSetDefaultRegisteredDHCPLease(t); }
void opt_emailsperreg(char *t) { kestSetEmailsPerRegistration(t); }
void opt_setmaxregusers(unsigned n) { kest_set_max_reg_users(n); }
void opt_unregonvlanchange(char *t) { kestSetUnregOnVLANChange(t); }
void opt_expiryt(char *t) { kestSetExpiry(t); }
void opt_purget(char *t) { kestSetPurge(t); }
void opt_todgrace(char *t) { kestSetTODGrace(t); }
void opt_mode(char *t) { kestSetExpiryMode(t); }
void opt_debug(char *t) { kestSetDebugMode(t); }
void opt_nodynmac(char *t) { kestSetNoDynMACMode(t); }
void opt_ipsecnat(char *t) { kestSetIPSECNATMode(t); }
void opt_ipsecdebug(char *t) { kestSetIPSECDebugMode(t); }
void opt_scheddebug(char *t) { kestSetSchedDebugMode(t); }
bool is_mac(const char *text)
{
    unsigned char mac[6];
    return mtob(text, mac) != 0;
}

bool is_ipv4(const char *text)
{
    uint32_t ip;
    return kest::parse_ipv4(text, &ip) == 1;
}

void opt_assignfm(char *mac)
{
    if (!is_mac(mac)) {
        fputs("MAC parameter (--assignfm) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n", stderr);
        g_RC = 0;
        return;
    }
    kestGetAssFromMAC(mac);
}

// The lookup alone only leaves the MAC in a buffer; the query shows it, as --assignfm
// shows the address it finds.
void opt_pairfa(char *aip)
{
    if (!is_ipv4(aip)) {
        fputs("aIP parameter (--pairfa) is not a dotted IPv4 address.\n", stderr);
        g_RC = 0;
        return;
    }
    char mac[18] = "";
    if (kestGetPairFromAss(aip, mac) != 0)
        printf("%s\n", mac);
}

// ------------------------------------------------------------------ the option table

constexpr int TABLE_ROOM = 200;

// The table in one zero-filled array of 200 records (136 used: the options and the
// end record), each long name a private copy. Null when memory is short.
optStruct *build_option_table()
{
    optStruct *table = static_cast<optStruct *>(calloc(TABLE_ROOM, sizeof(optStruct)));
    if (!table)
        return nullptr;
    int i = 0;
    bool ok = true;
    auto add = [&](char letter, const char *name, optArgType type, void *target, int flags) {
        table[i].shortName = letter;
        table[i].longName = strdup(name);
        table[i].type = type;
        table[i].arg = target;
        table[i].flags = flags;
        ok = ok && table[i].longName;
        i++;
    };
#define KESCL_TYPE_FLAG OPT_FLAG
#define KESCL_TYPE_TEXT OPT_STRING
#define KESCL_TYPE_UINT OPT_UINT
#define KESCL_ACT(row, letter, name, kind, fn, form, help)                                         \
    add(letter, #name, KESCL_TYPE_##kind, reinterpret_cast<void *>(fn), OPT_CALLFUNC);
#define KESCL_CMD(row, letter, name, form, help) add(letter, #name, OPT_FLAG, &args.cmd_##name, 0);
#define KESCL_PAR(row, letter, name, kind, form, help)                                             \
    add(letter, #name, KESCL_TYPE_##kind, &args.arg_##name, 0);
#include "cli/kescl_options.def"
#undef KESCL_ACT
#undef KESCL_CMD
#undef KESCL_PAR
    // table[i] stays zero: the end record.
    if (!ok)
        return nullptr;
    return table;
}

optStruct *g_table; // kept for the whole run

// ------------------------------------------------------------- command-line errors

[[noreturn]] void option_error_exit()
{
    fputs("Try 'kescl --help' for more information.\n", stderr);
    // The status libshhopt ends a run with when it finds an error in the command line.
    exit(99);
}

__attribute__((format(printf, 1, 2))) void option_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // libshhopt ends some of its messages with a newline and not others: one line each way.
    size_t n = strlen(text);
    fprintf(stderr, "kescl: %s%s", text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
    option_error_exit();
}

// libshhopt takes the first record whose long name begins with what was typed, so an
// abbreviation that begins several names would silently run the first of them (--p
// would purge the driver). Such abbreviations are refused before parsing; exact names
// and abbreviations of one name stay as they were. The walk follows the parser's rules
// for which words are option arguments.
void refuse_ambiguous_abbreviations(int argc, char **argv, const optStruct *table)
{
    for (int a = 1; a < argc; a++) {
        const char *word = argv[a];
        if (strcmp(word, "--") == 0)
            return;
        if (word[0] != '-' || word[1] == '\0')
            continue;
        if (word[1] != '-') {
            for (const char *c = word + 1; *c; c++) {
                const optStruct *o = table;
                while (o->type != OPT_END && o->shortName != *c)
                    o++;
                if (o->type == OPT_END)
                    return; // the parser reports it
                if (o->type != OPT_FLAG) {
                    if (c[1] == '\0')
                        a++;
                    break;
                }
            }
            continue;
        }
        const char *name = word + 2;
        size_t len = strcspn(name, "=");
        const optStruct *match = nullptr;
        int matches = 0;
        for (const optStruct *o = table; o->type != OPT_END; o++) {
            if (strlen(o->longName) == len && strncmp(o->longName, name, len) == 0) {
                match = o;
                matches = 1;
                break;
            }
            if (strncmp(o->longName, name, len) == 0) {
                if (!match)
                    match = o;
                matches++;
            }
        }
        if (matches > 1) {
            fprintf(stderr,
                    "kescl: option `--%.*s' is ambiguous; it begins:", static_cast<int>(len), name);
            for (const optStruct *o = table; o->type != OPT_END; o++)
                if (strncmp(o->longName, name, len) == 0)
                    fprintf(stderr, " --%s", o->longName);
            fputc('\n', stderr);
            option_error_exit();
        }
        if (!match)
            return; // the parser reports it
        if (match->type != OPT_FLAG && name[len] != '=')
            a++;
    }
}

// ------------------------------------------------------------------------ commands

// The parameters that the driver carries in 16 bits are refused beyond them rather than
// cut to another value.
bool fits_16_bits(unsigned value, const char *option)
{
    if (value <= 0xFFFF)
        return true;
    fprintf(stderr, "Parameter --%s must be between 0 and 65535.\n", option);
    return false;
}

// The address parameters a command hands to its operation, whose form is checked before
// the command runs. The operations read a malformed address as zeros (or
// 255.255.255.255) and would send that, naming another entry or setting a wrong
// address; a value the command does not hand on is ignored like any other option.
enum Handed : unsigned {
    KEY = 1,   // the one identifier, MAC first: -M when given, else -J
    MACIP = 2, // -M, handed on as given
    AIP = 4,   // -J, handed on beside -M (the driver then needs both to match)
    OIP = 8,
    NIP = 16,
    RANGE_START = 32,
    RANGE_END = 64,
    NEWMAC = 128,
    RELAY_MAC = 256,
};

struct CommandValues {
    const char *flag;
    unsigned handed;
};

// Commands absent from this table hand no address parameter on (or check their own, as
// --is_ip_upgradeable, the range filters and the event commands do).
constexpr CommandValues COMMAND_VALUES[] = {
    {"assign_orig_ip", MACIP | OIP},
    {"status", KEY},
    {"setperm", KEY},
    {"unsetperm", KEY},
    {"delete", KEY},
    {"reserveip", MACIP | RANGE_START},
    {"reassign_ip", KEY},
    {"reassign_mac", MACIP | AIP | NEWMAC},
    {"setflag", MACIP | AIP},
    {"setflag2", MACIP | AIP},
    {"setflag3", MACIP | AIP},
    {"unsetflag", MACIP | AIP},
    {"unsetflag2", MACIP | AIP},
    {"unsetflag3", MACIP | AIP},
    {"setoip", MACIP | AIP | OIP},
    {"setiip", MACIP | AIP},
    {"setnip", MACIP | AIP | NIP},
    {"setnippri", MACIP | AIP},
    {"setnipexp", MACIP | AIP},
    {"setqid", KEY},
    {"set_entry_vlan_id", KEY},
    {"reset_candidate_counter", KEY},
    {"setcounterelement", KEY},
    {"set_range_relay_mac", RANGE_START | RANGE_END | RELAY_MAC},
    {"set_range_vlan_id", RANGE_START | RANGE_END},
    {"inccounter", KEY},
    {"deccounter", KEY},
    {"setregexpiry", KEY},
    {"getregentry", KEY},
    {"unregister", KEY},
    {"register", KEY},
    {"setcroom", MACIP},
    {"unsetcurr", KEY},
    {"setoroom", KEY},
    {"block", KEY},
    {"unblock", KEY},
    {"permmac", MACIP},
    {"set_vlan_roaming_group_id", AIP},
    {"blockmac", MACIP},
    {"unblockmac", MACIP},
};

unsigned handed_values(const char *flag)
{
    for (const CommandValues &c : COMMAND_VALUES)
        if (strcmp(c.flag, flag) == 0)
            return c.handed;
    return 0;
}

// True when every address parameter in `handed` that was given has its form; false
// after the parameter's message otherwise.
bool handed_values_well_formed(unsigned handed)
{
    if (handed & KEY)
        handed |= args.arg_macip ? MACIP : AIP;
    struct Check {
        unsigned bit;
        const char *value;
        bool mac_allowed, ip_allowed;
        const char *message;
    };
    const Check checks[] = {
        {MACIP, args.arg_macip, true, true,
         "MAC parameter (-M) is neither a MAC address nor a dotted IPv4 address.\n"},
        {AIP, args.arg_aip, false, true, "aIP parameter (-J) is not a dotted IPv4 address.\n"},
        {OIP, args.arg_oip, false, true, "oIP parameter (--oip) is not a dotted IPv4 address.\n"},
        {NIP, args.arg_nip, false, true, "NIP parameter (--nip) is not a dotted IPv4 address.\n"},
        {RANGE_START, args.arg_range_startip, false, true,
         "Range parameter (--range_startip) is not a dotted IPv4 address.\n"},
        {RANGE_END, args.arg_range_endip, false, true,
         "Range parameter (--range_endip) is not a dotted IPv4 address.\n"},
        {NEWMAC, args.arg_newmac, true, false,
         "New MAC parameter (--newmac) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n"},
        {RELAY_MAC, args.arg_range_relay_mac, true, false,
         "Relay MAC parameter (--range_relay_mac) is not a MAC address, e.g. aa:bb:cc:dd:ee:ff.\n"},
    };
    for (const Check &c : checks) {
        if (!(handed & c.bit) || !c.value)
            continue;
        if ((c.mac_allowed && is_mac(c.value)) || (c.ip_allowed && is_ipv4(c.value)))
            continue;
        fputs(c.message, stderr);
        return false;
    }
    return true;
}

// The path of a program installed in the folder of this kescl (the one running, so a
// build tree and an installed tree each find their own).
std::string beside_kescl(const char *program)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path =
        n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(progname ? progname : "");
    return path.substr(0, path.rfind('/') + 1) + program;
}

const KesclArgs &opt = args;

int run_assign_orig_ip()
{
    // Without both the request would give the entry an original IP of 0.0.0.0.
    if (!opt.arg_macip || !opt.arg_oip) {
        fputs("MAC (-M) and oIP (--oip) parameters MUST be set.\n", stderr);
        return 0;
    }
    return kestAssignOrigIP(opt.arg_macip, opt.arg_oip);
}
int run_clearallnips() { return kestClearAllNIPs(); }
int run_health() { return kest_health(opt.arg_filename); }
int run_status() { return kest_status(opt.arg_macip, opt.arg_aip, opt.arg_mask); }
int run_setperm() { return kest_perm(opt.arg_macip, opt.arg_aip, opt.arg_oip); }
int run_unsetperm() { return kest_unperm(opt.arg_macip, opt.arg_aip, opt.arg_oip); }
int run_delete() { return kest_delete(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port); }
// The caches live in the database client library, which kescl does not load: the
// program kestports beside kescl rebuilds them and logs the mappings. The run ends with
// status 0 whatever the rebuilds found; only a helper that cannot be run fails it.
int run_updateports()
{
    std::string helper = beside_kescl("kestports");
    char *const child_argv[] = {const_cast<char *>("kestports"), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, child_argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "kescl: --updateports could not run %s; install it beside kescl\n",
                helper.c_str());
        return 0;
    }
    return 1;
}
int run_unreserveuid()
{
    return fits_16_bits(opt.arg_uid, "uid") ? kest_unreserve_uid(static_cast<uint16_t>(opt.arg_uid))
                                            : 0;
}
int run_reserveuid()
{
    return fits_16_bits(opt.arg_uid, "uid") ? kest_reserve_uid(static_cast<uint16_t>(opt.arg_uid))
                                            : 0;
}
int run_reserveip()
{
    return kest_reserve_ip(opt.arg_macip, opt.arg_range_startip, opt.arg_range_type);
}
int run_reassign_ip() { return kest_reassign_ip(opt.arg_macip, opt.arg_aip); }
int run_reassign_mac() { return kest_reassign_mac(opt.arg_macip, opt.arg_newmac, opt.arg_aip); }
int run_setflag() { return kest_setflag(opt.arg_macip, opt.arg_aip, opt.arg_flag); }
int run_setflag2() { return kest_setflag2(opt.arg_macip, opt.arg_aip, opt.arg_flag); }
int run_setflag3() { return kest_setflag3(opt.arg_macip, opt.arg_aip, opt.arg_flag); }
int run_unsetflag() { return kest_unsetflag(opt.arg_macip, opt.arg_aip, opt.arg_flag); }
int run_unsetflag2() { return kest_unsetflag2(opt.arg_macip, opt.arg_aip, opt.arg_flag); }
int run_unsetflag3() { return kest_unsetflag3(opt.arg_macip, opt.arg_aip, opt.arg_flag); }
int run_setoip() { return kest_set_oip(opt.arg_macip, opt.arg_aip, opt.arg_oip); }
// No option supplies the interface IP: the operation reports it missing.
int run_setiip() { return kest_set_iip(opt.arg_macip, opt.arg_aip, nullptr); }
int run_setnip() { return kest_set_nip(opt.arg_macip, opt.arg_aip, opt.arg_nip); }
int run_setnippri() { return kest_set_nip_pri(opt.arg_macip, opt.arg_aip, opt.arg_nippri); }
int run_setnipexp() { return kest_set_nip_exp(opt.arg_macip, opt.arg_aip, opt.arg_timestr); }
int run_setqid()
{
    return fits_16_bits(opt.arg_qid, "qid")
               ? kest_set_qid(opt.arg_macip, opt.arg_aip, static_cast<uint16_t>(opt.arg_qid))
               : 0;
}
int run_set_entry_vlan_id()
{
    return kest_set_entry_vlan_id(opt.arg_macip, opt.arg_aip, opt.arg_entry_vlan_id);
}
int run_reset_candidate_counter()
{
    return kest_reset_candidate_counter(opt.arg_macip, opt.arg_aip);
}
int run_setcounterelement()
{
    return kest_set_counter_element(opt.arg_macip, opt.arg_aip, opt.arg_counter, opt.arg_int_value);
}
int run_set_range_relay_mac()
{
    return kest_set_range_relay_mac(opt.arg_range_startip, opt.arg_range_endip,
                                    opt.arg_range_relay_mac);
}
int run_set_range_vlan_id()
{
    return kest::cli::set_range_vlan_id(opt.arg_range_startip, opt.arg_range_endip, opt.arg_vlan);
}
int run_inccounter()
{
    return kest_increment_counter(opt.arg_macip, opt.arg_aip, opt.arg_counters);
}
int run_deccounter()
{
    return kest_decrement_counter(opt.arg_macip, opt.arg_aip, opt.arg_counters);
}
int run_setregexpiry() { return kest_set_reg_expiry(opt.arg_macip, opt.arg_aip, opt.arg_timestr); }
int run_getregentry() { return kest_get_reg_entry(opt.arg_macip, opt.arg_aip); }
int run_unregister()
{
    return kest_unregister(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port);
}
int run_register()
{
    if (!fits_16_bits(opt.arg_group, "group"))
        return 0;
    return kest_register(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port,
                         static_cast<uint16_t>(opt.arg_group), opt.arg_typeofservice);
}
int run_setcroom()
{
    return kest_curr_room(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port);
}
int run_unsetcurr()
{
    return kest_unset_curr(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port);
}
int run_setoroom()
{
    return kest_orig_room(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port);
}
int run_block() { return kest_block(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port); }
int run_unblock() { return kest_unblock(opt.arg_macip, opt.arg_aip, opt.arg_room, opt.arg_port); }
int run_permmac() { return kest_perm_mac(opt.arg_macip, opt.arg_aip); }
int run_backup() { return kest_backup(opt.arg_filename); }
int run_restore() { return kest_restore(opt.arg_filename); }
// The daemon is the program kestrdi beside this one: kescl itself never loads what the
// daemon links (the web hooks, the scheduler, libpq). Returns only when it cannot start.
int run_daemon()
{
    std::string path = beside_kescl("kestrdi");
    debug_output("(main)", "DAEMON=", path.c_str(), nullptr);
    std::vector<char *> argv{const_cast<char *>("kestrdi")};
    if (DebugLevel != 0)
        argv.push_back(const_cast<char *>("-V"));
    // --scheddebug was parsed here; the daemon's scheduler is the one that traces.
    std::string sched = "--scheddebug=" + std::to_string(g_ScheduleDebug);
    if (g_ScheduleDebug != 0)
        argv.push_back(sched.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    fprintf(stderr, "kescl: cannot start the daemon %s: %s\n", path.c_str(), strerror(errno));
    return 0;
}
int run_blockmac() { return kest_block_mac(opt.arg_macip); }
int run_unblockmac() { return kest_unblock_mac(opt.arg_macip); }
int run_showblockedmacs() { return kestShowBlockedMACs(); }
int run_unblockallmacs() { return kestUnblockAllMACs(); }
int run_ismaster() { return kest_is_cluster_master(); }
int run_setmaster() { return kestSetClusterMaster(); }
int run_unsetmaster() { return kestUnsetClusterMaster(); }
int run_setmacfiltering() { return kest_set_mac_filtering(opt.arg_minmacs, opt.arg_maxmacs); }
int run_getmacfiltering() { return kest_get_mac_filtering(); }
int run_stopmacfiltering() { return kestStopMacFiltering(); }
int run_set_range_reg_lease_time()
{
    return kest::cli::range_lease_time(KEST_LEASE_SET_REG, opt.arg_lease_time,
                                       opt.arg_range_number);
}
int run_set_range_reg_lease_time_spread()
{
    return kest::cli::range_lease_time(KEST_LEASE_SET_REG_SPREAD, opt.arg_lease_time_spread,
                                       opt.arg_range_number);
}
int run_set_range_unreg_lease_time()
{
    return kest::cli::range_lease_time(KEST_LEASE_SET_UNREG, opt.arg_lease_time,
                                       opt.arg_range_number);
}
int run_set_range_unreg_lease_time_spread()
{
    return kest::cli::range_lease_time(KEST_LEASE_SET_UNREG_SPREAD, opt.arg_lease_time_spread,
                                       opt.arg_range_number);
}
int run_set_vlan_roaming_group_id()
{
    // The operation answers a missing address with -1, which would read as success.
    if (!opt.arg_aip) {
        fputs("aIP parameter (-J) MUST be set.\n", stderr);
        return 0;
    }
    if (!fits_16_bits(opt.arg_group, "group"))
        return 0;
    return kestSetVLANRoamingGroupID(opt.arg_aip, static_cast<uint16_t>(opt.arg_group));
}
int roaming_group(uint32_t operation, bool with_vlan)
{
    if (!fits_16_bits(opt.arg_group, "group") || (with_vlan && !fits_16_bits(opt.arg_vlan, "vlan")))
        return 0;
    return kest::cli::vlan_roaming_group(operation, static_cast<uint16_t>(opt.arg_group),
                                         static_cast<uint16_t>(opt.arg_vlan));
}
int run_add_vlan_roaming_group() { return roaming_group(KEST_VGROUP_ADD, false); }
int run_del_vlan_roaming_group() { return roaming_group(KEST_VGROUP_DELETE, false); }
int run_clear_vlan_roaming_group() { return roaming_group(KEST_VGROUP_CLEAR, false); }
int run_clear_vlan_roaming_groups()
{
    return kest::cli::vlan_roaming_group(KEST_VGROUP_CLEAR_ALL, 0, 0);
}
int run_add_vlan_to_roaming_group() { return roaming_group(KEST_VGROUP_ADD_VLAN, true); }
int run_del_vlan_from_roaming_group() { return roaming_group(KEST_VGROUP_REMOVE_VLAN, true); }
int run_is_ip_upgradeable() { return kest::cli::is_ip_upgradeable(opt.arg_aip); }
int run_range_filter()
{
    return kest::cli::range_filter_command(opt.cmd_accept_range, opt.cmd_deny_range,
                                           opt.cmd_unfilter_range, opt.cmd_unfilter_all_ranges,
                                           opt.arg_range_network, opt.arg_range_netmask);
}
int run_show_filtered_ranges() { return kest_show_filtered_ranges(); }
int run_gen_reg_nl()
{
    return kest::cli::gen_reg_nl(opt.arg_macip, opt.arg_aip, opt.arg_typeofservice);
}
int run_gen_unreg_nl() { return kest::cli::gen_unreg_nl(opt.arg_macip, opt.arg_aip); }

// The first command flag set, in the order of precedence, decides; with none, the
// result of the last operation that acted while parsing. The trace names the flag that
// decided, since the others given with it are ignored without a word.
int dispatch()
{
#define KESCL_COMMAND(order, flag, runner)                                                         \
    if (args.cmd_##flag) {                                                                         \
        debug_output("(main)", "COMMAND=", "--" #flag, nullptr);                                   \
        if (!handed_values_well_formed(handed_values(#flag)))                                      \
            return 0;                                                                              \
        return run_##runner();                                                                     \
    }
#include "cli/kescl_commands.def"
#undef KESCL_COMMAND
    return static_cast<int>(g_RC);
}

} // namespace

// ---------------------------------------------------------------------- usage texts

void kescl_print_long_usage(FILE *out)
{
    fprintf(out, "%s\n", KESCL_USAGE_FIRST_LINE);
    char line[512];
    for (const KesclUsageItem &u : KESCL_USAGE) {
        if (u.kind == KESCL_USAGE_SECTION) {
            fprintf(out, "\n%s\n", u.text);
            continue;
        }
        kescl_format_line(KESCL_OPTIONS[kescl_option_index(u.text)], u.kind == KESCL_USAGE_SUB,
                          line, sizeof line);
        fprintf(out, "%s\n", line);
    }
    fprintf(out, "\n%s", KESCL_USAGE_CLOSING);
}

void kescl_print_short_usage(FILE *out) { fputs(KESCL_SHORT_USAGE, out); }

void kestSetDebugOn()
{
    DebugLevel = 10;
    debug_output("Debug ON", nullptr);
}

void kestSetSchedDebugMode(const char *mode)
{
    if (mode)
        g_ScheduleDebug = s_atoi(mode);
}

// ---------------------------------------------------------------------------- main

int main(int argc, char **argv)
{
    g_TrackAllUsage = 0;
    g_ScheduleDebug = 0;
    args = KesclArgs{};
    g_RC = 1; // no operation has run yet
    kestMSG_Setup("kestrdi", 0, KEST_LOG_FACILITY, 0);

    g_table = build_option_table();
    if (!g_table) {
        kest::log(LOG_ERR, "kescl: out of memory");
        fputs("kescl: out of memory", stderr);
        return 1;
    }

    char pid[12];
    debug_output("(main)", "START", nullptr);
    debug_output("(main)", "PID=", itoa(static_cast<int>(getpid()), pid), nullptr);

    progname = argc > 0 ? argv[0] : nullptr;
    if (argc <= 1) {
        kescl_print_short_usage(stdout);
        fputc('\n', stdout);
        return 0;
    }

    refuse_ambiguous_abbreviations(argc, argv, g_table);
    optSetFatalFunc(option_error);
    // 0: a negative number is never taken as an option's argument.
    optParseOptions(&argc, argv, g_table, 0);

    int result = dispatch();
    if (result != 0) {
        debug_output("(main)", "END", nullptr);
        return 0;
    }
    return 1;
}
