// tessaro bin show|make: Windows CE BIN image files, checked and made on the
// host.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace tessaro_tool {

// Adds the "bin" subcommand; when chosen it sets `action`, which returns the
// exit status or throws std::exception for a one-line error.
void add_bin_command(CLI::App& app, std::function<int()>& action);

}  // namespace tessaro_tool
