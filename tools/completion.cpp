// The bash completion script, made by walking the tool's CLI11 commands:
// each command (and each command under bin) gets its options that take a
// value, its flags and the names of its positional arguments in order; the
// names decide what a word completes to.
#include "completion.h"

#include <map>
#include <string>
#include <vector>

#include "core/profile.h"

namespace tessaro_tool {

namespace {

// The words of the arguments whose values are a closed list, by command and
// argument name.
std::string words_of(const std::string& command, const std::string& positional) {
    static const std::map<std::string, std::string> actions = {
        {"flash", "info map bad table read load erase dump crc32 verify"},
        {"reg", "import export"},
        {"time", "get set"},
        {"rtc", "get set fault"},
        {"tester", "pack list"},
    };
    if (positional == "ACTION") {
        auto it = actions.find(command);
        return it == actions.end() ? "" : it->second;
    }
    if (positional == "STATE") return "down up";
    if (command == "rtc" && positional == "VALUE") return "absent stuck none flag";
    if (positional == "PROGRAM") return "bootstart clockmate flashwright";
    if (positional == "KEY" || positional == "KEY=VALUE") {
        std::string keys;
        for (const auto& k : sim::Profile::keys())
            keys += (keys.empty() ? "" : " ") + k + (positional == "KEY" ? "" : "=");
        return keys;
    }
    return "";
}

// What a positional argument completes to: "dir", "file", "none" or
// "words".
std::string kind_of(const std::string& command, const std::string& positional) {
    if (positional == "DIR") return "dir";
    if (!words_of(command, positional).empty()) return "words";
    static const char* const none[] = {"CEPATH", "CEFOLDER", "TIME", "VALUE", "KEY"};
    for (const char* n : none)
        if (positional == n) return "none";
    return "file";
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string joined(const std::vector<std::string>& items, const char* between) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? between : "") + items[i];
    return out;
}

// One case of the script's command switch: the command's options and, in
// order, what each positional argument completes to (kinds) with the words
// of those that are a closed list (words, one list per argument, split by
// "|").
void add_case(std::string& out, const std::string& path, const CLI::App& cmd) {
    std::vector<std::string> valued, flags, dirs, kinds, words;
    for (const CLI::Option* o : cmd.get_options()) {
        std::vector<std::string> names;
        for (const auto& l : o->get_lnames()) names.push_back("--" + l);
        for (const auto& s : o->get_snames()) names.push_back("-" + s);
        if (names.empty()) {
            if (!o->get_positional()) continue;
            std::string name = o->get_name(true);
            kinds.push_back(kind_of(cmd.get_name(), name));
            words.push_back(words_of(cmd.get_name(), name));
            continue;
        }
        for (const auto& n : names) {
            if (o->get_type_size() == 0) {
                flags.push_back(n);
            } else {
                valued.push_back(n);
                if (n == "--module") dirs.push_back(n);
            }
        }
    }
    out += "    " + quote(path) + ")\n";
    out += "        valued=" + quote(joined(valued, " ")) + " flags=" + quote(joined(flags, " ")) +
           " dirs=" + quote(joined(dirs, " ")) + "\n";
    out += "        kinds=" + quote(joined(kinds, " ")) + " words=" + quote(joined(words, "|")) +
           " ;;\n";
}

}  // namespace

std::string bash_completion(const CLI::App& app) {
    std::string commands, nested, cases;
    for (const CLI::App* sub : app.get_subcommands({})) {
        commands += (commands.empty() ? "" : " ") + sub->get_name();
        std::vector<const CLI::App*> subs = sub->get_subcommands({});
        if (subs.empty()) {
            add_case(cases, sub->get_name(), *sub);
            continue;
        }
        std::string names;
        for (const CLI::App* s : subs) {
            names += (names.empty() ? "" : " ") + s->get_name();
            add_case(cases, sub->get_name() + " " + s->get_name(), *s);
        }
        nested += "    " + quote(sub->get_name()) + ") subs=" + quote(names) + " ;;\n";
    }

    std::string s;
    s += "# bash completion for tessaro, made by `tessaro --bash-completion` from the tool's own\n";
    s += "# commands and options. Source it, or install it as\n";
    s += "# share/bash-completion/completions/tessaro.\n\n";
    s += "_tessaro() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    s += "    COMPREPLY=()\n";
    s += "    if [[ $COMP_CWORD -eq 1 ]]; then\n";
    s += "        COMPREPLY=($(compgen -W " + quote(commands + " --help --version") +
         " -- \"$cur\"))\n";
    s += "        return\n";
    s += "    fi\n";
    s += "    local path=${COMP_WORDS[1]} first=2 subs=\n";
    s += "    case $path in\n" + nested + "    esac\n";
    s += "    if [[ -n $subs ]]; then\n";
    s += "        if [[ $COMP_CWORD -eq 2 ]]; then\n";
    s += "            COMPREPLY=($(compgen -W \"$subs --help\" -- \"$cur\"))\n";
    s += "            return\n";
    s += "        fi\n";
    s += "        path=\"$path ${COMP_WORDS[2]}\" first=3\n";
    s += "    fi\n";
    s += "    local valued= flags= dirs= kinds= words=\n";
    s += "    case $path in\n" + cases + "    *) return ;;\n    esac\n";
    // After an option that takes a value: a directory for --module, else a
    // file.
    s += "    if [[ $COMP_CWORD -gt $first && \" $valued \" == *\" $prev \"* ]]; then\n";
    s += "        if [[ \" $dirs \" == *\" $prev \"* ]]; then\n";
    s += "            COMPREPLY=($(compgen -d -- \"$cur\"))\n";
    s += "        else\n";
    s += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "        fi\n";
    s += "        return\n";
    s += "    fi\n";
    s += "    if [[ $cur == -* ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"$valued $flags\" -- \"$cur\"))\n";
    s += "        return\n";
    s += "    fi\n";
    // Which positional argument the word is: the words before it that are
    // neither options nor their values.
    s += "    local i n=0 w\n";
    s += "    for ((i = first; i < COMP_CWORD; i++)); do\n";
    s += "        w=${COMP_WORDS[i]}\n";
    s += "        if [[ $w == -- ]]; then\n";
    s += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "            return\n";
    s += "        fi\n";
    s += "        if [[ \" $valued \" == *\" $w \"* ]]; then\n";
    s += "            ((i++))\n";
    s += "            continue\n";
    s += "        fi\n";
    s += "        [[ $w == -* ]] || ((n++))\n";
    s += "    done\n";
    s += "    local -a kind_list word_list\n";
    s += "    read -r -a kind_list <<< \"$kinds\"\n";
    s += "    IFS='|' read -r -a word_list <<< \"$words\"\n";
    s += "    local kind=file\n";
    s += "    if ((n < ${#kind_list[@]})); then\n";
    s += "        kind=${kind_list[n]}\n";
    s += "    elif ((${#kind_list[@]} > 0)); then\n";
    s += "        kind=${kind_list[${#kind_list[@]}-1]}\n";
    s += "        n=$((${#kind_list[@]} - 1))\n";
    s += "        [[ $kind == dir || $kind == words ]] && kind=file\n";
    s += "    fi\n";
    s += "    case $kind in\n";
    s += "    dir) COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n";
    s += "    file) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
    s += "    words)\n";
    s += "        COMPREPLY=($(compgen -W \"${word_list[n]}\" -- \"$cur\"))\n";
    s += "        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n";
    s += "        ;;\n";
    s += "    esac\n";
    s += "}\n";
    s += "complete -o filenames -F _tessaro tessaro\n";
    return s;
}

}  // namespace tessaro_tool
