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
// What the module's kernel starts at power-on (module attached, after
// boot_prepare): the programs HKEY_LOCAL_MACHINE\init lists, LaunchNN in
// the order of NN, each after the launches its DependNN names have started;
// a module without that key starts bootstart alone. With --until-idle,
// waits for the end of everything started and clears the module's idle
// flag. Returns the number of launches that could not be started (each
// named on standard error); the others run all the same.
int boot_launch(const BootOptions& opt);

}  // namespace tessaro_tool
