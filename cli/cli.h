// kescl, the administrator's command line of the registration driver: one run parses the
// options (those bound to a function act while they are parsed), then carries out at
// most one command, chosen by a fixed precedence, and ends with status 0 when the
// command's result is non-zero and 1 when it is zero.
//
// Files, in the order of this header:
//   kescl.cpp           main: start-up, the option table, the precedence of commands
//   kescl_handlers.cpp  the command handlers and the commands the dispatcher runs itself
//                       (library kescl_handlers, which the unit tests link with the fake
//                       of libkest)
//   kescl_options.def   the option table (also read by kescl_docgen)
//   kescl_usage.def     the layout of the long usage text and of the man page
//   kescl_commands.def  the precedence of commands
//   kescl_docgen.cpp    build-time writer of the man page kescl.1 and the bash completion
//
// Handlers take their parameters as the command line gave them: a text parameter that
// was not given is null, an unsigned one is 0. Each returns the result of the operation
// it called (1 done, 0 refused), or 0 after its own message when a parameter it needs is
// missing; argument messages go to standard error.
#pragma once

#include "driver/driver.h"

#include <cstdint>

// ========================================================================== kescl.cpp

// The first element of the argument vector.
extern char *progname;

// -V: DebugLevel = 10 and the trace line "Debug ON"; options parsed before it are not traced.
void kestSetDebugOn();
// --scheddebug=N: g_ScheduleDebug (daemon_conf.h) = s_atoi(N) when the text is present.
void kestSetSchedDebugMode(const char *mode);

// The long usage text (-h) and the short one (no argument at all), each without its
// final newline.
void kescl_print_long_usage(FILE *out);
void kescl_print_short_usage(FILE *out);

// ================================================================= kescl_handlers.cpp

// ------------------------------------------------------- simple identifier handlers
// "MAC first": the entry is named by macip when given, else by aip.
int kest_status(const char *macip, const char *aip, const char *mask);
int kest_perm(const char *macip, const char *aip, const char *oip);
int kest_unperm(const char *macip, const char *aip, const char *oip);
int kest_perm_mac(const char *macip, const char *aip);
int kest_reassign_ip(const char *macip, const char *aip);
int kest_reset_candidate_counter(const char *macip, const char *aip);
int kest_reassign_mac(const char *macip, const char *newmac, const char *aip);
int kest_get_reg_entry(const char *macip, const char *aip);
int kest_set_entry_vlan_id(const char *macip, const char *aip, const char *vlan);
int kest_set_range_relay_mac(const char *start, const char *end, const char *mac);
int kest_set_counter_element(const char *macip, const char *aip, const char *counter,
                             const char *value);
int kest_register(const char *macip, const char *aip, const char *room, const char *port,
                  uint16_t group, const char *typeofservice);
int kest_unregister(const char *macip, const char *aip, const char *room, const char *port);

// ----------------------------------------------------------- room and port handlers
int kest_orig_room(const char *macip, const char *aip, const char *room, const char *port);
int kest_unset_curr(const char *macip, const char *aip, const char *room, const char *port);
int kest_curr_room(const char *macip, const char *aip, const char *room, const char *port);
int kest_block(const char *macip, const char *aip, const char *room, const char *port);
int kest_unblock(const char *macip, const char *aip, const char *room, const char *port);
int kest_delete(const char *macip, const char *aip, const char *room, const char *port);

// -------------------------------------------------------- flag and address handlers
int kest_setflag(const char *macip, const char *aip, unsigned flag);
int kest_setflag2(const char *macip, const char *aip, unsigned flag);
int kest_setflag3(const char *macip, const char *aip, unsigned flag);
int kest_unsetflag(const char *macip, const char *aip, unsigned flag);
int kest_unsetflag2(const char *macip, const char *aip, unsigned flag);
int kest_unsetflag3(const char *macip, const char *aip, unsigned flag);
int kest_set_oip(const char *macip, const char *aip, const char *oip);
int kest_set_iip(const char *macip, const char *aip, const char *iip);
int kest_set_nip(const char *macip, const char *aip, const char *nip);
int kest_set_nip_pri(const char *macip, const char *aip, const char *nippri);
int kest_set_qid(const char *macip, const char *aip, uint16_t qid);
int kest_set_nip_exp(const char *macip, const char *aip, const char *timestr);

// ------------------------------------------------------------- the other handlers
int kest_set_reg_expiry(const char *macip, const char *aip, const char *timestr);
int kest_increment_counter(const char *macip, const char *aip, const char *counters);
int kest_decrement_counter(const char *macip, const char *aip, const char *counters);
// Standard output when filename is null. An output file that cannot be opened ends the
// run through fatal.
int kest_health(const char *filename);
// 1 when the driver's whole state stream was copied, 0 otherwise. A backup into a regular
// file goes to a temporary file beside it that replaces it only when complete, so a
// failed backup leaves the previous file as it was.
int kest_backup(const char *filename);
// Standard input when filename is null. A text state file ends the run with status 1;
// otherwise the stream goes to the driver and the driver is initialized: the result is
// the initialization's, or 0 when the stream could not be written to the driver.
int kest_restore(const char *filename);
int kest_reserve_ip(const char *macip, const char *start, const char *type);
int kest_reserve_uid(uint16_t uid);
int kest_unreserve_uid(uint16_t uid);
int kest_is_cluster_master();
int kest_set_max_reg_users(unsigned n);
int kest_get_mac_filtering();
int kest_set_mac_filtering(const char *minmacs, const char *maxmacs);
int kest_block_mac(const char *macip);
int kest_unblock_mac(const char *macip);
// The shared step of the range-filter commands; rec may be null (a cleared record).
int kest_range_filtering(KestRangeFilterStr *rec, uint32_t operation, uint32_t index);
int kest_show_filtered_ranges();

namespace kest::cli {
// -------------------------------------------------- commands of the dispatcher itself
// Range lease times: operation KEST_LEASE_*, with the one value it sets.
int range_lease_time(uint32_t operation, unsigned value, unsigned range_number);
// Roaming groups: operation KEST_VGROUP_*; the VLAN counts for operations 6 and 7 only.
int vlan_roaming_group(uint32_t operation, uint16_t group, uint16_t vlan);
// Row 30: both addresses must be present dotted quads.
int set_range_vlan_id(const char *start, const char *end, unsigned vlan);
int is_ip_upgradeable(const char *aip);
// Row 68: the first of the four flags that is set chooses the operation.
int range_filter_command(int accept, int deny, int unfilter, int unfilter_all, const char *network,
                         const char *netmask);
// Registration events: a refused parameter ends the run at once with status 1.
int gen_reg_nl(const char *macip, const char *aip, const char *typeofservice);
int gen_unreg_nl(const char *macip, const char *aip);
} // namespace kest::cli
