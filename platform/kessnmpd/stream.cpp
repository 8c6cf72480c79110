// Switch-port resolution: the client side of the kessnmpd protocol, and the wire forms
// of its records (kessnmpd uses the same ones).

#include "platform/kessnmpd/kestswitch.h"

#include "platform/kestutil/kestutil.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The protocol gives no timeout; a daemon that accepts and never answers must not hold
// a web-hooks connection forever. Every connect, read and write waits at most this long.
constexpr int SNMP_IO_TIMEOUT_SECONDS = 5;

using kest::get_le16;
using kest::get_le32;
using kest::put_le16;
using kest::put_le32;

// The assigned IP stays in network order: its bytes go out as they lie in memory.
uint32_t get_raw32(const unsigned char *p)
{
    // memcpy works at whatever alignment p has, and no byte order is applied.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void put_raw32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

// One request and its reply on a new connection: header and body out, reply header and
// body in. 1 on success; 0 when a step before the reply body failed; -1 when only the
// reply body could not be read (callers report the two differently).
int exchange(std::span<const unsigned char> header, std::span<const unsigned char> body,
             std::span<unsigned char> replyBody)
{
    kest::UniqueFd sock(getsfd());
    if (!sock)
        return 0;
    // Read to get past it to the body. How much body to read comes from the size of replyBody,
    // which the caller sets to the record it expects.
    unsigned char replyHeader[sizeof(kest::SnmpHeader)];
    if (writeBuffer(sock.get(), header.data(), static_cast<int>(header.size())) < 0 ||
        writeBuffer(sock.get(), body.data(), static_cast<int>(body.size())) < 0 ||
        readBuffer(sock.get(), replyHeader, sizeof replyHeader) < 0)
        return 0;
    // By now the daemon has sent a reply header, which is why a failure here has its own value.
    if (readBuffer(sock.get(), replyBody.data(), static_cast<int>(replyBody.size())) < 0)
        return -1;
    return 1;
}

} // namespace

// ------------------------------------------------------------------------- wire forms

std::array<unsigned char, 12> kestPackSnmpHeader(const kest::SnmpHeader &h)
{
    // Two 16-bit fields at 0 and 2 and two 32-bit fields at 4 and 8 fill the 12 bytes, low byte
    // first whatever the host: a pid of 258 goes out as 2, 1, 0, 0. The offsets must match those
    // of kestUnpackSnmpHeader.
    std::array<unsigned char, 12> b{};
    put_le16(&b[0], h.magic);
    put_le16(&b[2], h.command);
    put_le32(&b[4], h.pid);
    put_le32(&b[8], h.length);
    return b;
}

int kestUnpackSnmpHeader(std::span<const unsigned char> bytes, kest::SnmpHeader *h)
{
    // The size must match exactly, which keeps the fixed offsets below inside bytes; otherwise 0
    // is returned and *h stays untouched. Magic, command and length are passed on as read, so
    // judging them is up to the caller. The other unpack functions test their size in the same
    // way.
    if (!h || bytes.size() != sizeof(kest::SnmpHeader))
        return 0;
    h->magic = get_le16(&bytes[0]);
    h->command = get_le16(&bytes[2]);
    h->pid = get_le32(&bytes[4]);
    h->length = get_le32(&bytes[8]);
    return 1;
}

std::array<unsigned char, 12> kestPackResolveMac(const kest::ResolveMac &r)
{
    // 6 bytes of MAC, 2 of VLAN and 4 of zero make 12. The field zero is sent as the caller left
    // it; kestResolveMacComplete clears it by value-initialising the record.
    std::array<unsigned char, 12> b{};
    memcpy(&b[0], r.mac, 6);
    put_le16(&b[6], r.vlan);
    memcpy(&b[8], r.zero, 4);
    return b;
}

int kestUnpackResolveMac(std::span<const unsigned char> bytes, kest::ResolveMac *r)
{
    if (!r || bytes.size() != sizeof(kest::ResolveMac))
        return 0;
    memcpy(r->mac, &bytes[0], 6);
    r->vlan = get_le16(&bytes[6]);
    memcpy(r->zero, &bytes[8], 4);
    return 1;
}

std::array<unsigned char, 32> kestPackResolveClient(const kest::ResolveClient &r)
{
    // The fields lie end to end: the address up to 4, three MACs up to 22, the VLAN up to 24 and
    // two flag words up to 32. Only assignedIp keeps its memory order; the numbers after the MACs
    // go low byte first.
    std::array<unsigned char, 32> b{};
    put_raw32(&b[0], r.assignedIp);
    memcpy(&b[4], r.mac, 6);
    memcpy(&b[10], r.routerMac, 6);
    memcpy(&b[16], r.raiMac, 6);
    put_le16(&b[22], r.vlan);
    put_le32(&b[24], r.flags);
    put_le32(&b[28], r.flags2);
    return b;
}

