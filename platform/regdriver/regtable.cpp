// The table of the registration driver and its state stream.
#include "platform/regdriver/regdriver.h"

#include "platform/kestutil/kestutil.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// ------------------------------------------------------------------------------ index

namespace {

uint64_t mix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
}

uint32_t hash_of(uint64_t key) { return uint32_t(mix(key)); }

uint64_t key_at(const RegIndex &ix, size_t cell)
{
    return ix.key_of != nullptr ? ix.key_of(ix.owner, ix.cells[cell].slot - 1) : ix.ownKeys[cell];
}

// The cell of key, or of the empty cell that ends its run.
size_t probe(const RegIndex &ix, uint64_t key, uint32_t hash)
{
    size_t mask = ix.cells.size() - 1;
    size_t i = hash & mask;
    while (ix.cells[i].slot != 0 && (ix.cells[i].hash != hash || key_at(ix, i) != key))
        i = (i + 1) & mask;
    return i;
}

void idx_grow(RegIndex &ix, size_t cap)
{
    RegIndex::Cells fresh;
    if (!fresh.assign_zero(cap))
        fatal("kesregd: no memory for the entry index", 1);
    std::vector<uint64_t> keys;
    if (ix.key_of == nullptr)
        keys.assign(cap, 0);
    // Every key is in the index once: each old cell goes to the first empty cell of its
    // run, without a look at any key.
    size_t mask = cap - 1;
    for (size_t c = 0; c < ix.cells.size(); c++) {
        const RegIndex::Cell &old = ix.cells[c];
        if (old.slot == 0)
            continue;
        size_t i = old.hash & mask;
        while (fresh[i].slot != 0)
            i = (i + 1) & mask;
        fresh[i] = old;
        if (ix.key_of == nullptr)
            keys[i] = ix.ownKeys[c];
    }
    ix.cells.swap(fresh);
    ix.ownKeys.swap(keys);
}

} // namespace

RegIndex::Cells::~Cells()
{
    if (p != nullptr)
        munmap(p, n * sizeof(Cell));
}

bool RegIndex::Cells::assign_zero(size_t count)
{
    size_t bytes = count * sizeof(Cell);
    void *q = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED)
        return false;
    if (bytes >= (2u << 20)) {
        (void)madvise(q, bytes, MADV_HUGEPAGE); // (void): without huge pages it is only slower
        // Written before it is read: a probe that reads an untouched cell first maps the
        // shared zero page, and the write after it then splits the huge page into small
        // ones, several times slower to fill. (void): the pages then come on first use.
        (void)madvise(q, bytes, MADV_POPULATE_WRITE);
    }
    if (p != nullptr)
        munmap(p, n * sizeof(Cell));
    p = static_cast<Cell *>(q);
    n = count;
    return true;
}

int64_t idx_find(const RegIndex &ix, uint64_t key)
{
    if (ix.cells.empty())
        return -1;
    size_t i = probe(ix, key, hash_of(key));
    return ix.cells[i].slot == 0 ? -1 : int64_t(ix.cells[i].slot) - 1;
}

int idx_insert(RegIndex &ix, uint64_t key, uint32_t slot)
{
    if ((ix.used + 1) * 2 > ix.cells.size())
        idx_grow(ix, ix.cells.empty() ? 64 : ix.cells.size() * 2);
    uint32_t hash = hash_of(key);
    size_t i = probe(ix, key, hash);
    int fresh = ix.cells[i].slot == 0;
    if (fresh)
        ix.used++;
    ix.cells[i] = RegIndex::Cell{hash, slot + 1};
    if (ix.key_of == nullptr)
        ix.ownKeys[i] = key;
    return fresh;
}

void idx_erase(RegIndex &ix, uint64_t key)
{
    if (ix.cells.empty())
        return;
    size_t mask = ix.cells.size() - 1;
    size_t i = probe(ix, key, hash_of(key));
    if (ix.cells[i].slot == 0)
        return;
    // Shift the rest of the run back so that no probe sequence is broken.
    size_t j = i;
    for (;;) {
        ix.cells[i].slot = 0;
        for (;;) {
            j = (j + 1) & mask;
            if (ix.cells[j].slot == 0) {
                ix.used--;
                return;
            }
            size_t home = ix.cells[j].hash & mask;
            // The cell at j may move to i when its home is not cyclically in (i, j].
            bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays)
                break;
        }
        ix.cells[i] = ix.cells[j];
        if (ix.key_of == nullptr)
            ix.ownKeys[i] = ix.ownKeys[j];
        i = j;
    }
}

