// tessaro tester DIR pack|list: the tester area of the NOR flash, where a
// delivery of files waits for bootstart to extract it at the next start.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace tessaro_tool {

// Adds the "tester" subcommand; when chosen it sets `action`, which returns
// the exit status or throws std::exception for a one-line error.
void add_tester_command(CLI::App& app, std::function<int()>& action);

}  // namespace tessaro_tool
