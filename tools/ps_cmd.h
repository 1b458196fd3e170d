// tessaro ps: the module's run history as a table, or as JSON.
#pragma once

#include <string>

namespace tessaro_tool {

// Prints the run history of the module at `dir`: every program run on it
// and the power-ons and power-offs between them, as a table with headers
// (times in virtual seconds since the power-on), or as a JSON array of
// runs.
void print_runs(const std::string& dir, bool json);

}  // namespace tessaro_tool