void idx_reserve(RegIndex &ix, size_t entries)
{
    size_t cap = 64;
    while (cap < entries * 2)
        cap *= 2;
    if (cap > ix.cells.size())
        idx_grow(ix, cap);
}

int64_t idx_build(RegIndex &ix, std::span<const uint64_t> keys, bool skipZero)
{
    idx_reserve(ix, keys.size());
    const size_t mask = ix.cells.size() - 1;
    // The index of a whole property is larger than the cache: the cell of the key this
    // far on is fetched while the cells before it are filled.
    constexpr size_t AHEAD = 32;
    for (size_t j = 0; j < keys.size(); j++) {
        if (j + AHEAD < keys.size())
            __builtin_prefetch(&ix.cells[hash_of(keys[j + AHEAD]) & mask], 1);
        if (skipZero && keys[j] == 0)
            continue;
        if (!idx_insert(ix, keys[j], uint32_t(j)))
            return int64_t(j);
    }
    return -1;
}

uint64_t mac_key(const uint8_t *mac)
{
    uint64_t k = 0;
    for (int i = 0; i < 6; i++)
        k = k << 8 | mac[i];
    return k;
}

bool mac_is_zero(const uint8_t *mac) { return mac_key(mac) == 0; }

// ------------------------------------------------------------------------------ table

namespace {
constexpr size_t HUGE_PAGE = 2u << 20, PAGE = 4096;
} // namespace

size_t mapped_block_bytes(size_t bytes)
{
    size_t unit = bytes >= HUGE_PAGE ? HUGE_PAGE : PAGE;
    return (bytes + unit - 1) / unit * unit;
}

