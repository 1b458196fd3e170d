// Shared by the module tool's commands: what every option's value must be.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace tessaro_tool {

// An option given an empty value ("--cpu ''") names nothing: it is refused
// rather than taken for the option's default.
inline const CLI::Validator& non_empty() {
    static const CLI::Validator check(
        [](std::string& value) {
            return value.empty() ? std::string("an empty value names nothing") : std::string();
        },
        "");
    return check;
}

}  // namespace tessaro_tool
