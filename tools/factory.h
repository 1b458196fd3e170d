// tessaro init DIR --factory: a module as it leaves the factory.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/profile.h"

namespace tessaro_tool {

struct FactoryOptions {
    bool factory = false;
    std::string boot_at;       // "0" (default) or "0x8000"
    bool banner = false;       // the ethernet bootloader banner, no version marker
    std::string config_at;     // "0x40000" (default) or "0x88000"
    std::string boot_version;  // MAJOR.MINOR, default 1.2
    std::string boot_build;    // beta build number, default 0 (a release)
    std::string boot_built;    // YYYY-MM-DD [hh:mm[:ss]], default 2006-03-14 09:30:00
};

// Adds --factory and its variant options to `init`.
void add_factory_options(CLI::App* init, FactoryOptions& opt);

// Checks the options against the module to be made, before anything is
// created; throws std::runtime_error naming what is wrong.
void factory_check(const sim::ModuleSpec& desc, const FactoryOptions& opt);

// Lays out flash, registry, files and profile of the new module at `dir`.
void factory_layout(const std::filesystem::path& dir, const FactoryOptions& opt);

}  // namespace tessaro_tool