void *mapped_block_grow(void *p, size_t oldBytes, size_t newBytes)
{
    oldBytes = mapped_block_bytes(oldBytes);
    void *q = p == nullptr ? mmap(nullptr, newBytes, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : mremap(p, oldBytes, newBytes, MREMAP_MAYMOVE);
    if (q == MAP_FAILED)
        return nullptr;
    if (newBytes >= HUGE_PAGE)
        (void)madvise(q, newBytes, MADV_HUGEPAGE); // (void): without huge pages it is only slower
    return q;
}

void mapped_block_free(void *p, size_t bytes)
{
    if (p != nullptr)
        munmap(p, mapped_block_bytes(bytes));
}

namespace {
MappedArray<KestRegStr> g_spare;
int64_t g_spareSince = 0;
} // namespace

bool SlotArray::reserve_more(size_t k)
{
    if (cap - n >= k)
        return true;
    size_t want = std::max(cap == 0 ? FIRST : cap * 2, n + k);
    if (cap >= FIRST && g_spare.capacity() >= want) {
        // The whole block: an entry being received lies beyond the last whole one.
        memcpy(g_spare.data(), p, cap * sizeof(KestRegStr));
        g_spare.set_size(n);
        MappedArray::swap(g_spare);
        g_spare = {}; // the smaller block goes back to the system
        return true;
    }
    return MappedArray::reserve_more(k, FIRST);
}

void slots_keep_spare(SlotArray &slots, int64_t now)
{
    // Only a block larger than a first one can spare a load its growth.
    if (slots.capacity() <= 2 * SlotArray::FIRST || slots.capacity() <= g_spare.capacity())
        return;
    g_spare.swap(slots);
    g_spare.set_size(0);
    g_spareSince = now;
    MappedArray<KestRegStr> gone;
    gone.swap(slots); // the table keeps no slots: it is on its way out
}

void slots_expire_spare(int64_t now)
{
    if (g_spare.capacity() > 0 && now - g_spareSince >= SPARE_SECONDS)
        g_spare = {};
}

size_t slots_spare_bytes() { return g_spare.capacity() * sizeof(KestRegStr); }

namespace {
uint64_t aip_of_slot(const void *table, uint32_t slot)
{
    return static_cast<const RegTable *>(table)->slots[slot].assignedIP;
}
uint64_t mac_of_slot(const void *table, uint32_t slot)
{
    return mac_key(static_cast<const RegTable *>(table)->slots[slot].mac);
}
} // namespace

std::unique_ptr<RegTable> table_new()
{
    auto t = std::make_unique<RegTable>();
    // The keys are the entries' own: the indexes hold slots and hashes only.
    t->byAip.key_of = aip_of_slot;
    t->byMac.key_of = mac_of_slot;
    t->byAip.owner = t->byMac.owner = t.get();
    t->settings.version = KEST_DRIVER_VERSION;
    t->settings.purgetm = 300;
    t->settings.expmode = 0;
    t->settings.expires = 86400;
    t->settings.unregDhcpLease = 600;
    t->settings.regDhcpLease = 3600;
    t->uidCount.assign(65536, 0);
    return t;
}

KestRegStr *table_entry(RegTable &t, int64_t slot)
{
    if (slot < 0 || size_t(slot) >= t.slots.size() || !t.live[size_t(slot)])
        return nullptr;
    return &t.slots[size_t(slot)];
}

KestRegStr *table_by_mac(RegTable &t, const uint8_t *mac)
{
    if (mac_is_zero(mac))
        return nullptr;
    return table_entry(t, idx_find(t.byMac, mac_key(mac)));
}

KestRegStr *table_by_aip(RegTable &t, uint32_t aip)
{
    if (aip == 0)
        return nullptr;
    return table_entry(t, idx_find(t.byAip, aip));
}

int64_t table_slot_of(const RegTable &t, const KestRegStr *e) { return e - t.slots.data(); }

KestRegStr *table_add(RegTable &t, const KestRegStr &e)
{
    if (e.assignedIP == 0 || idx_find(t.byAip, e.assignedIP) >= 0)
        return nullptr;
    if (!mac_is_zero(e.mac) && idx_find(t.byMac, mac_key(e.mac)) >= 0)
        return nullptr;
    uint32_t slot;
    if (!t.freeSlots.empty()) {
        slot = t.freeSlots.back();
        t.freeSlots.pop_back();
        t.slots[slot] = e;
        t.live[slot] = 1;
    } else {
        if (t.slots.size() == t.slots.capacity())
            t.expansions++;
        slot = uint32_t(t.slots.size());
        if (!t.slots.push_back(e))
            return nullptr;
        t.live.push_back(1);
    }
    t.nlive++;
    if (e.flags & KEST_FLAG_REGISTERED)
        t.nregistered++;
    idx_insert(t.byAip, e.assignedIP, slot);
    if (!mac_is_zero(e.mac))
        idx_insert(t.byMac, mac_key(e.mac), slot);
    return &t.slots[slot];
}

void table_remove(RegTable &t, KestRegStr *e)
{
    int64_t slot = table_slot_of(t, e);
    idx_erase(t.byAip, e->assignedIP);
    if (!mac_is_zero(e->mac))
        idx_erase(t.byMac, mac_key(e->mac));
    if (e->flags & KEST_FLAG_REGISTERED)
        t.nregistered--;
    t.nlive--;
    t.live[size_t(slot)] = 0;
    memset(e, 0, sizeof(*e));
    t.freeSlots.push_back(uint32_t(slot));
}

int table_set_aip(RegTable &t, KestRegStr *e, uint32_t aip)
{
    if (aip == e->assignedIP)
        return 1;
    if (aip == 0 || idx_find(t.byAip, aip) >= 0)
        return 0;
    uint32_t slot = uint32_t(table_slot_of(t, e));
    idx_erase(t.byAip, e->assignedIP);
    e->assignedIP = aip;
    idx_insert(t.byAip, aip, slot);
    return 1;
}

int table_set_mac(RegTable &t, KestRegStr *e, const uint8_t *mac)
{
    if (mac_key(mac) == mac_key(e->mac))
        return 1;
    if (mac_is_zero(mac) || idx_find(t.byMac, mac_key(mac)) >= 0)
        return 0;
    uint32_t slot = uint32_t(table_slot_of(t, e));
    if (!mac_is_zero(e->mac))
        idx_erase(t.byMac, mac_key(e->mac));
    memcpy(e->mac, mac, 6);
    idx_insert(t.byMac, mac_key(mac), slot);
    return 1;
}

void table_set_flags(RegTable &t, KestRegStr *e, uint32_t flags)
{
    bool was = e->flags & KEST_FLAG_REGISTERED, is = flags & KEST_FLAG_REGISTERED;
    if (was && !is)
        t.nregistered--;
    if (!was && is)
        t.nregistered++;
    e->flags = flags;
}

bool table_address_free(const RegTable &t, uint32_t ip)
{
    if (ip == 0 || idx_find(t.byAip, ip) >= 0)
        return false;
    for (const KestAddrRangeStr &r : t.ranges)
        if (r.interfaceIP == ip)
            return false;
    return true;
}

uint32_t table_allocate_in(RegTable &t, size_t range)
{
    const KestAddrRangeStr &r = t.ranges[range];
    if (r.start > r.end)
        return 0;
    uint64_t size = uint64_t(r.end) - r.start + 1;
    // At most nlive + nranges addresses are taken, so a range larger than that has a
    // free address within that many steps of any cursor.
    uint64_t probes = std::min<uint64_t>(size, t.nlive + t.ranges.size() + 1);
    uint32_t &cur = t.rangeCursor[range];
    if (cur < r.start || cur > r.end)
        cur = r.start;
    for (uint64_t n = 0; n < probes; n++) {
        uint32_t ip = cur;
        cur = cur == r.end ? r.start : cur + 1;
        if (table_address_free(t, ip))
            return ip;
    }
    return 0;
}

uint32_t table_allocate(RegTable &t)
{
    for (size_t i = 0; i < t.ranges.size(); i++) {
        const KestAddrRangeStr &r = t.ranges[i];
        if (r.state != 1)
            continue;
        if (r.type != KEST_RANGE_ROUTABLE && r.type != KEST_RANGE_ROUTABLE_P &&
            r.type != KEST_RANGE_UNROUTABLE)
            continue;
        if (uint32_t ip = table_allocate_in(t, i))
            return ip;
    }
    return 0;
}

int64_t table_range_of(const RegTable &t, uint32_t ip)
{
    for (size_t i = 0; i < t.ranges.size(); i++)
        if (t.ranges[i].start <= ip && ip <= t.ranges[i].end)
            return int64_t(i);
    return -1;
}

// ------------------------------------------------------------------------ stream out

namespace {
template <class T>
void append(std::vector<uint8_t> &out, const T &rec)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    out.insert(out.end(), p, p + sizeof(T));
}
} // namespace

