#include "scheduler/scheduler.h"

#include "platform/kestutil/kestutil.h"

#include <syslog.h>

int scheduler_main()
{
    kest_syslog(LOG_NOTICE, "SCHEDULER: the usage scheduler is not in this build");
    return 0;
}
