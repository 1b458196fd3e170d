// The simulated process: who it is on the module and how it ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ce.h"

namespace sim::os {

struct ProcessInfo {
    std::string program = "program";  // host program name ("bootstart")
    std::u16string exe_path;          // GetModuleFileNameW; default \Windows\<program>.exe
    std::u16string cmdline;           // WinMain's command line
    bool verbose = false;             // debug output also to standard error
    std::string ui_script;            // --ui FILE or --ui-script FILE ("-": standard input)
    std::string ui_front_end;         // --ui win32|terminal|none; empty: picked at start
    std::string transcript;           // --transcript FILE ("-": standard output); empty:
                                      // standard output, or a file in log/ for a person
                                      // answering at a terminal that also shows it
    double pace = 0;                  // --pace F: virtual time at F times real time; 0: as
                                      // fast as the host can
};

ProcessInfo& process_info();

// Ends the process as the module's kernel would (a restart, ExitProcess).
// Tests replace the ending with a hook that throws ProcessEnded, which only
// the test runner catches.
struct ProcessEnded {
    int code;
};
[[noreturn]] void end_process(int code);
void set_end_process_hook(std::function<void(int)> hook);

// How the program ends, for the module's run history: "restart cold",
// "power cut at bus access N"; unset, it simply exits. Set just before
// end_process.
void set_end_reason(const std::string& reason);
std::string end_reason();
// Called by end_process (after a test's hook, which throws) with the exit
// code, before the process goes: the run history records the end there.
// A service sets it when it is linked in; returns true, so that it can be
// set from a namespace-scope constant.
bool set_end_recorder(void (*recorder)(int code));
void record_end(int code);

// The instance handle WinMain receives; FindResourceW accepts it.
HINSTANCE program_instance();

// Splits a program's host command line: the simulator's own options first
// (--module DIR, --exe CEPATH, --ui FILE|win32|terminal|none, --ui-script
// FILE, --transcript FILE, --pace F, --verbose, --help, --version, -- to end
// them), then the program's command line, its
// words joined by single blanks. Throws std::invalid_argument with a message
// for a bad option: a word beginning with - before the command line that is
// none of these (the program's own switches begin with /; after -- anything
// goes).
struct ProgramArgs {
    std::string module;  // empty: TESSARO_MODULE, else ./module
    ProcessInfo info;
    bool help = false;     // --help: the wrapper prints its usage, runs nothing
    bool version = false;  // --version: likewise, the version
};
std::string program_usage(const std::string& program);
ProgramArgs parse_program_args(const std::string& program, const std::vector<std::string>& args);

// The host entry of every program (program_main.cpp): attaches the module
// and calls WinMain.
int program_main(int argc, char** argv);

}  // namespace sim::os
