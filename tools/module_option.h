// The module a command works on when its DIR is left out: `--module DIR`
// on the tool's command line, else $TESSARO_MODULE, as the programs take it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace tessaro_tool {

// Takes `--module DIR` (or `--module=DIR`) out of the tool's arguments
// `args` (the command first, then its words) and, when the command takes a
// DIR and none is given, puts that module's directory (or $TESSARO_MODULE's)
// where DIR belongs. An explicit DIR wins. Returns "" or the one line that
// says what is wrong (an empty --module).
std::string apply_module_default(std::vector<std::string>& args, CLI::App& app);

// The hint for an error that names a missing DIR.
const char* module_hint();

}  // namespace tessaro_tool
