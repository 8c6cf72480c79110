// The request decoder of the registration driver and the effect of each command; the
// table of effects is platform/regdriver/README.md.
#include "platform/regdriver/regdriver.h"

#include "platform/kest/kest_wire.h"
#include "platform/kestutil/kestutil.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>

namespace {

// Limits on what one client can make the driver hold. An add at the limit is refused, but adding
// an item already present still succeeds, since the lookup for a duplicate comes first.
constexpr size_t MAX_RANGE_FILTERS = 1024;
constexpr size_t MAX_VLAN_GROUPS = 4096;
constexpr size_t MAX_BLOCKED_MACS = 65536;

// Copies a room text of the request into the entry: at most max characters, the rest
// of the field zero, whether or not the request terminated it.
template <size_t N>
void copy_room(char (&dst)[N], const char (&src)[N], size_t max)
{
    // The bound N - 1 keeps room for a terminator even when max is as large as the field: with a
    // field of 8 and a max of 20, at most 7 characters are taken. The length is measured before
    // anything is written.
    size_t n = strnlen(src, std::min(max, N - 1));
    memset(dst, 0, N);
    memcpy(dst, src, n);
}

// Compares up to the first zero byte or the field's end, so neither text has to be terminated. The
// length test comes first, so "12" does not match "123".
template <size_t N>
bool room_equal(const char (&a)[N], const char (&b)[N])
{
    return strnlen(a, N) == strnlen(b, N) && memcmp(a, b, strnlen(a, N)) == 0;
}

// An all-zero MAC stands for "not given" in requests.
bool has_mac(const KestRegStr &q) { return !mac_is_zero(q.mac); }

// The entry the request's key names: by assigned IP when one is given (and then the MAC,
// when given too, must be that entry's), else by MAC.
KestRegStr *find_key(RegTable &t, const KestRegStr &q)
{
    // An address that names no entry gives null even when the request also carries a known MAC;
    // there is no fall back to the MAC.
    if (q.assignedIP != 0) {
        KestRegStr *e = table_by_aip(t, q.assignedIP);
        if (e != nullptr && has_mac(q) && memcmp(e->mac, q.mac, 6) != 0)
            return nullptr;
        return e;
    }
    if (has_mac(q))
        return table_by_mac(t, q.mac);
    return nullptr;
}

// Looks in the driver's own list of blocked MACs. KEST_FLAG_BLOCKED on an entry is a separate mark
// that this does not consult.
bool mac_blocked(const Driver &d, const uint8_t *mac)
{
    for (const auto &b : d.blockedMACs)
        if (memcmp(b.data(), mac, 6) == 0)
            return true;
    return false;
}

// Whether a client with this original IP and MAC is admitted: the first range filter
// that holds the address decides, and MAC filtering, when on, admits a client whose
// last MAC byte lies in one of its ranges.
bool admitted(const Driver &d, uint32_t origIP, const uint8_t *mac)
{
    if (origIP != 0)
        for (const KestRangeFilterStr &f : d.rangeFilters)
            if ((origIP & f.netmask) == (f.network & f.netmask)) {
                if (f.deny != 0)
                    return false;
                // An allowing filter ends the search, so a later denying one that also holds the
                // address has no effect. The client must still pass MAC filtering below.
                break;
            }
    if (d.macFiltering) {
        // With filtering on and an empty list no client is admitted. The second bound keeps the
        // index inside the fixed array whatever count holds.
        for (uint32_t i = 0; i < d.macFilter.count && i < KEST_MAC_FILTER_MAX; i++)
            if (d.macFilter.ranges[i].low <= mac[5] && mac[5] <= d.macFilter.ranges[i].high)
                return true;
        return false;
    }
    return true;
}

// Sets when an unused entry may be purged, counted from the given time: from 1000 with expires 600
// gives 1600. A result of 0 means no expiry, which driver_purge skips.
void renew(const RegTable &t, KestRegStr *e, int64_t from)
{
    e->entryExpires = t.settings.expires > 0 ? from + t.settings.expires : 0;
}

// Drops the registered flag, the service bits and both registration times, but leaves the entry,
// its address and its entryExpires as they are. A caller that wants the entry to live on for a
// full period renews it itself.
void end_registration(RegTable &t, KestRegStr *e)
{
    // This code changes the flags word of a stored entry through table_set_flags and not by
    // assignment; limit_reached depends on the table's nregistered agreeing with the flags.
    table_set_flags(t, e, e->flags & ~(KEST_FLAG_REGISTERED | KEST_FLAG_SERVICE_MASK));
    e->registered = 0;
    e->regExpires = 0;
}

bool limit_reached(const Driver &d)
{
    // A limit of 0 means none. Lowering the limit below the present number ends no registration;
    // it just refuses new ones until enough have gone. The test for a positive limit also keeps
    // the cast from seeing a negative value.
    return d.maxRegUsers > 0 && d.table->nregistered >= size_t(d.maxRegUsers);
}

// A new entry for a MAC, with an address from the active ranges; null when none is left.
KestRegStr *create_entry(RegTable &t, const uint8_t *mac, int64_t now)
{
    // The entry is built outside the table and added once it has an address, so a failed
    // allocation leaves the table unchanged. It starts without flags; registering it is left to
    // the caller.
    KestRegStr e{};
    memcpy(e.mac, mac, 6);
    e.assignedIP = table_allocate(t);
    if (e.assignedIP == 0)
        return nullptr;
    e.created = now;
    e.lastUsed = now;
    renew(t, &e, now);
    return table_add(t, e);
}

// The entry of the MAC placed at the given address: moved there when the address is
// free, created there when the MAC is unknown; null when the address is another's.
KestRegStr *place_mac_at(RegTable &t, const uint8_t *mac, uint32_t aip, int64_t now)
{
    // Zero is "not given" for both, so neither may become the key of an entry.
    if (mac_is_zero(mac) || aip == 0)
        return nullptr;
    KestRegStr *e = table_by_mac(t, mac);
    // A known entry keeps its flags, rooms and times; only its address changes. When table_set_aip
    // refuses, the caller gets null.
    if (e != nullptr)
        return table_set_aip(t, e, aip) ? e : nullptr;
    KestRegStr n{};
    memcpy(n.mac, mac, 6);
    n.assignedIP = aip;
    n.created = now;
    n.lastUsed = now;
    renew(t, &n, now);
    return table_add(t, n);
}

// True when one group with this id holds both VLANs. With group 7 holding 10 and 20, a move from
// 10 to 20 roams and one from 10 to 30 does not. Id 0 means no group and matches nothing.
bool vlans_roam(const RegTable &t, uint16_t group, uint16_t a, uint16_t b)
{
    for (const KestVlanRoamingGroupStr &g : t.groups) {
        if (g.groupId != group || group == 0)
            continue;
        bool ha = false, hb = false;
        // The bound on the array size is needed beside count, which comes from the table and is
        // not checked here.
        for (uint16_t i = 0; i < g.count && i < KEST_VLAN_GROUP_MAX_VLANS; i++) {
            ha |= g.vlans[i] == a;
            hb |= g.vlans[i] == b;
        }
        if (ha && hb)
            return true;
    }
    return false;
}

// A client seen on another VLAN: with unregister-on-VLAN-change set, a move outside
// its roaming group ends its registration.
void change_vlan(RegTable &t, KestRegStr *e, uint16_t vlan)
{
    // VLAN 0 in a request means it was not told, so the last known VLAN stays.
    if (vlan == 0 || vlan == e->vlan)
        return;
    // An entry without a VLAN yet has not moved, so its first sighting keeps the registration. The
    // old VLAN is needed for this test, hence the assignment comes after it.
    if (t.settings.unregonvlanchange != 0 && e->vlan != 0 && (e->flags & KEST_FLAG_REGISTERED) &&
        !vlans_roam(t, e->vlanGroup, e->vlan, vlan))
        end_registration(t, e);
    e->vlan = vlan;
}

// The pointer leads into the groups vector, so it must not be used after a group is added or
// erased.
KestVlanRoamingGroupStr *find_group(RegTable &t, uint16_t id)
{
    for (KestVlanRoamingGroupStr &g : t.groups)
        if (g.groupId == id)
            return &g;
    return nullptr;
}

// Both ends must match exactly; an address inside a range, or a part of one, does not name it.
KestAddrRangeStr *find_range(RegTable &t, uint32_t start, uint32_t end)
{
    for (KestAddrRangeStr &r : t.ranges)
        if (r.start == start && r.end == end)
            return &r;
    return nullptr;
}

void ip_text(uint32_t ip, char *buf) { ipconvert(ip, buf); }

// ------------------------------------------------------------------ commands by kind

int int_command(Driver &d, uint32_t cmd, int32_t &v, int64_t now)
{
    // v is both argument and answer, and with_record copies it back to the client. Values kept in
    // settings belong to the table and are replaced with it by driver_load; those kept in the
    // Driver itself, such as maxRegUsers and debugMode, outlive a load.
    KestDriverHeader &s = d.table->settings;
    switch (cmd) {
    case KEST_CMD_VERSION: v = KEST_DRIVER_VERSION; return 1;
    case KEST_CMD_PURGE: driver_purge(d, now); return 1;
    case KEST_CMD_SET_PURGE_TIME:
        if (v < 0)
            return 0;
        s.purgetm = v;
        return 1;
    case KEST_CMD_SET_EXPIRY_MODE:
        // The registration command compares this mode with 1, under which a registration gets no
        // end time.
        if (v < 0)
            return 0;
        s.expmode = v;
        return 1;
    case KEST_CMD_SET_EXPIRY_TIME:
        // A new expiry time does not touch times already stored in entries; it takes effect at
        // each entry's next renewal or registration. 0 turns expiry off for those.
        if (v < 0)
            return 0;
        s.expires = v;
        return 1;
    case KEST_CMD_SET_UNREG_DHCP_LEASE:
        if (v < 0)
            return 0;
        s.unregDhcpLease = v;
        return 1;
    case KEST_CMD_SET_DEBUG_MODE: d.debugMode = v; return 1;
    case KEST_CMD_SET_TOD_GRACE:
        if (v < 0)
            return 0;
        s.tdgrace = v;
        return 1;
    // Not checked for sign, unlike the durations around it: an offset may be negative.
    case KEST_CMD_SET_TZ_OFFSET: s.tzOffset = v; return 1;
    case KEST_CMD_SET_IPSEC_DEBUG: d.ipsecDebug = v; return 1;
    case KEST_CMD_SET_IPSEC_NAT_MODE: d.ipsecNatMode = v; return 1;
    case KEST_CMD_SET_REG_DHCP_LEASE:
        if (v < 0)
            return 0;
        s.regDhcpLease = v;
        return 1;
    case KEST_CMD_SET_MAX_REG_USERS:
        // 0 is accepted and lifts the limit, see limit_reached.
        if (v < 0)
            return 0;
        d.maxRegUsers = v;
        return 1;
    case KEST_CMD_GET_MAX_REG_USERS: v = d.maxRegUsers; return 1;
    case KEST_CMD_GET_NUM_REG_USERS: v = int32_t(d.table->nregistered); return 1;
    case KEST_CMD_SET_EMAILS_PER_REG:
        if (v < 0)
            return 0;
        s.emailsperreg = v;
        return 1;
    case KEST_CMD_SET_UNREG_ON_VLAN_CHANGE: s.unregonvlanchange = v; return 1;
    case KEST_CMD_SET_NO_DYN_MAC_MODE: d.noDynMacMode = v; return 1;
    case KEST_CMD_NUM_BLOCKED_MACS: v = int32_t(d.blockedMACs.size()); return 1;
    // One of the three commands driver_request lets through while halted, so a client can read the
    // 0.
    case KEST_CMD_DRIVER_STATE: v = d.halted ? 0 : 1; return 1;
    case KEST_CMD_NUM_FILTERED_RANGES: v = int32_t(d.rangeFilters.size()); return 1;
    // In the daemon the two stream commands do not get this far: handle_frames holds them back for
    // settle_streams.
    default: return 0;
    }
}

int plain_command(Driver &d, uint32_t cmd)
{
    RegTable &t = *d.table;
    switch (cmd) {
    // Ends a halt and nothing more; the table, filters and settings are as they were.
    case KEST_CMD_INITIALIZE: d.halted = false; return 1;
    // While this is set driver_request refuses nearly every request, and the daemon's loop skips
    // its timed purge.
    case KEST_CMD_HALT: d.halted = true; return 1;
    case KEST_CMD_DUMP: {
        kest::log(LOG_INFO,
                  "kesregd: dump: %zu entries, %zu registered, %zu ranges, %zu VLAN roaming "
                  "groups, %zu reserved UIDs",
                  t.nlive, t.nregistered, t.ranges.size(), t.groups.size(), t.uids.size());
        // Slots are reused storage: live tells which of them hold an entry, so a walk over slots
        // has to test it before reading one.
        for (size_t i = 0; i < t.slots.size(); i++) {
            if (!t.live[i])
                continue;
            const KestRegStr &e = t.slots[i];
            char ip[16], mac[18];
            ip_text(e.assignedIP, ip);
            btom(e.mac, mac);
            kest::log(LOG_INFO, "kesregd: dump: %s %s flags 0x%x", ip, mac, e.flags);
        }
        return 1;
    }
    case KEST_CMD_SET_NO_CANDIDATES: d.noCandidates = true; return 1;
    case KEST_CMD_CLEAR_NO_CANDIDATES: d.noCandidates = false; return 1;
    case KEST_CMD_ENABLE_ARP: d.arp = true; return 1;
    case KEST_CMD_DISABLE_ARP: d.arp = false; return 1;
    // Empties the list of blocked MACs; entries that carry KEST_FLAG_BLOCKED keep it.
    case KEST_CMD_UNBLOCK_ALL_MACS: d.blockedMACs.clear(); return 1;
    case KEST_CMD_CLEAR_ALL_NIPS:
        for (size_t i = 0; i < t.slots.size(); i++) {
            if (!t.live[i])
                continue;
            KestRegStr &e = t.slots[i];
            e.nip = 0;
            e.nipPri = 0;
            e.nipStart = 0;
            e.nipDuration = 0;
        }
        return 1;
    default: return 0;
    }
}

// A "-" in the request (KEST_COUNTER_NONE) names no change for that counter; it is not a
// number to add. A counter without a value takes no change, and a result must stay within
// 0 to 2^31-1. Both counters change, or neither.
int counters_change(KestRegStr *e, KestRegStr &q, int sign)
{
    // The sums are taken in 64 bits so that an overflow can be seen: 2147483640 plus 10 gives
    // 2147483650, above the limit, and is refused instead of wrapping.
    int64_t next[2];
    for (int i = 0; i < 2; i++) {
        // The present value is the default, so a counter without a change, or without a value, is
        // written back as it was.
        next[i] = e->counters[i];
        if (q.counters[i] == KEST_COUNTER_NONE || q.counters[i] == 0)
            continue;
        if (e->counters[i] == KEST_COUNTER_NONE) {
            // The index of the counter at fault goes back to the client in the request, which
            // with_record copies out on failure too.
            q.counterIndex = i;
            return 0;
        }
        next[i] = int64_t(e->counters[i]) + int64_t(q.counters[i]) * sign;
        if (next[i] < 0 || next[i] > INT32_MAX) {
            q.counterIndex = i;
            return 0;
        }
    }
    // Reached once both results are known to fit. Taking 3 and 5 from counters 10 and 2 gives 7
    // and -3: the call fails with index 1 and the first counter is still 10.
    e->counters[0] = int32_t(next[0]);
    e->counters[1] = int32_t(next[1]);
    return 1;
}

// The entries a request without a key names: those of its original room when it gives
// one, and of its original port when it gives one (0 names no port; the delete request
// carries none). A request that gives neither names nothing. Returns how many matched.
template <class F>
size_t for_each_in_room(RegTable &t, const KestRegStr &q, F f)
{
    // The wanted room is cut and padded by copy_room just as a stored one is, so that an overlong
    // or unterminated text in the request still compares equal to what was kept of it.
    KestRegStr room{};
    copy_room(room.origRoom, q.origRoom, KEST_ORIG_ROOM_MAX);
    if (room.origRoom[0] == '\0' && q.origPort == 0)
        return 0;
    size_t matched = 0;
    // Goes by index and tests live at each step, so f may remove the entry it is handed, as the
    // delete command does. When both room and port are given, both must match.
    for (size_t i = 0; i < t.slots.size(); i++) {
        if (!t.live[i] ||
            (room.origRoom[0] != '\0' && !room_equal(t.slots[i].origRoom, room.origRoom)) ||
            (q.origPort != 0 && t.slots[i].origPort != q.origPort))
            continue;
        f(&t.slots[i]);
        matched++;
    }
    return matched;
}

// q carries the request in and the answer out. Cases that break with e set have the whole entry
// copied into q at the end; cases that return 1 themselves leave q as sent, apart from a field
// they set.
int regstr_command(Driver &d, uint32_t cmd, KestRegStr &q, int64_t now)
{
    RegTable &t = *d.table;
    KestHealthStr &h = d.health;
    KestRegStr *e = nullptr;
    switch (cmd) {
    case KEST_CMD_REGISTER: {
        // Finds the entry to register or creates one. Creation needs a MAC without an address: an
        // address that names no entry, or an entry with another MAC, is an error and not a wish
        // for that address.
        e = find_key(t, q);
        bool fresh = false;
        if (e == nullptr) {
            if (q.assignedIP != 0 || !has_mac(q) || mac_blocked(d, q.mac))
                return 0;
            // Asked before create_entry, so a full driver does not use up an address for a client
            // it will refuse.
            if (limit_reached(d))
                return 0;
            e = create_entry(t, q.mac, now);
            if (e == nullptr)
                return 0;
            fresh = true;
        }
        // An entry already registered is counted in the limit, so registering it again passes even
        // when the driver is full.
        if (!(e->flags & KEST_FLAG_REGISTERED) && limit_reached(d)) {
            if (fresh)
                table_remove(t, e);
            return 0;
        }
        // The service bits are replaced by those of the request, not added to them. Its other flag
        // bits are ignored here.
        table_set_flags(t, e,
                        (e->flags & ~KEST_FLAG_SERVICE_MASK) | KEST_FLAG_REGISTERED |
                            (q.flags & KEST_FLAG_SERVICE_MASK));
        copy_room(e->origRoom, q.origRoom, KEST_ORIG_ROOM_MAX);
        e->origPort = q.origPort;
        // 0 leaves the entry's group as it is, whereas the room and port above are overwritten
        // even when blank.
        if (q.vlanGroup != 0)
            e->vlanGroup = q.vlanGroup;
        e->registered = now;
        // 0 means the registration has no end. Otherwise, at time 10000 with expires 3600, it ends
        // at 13600, the same moment the renewal below gives the entry itself.
        e->regExpires =
            t.settings.expmode == 1 || t.settings.expires <= 0 ? 0 : now + t.settings.expires;
        renew(t, e, now);
        break;
    }
    // Succeeds for an entry that was not registered too; the entry stays and keeps its address.
    case KEST_CMD_UNREGISTER:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        end_registration(t, e);
        break;
    case KEST_CMD_DELETE: {
        // A key that names no entry fails here and does not go on to the room. Only a request
        // without address and MAC deletes by room or port, and then possibly many entries.
        if ((q.assignedIP != 0 || has_mac(q))) {
            if ((e = find_key(t, q)) == nullptr)
                return 0;
            // The case returns at once because e must not be read after the removal, as the copy
            // at the end would do.
            table_remove(t, e);
            return 1;
        }
        return for_each_in_room(t, q, [&](KestRegStr *r) { table_remove(t, r); }) > 0 ? 1 : 0;
    }
    // A plain lookup: a null e is turned into 0 by the test after the switch.
    case KEST_CMD_GET_STATUS:
    case KEST_CMD_LOOKUP:
    case KEST_CMD_GET_REGISTRATION_ENTRY: e = find_key(t, q); break;
    case KEST_CMD_GET_ASS_FROM_MAC:
        // Counts the attempt before its outcome is known, and the success apart. Health counters
        // sit in the Driver, so loading a new table does not reset them.
        h.counter[KEST_HEALTH_AIP_LOOKUPS]++;
        e = has_mac(q) ? table_by_mac(t, q.mac) : nullptr;
        if (e != nullptr)
            h.counter[KEST_HEALTH_AIP_LOOKUPS_OK]++;
        break;
    case KEST_CMD_GET_BY_AIP:
        h.counter[KEST_HEALTH_PAIR_LOOKUPS]++;
        e = table_by_aip(t, q.assignedIP);
        if (e != nullptr)
            h.counter[KEST_HEALTH_PAIR_LOOKUPS_OK]++;
        break;
    case KEST_CMD_SET_ORIG_ROOM_PORT:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // Room and port are set as a pair: a request that leaves one blank clears that one.
        copy_room(e->origRoom, q.origRoom, KEST_ORIG_ROOM_MAX);
        e->origPort = q.origPort;
        break;
    case KEST_CMD_SET_CURR_ROOM_PORT:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        copy_room(e->currRoom, q.currRoom, KEST_CURR_ROOM_MAX);
        e->currPort = q.currPort;
        break;
    case KEST_CMD_BLOCK:
    case KEST_CMD_UNBLOCK: {
        // Shared by the form with a key and the form by room, so both change the flag alike.
        auto apply = [&](KestRegStr *r) {
            table_set_flags(t, r,
                            cmd == KEST_CMD_BLOCK ? r->flags | KEST_FLAG_BLOCKED
                                                  : r->flags & ~KEST_FLAG_BLOCKED);
        };
        if (q.assignedIP == 0 && !has_mac(q)) {
            // A block by room or port alone names every entry plugged in there.
            return for_each_in_room(t, q, apply) > 0 ? 1 : 0;
        }
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        apply(e);
        break;
    }
    case KEST_CMD_SET_PERM:
    case KEST_CMD_UNSET_PERM:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // A permanent entry is passed over by both steps of driver_purge: neither the entry nor
        // its registration expires.
        table_set_flags(t, e,
                        cmd == KEST_CMD_SET_PERM ? e->flags | KEST_FLAG_PERMANENT
                                                 : e->flags & ~KEST_FLAG_PERMANENT);
        break;
    case KEST_CMD_UNSET_CURRENT_IP:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->lastUsedIP = 0;
        memset(e->currRoom, 0, sizeof(e->currRoom));
        e->currPort = 0;
        break;
    case KEST_CMD_SET_PERM_MAC:
        // The blocked list is asked first, so a blocked MAC neither moves nor creates an entry. An
        // address held by another MAC makes place_mac_at return null and the command fail.
        if (mac_blocked(d, q.mac) || (e = place_mac_at(t, q.mac, q.assignedIP, now)) == nullptr)
            return 0;
        table_set_flags(t, e, e->flags | KEST_FLAG_PERMANENT);
        break;
    case KEST_CMD_ASSIGN_OIP:
        if (mac_blocked(d, q.mac) || (e = place_mac_at(t, q.mac, q.assignedIP, now)) == nullptr)
            return 0;
        e->origIP = q.origIP;
        break;
    case KEST_CMD_SET_REG_EXPIRY:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // Stored as given: 0 means no end, and a time already past ends the registration at the
        // next purge.
        e->regExpires = q.regExpires;
        break;
    case KEST_CMD_GET_BYTE_COUNTS:
    case KEST_CMD_ZERO_BYTE_COUNTS:
        // These two go by MAC alone; an assigned IP in the request is not looked at. After
        // zeroing, the client gets the zeros back and not the old totals.
        if (!has_mac(q) || (e = table_by_mac(t, q.mac)) == nullptr)
            return 0;
        if (cmd == KEST_CMD_ZERO_BYTE_COUNTS)
            e->bytesIn = e->bytesOut = e->pktsIn = e->pktsOut = 0;
        break;
    case KEST_CMD_SET_FLAG:
    case KEST_CMD_CLEAR_FLAG:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        if (cmd == KEST_CMD_SET_FLAG) {
            // Setting the registered flag this way counts toward the limit like a registration,
            // but the limit does not matter when the entry has the flag already. No registration
            // times are set here.
            if ((q.flags & KEST_FLAG_REGISTERED) && !(e->flags & KEST_FLAG_REGISTERED) &&
                limit_reached(d))
                return 0;
            table_set_flags(t, e, e->flags | q.flags);
        } else {
            table_set_flags(t, e, e->flags & ~q.flags);
        }
        break;
    case KEST_CMD_SET_FLAG2:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // The second and third flag words have no part in the count of registrations, so they are
        // changed in place.
        e->flags2 |= q.flags2;
        break;
    case KEST_CMD_SET_FLAG3:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->flags3 |= q.flags3;
        break;
    case KEST_CMD_CLEAR_FLAG2:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->flags2 &= ~q.flags2;
        break;
    case KEST_CMD_CLEAR_FLAG3:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->flags3 &= ~q.flags3;
        break;
    case KEST_CMD_SET_VLAN:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // Set directly, without the roaming test of change_vlan, so this does not end a
        // registration.
        e->vlan = q.vlan;
        break;
    case KEST_CMD_REASSIGN_IP: {
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // A new address is looked for in the entry's present range first, then in the others. The
        // entry holds its old address until table_set_aip succeeds, so a failure leaves it where
        // it was.
        int64_t r = table_range_of(t, e->assignedIP);
        uint32_t ip = r >= 0 ? table_allocate_in(t, size_t(r)) : 0;
        if (ip == 0)
            ip = table_allocate(t);
        if (ip == 0 || !table_set_aip(t, e, ip))
            return 0;
        break;
    }
    case KEST_CMD_RESET_CANDIDATE_COUNTER:
        // The stand-in sees no ARP candidates; the entry must exist.
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        break;
    case KEST_CMD_REASSIGN_PRECEDING_AUTH_MACS: {
        if ((e = table_by_aip(t, q.assignedIP)) == nullptr)
            return 0;
        // Follows the predecessor links back from e and gives each entry on the way e's
        // concentrator MAC.
        KestRegStr *p = table_by_aip(t, e->predecessorAIP);
        // Links are set by clients and may form a loop. The test against e stops one that returns
        // to the start; the step count stops others, such as A to B to C to B, after at most as
        // many steps as there are live entries.
        for (size_t steps = 0; p != nullptr && p != e && steps < t.nlive; steps++) {
            memcpy(p->authConcMAC, e->authConcMAC, 6);
            p = table_by_aip(t, p->predecessorAIP);
        }
        break;
    }
    case KEST_CMD_SET_COUNTER:
        // A counter holds 0 to 2^31-1, or "-" (no value), which a set gives it.
        if ((e = find_key(t, q)) == nullptr || q.counterIndex < 0 || q.counterIndex > 1)
            return 0;
        if (q.counters[q.counterIndex] < 0 && q.counters[q.counterIndex] != KEST_COUNTER_NONE)
            return 0;
        e->counters[q.counterIndex] = q.counters[q.counterIndex];
        break;
    case KEST_CMD_INCREMENT_COUNTERS:
    case KEST_CMD_DECREMENT_COUNTERS:
        // 2 is the index of neither counter: a refusal that still shows it means the key named no
        // entry, while 0 or 1 names the counter that could not change.
        q.counterIndex = 2;
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        if (!counters_change(e, q, cmd == KEST_CMD_INCREMENT_COUNTERS ? 1 : -1))
            return 0;
        break;
    case KEST_CMD_SET_NIP:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->nip = q.nip;
        break;
    case KEST_CMD_SET_NIP_PRI:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->nipPri = q.nipPri;
        break;
    case KEST_CMD_SET_NIP_EXPIRY:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->nipStart = q.nipStart;
        e->nipDuration = q.nipDuration;
        break;
    case KEST_CMD_SET_VLAN_ROAMING_GROUP:
        if ((e = table_by_aip(t, q.assignedIP)) == nullptr)
            return 0;
        // An entry may join just a group that exists; 0 takes it out of its group and needs no
        // lookup.
        if (q.vlanGroup != 0 && find_group(t, q.vlanGroup) == nullptr)
            return 0;
        e->vlanGroup = q.vlanGroup;
        break;
    case KEST_CMD_SET_ORIG_IP:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->origIP = q.origIP;
        break;
    case KEST_CMD_SET_INTERFACE_IP:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->interfaceIP = q.interfaceIP;
        break;
    case KEST_CMD_SET_CURR_PORT:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->currPort = q.currPort;
        break;
    case KEST_CMD_IS_IP_UPGRADEABLE: {
        if ((e = table_by_aip(t, q.assignedIP)) == nullptr || (e->flags & KEST_FLAG_OBSOLETE))
            return 0;
        // A question that changes nothing: the answer is 1 for an entry that is not obsolete and
        // whose address lies in a range of the unroutable type. An address outside the known
        // ranges gives a negative index and the answer 0.
        int64_t r = table_range_of(t, e->assignedIP);
        if (r < 0 || t.ranges[size_t(r)].type != KEST_RANGE_UNROUTABLE)
            return 0;
        break;
    }
    case KEST_CMD_LINK_ENTRY:
        if ((e = table_by_aip(t, q.assignedIP)) == nullptr)
            return 0;
        // 0 leaves a link alone, so one request can set either link without knowing the other. It
        // follows that this command cannot clear a link.
        if (q.predecessorAIP != 0)
            e->predecessorAIP = q.predecessorAIP;
        if (q.successorAIP != 0)
            e->successorAIP = q.successorAIP;
        break;
    case KEST_CMD_ASSIGN_IP_FROM_PARAMS: {
        // Block list and filters come before any creation, so a refused client takes no address
        // from the ranges.
        if (!has_mac(q) || mac_blocked(d, q.mac) || !admitted(d, q.origIP, q.mac))
            return 0;
        e = table_by_mac(t, q.mac);
        // A known MAC keeps the address it has. q.assignedIP plays no part; the client reads its
        // address from the entry copied back.
        if (e == nullptr && (e = create_entry(t, q.mac, now)) == nullptr)
            return 0;
        // Registration goes through command 10 only, which keeps the limit and times.
        table_set_flags(t, e,
                        e->flags | (q.flags & ~(KEST_FLAG_REGISTERED | KEST_FLAG_SERVICE_MASK)));
        // Flags are added and not cleared here. The fields that follow are copied when they are
        // not zero, so a request may leave out what it does not know.
        e->flags2 |= q.flags2;
        e->flags3 |= q.flags3;
        if (!mac_is_zero(q.routerMAC))
            memcpy(e->routerMAC, q.routerMAC, 6);
        if (!mac_is_zero(q.raiMAC))
            memcpy(e->raiMAC, q.raiMAC, 6);
        if (!mac_is_zero(q.authConcMAC))
            memcpy(e->authConcMAC, q.authConcMAC, 6);
        if (q.origIP != 0)
            e->origIP = q.origIP;
        if (q.authAIP != 0)
            e->authAIP = q.authAIP;
        if (q.authFIP != 0)
            e->authFIP = q.authFIP;
        if (q.authConcIP != 0)
            e->authConcIP = q.authConcIP;
        if (q.authConcPort != 0)
            e->authConcPort = q.authConcPort;
        if (q.vlanGroup != 0)
            e->vlanGroup = q.vlanGroup;
        // Comes after the group is stored, so a request that brings both is judged by the new
        // group.
        change_vlan(t, e, q.vlan);
        break;
    }
    case KEST_CMD_OBSOLESCE:
        if ((e = table_by_aip(t, q.assignedIP)) == nullptr)
            return 0;
        table_set_flags(t, e, e->flags | KEST_FLAG_OBSOLETE);
        // Overwritten even with 0, unlike in the link command.
        e->successorAIP = q.successorAIP;
        break;
    case KEST_CMD_SET_QID:
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        e->qid = q.qid;
        break;
    case KEST_CMD_GEN_REG_NL:
    case KEST_CMD_GEN_UNREG_NL: {
        if ((e = find_key(t, q)) == nullptr)
            return 0;
        // No netlink listener exists here; the event goes to the log.
        char ip[16], mac[18];
        ip_text(e->assignedIP, ip);
        btom(e->mac, mac);
        kest::log(LOG_INFO, "kesregd: netlink %s event %s %s flags 0x%x",
                  cmd == KEST_CMD_GEN_REG_NL ? "REG" : "UNREG", mac, ip, q.flags);
        break;
    }
    case KEST_CMD_RESERVE_UID: {
        // Uid 0 asks for the lowest free one: with 1 and 2 taken, the answer is 3. A uid given by
        // the client is reserved as it is or refused when in use.
        uint16_t u = q.uid;
        if (u == 0) {
            // The loop variable is 32 bits wide because a 16-bit one would wrap from 65535 to 0
            // and never reach the end when nothing is free.
            for (uint32_t c = 1; c < 65536 && u == 0; c++)
                if (t.uidCount[c] == 0)
                    u = uint16_t(c);
            if (u == 0)
                return 0;
        } else if (t.uidCount[u] != 0) {
            return 0;
        }
        // uids and uidCount describe the same reservations and must change together; the search
        // above reads only the counts.
        t.uids.push_back(u);
        t.uidCount[u]++;
        q.uid = u;
        return 1;
    }
    case KEST_CMD_UNRESERVE_UID: {
        if (t.uidCount[q.uid] == 0)
            return 0;
        // Relies on a count above zero meaning that the list holds the uid: erasing the end
        // iterator of a failed find would be undefined.
        t.uids.erase(std::find(t.uids.begin(), t.uids.end(), q.uid));
        t.uidCount[q.uid]--;
        return 1;
    }
    default: return 0;
    }
    if (e == nullptr)
        return 0;
    // Overwrites the whole request, so it has to come after the last use of q's fields.
    q = *e;
    return 1;
}

// Plays the part of the network for one client: an appearance creates or refreshes its entry, and
// traffic adds to its totals.
int sim_command(Driver &d, uint32_t kind, KestRegStr &q, int64_t now)
{
    RegTable &t = *d.table;
    if (!has_mac(q))
        return 0;
    KestRegStr *e = table_by_mac(t, q.mac);
    if (kind == KEST_SIM_APPEAR) {
        // A client turned away here is not counted as an ARP request and leaves no entry.
        if (mac_blocked(d, q.mac) || !admitted(d, q.origIP, q.mac))
            return 0;
        d.health.counter[KEST_HEALTH_ARP_REQUESTS]++;
        if (e == nullptr) {
            if ((e = create_entry(t, q.mac, now)) == nullptr)
                return 0;
            copy_room(e->currRoom, q.currRoom, KEST_CURR_ROOM_MAX);
            // The place where a client is first seen is also its original one. The rest of
            // origRoom is zero from create_entry, so the copied text ends properly.
            memcpy(e->origRoom, e->currRoom, strnlen(e->currRoom, sizeof(e->currRoom)));
            e->origPort = q.currPort;
            e->currPort = q.currPort;
            e->vlan = q.vlan;
        } else {
            // Room and port are replaced together when the request gives either; when it gives
            // neither, the last known place stays.
            if (q.currRoom[0] != '\0' || q.currPort != 0) {
                copy_room(e->currRoom, q.currRoom, KEST_CURR_ROOM_MAX);
                e->currPort = q.currPort;
            }
            change_vlan(t, e, q.vlan);
        }
        if (q.origIP != 0)
            e->origIP = q.origIP;
        if (!mac_is_zero(q.routerMAC))
            memcpy(e->routerMAC, q.routerMAC, 6);
        e->lastUsed = now;
        renew(t, e, now);
    } else {
        // Traffic does not create an entry: a client has to appear first.
        if (e == nullptr)
            return 0;
        e->bytesIn += q.bytesIn;
        e->bytesOut += q.bytesOut;
        e->pktsIn += q.pktsIn;
        e->pktsOut += q.pktsOut;
        // In this request lastUsed is an age in seconds: at time 1000 an age of 30 gives 970. A
        // negative age counts as 0, so the result cannot lie in the future.
        e->lastUsed = now - std::max<int64_t>(q.lastUsed, 0);
        e->lastUsedIP = e->assignedIP;
        // Expiry runs from the last use and not from now: with expires 600 the entry above lasts
        // until 1570.
        renew(t, e, e->lastUsed);
        // Packet counts come from outside; a health counter wraps round, as a kernel's does.
        auto add = [](int64_t &counter, uint64_t n) { counter = int64_t(uint64_t(counter) + n); };
        add(d.health.counter[KEST_HEALTH_NAT_INPUT], q.pktsIn);
        add(d.health.counter[KEST_HEALTH_NAT_OUTPUT], q.pktsOut);
    }
    q = *e;
    return 1;
}

int control_command(Driver &d, KestControlStr &c)
{
    switch (c.operation) {
    case KEST_CTL_SET_MAC_FILTERING:
        // The stored count is later the length of a copy out of the fixed array, so it may not
        // exceed the array.
        if (c.count > KEST_MAC_FILTER_MAX)
            return 0;
        memcpy(d.macFilter.ranges, c.ranges, sizeof(c.ranges));
        d.macFilter.count = c.count;
        d.macFiltering = true;
        return 1;
    case KEST_CTL_GET_MAC_FILTERING:
        // Cleared first, so that places past count do not return what the client sent.
        memset(c.ranges, 0, sizeof(c.ranges));
        c.count = d.macFiltering ? d.macFilter.count : 0;
        memcpy(c.ranges, d.macFilter.ranges, sizeof(c.ranges[0]) * c.count);
        return 1;
    case KEST_CTL_STOP_MAC_FILTERING:
        d.macFiltering = false;
        d.macFilter = KestMacFilterList{};
        return 1;
    case KEST_CTL_SET_CLUSTER_MASTER: d.clusterMaster = true; return 1;
    case KEST_CTL_UNSET_CLUSTER_MASTER: d.clusterMaster = false; return 1;
    case KEST_CTL_IS_CLUSTER_MASTER: c.clusterMaster = d.clusterMaster ? 1 : 0; return 1;
    default: return 0;
    }
}

int range_filter_command(Driver &d, KestRangeFilterStr &f)
{
    auto same = [&](const KestRangeFilterStr &g) {
        return g.network == f.network && g.netmask == f.netmask;
    };
    switch (f.operation) {
    case KEST_FILTER_REMOVE_ALL: d.rangeFilters.clear(); return 1;
    case KEST_FILTER_ADD: {
        auto it = std::find_if(d.rangeFilters.begin(), d.rangeFilters.end(), same);
        if (it != d.rangeFilters.end()) {
            // Changes the verdict in place. The filter keeps its position, which matters because
            // admitted takes the first match.
            it->deny = f.deny;
            return 1;
        }
        if (d.rangeFilters.size() >= MAX_RANGE_FILTERS)
            return 0;
        KestRangeFilterStr n{};
        n.network = f.network;
        n.netmask = f.netmask;
        n.deny = f.deny;
        // A new filter goes last, so earlier ones that hold the same address win over it.
        d.rangeFilters.push_back(n);
        return 1;
    }
    case KEST_FILTER_REMOVE: {
        auto it = std::find_if(d.rangeFilters.begin(), d.rangeFilters.end(), same);
        if (it == d.rangeFilters.end())
            return 0;
        // Later filters move down by one, so an index a client used for reading may now name
        // another filter.
        d.rangeFilters.erase(it);
        return 1;
    }
    case KEST_FILTER_READ:
        if (f.index >= d.rangeFilters.size())
            return 0;
        f.network = d.rangeFilters[f.index].network;
        f.netmask = d.rangeFilters[f.index].netmask;
        f.deny = d.rangeFilters[f.index].deny;
        return 1;
    default: return 0;
    }
}

int vlan_group_command(Driver &d, const KestVlanRoamingGroupOpStr &op)
{
    RegTable &t = *d.table;
    uint16_t id = op.group.groupId;
    KestVlanRoamingGroupStr *g = find_group(t, id);
    switch (op.operation) {
    case KEST_VGROUP_CLEAR:
        if (g == nullptr)
            return 0;
        // Clearing empties the group but keeps its id in use; deleting, below, removes the group
        // itself.
        g->count = 0;
        memset(g->vlans, 0, sizeof(g->vlans));
        return 1;
    case KEST_VGROUP_CLEAR_ALL: t.groups.clear(); return 1;
    case KEST_VGROUP_DELETE:
        if (g == nullptr)
            return 0;
        // Entries that name the group keep its id. While no such group exists, vlans_roam finds
        // none for them and a VLAN change counts as leaving the group.
        t.groups.erase(t.groups.begin() + (g - t.groups.data()));
        return 1;
    case KEST_VGROUP_ADD: {
        // Id 0 is refused because it stands for "no group" in entries.
        if (g != nullptr || id == 0 || t.groups.size() >= MAX_VLAN_GROUPS)
            return 0;
        KestVlanRoamingGroupStr n{};
        n.groupId = id;
        t.groups.push_back(n);
        return 1;
    }
    case KEST_VGROUP_ADD_VLAN: {
        uint16_t v = op.group.vlans[0];
        if (g == nullptr)
            return 0;
        // The stored count is cut to the array size before it serves as an index.
        uint16_t n = std::min<uint16_t>(g->count, KEST_VLAN_GROUP_MAX_VLANS);
        if (std::find(g->vlans, g->vlans + n, v) != g->vlans + n)
            return 1;
        if (n >= KEST_VLAN_GROUP_MAX_VLANS)
            return 0;
        g->vlans[n] = v;
        g->count = uint16_t(n + 1);
        return 1;
    }
    case KEST_VGROUP_REMOVE_VLAN: {
        uint16_t v = op.group.vlans[0];
        if (g == nullptr)
            return 0;
        uint16_t n = std::min<uint16_t>(g->count, KEST_VLAN_GROUP_MAX_VLANS);
        uint16_t *it = std::find(g->vlans, g->vlans + n, v);
        if (it == g->vlans + n)
            return 0;
        // Closes the gap and keeps the order: removing 20 from 10, 20, 30 leaves 10, 30 and a
        // zero, with count 2.
        std::copy(it + 1, g->vlans + n, it);
        g->vlans[n - 1] = 0;
        g->count = uint16_t(n - 1);
        return 1;
    }
    default: return 0;
    }
}

int reservation_command(Driver &d, KestReservationStr &r, int64_t now)
{
    RegTable &t = *d.table;
    if (mac_is_zero(r.mac) || mac_blocked(d, r.mac))
        return 0;
    // Picks the first range in state 1 of the wanted type, and with the wanted start when one is
    // given. Only that range is tried: when it is full the request fails, even if another would
    // match.
    int64_t pool = -1;
    for (size_t i = 0; i < t.ranges.size() && pool < 0; i++)
        if (t.ranges[i].state == 1 && t.ranges[i].type == r.rangeType &&
            (r.rangeStart == 0 || t.ranges[i].start == r.rangeStart))
            pool = int64_t(i);
    if (pool < 0)
        return 0;
    const KestAddrRangeStr &range = t.ranges[size_t(pool)];
    KestRegStr *e = table_by_mac(t, r.mac);
    // Asking again is harmless: a MAC whose address already lies in the chosen range gets that
    // address and nothing changes.
    if (e != nullptr && range.start <= e->assignedIP && e->assignedIP <= range.end) {
        r.reservedIP = e->assignedIP;
        return 1;
    }
    uint32_t ip = table_allocate_in(t, size_t(pool));
    if (ip == 0)
        return 0;
    if (e != nullptr) {
        if (!table_set_aip(t, e, ip))
            return 0;
    } else if (place_mac_at(t, r.mac, ip, now) == nullptr) {
        return 0;
    }
    // Set after the entry really holds the address, so a failed request does not report one.
    r.reservedIP = ip;
    return 1;
}

int range_command(Driver &d, uint32_t cmd, const KestAddrRangeStr &q)
{
    KestAddrRangeStr *r = find_range(*d.table, q.start, q.end);
    if (r == nullptr)
        return 0;
    // A branch on one command is enough here because driver_request has already matched the
    // command to this kind of call.
    if (cmd == KEST_CMD_SET_RANGE_RELAY_MAC)
        memcpy(r->routerMAC, q.routerMAC, 6);
    else
        r->vlan = q.vlan;
    return 1;
}

int lease_command(Driver &d, const KestRangeLeaseTimeStr &q)
{
    RegTable &t = *d.table;
    // The range is named by its position in the table, a number from the client that must be
    // tested before use.
    if (q.range >= t.ranges.size())
        return 0;
    KestAddrRangeStr &r = t.ranges[q.range];
    switch (q.operation) {
    case KEST_LEASE_SET_UNREG: r.unregLease = q.unregLease; return 1;
    case KEST_LEASE_SET_REG: r.regLease = q.regLease; return 1;
    case KEST_LEASE_SET_UNREG_SPREAD: r.unregLeaseSpread = q.unregLeaseSpread; return 1;
    case KEST_LEASE_SET_REG_SPREAD: r.regLeaseSpread = q.regLeaseSpread; return 1;
    default: return 0;
    }
}

int blocked_mac_command(Driver &d, uint32_t cmd, const uint8_t *mac)
{
    auto it = std::find_if(
        d.blockedMACs.begin(), d.blockedMACs.end(),
        [&](const std::array<uint8_t, 6> &b) { return memcmp(b.data(), mac, 6) == 0; });
    if (cmd == KEST_CMD_BLOCK_MAC) {
        // Blocking a MAC twice succeeds and adds nothing, even when the list is full.
        if (it != d.blockedMACs.end())
            return 1;
        if (mac_is_zero(mac) || d.blockedMACs.size() >= MAX_BLOCKED_MACS)
            return 0;
        std::array<uint8_t, 6> b;
        memcpy(b.data(), mac, 6);
        d.blockedMACs.push_back(b);
        return 1;
    }
    if (it == d.blockedMACs.end())
        return 0;
    // Later MACs move down by one, which shifts the indexes that KEST_CALL_MAC_AND_INDEX reads by.
    d.blockedMACs.erase(it);
    return 1;
}

// Acts on a decoded request whose record is a T.
template <class T, class F>
int with_record(uint8_t *rec, F act)
{
    // Works on a copy because rec is a plain byte buffer with no promise of alignment for T. The
    // buffer must hold a full T, which the length test in driver_request is there for. The copy
    // goes back even when act returns 0, so details of a failure reach the client.
    T r;
    memcpy(&r, rec, sizeof(r));
    int result = act(r);
    memcpy(rec, &r, sizeof(r));
    return result;
}

int dispatch(Driver &d, uint32_t kind, uint32_t cmd, uint8_t *rec, int64_t now)
{
    switch (kind) {
    case KEST_CALL_PLAIN: return plain_command(d, cmd);
    case KEST_CALL_INT:
        return with_record<int32_t>(rec, [&](int32_t &v) { return int_command(d, cmd, v, now); });
    case KEST_CALL_REGSTR:
        return with_record<KestRegStr>(
            rec, [&](KestRegStr &q) { return regstr_command(d, cmd, q, now); });
    // Takes the six raw bytes as they are; nothing is written back.
    case KEST_CALL_BINMAC: return blocked_mac_command(d, cmd, rec);
    case KEST_CALL_MAC_AND_INDEX:
        return with_record<KestBlockedMACStr>(rec, [&](KestBlockedMACStr &b) {
            if (b.index >= d.blockedMACs.size())
                return 0;
            memcpy(b.mac, d.blockedMACs[b.index].data(), 6);
            return 1;
        });
    case KEST_CALL_MAC_PAIR:
        return with_record<KestMACPairStr>(rec, [&](KestMACPairStr &p) {
            RegTable &t = *d.table;
            KestRegStr *e = mac_is_zero(p.oldMAC) ? nullptr : table_by_mac(t, p.oldMAC);
            // The old MAC is the key; an assigned IP, when given, is a cross-check that must agree
            // with the entry.
            if (e == nullptr || (p.assignedIP != 0 && e->assignedIP != p.assignedIP))
                return 0;
            if (mac_blocked(d, p.newMAC))
                return 0;
            return table_set_mac(t, e, p.newMAC);
        });
    case KEST_CALL_ADDR_RANGE:
        return with_record<KestAddrRangeStr>(
            rec, [&](KestAddrRangeStr &r) { return range_command(d, cmd, r); });
    case KEST_CALL_RANGE_FILTER:
        return with_record<KestRangeFilterStr>(
            rec, [&](KestRangeFilterStr &f) { return range_filter_command(d, f); });
    case KEST_CALL_RANGE_LEASE:
        return with_record<KestRangeLeaseTimeStr>(
            rec, [&](KestRangeLeaseTimeStr &l) { return lease_command(d, l); });
    case KEST_CALL_RESERVATION:
        return with_record<KestReservationStr>(
            rec, [&](KestReservationStr &r) { return reservation_command(d, r, now); });
    case KEST_CALL_VLAN_GROUPS:
        return with_record<KestVlanRoamingGroupOpStr>(
            rec, [&](KestVlanRoamingGroupOpStr &o) { return vlan_group_command(d, o); });
    case KEST_CALL_HEALTH:
        return with_record<KestHealthStr>(rec, [&](KestHealthStr &h) {
            // Whatever the client sent in the record is replaced entirely.
            h = driver_health(d);
            return 1;
        });
    case KEST_CALL_CONTROL:
        return with_record<KestControlStr>(
            rec, [&](KestControlStr &c) { return control_command(d, c); });
    case KEST_SIM_APPEAR:
    case KEST_SIM_TRAFFIC:
        return with_record<KestRegStr>(rec,
                                       [&](KestRegStr &q) { return sim_command(d, kind, q, now); });
    default: return 0;
    }
}

} // namespace

