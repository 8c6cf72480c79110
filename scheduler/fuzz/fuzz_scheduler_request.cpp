// Any bytes as a control-port datagram from this gateway: the examiner answers 0 or 1,
// never reads past what it received, and logs only printable text.
#include "platform/kestutil/kestutil.h"
#include "scheduler/scheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace {

// A port on the loopback address and a socket that sends to it, made once.
int g_port = -1, g_sender = -1;
kest::UdpPeer g_to;

bool open_pair()
{
    g_port = kest::udp_open(htonl(INADDR_LOOPBACK), 0);
    g_sender = kest::udp_open();
    g_to = kest::udp_local(g_port);
    return g_port >= 0 && g_sender >= 0 && g_to.port != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_port < 0 && !open_pair())
        return 0;
    if (size > 65000)
        size = 65000;
    if (kest::udp_send(g_sender, data, size, g_to) < 0)
        return 0;
    int r = kest_examine_scheduler_request(g_port);
    if (r != 0 && r != 1)
        __builtin_trap();
    return 0;
}
