// tessaro campaign: Flashwright updates of one image, again and again, on a
// NAND module whose blocks fail at random and wear out early, until the
// spare reserve is used up; each update checked.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace tessaro_tool {

void add_campaign_command(CLI::App& app, std::function<int()>& action);

}  // namespace tessaro_tool
