// The entry maintenance hooks of the web hooks: each changes or tests one thing of one
// registration entry (or of an address range) through one driver access operation.
// They are one family, driven by one table: how many fields the request text splits
// into, which field is converted and how, the operation, the test of its result and the
// text a success answers with. Every named handler is one row of that table.
#include "webhooks/webhooks.h"

#include "driver/driver.h"
#include "platform/kest/kest.h"
#include "platform/kestutil/kestutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_FIELDS = 3;
constexpr size_t BLOCK_MAC_TEXT_MAX = 17; // characters of a MAC text a block request uses

// How one field becomes the operation's number.
enum class Conv {
    None,
    Decimal, // strtol, base 10, cut to 32 bits (flag bits, masks)
    Qid16,   // strtol, base 10, cut to 16 bits; 0 when the field is absent
    Address, // dotted quad to a host-order number; 0 when the text is no address
};

// When the operation's result counts as success.
enum class Test {
    NonZero, // any result but 0
    One,     // exactly 1
};

// What a row's operation is given: the request's fields (absent ones null), the
// converted number and a place for the counter a counter operation names.
struct HookArgs {
    char **f;
    long number;
    int *counterIndex;
};

// Row numbers of the table; one per handler (and per flag word of the flag handlers).
enum Row : int {
    HOOK_SET_FLAG1,
    HOOK_SET_FLAG2,
    HOOK_SET_FLAG3,
    HOOK_UNSET_FLAG1,
    HOOK_UNSET_FLAG2,
    HOOK_UNSET_FLAG3,
    HOOK_STATUS,
    HOOK_SET_EXPIRE_TIME,
    HOOK_DELETE_ENTRY,
    HOOK_SET_FALLBACK_VLAN,
    HOOK_SET_COUNTER_ELEMENT,
    HOOK_INCREMENT_COUNTER,
    HOOK_DECREMENT_COUNTER,
    HOOK_SET_RANGE_RELAY_MAC,
    HOOK_SET_OIP,
    HOOK_SET_IIP,
    HOOK_SET_CURR_PORT,
    HOOK_OBSOLESCE,
    HOOK_IS_IP_UPGRADEABLE,
    HOOK_SET_QID,
    HOOK_REASSIGN_PRECEDING_AUTH_MACS,
    HOOK_LINK_ENTRY,
    HOOK_BLOCK_USER,
    HOOK_UNBLOCK_USER,
    HOOK_ROWS
};

// How the first fields name the entry.
enum class Key {
    Given,     // as the text gives them
    MacAndAip, // a MAC and an assigned IP, of which an empty one is absent: the entry is
               // then found by the other alone
};

struct MaintenanceHook {
    int row;          // its place in the table, checked below
    const char *name; // the handler, for the trace
    int fields;       // fields the text is split into; 0: the whole text is one field
    Key key;
    int convField; // the field Conv applies to
    Conv conv;
    int (*op)(const HookArgs &a);
    Test test;
    const char *successText; // written on success, or null
};

// Six bytes of the MAC text of a block request: at most its first 17 characters, six
// zero bytes when they are no MAC (which the driver refuses to block).
void block_mac(const char *text, uint8_t *mac)
{
    char copy[BLOCK_MAC_TEXT_MAX + 1];
    n_strncpy(copy, text, sizeof copy);
    memset(mac, 0, 6);
    (void)mtob(copy, mac); // (void): a text that is no MAC leaves the zero bytes
}

