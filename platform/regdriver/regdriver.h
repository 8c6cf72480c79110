// The registration driver stand-in: its state, the effect of every command, and the
// state stream in both directions. kesregd.cpp serves it on the device socket.
//
// Files, in the order of this header:
//   regtable.cpp  the table: entries indexed by MAC and by assigned IP, address
//                 allocation, the state stream writer and loader
//   regcmd.cpp    the request decoder and the effect of each command (README.md)
//   kesregd.cpp   the socket server (main)
//   kesregsim.cpp the operator tool (main)
#pragma once

#include "platform/kest/kest_records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

// ------------------------------------------------------------------ index (regtable.cpp)

// Open addressing with linear probing from a 64-bit key to a slot of the table; no
// tombstones (deletion shifts the run back), at most half full. A cell holds the slot
// and 32 bits of the key's hash (its home cell, and most mismatches told at once), not
// the key: the key of a slot is looked up where it lives, in the table's entries
// (key_of), so that a property's two indexes take 8 bytes a cell instead of 16. An index
// without key_of keeps the keys itself, in a list beside its cells.
struct RegIndex {
    struct Cell {
        uint32_t hash; // the low half of the key's hash
        uint32_t slot; // slot + 1; 0 is an empty cell
    };
    using KeyOf = uint64_t (*)(const void *owner, uint32_t slot);
    // Zeroed cells in huge pages where the system has them: a lookup in a table of a
    // whole property then misses the cache but not the TLB as well.
    struct Cells {
        Cell *p = nullptr;
        size_t n = 0;
        Cells() = default;
        ~Cells();
        Cells(const Cells &) = delete;
        Cells &operator=(const Cells &) = delete;
        size_t size() const { return n; }
        bool empty() const { return n == 0; }
        Cell &operator[](size_t i) { return p[i]; }
        const Cell &operator[](size_t i) const { return p[i]; }
        const Cell *begin() const { return p; }
        const Cell *end() const { return p + n; }
        // n zeroed cells; false when memory runs out (the old cells are kept).
        bool assign_zero(size_t count);
        void swap(Cells &o)
        {
            std::swap(p, o.p);
            std::swap(n, o.n);
        }
    };
    KeyOf key_of = nullptr;
    const void *owner = nullptr; // key_of's first argument
    Cells cells;
    std::vector<uint64_t> ownKeys; // per cell, without key_of
    size_t used = 0;
};
// The slot of key, or -1.
int64_t idx_find(const RegIndex &ix, uint64_t key);
// Maps key to slot; 1 when the key was new, 0 when it was there (and now maps to slot).
int idx_insert(RegIndex &ix, uint64_t key, uint32_t slot);
void idx_erase(RegIndex &ix, uint64_t key);
void idx_reserve(RegIndex &ix, size_t entries);
// Fills an empty index with keys[i] -> i (zero keys left out when skipZero), in order;
// -1, or the first i whose key repeats an earlier one, where it stops (the index is
// then of no use).
int64_t idx_build(RegIndex &ix, std::span<const uint64_t> keys, bool skipZero);

uint64_t mac_key(const uint8_t *mac);
bool mac_is_zero(const uint8_t *mac);

// ------------------------------------------------------------------ table (regtable.cpp)

// An array of plain records in one mapped block that grows by remapping its pages,
// never by copying them: loading a whole property neither copies its entries (or their
// keys) again nor holds them twice. Blocks of 2 MB and more are whole huge pages.
size_t mapped_block_bytes(size_t bytes);
// The block at p (null: none) grown from oldBytes to newBytes, or null (p kept).
void *mapped_block_grow(void *p, size_t oldBytes, size_t newBytes);
void mapped_block_free(void *p, size_t bytes);