Driver driver_new()
{
    Driver d;
    // Requests, purges and health reports all dereference d.table, so a Driver needs a table from
    // the start.
    d.table = table_new();
    return d;
}

int driver_request(Driver &d, uint32_t kind, uint32_t cmd, uint8_t *rec, size_t len, int64_t now)
{
    // The size must be exact, since the handlers copy whole records in and out of rec without
    // knowing len.
    if (!kest::call_known(kind) || kest::call_record_size(kind) != len)
        return 0;
    if (kind == KEST_SIM_APPEAR || kind == KEST_SIM_TRAFFIC || kind == KEST_SIM_REFUSE) {
        if (cmd != 0 || d.halted)
            return 0;
        // Queues a command number whose next request is to fail, which lets a test see how a
        // client copes with a refusal.
        if (kind == KEST_SIM_REFUSE) {
            int32_t code;
            memcpy(&code, rec, sizeof code);
            if (code <= 0)
                return 0;
            d.refuseNext.push_back(uint32_t(code));
            return 1;
        }
    } else {
        // A command sent with the wrong kind of record is refused before its bytes are read as
        // something else.
        if (kest::command_call(cmd) != kind)
            return 0;
        if (d.halted && cmd != KEST_CMD_INITIALIZE && cmd != KEST_CMD_VERSION &&
            cmd != KEST_CMD_DRIVER_STATE)
            return 0;
        // One queued number is used up per refusal: queueing 10 twice refuses command 10 twice. A
        // request turned away by the halt above does not use one up.
        auto refused = std::find(d.refuseNext.begin(), d.refuseNext.end(), cmd);
        if (refused != d.refuseNext.end()) {
            d.refuseNext.erase(refused);
            return 0;
        }
    }
    int result = dispatch(d, kind, cmd, rec, now);
    // Read after the command has run, so the request that turns debugging on is logged and the one
    // that turns it off is not.
    if (d.debugMode != 0)
        kest::log(LOG_DEBUG, "kesregd: request call %u command %u result %d", kind, cmd, result);
    return result;
}

