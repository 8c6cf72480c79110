// The access layer's last result, and the printing of driver answers the operations
// and their callers share. The operations themselves: one file per family,
// ioctl_settings.cpp, ioctl_lifecycle.cpp, ioctl_attributes.cpp, ioctl_ranges.cpp.
#include "driver/driver.h"

#include "platform/kestutil/kestutil.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// The result of the last operation, stored by rc() in ioctl_common.h. It is unsigned, so an
// operation that returns -1 leaves 4294967295 here.
uint32_t g_RC = 0;

// kestDumpSNMPData passes its switch status here when the resolve call ran but did not end in
// success. A code outside 1 to 7 is printed with its number.
void kestOutputSNMPCode(int code)
{
    switch (code) {
    case 1: std::printf("SNMP Return Code = SUCCESS\n"); break;
    case 2: std::printf("SNMP Return Code = FAILED\n"); break;
    case 3: std::printf("SNMP Return Code = INTERNAL ERROR\n"); break;
    case 4: std::printf("SNMP Return Code = NETWORK ERROR\n"); break;
    case 5: std::printf("SNMP Return Code = END OF RESULTS\n"); break;
    case 6: std::printf("SNMP Return Code = PARAMETER ERROR\n"); break;
    case 7: std::printf("SNMP Return Code = REQUEST NOT NECESSARY\n"); break;
    default: std::printf("Invalid SNMP Return Code (%d)\n", code); break;
    }
}

void OutputRegStr(KestRegStr entry)
{
    char ip[16];
    char t[32];
    // A record the driver filled need not carry a terminator inside its room fields.
    std::printf("\n\n");
    std::printf("ORIG_ROOM = <%.*s>\n",
                static_cast<int>(strnlen(entry.origRoom, sizeof entry.origRoom)), entry.origRoom);
    std::printf("ORIG_PORT = %u\n", entry.origPort);
    std::printf("CURR_ROOM = <%.*s>\n",
                static_cast<int>(strnlen(entry.currRoom, sizeof entry.currRoom)), entry.currRoom);
    std::printf("CURR_PORT = %u\n", entry.currPort);
    std::printf("MAC = %02x:%02x:%02x:%02x:%02x:%02x\n", entry.mac[0], entry.mac[1], entry.mac[2],
                entry.mac[3], entry.mac[4], entry.mac[5]);
    // Both addresses are formatted into the same buffer, so each needs its own printf; in a joint
    // call both would show whichever was written last.
    std::printf("ORIG_IP = %s\n", ipconvert(entry.origIP, ip));
    std::printf("ASSIGNED_IP = %s\n", ipconvert(entry.assignedIP, ip));
    std::printf("FLAGS = %u\n", entry.flags);
    // The order of this table is the order of the printed lines; another time needs only a row
    // here.
    const struct {
        const char *label;
        int64_t when;
    } times[] = {{"CREATED", entry.created},
                 {"REGISTERED_AT", entry.registered},
                 {"REG_EXPIRES", entry.regExpires},
                 {"ENTRY EXPIRES", entry.entryExpires},
                 {"LAST USED", entry.lastUsed}};
    for (const auto &tm : times) {
        // tconvert takes a pointer to time_t, so the 64-bit value is first copied into a local of
        // that type.
        time_t when = static_cast<time_t>(tm.when);
        std::printf("%s = %s\n", tm.label, tconvert(&when, t));
    }
    std::printf("FALLBACK VLAN ID = %u\n", static_cast<unsigned>(entry.vlan));
    std::printf("\n\n");
}