constexpr MaintenanceHook HOOKS[HOOK_ROWS] = {
    {HOOK_SET_FLAG1, "kestParseSetFlag", 3, Key::MacAndAip, 2, Conv::Decimal,
     [](const HookArgs &a) { return kestSetFlag(a.f[0], a.f[1], int(a.number)); }, Test::NonZero,
     nullptr},
    {HOOK_SET_FLAG2, "kestNewParseSetFlag", 3, Key::MacAndAip, 2, Conv::Decimal,
     [](const HookArgs &a) { return kestSetFlag2(a.f[0], a.f[1], int(a.number)); }, Test::NonZero,
     nullptr},
    {HOOK_SET_FLAG3, "kestNewParseSetFlag", 3, Key::MacAndAip, 2, Conv::Decimal,
     [](const HookArgs &a) { return kestSetFlag3(a.f[0], a.f[1], int(a.number)); }, Test::NonZero,
     nullptr},
    {HOOK_UNSET_FLAG1, "kestParseUnSetFlag", 3, Key::MacAndAip, 2, Conv::Decimal,
     [](const HookArgs &a) { return kestUnSetFlag(a.f[0], a.f[1], int(a.number)); }, Test::NonZero,
     nullptr},
    {HOOK_UNSET_FLAG2, "kestParseUnSetFlag", 3, Key::MacAndAip, 2, Conv::Decimal,
     [](const HookArgs &a) { return kestUnSetFlag2(a.f[0], a.f[1], int(a.number)); }, Test::NonZero,
     nullptr},
    {HOOK_UNSET_FLAG3, "kestParseUnSetFlag", 3, Key::MacAndAip, 2, Conv::Decimal,
     [](const HookArgs &a) { return kestUnSetFlag3(a.f[0], a.f[1], int(a.number)); }, Test::NonZero,
     nullptr},
    // The status request never fails: its answer is the text.
    {HOOK_STATUS, "kestParseStatusStr", 2, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestGetStatus(a.f[0], a.f[1]); }, Test::NonZero, nullptr},
    {HOOK_SET_EXPIRE_TIME, "kestParseSetExpireTimeStr", 2, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestSetExpireTime(a.f[0], a.f[1]); }, Test::NonZero, nullptr},
    {HOOK_DELETE_ENTRY, "kestParseDeleteEntryStr", 1, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestDeleteAssignedIP(a.f[0], ""); }, Test::NonZero, nullptr},
    {HOOK_SET_FALLBACK_VLAN, "kestParseSetFallbackVLANID", 2, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestSetFallbackVLANID(a.f[0], a.f[1]); }, Test::NonZero,
     nullptr},
    {HOOK_SET_COUNTER_ELEMENT, "kestParseSetCounterElement", 3, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestSetCounterElement(a.f[0], a.f[1], a.f[2]); }, Test::NonZero,
     nullptr},
    {HOOK_INCREMENT_COUNTER, "kestParseIncrementCounter", 2, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestIncrementCounter(a.f[0], a.f[1], a.counterIndex); },
     Test::NonZero, nullptr},
    {HOOK_DECREMENT_COUNTER, "kestParseDecrementCounter", 2, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestDecrementCounter(a.f[0], a.f[1], a.counterIndex); },
     Test::NonZero, nullptr},
    {HOOK_SET_RANGE_RELAY_MAC, "kestSetRangeRelayMAC", 3, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestSetAddrRangeMAC(a.f[0], a.f[1], a.f[2]); }, Test::NonZero,
     nullptr},
    {HOOK_SET_OIP, "kestParseSetOIPStr", 3, Key::MacAndAip, 0, Conv::None,
     [](const HookArgs &a) { return kestSetOIP(a.f[0], a.f[1], a.f[2]); }, Test::NonZero, nullptr},
    {HOOK_SET_IIP, "kestParseSetIIPStr", 3, Key::MacAndAip, 0, Conv::None,
     [](const HookArgs &a) { return kestSetIIP(a.f[0], a.f[1], a.f[2]); }, Test::NonZero, nullptr},
    {HOOK_SET_CURR_PORT, "kestParseSetCurrPortStr", 3, Key::MacAndAip, 0, Conv::None,
     [](const HookArgs &a) { return kestSetCurrPort(a.f[0], a.f[1], a.f[2]); }, Test::NonZero,
     nullptr},
    {HOOK_OBSOLESCE, "kestParseObsolesceStr", 2, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestObsolesce(a.f[0], a.f[1]); }, Test::One, nullptr},
    {HOOK_IS_IP_UPGRADEABLE, "kestParseIsIPUpgradeable", 1, Key::Given, 0, Conv::Address,
     [](const HookArgs &a) { return kestIsIPUpgradeable(uint32_t(a.number)); }, Test::One, nullptr},
    {HOOK_SET_QID, "kestParseSetQIDStr", 3, Key::MacAndAip, 2, Conv::Qid16,
     [](const HookArgs &a) { return kestSetQID(a.f[0], a.f[1], uint16_t(a.number)); },
     Test::NonZero, nullptr},
    {HOOK_REASSIGN_PRECEDING_AUTH_MACS, "kestParseReassignPrecedingAuthMACS", 1, Key::Given, 0,
     Conv::None, [](const HookArgs &a) { return kestReassignPrecedingAuthMACS(a.f[0]); }, Test::One,
     nullptr},
    {HOOK_LINK_ENTRY, "kestParseLinkEntry", 3, Key::Given, 0, Conv::None,
     [](const HookArgs &a) { return kestLinkEntry(a.f[0], a.f[1], a.f[2]); }, Test::One, nullptr},
    // Blocking answers "TRUE" only once the driver did it (result 1): a MAC it refused,
    // such as the zero MAC a text that is no MAC gives, is answered "FALSE".
    {HOOK_BLOCK_USER, "kestParseBlockUser", 0, Key::Given, 0, Conv::None,
     [](const HookArgs &a) {
         uint8_t mac[6];
         block_mac(a.f[0], mac);
         return kestBlockMAC(mac);
     },
     Test::One, "TRUE"},
    {HOOK_UNBLOCK_USER, "kestParseUnblockUser", 0, Key::Given, 0, Conv::None,
     [](const HookArgs &a) {
         uint8_t mac[6];
         block_mac(a.f[0], mac);
         return kestUnblockMAC(mac);
     },
     Test::One, "TRUE"},
};