template <class T>
struct MappedArray {
    T *p = nullptr;
    size_t n = 0, cap = 0;
    MappedArray() = default;
    ~MappedArray() { mapped_block_free(p, cap * sizeof(T)); }
    MappedArray(const MappedArray &) = delete;
    MappedArray &operator=(const MappedArray &) = delete;
    MappedArray(MappedArray &&o) noexcept { swap(o); }
    MappedArray &operator=(MappedArray &&o) noexcept
    {
        MappedArray gone(std::move(*this));
        swap(o);
        return *this;
    }
    void swap(MappedArray &o) noexcept
    {
        std::swap(p, o.p);
        std::swap(n, o.n);
        std::swap(cap, o.cap);
    }
    size_t size() const { return n; }
    size_t capacity() const { return cap; }
    T *data() { return p; }
    const T *data() const { return p; }
    T &operator[](size_t i) { return p[i]; }
    const T &operator[](size_t i) const { return p[i]; }
    operator std::span<const T>() const { return {p, n}; }
    // Room for at least k more records, starting from `first` records; false when memory
    // runs out.
    bool reserve_more(size_t k, size_t first = 4096 / sizeof(T))
    {
        if (cap - n >= k)
            return true;
        size_t want = std::max(cap == 0 ? first : cap * 2, n + k);
        size_t bytes = mapped_block_bytes(want * sizeof(T));
        void *q = mapped_block_grow(p, cap * sizeof(T), bytes);
        if (q == nullptr)
            return false;
        p = static_cast<T *>(q);
        cap = bytes / sizeof(T);
        return true;
    }
    // Appends a copy; false when memory runs out.
    bool push_back(const T &e)
    {
        if (!reserve_more(1))
            return false;
        memcpy(&p[n++], &e, sizeof e);
        return true;
    }
    void set_size(size_t count) { n = count; }
};

// Entry slots: a table of a property takes a few page faults, not tens of thousands.
// Growing past its first block, an array takes the spare block (below) when that holds
// what it needs: memory already mapped and written, which the system need not clear.
struct SlotArray : MappedArray<KestRegStr> {
    static constexpr size_t FIRST = (2u << 20) / sizeof(KestRegStr);
    bool reserve_more(size_t k);
    bool push_back(const KestRegStr &e) { return reserve_more(1) && MappedArray::push_back(e); }
};

// The spare slot block: the slots of the last large table a load replaced, kept for the
// next load (a property's stream then lands in memory the process already has, its
// largest size seen). Handed back to the system once no load has taken it for
// SPARE_SECONDS, so that it does not double the driver's memory for long.
constexpr int64_t SPARE_SECONDS = 60;
void slots_keep_spare(SlotArray &slots, int64_t now);
void slots_expire_spare(int64_t now);
size_t slots_spare_bytes();

// Everything the state stream carries. Entries live in slots; the stream lists them in
// slot order. Every live entry has a non-zero assigned IP unique in the table, and a MAC
// unique among the non-zero MACs.
struct RegTable {
    KestDriverHeader settings{}; // the three counts are written from the vectors below
    std::vector<KestAddrRangeStr> ranges;
    std::vector<uint32_t> rangeCursor; // next address to try in each range
    std::vector<KestVlanRoamingGroupStr> groups;
    std::vector<uint16_t> uids;     // in reservation order
    std::vector<uint16_t> uidCount; // 65536 counts: how often each UID is reserved
    SlotArray slots;
    std::vector<uint8_t> live; // per slot
    std::vector<uint32_t> freeSlots;
    size_t nlive = 0;
    size_t nregistered = 0; // live entries with KEST_FLAG_REGISTERED
    RegIndex byMac, byAip;
    int64_t expansions = 0; // times the slot array grew
};

// A table with the default settings and nothing else.
std::unique_ptr<RegTable> table_new();

// The entry at the slot, or null.
KestRegStr *table_entry(RegTable &t, int64_t slot);
KestRegStr *table_by_mac(RegTable &t, const uint8_t *mac);
KestRegStr *table_by_aip(RegTable &t, uint32_t aip);
int64_t table_slot_of(const RegTable &t, const KestRegStr *e);

// Adds a copy of e (its AIP non-zero and free, its MAC zero or free); the new entry, or
// null when either key is taken.
KestRegStr *table_add(RegTable &t, const KestRegStr &e);
void table_remove(RegTable &t, KestRegStr *e);
// Changes an entry's keys, keeping the indexes right; 0 when the new key is taken.
int table_set_aip(RegTable &t, KestRegStr *e, uint32_t aip);
int table_set_mac(RegTable &t, KestRegStr *e, const uint8_t *mac);
// Sets the flags word, keeping the count of registered entries.
void table_set_flags(RegTable &t, KestRegStr *e, uint32_t flags);

