// The daemon's signal handlers. Each only sets its flag: the server loop sleeps in a wait
// that the signal interrupts and does the work right after it, where opening files,
// logging and a long copy are safe.
#include "daemon/daemon.h"

#include <csignal>

volatile sig_atomic_t g_SIGHUP = 0;
volatile sig_atomic_t do_backup = 0;
volatile sig_atomic_t g_StatusRequest = 0;
volatile sig_atomic_t g_AbortRequest = 0;
volatile sig_atomic_t g_ChildEnded = 0;

extern "C" void cld_handle(int) { do_backup = 1; }

extern "C" void reloadRequest(int) { g_SIGHUP = 1; }

extern "C" void statusRequest(int) { g_StatusRequest = 1; }

extern "C" void abortRequest(int) { g_AbortRequest = 1; }

extern "C" void childEnded(int) { g_ChildEnded = 1; }

namespace {

// The signal's current action with the handler replaced and SA_RESTART added; its mask
// and other flags stay.
void install(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    sa.sa_handler = handler;
    sa.sa_flags |= SA_RESTART;
    sa.sa_flags &= ~SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
}

} // namespace

extern "C" void initializeHandlers()
{
    g_SIGHUP = 0;
    install(SIGHUP, reloadRequest);
    install(SIGTSTP, statusRequest);
    install(SIGTERM, abortRequest);
}

// cld_process installs cld_handle for SIGALRM the same way.
void cld_install_alarm_handler() { install(SIGALRM, cld_handle); }

void cld_install_child_handler()
{
    install(SIGCHLD, childEnded);
    struct sigaction sa {};
    sigaction(SIGCHLD, nullptr, &sa);
    // Stopped children are not ended ones; ended ones stay until the server reaps them.
    sa.sa_flags = (sa.sa_flags | SA_NOCLDSTOP) & ~SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
}
