// Room-number device client: one UDP request for a client address, one response of
// room-number information elements, a wait bounded by the caller's timeout.

#include "lookups/lookups.h"

#include "platform/kestutil/kestutil.h"

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

// Sends one request datagram, then waits on the same socket until a reply from the device parses
// or the deadline passes. The last function in the file is the full path: it sets the logging
// flag, builds the request, opens the socket and sends, reads the reply through the parser, and
// closes the socket. Results are 0 or -1, and the caller's room number is written only when an
// element for the client is found. The logging flag is shared by the whole process, so the steps
// called on their own use whatever value it last had.
unsigned char g_kest_pexa_do_logging = 0;

namespace {

// An address as its four bytes in memory order, so that a network-order value reads
// a.b.c.d.
struct Quad {
    unsigned a, b, c, d;
};
Quad quad(uint32_t ip)
{
    unsigned char p[4];
    memcpy(p, &ip, 4);
    return {p[0], p[1], p[2], p[3]};
}

// The format attribute makes the compiler check the arguments against the format string. Callers
// still evaluate their arguments when logging is off, so whatever they read must be valid either
// way.
__attribute__((format(printf, 1, 2))) void pexa_log(const char *fmt, ...)
{
    if (!g_kest_pexa_do_logging)
        return;
    va_list ap;
    va_start(ap, fmt);
    kest::vlog(LOG_INFO, fmt, ap);
    va_end(ap);
}

using kest::get_be16;
using kest::get_be32;
using kest::get_le32;
using kest::put_be16;

// The device writes addresses with their bytes reversed from network order.
void put_reversed_ip(uint8_t *dst, uint32_t ip)
{
    unsigned char p[4];
    memcpy(p, &ip, 4);
    dst[0] = p[3];
    dst[1] = p[2];
    dst[2] = p[1];
    dst[3] = p[0];
}

} // namespace