// Is the address free to be handed out: not 0, not any entry's, not a range's interface
// address.
bool table_address_free(const RegTable &t, uint32_t ip);
// A free address of the range, advancing its cursor; 0 when the range is full.
uint32_t table_allocate_in(RegTable &t, size_t range);
// A free address from the active ranges of the allocation types (Y, YP, N), in range
// order; 0 when none is left.
uint32_t table_allocate(RegTable &t);
// The index of the range that holds ip, or -1.
int64_t table_range_of(const RegTable &t, uint32_t ip);

// ------------------------------------------------------------- state stream (regtable.cpp)

// The part of the stream before the entries: header (with the live counts), ranges,
// groups, UIDs.
std::vector<uint8_t> stream_head(const RegTable &t);

// Appends the live entries from slot *cursor on, until out holds at least limit bytes
// or the slots end; advances *cursor. True when the slots have ended.
bool stream_entries(const RegTable &t, size_t *cursor, std::vector<uint8_t> &out, size_t limit);

// The whole stream at once (tests and the fuzz targets).
std::vector<uint8_t> stream_all(const RegTable &t);

// A state stream parsed as its bytes arrive, in pieces of any size. The new table is
// handed over only when the whole stream parsed. Entries, the bulk of a stream, are
// received straight into the new table's slots, an entry cut between two pieces
// included; the other records are gathered in `pending`.
struct StreamLoader {
    enum Phase { HEADER, RANGES, GROUPS, UIDS, ENTRIES, DONE, FAILED };
    Phase phase = HEADER;
    uint8_t pending[sizeof(KestVlanRoamingGroupStr)]; // the record being gathered
    size_t have = 0; // bytes of the record being gathered (entries: in the slots)
    size_t need = sizeof(KestDriverHeader);
    int32_t done = 0; // records finished in the current section
    uint64_t bytes = 0;
    std::unique_ptr<RegTable> table;
    // The hash of each entry's assigned IP and (when not zero) MAC with its slot, as
    // (hash << 32 | slot), taken as the entries arrive; the indexes are filled from them
    // when the stream ends.
    MappedArray<uint64_t> aipHashes, macHashes;
    // The first entry that repeats an earlier one's assigned IP or MAC, -1 while none
    // does (known when the stream ends).
    int64_t repeat = -1;
    std::string error; // why it was refused
};

void loader_start(StreamLoader &l);
// 1 while the stream may still be valid, 0 once it is refused (l.error says why).
int loader_feed(StreamLoader &l, const uint8_t *data, size_t n);
// Where the next bytes may be received straight into the table (in the entry list):
// the window and its length; null when they must go through loader_feed.
uint8_t *loader_window(StreamLoader &l, size_t *len);
// Takes n bytes received into the window; as loader_feed.
int loader_commit(StreamLoader &l, size_t n);
// Ends the stream: the finished table, or null with l.error set.
std::unique_ptr<RegTable> loader_finish(StreamLoader &l);

// ------------------------------------------------------------------ driver (regcmd.cpp)

// The driver: the table and what lives beside it but outside the state stream.
struct Driver {
    std::shared_ptr<RegTable> table;
    bool halted = false;
    int32_t maxRegUsers = 0; // 0: no limit
    int32_t debugMode = 0;
    int32_t ipsecDebug = 0;
    int32_t ipsecNatMode = 0;
    int32_t noDynMacMode = 0;
    bool noCandidates = false;
    bool arp = true;
    bool clusterMaster = false;
    KestMacFilterList macFilter{};
    bool macFiltering = false;
    std::vector<KestRangeFilterStr> rangeFilters; // network, netmask, deny
    std::vector<std::array<uint8_t, 6>> blockedMACs;
    KestHealthStr health{}; // counters kept as the driver works
    int64_t lastPurge = 0;
    std::vector<uint32_t> refuseNext; // command codes whose next request is refused (kesregsim)
};

Driver driver_new();

// One request: the call kind, the command and the record (len bytes, changed in place
// as the reply). The decoder checks the record size for the call kind, that the command
// is known and travels by that call, and the halt; then the command acts.
// 1 done, 0 refused.
int driver_request(Driver &d, uint32_t kind, uint32_t cmd, uint8_t *rec, size_t len, int64_t now);

// Ends expired registrations and removes expired unused entries; the number of entries
// changed or removed.
size_t driver_purge(Driver &d, int64_t now);

// Replaces the table by a loaded one.
void driver_load(Driver &d, std::unique_ptr<RegTable> t);

// The health record as command 27 answers it.
KestHealthStr driver_health(const Driver &d);
