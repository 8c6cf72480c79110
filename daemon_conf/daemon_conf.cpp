// The daemon's configuration: the record its processes share, the configuration file,
// its dump and the settings each process keeps for itself.
#include "daemon_conf/daemon_conf.h"

#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Where s_ptr points before the shared file is mapped.
shared g_localRecord;

constexpr const char *kSharedFile = "/var/Kestwerk/kestrdi.shared";

constexpr const char *kDefaultDir = "/var/Kestwerk";
constexpr const char *kDefaultFile = "kest_backup";

// A text key of the file, copied out of the reader's list: the default when the file
// lacks it or gives nothing, and refused (logged, empty: the value in force stays) when
// longer than the record takes.
std::string conf_text(const kest::ConfigList *list, const char *key, const char *fallback)
{
    std::string value = kest_GetConfigItem(list, key);
    if (value.empty())
        return fallback;
    if (value.size() > KEST_CONF_TEXT_MAX) {
        kest::log(LOG_ERR,
                  "cld_read_conf: %s is longer than %zu characters, the current value is kept", key,
                  KEST_CONF_TEXT_MAX);
        value.clear();
    }
    return value;
}

} // namespace

shared *s_ptr = &g_localRecord;

int g_TrackAllUsage = 0;
int g_ScheduleDebug = 0;
int g_DebitCodeTimeout = 0;
int g_MainDebug = 0;
int g_MaxConnections = KEST_DEFAULT_MAX_CONNECTIONS;
int g_MaxConnectionsPerAccount = KEST_DEFAULT_MAX_CONNECTIONS_PER_ACCOUNT;
std::string g_WebSocketGroup;
int offset = 0;

int cld_advance_offset()
{
    // offset: the backup index.
    offset = s_ptr->baseRedun > offset ? offset + 1 : 1;
    return offset;
}

int cld_init(const char *bwd, const char *bfn, const char *freq, const char *redun)
{
    std::string path = kest::path(kSharedFile);
    kest::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        std::string msg = "(cld_init) cannot open the shared configuration file " + path + ": " +
                          std::strerror(errno) + "; check that its folder exists and is writable";
        fatal(msg.c_str(), 1);
    }
    // The previous run's contents are not kept: the record starts zeroed.
    static const shared zero{};
    if (ftruncate(fd.get(), 0) != 0 ||
        pwrite(fd.get(), &zero, sizeof zero, 0) != static_cast<ssize_t>(sizeof zero)) {
        std::string msg = "(cld_init) cannot write the shared configuration file " + path + ": " +
                          std::strerror(errno);
        fatal(msg.c_str(), 1);
    }
    void *map = mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        std::string msg = "(cld_init) cannot map the shared configuration file " + path + ": " +
                          std::strerror(errno);
        fatal(msg.c_str(), 1);
    }
    s_ptr = static_cast<shared *>(map);

    n_strncpy(s_ptr->basePath, kDefaultDir, sizeof s_ptr->basePath);
    n_strncpy(s_ptr->baseFile, kDefaultFile, sizeof s_ptr->baseFile);

    debug_output("(cld_init)", "bwd=", bwd ? bwd : "(null)", "bfn=", bfn ? bfn : "(null)",
                 "freq=", freq ? freq : "(null)", "redun=", redun ? redun : "(null)", nullptr);

    itimerval off{};
    (void)setitimer(ITIMER_REAL, &off, nullptr); // cannot fail with a valid timer value
    cld_read_conf();
    cld_advance_offset();
    return 1;
}

int cld_read_conf()
{
    std::string path = kest::path(KEST_DAEMON_CONF_FILE);
    kest::ConfigList *list = nullptr;
    if (kest_ConfigRead(path.c_str(), &list) != 0) {
        kest::log(LOG_ERR, "unable to read config file %s", path.c_str());
        return 0;
    }
    // Everything is copied out before the list is freed: nothing may point into it later.
    // A file without a text key names the default, so that the file's values are the ones
    // in force after every re-read (a daemon-configuration request's do not outlast it).
    std::string dir = conf_text(list, "WORKING_DIR", kDefaultDir);
    std::string name = conf_text(list, "BASE_BACKUP_FILENAME", kDefaultFile);
    int freq = s_atoi(kest_GetConfigItem(list, "FREQUENCY"));
    int kept = s_atoi(kest_GetConfigItem(list, "BACKUPS_KEPT"));
    int track =
        std::strncmp(kest_GetConfigItem(list, "TRACK_USER_BANDWIDTH"), "ENABLE", 6) == 0 ? 1 : 0;
    int sched = s_atoi(kest_GetConfigItem(list, "SCHEDULE_DEBUG"));
    int timeout = s_atoi(kest_GetConfigItem(list, "DEBIT_CODE_TIMEOUT"));
    int maindbg = s_atoi(kest_GetConfigItem(list, "MAIN_DEBUG"));
    int maxConnections = s_atoi(kest_GetConfigItem(list, "MAX_CONNECTIONS"));
    int maxPerAccount = s_atoi(kest_GetConfigItem(list, "MAX_CONNECTIONS_PER_ACCOUNT"));
    g_WebSocketGroup = kest_GetConfigItem(list, "WEB_SOCKET_GROUP");
    kest_FreeConfigList(list);

    g_MaxConnections = maxConnections > 0 ? maxConnections : KEST_DEFAULT_MAX_CONNECTIONS;
    g_MaxConnectionsPerAccount =
        maxPerAccount > 0 ? maxPerAccount : KEST_DEFAULT_MAX_CONNECTIONS_PER_ACCOUNT;

    cld_set_conf(dir.c_str(), name.c_str(), freq, kept, track, sched, timeout, maindbg);
    return 1;
}

