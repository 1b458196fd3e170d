// tessaro powercut: runs a program on a module with the power cut at chosen
// bus accesses and checks after each cut what a user relies on.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace tessaro_tool {

// Adds the "powercut" subcommand; `program_words` is the program and its
// command line (everything after "--", taken off the line before parsing).
void add_powercut_command(CLI::App& app, std::function<int()>& action,
                          std::vector<std::string>& program_words);

}  // namespace tessaro_tool
