/*
 * Splits fuzz input on a delimiter and reads back each field.
 */
#include "platform/kestutil/kestutil.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char *fields[14];
    // The count stays within 1 to 14, the array's size: 27 bytes give 14.
    strnparse(text.data(), "DELIM", fields, 1 + static_cast<int>(size % 14));
    for (char *f : fields)
        if (f)
            (void)strlen(f);
    return 0;
}
