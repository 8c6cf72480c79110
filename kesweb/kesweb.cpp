// kesweb: the operator's web console of the gateway.
//
//   kesweb [--config FILE]                         serve the console (foreground)
//   kesweb [--config FILE] --add-operator NAME [--viewer]
//                                                  add an operator (or replace one), asking
//                                                  for the password
//
// The settings are /var/Kestwerk/kesweb.conf under KEST_ROOT (kesweb(8)).
#include "kesweb/kesweb.h"

#include "platform/kestutil/kestutil.h"

#include <getopt.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace kest::console;

// Applied when an operator is added, on the command line; serve() never looks at it.
constexpr size_t PASSWORD_MIN = 10;

// The program's folder with its closing slash: /usr/bin/kesweb has its last slash at index 8, so
// the first 9 characters, /usr/bin/, are kept. When the link cannot be read, the current folder
// stands in.
std::string exe_dir()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./";
    // readlink writes no closing NUL, so the length has to come from n.
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/') + 1);
}

// One line from the terminal without echo, or from standard input when it is no terminal
// (a script hands the password in through a pipe, never on the command line, where every
// local user would see it).
bool read_password(const char *prompt, std::string *out)
{
    const bool tty = isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        fprintf(stderr, "%s", prompt);
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, so stray keys do not become part
        // of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // An empty line counts as read and leaves *out empty; only an end of input with nothing before
    // it gives false.
    const bool got = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // With echo off the operator's Enter does not show, so the line is ended here.
        fprintf(stderr, "\n");
    }
    return got;
}

// Returns the exit status: 2 when the name or password is refused, 1 when add_operator fails, 0
// when done.
int add_operator_command(const Settings &s, const std::string &name, Role role)
{
    if (!valid_operator_name(name)) {
        fprintf(stderr, "kesweb: an operator's name is 1 to 32 letters, digits, '.', '_' or '-'\n");
        return 2;
    }
    std::string password, again;
    if (!read_password("Password: ", &password)) {
        fprintf(stderr, "kesweb: no password was given\n");
        return 2;
    }
    // Only a terminal is asked twice, since a typing slip there goes unseen; a pipe supplies a
    // single line. An input that ends at the second prompt counts as a mismatch.
    if (isatty(STDIN_FILENO) && (!read_password("Once more: ", &again) || again != password)) {
        fprintf(stderr, "kesweb: the two passwords differ; nothing was changed\n");
        return 2;
    }
    if (password.size() < PASSWORD_MIN) {
        fprintf(stderr, "kesweb: a password has at least %zu characters\n", PASSWORD_MIN);
        return 2;
    }
    std::string why;
    if (!add_operator(s.operators, name, role, password, &why)) {
        fprintf(stderr, "kesweb: %s\n", why.c_str());
        return 1;
    }
    sodium_memzero(password.data(), password.size());
    kest::log(LOG_NOTICE, "kesweb: operator %s (%s) added to %s", name.c_str(), role_name(role),
              s.operators.c_str());
    printf("operator %s (%s) written to %s\n", name.c_str(), role_name(role), s.operators.c_str());
    return 0;
}

// Goes to stdout for --help, with status 0, and to stderr for wrong arguments, with status 2.
void usage(FILE *out)
{
    fprintf(
        out,
        "usage: kesweb [--config FILE]\n"
        "       kesweb [--config FILE] --add-operator NAME [--viewer]\n"
        "Serves the gateway's operator console (page, JSON API, /metrics) over HTTP or HTTPS.\n"
        "  --config FILE        the settings (default %s)\n"
        "  --add-operator NAME  add the operator, or change its password and role; the password\n"
        "                       is asked for on the terminal, or read as one line from standard "
        "input\n"
        "  --viewer             the operator only sees; without it, it sees and changes\n"
        "See kesweb(8).\n",
        kest::path(SETTINGS_PATH).c_str());
}

