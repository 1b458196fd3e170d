// Shared by the module tool's commands: what every option's value must be.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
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

// A count with its noun, singular for one: counted(1, "byte") is "1 byte",
// counted(3, "entry", "entries") "3 entries".
inline std::string counted(uint64_t n, const std::string& one, const std::string& many = "") {
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

}  // namespace tessaro_tool
