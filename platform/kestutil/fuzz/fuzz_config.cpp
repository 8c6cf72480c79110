/*
 * Passes each fuzz input through a temporary file, because the config reader takes a path, then
 * looks up keys and frees the list.
 */
#include "platform/kestutil/kestutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    char path[] = "/tmp/kest-fuzz-config-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    kest::ConfigList *list = nullptr;
    if (kest_ConfigRead(path, &list) == 0) {
        // strlen reads each returned value up to its terminator, so a bad pointer shows.
        for (const char *key : {"WORKING_DIR", "FREQUENCY", "MAIN_DEBUG", ""})
            (void)strlen(kest_GetConfigItem(list, key));
        kest_FreeConfigList(list);
    }
    unlink(path);
    return 0;
}
