// Any bytes as a control-port datagram from this gateway: the examiner answers 0 or 1,
// never reads past what it received, and logs only printable text.
#include "scheduler/scheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace {

// A port on the loopback address and a socket that sends to it, made once.
int g_port = -1, g_sender = -1;
sockaddr_in g_to{};

bool open_pair()
{
    g_port = socket(AF_INET, SOCK_DGRAM, 0);
    g_sender = socket(AF_INET, SOCK_DGRAM, 0);
    g_to.sin_family = AF_INET;
    g_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof g_to;
    return g_port >= 0 && g_sender >= 0 && bind(g_port, reinterpret_cast<sockaddr *>(&g_to), sizeof g_to) == 0 &&
           getsockname(g_port, reinterpret_cast<sockaddr *>(&g_to), &len) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_port < 0 && !open_pair())
        return 0;
    if (size > 65000)
        size = 65000;
    if (sendto(g_sender, data, size, 0, reinterpret_cast<sockaddr *>(&g_to), sizeof g_to) < 0)
        return 0;
    int r = kest_examine_scheduler_request(g_port);
    if (r != 0 && r != 1)
        __builtin_trap();
    return 0;
}