constexpr bool rows_in_order()
{
    for (int i = 0; i < HOOK_ROWS; i++)
        if (HOOKS[i].row != i)
            return false;
    return true;
}
static_assert(rows_in_order(), "every row of the maintenance table sits at its own number");

long convert(Conv conv, const char *field)
{
    switch (conv) {
    case Conv::None: return 0;
    case Conv::Decimal:
        return field == nullptr ? 0 : long(int32_t(uint32_t(strtol(field, nullptr, 10))));
    case Conv::Qid16: return field == nullptr ? 0 : long(uint16_t(strtol(field, nullptr, 10)));
    case Conv::Address: return long(kestUTIL_inet_addr(field));
    }
    return 0;
}

// Runs one row on the request text. 1 success, 0 failure; *counterIndex (when given)
// receives the counter a refused counter operation names.
int run_hook(Row row, char *text, char *reply, int *counterIndex = nullptr)
{
    const MaintenanceHook &h = HOOKS[row];
    char tag[64];
    snprintf(tag, sizeof tag, "(%s)", h.name);
    debug_output(tag, "START", nullptr);
    // Every slot starts absent: a field the text does not supply reaches the operation
    // as absent.
    char *f[MAX_FIELDS] = {};
    if (h.fields == 0)
        f[0] = text;
    else if (text != nullptr)
        strnparse(text, GUI_DELIM, f, h.fields);
    if (h.key == Key::MacAndAip)
        for (int i = 0; i < 2; i++)
            if (f[i] != nullptr && f[i][0] == '\0')
                f[i] = nullptr;
    int unnamed = 2; // the counter operations' "no counter named"
    const HookArgs args{f, convert(h.conv, f[h.convField]),
                        counterIndex != nullptr ? counterIndex : &unnamed};
    const int result = h.op(args);
    const bool ok = h.test == Test::One ? result == 1 : result != 0;
    if (ok && h.successText != nullptr && reply != nullptr)
        snprintf(reply, GUI_UDATA_SIZE, "%s", h.successText);
    debug_output(tag, ok ? "END" : "FAILED", nullptr);
    return ok ? 1 : 0;
}

int flag_row(Row word1, int word) { return word >= 1 && word <= 3 ? int(word1) + word - 1 : -1; }

// The counter handlers: a failure answers with the counter the driver named (2 when it
// named none, or when the request never reached it).
int counter_hook(Row row, char *text, char *reply)
{
    int index = 2;
    const int ok = run_hook(row, text, reply, &index);
    if (ok == 0 && reply != nullptr)
        snprintf(reply, GUI_UDATA_SIZE, "%s=%d%s", "FAILED COUNTER", index, "@");
    return ok;
}

} // namespace

