// The daemon kestrdi: detaching, the server loop with its connection and backup
// children, rotating backups and signals. Its configuration and the record its processes
// share are daemon_conf/daemon_conf.h's (library kestdconf), below the web hooks and the
// scheduler, which use them too.
//
// Files, in the order of this header:
//   daemon.cpp          library kestdaemon: cld_start, cld_backup, cld_process (the server
//                       loop, the scheduler fork, connection children, backup children)
//   signalHandlers.cpp  library kestdaemon: the signal handlers and their flags
//   kestrdi.cpp         the program kestrdi (what `kescl --daemon` runs)
//
// Results: 1 done, 0 refused or failed, unless a function says otherwise.
#pragma once

#include "daemon_conf/daemon_conf.h"

#include <csignal>
#include <cstddef>

// ================================================================ daemon.cpp (kestdaemon)

// The steps of cld_start that do not fork: ignores SIGTTOU, SIGTTIN, SIGTSTP and SIGPIPE,
// points descriptors 0 to 255 at /dev/null, works in "/" with a creation mask of 0, and
// ignores SIGCHLD when reap is non-zero. kestrdi --foreground (a service manager, the
// tests) runs these alone and stays in the process that started it.
void cld_settle(int reap);

// Detaches: ignores SIGTTOU, SIGTTIN, SIGTSTP and SIGPIPE, points descriptors 0 to 255 at
// /dev/null, forks twice, leads a new process group, works in "/" with a creation mask of
// 0, and ignores SIGCHLD when reap is non-zero. Returns in the detached daemon only. The
// first child ends with status 0. The launching process stays on the terminal until the
// detached server serves its web socket (status 0) or ends before it (status 1, each
// error line the server logged meanwhile written to standard error as "kestrdi: ...");
// it gives up after 60 s without a word (status 1). A pipe carries the lines: the
// sink copies the error lines to it until cld_process reports that it serves.
void cld_start(int reap);

// Writes the backup file of the current index, basePath/baseFile<offset>, from the
// driver's state stream. The file is replaced whole or not at all (kestBinaryBackupToFile):
// the copy goes to a temporary file in the same folder, mode 0600, flushed to disk and
// renamed over the backup file only once complete. 1 when written, or skipped because the driver is down;
// 0 when the driver's state is unknown or the copy failed (the previous file then stays).
int cld_backup();

// The server: forks the scheduler, writes the pid file, installs the handlers, arms the
// backup alarm, opens the web-hooks socket and serves forever. Returns only if the server
// is ordered to end (SIGTERM), after the final backup and the pid file's removal, with 1:
// the caller ends with that status. Every way out of the server (that return, fatal,
// exit) ends the scheduler and removes the pid file; the scheduler also ends by itself
// when the server is gone (its parent-death signal). The server reaps its children
// itself (SIGCHLD) to count its connection children, and closes at once, without a
// child, a connection over MAX_CONNECTIONS or over its account's
// MAX_CONNECTIONS_PER_ACCOUNT. A connection that passes the caps goes to the spare, a
// connection child forked ahead of need (named kestrdi-spare until then), or to a child
// forked for it when there is none; either serves that one connection alone. A
// connection child ends at once when its peer has closed.
int cld_process();

// ======================================================= signalHandlers.cpp (kestdaemon)
//
// The handlers only set these flags; the server loop does the work right after the
// signal (the wait it sleeps in is interrupted).

extern volatile sig_atomic_t g_SIGHUP;        // reload requested (SIGHUP)
extern volatile sig_atomic_t do_backup;       // a periodic backup is due (SIGALRM)
extern volatile sig_atomic_t g_StatusRequest; // configuration dump requested (SIGTSTP)
extern volatile sig_atomic_t g_AbortRequest;  // shutdown requested (SIGTERM)
extern volatile sig_atomic_t g_ChildEnded;    // a child of the server ended (SIGCHLD)

// SIGALRM: sets do_backup.
extern "C" void cld_handle(int sig);
// SIGHUP: sets g_SIGHUP. SIGTSTP: sets g_StatusRequest. SIGTERM: sets g_AbortRequest.
extern "C" void reloadRequest(int sig);
extern "C" void statusRequest(int sig);
extern "C" void abortRequest(int sig);

// Clears g_SIGHUP and installs reloadRequest, statusRequest and abortRequest, each keeping
// the rest of the signal's current action (its mask included) and adding SA_RESTART.
// Exported: an outside library refers to it.
extern "C" void initializeHandlers();

// Installs cld_handle for SIGALRM in the same way.
void cld_install_alarm_handler();
// SIGCHLD: sets g_ChildEnded. Installed in the same way, for ended children only
// (SA_NOCLDSTOP), whom the server then reaps.
extern "C" void childEnded(int sig);
void cld_install_child_handler();
