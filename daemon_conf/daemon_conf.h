// The daemon's configuration: the record every process of the daemon shares, the
// configuration file /var/Kestwerk/kestrdi.conf (its one reader), its dump, the settings
// each process keeps for itself and the backup index. Library kestdconf, below the web
// hooks and the scheduler (which read these settings) and the rest of the daemon.
//
// Files: daemon_conf.cpp.
//
// Results: 1 done, 0 refused or failed, unless a function says otherwise.
#pragma once

#include <cstddef>
#include <string>

// The configuration file, a fixed path of the system (under KEST_ROOT in tests).
constexpr const char *KEST_DAEMON_CONF_FILE = "/var/Kestwerk/kestrdi.conf";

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
extern int g_DebitCodeTimeout; // debit-code timeout; the default when the file gives none above 0
extern int g_MainDebug;        // 1: the dispatcher and resolution hooks trace (MAIN_DEBUG)
// The caps on the server's connection children: in all (MAX_CONNECTIONS, default 256)
// and per peer account (MAX_CONNECTIONS_PER_ACCOUNT, default 64; root and the daemon's
// own account are held to the total only). A value the file lacks, or one below 1,
// gives the default.
extern int g_MaxConnections;
extern int g_MaxConnectionsPerAccount;
constexpr int KEST_DEFAULT_MAX_CONNECTIONS = 256;
constexpr int KEST_DEFAULT_MAX_CONNECTIONS_PER_ACCOUNT = 64;
// The debit-code timeout in minutes when the file gives none above 0.
constexpr int KEST_DEFAULT_DEBIT_CODE_TIMEOUT = 10;
// The group that may connect to the web socket (WEB_SOCKET_GROUP); empty when the file
// names none: the socket is then open to every local user. The server uses the value
// read at its start.
extern std::string g_WebSocketGroup;

// Index of the backup file in use, 1 to baseRedun (0 before cld_init). The name is the
// system's own, short as it is: every use says which offset it means.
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
// "kest_backup"). Also sets the two connection caps and the web socket's group.
// 1 when the file was read; 0 (logged "unable to read config file %s") when not, with
// nothing changed. Values are copied out of the reader's list before it is freed.
int cld_read_conf();

// Applies one set of values. dir and name: null or empty keeps the current text. freq
// and kept: 0 keeps the current value, or 300 / 2 when that is 0. The four settings:
// track, sched and maindbg become 1 when above 0, else 0; timeout when above 0, else
// KEST_DEFAULT_DEBIT_CODE_TIMEOUT.
// Returns 1.
int cld_set_conf(const char *dir, const char *name, int freq, int kept, int track, int sched,
                 int timeout, int maindbg);

// Writes the configuration in force to standard error: one "KEY\tvalue" line per key of
// the configuration file.
void cld_dump_conf();

// The backup index that follows the one in force: offset + 1 while baseRedun is greater
// than offset, else 1. Stores it in offset and returns it.
int cld_advance_offset();
