// kescl_docgen: writes kescl's man page and its bash completion from the option table,
// at build time, so that neither can drift from what the program parses.
//
//   kescl_docgen man FILE    the man page kescl(1)
//   kescl_docgen bash FILE   the bash completion script

#include "cli/kescl_table.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Text for a roff line: backslashes and dashes escaped, and a leading dot or quote kept
// from being read as a request.
std::string roff(const char *text)
{
    // An empty text is fine: the first character is then the terminator, no guard is added and the
    // loop adds nothing.
    std::string s;
    if (*text == '.' || *text == '\'')
        s += "\\&";
    // A single pass over the source, so the backslashes added here are not escaped again: "a-b"
    // becomes "a\-b", not "a\e-b".
    for (const char *p = text; *p; p++) {
        if (*p == '\\')
            s += "\\e";
        else if (*p == '-')
            s += "\\-";
        else
            s += *p;
    }
    return s;
}

// The option as the man page shows it: the letter if usable, the long name, then the form text.
// The reference must be to an element of KESCL_OPTIONS itself, not to a copy, because the index is
// found by pointer subtraction. The result is not yet escaped; write_man passes it through roff.
std::string option_form(const KesclOptionDoc &o)
{
    std::string s;
    if (kescl_letter_reaches(static_cast<int>(&o - KESCL_OPTIONS))) {
        s += "-";
        s += o.letter;
        s += ", ";
    }
    s += "--";
    s += o.name;
    s += o.form;
    return s;
}

// Null means that no sentence follows the help text; write_man tests for it. The return after the
// switch covers a role value outside the three cases.
const char *kind_text(const KesclOptionDoc &o)
{
    switch (o.role) {
    case KESCL_ROLE_ACT: return "Acts while the command line is parsed.";
    case KESCL_ROLE_CMD: return "Selects a command.";
    case KESCL_ROLE_PAR: return nullptr;
    }
    return nullptr;
}

