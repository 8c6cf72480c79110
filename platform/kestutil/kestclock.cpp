// The one clock seam of the system (wall time, monotonic time, the test time scale) and
// the scheduler control port setting that tests move beside it.
#include "platform/kestutil/kestutil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace kest {

int64_t wall_seconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t wall_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// A whole number from lo to hi in the environment variable, or fallback when it is unset,
// empty or anything else.
int env_number(const char *name, long lo, long hi, int fallback)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno || *end || n < lo || n > hi)
        return fallback;
    return static_cast<int>(n);
}

} // namespace

int time_scale()
{
    // Read once: every wait of a process divides by the same number for its whole life.
    static const int scale = env_number("KEST_TIME_SCALE", 1, 1000000, 1);
    return scale;
}

int64_t scaled_us(int64_t seconds) { return seconds * 1000000 / time_scale(); }

timeval scaled_timeval(int64_t seconds)
{
    int64_t us = scaled_us(seconds);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

int scaled_alarm(int64_t seconds)
{
    int64_t us = scaled_us(seconds);
    if (us <= 0)
        us = 1;
    itimerval it{};
    it.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    it.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return setitimer(ITIMER_REAL, &it, nullptr) == 0 ? 1 : 0;
}

void scaled_sleep(int64_t seconds)
{
    int64_t us = scaled_us(seconds);
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int scheduler_port()
{
    static const int port = env_number("KEST_SCHEDULER_PORT", 1, 65535, 65206);
    return port;
}

} // namespace kest
