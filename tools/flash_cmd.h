// tessaro flash DIR info|read|load|erase: the NOR flash image as a bench
// programmer sees it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace tessaro_tool {

// Adds the "flash" subcommand; when chosen it sets `action`, which returns
// the exit status or throws std::exception for a one-line error.
void add_flash_command(CLI::App& app, std::function<int()>& action);

}  // namespace tessaro_tool
