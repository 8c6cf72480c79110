// Switch-resolution records from arbitrary bytes: replies the client reads, requests
// kessnmpd reads. Every length is tried, and a record that unpacks must pack back to
// the same bytes.
#include "platform/kessnmpd/kestswitch.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename Rec, typename Unpack, typename Pack>
void round_trip(std::span<const unsigned char> in, Unpack unpack, Pack pack)
{
    Rec r{};
    if (!unpack(in, &r))
        return;
    auto out = pack(r);
    if (out.size() != in.size() || memcmp(out.data(), in.data(), out.size()) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const unsigned char> in(data, size);
    round_trip<kest::SnmpHeader>(in, kestUnpackSnmpHeader, kestPackSnmpHeader);
    round_trip<kest::SwitchData>(in, kestUnpackSwitchData, kestPackSwitchData);
    round_trip<kest::ResolveClientReply>(in, kestUnpackResolveClientReply,
                                         kestPackResolveClientReply);
    round_trip<kest::ResolveMac>(in, kestUnpackResolveMac, kestPackResolveMac);
    round_trip<kest::ResolveClient>(in, kestUnpackResolveClient, kestPackResolveClient);
    return 0;
}