std::vector<uint8_t> stream_head(const RegTable &t)
{
    KestDriverHeader h = t.settings;
    h.version = KEST_DRIVER_VERSION;
    h.nranges = int32_t(t.ranges.size());
    h.nvlangroups = int32_t(t.groups.size());
    h.nreservedUIDs = int32_t(t.uids.size());
    std::vector<uint8_t> out;
    out.reserve(sizeof(h) + t.ranges.size() * sizeof(KestAddrRangeStr) +
                t.groups.size() * sizeof(KestVlanRoamingGroupStr) + t.uids.size() * 2);
    append(out, h);
    for (const KestAddrRangeStr &r : t.ranges)
        append(out, r);
    for (const KestVlanRoamingGroupStr &g : t.groups)
        append(out, g);
    for (uint16_t u : t.uids)
        append(out, u);
    return out;
}

bool stream_entries(const RegTable &t, size_t *cursor, std::vector<uint8_t> &out, size_t limit)
{
    size_t i = *cursor;
    while (i < t.slots.size() && out.size() < limit) {
        if (t.live[i])
            append(out, t.slots[i]);
        i++;
    }
    *cursor = i;
    return i >= t.slots.size();
}

std::vector<uint8_t> stream_all(const RegTable &t)
{
    std::vector<uint8_t> out = stream_head(t);
    size_t cursor = 0;
    stream_entries(t, &cursor, out, SIZE_MAX);
    return out;
}

// ------------------------------------------------------------------------- stream in

