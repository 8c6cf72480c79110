// kesweb.conf: one "KEY VALUE" a line (the support library's configuration reader), every
// key optional. A value that does not fit its key stops the start with the key's name:
// a console that silently listened elsewhere, or without the TLS it was given, is worse
// than none.
#include "kesweb/kesweb.h"

#include "platform/kestutil/kestutil.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace kest::console {

namespace {

// Lets a unique_ptr own the reader's list, so that each of the early returns in read_settings
// frees it without a call of its own. unique_ptr does not run its deleter on a null pointer, so
// kest_FreeConfigList is not called from here when the reader left none.
struct ListCloser {
    void operator()(ConfigList *l) const { kest_FreeConfigList(l); }
};

// Takes the text only if all of it is one decimal number from lo to hi, both included; otherwise
// returns false and leaves *out alone. For 1 to 600, "15" gives 15, while "", "15s", "0" and "601"
// are refused.
bool whole_number(const std::string &text, int lo, int hi, int *out)
{
    int v = 0;
    const char *end = text.data() + text.size();
    // from_chars skips no blanks, takes no leading '+' and ignores the locale. It stops at the
    // first character that does not fit, so at != end catches "80a", and a number too large for an
    // int comes back as an error in ec instead of wrapping round into the range.
    auto [at, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || at != end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

// Decides by the text alone, without a name lookup: "localhost", "::1" and dotted IPv4 addresses
// starting with 127 pass. Any other host name, another spelling of the IPv6 loopback and the empty
// text give false, which makes read_settings ask for TLS.
bool is_loopback(std::string_view address)
{
    if (address == "localhost" || address == "::1")
        return true;
    in_addr a{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string text(address);
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Builds the settings in a local copy: defaults first, then the file's values over them, then the
// checks that involve several keys. *out is assigned only when everything has passed, so after
// false it is as it was and *why holds the reason.
bool read_settings(const std::string &path, const std::string &exe_dir, Settings *out,
                   std::string *why)
{
    Settings s;
    // These defaults go through kest::path; a value from the file that replaces one is stored just
    // as it is written there. Members not set here start with the initial values of Settings.
    s.operators = kest::path("/var/Kestwerk/kesweb.operators");
    s.socket = kest::path(GUI_SOCKET_PATH);
    s.url_file = kest::path("/var/run/kesweb.url");
    // No separator is added, so exe_dir has to end in a slash: "/opt/bin/" gives
    // "/opt/bin/../share/kesweb/www".
    s.www = exe_dir + "../share/kesweb/www";

    ConfigList *raw = nullptr;
    const int rc = kest_ConfigRead(path.c_str(), &raw);
    // Ownership is taken before rc is looked at, so that the error return below frees the list as
    // well.
    std::unique_ptr<ConfigList, ListCloser> list(raw);
    // A file that does not exist is no error, since every key is optional: the start goes on with
    // the defaults. Any other code, such as a refused permission, stops it. The reader returns the
    // error code itself, so the message uses rc and not errno.
    if (rc != 0 && rc != ENOENT) {
        *why = "cannot read " + path + ": " + strerror(rc);
        return false;
    }
    // An empty value counts as not given and keeps the default, so a key cannot be used to blank
    // one out. The text is not checked here: a wrong path is not noticed in this function.
    auto text = [&](const char *key, std::string &into) {
        const char *v = kest_GetConfigItem(list.get(), key);
        if (*v)
            into = v;
    };
    // Returns false only for a value that is present and does not fit; an empty one keeps the
    // default and counts as success. lo and hi apply to the number as written in the file, before
    // scaling, so the message speaks in the file's own unit.
    auto number = [&](const char *key, int lo, int hi, int &into, int scale = 1) {
        const std::string v = kest_GetConfigItem(list.get(), key);
        if (v.empty())
            return true;
        int n = 0;
        if (!whole_number(v, lo, hi, &n)) {
            *why = path + ": " + key + " wants a whole number from " + std::to_string(lo) + " to " +
                   std::to_string(hi) + ", not \"" + v + "\"";
            return false;
        }
        // With SESSION_IDLE's scale of 60, a 30 in the file is stored as 1800. Its limit of 1440
        // becomes 86400, so the product stays well inside an int.
        into = n * scale;
        return true;
    };
    text("LISTEN_ADDRESS", s.address);
    text("TLS_CERTIFICATE", s.certificate);
    text("TLS_KEY", s.key);
    text("OPERATORS_FILE", s.operators);
    text("WEB_SOCKET", s.socket);
    text("WWW_DIR", s.www);
    text("CHARTJS_DIR", s.chartjs);
    text("URL_FILE", s.url_file);
    text("METRICS_TOKEN", s.metrics_token);
    // The || chain stops at the first value that does not fit, so *why names that key and the
    // later ones are not looked at. A new numeric key belongs in this chain, as a call whose
    // result is dropped would let a bad value pass unnoticed.
    if (!number("LISTEN_PORT", 0, 65535, s.port) ||
        !number("HEALTH_PERIOD", 1, 3600, s.health_period) ||
        !number("TABLE_REFRESH", 1, 86400, s.table_refresh) ||
        !number("SESSION_IDLE", 1, 24 * 60, s.session_idle, 60) ||
        !number("LOGIN_LIMIT", 1, 1000, s.login_limit) ||
        !number("LOGIN_WINDOW", 1, 86400, s.login_window) ||
        !number("SOCKET_CONNECTIONS", 1, 16, s.socket_connections) ||
        !number("SOCKET_TIMEOUT", 1, 600, s.socket_timeout))
        return false;
    // The two differ in emptiness only when exactly one is given. This is refused even for a
    // loopback address, where the check below would not object.
    if (s.certificate.empty() != s.key.empty()) {
        *why = path + ": TLS_CERTIFICATE and TLS_KEY go together: name both, or neither";
        return false;
    }
    // Sessions and passwords travel in the clear without TLS: only this machine may see them.
    if (!s.tls() && !is_loopback(s.address)) {
        *why = path + ": LISTEN_ADDRESS " + s.address +
               " is not a loopback address; listening there needs TLS_CERTIFICATE and TLS_KEY";
        return false;
    }
    *out = std::move(s);
    return true;
}

} // namespace kest::console
