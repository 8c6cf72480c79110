// The shared test harness (see harness.h).

#include "support/harness.h"
#include "platform/kestutil/kestutil.h"
#include "support/gateway_root.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the programs under test in a throwaway gateway root and gives tests their output, exit
// status, log and database. A Sandbox comes first: it sets KEST_ROOT and the log and port
// variables that forked programs inherit, then reloads the configuration. run() waits for a
// program to end, while start_server() leaves it running behind a Server whose destructor stops
// it. PgCluster keeps its data folder and socket inside the Sandbox, so it has to be destroyed
// before the Sandbox removes that folder. Setup problems surface as GoogleTest failures or, for a
// cluster, in its error text.
extern char **environ;

namespace kt {

namespace {

std::string self_dir()
{
    // readlink adds no terminator, so one byte is kept back for it. A path of /b/tests/unit gives
    // /b/tests, and an unreadable link falls back to the current folder.
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// Builds the path from the root down, one mkdir per part, so /a/b makes /a and then /a/b. The
// result is absolute even when the path given has no leading slash. Folders that exist already
// just make mkdir fail, which is ignored, as is any other failure.
void mkdirs(const std::string &path, mode_t mode = 0755)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        mkdir(cur.c_str(), mode);
    }
}

// Folds a wait status into one number the way a shell does: exit code 3 stays 3, death by SIGKILL
// (9) becomes 137. Anything else is -1.
int status_of(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// The pointers borrow the strings of argv, which must outlive the result and stay unchanged until
// execv. The closing null is what execv takes as the end of the list.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (const auto &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Called in the forked child before execv, so the settings reach the new program and leave the
// test process as it was. Existing values are overwritten.
void apply_env(const std::map<std::string, std::string> &env)
{
    for (const auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
}

// Makes a real connection, as a socket file can exist before anything listens on it or after its
// server has gone. The server sees a client that connects and leaves without a word.
bool socket_accepts(const std::string &path)
{
    kest::UniqueFd fd(kest::unix_connect(path));
    return static_cast<bool>(fd);
}

} // namespace

// Programs are looked for beside the running test executable, whatever the current folder is.
std::string bin(std::string_view name) { return self_dir() + "/" + std::string(name); }

std::string source_path(std::string_view relative)
{
    return std::string(KEST_SOURCE_DIR) + "/" + std::string(relative);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
// daemon_children relies on this to notice that a process has ended.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Lists the children forked by the daemon's main thread, then sorts them by process name: with
// spares set just the spare ones are returned, otherwise just the others. Names are read twice
// because a fresh child still carries its parent's name until it renames itself.
std::vector<pid_t> daemon_children(pid_t daemon, bool spares)
{
    const std::string d = std::to_string(daemon);
    const auto name_of = [](pid_t k) { return read_file("/proc/" + std::to_string(k) + "/comm"); };
    std::vector<std::pair<pid_t, std::string>> seen;
    std::istringstream in(read_file("/proc/" + d + "/task/" + d + "/children"));
    for (pid_t k; in >> k;)
        seen.emplace_back(k, name_of(k));
    // Long enough for a child forked just before the listing to have renamed itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> kids;
    for (auto &[k, name] : seen) {
        if (std::string later = name_of(k); !later.empty())
            name = later; // else it has ended meanwhile: its first name says what it was
        // The kernel ends comm with a newline, so the name compared has one too.
        if ((name == "kestrdi-spare\n") == spares)
            kids.push_back(k);
    }
    return kids;
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". Comparing the count before and
// after an action shows descriptors left open; -1 means the folder could not be read.
int open_fd_count()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++count;
    closedir(d);
    return count - 1; // the descriptor of the listing itself
}

// ------------------------------------------------------------------------- Sandbox

Sandbox::Sandbox()
{
    root = make_gateway_root("/tmp/kest-sb-XXXXXX");
    if (root.empty()) {
        ADD_FAILURE() << "cannot make a sandbox folder: " << strerror(errno);
        return;
    }
    // mkdtemp makes the folder with mode 0700, which would keep that user from reaching the
    // cluster below it.
    chmod(root.c_str(), 0755); // the database server runs as another user
    mkdirs(root + "/var/log");
    log_file = root + "/var/log/kest.log";
    setenv("KEST_LOG_FILE", log_file.c_str(), 1);
    // A scheduler holds its control port alone: every sandbox's daemon gets a port of its
    // own, so that gateways of tests running side by side never take each other's.
    if (int port = free_udp_port(); port != 0)
        setenv("KEST_SCHEDULER_PORT", std::to_string(port).c_str(), 1);
    // Has to come last: the root, log file and port must be in the environment before the
    // configuration is read again.
    kestUTIL_LoadConfig();
}

// Binds port 0 on loopback so that the kernel picks an unused port, then reads the number back.
// The probe socket closes on return, leaving the port for the daemon to bind. 0 means no socket
// could be opened.
int free_udp_port()
{
    kest::UniqueFd probe(kest::udp_open(htonl(INADDR_LOOPBACK), 0));
    return probe ? kest::udp_local(probe.get()).port : 0;
}

Sandbox::~Sandbox()
{
    if (root.empty())
        return;
    // Any non-empty KEST_KEEP_SANDBOX leaves the folder in place so its logs and output files can
    // be examined after a failure.
    const char *keep = getenv("KEST_KEEP_SANDBOX");
    if (keep && *keep)
        return;
    remove_gateway_root(root);
}

std::string Sandbox::path(std::string_view fixed) const { return root + std::string(fixed); }

// Reads the file afresh on each call, so lines written since the last one show up. A log not yet
// created gives an empty list.
std::vector<std::string> Sandbox::log_lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Sandbox::log_contains(std::string_view text) const
{
    for (const auto &line : log_lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// ----------------------------------------------------------------------------- run

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts)
{
    // Feeds input and collects both outputs in one poll loop, since handling them one after
    // another could leave the program blocked on a full pipe while the harness waits on a
    // different one. argv[0] must be a path, because execv does not search PATH.
    RunResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 stay
    // open. Without it the child would hold the write end of its own stdin and never see end of
    // file there.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        apply_env(opts.env);
        auto args = c_argv(argv);
        execv(args[0], args.data());
        // Reached just when execv fails; 127 is the shell's code for a command not found. _exit
        // skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the reads below would never report end
    // of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A blocking write of a large input would stop the loop from draining the outputs, and both
    // sides could wait on each other.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, stdin is closed at once so that a program reading it gets end of file.
    if (opts.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    int open_outputs = 2;
    bool timed_out = false;
    // Ends when both outputs reach end of file, not when the program exits: a descendant that
    // keeps an output open holds the loop until the deadline.
    while (open_outputs > 0) {
        pollfd fds[3];
        int n = 0;
        fds[n++] = {out_pipe[0], POLLIN, 0};
        fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, static_cast<nfds_t>(n),
                 static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error must lead to a read as well, since it is the read returning 0
            // that closes the output. A finished output has descriptor -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && n == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, opts.input.data() + written, opts.input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                written = opts.input.size(); // the program stopped reading
            if (written >= opts.input.size()) {
                // Closing after the last byte is what tells the program its input is complete.
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (out_pipe[0] >= 0)
        close(out_pipe[0]);
    if (err_pipe[0] >= 0)
        close(err_pipe[0]);
    if (timed_out) {
        // Killed before the wait below, which would otherwise last as long as the program does.
        // The status then normally comes out as 137.
        kill(pid, SIGKILL);
        ADD_FAILURE() << argv[0] << " did not finish within " << opts.timeout.count() << " ms";
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = status_of(wstatus);
    return result;
}

// -------------------------------------------------------------------------- Server

Server::Server(Server &&other) noexcept
    : pid(other.pid), out_file(std::move(other.out_file)), err_file(std::move(other.err_file))
{
    // Leaves the moved-from object without a process, so its destructor does not stop the one just
    // handed over.
    other.pid = -1;
}

Server &Server::operator=(Server &&other) noexcept
{
    if (this != &other) {
        // The process held so far is stopped before its pid is overwritten. The self check above
        // keeps an object from stopping its own process.
        stop();
        pid = other.pid;
        out_file = std::move(other.out_file);
        err_file = std::move(other.err_file);
        other.pid = -1;
    }
    return *this;
}

Server::~Server() { stop(); }

bool Server::running() const
{
    if (pid <= 0)
        return false;
    int wstatus;
    // 0 means the child is still running. Finding it ended also collects its status, so a later
    // stop() can no longer learn it and returns -1.
    return waitpid(pid, &wstatus, WNOHANG) == 0;
}

int Server::stop(int sig)
{
    if (pid <= 0)
        return -1;
    kill(pid, sig);
    int wstatus = 0;
    // Polls 200 times at 10 ms, giving the program about 2 seconds to end by itself before
    // SIGKILL. pid is set to -1 on each way out, which makes a second stop(), or the destructor,
    // do nothing.
    for (int i = 0; i < 200; ++i) {
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            pid = -1;
            return status_of(wstatus);
        }
        if (r < 0) {
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    pid = -1;
    return status_of(wstatus);
}

std::string Server::out() const { return read_file(out_file); }
std::string Server::err() const { return read_file(err_file); }

Server start_server(const Sandbox &sb, const std::vector<std::string> &argv,
                    const std::string &ready_socket, std::chrono::milliseconds timeout)
{
    // The serial keeps apart the files of several servers started from one program by one test
    // process, as in kesregd.1234.1.out and kesregd.1234.2.out.
    static int serial = 0;
    Server s;
    std::string base = sb.path("/tmp/") + argv[0].substr(argv[0].rfind('/') + 1) + "." +
                       std::to_string(getpid()) + "." + std::to_string(++serial);
    s.out_file = base + ".out";
    s.err_file = base + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(err, 2);
        auto args = c_argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    // Stored before the readiness wait, so that a server returned after a timeout is still stopped
    // by its destructor.
    s.pid = pid;
    // Without a socket to watch, the caller gets the server at once, perhaps before it has
    // finished starting.
    if (ready_socket.empty())
        return s;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!socket_accepts(ready_socket)) {
        int wstatus;
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            // waitpid has just collected the process, so the pid must not be signalled or waited
            // for again.
            s.pid = -1;
            ADD_FAILURE() << argv[0] << " ended with status " << status_of(wstatus)
                          << " before it served " << ready_socket << ": " << s.err();
            return s;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << argv[0] << " did not serve " << ready_socket
                          << " in time: " << s.err();
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return s;
}

// Returns once the daemon accepts connections on /dev/kes under the sandbox root, so a client may
// be started straight after.
Server start_kesregd(const Sandbox &sb, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{bin("kesregd")};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_server(sb, argv, sb.path("/dev/kes"));
}

std::string appear(const std::string &mac, const std::vector<std::string> &more)
{
    std::vector<std::string> argv{bin("kesregsim"), "appear", "--mac", mac};
    argv.insert(argv.end(), more.begin(), more.end());
    RunResult r = run(argv);
    // A non-fatal check: the test is marked failed but still gets whatever the program printed.
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' '))
        r.out.pop_back();
    return r.out;
}

// ------------------------------------------------------------------------ PgCluster

namespace {

// Runs argv (as uid/gid when given) and returns its status, output in *out.
int run_as(const std::vector<std::string> &argv, uid_t uid, gid_t gid, bool switch_user,
           std::string *out, const std::map<std::string, std::string> &env = {})
{
    // Stdout and stderr share one pipe, so error text arrives in *out mixed with the normal
    // output. There is no time limit: the read loop lasts until each holder of the write end has
    // closed it.
    int p[2];
    if (pipe2(p, O_CLOEXEC))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (switch_user) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. 126 sets a failed switch apart from a failed exec.
            if (setgroups(0, nullptr) || setgid(gid) || setuid(uid))
                _exit(126);
        }
        apply_env(env);
        auto args = c_argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = read(p[0], buf, sizeof buf)) != 0;) {
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        text.append(buf, static_cast<size_t>(r));
    }
    close(p[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (out)
        *out = text;
    return status_of(wstatus);
}

// Filled by the PgCluster constructor when running as root and shared by all clusters of the
// process. Otherwise run_as is told not to switch user and ignores them.
uid_t g_pg_uid;
gid_t g_pg_gid;

} // namespace

// Each step that fails leaves its reason in error and returns early, except the schema load, which
// reports a test failure directly. Callers should look at ok before using the database.
PgCluster::PgCluster(const Sandbox &sb, std::string pw) : password(std::move(pw))
{
    bindir = "/usr/lib/postgresql/15/bin";
    if (access((bindir + "/initdb").c_str(), X_OK) != 0) {
        error = "PostgreSQL 15 server programs are not installed (" + bindir + ")";
        return;
    }
    // PostgreSQL refuses to run as root, so under root initdb and pg_ctl are run as the postgres
    // user, who must then own the folders they write to.
    as_postgres = geteuid() == 0;
    if (as_postgres) {
        passwd *pw_entry = getpwnam("postgres");
        if (!pw_entry) {
            error = "running as root and there is no postgres user to run the server";
            return;
        }
        g_pg_uid = pw_entry->pw_uid;
        g_pg_gid = pw_entry->pw_gid;
    }
    std::string base = sb.path("/pg");
    datadir = base + "/data";
    socket_dir = base + "/sock";
    mkdirs(base, 0755);
    mkdirs(socket_dir, 0755);
    if (as_postgres) {
        if (chown(base.c_str(), g_pg_uid, g_pg_gid) ||
            chown(socket_dir.c_str(), g_pg_uid, g_pg_gid)) {
            error = "cannot hand the cluster folder to the postgres user";
            return;
        }
    }
    // Every cluster can use the same port number because the server has no TCP listener: the
    // number only names the socket file, and each sandbox has its own socket folder.
    port = 5432;
    user = "kest";
    std::string out;
    int rc = run_as({bindir + "/initdb", "-D", datadir, "-U", "postgres", "-A", "trust",
                     "--no-sync", "-E", "UTF8", "--locale=C"},
                    g_pg_uid, g_pg_gid, as_postgres, &out);
    if (rc != 0) {
        error = "initdb failed: " + out;
        return;
    }
    // The test account logs in with its password; the superuser is trusted on the socket.
    write_file(datadir + "/pg_hba.conf", "local all kest scram-sha-256\nlocal all all trust\n");
    // Written before the server starts, which reads it at startup. The first matching line
    // decides, so the kest line has to stand above the one for all users.
    if (as_postgres && chown((datadir + "/pg_hba.conf").c_str(), g_pg_uid, g_pg_gid)) {
        error = "cannot hand pg_hba.conf to the postgres user";
        return;
    }
    if (!start_server(&out)) {
        error = "the database server did not start: " + out + read_file(base + "/server.log");
        return;
    }
    // Must be set before the calls below, as psql() does nothing while ok is false.
    ok = true;
    psql("CREATE ROLE kest LOGIN PASSWORD '" + password + "'", "postgres");
    psql("CREATE DATABASE ipbilling OWNER kest", "postgres");
    // Only the schema: tests start from an empty database and add the rows they need.
    {
        std::string result;
        // ON_ERROR_STOP makes psql stop and return an error at the first failing statement;
        // without it a half-loaded schema would pass as success.
        int status = run_as({bindir + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                             socket_dir, "-p", std::to_string(port), "-U", "postgres", "-d",
                             "ipbilling", "-f", source_path("db/schema.sql")},
                            0, 0, false, &result);
        if (status != 0) {
            ADD_FAILURE() << "loading db/schema.sql failed: " << result;
            ok = false;
            return;
        }
    }
    // The schema was loaded as postgres, which therefore owns the tables, and owning the database
    // gives kest no rights on them. The grant covers just what exists now, so it has to follow the
    // load.
    psql("GRANT ALL ON ALL TABLES IN SCHEMA public TO kest; GRANT ALL ON ALL SEQUENCES IN SCHEMA "
         "public TO kest");
    write_file(sb.path("/var/Kestwerk/kestlib.conf"),
               "DB_HOST " + socket_dir + "\nDB_PORT " + std::to_string(port) +
                   "\nDB_NAME ipbilling\nDB_USER kest\nDB_PASSWORD " + password + "\n");
    // Reloads so that this process too picks up the database settings just written.
    kestUTIL_LoadConfig();
}

PgCluster::~PgCluster() { stop(); }

// Runs as the superuser over the trusted socket. -A and -t leave bare values without headers or
// padding, and -X keeps a personal psqlrc from changing that. A result normally ends with a
// newline.
std::string PgCluster::psql(const std::string &sql, const std::string &db) const
{
    if (!ok)
        return {};
    std::string out;
    int status =
        run_as({bindir + "/psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h", socket_dir,
                "-p", std::to_string(port), "-U", "postgres", "-d", db, "-c", sql},
               0, 0, false, &out);
    if (status != 0)
        ADD_FAILURE() << "psql failed for " << sql << ": " << out;
    return out;
}

bool PgCluster::start_server(std::string *out)
{
    // The fsync, synchronous_commit and full_page_writes settings trade crash durability for
    // speed, acceptable for data that goes away with the sandbox.
    std::string opts = "-c listen_addresses='' -k " + socket_dir + " -p " + std::to_string(port) +
                       " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    // -w waits until the server takes connections, up to 60 seconds. -l is needed besides for its
    // log: it keeps the server off the pipe run_as reads, which would otherwise stay open as long
    // as the server runs.
    return run_as({bindir + "/pg_ctl", "-D", datadir, "-w", "-t", "60", "-l",
                   datadir + "/../server.log", "-o", opts, "start"},
                  g_pg_uid, g_pg_gid, as_postgres, out) == 0;
}

bool PgCluster::start()
{
    // Nothing to do when the server is up, and nothing to start when the constructor gave up
    // before choosing a data folder. After stop() the same data folder is used again, so committed
    // rows are still there.
    if (ok || datadir.empty())
        return ok;
    std::string out;
    ok = start_server(&out);
    if (!ok)
        ADD_FAILURE() << "the database server did not start again: " << out;
    return ok;
}

void PgCluster::stop()
{
    if (!ok)
        return;
    // Cleared first, so that psql() becomes a no-op and a second stop(), as from the destructor,
    // returns at once.
    ok = false;
    std::string out;
    // Immediate mode skips the shutdown checkpoint and does not wait for clients to leave; the
    // next start() replays the write-ahead log instead.
    run_as({bindir + "/pg_ctl", "-D", datadir, "-m", "immediate", "-w", "stop"}, g_pg_uid, g_pg_gid,
           as_postgres, &out);
}

} // namespace kt
