/*
 * Runs arbitrary text through kestReadLiteral and hands the resulting time fields to
 * kestUTIL_mktime.
 */
#include "platform/kestutil/kestutil.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    struct tm tm;
    kestReadLiteral(&tm, text.c_str());
    tm.tm_isdst = -1;
    (void)kestUTIL_mktime(&tm);
    return 0;
}
