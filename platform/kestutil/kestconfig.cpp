// Configuration files, the library's configuration record and the fixed-path resolver.

#include "platform/kestutil/kestutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// Reads key and value text files into a map, and at start-up turns one of them into the
// process-wide record behind Config. kest_ConfigRead cuts the file into lines and parse_line
// stores each pair; callers look values up with kest_GetConfigItem and release the list with
// kest_FreeConfigList. kestUTIL_LoadConfig lays the file's non-empty values over built-in
// defaults, keeps the texts in g_texts and points g_record into them, so a pointer taken from
// Config holds only until the next load.
struct kest::ConfigList {
    std::map<std::string, std::string, std::less<>> items;
};

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

void parse_line(std::string_view line, kest::ConfigList &list)
{
    line = trim(line);
    if (line.empty() || line.front() == '#')
        return;
    // The key ends at white space or '=', so "DB_PORT 5432", "DB_PORT=5432" and "DB_PORT = 5432"
    // all give the value "5432". Only one '=' is dropped: "A==b" stores "=b".
    size_t key_end = 0;
    while (key_end < line.size() && !is_space(line[key_end]) && line[key_end] != '=')
        ++key_end;
    std::string_view key = line.substr(0, key_end);
    std::string_view rest = trim(line.substr(key_end));
    if (!rest.empty() && rest.front() == '=')
        rest = trim(rest.substr(1));
    if (key.empty())
        return;
    // A key given twice keeps its last value.
    list.items.insert_or_assign(std::string(key), std::string(rest));
}

} // namespace

// Returns 0 or an errno value. The caller owns *list on success; on failure it is null.
int kest_ConfigRead(const char *path, kest::ConfigList **list)
{
    if (!list)
        return EINVAL;
    *list = nullptr;
    if (!path)
        return EINVAL;
    FILE *f = fopen(path, "re");
    if (!f)
        return errno ? errno : EIO;
    auto *result = new (std::nothrow) kest::ConfigList;
    if (!result) {
        fclose(f);
        return ENOMEM;
    }
    // Kept across reads, so a line that spans two chunks is joined before it is parsed.
    std::string line;
    char chunk[4096];
    int err = 0;
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, f);
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                parse_line(line, *result);
                line.clear();
            } else {
                line.push_back(chunk[i]);
            }
        }
        if (n < sizeof chunk) {
            if (ferror(f))
                err = errno ? errno : EIO;
            break;
        }
    }
    fclose(f);
    if (err) {
        delete result;
        return err;
    }
    // The last line may lack a newline; after a final newline this is empty and parse_line ignores
    // it.
    parse_line(line, *result);
    *list = result;
    return 0;
}

// The text belongs to the list and ends with it. A missing key and an empty value both give "".
const char *kest_GetConfigItem(const kest::ConfigList *list, const char *key)
{
    if (!list || !key)
        return "";
    auto it = list->items.find(std::string_view(key));
    return it == list->items.end() ? "" : it->second.c_str();
}

void kest_FreeConfigList(kest::ConfigList *list) { delete list; }

// With KEST_ROOT "/tmp/r/", "/dev/kes" becomes "/tmp/r/dev/kes"; a root of "/" is stripped to
// nothing and leaves the path as it was.
std::string kest::path(std::string_view fixed)
{
    const char *root = getenv("KEST_ROOT");
    std::string path;
    if (root && *root) {
        path = root;
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        if (fixed.empty() || fixed.front() != '/')
            path.push_back('/');
    }
    path.append(fixed);
    return path;
}

// ------------------------------------------------------------ the configuration record

namespace {

// The texts the record points to; replaced as a whole on every load.
struct LibConfigTexts {
    std::string configFile, dbHost, dbPort, dbName, dbUser, dbPassword, dbConnectTimeout, gatewayId,
        snmpSocket;
};

// Defined above g_loaded, whose initialiser fills both: objects of one file are initialised in
// order of definition.
LibConfigTexts g_texts;
kest::LibConfig g_record;

const char *null_if_empty(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

} // namespace

kest::LibConfig *Config = &g_record;

void kestUTIL_LoadConfig()
{
    LibConfigTexts t;
    t.configFile = kest::path("/var/Kestwerk/kestlib.conf");
    t.dbName = "ipbilling";
    t.dbConnectTimeout = "10";
    t.snmpSocket = kest::path("/var/Kestwerk/kessnmpd.sock");
    kest::ConfigList *list = nullptr;
    if (kest_ConfigRead(t.configFile.c_str(), &list) == 0) {
        auto take = [&](const char *key, std::string &into) {
            const char *v = kest_GetConfigItem(list, key);
            if (*v)
                into = v;
        };
        take("DB_HOST", t.dbHost);
        take("DB_PORT", t.dbPort);
        take("DB_NAME", t.dbName);
        take("DB_USER", t.dbUser);
        take("DB_PASSWORD", t.dbPassword);
        take("DB_CONNECT_TIMEOUT", t.dbConnectTimeout);
        take("GATEWAY_ID", t.gatewayId);
        std::string socket;
        take("SNMP_SOCKET", socket);
        // A path in the file names a fixed place of the gateway, so it moves with KEST_ROOT.
        if (!socket.empty())
            t.snmpSocket = socket.front() == '/' ? kest::path(socket) : socket;
        kest_FreeConfigList(list);
    }
    // Moved before any c_str() is taken: a short string holds its characters inside the object, so
    // pointers into t would not survive the move.
    g_texts = std::move(t);
    g_record = kest::LibConfig{};
    g_record.configFile = g_texts.configFile.c_str();
    g_record.dbHost = null_if_empty(g_texts.dbHost);
    g_record.dbPort = null_if_empty(g_texts.dbPort);
    g_record.dbName = g_texts.dbName.c_str();
    g_record.dbUser = null_if_empty(g_texts.dbUser);
    g_record.dbPassword = null_if_empty(g_texts.dbPassword);
    g_record.dbConnectTimeout = g_texts.dbConnectTimeout.c_str();
    g_record.gatewayId = null_if_empty(g_texts.gatewayId);
    g_record.snmpSocket = g_texts.snmpSocket.c_str();
}

namespace {
// Config is filled before main, as the programs expect it ready.
[[maybe_unused]] const bool g_loaded = (kestUTIL_LoadConfig(), true);
} // namespace
