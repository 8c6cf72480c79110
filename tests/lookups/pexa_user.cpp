// A library of the kind loaded into kescl, statedump and statepack: it leaves the
// room-number entry point undefined and finds it in the program that loads it.
#include <cstdint>

extern "C" int kest_pexa_get_room_number_for_ip(uint32_t *roomNumber, uint32_t clientIp,
                                                uint32_t pexaIp, unsigned int timeout,
                                                unsigned char doLogging);

extern "C" int pexa_user_ask_for_client_zero(uint32_t *room)
{
    return kest_pexa_get_room_number_for_ip(room, 0, 0x0100007f, 0, 0);
}
