// kestrdi: the daemon that `kescl --daemon` starts. A program of its own, so that kescl
// keeps its start cost and never loads what the daemon links (the web hooks, the
// scheduler and libpq).
#include "daemon/daemon.h"

#include "platform/kestutil/kestutil.h"
#include "webhooks/webhooks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: kestrdi [-V] [-F] [--scheddebug=N]\n"
    "  -V, --verbose     trace to the system log\n"
    "  -F, --foreground  stay in the process that started it (for a service manager)\n"
    "  --scheddebug=N    the scheduler traces when N is above 0, until the configuration\n"
    "                    file's SCHEDULE_DEBUG is read\n"
    "The daemon of the registration driver: rotating backups, the web-hooks socket and the\n"
    "usage scheduler. Configuration: /var/Kestwerk/kestrdi.conf. See kestrdi(8).\n";

} // namespace

int main(int argc, char **argv)
{
    kestMSG_Setup("kestrdi", 0, KEST_LOG_FACILITY, 0);
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!std::strcmp(a, "-V") || !std::strcmp(a, "--verbose")) {
            DebugLevel = 10;
        } else if (!std::strcmp(a, "-F") || !std::strcmp(a, "--foreground")) {
            foreground = true;
        } else if (!std::strncmp(a, "--scheddebug=", 13)) {
            // What `kescl --scheddebug=N --daemon` asked for.
            g_ScheduleDebug = s_atoi(a + 13) > 0 ? 1 : 0;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kestrdi: unknown option %s\n%s", a, kUsage);
            return 2;
        }
    }

    // A second daemon would rewrite the running one's shared record and pid file before
    // finding its socket taken; it is refused while the operator still sees the terminal.
    const std::string socket = kest::path(GUI_SOCKET_PATH);
    if (kest::UniqueFd running(kest::unix_connect(socket, 1)); running) {
        std::fprintf(stderr, "kestrdi: a daemon already answers on %s (see %s); stop it first\n",
                     socket.c_str(), kest::path("/var/run/kestrdi.pid").c_str());
        return 1;
    }

    // The folder of the shared record and the backups must be there before the daemon
    // leaves the terminal: afterwards its end would reach only the system log, after
    // `kescl --daemon` has reported success.
    const std::string folder = kest::path("/var/Kestwerk");
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr,
                     "kestrdi: cannot keep the daemon's files in %s: %s; create that folder, "
                     "writable by the "
                     "daemon's account, and start it again\n",
                     folder.c_str(), std::strerror(errno));
        return 1;
    }

    if (foreground)
        cld_settle(1);
    else
        cld_start(1);
    debug_output("(main)", "Back from cld_start", nullptr);
    cld_init(nullptr, nullptr, nullptr, nullptr);
    return cld_process();
}
