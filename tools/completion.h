// tessaro --bash-completion [FILE]: a bash completion script made from the
// tool's own command line, so that it knows every command and option the
// tool has. The build writes it beside the programs
// (share/bash-completion/completions/tessaro) and installs it there.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace tessaro_tool {

// The script for `app` (every subcommand added): subcommands, their
// options, the words of their ACTION arguments, directories for DIR and
// files for host files.
std::string bash_completion(const CLI::App& app);

}  // namespace tessaro_tool