namespace {

int refuse(StreamLoader &l, const std::string &why)
{
    l.phase = StreamLoader::FAILED;
    l.error = why;
    l.table.reset();
    return 0;
}

// The section after the one just finished, skipping empty ones.
void next_section(StreamLoader &l)
{
    const KestDriverHeader &h = l.table->settings;
    l.done = 0;
    l.have = 0;
    if (l.phase == StreamLoader::HEADER) {
        l.phase = StreamLoader::RANGES;
        l.need = sizeof(KestAddrRangeStr);
        if (h.nranges > 0)
            return;
    }
    if (l.phase == StreamLoader::RANGES) {
        l.phase = StreamLoader::GROUPS;
        l.need = sizeof(KestVlanRoamingGroupStr);
        if (h.nvlangroups > 0)
            return;
    }
    if (l.phase == StreamLoader::GROUPS) {
        l.phase = StreamLoader::UIDS;
        l.need = 2;
        if (h.nreservedUIDs > 0)
            return;
    }
    l.phase = StreamLoader::ENTRIES; // entries are gathered in the slots, not in pending
}

// Acts on one complete record.
int take_record(StreamLoader &l, const uint8_t *rec)
{
    RegTable &t = *l.table;
    switch (l.phase) {
    case StreamLoader::HEADER: {
        KestDriverHeader h;
        memcpy(&h, rec, sizeof(h));
        if (h.version != KEST_DRIVER_VERSION)
            return refuse(l, "version " + std::to_string(h.version) + " (only 4 is known)");
        if (h.nranges < 0 || h.nvlangroups < 0 || h.nreservedUIDs < 0)
            return refuse(l, "negative section count in the header");
        if (kest::stream_head_bytes(h) > KEST_STREAM_MAX)
            return refuse(l, "section counts larger than any stream");
        t.settings = h;
        next_section(l);
        return 1;
    }
    case StreamLoader::RANGES: {
        KestAddrRangeStr r;
        memcpy(&r, rec, sizeof(r));
        if (r.nassoc > KEST_RANGE_MAX_ASSOC)
            return refuse(l, "range " + std::to_string(l.done) +
                                 " has more than 256 associated ranges");
        for (uint32_t i = 0; i < r.nassoc; i++)
            if (r.assoc[i] < 0 || r.assoc[i] >= t.settings.nranges)
                return refuse(l, "range " + std::to_string(l.done) + " names associated range " +
                                     std::to_string(r.assoc[i]) + ", outside 0 to nranges-1");
        t.ranges.push_back(r);
        t.rangeCursor.push_back(r.start);
        break;
    }
    case StreamLoader::GROUPS: {
        KestVlanRoamingGroupStr g;
        memcpy(&g, rec, sizeof(g));
        if (g.count > KEST_VLAN_GROUP_MAX_VLANS)
            return refuse(l, "VLAN roaming group " + std::to_string(l.done) +
                                 " has more than 1024 VLANs");
        t.groups.push_back(g);
        break;
    }
    case StreamLoader::UIDS: {
        uint16_t u;
        memcpy(&u, rec, 2);
        t.uids.push_back(u);
        t.uidCount[u]++;
        break;
    }
    default: return 1;
    }
    l.done++;
    l.have = 0;
    const KestDriverHeader &h = t.settings;
    int32_t count = l.phase == StreamLoader::RANGES   ? h.nranges
                    : l.phase == StreamLoader::GROUPS ? h.nvlangroups
                                                      : h.nreservedUIDs;
    if (l.done >= count)
        next_section(l);
    return 1;
}

} // namespace

