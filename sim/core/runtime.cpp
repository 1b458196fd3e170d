#include "runtime.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "module.h"
#include "vclock.h"
#include "wstr.h"

namespace sim::os {

namespace {

std::function<void(int)> end_hook;
void (*end_recorder)(int) = nullptr;
std::mutex end_reason_lock;
std::string end_reason_text;

}  // namespace

void set_end_reason(const std::string& reason) {
    std::lock_guard<std::mutex> guard(end_reason_lock);
    end_reason_text = reason;
}

std::string end_reason() {
    std::lock_guard<std::mutex> guard(end_reason_lock);
    return end_reason_text;
}

bool set_end_recorder(void (*recorder)(int)) {
    end_recorder = recorder;
    return true;
}

void record_end(int code) {
    if (end_recorder) end_recorder(code);
}

ProcessInfo& process_info() {
    static ProcessInfo info;
    return info;
}

void end_process(int code) {
    if (end_hook) end_hook(code);
    record_end(code);
    vclock_program_ended();
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may still run (an update worker restarting the module):
    // end at once, without running destructors under their feet.
    ::_exit(code);
}

void set_end_process_hook(std::function<void(int)> hook) { end_hook = std::move(hook); }

HINSTANCE program_instance() {
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000));
}

std::string program_usage(const std::string& program) {
    return "usage: " + program +
           " [--module DIR] [--exe CEPATH] [--ui FILE|win32|terminal|none] [--ui-script FILE]"
           " [--transcript FILE] [--pace F] [--verbose]"
           " [--help] [--version] [--] [COMMAND LINE...]";
}

ProgramArgs parse_program_args(const std::string& program, const std::vector<std::string>& args) {
    ProgramArgs out;
    out.info.program = program;
    size_t i = 0;
    auto value = [&](const std::string& opt) -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(opt + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--module") {
            out.module = value(a);
        } else if (a.rfind("--module=", 0) == 0) {
            out.module = a.substr(9);
        } else if (a == "--exe") {
            std::string exe = value(a);
            if (!is_utf8(exe))
                throw std::invalid_argument("--exe \"" + escaped_bytes(exe) +
                                            "\" is not a valid module path (not UTF-8 text)");
            out.info.exe_path = from_utf8(exe);
        } else if (a == "--ui") {
            // A front end by its name, else the script of that name.
            std::string v = value(a);
            if (v == "win32" || v == "terminal" || v == "none")
                out.info.ui_front_end = v;
            else
                out.info.ui_script = v;
        } else if (a == "--ui-script") {
            out.info.ui_script = value(a);
        } else if (a == "--transcript") {
            out.info.transcript = value(a);
        } else if (a == "--pace" || a.rfind("--pace=", 0) == 0) {
            std::string f = a == "--pace" ? value(a) : a.substr(7);
            try {
                out.info.pace = parse_pace(f);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument("--pace " + std::string(e.what()));
            }
        } else if (a == "--verbose") {
            out.info.verbose = true;
        } else if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A misspelt option would otherwise start the program's command
            // line and run it on the wrong module.
            throw std::invalid_argument("unknown option " + a + "; " + program_usage(program));
        } else {
            break;
        }
    }
    std::string line;
    for (; i < args.size(); ++i) line += (line.empty() ? "" : " ") + args[i];
    out.info.cmdline = from_utf8(line);
    if (out.info.exe_path.empty()) out.info.exe_path = from_utf8("\\Windows\\" + program + ".exe");
    if (out.info.exe_path[0] != u'\\')
        throw std::invalid_argument("--exe needs a module path beginning with \\");
    return out;
}

}  // namespace sim::os
