// The signal set-up of every poll loop of the system (kessnmpd, kesregd).
#include "platform/kestutil/kestutil.h"

namespace kest {

namespace {

// Blocks the signals of held and returns the mask before, without them.
sigset_t block(const sigset_t &held)
{
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &held, &waiting);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&held, sig) == 1)
            sigdelset(&waiting, sig);
    return waiting;
}

} // namespace

sigset_t hold(std::initializer_list<int> signals)
{
    sigset_t held;
    sigemptyset(&held);
    for (int sig : signals)
        sigaddset(&held, sig);
    return block(held);
}

sigset_t hold_signals(std::initializer_list<SignalHandler> handlers)
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t held;
    sigemptyset(&held);
    for (const SignalHandler &h : handlers)
        sigaddset(&held, h.signal);
    const sigset_t waiting = block(held);
    for (const SignalHandler &h : handlers) {
        struct sigaction sa {};
        sa.sa_handler = h.handler;
        sigaction(h.signal, &sa, nullptr);
    }
    return waiting;
}

} // namespace kest