namespace {

// Takes the entries that n more bytes complete in the slots after the last one; the
// rest stays there as the start of the next entry. An assigned IP of zero ends the
// list (the end of the entries, or the EOW marker): what follows is not read. False
// when memory runs out.
bool take_entries(StreamLoader &l, size_t n)
{
    RegTable &t = *l.table;
    SlotArray &s = t.slots;
    const size_t first = s.size();
    const uint8_t *base = reinterpret_cast<const uint8_t *>(s.data() + first);
    size_t total = l.have + n, whole = total / sizeof(KestRegStr);
    l.have = total - whole * sizeof(KestRegStr);
    // One huge page each to begin with, a property's worth: in pages of 4 KB, faulted one
    // by one, the hash lists cost a whole property's load about a millisecond more here.
    constexpr size_t FIRST_HASHES = HUGE_PAGE / sizeof(uint64_t);
    if (!l.aipHashes.reserve_more(whole, FIRST_HASHES) ||
        !l.macHashes.reserve_more(whole, FIRST_HASHES))
        return false;
    // The keys are hashed while the piece's entries are in the cache (and while the
    // sender is busy with the next piece); the indexes are filled from the hashes when
    // the stream ends, in an order that keeps their cells in the cache (fill_index).
    uint64_t *aips = l.aipHashes.data() + l.aipHashes.size();
    uint64_t *macs = l.macHashes.data() + l.macHashes.size();
    for (size_t i = 0; i < whole; i++) {
        const uint8_t *e = base + i * sizeof(KestRegStr);
        uint32_t aip, flags;
        memcpy(&aip, e + offsetof(KestRegStr, assignedIP), 4);
        if (aip == 0) {
            whole = i;
            l.have = 0;
            l.phase = StreamLoader::DONE;
            break;
        }
        memcpy(&flags, e + offsetof(KestRegStr, flags), 4);
        if (flags & KEST_FLAG_REGISTERED)
            t.nregistered++;
        const uint64_t slot = first + i;
        *aips++ = uint64_t(hash_of(aip)) << 32 | slot;
        if (uint64_t mac = mac_key(e + offsetof(KestRegStr, mac)); mac != 0)
            *macs++ = uint64_t(hash_of(mac)) << 32 | slot;
    }
    l.aipHashes.set_size(size_t(aips - l.aipHashes.data()));
    l.macHashes.set_size(size_t(macs - l.macHashes.data()));
    s.set_size(first + whole);
    l.done += int32_t(whole);
    return true;
}

// Fills an empty index with the keys of the slots in recs (hash << 32 | slot, in slot
// order); the first slot whose key an earlier slot already holds, or -1 (the index is
// then of no use). A whole property's index is far larger than the cache, so that one
// cell after another in entry order would each be a miss: the records are first put in
// the order of their home cells, in runs of 1024 cells (stably, so the records of one key
// stay in slot order), and the index is then filled one run after another, each run's
// cells in the cache. scratch is room for the reordering.
int64_t fill_index(RegIndex &ix, const MappedArray<uint64_t> &recs, MappedArray<uint64_t> &scratch)
{
    if (recs.size() == 0)
        return -1; // no cells: the index grows with its first key
    idx_reserve(ix, recs.size());
    const size_t mask = ix.cells.size() - 1;
    constexpr unsigned RUN_BITS = 10;
    const uint64_t *order = recs.data();
    const size_t runs = (mask >> RUN_BITS) + 1;
    if (runs > 1) {
        std::vector<size_t> at(runs + 1, 0);
        for (size_t k = 0; k < recs.size(); k++)
            at[((recs[k] >> 32 & mask) >> RUN_BITS) + 1]++;
        for (size_t r = 1; r <= runs; r++)
            at[r] += at[r - 1];
        scratch.set_size(0);
        if (!scratch.reserve_more(recs.size(), HUGE_PAGE / sizeof(uint64_t)))
            fatal("kesregd: no memory for the entry index", 1);
        for (size_t k = 0; k < recs.size(); k++)
            scratch[at[(recs[k] >> 32 & mask) >> RUN_BITS]++] = recs[k];
        order = scratch.data();
    }
    int64_t repeat = -1;
    constexpr size_t AHEAD = 16;
    for (size_t k = 0; k < recs.size(); k++) {
        if (k + AHEAD < recs.size())
            __builtin_prefetch(&ix.cells[(order[k + AHEAD] >> 32) & mask], 1);
        const uint32_t hash = uint32_t(order[k] >> 32), slot = uint32_t(order[k]);
        size_t i = hash & mask;
        bool known = false;
        for (; ix.cells[i].slot != 0; i = (i + 1) & mask)
            if (ix.cells[i].hash == hash &&
                ix.key_of(ix.owner, ix.cells[i].slot - 1) == ix.key_of(ix.owner, slot)) {
                known = true;
                break;
            }
        if (known) {
            if (repeat < 0 || slot < repeat)
                repeat = slot;
            continue;
        }
        ix.cells[i] = RegIndex::Cell{hash, slot + 1};
        ix.used++;
    }
    return repeat;
}

// Ends the list: fills its indexes, and refuses a list that repeats an assigned IP or a
// non-zero MAC, naming the first entry that does.
bool index_entries(StreamLoader &l)
{
    RegTable &t = *l.table;
    size_t n = t.slots.size();
    t.live.assign(n, 1);
    MappedArray<uint64_t> scratch;
    int64_t byAip = fill_index(t.byAip, l.aipHashes, scratch);
    int64_t byMac = fill_index(t.byMac, l.macHashes, scratch);
    l.aipHashes = {};
    l.macHashes = {};
    l.repeat = byAip < 0 ? byMac : byMac < 0 ? byAip : std::min(byAip, byMac);
    if (l.repeat >= 0) {
        uint32_t aip = t.slots[size_t(l.repeat)].assignedIP;
        char ip[16];
        snprintf(ip, sizeof(ip), "%u.%u.%u.%u", aip >> 24, aip >> 16 & 255, aip >> 8 & 255,
                 aip & 255);
        refuse(l, "entry " + std::to_string(l.repeat) + " (" + ip +
                      ") repeats the assigned IP or the MAC of an earlier entry");
        return false;
    }
    t.nlive = n;
    return true;
}

} // namespace

