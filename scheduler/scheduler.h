// The usage scheduler: the process the daemon forks to account usage in the gateway's
// database.
//
// Files, in the order of this header:
//   scheduler.cpp   scheduler_main
#pragma once

// The body of the scheduler process. Returns only after an abnormal end; the process
// that called it then ends.
int scheduler_main();
