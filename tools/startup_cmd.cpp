// tessaro mount / unmount / shift, and what `boot` sets up before bootstart.
//
// A volume is a folder of the module's file system that the module announces
// as a mounted card (devnotify.h): `mount` puts back the card taken out
// under that name, or creates the folder when it is missing, and announces
// its arrival to the running bootstart; `unmount` takes the folder out of the
// file system (kept in the module's cards/ folder) and announces its removal.
// A card stays in its slot across power-ons. `boot --mount` mounts before
// the module's programs start, so bootstart finds the volume among those
// already mounted.
#include "startup_cmd.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/module.h"
#include "core/wstr.h"
#include "os/devnotify.h"
#include "os/host_process.h"
#include "os/paths.h"
#include "os/processes.h"
#include "os/run_history.h"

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
    case ERROR_DIR_NOT_EMPTY:
        fail("the card " + p +
             " is kept aside, and a folder with files has been made in its place; move "
             "those files away to mount the card");
    case ERROR_FILE_EXISTS:
        fail("a card " + p + " is kept aside already; mount it first to take this one out");
    case ERROR_SHARING_VIOLATION: fail("cannot move the folder of " + p);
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

// What became of an announcement nobody heard: the volume's state changed
// all the same, and a program that starts later finds it as it is now.
void say_unheard(const sim::os::VolumeResult& r, bool arrival) {
    if (r.listeners) return;
    std::printf("%s: no program on the module listens for volumes (is bootstart running?); %s\n",
                sim::to_utf8(r.name).c_str(),
                arrival ? "it is mounted and will be announced when one starts"
                        : "it is taken out all the same");
}

void cmd_mount(const std::string& dir, const std::string& folder) {
    sim::attach_module(dir);
    check_volume(folder);
    sim::os::VolumeResult r = sim::os::volume_mount(sim::from_utf8(folder));
    if (r.error) fail_volume(folder, r.error);
    if (r.restored) std::printf("%s: the card taken out is back\n", sim::to_utf8(r.name).c_str());
    say_unheard(r, true);
}

void cmd_unmount(const std::string& dir, const std::string& folder) {
    sim::attach_module(dir);
    check_text(folder);
    sim::os::VolumeResult r = sim::os::volume_unmount(sim::from_utf8(folder));
    if (r.error) fail_volume(folder, r.error);
    say_unheard(r, false);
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
        "mount",
        "Mount a folder of the module as a volume and announce it: a card taken out under that "
        "name comes back, else the folder is created if missing");
    mount->add_option("DIR", dir, "module directory")->required();
    mount->add_option("CEFOLDER", folder, "module folder, e.g. \"\\Storage Card\"")->required();
    mount->callback([&] { action = [&] { return cmd_mount(dir, folder), 0; }; });

    auto* unmount = app.add_subcommand(
        "unmount",
        "Take a mounted volume out and announce its removal: its folder leaves the file "
        "system, kept in the module's cards/ folder until it is mounted again");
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
        // A card left in its slot is mounted already: it stays.
        if (r.error && r.error != ERROR_ALREADY_EXISTS) fail_volume(folder, r.error);
    }
    if (opt.until_idle) sim::os::set_end_idle_waits(true);
}

namespace {

// One entry of HKEY_LOCAL_MACHINE\init: LaunchNN and its DependNN.
struct Launch {
    unsigned number = 0;
    std::u16string name;
    std::vector<unsigned> depends;
    std::string bad;  // why it cannot be started as listed, or ""
};

// A program the kernel started, and how to see whether it is up.
struct Started {
    unsigned number = 0;
    int pid = -1;
    HANDLE process = nullptr, thread = nullptr;  // started by CreateProcessW
    int end_fd = -1;                             // started from ROM

    bool ended() const {
        if (process) return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        return end_fd < 0 || sim::os::host::wait_end(end_fd, 0);
    }
    // Up: it has ended, or it has come to wait with nothing to do.
    void wait_up() const {
        for (;;) {
            if (ended() || (pid > 0 && sim::os::program_started(pid))) return;
            if (end_fd >= 0)
                sim::os::host::wait_end(end_fd, 2);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void wait_end() const {
        if (process)
            WaitForSingleObject(process, INFINITE);
        else if (end_fd >= 0)
            sim::os::host::wait_end(end_fd, -1);
    }
    void close() {
        if (process) CloseHandle(process);
        if (thread) CloseHandle(thread);
        sim::os::host::close_end(end_fd);
        process = thread = nullptr;
        end_fd = -1;
    }
};

constexpr unsigned kLastLaunch = 99;

// The value `name` of `key`: its type and bytes; false when it is missing.
bool query(HKEY key, const std::string& name, DWORD& type, std::string& bytes) {
    std::u16string wide = sim::from_utf8(name);
    std::vector<BYTE> buf(1024);
    for (;;) {
        DWORD size = static_cast<DWORD>(buf.size());
        LONG r = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, &type,
                                  buf.data(), &size);
        if (r == ERROR_MORE_DATA && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (r != ERROR_SUCCESS) return false;
        bytes.assign(reinterpret_cast<const char*>(buf.data()), size);
        return true;
    }
}

// HKEY_LOCAL_MACHINE\init, in launch order; false when the key is missing.
bool read_init(std::vector<Launch>& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(u"init"), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    for (unsigned n = 0; n <= kLastLaunch; ++n) {
        DWORD type = 0;
        std::string bytes;
        if (!query(key, "Launch" + std::to_string(n), type, bytes)) continue;
        Launch l;
        l.number = n;
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            l.bad = "it is no string value";
        } else {
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                char16_t c = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                                   static_cast<uint8_t>(bytes[i + 1]) << 8);
                if (c == 0) break;
                l.name += c;
            }
            if (l.name.empty()) l.bad = "it names no program";
        }
        if (query(key, "Depend" + std::to_string(n), type, bytes)) {
            if (type != REG_BINARY || bytes.size() % 2)
                l.bad = "its Depend" + std::to_string(n) +
                        " is no binary list of 16-bit launch numbers";
            for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                l.depends.push_back(static_cast<uint8_t>(bytes[i]) |
                                    static_cast<unsigned>(static_cast<uint8_t>(bytes[i + 1])) << 8);
        }
        out.push_back(l);
    }
    RegCloseKey(key);
    return true;
}

