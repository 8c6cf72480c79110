// What the tests of scripts/gateway and scripts/gateway-db share: a folder the postgres
// account cannot enter, the processes a gateway root has running, and the folder under
// /tmp that holds the database of a root the server cannot work in.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kt {

// A fresh folder of mode 0700 in parent, as mktemp -d makes one; "" when it cannot be made.
inline std::string closed_folder(const std::string &parent)
{
    std::string tmpl = parent + "/closed-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

// The processes whose environment holds KEST_ROOT=root. The scripts export it, and every
// program they start inherits it, the database server and its children included.
inline std::vector<pid_t> processes_of(const std::string &root)
{
    const std::string entry = "KEST_ROOT=" + root;
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at < env.size();) {
            size_t nul = env.find('\0', at);
            if (nul == std::string::npos)
                nul = env.size();
            if (env.compare(at, nul - at, entry) == 0) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            at = nul + 1;
        }
    }
    closedir(proc);
    return found;
}

// True while the process runs: one that ended is a zombie until init reaps it, which may
// take seconds.
inline bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The folder gateway-db said the cluster runs in ("... it runs in DIR, ..."), or "".
inline std::string outside_cluster(const std::string &out)
{
    const std::string mark = "it runs in ";
    size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    at += mark.size();
    return out.substr(at, out.find(',', at) - at);
}

} // namespace kt