int kestUnpackResolveClient(std::span<const unsigned char> bytes, kest::ResolveClient *r)
{
    if (!r || bytes.size() != sizeof(kest::ResolveClient))
        return 0;
    r->assignedIp = get_raw32(&bytes[0]);
    memcpy(r->mac, &bytes[4], 6);
    memcpy(r->routerMac, &bytes[10], 6);
    memcpy(r->raiMac, &bytes[16], 6);
    r->vlan = get_le16(&bytes[22]);
    r->flags = get_le32(&bytes[24]);
    r->flags2 = get_le32(&bytes[28]);
    return 1;
}

std::array<unsigned char, 32> kestPackSwitchData(const kest::SwitchData &d)
{
    // 16 opaque bytes, three 32-bit numbers up to 28, the status and 2 more opaque bytes make 32.
    // The opaque parts are carried unchanged and given no meaning here.
    std::array<unsigned char, 32> b{};
    memcpy(&b[0], d.opaque, 16);
    put_le32(&b[16], d.physicalPort);
    put_le32(&b[20], d.switchId);
    put_le32(&b[24], d.switchPort);
    put_le16(&b[28], static_cast<uint16_t>(d.status));
    memcpy(&b[30], d.opaque2, 2);
    return b;
}

int kestUnpackSwitchData(std::span<const unsigned char> bytes, kest::SwitchData *d)
{
    if (!d || bytes.size() != sizeof(kest::SwitchData))
        return 0;
    memcpy(d->opaque, &bytes[0], 16);
    d->physicalPort = get_le32(&bytes[16]);
    d->switchId = get_le32(&bytes[20]);
    d->switchPort = get_le32(&bytes[24]);
    // The status is signed but travels as its 16-bit pattern: -1 is sent as 65535, and this cast
    // turns it back into -1.
    d->status = static_cast<int16_t>(get_le16(&bytes[28]));
    memcpy(d->opaque2, &bytes[30], 2);
    return 1;
}

std::array<unsigned char, 56> kestPackResolveClientReply(const kest::ResolveClientReply &r)
{
    // The numbers start at 36, after 6 + 6 + 24 bytes; switchValue6 ends at 54 and the status
    // closes the record at 56.
    std::array<unsigned char, 56> b{};
    memcpy(&b[0], r.opaque, 6);
    memcpy(&b[6], r.mac, 6);
    memcpy(&b[12], r.opaque2, 24);
    put_le32(&b[36], r.port);
    put_le32(&b[40], r.switchValue1);
    put_le32(&b[44], r.switchValue2);
    memcpy(&b[48], r.switchValue6, 6);
    put_le16(&b[54], static_cast<uint16_t>(r.status));
    return b;
}

int kestUnpackResolveClientReply(std::span<const unsigned char> bytes, kest::ResolveClientReply *r)
{
    if (!r || bytes.size() != sizeof(kest::ResolveClientReply))
        return 0;
    memcpy(r->opaque, &bytes[0], 6);
    memcpy(r->mac, &bytes[6], 6);
    memcpy(r->opaque2, &bytes[12], 24);
    r->port = get_le32(&bytes[36]);
    r->switchValue1 = get_le32(&bytes[40]);
    r->switchValue2 = get_le32(&bytes[44]);
    memcpy(r->switchValue6, &bytes[48], 6);
    r->status = static_cast<int16_t>(get_le16(&bytes[54]));
    return 1;
}

// The texts are constants, so the caller frees nothing, and the result is not null even for a
// number that is no status of the protocol.
const char *kestSnmpStatusText(int status)
{
    switch (status) {
    case KEST_SNMP_SUCCESS: return "SUCCESS";
    case KEST_SNMP_FAILED: return "FAILED";
    case KEST_SNMP_INTERNAL_ERROR: return "INTERNAL ERROR";
    case KEST_SNMP_NETWORK_ERROR: return "NETWORK ERROR";
    default: return "UNKNOWN";
    }
}

// --------------------------------------------------------------------------- client

int getsfd()
{
    // No path names no daemon; one too long for a socket address would be cut to
    // another path (unix_connect refuses it with ENAMETOOLONG).
    const char *path = Config && Config->snmpSocket ? Config->snmpSocket : "";
    int fd = kest::unix_connect(path, SNMP_IO_TIMEOUT_SECONDS);
    if (fd >= 0)
        return fd;
    // errno must be read before another call can change it. Running out of descriptors or memory
    // is a trouble of this side and gets a message of its own, apart from a daemon that cannot be
    // reached.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return non_fatal("(getsfd) can't open stream socket", -1);
    return non_fatal("(getsfd) can't connect to snmp daemon", -1);
}

