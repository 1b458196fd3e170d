// `--module DIR` and $TESSARO_MODULE for the tool's commands.
//
// Every command that works on a module takes its directory DIR as its first
// word. With a default module given, DIR may be left out; whether the first
// word is DIR is told by what follows it:
//   - commands with a fixed number of further words (info, get KEY, put
//     HOSTFILE CEPATH, ...): DIR is there when there is one word more;
//   - the others (flash, tester, time, rtc, set, ls, reg, run, and any
//     command not listed here): DIR is there when the first word names an
//     existing directory of the host, as no action, key or module path does.
// The words are read as the command's parser reads them: an option takes
// as many following words as it expects values.
#include "module_option.h"

#include <cstdlib>
#include <filesystem>
#include <map>

namespace tessaro_tool {

namespace {

// Commands whose words after DIR are a fixed number of positionals.
const std::map<std::string, size_t>& fixed_words() {
    static const std::map<std::string, size_t> words = {
        {"init", 0},  {"info", 0},    {"get", 1},   {"put", 2},      {"mkdir", 1},
        {"cat", 1},   {"log", 0},     {"ps", 0},    {"halt", 0},     {"boot", 0},
        {"mount", 1}, {"unmount", 1}, {"shift", 1}, {"powercut", 0},
    };
    return words;
}

bool takes_dir(CLI::App* sub) {
    for (const CLI::Option* o : sub->get_options())
        if (o->get_name() == "DIR" && o->get_positional()) return true;
    return false;
}

}  // namespace

const char* module_hint() { return " (or give --module DIR, or set TESSARO_MODULE)"; }

std::string apply_module_default(std::vector<std::string>& args, CLI::App& app) {
    std::string given;
    bool have = false;
    // Before the command: the tool's own options.
    size_t cmd = 0;
    auto take = [&](size_t i) -> std::string {
        const std::string& a = args[i];
        if (a.rfind("--module=", 0) == 0) {
            given = a.substr(9);
            args.erase(args.begin() + static_cast<long>(i));
        } else {
            if (i + 1 >= args.size()) return "--module needs a module directory DIR";
            given = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i),
                       args.begin() + static_cast<long>(i) + 2);
        }
        have = true;
        return given.empty() ? "--module: an empty value names no module" : "";
    };
    auto is_module_option = [](const std::string& a) {
        return a == "--module" || a.rfind("--module=", 0) == 0;
    };
    while (cmd < args.size() && args[cmd].rfind("-", 0) == 0) {
        if (is_module_option(args[cmd])) {
            std::string err = take(cmd);
            if (!err.empty()) return err;
        } else {
            ++cmd;
        }
    }
    if (cmd >= args.size()) return "";
    CLI::App* sub = nullptr;
    for (CLI::App* s : app.get_subcommands({}))
        if (s->get_name() == args[cmd]) sub = s;
    if (!sub || !takes_dir(sub)) return "";

    // The command's words: options and their values, and the positionals.
    std::vector<size_t> positionals;
    const bool run = sub->get_name() == "run";
    size_t i = cmd + 1;
    while (i < args.size()) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (is_module_option(a)) {
            std::string err = take(i);
            if (!err.empty()) return err;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            ++i;
            if (a.find('=') != std::string::npos) continue;
            const CLI::Option* o = sub->get_option_no_throw(a);
            int values = o ? o->get_items_expected_max() : 0;
            for (int v = 0; v < values && i < args.size(); ++v) {
                // A vector option ends at the next option; a one-value option
                // takes the next word whatever it is.
                if (v > 0 && args[i].rfind("-", 0) == 0) break;
                if (values > 1 && args[i].rfind("-", 0) == 0) break;
                ++i;
            }
            continue;
        }
        positionals.push_back(i);
        ++i;
        // run: the words after PROGRAM are the program's own.
        if (run && positionals.size() == 2) break;
    }

    if (!have) {
        const char* env = std::getenv("TESSARO_MODULE");
        if (env && *env) given = env;
    }
    if (given.empty()) return "";

    bool dir_given;
    auto fixed = fixed_words().find(sub->get_name());
    if (fixed != fixed_words().end()) {
        dir_given = positionals.size() > fixed->second;
    } else {
        std::error_code ec;
        dir_given = !positionals.empty() && std::filesystem::is_directory(args[positionals[0]], ec);
    }
    if (dir_given) return "";
    size_t at = positionals.empty() ? i : positionals[0];
    args.insert(args.begin() + static_cast<long>(at), given);
    return "";
}

}  // namespace tessaro_tool
