#include "module.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "flock_posix.h"
#include "host_file.h"
#include "process_state.h"
#include "vclock.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

std::unique_ptr<Module> current;
std::mutex current_lock;
RegistryCopyCheck registry_copy_check = nullptr;

}  // namespace

bool set_registry_copy_check(RegistryCopyCheck check) {
    registry_copy_check = check;
    return true;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ModuleError("cannot read " + file.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file_atomic(const fs::path& file, std::string_view data) {
    fs::path tmp = file;
    tmp += ".tmp" + std::to_string(os::host_process_id());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw ModuleError("cannot write " + file.string());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw ModuleError("cannot write " + file.string());
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw ModuleError("cannot write " + file.string());
    }
}

void Module::create(const fs::path& dir, const ModuleSpec& desc, bool force) {
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec))
            throw ModuleError(dir.string() + " exists and is not a directory");
        bool empty = fs::is_empty(dir, ec);
        bool is_module = fs::exists(dir / "module.toml", ec);
        if (!empty && !force)
            throw ModuleError(dir.string() + " is not empty; --force replaces a module");
        // --force replaces a module, never an unrelated directory.
        if (!empty && !is_module)
            throw ModuleError(dir.string() + " is not a module; refusing to replace it");
        if (!empty) {
            for (auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path(), ec);
        }
    }
    fs::create_directories(dir / "fs" / "Windows", ec);
    fs::create_directories(dir / "log", ec);
    fs::create_directories(dir / "run", ec);
    if (ec) throw ModuleError("cannot create " + dir.string() + ": " + ec.message());
    Profile profile = Profile::defaults(desc);
    write_file_atomic(dir / "module.toml", profile.dump());
    std::ofstream(dir / "log" / "debug.log", std::ios::app);
    std::ofstream(dir / "log" / "processes.log", std::ios::app);
    // The image's time synchroniser: the platform's starts of it run the
    // real program.
    write_file_atomic(dir / "fs" / "Windows" / "clockmate.exe", "#!tessaro clockmate\n");
}

Module::Module(fs::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) throw ModuleError("no module at " + dir_.string());
    if (!fs::exists(profile_file(), ec))
        throw ModuleError(dir_.string() + " is not a module (no module.toml)");
    if (!fs::is_directory(fs_root(), ec))
        throw ModuleError(dir_.string() + " is a corrupt module (no fs/)");
    // run/ is made when first needed; something else in its place could
    // hold none of the module's shared state.
    fs::path run = dir_ / "run";
    if (fs::exists(fs::symlink_status(run, ec)) && !fs::is_directory(run, ec))
        throw ModuleError(dir_.string() + " is a corrupt module (" + run.string() +
                          " is not a folder)");
    profile();  // validates
}

fs::path Module::run_dir() const {
    fs::path run = dir_ / "run";
    std::error_code ec;
    fs::create_directories(run, ec);
    return run;
}

Profile Module::profile() const {
    std::string text;
    try {
        text = read_file(profile_file());
    } catch (const ModuleError&) {
        throw ModuleError(dir_.string() + " is not a module (cannot read module.toml)");
    }
    return Profile::parse(text, profile_file().string());
}

void Module::update_profile(const std::function<void(Profile&)>& change) const {
    os::host::Lock guard(dir_ / "module.lock");
    Profile p = profile();
    change(p);
    write_file_atomic(profile_file(), p.dump());
}

void Module::append_log(std::string_view name, std::string_view text) const {
    fs::path file = log_dir() / name;
    if (os::host::append_file(file, text) == ENOENT) {
        std::error_code ec;
        fs::create_directories(log_dir(), ec);
        os::host::append_file(file, text);
    }
}

void Module::record_process(std::string_view what) const {
    uint64_t ns = os::vclock_now_ns();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%llu.%06llu ",
                  static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>((ns / 1000ull) % 1000000ull));
    append_log("processes.log", std::string(stamp) + std::string(what) + "\n");
}

void Module::power_on() const {
    std::error_code ec;
    fs::path run = dir_ / "run";
    if (fs::exists(run, ec))
        for (auto& entry : fs::directory_iterator(run, ec)) fs::remove_all(entry.path(), ec);
    fs::create_directories(run, ec);
    if (fs::exists(registry_flash_file(), ec)) {
        // As the module's kernel does with a bad copy in flash: it is not
        // restored, and the module starts with the registry it has.
        std::string why;
        try {
            std::string text = read_file(registry_flash_file());
            if (registry_copy_check) why = registry_copy_check(text);
        } catch (const ModuleError& e) {
            why = e.what();
        }
        if (why.empty())
            os::host::copy_file_over(registry_flash_file(), registry_file());
        else
            append_log("trace.log", "power-on: " + registry_flash_file().filename().string() +
                                        " not restored, the registry stays as it was: " + why +
                                        "\n");
    } else if (fs::exists(registry_rom_file(), ec)) {
        // No copy saved in flash: the image's default registry.
        os::host::copy_file_over(registry_rom_file(), registry_file());
    } else {
        fs::remove(registry_file(), ec);
    }
}

Module& module() {
    std::lock_guard<std::mutex> guard(current_lock);
    if (!current) throw ModuleError("no module attached");
    return *current;
}

bool module_attached() {
    std::lock_guard<std::mutex> guard(current_lock);
    return current != nullptr;
}

void attach_module(const fs::path& dir) {
    auto m = std::make_unique<Module>(fs::absolute(dir));
    if (module_attached()) detach_module();
    std::lock_guard<std::mutex> guard(current_lock);
    current = std::move(m);
}

void detach_module() {
    os::reset_process_state();
    std::lock_guard<std::mutex> guard(current_lock);
    current.reset();
}

}  // namespace sim
