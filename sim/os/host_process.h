// Host processes for the module's programs: the folder the programs live in,
// starting one detached, and watching for its end. POSIX only; a Win32 build
// of the simulator swaps this file's implementation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::os::host {

// The folder of the programs built beside the simulator: $TESSARO_BIN_DIR if
// set, else the folder of this process's own executable (the build puts the
// programs, the tool and the tests in one bin/ folder).
std::filesystem::path program_dir();

// A program name is [a-z0-9_-]+. The module tool ("tessaro") and the test
// executables ("test_*") live in the same folder but are never programs of
// the module: starting them there would be a mistake (or a test that starts
// itself over and over).
bool is_program_name(std::string_view name);
// The executable of a program in program_dir(), if there is one.
std::optional<std::filesystem::path> find_program(std::string_view name);
// Every program in program_dir(), sorted.
std::vector<std::string> program_names();

struct Child {
    int error = 0;  // 0, or the errno that kept the program from starting
    int pid = -1;
    int end_fd = -1;  // readable (end of file) once the program has ended
};

// Starts `exe` with `args` (argv[1]...) in a new session, detached: the
// caller never has to reap it and it outlives the caller. It gets no
// descriptor of the caller but standard input from /dev/null and standard
// output and error appended to `console` (created if missing).
// `before_exec` runs in the caller, with the program's pid, once the
// program's process exists and before it runs anything; if it throws, the
// program never runs and the exception goes on to the caller.
Child start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::filesystem::path& console,
                     const std::function<void(int pid)>& before_exec = {});

// Ends (SIGKILL) each still running program whose pid names a file in
// `folder` and that runs on module `module_dir` (checked on its command line,
// so a reused pid of another process is left alone); the files go too.
// Returns how many were ended.
int end_programs(const std::filesystem::path& folder, const std::filesystem::path& module_dir);

// A program running on the host, found by looking at every process rather
// than at a module's list of the programs it started: one started from the
// host by hand, or one whose module lost its list (run/ cleared or deleted).
struct HostProgram {
    int pid = -1;
    std::string name;              // the executable's file name
    std::filesystem::path exe;     // its path (the file may have been rebuilt since)
    std::filesystem::path module;  // the module it runs on, absolute, as it named it
};
// The processes of this user whose executable is a program (a program name,
// in a folder that also holds the module tool "tessaro": the programs built
// beside it), with the module each runs on, taken as the program takes it:
// --module DIR (from its working folder), else its $TESSARO_MODULE, else
// ./module. This process and its ancestors are never listed.
std::vector<HostProgram> host_programs();
// Ends (SIGKILL) the programs of host_programs() that run on `module_dir`
// and returns them.
std::vector<HostProgram> end_module_programs(const std::filesystem::path& module_dir);

// Waits for a child's end: true once it has ended, false when `timeout_ms`
// (-1: no limit) ran out first.
bool wait_end(int end_fd, int timeout_ms);
void close_end(int end_fd);

}  // namespace sim::os::host
