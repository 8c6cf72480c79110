// The one reader of the driver's state stream: the header checked once, then the ranges,
// groups, UIDs and entries handed out a record at a time from a large buffer.
#include "driver/driver.h"

#include "platform/kest/kest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace kest {

namespace {

// The header's thirteen words in stream order (their offsets are checked in
// kest_records.h: word i is at 4 * i).
constexpr int32_t KestDriverHeader::*HEADER_WORDS[] = {
    &KestDriverHeader::version,        &KestDriverHeader::purgetm,
    &KestDriverHeader::expmode,        &KestDriverHeader::expires,
    &KestDriverHeader::tzOffset,       &KestDriverHeader::tdgrace,
    &KestDriverHeader::unregDhcpLease, &KestDriverHeader::regDhcpLease,
    &KestDriverHeader::emailsperreg,   &KestDriverHeader::unregonvlanchange,
    &KestDriverHeader::nranges,        &KestDriverHeader::nvlangroups,
    &KestDriverHeader::nreservedUIDs,
};
static_assert(sizeof HEADER_WORDS / sizeof HEADER_WORDS[0] * 4 == sizeof(KestDriverHeader));

size_t record_size(StreamSection s)
{
    switch (s) {
    case StreamSection::Header: return sizeof(KestDriverHeader);
    case StreamSection::Ranges: return sizeof(KestAddrRangeStr);
    case StreamSection::Groups: return sizeof(KestVlanRoamingGroupStr);
    case StreamSection::Uids: return sizeof(uint16_t);
    case StreamSection::Entries: return sizeof(KestRegStr);
    }
    return 0;
}

bool allocate(StateReader &r, size_t buffer)
{
    r.capacity = buffer < STATE_RECORD_MAX ? STATE_RECORD_MAX : buffer;
    r.buf.reset(new (std::nothrow) unsigned char[r.capacity]);
    return r.buf != nullptr;
}

// Reads until size bytes are buffered, the stream ends or a read fails; whether they are.
// What is left is moved to the front first, so a record always lies whole in the buffer.
// A failed read is not retried until take has told it.
bool fill(StateReader &r, size_t size)
{
    if (r.end - r.at >= size)
        return true;
    std::memmove(r.buf.get(), r.buf.get() + r.at, r.end - r.at);
    r.end -= r.at;
    r.at = 0;
    while (r.end < size && !r.eof && !r.failed) {
        const size_t room = r.capacity - r.end;
        if (r.in != nullptr) {
            const size_t got = fread(r.buf.get() + r.end, 1, room, r.in);
            r.end += got;
            if (got < room && ferror(r.in))
                r.failed = true;
            else if (got < room)
                r.eof = true;
            continue;
        }
        const ssize_t got = read(fileno(r.device.get()), r.buf.get() + r.end, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            r.failed = true;
        else if (got == 0)
            r.eof = true;
        else
            r.end += size_t(got);
    }
    return r.end >= size;
}

// The next record of the reader's section: whole, or what the stream held of it, which is
// then used up.
StreamRecord take(StateReader &r)
{
    const size_t size = record_size(r.section);
    if (r.section != StreamSection::Entries)
        r.left--;
    if (fill(r, size)) {
        StreamRecord rec{r.section, StreamStop::None, {r.buf.get() + r.at, size}};
        r.at += size;
        return rec;
    }
    StreamRecord rec{r.section,
                     r.failed ? StreamStop::ReadError : StreamStop::Cut,
                     {r.buf.get() + r.at, r.end - r.at}};
    if (rec.stop == StreamStop::Cut && rec.bytes.empty() && r.section == StreamSection::Entries)
        rec.stop = StreamStop::End;
    r.at = r.end;
    // The failure is told now, with the record it cut; the next request reads again, as a
    // stream may fail once and go on.
    if (r.failed) {
        r.failed = false;
        if (r.in != nullptr)
            clearerr(r.in);
    }
    return rec;
}

uint32_t count_of(int32_t n) { return n < 0 ? 0 : uint32_t(n); }

void enter(StateReader &r, StreamSection s)
{
    r.section = s;
    switch (s) {
    case StreamSection::Ranges: r.left = count_of(r.header.nranges); break;
    case StreamSection::Groups: r.left = count_of(r.header.nvlangroups); break;
    case StreamSection::Uids: r.left = count_of(r.header.nreservedUIDs); break;
    default: r.left = 0; break;
    }
}

// Skips what is left before section s: {s, None} once there, else the record that
// stopped the skip.
StreamRecord advance(StateReader &r, StreamSection s)
{
    if (r.section == StreamSection::Header)
        return {StreamSection::Header, StreamStop::Cut, {}};
    while (r.section < s) {
        if (r.left == 0) {
            enter(r, StreamSection(uint8_t(r.section) + 1));
            continue;
        }
        const StreamRecord rec = take(r);
        if (rec.stop != StreamStop::None)
            return rec;
    }
    return {r.section, StreamStop::None, {}};
}

StreamRecord next_of(StateReader &r, StreamSection s)
{
    const StreamRecord skipped = advance(r, s);
    if (skipped.stop != StreamStop::None)
        return skipped;
    if (r.section > s || (s != StreamSection::Entries && r.left == 0))
        return {s, StreamStop::End, {}};
    return take(r);
}

} // namespace

StreamFault open_driver_stream(StateReader &r, size_t buffer)
{
    if (!allocate(r, buffer))
        return StreamFault::Open;
    r.device.reset(kestOpenRegDriver());
    return r.device ? StreamFault::None : StreamFault::Open;
}

StreamFault open_file_stream(StateReader &r, FILE *in)
{
    if (in == nullptr || !allocate(r, STATE_READER_BUFFER))
        return StreamFault::Open;
    r.in = in;
    return StreamFault::None;
}

StreamFault header_counts_fault(const KestDriverHeader &h)
{
    if (h.nranges < 0 || h.nvlangroups < 0 || h.nreservedUIDs < 0)
        return StreamFault::NegativeCount;
    if (kest::stream_head_bytes(h) > KEST_STREAM_MAX)
        return StreamFault::Oversized;
    return StreamFault::None;
}

StreamFault header_fault(const KestDriverHeader &h)
{
    if (h.version != KEST_DRIVER_VERSION)
        return StreamFault::Version;
    return header_counts_fault(h);
}

StreamFault read_header(StateReader &r, KestDriverHeader *out)
{
    if (!r.buf || r.section != StreamSection::Header || !fill(r, sizeof(KestDriverHeader)))
        return StreamFault::ShortHeader;
    const unsigned char *p = r.buf.get() + r.at;
    r.at += sizeof(KestDriverHeader);
    for (size_t i = 0; i < sizeof HEADER_WORDS / sizeof HEADER_WORDS[0]; ++i)
        r.header.*HEADER_WORDS[i] = int32_t(get_le32(p + 4 * i));
    *out = r.header;
    enter(r, StreamSection::Ranges);
    return header_fault(r.header);
}

StreamRecord next_range(StateReader &r) { return next_of(r, StreamSection::Ranges); }
StreamRecord next_group(StateReader &r) { return next_of(r, StreamSection::Groups); }
StreamRecord next_uid(StateReader &r) { return next_of(r, StreamSection::Uids); }
StreamRecord next_entry(StateReader &r) { return next_of(r, StreamSection::Entries); }
StreamRecord skip_to_entries(StateReader &r) { return advance(r, StreamSection::Entries); }

StreamFault driver_header(KestDriverHeader *out)
{
    // Only the header is wanted: a buffer of the least size reads little more of it.
    StateReader r;
    const StreamFault opened = open_driver_stream(r, STATE_RECORD_MAX);
    if (opened != StreamFault::None)
        return opened;
    return read_header(r, out);
}

} // namespace kest
