// A gateway root of its own for a test or a bench, free of GoogleTest: a fresh temporary
// folder with the fixed folders the programs use, named by KEST_ROOT for this process and
// the programs it starts. The harness's Sandbox and the benches' kb::Root are made so.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kt {

// Makes a folder from a mkdtemp template ("/tmp/kest-...-XXXXXX") holding dev, tmp,
// var/Kestwerk and var/run, and sets KEST_ROOT to it (the caller reloads the
// configuration once its log setting is made). The folder, or "" with errno set.
inline std::string make_gateway_root(std::string tmpl)
{
    if (!mkdtemp(tmpl.data()))
        return "";
    for (const char *d : {"/dev", "/tmp", "/var", "/var/Kestwerk", "/var/run"})
        mkdir((tmpl + d).c_str(), 0755);
    setenv("KEST_ROOT", tmpl.c_str(), 1);
    return tmpl;
}

// Removes a folder with everything in it.
inline void remove_gateway_root(const std::string &root)
{
    nftw(
        root.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

} // namespace kt
