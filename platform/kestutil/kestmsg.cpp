// Logging: the debug trace, error reports and the one system-log sink.

#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int DebugLevel = 0;

namespace {

kest::FatalHook g_fatal_hook = nullptr;
int g_error_copy_fd = -1;

const char *priority_word(int priority)
{
    static const char *const words[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    return words[LOG_PRI(priority) & 7];
}

// Appends one line to the log file in a single write(2) with O_APPEND, so that lines of
// processes logging at the same time never interleave.
void append_log_file(const char *path, int priority, const char *msg)
{
    char line[2048];
    int n = snprintf(line, sizeof line, "%s %s\n", priority_word(priority), msg);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (len > 0 && line[len - 1] != '\n')
        line[len - 1] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w; // a log line that cannot be written has nowhere else to be reported
    close(fd);
}

// A message is one line of the log: texts from the web front end or the network end up in
// messages, and a line break or terminal control in them must not forge or hide lines.
// Line breaks at its end go; every other control character becomes '?'.
void one_line(char *msg)
{
    size_t len = strlen(msg);
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r'))
        msg[--len] = '\0';
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(msg[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            msg[i] = '?';
    }
}

void report_error(const char *msg, bool to_stderr)
{
    kest::log(LOG_ERR, "%s", msg ? msg : "(null)");
    if (to_stderr && fcntl(STDERR_FILENO, F_GETFD) != -1)
        fprintf(stderr, "%s\n", msg ? msg : "(null)");
}

} // namespace

void kest::vlog(int priority, const char *fmt, va_list ap)
{
    char msg[1900];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(msg, sizeof msg, fmt, copy);
    va_end(copy);
    one_line(msg);
    int saved = errno;
    syslog(priority, "%s", msg);
    const char *file = getenv("KEST_LOG_FILE");
    if (file && *file)
        append_log_file(file, priority, msg);
    if (g_error_copy_fd >= 0 && LOG_PRI(priority) <= LOG_ERR) {
        char line[sizeof msg + 1];
        size_t n = strlen(msg);
        memcpy(line, msg, n);
        line[n++] = '\n';
        ssize_t w = write(g_error_copy_fd, line, n);
        (void)w; // the launcher may be gone already; the log keeps the line
    }
    errno = saved;
}

void kest::log(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void debug_output(const char *tag, ...)
{
    if (DebugLevel == 0)
        return;
    char line[1800];
    size_t len = 0;
    // Texts beyond the line's room are cut; the line always stays terminated.
    auto add = [&](const char *text) {
        if (len > 0 && len < sizeof line - 1)
            line[len++] = ' ';
        size_t room = sizeof line - 1 - len;
        size_t n = strnlen(text, room);
        memcpy(line + len, text, n);
        len += n;
        line[len] = '\0';
    };
    line[0] = '\0';
    add(tag ? tag : "");
    va_list ap;
    va_start(ap, tag);
    for (const char *text = va_arg(ap, const char *); text; text = va_arg(ap, const char *))
        add(text);
    va_end(ap);
    if (fcntl(STDERR_FILENO, F_GETFD) != -1)
        fprintf(stderr, "%s\n", line);
    kest::log(LOG_DEBUG, "%s", line);
}

void fatal(const char *msg, int code)
{
    // The run stops here, so whoever started it must see why.
    report_error(msg, true);
    if (g_fatal_hook)
        g_fatal_hook(msg, code);
    fflush(nullptr);
    exit(code >= 1 && code <= 255 ? code : 1);
}

void kest::set_fatal_hook(kest::FatalHook hook) { g_fatal_hook = hook; }

void kest::copy_errors_to(int fd) { g_error_copy_fd = fd; }

int non_fatal(const char *msg, int code)
{
    // Commands print their own messages; the trace shows these only when verbose.
    report_error(msg, DebugLevel != 0);
    return code;
}

static_assert(KEST_LOG_FACILITY == LOG_LOCAL0);

int kestMSG_Setup(const char *ident, int, int facility, int)
{
    // openlog keeps the pointer, so the identity must outlive every later log call.
    static char identity[64];
    n_strncpy(identity, ident ? ident : "kestrdi", sizeof identity);
    openlog(identity, LOG_PID | LOG_NDELAY, facility);
    return 1;
}
