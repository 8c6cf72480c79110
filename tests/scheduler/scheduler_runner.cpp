// The scheduler process alone, as the daemon's fork runs it: it says on standard output
// when scheduler_main returned, so that tests tell a return from a crash.
#include "platform/kestutil/kestutil.h"
#include "scheduler/scheduler.h"

#include <cstdio>

int main()
{
    kestMSG_Setup("kestrdi", 0, 128, 0);
    int r = scheduler_main();
    printf("scheduler_main returned %d\n", r);
    return 0;
}