size_t driver_purge(Driver &d, int64_t now)
{
    RegTable &t = *d.table;
    size_t changed = 0;
    // Expired unused entries go first, so a registration ended by this purge leaves an
    // entry that lives on for another expiry time.
    for (size_t i = 0; i < t.slots.size(); i++) {
        if (!t.live[i])
            continue;
        KestRegStr &e = t.slots[i];
        // A registered entry is kept here however old it is. A time equal to now counts as
        // expired.
        if ((e.flags & (KEST_FLAG_PERMANENT | KEST_FLAG_REGISTERED)) || e.entryExpires == 0 ||
            e.entryExpires > now)
            continue;
        table_remove(t, &e);
        d.health.counter[KEST_HEALTH_EXPIRED_ENTRIES]++;
        changed++;
    }
    for (size_t i = 0; i < t.slots.size(); i++) {
        if (!t.live[i])
            continue;
        KestRegStr &e = t.slots[i];
        if (!(e.flags & KEST_FLAG_REGISTERED) || (e.flags & KEST_FLAG_PERMANENT) ||
            e.regExpires == 0 || e.regExpires > now)
            continue;
        end_registration(t, &e);
        // The entry's own time may have run out while it was registered; starting it afresh keeps
        // the next purge from removing the entry at once.
        renew(t, &e, now);
        changed++;
    }
    // A purge asked for by a client also restarts the wait for the daemon's timed one.
    d.lastPurge = now;
    return changed;
}

