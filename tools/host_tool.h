// The tool's few host-specific calls: running a program to its end and a
// file's size on disk. POSIX in host_tool_posix.cpp, Win32 in
// host_tool_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessaro_tool {

// Runs `args` (the executable first) to its end with this process's
// environment, less the variables named in `env` and with those given a
// value set to it; standard input from the null device, standard output and
// error appended to `console` (made if missing). Returns the exit status
// (128 + the signal for a program killed by one), or throws
// std::runtime_error when it could not be started.
int run_to_end(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::filesystem::path& console);

// Runs `args` (the executable first) in the foreground in place of this
// process, with its standard streams and environment: on POSIX it replaces
// the process (execv); on Windows it runs to its end and this process exits
// with its exit code. Returns only when it could not be started: the errno.
int exec_program(const std::vector<std::string>& args);

// The bytes a file takes on disk (less than its size for a sparse file), or
// 0 when it cannot be asked.
uint64_t disk_bytes(const std::filesystem::path& file);

// Where a sparse file holds data, as [start, end) runs in order; the rest
// are holes that read as zeros. `known` false (and no runs) where the host
// cannot say: then any part of the file may hold data.
std::vector<std::pair<uint64_t, uint64_t>> data_runs(const std::filesystem::path& file,
                                                     bool& known);

}  // namespace tessaro_tool
