// Who may use the console: the operators' file of names, roles and Argon2id hashes
// (libsodium's crypto_pwhash_str), the sessions of those who logged in, each with its
// CSRF token, and the limit of failed logins per address.
//
// The file: one operator a line, "NAME ROLE HASH", ROLE viewer or operator; lines
// starting with '#' are skipped. It is written with mode 0600 and replaced in one rename.
#include "kesweb/kesweb.h"

#include "platform/kestutil/kestutil.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kest::console {

namespace {

// Sessions are kept in memory only; past this many the oldest goes, so that logins
// cannot fill the memory.
constexpr size_t SESSIONS_MAX = 1000;
// A session lasts at most this long, however busy.
constexpr int64_t SESSION_MAX_AGE = 12 * 3600;
// Addresses whose failures are remembered at once.
constexpr size_t ADDRESSES_MAX = 10000;

bool parse_role(std::string_view t, Role *r)
{
    if (t == "viewer")
        *r = Role::Viewer;
    else if (t == "operator")
        *r = Role::Operator;
    else
        return false;
    return true;
}

// The hash of a random password nobody knows, made once.
const std::string &decoy_hash()
{
    static const std::string hash = [] {
        const std::string secret = random_token();
        char h[crypto_pwhash_STRBYTES] = {};
        // A hash that could not be made is empty, and an empty hash matches nothing either.
        if (crypto_pwhash_str(h, secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            h[0] = '\0';
        return std::string(h);
    }();
    return hash;
}

} // namespace

const char *role_name(Role r) { return r == Role::Operator ? "operator" : "viewer"; }

bool valid_operator_name(std::string_view name)
{
    if (name.empty() || name.size() > 32)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::string random_token()
{
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool read_operators(const std::string &path, std::vector<OperatorRecord> *out, std::string *why)
{
    out->clear();
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT)
            return true;
        *why = "cannot read the operators' file " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        OperatorRecord r;
        std::string role;
        if (!(fields >> r.name >> role >> r.hash) || !valid_operator_name(r.name) ||
            !parse_role(role, &r.role) || r.hash.size() >= crypto_pwhash_STRBYTES) {
            *why =
                path + " line " + std::to_string(number) + " is not \"NAME viewer|operator HASH\"";
            return false;
        }
        out->push_back(std::move(r));
    }
    return true;
}

bool add_operator(const std::string &path, const std::string &name, Role role,
                  const std::string &password, std::string *why)
{
    if (!valid_operator_name(name)) {
        *why = "an operator's name is 1 to 32 letters, digits, '.', '_' or '-'";
        return false;
    }
    std::vector<OperatorRecord> list;
    if (!read_operators(path, &list, why))
        return false;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        *why = "hashing the password failed: not enough memory";
        return false;
    }
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const OperatorRecord &r) { return r.name == name; });
    if (it == list.end())
        list.push_back({name, role, hash});
    else
        *it = {name, role, hash};
    std::string text =
        "# kesweb's operators (kesweb --add-operator NAME [--viewer]): NAME ROLE Argon2id-HASH\n";
    for (const OperatorRecord &r : list)
        text += r.name + " " + role_name(r.role) + " " + r.hash + "\n";
    const std::string temp = path + ".new";
    kest::UniqueFd fd(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || fchmod(fd.get(), 0600) != 0 ||
        writeBuffer(fd.get(), text.data(), int(text.size())) != int(text.size()) ||
        fsync(fd.get()) != 0) {
        *why = "cannot write " + temp + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    fd.reset();
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *why = "cannot replace " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

Gate::Gate(std::string operators_file, int idle_seconds, int login_limit, int login_window)
    : file_(std::move(operators_file)), idle_(idle_seconds), limit_(login_limit),
      window_(login_window)
{
}

Gate::Login Gate::login(const std::string &address, const std::string &name,
                        const std::string &password, std::string *token, Session *session,
                        int *retry_after)
{
    const int64_t now = kest::wall_seconds();
    {
        std::lock_guard<std::mutex> g(mu_);
        auto &times = failures_[address];
        std::erase_if(times, [&](int64_t t) { return t <= now - window_; });
        if (int(times.size()) >= limit_) {
            *retry_after = int(std::max<int64_t>(1, times.front() + window_ - now));
            return Login::Limited;
        }
    }
    // Read each time: an operator added with --add-operator may log in at once.
    std::vector<OperatorRecord> list;
    std::string why;
    if (!read_operators(file_, &list, &why))
        kest::log(LOG_ERR, "kesweb: %s", why.c_str());
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const OperatorRecord &r) { return r.name == name; });
    bool ok = false;
    {
        std::lock_guard<std::mutex> one(hashing_);
        if (it != list.end())
            ok = crypto_pwhash_str_verify(it->hash.c_str(), password.data(), password.size()) == 0;
        else {
            // An unknown name costs what a known one does, so that the answer's time does
            // not tell which names exist. (void): its password is nobody's, it never matches.
            const int decoy =
                crypto_pwhash_str_verify(decoy_hash().c_str(), password.data(), password.size());
            (void)decoy;
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    if (!ok) {
        if (failures_.size() > ADDRESSES_MAX)
            std::erase_if(failures_, [&](const auto &kv) {
                return kv.second.empty() || kv.second.back() <= now - window_;
            });
        failures_[address].push_back(now);
        return Login::Wrong;
    }
    failures_.erase(address);
    if (sessions_.size() >= SESSIONS_MAX) {
        auto oldest =
            std::min_element(sessions_.begin(), sessions_.end(), [](const auto &a, const auto &b) {
                return a.second.seen < b.second.seen;
            });
        sessions_.erase(oldest);
    }
    Session s{it->name, it->role, random_token(), now, now};
    *token = random_token();
    sessions_[*token] = s;
    *session = s;
    return Login::Done;
}

std::optional<Session> Gate::session(const std::string &token)
{
    if (token.empty())
        return std::nullopt;
    const int64_t now = kest::wall_seconds();
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end())
        return std::nullopt;
    if (now - it->second.seen > idle_ || now - it->second.created > SESSION_MAX_AGE) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.seen = now;
    return it->second;
}

void Gate::logout(const std::string &token)
{
    std::lock_guard<std::mutex> g(mu_);
    sessions_.erase(token);
}

} // namespace kest::console
