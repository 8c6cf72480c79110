// The room-number response parser on arbitrary datagrams, for a client address taken
// from the input itself so that matching IEs are reached. The input is copied into a
// buffer of exactly its size, so a read past the datagram is caught.
#include "lookups/lookups.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t client;
    memcpy(&client, data, 4);
    std::vector<unsigned char> datagram(data + 4, data + size);
    uint32_t room = 0;
    g_kest_pexa_do_logging = 0;
    (void)kest_pexa_parse_get_room_num_response(&room, datagram.data(),
                                                static_cast<unsigned>(datagram.size()), client);
    return 0;
}