// Returns 1 with *result filled, or 0 with *result untouched. 1 says only that a reply came: what
// the daemon made of the request is in result->status.
int kestResolveMacComplete(const char *mac, int vlan, kest::SwitchData *result)
{
    debug_output("(kestResolveMacComplete)", "START", "MAC=", mac, nullptr);

    kest::SnmpHeader header{KEST_SNMP_MAGIC, KEST_SNMP_RESOLVE_MAC, static_cast<uint32_t>(getpid()),
                            sizeof(kest::ResolveMac)};
    kest::ResolveMac body{};
    body.vlan = static_cast<uint16_t>(vlan);
    if (!result || !mtob(mac, body.mac))
        return 0;

    std::array<unsigned char, sizeof(kest::SwitchData)> reply{};
    int r = exchange(kestPackSnmpHeader(header), kestPackResolveMac(body), reply);
    if (r < 0)
        return non_fatal("(kestResolveMacComplete) error reading buffer", 0);
    if (r == 0)
        return 0;
    // Cannot fail, so its return value is not used: reply has the size of a SwitchData and result
    // was tested above.
    kestUnpackSwitchData(reply, result);

    // 12 bytes hold the longest int, -2147483648, and its closing zero.
    char num[12];
    debug_output("(kestResolveMacComplete)",
                 "pport=", itoa(static_cast<int>(result->physicalPort), num), nullptr);
    debug_output("(kestResolveMacComplete)", "END", nullptr);
    return 1;
}

// mac is both input and output: it must point to a writable buffer of at least 18 bytes, because
// the MAC in the reply is written over it. The outputs are set after the last step that can fail,
// so on failure neither they nor mac change. On success the port is also the return value.
int kestResolveClient(char *mac, const char *routerMac, const char *raiMac, const char *assignedIp,
                      int vlan, uint32_t flags, uint32_t flags2, uint32_t *port,
                      uint32_t *switchValue1, uint32_t *switchValue2, unsigned char *switchValue6)
{
    debug_output("(kestResolveClient)", "START", "MAC=", mac, nullptr);
    if (!port || !switchValue1 || !switchValue2 || !switchValue6)
        return 0;

    kest::SnmpHeader header{KEST_SNMP_MAGIC, KEST_SNMP_RESOLVE_CLIENT,
                            static_cast<uint32_t>(getpid()), sizeof(kest::ResolveClient)};
    kest::ResolveClient body{};
    if (!mtob(mac, body.mac))
        return non_fatal("(kestResolveClient) could not convert Client MAC", 0);
    if (!mtob(routerMac, body.routerMac))
        return non_fatal("(kestResolveClient) could not convert Router MAC", 0);
    if (!mtob(raiMac, body.raiMac))
        return non_fatal("(kestResolveClient) could not convert RAI MAC", 0);
    // A missing address is sent as INADDR_NONE, all bits set, which inet_addr also gives for a
    // text it cannot read. inet_addr yields network order, as put_raw32 needs.
    body.assignedIp = assignedIp ? inet_addr(assignedIp) : INADDR_NONE;
    body.vlan = static_cast<uint16_t>(vlan);
    body.flags = flags;
    body.flags2 = flags2;

    std::array<unsigned char, sizeof(kest::ResolveClientReply)> bytes{};
    // Unlike kestResolveMacComplete, this reports the results 0 and -1 alike.
    if (exchange(kestPackSnmpHeader(header), kestPackResolveClient(body), bytes) != 1)
        return non_fatal("(kestResolveClient) ERROR r/w kessnmpd", 0);
    kest::ResolveClientReply reply{};
    kestUnpackResolveClientReply(bytes, &reply);

    char num[12];
    debug_output("(kestResolveClient)", "pport=", itoa(static_cast<int>(reply.port), num), nullptr);
    debug_output("(kestResolveClient)", "STATUS=", kestSnmpStatusText(reply.status), nullptr);

    // 17 characters, six pairs of digits with five separators, and the closing zero.
    char text[18];
    if (!btom(reply.mac, text))
        return non_fatal("(kestResolveClient) could not convert updated Client MAC", 0);
    memcpy(mac, text, sizeof text);
    *port = reply.port;
    *switchValue1 = reply.switchValue1;
    *switchValue2 = reply.switchValue2;
    memcpy(switchValue6, reply.switchValue6, 6);
    debug_output("(kestResolveClient)", "END", nullptr);
    return static_cast<int>(reply.port);
}
