// The option table, the usage layout and the precedence of commands as data, read from
// the three .def files, for kescl itself and for kescl_docgen (man page and bash
// completion), so that the program and its documentation come from one table. The
// checks at the end stop the build when the files disagree.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

enum KesclKind { KESCL_KIND_FLAG = 1, KESCL_KIND_TEXT = 2, KESCL_KIND_UINT = 4 };
enum KesclRole { KESCL_ROLE_ACT, KESCL_ROLE_CMD, KESCL_ROLE_PAR };

struct KesclOptionDoc {
    int row;          // place in the table, from 1
    char letter;      // ' ' for none
    const char *name; // long name
    KesclKind kind;
    KesclRole role;
    const char *form; // shown after the long name
    const char *help;
};

inline constexpr KesclOptionDoc KESCL_OPTIONS[] = {
#define KESCL_ACT(row, letter, name, kind, fn, form, help)                                         \
    {row, letter, #name, KESCL_KIND_##kind, KESCL_ROLE_ACT, form, help},
#define KESCL_CMD(row, letter, name, form, help)                                                   \
    {row, letter, #name, KESCL_KIND_FLAG, KESCL_ROLE_CMD, form, help},
#define KESCL_PAR(row, letter, name, kind, form, help)                                             \
    {row, letter, #name, KESCL_KIND_##kind, KESCL_ROLE_PAR, form, help},
#include "cli/kescl_options.def"
#undef KESCL_ACT
#undef KESCL_CMD
#undef KESCL_PAR
};
inline constexpr int KESCL_OPTION_COUNT =
    static_cast<int>(sizeof KESCL_OPTIONS / sizeof KESCL_OPTIONS[0]);

enum KesclUsageKind { KESCL_USAGE_SECTION, KESCL_USAGE_LINE, KESCL_USAGE_SUB };
struct KesclUsageItem {
    KesclUsageKind kind;
    const char *text; // the heading, or the option's long name
};

inline constexpr KesclUsageItem KESCL_USAGE[] = {
#define KESCL_SECTION(heading) {KESCL_USAGE_SECTION, heading},
#define KESCL_LINE(name) {KESCL_USAGE_LINE, #name},
#define KESCL_SUB(name) {KESCL_USAGE_SUB, #name},
#include "cli/kescl_usage.def"
#undef KESCL_SECTION
#undef KESCL_LINE
#undef KESCL_SUB
};

struct KesclCommandDoc {
    int order;
    const char *flag;
};

inline constexpr KesclCommandDoc KESCL_COMMANDS[] = {
#define KESCL_COMMAND(order, flag, runner) {order, #flag},
#include "cli/kescl_commands.def"
#undef KESCL_COMMAND
};

inline constexpr const char *KESCL_USAGE_FIRST_LINE =
    "usage: kescl [option ...] [other-arguments ...]";
inline constexpr const char *KESCL_USAGE_CLOSING =
    "A double-dash (`--') indicates that the rest of the line is not to\n"
    "be scanned for options.";
// With no argument at all; it names the daemon and ends in two tabs.
inline constexpr const char *KESCL_SHORT_USAGE =
    "usage: kestrdi [option ...] [other-arguments ...]\n"
    "Try 'kestrdi --help' for more information.\t\t";

constexpr bool kescl_same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

constexpr bool kescl_starts_with(const char *text, const char *prefix)
{
    while (*prefix && *prefix == *text) {
        prefix++;
        text++;
    }
    return *prefix == '\0';
}

// The index of the option with that long name, or -1.
constexpr int kescl_option_index(const char *name)
{
    for (int i = 0; i < KESCL_OPTION_COUNT; i++)
        if (kescl_same(KESCL_OPTIONS[i].name, name))
            return i;
    return -1;
}

// Whether the parser reaches option i by its short letter: it takes the first record
// with the letter, so a later record with the same letter has no short form in effect.
constexpr bool kescl_letter_reaches(int i)
{
    char c = KESCL_OPTIONS[i].letter;
    if (c == ' ')
        return false;
    for (int j = 0; j < i; j++)
        if (KESCL_OPTIONS[j].letter == c)
            return false;
    return true;
}

// One line of the long usage text: the short and long form in a column, then the help.
inline void kescl_format_line(const KesclOptionDoc &o, bool sub, char *buf, size_t size)
{
    char left[96];
    if (kescl_letter_reaches(static_cast<int>(&o - KESCL_OPTIONS)))
        snprintf(left, sizeof left, "%s-%c, --%s%s", sub ? "  " : "", o.letter, o.name, o.form);
    else
        snprintf(left, sizeof left, "%s    --%s%s", sub ? "  " : "", o.name, o.form);
    int width = static_cast<int>(strlen(left));
    snprintf(buf, size, "%s%*s%s", left, width < 24 ? 26 - width : 2, "", o.help);
}

// ------------------------------------------------------------------ build-time checks

namespace kescl_check {

constexpr bool rows_in_order()
{
    for (int i = 0; i < KESCL_OPTION_COUNT; i++)
        if (KESCL_OPTIONS[i].row != i + 1)
            return false;
    return true;
}

// libshhopt takes the first record whose name begins with what was typed, so a name
// that begins an earlier name could never be reached by its exact spelling.
constexpr bool exact_names_reach_their_record()
{
    for (int i = 0; i < KESCL_OPTION_COUNT; i++)
        for (int j = 0; j < i; j++)
            if (kescl_starts_with(KESCL_OPTIONS[j].name, KESCL_OPTIONS[i].name))
                return false;
    return true;
}

constexpr bool every_option_has_a_usage_line()
{
    for (int i = 0; i < KESCL_OPTION_COUNT; i++) {
        bool found = false;
        for (const KesclUsageItem &u : KESCL_USAGE)
            if (u.kind == KESCL_USAGE_LINE && kescl_same(u.text, KESCL_OPTIONS[i].name))
                found = true;
        if (!found)
            return false;
    }
    return true;
}

constexpr bool usage_names_options()
{
    for (const KesclUsageItem &u : KESCL_USAGE)
        if (u.kind != KESCL_USAGE_SECTION && kescl_option_index(u.text) < 0)
            return false;
    return true;
}

constexpr bool commands_are_command_flags()
{
    int last = 0;
    for (const KesclCommandDoc &c : KESCL_COMMANDS) {
        int i = kescl_option_index(c.flag);
        if (i < 0 || KESCL_OPTIONS[i].role != KESCL_ROLE_CMD || c.order < last)
            return false;
        last = c.order;
    }
    return true;
}

} // namespace kescl_check

static_assert(KESCL_OPTION_COUNT == 135, "kescl has 135 options");
static_assert(kescl_check::rows_in_order(), "kescl_options.def: rows out of order");
static_assert(kescl_check::exact_names_reach_their_record(),
              "kescl_options.def: a name begins an earlier one");
static_assert(kescl_check::every_option_has_a_usage_line(),
              "kescl_usage.def: an option has no line");
static_assert(kescl_check::usage_names_options(), "kescl_usage.def: names an unknown option");
static_assert(kescl_check::commands_are_command_flags(),
              "kescl_commands.def: not a command flag, or out of order");
