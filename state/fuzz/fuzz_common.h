// What both converter targets share (each includes this once): fatal ends a conversion
// by throwing back to the target (through the support library's fatal hook), so that an
// input stopped by fatal counts as handled and the next input runs in the same process.
#pragma once

#include "platform/kestutil/kestutil.h"

#include <cstdio>
#include <cstring>

struct FuzzFatal {
    int code;
};

// The message must be one of ours: a fixed text, never built from the input.
[[noreturn]] inline void fuzz_fatal(const char *msg, int code)
{
    if (!msg || !*msg)
        __builtin_trap();
    throw FuzzFatal{code};
}

// Installs fuzz_fatal before the first input.
inline const bool g_fuzz_fatal_hooked = (kest::set_fatal_hook(fuzz_fatal), true);

// The input as a stream of exactly its size (an empty input as an empty file).
inline FILE *input_stream(const uint8_t *data, size_t size, char *copy)
{
    if (size == 0)
        return fopen("/dev/null", "r");
    memcpy(copy, data, size);
    return fmemopen(copy, size, "r");
}

// Seeds: state/fuzz/corpus_binary (a stream with every section) and
// state/fuzz/corpus_text (its text form). libFuzzer adds to the first folder it is
// given, so name a scratch folder first:
//   build-fuzz/fuzz/fuzz_state_binary -max_total_time=60 /tmp/corpus state/fuzz/corpus_binary
