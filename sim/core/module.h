// A simulated module: a directory that holds everything the module keeps.
//
//   module.toml          the profile (profile.h)
//   registry.reg         the live registry (REGEDIT4 text)
//   registry-flash.reg   the registry copy in flash, restored at power-on
//   registry-rom.reg     the image's default registry, used when flash holds
//                        no copy (optional)
//   fs/                  the root "\" of the module's file system
//   run/                 what a power-on clears: shared hardware state, the
//                        virtual clock, named shared memory, mutex lock files,
//                        programs/ (a pid file per program running on it)
//   log/debug.log        the kernel debug output, exactly as written
//   log/processes.log    one line per started process and per restart
//   log/console.log      standard output and error of started programs
//   log/trace.log        bus accesses no device decoded (once per address),
//                        register windows mapped without PAGE_NOCACHE,
//                        queue messages dropped as too large
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "profile.h"

namespace sim {

class Module {
public:
    // Lays out a new module: its folders, profile and logs. Refuses an
    // existing directory that is not empty unless `force` is set (then the old
    // contents are replaced). The files that hold device contents (a flash
    // image) are the device models' own: devices::create_module makes both.
    static void create(const std::filesystem::path& dir, const ModuleSpec& desc, bool force);
    // Opens an existing module; throws ModuleError if it is missing or corrupt.
    explicit Module(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fs_root() const { return dir_ / "fs"; }
    std::filesystem::path run_dir() const;  // created on first use
    std::filesystem::path log_dir() const { return dir_ / "log"; }
    std::filesystem::path profile_file() const { return dir_ / "module.toml"; }
    std::filesystem::path registry_file() const { return dir_ / "registry.reg"; }
    std::filesystem::path registry_flash_file() const { return dir_ / "registry-flash.reg"; }
    std::filesystem::path registry_rom_file() const { return dir_ / "registry-rom.reg"; }

    // A fresh read of the profile (another process may have changed it).
    Profile profile() const;
    // Read, change and write back the profile under the module's lock; the
    // file is replaced atomically, so readers see the old or the new one.
    void update_profile(const std::function<void(Profile&)>& change) const;

    // Appends to a log under log/ in one write.
    void append_log(std::string_view name, std::string_view text) const;
    // A line of log/processes.log, stamped with the virtual time.
    void record_process(std::string_view what) const;

    // Power-on: clears run/ and restores the registry from its copy in flash
    // (a copy that cannot be read is not restored: the registry stays as it
    // is, and log/trace.log says why).
    void power_on() const;

private:
    std::filesystem::path dir_;
};

// The module this process runs on. Programs attach at start (--module DIR,
// else TESSARO_MODULE, else ./module); tests attach a temporary one.
Module& module();
bool module_attached();
void attach_module(const std::filesystem::path& dir);
// Detaches and drops every per-process state of the simulated OS (handles,
// faults, mappings, caches), as if the process had ended.
void detach_module();

// Checks a registry copy's text before a power-on restores it: "" when the
// text can be read, else why not. The registry service sets it when it is
// linked in (this layer knows no registry format); without it a copy is
// restored unread.
using RegistryCopyCheck = std::string (*)(std::string_view text);
// Returns true, so a service can set it from a namespace-scope constant.
bool set_registry_copy_check(RegistryCopyCheck check);

// Replaces a file's contents atomically (write to a temporary, rename).
void write_file_atomic(const std::filesystem::path& file, std::string_view data);
std::string read_file(const std::filesystem::path& file);

}  // namespace sim
