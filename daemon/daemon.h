// The daemon kestrdi: its configuration and the record its processes share, detaching,
// the server loop with its connection and backup children, rotating backups and signals.
//
// Files, in the order of this header:
//   daemon_conf.cpp     library kestdconf: the shared configuration record, the
//                       configuration file and its dump, the process settings, the backup
//                       index (used by the web hooks and the scheduler too)
//   daemon.cpp          library kestdaemon: cld_start, cld_backup, cld_process (the server
//                       loop, the scheduler fork, connection children, backup children)
//   signalHandlers.cpp  library kestdaemon: the signal handlers and their flags
//   kestrdi.cpp         the program kestrdi (what `kescl --daemon` runs)
//
// Results: 1 done, 0 refused or failed, unless a function says otherwise.
#pragma once

#include <csignal>
#include <cstddef>

// ============================================================ daemon_conf.cpp (kestdconf)

// The configuration record every process of the daemon shares: it lives in a shared
// mapping of /var/Kestwerk/kestrdi.shared, so a value one process writes (the server on a
// reload, the scheduler at each cycle, a connection child on a daemon-configuration
// request) is what the others read next. Written without a lock; readers take what the
// fields hold at that moment.
//
//   offset  size  field
//      0    4096  basePath   directory of the backup files, NUL-terminated (WORKING_DIR)
//   4096     256  baseFile   base name of the backup files, NUL-terminated (BASE_BACKUP_FILENAME)
//   4352       4  baseFreq   backup period in seconds (FREQUENCY)
//   4356       4  baseRedun  number of backup files kept (BACKUPS_KEPT)
struct shared {
    char basePath[4096];
    char baseFile[256];
    int baseFreq;
    int baseRedun;
};
static_assert(sizeof(shared) == 4360);
static_assert(offsetof(shared, basePath) == 0);
static_assert(offsetof(shared, baseFile) == 4096);
static_assert(offsetof(shared, baseFreq) == 4352);
static_assert(offsetof(shared, baseRedun) == 4356);

// The record in force. Until cld_init maps the shared file it points to a zeroed record
// of this process alone, so code that reads it outside the daemon (tests, fuzz targets)
// never meets a null pointer.
extern shared *s_ptr;

// Settings of this process alone (a forked process keeps its own copies).
extern int g_TrackAllUsage;    // 1: per-user byte accounting (TRACK_USER_BANDWIDTH)
extern int g_ScheduleDebug;    // 1: the scheduler traces (SCHEDULE_DEBUG)
extern int g_DebitCodeTimeout; // debit-code timeout; 10 when the file gives none above 0
extern int g_MainDebug;        // 1: the dispatcher and resolution hooks trace (MAIN_DEBUG)
// The caps on the server's connection children: in all (MAX_CONNECTIONS, default 256)
// and per peer account (MAX_CONNECTIONS_PER_ACCOUNT, default 64; root and the daemon's
// own account are held to the total only). A value the file lacks, or one below 1,
// gives the default.
extern int g_MaxConnections;
extern int g_MaxConnectionsPerAccount;
constexpr int KEST_DEFAULT_MAX_CONNECTIONS = 256;
constexpr int KEST_DEFAULT_MAX_CONNECTIONS_PER_ACCOUNT = 64;

// Index of the backup file in use, 1 to baseRedun (0 before cld_init).
extern int offset;

// The longest WORKING_DIR or BASE_BACKUP_FILENAME the configuration file may give. A
// longer value is refused with a log line and the current one kept: cutting a directory
// name would send the backups somewhere the operator never named.
constexpr std::size_t KEST_CONF_TEXT_MAX = 31;

// Creates /var/Kestwerk/kestrdi.shared (0644) zeroed, maps it shared at s_ptr, sets the
// defaults "/var/Kestwerk" and "kest_backup", cancels any pending alarm, reads the
// configuration file and sets the starting backup index. The four texts are only traced
// (any may be null). Returns 1; a file that cannot be created or mapped ends the process
// through fatal, since the daemon cannot run without the record.
int cld_init(const char *bwd, const char *bfn, const char *freq, const char *redun);

// Reads /var/Kestwerk/kestrdi.conf and applies its eight keys through cld_set_conf; a
// text key the file lacks or leaves empty names its default ("/var/Kestwerk",
// "kest_backup"). Also sets the two connection caps.
// 1 when the file was read; 0 (logged "unable to read config file %s") when not, with
// nothing changed. Values are copied out of the reader's list before it is freed.
int cld_read_conf();

// Applies one set of values. dir and name: null or empty keeps the current text. freq
// and kept: 0 keeps the current value, or 300 / 2 when that is 0. The four settings:
// track, sched and maindbg become 1 when above 0, else 0; timeout when above 0, else 10.
// Returns 1.
int cld_set_conf(const char *dir, const char *name, int freq, int kept, int track, int sched,
                 int timeout, int maindbg);

// Writes the configuration in force to standard error: one "KEY\tvalue" line per key of
// the configuration file.
void cld_dump_conf();

// The backup index that follows the one in force: offset + 1 while baseRedun is greater
// than offset, else 1. Stores it in offset and returns it.
int cld_advance_offset();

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
// MAX_CONNECTIONS_PER_ACCOUNT. A connection child ends at once when its peer has closed.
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
