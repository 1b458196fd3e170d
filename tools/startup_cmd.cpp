// tessaro mount / unmount / shift, and what `boot` sets up before bootstart.
//
// A volume is a folder of the module's file system that the module announces
// as a mounted card (devnotify.h): `mount` creates the folder when it is
// missing and announces its arrival to the running bootstart, `unmount`
// announces its removal and leaves the folder as it is. `boot --mount`
// mounts before bootstart starts, so bootstart finds the volume among those
// already mounted.
#include "startup_cmd.h"

#include <filesystem>
#include <stdexcept>

#include "core/module.h"
#include "core/wstr.h"
#include "os/devnotify.h"
#include "os/host_process.h"
#include "os/paths.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A module folder named on the command line is UTF-8 text (the module's
// names are UTF-16; bad bytes would become U+FFFD).
void check_text(const std::string& folder) {
    if (!sim::is_utf8(folder))
        fail(quoted(sim::escaped_bytes(folder)) + " is not a valid module path (not UTF-8 text)");
}

// The message of a volume error, for the folder as the user wrote it.
[[noreturn]] void fail_volume(const std::string& folder, DWORD error) {
    std::string p = quoted(folder);
    switch (error) {
    case ERROR_BAD_PATHNAME:
        fail(p + " is a network path; a volume is a folder of the module's file system");
    case ERROR_ACCESS_DENIED: fail(p + " leaves the module's file system (\"..\" or a link)");
    case ERROR_INVALID_NAME: fail(p + " is not a valid module path (bad name)");
    case ERROR_PATH_NOT_FOUND:
        if (folder.empty()) fail("an empty module path names no folder");
        fail("no such folder on the module for " + p + " (its parent must exist)");
    case ERROR_DIRECTORY: fail(p + " is a file on the module, not a folder");
    case ERROR_ALREADY_EXISTS: fail(p + " is mounted already");
    case ERROR_FILE_NOT_FOUND: fail(p + " is not mounted");
    default: fail(p + ": error " + std::to_string(error));
    }
}

// A folder that can become a volume (the module is attached): checks what
// volume_mount would refuse, apart from a volume mounted already.
void check_volume(const std::string& folder) {
    check_text(folder);
    std::u16string wide = sim::from_utf8(folder);
    if (wide.size() >= 2 && wide[0] == u'\\' && wide[1] == u'\\')
        fail_volume(folder, ERROR_BAD_PATHNAME);
    sim::os::ResolvedPath r = sim::os::resolve_path(wide);
    if (r.error) fail_volume(folder, r.error);
    std::error_code ec;
    if (r.exists && fs::equivalent(r.host, sim::module().fs_root(), ec))
        fail(quoted(folder) + " is the root folder; a volume is a folder below it");
    if (r.exists && !fs::is_directory(r.host, ec)) fail_volume(folder, ERROR_DIRECTORY);
}

void cmd_mount(const std::string& dir, const std::string& folder) {
    sim::attach_module(dir);
    check_volume(folder);
    sim::os::VolumeResult r = sim::os::volume_mount(sim::from_utf8(folder));
    if (r.error) fail_volume(folder, r.error);
}

void cmd_unmount(const std::string& dir, const std::string& folder) {
    sim::attach_module(dir);
    check_text(folder);
    sim::os::VolumeResult r = sim::os::volume_unmount(sim::from_utf8(folder));
    if (r.error) fail_volume(folder, r.error);
}

void cmd_shift(const std::string& dir, const std::string& state) {
    std::string value;
    if (state == "down")
        value = "held";
    else if (state == "up")
        value = "up";
    else
        fail("bad key state " + quoted(state) + ": expected down or up");
    sim::Module m(dir);
    m.update_profile([&](sim::Profile& p) { p.set("shift", value); });
}

}  // namespace

void add_startup_commands(CLI::App& app, std::string& dir, std::function<int()>& action) {
    static std::string folder, state;

    auto* mount = app.add_subcommand(
        "mount", "Mount a folder of the module as a volume (created if missing) and announce it");
    mount->add_option("DIR", dir, "module directory")->required();
    mount->add_option("CEFOLDER", folder, "module folder, e.g. \"\\Storage Card\"")->required();
    mount->callback([&] { action = [&] { return cmd_mount(dir, folder), 0; }; });

    auto* unmount = app.add_subcommand(
        "unmount", "Announce the removal of a mounted volume (its folder stays)");
    unmount->add_option("DIR", dir, "module directory")->required();
    unmount->add_option("CEFOLDER", folder, "a mounted volume")->required();
    unmount->callback([&] { action = [&] { return cmd_unmount(dir, folder), 0; }; });

    auto* shift = app.add_subcommand("shift", "Hold the module's Shift key down or let it up");
    shift->add_option("DIR", dir, "module directory")->required();
    shift->add_option("STATE", state, "down or up")->required();
    shift->callback([&] { action = [&] { return cmd_shift(dir, state), 0; }; });
}

void add_boot_options(CLI::App* boot, BootOptions& opt) {
    boot->add_option("--mount", opt.mounts,
                     "mount this module folder before bootstart starts (repeatable)")
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
    boot->add_flag("--shift", opt.shift,
                   "hold Shift from power-on (else the key stays as `tessaro shift` left it)");
    boot->add_flag("--until-idle", opt.until_idle,
                   "wait for bootstart; the module ends its notification wait once every "
                   "announcement has been handled");
}

void boot_check(const std::string& dir, const BootOptions& opt) {
    sim::attach_module(dir);
    try {
        std::vector<std::u16string> seen;
        for (auto& folder : opt.mounts) {
            check_volume(folder);
            sim::os::ResolvedPath r = sim::os::resolve_path(sim::from_utf8(folder));
            std::u16string key = sim::from_utf8(r.host.string());
            for (auto& s : seen)
                if (sim::equal_nocase(s, key)) fail(quoted(folder) + " is named twice");
            seen.push_back(key);
        }
    } catch (...) {
        sim::detach_module();
        throw;
    }
    sim::detach_module();
}

void boot_prepare(const BootOptions& opt) {
    if (opt.shift) sim::module().update_profile([](sim::Profile& p) { p.set("shift", "held"); });
    for (auto& folder : opt.mounts) {
        sim::os::VolumeResult r = sim::os::volume_mount(sim::from_utf8(folder));
        if (r.error) fail_volume(folder, r.error);
    }
    if (opt.until_idle) sim::os::set_end_idle_waits(true);
}

void boot_finish(const BootOptions& opt, int end_fd) {
    if (!opt.until_idle) return;
    if (end_fd >= 0) sim::os::host::wait_end(end_fd, -1);
    // Later programs' waits are their own again.
    sim::os::set_end_idle_waits(false);
}

}  // namespace tessaro_tool
