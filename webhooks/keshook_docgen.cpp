// keshook_docgen: writes keshook's bash completion at build time from the table of request
// types (web_requests.def) and the raw-entries filter's conditions (web_fields.h), so that
// the completion offers exactly the names keshook reads.
//
//   keshook_docgen bash FILE

#include "webhooks/webhooks.h"

#include "webpackets/web_fields.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// keshook's options (its getopt table in keshook.cpp), with whether a value follows and
// what completes it: 'f' a file name, '-' a value the user types, ' ' none.
struct Option {
    const char *names; // the long name and, when there is one, the letter
    // 'c' marks --filter: it goes into neither value list of write_bash, because the script
    // handles the words after it in a branch of its own.
    char value;
};
constexpr Option kOptions[] = {
    {"--json -j", ' '}, {"--socket -s", 'f'}, {"--timeout -t", '-'}, {"--pkt-ver", '-'},
    {"--file -f", 'f'}, {"--filter", 'c'},    {"--help -h", ' '},
};

// The words of a names list with every blank replaced by '|': a case pattern.
std::string pattern(const char *names)
{
    // Works on a copy, as the table's literals are const: "--socket -s" becomes "--socket|-s",
    // which matches either spelling in a bash case arm.
    std::string s = names;
    for (char &c : s)
        if (c == ' ')
            c = '|';
    return s;
}

// Gathers the word lists first and then prints the whole script in one call, so running out of
// memory while they grow leaves nothing written to out. The result covers only write errors seen
// so far; text still buffered can fail later, in the caller's fclose.
bool write_bash(FILE *out)
{
    std::string types, conditions, options, fileValues, typedValues;
    // The script splits this list at blanks and holds it in single quotes, so a name may contain
    // neither. It compares the names with the typed word in upper case, so a name with small
    // letters would not be offered.
    for (const GuiRequestName &r : GUI_REQUEST_NAMES) {
        types += types.empty() ? "" : " ";
        types += r.name;
    }
    for (const kest::web::RecordField &f : kest::web::reg_fields()) {
        // keshook's filter refuses a member without a match kind, so it is not offered.
        if (f.match == kest::web::Match::None)
            continue;
        conditions += conditions.empty() ? "" : " ";
        conditions += f.name;
        // The '=' is part of the offered word, and the script turns off the blank bash would add
        // after it, so the value can be typed straight on.
        conditions += "=";
    }
    for (const Option &o : kOptions) {
        options += options.empty() ? "" : " ";
        options += o.names;
        // Options of kind ' ' and 'c' also bind typedValues here, but the test below keeps them
        // from being appended.
        std::string &list = o.value == 'f' ? fileValues : typedValues;
        if (o.value == 'f' || o.value == '-')
            list += (list.empty() ? "" : "|") + pattern(o.names);
    }
    // The arguments must keep the order of the %s places, and a literal percent sign in the script
    // would have to be doubled. The last argument joins both value lists so that the word loop
    // steps over an option's value: in "--timeout 5", i moves past the 5, which would otherwise
    // count as the request type. Both lists must be non-empty, since an empty case pattern is a
    // bash syntax error.
    fprintf(out,
            "# bash completion for keshook, written from its table of request types.\n"
            "_keshook()\n"
            "{\n"
            "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
            "    local prev=\n"
            "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
            "    local types='%s'\n"
            "    local conditions='%s'\n"
            "    local options='%s'\n"
            "    COMPREPLY=()\n"
            "    case $prev in\n"
            "        %s)\n"
            "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
            "            return ;;\n"
            "        %s)\n"
            "            return ;;\n"
            "    esac\n"
            "    # Which words come before this one: a --filter makes every later word a\n"
            "    # condition; otherwise the first word that is no option is the request type.\n"
            "    local i w filter=0 type=0\n"
            "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
            "        w=${COMP_WORDS[i]}\n"
            "        case $w in\n"
            "            --filter) filter=1; (( i++ )) ;;\n"
            "            %s) (( i++ )) ;;\n"
            "            -*) ;;\n"
            "            *) type=1 ;;\n"
            "        esac\n"
            "    done\n"
            "    local o\n"
            "    if (( filter )) || [[ $prev == --filter ]]; then\n"
            "        # Condition names are read in either case; a value follows the '='.\n"
            "        for o in $conditions; do\n"
            "            [[ ${o,,} == \"${cur,,}\"* ]] && COMPREPLY+=(\"$o\")\n"
            "        done\n"
            "        compopt -o nospace 2>/dev/null\n"
            "        return\n"
            "    fi\n"
            "    if [[ $cur == -* ]] && (( ! type )); then\n"
            "        for o in $options; do\n"
            "            [[ $o == \"$cur\"* ]] && COMPREPLY+=(\"$o\")\n"
            "        done\n"
            "        return\n"
            "    fi\n"
            "    (( type )) && return\n"
            "    # Request names are read in either case.\n"
            "    for o in $types; do\n"
            "        [[ $o == \"${cur^^}\"* ]] && COMPREPLY+=(\"$o\")\n"
            "    done\n"
            "}\n"
            "complete -F _keshook keshook\n",
            types.c_str(), conditions.c_str(), options.c_str(), fileValues.c_str(),
            typedValues.c_str(), (fileValues + "|" + typedValues).c_str());
    return ferror(out) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "bash") != 0) {
        fputs("usage: keshook_docgen bash FILE\n", stderr);
        return 2;
    }
    // Mode "w" empties an existing file at once, so its earlier content is lost even when writing
    // fails afterwards.
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "keshook_docgen: cannot write %s\n", argv[2]);
        return 1;
    }
    bool ok = false;
    try {
        ok = write_bash(out);
    } catch (...) {
        ok = false; // out of memory
    }
    // fclose comes first in the test so that the stream is closed even when ok is false, and
    // because its final flush can fail, for instance on a full disk.
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "keshook_docgen: cannot write %s\n", argv[2]);
        // No partly written script stays behind under the target name.
        remove(argv[2]);
        return 1;
    }
    return 0;
}
