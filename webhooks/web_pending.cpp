// Hooks whose file is not in this build yet. Each answers as an unknown request type
// would (GUI_HOOK_NOT_BUILT); a hook's entry goes when its real definition lands.

#include "webhooks/webhooks.h"

// ----------------------------------------------------------------- bulk reports

int kestParseHealthStr(int, gui_packet *, char *, char *) { return GUI_HOOK_NOT_BUILT; }
// Nothing is sent on the descriptor and the running packet stays as the caller passed it, so the
// returned code is the only sign that no data went out.
int kestSendHealthData(const char *, int, int, gui_packet *) { return GUI_HOOK_NOT_BUILT; }
// The text buffer is not written, not even with a terminator, so a caller has to check the result
// before it reads the buffer as a string.
int kestFillHealthStr(char *, int) { return GUI_HOOK_NOT_BUILT; }
int kestSendDriverData(int, gui_packet *) { return GUI_HOOK_NOT_BUILT; }
// The filter payload is never dereferenced, so a null one gives the same result as a filled one.
int kestSendRawRegistrationEntries(int, gui_packet *, const unsigned char *) { return GUI_HOOK_NOT_BUILT; }

// ------------------------------------------------------- entry maintenance hooks

int kestParseStatusStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
// Neither buffer is read or written: malformed or empty request text gets the same code as valid
// text, and the second buffer keeps its earlier contents.
int kestParseSetExpireTimeStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseDeleteEntryStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetFlag(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetFallbackVLANID(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetCounterElement(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseIncrementCounter(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseDecrementCounter(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestSetRangeRelayMAC(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetOIPStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetIIPStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetCurrPortStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseObsolesceStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseIsIPUpgradeable(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseSetQIDStr(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseReassignPrecedingAuthMACS(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseLinkEntry(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseBlockUser(char *, char *) { return GUI_HOOK_NOT_BUILT; }
int kestParseUnblockUser(char *, char *) { return GUI_HOOK_NOT_BUILT; }
// The third argument has no effect on the result; it stays in the list because parameter types are
// part of a C++ function's signature.
int kestNewParseSetFlag(char *, char *, int) { return GUI_HOOK_NOT_BUILT; }
int kestParseUnSetFlag(char *, char *, int) { return GUI_HOOK_NOT_BUILT; }
// The record is left untouched, so its fields hold only what the caller put there before the call.
int kestParseGetRegistrationEntry(char *, KestRegStr *) { return GUI_HOOK_NOT_BUILT; }