void driver_load(Driver &d, std::unique_ptr<RegTable> t)
{
    // A replaced table leaves its slots to the next load once the last stream that still
    // reads it is done (the writer of a stream is sent the state it replaces, and often
    // reads none of it before it closes).
    d.table = std::shared_ptr<RegTable>(t.release(), [](RegTable *gone) {
        // The slots are handed over before the delete, which would otherwise free them with the
        // table.
        slots_keep_spare(gone->slots, kest::wall_seconds());
        delete gone;
    });
}

KestHealthStr driver_health(const Driver &d)
{
    const RegTable &t = *d.table;
    // Starts from the running event counters and fills in the figures that can be read off the
    // table, in a copy, so d.health itself does not change.
    KestHealthStr h = d.health;
    int64_t used = 0;
    // An entry counts as used once it has carried bytes in either direction. This walks every
    // slot, so the cost of a report grows with the table.
    for (size_t i = 0; i < t.slots.size(); i++)
        if (t.live[i] && (t.slots[i].bytesIn != 0 || t.slots[i].bytesOut != 0))
            used++;
    h.counter[KEST_HEALTH_TOTAL_ENTRIES] = int64_t(t.nlive);
    h.counter[KEST_HEALTH_ENTRIES_USED] = used;
    h.counter[KEST_HEALTH_REGISTERED_ENTRIES] = int64_t(t.nregistered);
    h.counter[KEST_HEALTH_DHCP_ENTRIES] = int64_t(t.nlive - t.nregistered);
    // The pool is the storage reserved for slots, not the number in use: with a capacity of 1024
    // and 100 live entries, 924 are reported free.
    h.counter[KEST_HEALTH_HASH_POOL_SIZE] = int64_t(t.slots.capacity());
    h.counter[KEST_HEALTH_HASH_POOL_FREE] = int64_t(t.slots.capacity() - t.nlive);
    // The table keeps a single count of expansions, so attempts and successes show the same
    // number.
    h.counter[KEST_HEALTH_HASH_POOL_EXPANSIONS] = t.expansions;
    h.counter[KEST_HEALTH_HASH_POOL_EXPANSIONS_OK] = t.expansions;
    return h;
}