void loader_start(StreamLoader &l)
{
    l = StreamLoader{};
    l.table = table_new();
}

int loader_feed(StreamLoader &l, const uint8_t *data, size_t n)
{
    if (l.phase == StreamLoader::FAILED)
        return 0;
    l.bytes += n;
    if (l.bytes > KEST_STREAM_MAX)
        return refuse(l, "larger than the largest stream the driver takes");
    while (n > 0 && l.phase != StreamLoader::DONE) {
        if (l.phase == StreamLoader::ENTRIES) {
            size_t room = 0;
            uint8_t *w = loader_window(l, &room);
            if (w == nullptr)
                return refuse(l, "no memory for the entries");
            size_t take = std::min(n, room);
            memcpy(w, data, take);
            if (!take_entries(l, take))
                return refuse(l, "no memory for the entries");
            data += take;
            n -= take;
            continue;
        }
        if (l.have == 0 && n >= l.need) {
            // A whole record in the caller's bytes: no copy through pending.
            size_t need = l.need;
            if (!take_record(l, data))
                return 0;
            data += need;
            n -= need;
            continue;
        }
        size_t take = std::min(n, l.need - l.have);
        memcpy(l.pending + l.have, data, take);
        l.have += take;
        data += take;
        n -= take;
        if (l.have == l.need && !take_record(l, l.pending))
            return 0;
    }
    return 1; // whatever follows the end of the entry list is not read
}

uint8_t *loader_window(StreamLoader &l, size_t *len)
{
    constexpr size_t ENTRIES_PER_WINDOW = 4096;
    if (l.phase != StreamLoader::ENTRIES || !l.table->slots.reserve_more(ENTRIES_PER_WINDOW))
        return nullptr;
    SlotArray &s = l.table->slots;
    // Windows of at most 512 KB: measured, a whole property's stream loads about a fifth
    // faster than when one receive may take the several megabytes the socket holds.
    constexpr size_t WINDOW_MAX = 512 * 1024;
    *len = std::min((s.capacity() - s.size()) * sizeof(KestRegStr) - l.have, WINDOW_MAX);
    return reinterpret_cast<uint8_t *>(s.data() + s.size()) + l.have;
}

int loader_commit(StreamLoader &l, size_t n)
{
    l.bytes += n;
    if (l.bytes > KEST_STREAM_MAX)
        return refuse(l, "larger than the largest stream the driver takes");
    if (!take_entries(l, n))
        return refuse(l, "no memory for the entries");
    return 1;
}

std::unique_ptr<RegTable> loader_finish(StreamLoader &l)
{
    if (l.phase == StreamLoader::FAILED)
        return nullptr;
    if (l.phase == StreamLoader::ENTRIES && l.have > 0) {
        // A final piece is the EOW marker or an entry cut short; only a piece that
        // leaves the assigned IP zero ends the list cleanly. It lies in the slots after
        // the last entry, in room the window reserved.
        uint8_t *tail = reinterpret_cast<uint8_t *>(l.table->slots.data() + l.table->slots.size());
        memset(tail + l.have, 0, sizeof(KestRegStr) - l.have);
        uint32_t aip;
        memcpy(&aip, tail + offsetof(KestRegStr, assignedIP), 4);
        if (aip != 0) {
            refuse(l, "the last entry is cut short (" + std::to_string(l.have) + " of 328 bytes)");
            return nullptr;
        }
        l.phase = StreamLoader::DONE;
    }
    if (l.phase == StreamLoader::HEADER) {
        refuse(l, "short header (" + std::to_string(l.have) + " of 52 bytes)");
        return nullptr;
    }
    if (l.phase != StreamLoader::ENTRIES && l.phase != StreamLoader::DONE) {
        const char *what = l.phase == StreamLoader::RANGES   ? "address ranges"
                           : l.phase == StreamLoader::GROUPS ? "VLAN roaming groups"
                                                             : "reserved UIDs";
        refuse(l, std::string("the stream ends inside the ") + what);
        return nullptr;
    }
    l.phase = StreamLoader::DONE;
    if (!index_entries(l))
        return nullptr;
    return std::move(l.table);
}