// The programs of the module's image, in ROM: started as the image's own
// when the file system holds no file of that name.
std::optional<std::string> rom_program(std::u16string_view name) {
    std::string leaf = sim::to_utf8(name.substr(name.rfind(u'\\') + 1));
    std::string base = leaf;
    if (base.size() > 4 && sim::equal_nocase(sim::from_utf8(base.substr(base.size() - 4)), u".exe"))
        base.resize(base.size() - 4);
    for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const image[] = {"bootstart", "clockmate", "flashwright"};
    for (auto* p : image)
        if (base == p && sim::os::host::find_program(base)) return base;
    return std::nullopt;
}

bool is_rooted_in_windows(std::u16string_view name) {
    size_t slash = name.rfind(u'\\');
    if (slash == std::u16string_view::npos) return true;
    return sim::equal_nocase(name.substr(0, slash), u"\\Windows");
}

// Starts one launch as the kernel does: by CreateProcessW, or from ROM.
// Returns "" or why it did not start.
std::string start_launch(const Launch& l, Started& s) {
    s.number = l.number;
    std::u16string name = l.name;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, nullptr, nullptr, FALSE, 0,
                       nullptr, nullptr, nullptr, &pi)) {
        s.process = pi.hProcess;
        s.thread = pi.hThread;
        s.pid = static_cast<int>(pi.dwProcessId);
        return "";
    }
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        auto rom = rom_program(name);
        if (rom && is_rooted_in_windows(name)) {
            std::u16string image = u"\\Windows\\" + name.substr(name.rfind(u'\\') + 1);
            sim::os::host::Child child;
            DWORD r = sim::os::start_module_program(*rom, image, std::nullopt, child);
            if (r) return "error " + std::to_string(r);
            s.pid = child.pid;
            s.end_fd = child.end_fd;
            return "";
        }
        return "no such program on the module (error " + std::to_string(e) + ")";
    }
    return "error " + std::to_string(e);
}

}  // namespace

int boot_launch(const BootOptions& opt) {
    std::vector<Launch> launches;
    if (!read_init(launches)) {
        // A module whose registry lists nothing: its image starts bootstart.
        Launch l;
        l.number = 0;
        l.name = u"\\Windows\\bootstart.exe";
        if (rom_program(l.name)) launches.push_back(l);
    }
    std::vector<Started> started;
    int failed = 0;
    auto refuse = [&](const Launch& l, const std::string& why) {
        std::fprintf(stderr, "tessaro: Launch%u \"%s\" not started: %s\n", l.number,
                     sim::to_utf8(l.name).c_str(), why.c_str());
        ++failed;
    };
    for (auto& l : launches) {
        if (!l.bad.empty()) {
            refuse(l, l.bad);
            continue;
        }
        // As the kernel does: the launches it depends on must be up first.
        std::string missing;
        std::vector<const Started*> deps;
        for (unsigned d : l.depends) {
            auto it = std::find_if(started.begin(), started.end(),
                                   [&](const Started& s) { return s.number == d; });
            if (it == started.end()) {
                missing = "it depends on launch " + std::to_string(d) +
                          ", which has not started (the module would wait for it for ever)";
                break;
            }
            deps.push_back(&*it);
        }
        if (!missing.empty()) {
            refuse(l, missing);
            continue;
        }
        for (auto* d : deps) d->wait_up();
        Started s;
        std::string why = start_launch(l, s);
        if (!why.empty()) {
            refuse(l, why);
            continue;
        }
        started.push_back(s);
    }
    if (opt.until_idle) {
        for (auto& s : started) s.wait_end();
        // Later programs' waits are their own again.
        sim::os::set_end_idle_waits(false);
    }
    for (auto& s : started) s.close();
    return failed;
}

}  // namespace tessaro_tool
