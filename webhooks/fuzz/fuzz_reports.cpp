// The table reports over any state stream and any raw-entries filter: the input's first
// 344 bytes are the filter, the rest is what the driver's device delivers (behind the
// recording fake of libkest). Every data packet sent must be whole, numbered in a row
// and within its payload; every stream opened is closed.
#include "tests/fakekest/fakekest.h"
#include "webhooks/webhooks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Reads what the report sent and checks it: whole packets of the type, numbered from 0.
void check_sent(int fd, uint32_t type, const gui_packet &running)
{
    unsigned char b[GUI_PACKET_SIZE];
    uint32_t n = 0;
    for (;;) {
        const ssize_t got = recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_WAITALL);
        if (got <= 0)
            break;
        gui_packet p;
        if (got != ssize_t(sizeof b) || kest_gui_UnpackPacket({b, sizeof b}, &p) != 1)
            abort();
        if (kest::web::packet_type(p) != type || kest::web::packet_more(p) != 1 ||
            kest::web::packet_number(p) != n++)
            abort();
        if (type == GUI_DRIVER_DATA && memchr(p.udata, 0, GUI_UDATA_SIZE) == nullptr)
            abort();
    }
    if (kest::web::packet_number(running) != n - 1)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(kest::RawEntriesFilter))
        return 0;
    // Twenty entries at most, so that a whole report fits the socket's queue.
    const size_t stream =
        std::min(size - sizeof(kest::RawEntriesFilter), size_t(52 + 4 * 2052 + 20 * 328));
    const std::string_view device(
        reinterpret_cast<const char *>(data) + sizeof(kest::RawEntriesFilter), stream);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    int queue = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);

    for (uint32_t type : {GUI_DRIVER_DATA, GUI_RAW_ENTRY}) {
        fakekest::reset();
        fakekest::device(device);
        GuiPacketPtr running = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);
        if (type == GUI_DRIVER_DATA)
            kestSendDriverData(sv[0], running.get());
        else
            kestSendRawRegistrationEntries(sv[0], running.get(), data);
        check_sent(sv[1], type, *running);
        if (!fakekest::device_all_closed())
            abort();
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
