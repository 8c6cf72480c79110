// kestSetMessageReply over every request type with any request text, the driver behind
// the recording fake of libkest answering with results and record bytes taken from the
// input. The first byte picks the request type (one of the table, or any number from the
// next four bytes); the next 64 bytes feed the driver's answers; the rest is the payload.
#include "platform/kestutil/kestutil.h"
#include "tests/fakekest/fakekest.h"
#include "webhooks/webhooks.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> g_answers;
size_t g_next = 0;

uint8_t next_byte()
{
    if (g_answers.empty())
        return 0;
    return g_answers[g_next++ % g_answers.size()];
}

int answer(const fakekest::Call &, std::span<uint8_t> record)
{
    for (uint8_t &b : record)
        b = next_byte();
    // Mostly the two results the driver gives, now and then anything.
    uint8_t r = next_byte();
    return r < 100 ? 0 : r < 240 ? 1 : static_cast<int8_t>(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 4 + 64)
        return 0;
    constexpr size_t n_types = std::size(GUI_REQUEST_NAMES);
    uint32_t type;
    if (data[0] < n_types) {
        type = GUI_REQUEST_NAMES[data[0]].number;
    } else {
        memcpy(&type, data + 1, 4);
    }
    g_answers.assign(data + 5, data + 5 + 64);
    g_next = 0;
    fakekest::reset();
    fakekest::set_handler(answer);
    fakekest::device(std::string_view(reinterpret_cast<const char *>(data + 5), 64));

    gui_packet request{};
    request.pkt_ver = htonl(GUI_PKT_VER);
    request.type = htonl(type);
    size_t payload = std::min(size - 69, GUI_UDATA_SIZE);
    memcpy(request.udata, data + 69, payload);

    GuiPacketPtr running = kest_gui_PackData(GUI_PKT_VER, 0, 0, GUI_NO_PACKET_YET);
    GuiPacketPtr reply = kestSetMessageReply(-1, running.get(), &request);
    if (!reply || kest::web::packet_more(*reply) != 0 ||
        kest::web::packet_version(*reply) != GUI_PKT_VER)
        abort();
    uint32_t rtype = kest::web::packet_type(*reply);
    const GuiRequestName *known = kest::web::request_by_number(type);
    if (rtype != GUI_REPLY_FAILED && (!known || rtype != known->success))
        abort();
    // A text reply is always terminated within the payload.
    if (rtype != GUI_WEBHOOKS_ENTRY && rtype != GUI_RESOLVED_ENTRY && rtype != GUI_RAW_ENTRY &&
        memchr(reply->udata, 0, GUI_UDATA_SIZE) == nullptr)
        abort();
    return 0;
}
