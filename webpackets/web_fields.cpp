// The field tables of the two entry records, and the reading of a member.
#include "webpackets/web_fields.h"

#include "platform/kestutil/kestutil.h"
#include "webpackets/webpackets.h"

#include <strings.h>

#include <cstring>
#include <iterator>

namespace kest::web {

namespace {

template <class Rec>
constexpr RecordField field(const char *name, size_t offset, size_t size, Show show,
                            Match match = Match::None, size_t lengthAt = 0)
{
    return {name,  static_cast<uint16_t>(offset),  static_cast<uint16_t>(size), show,
            match, static_cast<uint16_t>(lengthAt)};
}

#define REG(member, show, ...)                                                                     \
    field<KestRegStr>(#member, offsetof(KestRegStr, member), sizeof(KestRegStr::member),           \
                      Show::show, ##__VA_ARGS__)
#define PATTERN(member, show, length)                                                              \
    REG(member, show, Match::show##Pattern, offsetof(kest::RawEntriesFilter, length))
#define WEB(member, show)                                                                          \
    field<KestRegWebHooksStr>(#member, offsetof(KestRegWebHooksStr, member),                       \
                              sizeof(KestRegWebHooksStr::member), Show::show)

constexpr RecordField REG_FIELDS[] = {
    REG(origRoom, Text, Match::Room),
    REG(origPort, U32, Match::Equal),
    REG(currRoom, Text, Match::Room),
    REG(currPort, U32, Match::Equal),
    PATTERN(mac, Mac, macLength),
    REG(origIP, Ip, Match::Equal),
    PATTERN(assignedIP, Ip, assignedIPLength),
    REG(interfaceIP, Ip, Match::Equal),
    REG(flags, U32, Match::AllBits),
    REG(created, Time, Match::Equal),
    REG(registered, Time, Match::Equal),
    REG(regExpires, Time, Match::Equal),
    REG(entryExpires, Time, Match::Equal),
    REG(lastUsed, Time, Match::Equal),
    REG(lastUsedIP, Ip),
    REG(vlan, U16, Match::Equal),
    REG(bytesIn, U64),
    REG(bytesOut, U64),
    REG(pktsIn, U64),
    REG(pktsOut, U64),
    REG(bytesInLog, U64),
    REG(bytesOutLog, U64),
    REG(pktsInLog, U64),
    REG(pktsOutLog, U64),
    REG(counterIndex, I32),
    REG(counters, Counters),
    REG(predecessorAIP, Ip),
    REG(successorAIP, Ip),
    PATTERN(routerMAC, Mac, routerMACLength),
    PATTERN(raiMAC, Mac, raiMACLength),
    REG(flags2, U32, Match::AllBits),
    REG(flags3, U32, Match::AllBits),
    REG(uid, U16, Match::Equal),
    REG(qid, U16),
    REG(nip, Ip, Match::Equal),
    REG(nipPri, U8),
    REG(nipStart, Time),
    REG(nipDuration, U32),
    REG(vlanGroup, U16),
    REG(regVlan, U16),
    REG(authAIP, Ip),
    REG(authFIP, Ip),
    REG(authConcIP, Ip),
    REG(authConcPort, U32),
    REG(authConcMAC, Mac),
};

constexpr RecordField WEBHOOKS_FIELDS[] = {
    WEB(assignedIP, Ip),    WEB(origIP, Ip),         WEB(mac, Mac),
    WEB(flags, U32),        WEB(origPort, U32),      WEB(origRoom, Text),
    WEB(currRoom, Text),    WEB(currPort, U32),      WEB(flags2, U32),
    WEB(flags3, U32),       WEB(vlan, U16),          WEB(vlanGroup, U16),
    WEB(interfaceIP, Ip),   WEB(counters, Counters), WEB(switchValue1, U32),
    WEB(switchValue2, U32), WEB(switchMAC, Mac),     WEB(registered, Time),
    WEB(regExpires, Time),  WEB(entryExpires, Time), WEB(lastUsed, Time),
    WEB(nip, Ip),           WEB(predecessorAIP, Ip), WEB(successorAIP, Ip),
    WEB(uid, U16),          WEB(qid, U16),           WEB(created, Time),
};

#undef REG
#undef PATTERN
#undef WEB

// Each member's size is what its kind reads: a table row that disagrees with its record
// is a build error, not a misread.
constexpr bool sizes_agree(std::span<const RecordField> fields)
{
    for (const RecordField &f : fields) {
        switch (f.show) {
        case Show::U32:
        case Show::I32:
        case Show::Ip:
            if (f.size != 4)
                return false;
            break;
        case Show::U16:
            if (f.size != 2)
                return false;
            break;
        case Show::U8:
            if (f.size != 1)
                return false;
            break;
        case Show::U64:
        case Show::Time:
        case Show::Counters:
            if (f.size != 8)
                return false;
            break;
        case Show::Mac:
            if (f.size != 6)
                return false;
            break;
        case Show::Text: break;
        }
    }
    return true;
}
static_assert(sizes_agree(REG_FIELDS));
static_assert(sizes_agree(WEBHOOKS_FIELDS));

} // namespace

std::span<const RecordField> reg_fields() { return REG_FIELDS; }
std::span<const RecordField> webhooks_fields() { return WEBHOOKS_FIELDS; }

const RecordField *reg_field_named(std::string_view name)
{
    for (const RecordField &f : REG_FIELDS)
        if (name.size() == strlen(f.name) && strncasecmp(name.data(), f.name, name.size()) == 0)
            return &f;
    return nullptr;
}

int64_t field_number(const unsigned char *record, const RecordField &f)
{
    const unsigned char *p = record + f.offset;
    switch (f.show) {
    case Show::U32: return get_le32(p);
    case Show::I32: return static_cast<int32_t>(get_le32(p));
    case Show::U16: return get_le16(p);
    case Show::U8: return p[0];
    case Show::U64:
    case Show::Time: return static_cast<int64_t>(get_le64(p));
    default: return 0;
    }
}

uint64_t field_u64(const unsigned char *record, const RecordField &f)
{
    return f.show == Show::U64 ? get_le64(record + f.offset)
                               : static_cast<uint64_t>(field_number(record, f));
}

std::string field_text(const unsigned char *record, const RecordField &f)
{
    const unsigned char *p = record + f.offset;
    switch (f.show) {
    case Show::U64: return std::to_string(get_le64(p));
    case Show::Ip: {
        char buf[16];
        return ipconvert(get_le32(p), buf);
    }
    case Show::Mac: {
        char buf[18];
        btom(p, buf);
        return buf;
    }
    case Show::Text: {
        const char *t = reinterpret_cast<const char *>(p);
        return std::string(t, strnlen(t, f.size));
    }
    case Show::Counters: {
        int32_t c[2] = {static_cast<int32_t>(get_le32(p)), static_cast<int32_t>(get_le32(p + 4))};
        return kestUTIL_countertoa(c);
    }
    default: return std::to_string(field_number(record, f));
    }
}

} // namespace kest::web
