// The module tool's start-up commands: `mount`, `unmount`, `shift`, and the
// options of `boot` that set up what bootstart finds at power-on.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace tessaro_tool {

struct BootOptions {
    std::vector<std::string> mounts;  // volumes mounted before bootstart starts
    bool shift = false;               // Shift held from power-on
    bool until_idle = false;          // wait for bootstart; end its wait once idle
};

// Registers `mount`, `unmount` and `shift`; their callbacks set `action`
// and use `dir`, as main's other commands do.
void add_startup_commands(CLI::App& app, std::string& dir, std::function<int()>& action);
// Adds --mount, --shift and --until-idle to `boot`.
void add_boot_options(CLI::App* boot, BootOptions& opt);

// Before power-on: throws std::runtime_error naming what is wrong with the
// options, with nothing changed. Attaches and detaches the module.
void boot_check(const std::string& dir, const BootOptions& opt);
// After power-on (module attached), before bootstart starts.
void boot_prepare(const BootOptions& opt);
// After bootstart started (`end_fd` watches it, -1 when nothing started):
// with --until-idle, waits for its end and clears the module's idle flag.
void boot_finish(const BootOptions& opt, int end_fd);

}  // namespace tessaro_tool
