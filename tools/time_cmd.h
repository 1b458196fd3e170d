// tessaro time and tessaro rtc: the module's system time and its real-time
// clock chip.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace tessaro_tool {

// Adds the "time" and "rtc" subcommands; the one chosen sets `action`, which
// returns the exit status or throws std::exception for a one-line error.
void add_time_commands(CLI::App& app, std::function<int()>& action);

}  // namespace tessaro_tool