// Writes a fixed head, the options in the order of KESCL_USAGE, the precedence list from
// KESCL_COMMANDS and a fixed tail. The stream's error flag stays set once a write fails, so the
// single ferror at the end covers the earlier writes; what is still buffered is checked by fclose
// in main.
bool write_man(FILE *out)
{
    // This text is already roff and does not go through roff(), so dashes and font changes are
    // escaped by hand here.
    fputs(".TH KESCL 1 \"\" \"kest\" \"Gateway administration\"\n"
          ".SH NAME\n"
          "kescl \\- administer the registration driver of the gateway\n"
          ".SH SYNOPSIS\n"
          ".B kescl\n"
          "[\\fIoption\\fR ...] [\\fIother-arguments\\fR ...]\n"
          ".SH DESCRIPTION\n"
          ".B kescl\n"
          "performs one operation on the gateway's registration driver per run.\n"
          "It parses its options from left to right; the options that act while\n"
          "parsing (mostly driver settings) take effect at once, in command-line order.\n"
          "Then at most one command runs, chosen by the precedence below: when several\n"
          "commands are given, the first in that list runs and the others are ignored.\n"
          "Arguments that are not options are ignored; a double dash (\\-\\-) ends the\n"
          "options. When an option is given twice, the last value stands. A long name\n"
          "may be abbreviated as long as the abbreviation begins no other name.\n"
          ".PP\n"
          "With no argument at all, kescl prints a short usage text and exits with status 0.\n",
          out);
    for (const KesclUsageItem &u : KESCL_USAGE) {
        if (u.kind == KESCL_USAGE_SECTION) {
            std::string heading = u.text;
            // A heading such as "Commands:" in the usage text becomes "Commands" here; the
            // std::string is a copy, so the table keeps its colon.
            if (!heading.empty() && heading.back() == ':')
                heading.pop_back();
            fprintf(out, ".SH %s\n", roff(heading.c_str()).c_str());
            continue;
        }
        // Sub-lines repeat a parameter next to the command that reads it; the man page
        // lists each option once.
        if (u.kind == KESCL_USAGE_SUB)
            continue;
        // The index is used unchecked: an item that is neither a section nor a sub-line must carry
        // the name of an option in the table.
        const KesclOptionDoc &o = KESCL_OPTIONS[kescl_option_index(u.text)];
        // After .TP the next line is the tag and the one after it the indented text, so the form
        // and the help need a line each.
        fprintf(out, ".TP\n.B %s\n%s\n", roff(option_form(o).c_str()).c_str(),
                roff(o.help).c_str());
        // Without the .br, roff would fill this sentence into the last line of the help text.
        if (const char *k = kind_text(o))
            fprintf(out, ".br\n%s\n", k);
    }
    fputs(".SH COMMAND PRECEDENCE\n"
          "After parsing, the command flags are tested in this order and the first one\n"
          "given decides the command of the run:\n"
          ".PP\n.nf\n",
          out);
    // 0 stands for "nothing printed yet", so the orders in the table must start above 0, and
    // commands of equal order must stand next to each other. Orders 1, 2, 2 give two lines: the
    // first command alone, then the other two joined by a comma.
    int last = 0;
    for (const KesclCommandDoc &c : KESCL_COMMANDS) {
        if (c.order == last)
            fprintf(out, ", \\-\\-%s", c.flag);
        else
            fprintf(out, "%s%2d  \\-\\-%s", last ? "\n" : "", c.order, c.flag);
        last = c.order;
    }
    fputs("\n.fi\n"
          ".PP\n"
          "With none of them, the run ends with the result of the last option that acted\n"
          "while parsing, or with status 0 when none did.\n"
          ".SH EXIT STATUS\n"
          "0 when the command (or, without a command, the last option that acted while\n"
          "parsing) was carried out; 1 when the driver refused it, a parameter it needs\n"
          "is missing, or it could not be attempted; 99 for an error in the command line\n"
          "itself (an unknown or ambiguous option, a missing or malformed argument).\n"
          ".SH ENVIRONMENT\n"
          ".TP\n.B KEST_ROOT\n"
          "When set, put in front of every fixed path of the system, the driver's device\n"
          "/dev/kes included.\n"
          ".SH FILES\n"
          ".TP\n.B /dev/kes\n"
          "The registration driver's device.\n"
          ".SH SEE ALSO\n"
          ".BR statedump (1),\n"
          ".BR statepack (1)\n",
          out);
    return ferror(out) == 0;
}

