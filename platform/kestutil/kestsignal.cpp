// The signal set-up of every poll loop of the system (kessnmpd, kesregd).
#include "platform/kestutil/kestutil.h"

namespace kest {

sigset_t hold(std::initializer_list<int> signals)
{
    sigset_t held, waiting;
    sigemptyset(&held);
    for (int sig : signals)
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &waiting);
    for (int sig : signals)
        sigdelset(&waiting, sig);
    return waiting;
}

sigset_t hold_signals(std::initializer_list<SignalHandler> handlers)
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t held;
    sigemptyset(&held);
    for (const SignalHandler &h : handlers)
        sigaddset(&held, h.signal);
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &held, &waiting);
    for (const SignalHandler &h : handlers) {
        sigdelset(&waiting, h.signal);
        struct sigaction sa {};
        sa.sa_handler = h.handler;
        sigaction(h.signal, &sa, nullptr);
    }
    return waiting;
}

} // namespace kest
