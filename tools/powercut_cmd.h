// tessaro powercut: runs a program on a module with the power cut at chosen
// bus accesses and checks after each cut what a user relies on.
#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessaro_tool {

// Adds the "powercut" subcommand; `program_words` is the program and its
// command line (everything after "--", taken off the line before parsing).
// Runs a program of the module (its host executable `exe`) on the module in
// `dir` with these words as its command line, its output appended to the
// module's log/console.log; then ends what it started. Its exit status, or
// 128 + the signal that ended it.
int run_on_module(const std::filesystem::path& exe, const std::filesystem::path& dir,
                  const std::vector<std::string>& words);

void add_powercut_command(CLI::App& app, std::function<int()>& action,
                          std::vector<std::string>& program_words);

}  // namespace tessaro_tool
