// Hooks whose file is not in this build yet. Each answers as an unknown request type
// would (GUI_HOOK_NOT_BUILT); a hook's entry goes when its real definition lands.

#include "webhooks/webhooks.h"

// ------------------------------------------------------------ resolution hooks

int kest_resolve_port(char *, const char *, const char *, const char *, const char *, const char *, int,
                      uint32_t, uint32_t, int, int *, uint32_t *, uint32_t *, unsigned char *)
{
    return -1;
}
int kestParseResolveStr(char *, char *, int *, uint32_t *) { return GUI_HOOK_NOT_BUILT; }
int kestSmartParseResolveStr(char *, uint32_t *, int *, uint32_t *) { return GUI_HOOK_NOT_BUILT; }
int kestParseResolveIPToNonObsolete(char *, KestRegStr *, uint32_t *, uint32_t *, unsigned char *)
{
    return GUI_HOOK_NOT_BUILT;
}
