// The helpers every family of driver operations shares (ioctl_settings.cpp,
// ioctl_lifecycle.cpp, ioctl_attributes.cpp, ioctl_ranges.cpp). Inside driver/ only.
#pragma once

#include "driver/driver.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace kest_ioctl {

// Every operation leaves through here: the result becomes the process's last result.
inline int rc(int result)
{
    g_RC = static_cast<uint32_t>(result);
    return result;
}

// The standard dotted-quad parser: a host-order address, 255.255.255.255 for a text that
// does not parse (and for a missing one, which the callers rule out first).
inline uint32_t dotted(const char *text)
{
    uint32_t ip = 0xFFFFFFFFu;
    (void)kest::parse_ipv4(text, &ip,
                           kest::IpText::Standard); // a failure keeps the all-ones address
    return ip;
}

// The same parser where a failed conversion must be told from 255.255.255.255.
inline bool parse_dotted(const char *text, uint32_t *out)
{
    return kest::parse_ipv4(text, out, kest::IpText::Standard) == 1;
}

// Unsigned decimal text for the debug lines (itoa covers int only).
struct UDec {
    char text[24];
    explicit UDec(unsigned long long v)
    {
        auto r = std::to_chars(text, text + sizeof text - 1, v);
        *r.ptr = '\0';
    }
};

// Decimal strtol of an optional text: 0 when absent.
inline long decimal(const char *text)
{
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

// "standard..." gives the standard service bit, "premium..." the premium one; anything
// else (null included) none.
inline uint32_t service_bit(const char *type)
{
    if (type == nullptr)
        return 0;
    if (std::strncmp(type, "standard", 8) == 0)
        return KEST_FLAG_STANDARD;
    if (std::strncmp(type, "premium", 7) == 0)
        return KEST_FLAG_PREMIUM;
    return 0;
}

inline void set_orig_room(KestRegStr &r, const char *room)
{
    n_strncpy(r.origRoom, room, KEST_ORIG_ROOM_MAX + 1);
}

inline void set_curr_room(KestRegStr &r, const char *room)
{
    n_strncpy(r.currRoom, room, KEST_CURR_ROOM_MAX + 1);
}

inline int send_int(uint32_t cmd, int32_t value) { return rc(kestExecIoctlInt(cmd, &value)); }

inline int send_reg(uint32_t cmd, KestRegStr &r) { return rc(kestExecIoctlRegStr(cmd, &r)); }

// A request keyed by one MAC-or-IP text.
inline int send_keyed(uint32_t cmd, const char *macip)
{
    KestRegStr r{};
    kestMACIPrec(macip, &r);
    return send_reg(cmd, r);
}

inline int control(uint32_t operation, KestControlStr &c)
{
    c.operation = operation;
    return kestExecIoctlVoid(KEST_CMD_CONTROL, &c);
}

} // namespace kest_ioctl