// Runs until a signal or the server's own end, and returns the exit status. The locals are
// destroyed in reverse order, so the server goes before the console it serves, and the pool
// outlives the table and health objects that refer to it.
int serve(const Settings &s)
{
    // The signals that end the server are taken by one thread with sigwait: stopping the
    // server is no work for a signal handler.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    // Must come before any thread is started: threads inherit this mask, and one that left SIGTERM
    // unblocked could take it with its default action and kill the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // Writing to a connection the other side has closed then fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    SocketPool pool(s.socket, s.socket_connections, s.socket_timeout);
    Table table(pool, s.table_refresh);
    Health health(pool, s.health_period);
    Gate gate(s.operators, s.session_idle, s.login_limit, s.login_window);
    // Holds a copy of the settings but only pointers to the objects above.
    Console console{s, &pool, &table, &health, &gate};

    std::unique_ptr<httplib::Server> server;
    if (s.tls()) {
        auto tls = std::make_unique<httplib::SSLServer>(s.certificate.c_str(), s.key.c_str());
        if (!tls->is_valid()) {
            kest::log(LOG_ERR, "kesweb: the TLS certificate %s or key %s cannot be used",
                      s.certificate.c_str(), s.key.c_str());
            fprintf(stderr, "kesweb: the TLS certificate %s or key %s cannot be used\n",
                    s.certificate.c_str(), s.key.c_str());
            return 1;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    add_routes(*server, console);
    // Binding is separate from listening so that the real port is known before the URL is
    // published. With LISTEN_PORT 0 the system picks one, say 40123, and the URL carries 40123;
    // either kind of failure ends as a port of 0 or less.
    int port = s.port;
    if (port == 0)
        port = server->bind_to_any_port(s.address);
    else if (!server->bind_to_port(s.address, port))
        port = -1;
    if (port <= 0) {
        kest::log(LOG_ERR, "kesweb: cannot listen on %s port %d", s.address.c_str(), s.port);
        fprintf(stderr, "kesweb: cannot listen on %s port %d: %s\n", s.address.c_str(), s.port,
                strerror(errno));
        return 1;
    }
    const std::string host =
        s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address;
    const std::string url =
        std::string(s.tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/";
    // If the file cannot be opened, the server still starts.
    if (!s.url_file.empty()) {
        kest::UniqueFile f(fopen(s.url_file.c_str(), "w"));
        if (f)
            fprintf(f.get(), "%s\n", url.c_str());
    }
    kest::log(LOG_NOTICE, "kesweb: serving %s (daemon socket %s)", url.c_str(), s.socket.c_str());
    printf("kesweb serving %s\n", url.c_str());
    // Output to a pipe or file is buffered in blocks, so without the flush a waiting script would
    // not see the URL while the server runs.
    fflush(stdout);

    // Uses ending and server by reference, so it has to be joined before serve() returns.
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&ending, &sig);
        kest::log(LOG_NOTICE, "kesweb: signal %d: stopping", sig);
        server->stop();
    });
    const bool ok = server->listen_after_bind();
    if (stopper.joinable()) {
        // The server ended by itself: wake the stopper so that it ends too.
        pthread_kill(stopper.native_handle(), SIGTERM);
        // SIGTERM is blocked in the stopper too, so it stays pending until sigwait takes it. The
        // log then shows a signal even though none came from outside.
        stopper.join();
    }
    if (!s.url_file.empty())
        unlink(s.url_file.c_str());
    // A server that ended with an error gives status 1.
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string config = kest::path(SETTINGS_PATH);
    std::string add;
    Role role = Role::Operator;
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'},
        {"add-operator", required_argument, nullptr, 'a'},
        {"viewer", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // Only -h and -c exist as short options; 'a' and 'v' are just the codes getopt_long returns
    // for the long ones.
    while ((c = getopt_long(argc, argv, "hc:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'c': config = optarg; break;
        case 'a': add = optarg; break;
        case 'v': role = Role::Viewer; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    // Checked after the loop so that --viewer may stand before or after --add-operator. Stray
    // arguments are refused too.
    if (optind < argc || (role == Role::Viewer && add.empty())) {
        usage(stderr);
        return 2;
    }
    kestMSG_Setup("kesweb", 0, KEST_LOG_FACILITY, 0);
    // Has to succeed before other libsodium calls. A result of 1 means it was already initialised,
    // so only a negative one is a failure.
    if (sodium_init() < 0) {
        fprintf(stderr, "kesweb: libsodium cannot start\n");
        return 1;
    }
    try {
        Settings s;
        std::string why;
        if (!read_settings(config, exe_dir(), &s, &why)) {
            fprintf(stderr, "kesweb: %s\n", why.c_str());
            kest::log(LOG_ERR, "kesweb: %s", why.c_str());
            return 1;
        }
        if (!add.empty())
            return add_operator_command(s, add, role);
        return serve(s);
    } catch (const std::exception &e) {
        fprintf(stderr, "kesweb: %s\n", e.what());
        kest::log(LOG_ERR, "kesweb: stopped: %s", e.what());
        return 1;
    }
}