// A word quoted for a bash script.
std::string shell_quote(const std::string &word)
{
    std::string s = "'";
    for (char c : word) {
        // Inside single quotes bash knows no escape, so the quote is closed, an escaped one added
        // and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "'";
}

// The script first looks at the previous word: if it is an option with an argument, that branch
// offers values or nothing and returns. Otherwise the current word is matched against the list of
// options.
bool write_bash(FILE *out)
{
    // For --typeofservice=pre the words are the option, "=" and "pre", so the option is two words
    // back. Right after the "=" the current word is "=" itself; it is emptied and the previous
    // word is already the option.
    fputs("# bash completion for kescl, written from its option table.\n"
          "_kescl()\n"
          "{\n"
          "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
          "    local prev=\n"
          "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
          "    # bash splits --option=value at the '=': complete the value of the option.\n"
          "    if [[ $cur == = ]]; then\n"
          "        cur=\n"
          "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n"
          "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
          "    fi\n"
          "    COMPREPLY=()\n"
          "    case $prev in\n",
          out);
    // Values of the options that take an argument.
    struct Values {
        // The long name without its dashes; it must be in the option table, since it is looked up
        // there without a check.
        const char *name;
        const char *words; // null: a file name
    };
    const Values values[] = {
        {"filename", nullptr},
        {"typeofservice", "standard premium"},
        {"range_type", "routable unroutable maintenance auth"},
    };
    for (const Values &v : values) {
        const KesclOptionDoc &o = KESCL_OPTIONS[kescl_option_index(v.name)];
        // Each alternative of the case pattern is quoted on its own, so a letter that is a pattern
        // character in bash matches just itself, while the | between them keeps its meaning.
        std::string pattern = shell_quote(std::string("--") + o.name);
        if (kescl_letter_reaches(static_cast<int>(&o - KESCL_OPTIONS)))
            pattern += "|" + shell_quote(std::string("-") + o.letter);
        // The whole word list is quoted as one argument, which compgen -W then splits at the
        // spaces.
        if (v.words)
            fprintf(out,
                    "        %s)\n            COMPREPLY=($(compgen -W %s -- \"$cur\"))\n           "
                    " return ;;\n",
                    pattern.c_str(), shell_quote(v.words).c_str());
        else
            fprintf(out,
                    "        %s)\n            COMPREPLY=($(compgen -f -- \"$cur\"))\n            "
                    "return ;;\n",
                    pattern.c_str());
    }
    // Any other option with an argument: the value is the user's to type.
    std::string others;
    for (int i = 0; i < KESCL_OPTION_COUNT; i++) {
        const KesclOptionDoc &o = KESCL_OPTIONS[i];
        if (o.kind == KESCL_KIND_FLAG)
            continue;
        bool listed = false;
        // An option with its own branch above is left out, so that it does not appear twice in the
        // case.
        for (const Values &v : values)
            listed = listed || strcmp(v.name, o.name) == 0;
        if (listed)
            continue;
        if (!others.empty())
            others += "|";
        others += shell_quote(std::string("--") + o.name);
        if (kescl_letter_reaches(i))
            others += "|" + shell_quote(std::string("-") + o.letter);
    }
    // One shared branch that returns with COMPREPLY empty, so no option names are offered where a
    // value belongs. It needs at least one pattern, as bash does not accept an empty one.
    fprintf(out, "        %s)\n            return ;;\n    esac\n", others.c_str());
    fputs("    local opts=(\n", out);
    for (int i = 0; i < KESCL_OPTION_COUNT; i++) {
        const KesclOptionDoc &o = KESCL_OPTIONS[i];
        fprintf(out, "        %s", shell_quote(std::string("--") + o.name).c_str());
        if (kescl_letter_reaches(i))
            fprintf(out, " %s", shell_quote(std::string("-") + o.letter).c_str());
        fputc('\n', out);
    }
    // Compared as plain text, so that -* and -! are never expanded.
    fputs("    )\n"
          "    local o\n"
          "    for o in \"${opts[@]}\"; do\n"
          "        [[ $o == \"$cur\"* ]] && COMPREPLY+=(\"$o\")\n"
          "    done\n"
          "}\n"
          "complete -F _kescl kescl\n",
          out);
    return ferror(out) == 0;
}

} // namespace

// Exit status 2 is for wrong arguments, 1 for a file that could not be written, 0 for a complete
// file.
int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "man") != 0 && strcmp(argv[1], "bash") != 0)) {
        fputs("usage: kescl_docgen man|bash FILE\n", stderr);
        return 2;
    }
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "kescl_docgen: cannot write %s\n", argv[2]);
        return 1;
    }
    bool ok = false;
    // Building the strings can throw; caught here, the failure still reaches the cleanup below
    // instead of ending the program with half a file in place.
    try {
        ok = strcmp(argv[1], "man") == 0 ? write_man(out) : write_bash(out);
    } catch (...) {
        ok = false; // out of memory
    }
    // fclose comes first in the condition so that the file is closed even when writing already
    // failed; a full disk may show only when it flushes the buffer.
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "kescl_docgen: cannot write %s\n", argv[2]);
        // A partial file left behind could pass for a finished one in the next build.
        remove(argv[2]);
        return 1;
    }
    return 0;
}
