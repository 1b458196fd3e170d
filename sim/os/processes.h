// Starting the module's programs: the host side of CreateProcessW, also used
// by the module tool's power-on to start what the module starts.
//
// A module file whose first line is "#!tessaro PROGRAM" stands for PROGRAM,
// one of the host executables in the program folder (host_process.h); it runs
// on the same module, detached, as
//     PROGRAM --module <module dir> --exe <the file's module path> -- <command line>
// Any other existing file is only recorded as started.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ce.h"
#include "host_process.h"

namespace sim::os {

// The line of log/processes.log for a started image: its path in double
// quotes, then a blank and the command line in double quotes when one was
// given ("\Windows\clockmate.exe" "AppRunAfterTimeChange"), even an empty
// one ("\x.exe" ""): no command line at all is not the same as an empty one.
std::string process_record(std::u16string_view image, std::optional<std::u16string_view> cmdline);

// Records `image` in the attached module's process list and starts program
// `name` for it. 0 on success (`child` then holds the running program, its
// end descriptor to be closed with host::close_end), else the OS error:
// ERROR_BAD_EXE_FORMAT when no such program is built, ERROR_OUTOFMEMORY when
// the host could not start it.
DWORD start_module_program(std::string_view name, std::u16string_view image,
                           std::optional<std::u16string_view> cmdline, host::Child& child);

// The folder of run/ where each started program leaves a file named after
// its pid: a power-on ends what still runs (host::end_programs).
std::filesystem::path running_programs_dir();

}  // namespace sim::os