int kestNewParseSetFlag(char *text, char *reply, int word)
{
    const int row = flag_row(HOOK_SET_FLAG1, word);
    return row < 0 ? 1 : run_hook(Row(row), text, reply);
}

int kestParseSetFlag(char *text, char *reply) { return kestNewParseSetFlag(text, reply, 1); }

int kestParseUnSetFlag(char *text, char *reply, int word)
{
    const int row = flag_row(HOOK_UNSET_FLAG1, word);
    return row < 0 ? 1 : run_hook(Row(row), text, reply);
}

int kestParseStatusStr(char *text, char *reply)
{
    const int found = run_hook(HOOK_STATUS, text, reply);
    if (reply != nullptr)
        snprintf(reply, GUI_UDATA_SIZE, "%s", found == 1 ? "TRUE" : "FALSE");
    return 1;
}

int kestParseSetExpireTimeStr(char *text, char *reply)
{
    return run_hook(HOOK_SET_EXPIRE_TIME, text, reply);
}
int kestParseDeleteEntryStr(char *text, char *reply)
{
    return run_hook(HOOK_DELETE_ENTRY, text, reply);
}

int kestParseSetFallbackVLANID(char *text, char *reply)
{
    char copy[GUI_UDATA_SIZE];
    n_strncpy(copy, text, sizeof copy);
    if (run_hook(HOOK_SET_FALLBACK_VLAN, text, reply) != 1)
        return 0;
    // The answer names the VLAN that was set: the request's own number.
    char *f[2] = {};
    strnparse(copy, GUI_DELIM, f, 2);
    if (reply != nullptr)
        snprintf(reply, GUI_UDATA_SIZE, "%s=%d%s", "VLAN ID", s_atoi(f[1]), "@");
    return 1;
}

int kestParseSetCounterElement(char *text, char *reply)
{
    return run_hook(HOOK_SET_COUNTER_ELEMENT, text, reply);
}
int kestParseIncrementCounter(char *text, char *reply)
{
    return counter_hook(HOOK_INCREMENT_COUNTER, text, reply);
}
int kestParseDecrementCounter(char *text, char *reply)
{
    return counter_hook(HOOK_DECREMENT_COUNTER, text, reply);
}
int kestSetRangeRelayMAC(char *text, char *reply)
{
    return run_hook(HOOK_SET_RANGE_RELAY_MAC, text, reply);
}
int kestParseSetOIPStr(char *text, char *reply) { return run_hook(HOOK_SET_OIP, text, reply); }
int kestParseSetIIPStr(char *text, char *reply) { return run_hook(HOOK_SET_IIP, text, reply); }
int kestParseSetCurrPortStr(char *text, char *reply)
{
    return run_hook(HOOK_SET_CURR_PORT, text, reply);
}
int kestParseObsolesceStr(char *text, char *reply) { return run_hook(HOOK_OBSOLESCE, text, reply); }
int kestParseIsIPUpgradeable(char *text, char *reply)
{
    return run_hook(HOOK_IS_IP_UPGRADEABLE, text, reply);
}
int kestParseSetQIDStr(char *text, char *reply) { return run_hook(HOOK_SET_QID, text, reply); }
int kestParseReassignPrecedingAuthMACS(char *text, char *reply)
{
    return run_hook(HOOK_REASSIGN_PRECEDING_AUTH_MACS, text, reply);
}
int kestParseLinkEntry(char *text, char *reply) { return run_hook(HOOK_LINK_ENTRY, text, reply); }
int kestParseBlockUser(char *text, char *reply) { return run_hook(HOOK_BLOCK_USER, text, reply); }
int kestParseUnblockUser(char *text, char *reply)
{
    return run_hook(HOOK_UNBLOCK_USER, text, reply);
}

int kestParseGetRegistrationEntry(char *text, KestRegStr *entry)
{
    if (text == nullptr || entry == nullptr)
        return -1;
    return kestGetRegistrationEntry(text, entry) == 1 ? 1 : 0;
}