int cld_set_conf(const char *dir, const char *name, int freq, int kept, int track, int sched,
                 int timeout, int maindbg)
{
    char b[8][12];
    debug_output("(cld_set_conf)", "wd=", dir ? dir : "(null)", "fn=", name ? name : "(null)",
                 "fr=", itoa(freq, b[0]), "rd=", itoa(kept, b[1]), "tu=", itoa(track, b[2]),
                 "sd=", itoa(sched, b[3]), "dc=", itoa(timeout, b[4]), "md=", itoa(maindbg, b[5]),
                 nullptr);

    // An empty text is no value: an empty field must not move the backups to "/".
    if (dir && *dir)
        n_strncpy(s_ptr->basePath, dir, sizeof s_ptr->basePath);
    if (name && *name)
        n_strncpy(s_ptr->baseFile, name, sizeof s_ptr->baseFile);
    if (freq != 0)
        s_ptr->baseFreq = freq;
    else if (s_ptr->baseFreq == 0)
        s_ptr->baseFreq = 300;
    if (kept != 0)
        s_ptr->baseRedun = kept;
    else if (s_ptr->baseRedun == 0)
        s_ptr->baseRedun = 2;
    g_TrackAllUsage = track > 0 ? 1 : 0;
    g_ScheduleDebug = sched > 0 ? 1 : 0;
    g_MainDebug = maindbg > 0 ? 1 : 0;
    g_DebitCodeTimeout = timeout > 0 ? timeout : KEST_DEFAULT_DEBIT_CODE_TIMEOUT;

    debug_output("(cld_set_conf)", "s_ptr->basePath=", s_ptr->basePath,
                 "s_ptr->baseFile=", s_ptr->baseFile,
                 "s_ptr->baseFreq=", itoa(s_ptr->baseFreq, b[0]),
                 "s_ptr->baseRedun=", itoa(s_ptr->baseRedun, b[1]),
                 "g_TrackAllUsage=", itoa(g_TrackAllUsage, b[2]),
                 "g_ScheduleDebug=", itoa(g_ScheduleDebug, b[3]),
                 "g_DebitCodeTimeout=", itoa(g_DebitCodeTimeout, b[4]),
                 "g_MainDebug=", itoa(g_MainDebug, b[5]), nullptr);
    debug_output("(cld_set_conf)", "END", nullptr);
    kest::log(LOG_INFO,
              "cld_set_conf: CONFIG path[%s], name[%s], freq[%d], stored[%d], usage[%d], sd[%d], "
              "dc[%d], md[%d]",
              s_ptr->basePath, s_ptr->baseFile, s_ptr->baseFreq, s_ptr->baseRedun, g_TrackAllUsage,
              g_ScheduleDebug, g_DebitCodeTimeout, g_MainDebug);
    return 1;
}

void cld_dump_conf()
{
    debug_output("(cld_dump_conf)", "START", nullptr);
    std::fprintf(stderr, "%s\t%s\n%s\t%s\n%s\t%d\n%s\t%d\n", "WORKING_DIR", s_ptr->basePath,
                 "BASE_BACKUP_FILENAME", s_ptr->baseFile, "FREQUENCY", s_ptr->baseFreq,
                 "BACKUPS_KEPT", s_ptr->baseRedun);
    if (g_TrackAllUsage == 1)
        std::fprintf(stderr, "%s\tENABLE\n", "TRACK_USER_BANDWIDTH");
    else
        std::fprintf(stderr, "%s\tDISABLE\n", "TRACK_USER_BANDWIDTH");
    std::fprintf(stderr, "SCHEDULE_DEBUG\t%d\n", g_ScheduleDebug);
    std::fprintf(stderr, "DEBIT_CODE_TIMEOUT\t%d\n", g_DebitCodeTimeout);
    std::fprintf(stderr, "MAIN_DEBUG\t%d\n", g_MainDebug);
    std::fflush(stderr);
}