extern "C" {

int kest_pexa_construct_get_room_number_request(kest::PexaRequest *request, uint32_t clientIp)
{
    Quad c = quad(clientIp);
    pexa_log("Enter kest_pexa_construct_get_room_number_request(): client ip %u.%u.%u.%u", c.a, c.b,
             c.c, c.d);
    if (!request)
        return -1;
    *request = kest::PexaRequest{};
    request->type = KEST_PEXA_GET_ROOM_REQUEST;
    // The length counts the whole message, head included: 9 goes out as the bytes 0, 9.
    put_be16(request->length, sizeof(kest::PexaRequest));
    request->ieType = KEST_PEXA_IE_ROOM;
    request->ieLength = 4;
    put_reversed_ip(request->clientIp, clientIp);
    // The indexes run from 3 down to 0 to undo the reversal, so the line shows the address in its
    // usual order.
    pexa_log("kest_pexa_construct_get_room_number_request(): Request: ClientIP %u.%u.%u.%u "
             "Message Length %u IE Length %u",
             request->clientIp[3], request->clientIp[2], request->clientIp[1], request->clientIp[0],
             get_be16(request->length), request->ieLength);
    pexa_log("Leaving kest_pexa_construct_get_room_number_request(): client ip %u.%u.%u.%u, "
             "retval %d",
             c.a, c.b, c.c, c.d, 0);
    return 0;
}

int kest_pexa_send_get_room_number_request(int *sock, const kest::PexaRequest *request,
                                           uint32_t pexaIp)
{
    Quad p = quad(pexaIp);
    pexa_log("Enter kest_pexa_send_get_room_number_request(): pexa ip %u.%u.%u.%u", p.a, p.b, p.c,
             p.d);
    if (!sock || !request)
        return -1;
    pexa_log("kest_pexa_send_get_room_number_request(): ClientIP %u.%u.%u.%u Message Length %u "
             "IE Length %u",
             request->clientIp[3], request->clientIp[2], request->clientIp[1], request->clientIp[0],
             get_be16(request->length), request->ieLength);
    // Stays -1 unless the send reports more than 0 bytes, so a failed open and a failed send look
    // alike to the caller. *sock tells them apart: it remains open after a failed send, and
    // closing it is left to the caller.
    int retval = -1;
    *sock = kest::udp_open();
    if (*sock >= 0) {
        long sent = kest::udp_send(*sock, request, sizeof *request, {pexaIp, KEST_PEXA_PORT});
        pexa_log("kest_pexa_send_get_room_number_request(): Sent %d bytes over socket %d",
                 static_cast<int>(sent), *sock);
        if (sent > 0)
            retval = 0;
    }
    pexa_log("Leaving kest_pexa_send_get_room_number_request(), retval %d", retval);
    return retval;
}

// Walks the room elements in steps of 10 bytes from offset 3 and stops at the first one for this
// client, so a later duplicate has no effect. Without a match *roomNumber keeps its old value.
int kest_pexa_parse_get_room_num_response(uint32_t *roomNumber, const unsigned char *buffer,
                                          unsigned int length, uint32_t clientIp)
{
    Quad c = quad(clientIp);
    pexa_log("Enter kest_pexa_parse_get_room_num_response(): client ip %u.%u.%u.%u, buffer "
             "length %u",
             c.a, c.b, c.c, c.d, length);
    int retval = -1;
    // 13 bytes is the least that holds the 3-byte head and one 10-byte element. It also covers the
    // log line below, which reads up to buffer[12] before the type is checked.
    if (roomNumber && buffer && length > 12) {
        unsigned messageLength = get_be16(buffer + 1);
        pexa_log("kest_pexa_parse_get_room_num_response(): Response: ClientIP %u.%u.%u.%u "
                 "Message Type %d Message Length %u First IE Type %d First IE Length %u Room "
                 "Number %d",
                 buffer[8], buffer[7], buffer[6], buffer[5], buffer[0], messageLength, buffer[3],
                 buffer[4], static_cast<int>(get_be32(buffer + 9)));
        pexa_log("kest_pexa_parse_get_room_num_response(): response message type is %u, "
                 "expected %u",
                 buffer[0], static_cast<unsigned>(KEST_PEXA_GET_ROOM_RESPONSE));
        if (buffer[0] == KEST_PEXA_GET_ROOM_RESPONSE) {
            // The client address is put into the device's byte order once, so each element can be
            // compared byte for byte. With a stated and received length of 23, the loop visits
            // offsets 3 and 13; if the message states 103 but only 23 bytes arrived, it still
            // stops there, because 23 + 10 exceeds 23.
            kest::PexaRoomIE wanted{};
            put_reversed_ip(wanted.clientIp, clientIp);
            // An IE must lie wholly within the datagram: a cut-off IE would give a room
            // number made up of whatever follows the data.
            for (size_t off = sizeof(kest::PexaResponseHead);
                 off < messageLength && off + sizeof(kest::PexaRoomIE) <= length;
                 off += sizeof(kest::PexaRoomIE)) {
                // The element is copied out rather than read through a cast pointer, which avoids
                // aliasing trouble with the raw byte buffer.
                kest::PexaRoomIE ie;
                memcpy(&ie, buffer + off, sizeof ie);
                if (ie.type != KEST_PEXA_IE_ROOM ||
                    memcmp(ie.clientIp, wanted.clientIp, sizeof ie.clientIp) != 0)
                    continue;
                *roomNumber = get_be32(ie.room);
                pexa_log("kest_pexa_parse_get_room_num_response(): Found room number %u, (%x) "
                         "for client ip %u.%u.%u.%u",
                         *roomNumber, get_le32(ie.room), c.a, c.b, c.c, c.d);
                retval = 0;
                break;
            }
        }
    }
    pexa_log("Leaving kest_pexa_parse_get_room_num_response() for client ip %u.%u.%u.%u, "
             "retval %d",
             c.a, c.b, c.c, c.d, retval);
    return retval;
}

int kest_pexa_read_get_room_number_response(uint32_t *roomNumber, int sock, uint32_t clientIp,
                                            uint32_t pexaIp, unsigned int timeout)
{
    Quad c = quad(clientIp);
    Quad p = quad(pexaIp);
    pexa_log("Enter kest_pexa_read_get_room_number_response(): client ip %u.%u.%u.%u pexa ip "
             "%u.%u.%u.%u socket %d timeout %u",
             c.a, c.b, c.c, c.d, p.a, p.b, p.c, p.d, sock, timeout);
    int retval = -1;
    if (roomNumber && sock >= 0 && clientIp != 0) {
        pexa_log("kest_pexa_read_get_room_number_response(): Calling select() on socket %d with "
                 "timeout %u",
                 sock, timeout);
        // The deadline is fixed once, so dropped datagrams and retries use up the same allowance
        // instead of restarting it. The cast comes before the multiplication because a timeout
        // above 4294967 seconds would wrap in 32 bits.
        int64_t deadline = kest::monotonic_ms() + static_cast<int64_t>(timeout) * 1000;
        // Only the device may answer: a datagram from any other sender is dropped and the
        // wait goes on until the timeout.
        while (kest::wait_until(sock, POLLIN, deadline) == 1) {
            unsigned char buffer[KEST_PEXA_RECV_SIZE];
            memset(buffer, 0, sizeof buffer);
            kest::UdpPeer from;
            // Readiness from the wait does not guarantee that a datagram is still there to read.
            // MSG_DONTWAIT keeps the read from blocking past the deadline; the EAGAIN case below
            // then goes back to waiting.
            long n = kest::udp_receive(sock, buffer, sizeof buffer, &from, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            pexa_log("kest_pexa_read_get_room_number_response(): read %d bytes from socket %d",
                     static_cast<int>(n), sock);
            if (n <= 0)
                break;
            if (from.ip != pexaIp) {
                Quad f = quad(from.ip);
                pexa_log("kest_pexa_read_get_room_number_response(): dropped %d bytes from "
                         "%u.%u.%u.%u, not the pexa device",
                         static_cast<int>(n), f.a, f.b, f.c, f.d);
                continue;
            }
            // The first non-empty datagram from the device settles the result: if it holds no room
            // for this client, the function returns -1 without waiting for another.
            retval = kest_pexa_parse_get_room_num_response(roomNumber, buffer,
                                                           static_cast<unsigned>(n), clientIp);
            break;
        }
    }
    pexa_log("Leaving kest_pexa_read_get_room_number_response() for client %u.%u.%u.%u, retval "
             "%d",
             c.a, c.b, c.c, c.d, retval);
    return retval;
}

int kest_pexa_get_room_number_for_ip(uint32_t *roomNumber, uint32_t clientIp, uint32_t pexaIp,
                                     unsigned int timeout, unsigned char doLogging)
{
    // Set before the first log call, so that this call's own entry line already follows the
    // caller's choice. The value stays in force after the return.
    g_kest_pexa_do_logging = doLogging;
    Quad c = quad(clientIp);
    Quad p = quad(pexaIp);
    pexa_log("Enter kest_pexa_get_room_number_for_ip(): client ip %u.%u.%u.%u pexa ip "
             "%u.%u.%u.%u timeout %u",
             c.a, c.b, c.c, c.d, p.a, p.b, p.c, p.d, timeout);
    int retval = -1;
    if (!roomNumber || clientIp == 0) {
        pexa_log("kest_pexa_get_room_number_for_ip(): Parameter error");
    } else {
        kest::PexaRequest request;
        kest_pexa_construct_get_room_number_request(&request, clientIp);
        // Starts at -1 so that the close below is skipped when no socket was opened.
        int sock = -1;
        if (kest_pexa_send_get_room_number_request(&sock, &request, pexaIp) != 0) {
            pexa_log("kest_pexa_get_room_number_for_ip(): Error sending request to pexa device "
                     "%u.%u.%u.%u",
                     p.a, p.b, p.c, p.d);
        } else {
            retval = kest_pexa_read_get_room_number_response(roomNumber, sock, clientIp, pexaIp,
                                                             timeout);
            if (retval == -1)
                pexa_log("kest_pexa_get_room_number_for_ip(): Error reading response from pexa "
                         "device %u.%u.%u.%u timeout %u",
                         p.a, p.b, p.c, p.d, timeout);
        }
        // Reached after a failed send as well as after the read, so the descriptor is released on
        // both paths.
        if (sock >= 0)
            close(sock);
    }
    pexa_log("Leaving kest_pexa_get_room_number_for_ip(): client ip %u.%u.%u.%u, retval %d", c.a,
             c.b, c.c, c.d, retval);
    return retval;
}

} // extern "C"
