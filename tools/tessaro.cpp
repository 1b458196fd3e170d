// tessaro: creates, inspects, fills and starts simulated modules.
//
// Every command works on one module directory. Bad input (a missing or
// corrupt module, an unknown key, a bad value, a path outside the module, a
// missing host file) ends the command with one line "tessaro: ..." on
// standard error, exit status 1 (2 for a bad command line), and no change to
// the module.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bin_cmd.h"
#include "campaign_cmd.h"
#include "completion.h"
#include "core/module.h"
#include "core/vclock.h"
#include "core/wstr.h"
#include "devices/hardware.h"
#include "devices/nand_chip.h"
#include "devices/nor_pair.h"
#include "devices/rtc_ds1307.h"
#include "factory.h"
#include "flash_cmd.h"
#include "host_tool.h"
#include "json.h"
#include "module_option.h"
#include "options.h"
#include "os/host_process.h"
#include "os/paths.h"
#include "os/processes.h"
#include "os/registry.h"
#include "os/run_history.h"
#include "powercut_cmd.h"
#include "ps_cmd.h"
#include "startup_cmd.h"
#include "tester_cmd.h"
#include "time_cmd.h"

namespace fs = std::filesystem;

namespace {

// A failure of a command: its message becomes the one error line.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string read_host(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw Failure("no such host file " + quoted(file.string()));
    if (!fs::is_regular_file(file, ec)) throw Failure(quoted(file.string()) + " is not a file");
    try {
        return sim::read_file(file);
    } catch (const sim::ModuleError&) {
        throw Failure("cannot read host file " + quoted(file.string()));
    }
}

void write_out(const std::string& data) { std::fwrite(data.data(), 1, data.size(), stdout); }

// ---------------------------------------------------------------------------
// Module paths
// ---------------------------------------------------------------------------

// A module path written with "/" between its names: the module's names
// cannot hold "/", so the hint spells it with "\\".
std::string slash_hint(const std::string& cepath) {
    if (cepath.find('/') == std::string::npos) return "";
    std::string fixed = cepath;
    std::replace(fixed.begin(), fixed.end(), '/', '\\');
    return std::string("; module paths separate names with \"\\\": \"") + fixed + "\"";
}

// Resolves a path of the module's file system (the module is attached), or
// fails naming what is wrong with it.
sim::os::ResolvedPath resolve(const std::string& cepath) {
    // The module's names are UTF-16: a path that is no UTF-8 text names
    // nothing there (read as it is, its bad bytes would become U+FFFD).
    if (!sim::is_utf8(cepath))
        throw Failure(quoted(sim::escaped_bytes(cepath)) +
                      " is not a valid module path (not UTF-8 text)");
    sim::os::ResolvedPath r = sim::os::resolve_path(sim::from_utf8(cepath));
    std::string p = quoted(cepath);
    std::string hint = slash_hint(cepath);
    switch (r.error) {
    case 0: return r;
    case ERROR_ACCESS_DENIED:
        throw Failure(p + " leaves the module's file system (\"..\" or a link)");
    case ERROR_INVALID_NAME: throw Failure(p + " is not a valid module path (bad name)" + hint);
    case ERROR_BAD_PATHNAME:
        throw Failure(p + " is not a whole network path (\\\\SERVER\\SHARE\\...)");
    case ERROR_NO_NETWORK:
        throw Failure(p + " is on the network, which is not ready (network key)");
    case ERROR_BAD_NETPATH: throw Failure("no such server on the module's network for " + p);
    case ERROR_BAD_NET_NAME: throw Failure("no such share on the module's network for " + p);
    case ERROR_PATH_NOT_FOUND:
        if (cepath.empty()) throw Failure("an empty module path names nothing");
        throw Failure("no such folder on the module for " + p + hint);
    default: throw Failure(p + ": error " + std::to_string(r.error) + hint);
    }
}

sim::os::ResolvedPath resolve_existing(const std::string& cepath) {
    sim::os::ResolvedPath r = resolve(cepath);
    if (!r.exists) throw Failure("no such file or folder on the module: " + quoted(cepath));
    return r;
}

// A new entry's place: its folder must exist (as on the module: nothing
// creates missing folders on the way).
sim::os::ResolvedPath resolve_new(const std::string& cepath) {
    sim::os::ResolvedPath r = resolve(cepath);
    if (r.host == sim::module().fs_root())
        throw Failure("the root folder \"\\\" cannot be replaced");
    return r;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

// --bad-blocks: a count N (N blocks chosen at random, the same ones every
// time) or block numbers separated by commas ("17," for one block).
std::vector<uint32_t> bad_blocks(const std::string& text, const sim::ModuleSpec& desc) {
    if (text.empty()) return {};
    if (desc.flash_kind != "nand")
        throw Failure("--bad-blocks marks NAND blocks; this module's flash is " + desc.flash_kind);
    const sim::devices::NandPart* part = sim::devices::nand_part(desc.flash_id);
    if (!part) return {};  // the module refuses the part itself
    const uint32_t count = part->blocks * part->chip_selects;
    auto bad = [&](const std::string& why) {
        throw Failure("bad --bad-blocks " + quoted(text) + ": " + why);
    };
    std::vector<uint32_t> out;
    if (text.find(',') == std::string::npos) {
        auto n = sim::parse_word(text);
        if (!n) bad("expected a count, or block numbers separated by commas");
        // Block 0 of every device is good.
        std::vector<uint32_t> candidates;
        for (uint32_t b = 1; b < count; ++b)
            if (b % part->blocks) candidates.push_back(b);
        if (*n > candidates.size())
            bad("the " + std::string(part->part) + " has " + std::to_string(count) + " blocks");
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (uint32_t i = 0; i < *n; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            size_t k = i + static_cast<size_t>(x % (candidates.size() - i));
            std::swap(candidates[i], candidates[k]);
            out.push_back(candidates[i]);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto b = sim::parse_word(item);
        if (!b) bad("\"" + item + "\" is not a block number");
        if (*b >= count)
            bad("block " + std::to_string(*b) + " is beyond the " + std::to_string(count) +
                " blocks of the " + part->part);
        if (*b % part->blocks == 0)
            bad("block " + std::to_string(*b) +
                " is the first block of a device, which the datasheet guarantees good");
        if (std::find(out.begin(), out.end(), *b) != out.end())
            bad("block " + std::to_string(*b) + " is named twice");
        out.push_back(*b);
    }
    return out;
}

void cmd_init(const std::string& dir, const std::string& cpu, const std::string& flash,
              const std::string& bad, bool force, const tessaro_tool::FactoryOptions& factory) {
    sim::ModuleSpec desc;
    if (!cpu.empty()) desc.main_id = sim::parse_cpu(cpu);
    if (!flash.empty()) sim::parse_flash(flash, desc);
    desc = sim::with_default_flash(desc);
    desc.bad_blocks = bad_blocks(bad, desc);
    tessaro_tool::factory_check(desc, factory);  // before anything is made
    sim::devices::create_module(dir, desc, force);
    tessaro_tool::factory_layout(dir, factory);
}

std::string processor_name(uint32_t main_id) {
    // Product number: bits 9..4 of the main ID register.
    switch ((main_id >> 4) & 0x3F) {
    case 0x11: return "PXA270";
    case 0x02: return "PXA320";
    case 0x08: return "PXA300";
    case 0x09: return "PXA310";
    default: return "PXA3xx (product " + std::to_string((main_id >> 4) & 0x3F) + ")";
    }
}

void cmd_info(const std::string& dir, bool json) {
    sim::attach_module(dir);
    const sim::Module& m = sim::module();
    sim::Profile p = m.profile();
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", p.cpu_main_id());

    size_t files = 0, folders = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(m.fs_root(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec))
            ++folders;
        else if (it->is_regular_file(ec))
            ++files;
    }
    size_t keys = 0;
    std::string reg = sim::os::registry_export();
    std::istringstream lines(reg);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '[') ++keys;

    std::error_code size_ec;
    auto debug_size = fs::file_size(m.log_dir() / "debug.log", size_ec);
    if (size_ec) debug_size = 0;
    size_t started = 0, restarts = 0, power_ons = 0;
    std::string ps;
    try {
        ps = sim::read_file(m.log_dir() / "processes.log");
    } catch (const sim::ModuleError&) {
    }
    std::istringstream plines(ps);
    for (std::string line; std::getline(plines, line);) {
        auto blank = line.find(' ');
        std::string what = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (what.rfind("\"", 0) == 0)
            ++started;
        else if (what.rfind("restart", 0) == 0)
            ++restarts;
        else if (what == "power-on")
            ++power_ons;
    }
    bool flash_copy = fs::exists(m.registry_flash_file(), ec);
    // Every program run on the module, from its run history: those the
    // module started and those started from the host.
    size_t runs = 0, host_runs = 0;
    for (const auto& e : sim::os::read_history(m.dir(), {})) {
        if (e.is_event) continue;
        ++runs;
        if (!e.run.by_module) ++host_runs;
    }

    struct Device {
        uint32_t base, end;
        std::string model;
    };
    std::vector<Device> devices;
    std::string unusable;
    try {
        for (auto& d : sim::devices::Hardware::build_devices(p))
            devices.push_back({static_cast<uint32_t>(d->base()),
                               static_cast<uint32_t>(d->base() + d->size() - 1), d->model()});
    } catch (const sim::devices::ConfigError& e) {
        unusable = e.what();
    }

    if (json) {
        tessaro_tool::Json j;
        j.begin_object();
        j.field("module", m.dir().string());
        j.field("processor", processor_name(p.cpu_main_id()));
        j.field("main_id", std::string(id));
        j.field("flash", p.get("flash"));
        j.key("profile").begin_object();
        for (auto& k : sim::Profile::keys()) j.field(k, p.get(k));
        j.end_object();
        j.key("devices").begin_array();
        for (const Device& d : devices)
            j.begin_object()
                .field_hex("base", d.base)
                .field_hex("end", d.end)
                .field("model", d.model)
                .end_object();
        j.end_array();
        if (!unusable.empty()) j.field("devices_unusable", unusable);
        j.field("files", uint64_t(files));
        j.field("folders", uint64_t(folders));
        j.field("registry_keys", uint64_t(keys));
        j.field("registry_copy_in_flash", flash_copy);
        j.field("debug_log_bytes", uint64_t(debug_size));
        j.key("processes").begin_object();
        j.field("started", uint64_t(started));
        j.field("restarts", uint64_t(restarts));
        j.field("power_ons", uint64_t(power_ons));
        j.end_object();
        j.key("runs").begin_object();
        j.field("total", uint64_t(runs));
        j.field("from_host", uint64_t(host_runs));
        j.end_object();
        j.end_object();
        j.print();
        return;
    }

    std::printf("module      %s\n", m.dir().string().c_str());
    std::printf("processor   %s (main ID %s)\n", processor_name(p.cpu_main_id()).c_str(), id);
    std::printf("flash       %s\n", p.get("flash").c_str());
    std::printf("profile\n");
    for (auto& key : sim::Profile::keys())
        std::printf("  %-14s %s\n", key.c_str(), p.get(key).c_str());
    std::printf("devices\n");
    for (const Device& d : devices)
        std::printf("  0x%08X-0x%08X %s\n", static_cast<unsigned>(d.base),
                    static_cast<unsigned>(d.end), d.model.c_str());
    if (!unusable.empty()) std::printf("  unusable: %s\n", unusable.c_str());
    std::printf("files       %zu %s, %zu %s\n", files, files == 1 ? "file" : "files", folders,
                folders == 1 ? "folder" : "folders");
    std::printf("registry    %zu %s%s\n", keys, keys == 1 ? "key" : "keys",
                flash_copy ? ", copy in flash" : ", no copy in flash");
    std::printf("debug log   %s\n", tessaro_tool::counted(debug_size, "byte").c_str());
    std::printf("processes   %zu started, %s, %s\n", started,
                tessaro_tool::counted(restarts, "restart").c_str(),
                tessaro_tool::counted(power_ons, "power-on").c_str());
    std::printf("runs        %s (%zu from the host; tessaro ps lists them)\n",
                tessaro_tool::counted(runs, "run").c_str(), host_runs);
}

void cmd_set(const std::string& dir, const std::vector<std::string>& pairs) {
    sim::Module m(dir);
    // Every pair goes into one copy of the profile, written only when all are
    // good: a bad one changes nothing.
    m.update_profile([&](sim::Profile& p) {
        for (auto& pair : pairs) {
            auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
                throw Failure("expected KEY=VALUE, got " + quoted(pair));
            p.set(pair.substr(0, eq), pair.substr(eq + 1));
        }
    });
}

void cmd_get(const std::string& dir, const std::string& key) {
    sim::Module m(dir);
    std::printf("%s\n", m.profile().get(key).c_str());
}

// put FILE FOLDER puts the file into the folder under its own name, as cp
// does; a path that ends in "\\" names a folder that must be there.
void cmd_put(const std::string& dir, const std::string& host_file, const std::string& cepath) {
    sim::attach_module(dir);
    std::string data = read_host(host_file);
    std::string target = cepath;
    std::error_code ec;
    bool into = !cepath.empty() && (cepath.back() == '\\' || cepath.back() == '/');
    if (!into) {
        sim::os::ResolvedPath r = resolve(cepath);
        into = r.exists && fs::is_directory(r.host, ec);
    }
    if (into) {
        sim::os::ResolvedPath folder = resolve_existing(cepath);
        if (!fs::is_directory(folder.host, ec)) throw Failure(quoted(cepath) + " is not a folder");
        target =
            cepath + (cepath.back() == '\\' ? "" : "\\") + fs::path(host_file).filename().string();
    }
    sim::os::ResolvedPath r = resolve_new(target);
    if (r.exists && fs::is_directory(r.host, ec))
        throw Failure(quoted(std::as_const(target)) + " is a folder");
    try {
        sim::write_file_atomic(r.host, data);
    } catch (const sim::ModuleError&) {
        throw Failure("cannot write " + quoted(std::as_const(target)) + " on the module");
    }
}

// mkdir -p: the folders on the way too, and no error for a folder that is
// there already.
void cmd_mkdir(const std::string& dir, const std::string& cepath, bool parents) {
    sim::attach_module(dir);
    if (parents) {
        // Each folder from the root down, by the module's own lookup.
        std::string so_far;
        size_t start = 0;
        // A network path's server and share are there or not: the walk
        // begins below them.
        if (cepath.rfind("\\\\", 0) == 0) {
            size_t server = cepath.find('\\', 2);
            size_t share = server == std::string::npos ? server : cepath.find('\\', server + 1);
            start = share == std::string::npos ? cepath.size() + 1 : share + 1;
            if (share == std::string::npos) resolve(cepath);  // names what is missing
        }
        while (start <= cepath.size()) {
            size_t end = cepath.find('\\', start);
            if (end == std::string::npos) end = cepath.size();
            so_far = cepath.substr(0, end);
            start = end + 1;
            if (end == 0 || cepath.substr(0, end).back() == '\\') continue;  // the root, "\\\\"
            sim::os::ResolvedPath r = resolve(so_far);
            std::error_code ec;
            if (r.exists) {
                if (!fs::is_directory(r.host, ec))
                    throw Failure(quoted(std::as_const(so_far)) +
                                  " is a file on the module, not a folder");
                continue;
            }
            if (!fs::create_directory(r.host, ec) || ec)
                throw Failure("cannot create folder " + quoted(std::as_const(so_far)) + ": " +
                              ec.message());
        }
        return;
    }
    sim::os::ResolvedPath r = resolve_new(cepath);
    if (r.exists) throw Failure(quoted(cepath) + " already exists");
    std::error_code ec;
    if (!fs::create_directory(r.host, ec) || ec)
        throw Failure("cannot create folder " + quoted(cepath) + ": " + ec.message());
}

void cmd_cat(const std::string& dir, const std::string& cepath) {
    sim::attach_module(dir);
    sim::os::ResolvedPath r = resolve_existing(cepath);
    std::error_code ec;
    if (fs::is_directory(r.host, ec)) throw Failure(quoted(cepath) + " is a folder");
    std::string data;
    try {
        data = sim::read_file(r.host);
    } catch (const sim::ModuleError&) {
        throw Failure("cannot read " + quoted(cepath));
    }
    write_out(data);
}

void cmd_ls(const std::string& dir, const std::string& cepath) {
    sim::attach_module(dir);
    sim::os::ResolvedPath r = resolve_existing(cepath);
    std::error_code ec;
    // name -> size, or no size for a folder; in the module's order of names.
    std::vector<std::pair<std::u16string, std::optional<uintmax_t>>> entries;
    auto add = [&](const fs::directory_entry& e) {
        std::error_code e2;
        if (e.is_symlink(e2)) return;  // never followed, never shown
        std::u16string name = sim::from_utf8(e.path().filename().string());
        if (e.is_directory(e2))
            entries.emplace_back(name, std::nullopt);
        else if (e.is_regular_file(e2))
            entries.emplace_back(name, e.file_size(e2));
    };
    if (fs::is_directory(r.host, ec)) {
        for (fs::directory_iterator it(r.host, ec), end; !ec && it != end; it.increment(ec))
            add(*it);
    } else {
        add(fs::directory_entry(r.host));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return sim::fold_case(a.first) < sim::fold_case(b.first);
    });
    for (auto& [name, size] : entries) {
        if (size)
            std::printf("%12llu  %s\n", static_cast<unsigned long long>(*size),
                        sim::to_utf8(name).c_str());
        else
            std::printf("%12s  %s\\\n", "", sim::to_utf8(name).c_str());
    }
}

void cmd_reg(const std::string& dir, const std::string& action, const std::string& file) {
    if (action == "import") {
        if (file.empty()) throw Failure("reg import needs a FILE.reg");
        sim::attach_module(dir);
        std::string text = read_host(file);
        try {
            sim::os::registry_import(text);
        } catch (const sim::ModuleError& e) {
            throw Failure(file + ": " + e.what());
        }
    } else if (action == "export") {
        if (!file.empty()) throw Failure("reg export takes no file; it writes to standard output");
        sim::attach_module(dir);
        write_out(sim::os::registry_export());
    } else {
        throw Failure("unknown reg action " + quoted(action) + ": expected import or export");
    }
}

void cmd_log(const std::string& dir, const char* name) {
    sim::Module m(dir);
    fs::path file = m.log_dir() / name;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;  // nothing written yet
    try {
        write_out(sim::read_file(file));
    } catch (const sim::ModuleError&) {
        throw Failure("cannot read " + file.string());
    }
}

// The programs of the module's image, of those built beside the tool: the
// test programs built there too run, but are no programs of the module.
std::string program_list() {
    static const char* const image[] = {"bootstart", "clockmate", "flashwright"};
    std::string list;
    for (auto& n : sim::os::host::program_names())
        if (std::find(std::begin(image), std::end(image), n) != std::end(image))
            list += (list.empty() ? "" : ", ") + n;
    return list.empty() ? "none are built in " + sim::os::host::program_dir().string() : list;
}

struct RunOptions {
    std::string exe, ui, transcript, pace;
    bool verbose = false;
};

// What cmd_run exits with when the program does not start: 2, as the program
// does when it cannot attach its module; never 0 or 1, the codes of a run.
struct NotStarted : Failure {
    using Failure::Failure;
};

int cmd_run(const std::string& dir, const std::string& program, const RunOptions& opt,
            const std::vector<std::string>& words) {
    std::optional<sim::Module> module;
    try {
        module.emplace(dir);
    } catch (const std::exception& e) {
        throw NotStarted(e.what());
    }
    const sim::Module& m = *module;
    auto exe = sim::os::host::find_program(program);
    if (!exe)
        throw NotStarted("unknown program " + quoted(program) +
                         "; the module's programs: " + program_list());
    std::vector<std::string> args = {exe->string(), "--module", m.dir().string()};
    if (!opt.exe.empty()) args.insert(args.end(), {"--exe", opt.exe});
    if (!opt.ui.empty()) args.insert(args.end(), {"--ui", opt.ui});
    if (!opt.transcript.empty()) args.insert(args.end(), {"--transcript", opt.transcript});
    // The program checks the value and refuses a bad one.
    if (!opt.pace.empty()) args.insert(args.end(), {"--pace", opt.pace});
    if (opt.verbose) args.push_back("--verbose");
    args.push_back("--");
    args.insert(args.end(), words.begin(), words.end());
    std::fflush(stdout);
    int err = tessaro_tool::exec_program(args);
    throw NotStarted("cannot run " + exe->string() + ": " + std::strerror(err));
}

// Ends the programs still running on the module, as its power going off
// would: those it started, from its list, and any other running on it (one
// started from the host, one whose list is gone), which it returns.
// `halt` says so in the run history whatever ran; a power-on's own power-off
// only when it ended something.
std::vector<sim::os::host::HostProgram> power_off(const sim::Module& m, bool halt = false) {
    int ended = sim::os::host::end_programs(m.dir() / "run" / "programs", m.dir());
    std::vector<sim::os::host::HostProgram> unlisted = sim::os::host::end_module_programs(m.dir());
    ended += static_cast<int>(unlisted.size());
    std::error_code ec;
    bool powered = fs::exists(m.dir() / "run", ec);
    bool hardware = fs::exists(m.dir() / "run" / "hw", ec);
    if (!powered) return unlisted;
    try {
        sim::attach_module(m.dir());
        // The run history: what still ran went with the power, at this time.
        if (halt || ended) sim::os::history_event(m, "power-off", sim::os::vclock_now_ns());
        // The real-time clock runs on its battery while the module is off:
        // it keeps the time the module's clock reached, not the time of its
        // last use.
        if (hardware && sim::devices::Hardware::get().find("pxa-i2c"))
            sim::devices::rtc_read_registers();
    } catch (const std::exception&) {
        // Hardware that cannot be built now (a changed profile): the chip
        // keeps what it saved at its last use.
    }
    sim::detach_module();
    return unlisted;
}

void cmd_halt(const std::string& dir) {
    for (const auto& p : power_off(sim::Module(dir), true))
        std::printf("ended %s (host process %d), which the module's process list did not hold\n",
                    p.name.c_str(), p.pid);
    sim::attach_module(dir);
    sim::module().record_process("power-off");
}

// The files that hold the flash's contents, as its chips need them: one of
// another size is refused, never rewritten.
void check_flash_files(const sim::Module& m) {
    std::unique_ptr<sim::devices::NorConfig> nor;
    try {
        nor = sim::devices::nor_config_of(m.profile());
    } catch (const sim::devices::ConfigError& e) {
        throw Failure(e.what());
    }
    if (!nor) return;
    std::string err = sim::devices::nor_check_image(m.dir(), *nor);
    if (!err.empty()) throw Failure(err);
}

int cmd_boot(const std::string& dir, const tessaro_tool::BootOptions& opt) {
    {
        sim::Module m(dir);  // validates before anything is cleared
        check_flash_files(m);
        tessaro_tool::boot_check(dir, opt);
        power_off(m);
        m.power_on();
    }
    sim::attach_module(dir);
    sim::module().record_process("power-on");
    sim::os::history_event(sim::module(), "power-on", sim::os::vclock_now_ns());
    // Volumes, the Shift key: what the module has before its programs start.
    tessaro_tool::boot_prepare(opt);
    // What the module's kernel starts: the launches its registry lists under
    // HKEY_LOCAL_MACHINE\init, else bootstart from ROM.
    return tessaro_tool::boot_launch(opt) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessaro - the simulated Tessaro module"};
    // Options are --words on every host: a word beginning with "/" is a
    // program's own (/u, /rc5000) or a host path, also on Windows.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.set_version_flag("--version", "tessaro " TESSARO_VERSION);
    std::function<int()> action;
    std::string dir;

    auto* init = app.add_subcommand("init", "Create a module");
    std::string cpu, flash, bad;
    bool force = false;
    init->add_option("DIR", dir, "module directory")->required();
    init->add_option("--cpu", cpu, "pxa270, pxa300, pxa310, pxa320 or 0xMAINID (default pxa270)")
        ->check(tessaro_tool::non_empty());
    init->add_option("--flash", flash,
                     "nor:0xID or nand:0xID (default: nor:0x0018 on a PXA270, nand:0xD3EC on a "
                     "PXA3xx)")
        ->check(tessaro_tool::non_empty());
    init->add_option("--bad-blocks", bad,
                     "NAND: factory bad blocks, a count N or block numbers B1,B2,... (\"B,\" for "
                     "one), marked and relocated in the relocation table");
    init->add_flag("--force", force, "replace an existing module");
    tessaro_tool::FactoryOptions factory;
    tessaro_tool::add_factory_options(init, factory);
    init->callback(
        [&] { action = [&] { return cmd_init(dir, cpu, flash, bad, force, factory), 0; }; });

    auto* info = app.add_subcommand("info", "Show a module");
    info->add_option("DIR", dir, "module directory")->required();
    bool info_json = false;
    info->add_flag("--json", info_json, "print one JSON object");
    info->callback([&] { action = [&] { return cmd_info(dir, info_json), 0; }; });

    auto* set = app.add_subcommand("set", "Set profile values (all or none)");
    std::vector<std::string> pairs;
    set->add_option("DIR", dir, "module directory")->required();
    set->add_option("KEY=VALUE", pairs, "profile values")->required();
    set->callback([&] { action = [&] { return cmd_set(dir, pairs), 0; }; });

    auto* get = app.add_subcommand("get", "Print a profile value");
    std::string key;
    get->add_option("DIR", dir, "module directory")->required();
    get->add_option("KEY", key, "profile key")->required();
    get->callback([&] { action = [&] { return cmd_get(dir, key), 0; }; });

    std::string host_file, cepath;
    auto* put = app.add_subcommand("put", "Copy a host file into the module's file system");
    put->add_option("DIR", dir, "module directory")->required();
    put->add_option("HOSTFILE", host_file, "host file")->required();
    put->add_option("CEPATH", cepath,
                    "module path (its folder must exist), or a folder to put the file into")
        ->required();
    put->callback([&] { action = [&] { return cmd_put(dir, host_file, cepath), 0; }; });

    auto* mkdir = app.add_subcommand("mkdir", "Create a folder in the module's file system");
    bool parents = false;
    mkdir->add_option("DIR", dir, "module directory")->required();
    mkdir->add_option("CEPATH", cepath, "module path (its parent must exist, unless -p)")
        ->required();
    mkdir->add_flag("-p,--parents", parents,
                    "also the folders on the way; no error if the folder exists");
    mkdir->callback([&] { action = [&] { return cmd_mkdir(dir, cepath, parents), 0; }; });

    auto* cat = app.add_subcommand("cat", "Write a module file to standard output");
    cat->add_option("DIR", dir, "module directory")->required();
    cat->add_option("CEPATH", cepath, "module path")->required();
    cat->callback([&] { action = [&] { return cmd_cat(dir, cepath), 0; }; });

    auto* ls = app.add_subcommand("ls", "List a module folder (sizes; folders end in \\)");
    ls->add_option("DIR", dir, "module directory")->required();
    ls->add_option("CEPATH", cepath, "module path (default \\)");
    ls->callback([&] {
        if (cepath.empty()) cepath = "\\";
        action = [&] { return cmd_ls(dir, cepath), 0; };
    });

    auto* reg = app.add_subcommand("reg", "Import a .reg file into the registry, or export it");
    std::string reg_action, reg_file;
    reg->add_option("DIR", dir, "module directory")->required();
    reg->add_option("ACTION", reg_action, "import or export")->required();
    reg->add_option("FILE", reg_file, "REGEDIT4 file to import");
    reg->callback([&] { action = [&] { return cmd_reg(dir, reg_action, reg_file), 0; }; });

    auto* log = app.add_subcommand("log", "Print the kernel debug output");
    log->add_option("DIR", dir, "module directory")->required();
    log->callback([&] { action = [&] { return cmd_log(dir, "debug.log"), 0; }; });

    auto* ps = app.add_subcommand(
        "ps",
        "Print every program run on the module (started by it or from the host), with the "
        "power-ons and power-offs between them");
    bool ps_json = false, ps_log = false;
    ps->add_option("DIR", dir, "module directory")->required();
    ps->add_flag("--json", ps_json, "a JSON array of the runs, one object each");
    ps->add_flag("--log", ps_log,
                 "the process log as the module writes it: each start, restart and power-on");
    ps->callback([&] {
        action = [&] {
            if (ps_json && ps_log) throw Failure("--json and --log: choose one");
            if (ps_log) return cmd_log(dir, "processes.log"), 0;
            return tessaro_tool::print_runs(dir, ps_json), 0;
        };
    });

    auto* run = app.add_subcommand("run",
                                   "Run a program on the module in the foreground; the rest of the "
                                   "line (after an optional --) is its command line");
    std::string program;
    std::vector<std::string> program_words;
    RunOptions run_opt;
    run->add_option("--exe", run_opt.exe, "the program's own module path")
        ->check(tessaro_tool::non_empty());
    run->add_option("--ui", run_opt.ui, "UI script (- for standard input)")
        ->check(tessaro_tool::non_empty());
    run->add_option("--transcript", run_opt.transcript,
                    "the UI transcript's file (- for standard output)")
        ->check(tessaro_tool::non_empty());
    run->add_option("--pace", run_opt.pace, "virtual time at F times real time (1: as the module)")
        ->type_name("F")
        ->check(tessaro_tool::non_empty());
    run->add_flag("--verbose", run_opt.verbose, "debug output also to standard error");
    run->add_option("DIR", dir, "module directory")->required();
    run->add_option("PROGRAM", program, "program name")->required();
    run->callback([&] { action = [&] { return cmd_run(dir, program, run_opt, program_words); }; });

    auto* boot = app.add_subcommand("boot", "Power the module on and start what it starts");
    tessaro_tool::BootOptions boot_opt;
    boot->add_option("DIR", dir, "module directory")->required();
    tessaro_tool::add_boot_options(boot, boot_opt);
    boot->callback([&] { action = [&] { return cmd_boot(dir, boot_opt); }; });

    tessaro_tool::add_startup_commands(app, dir, action);

    auto* halt = app.add_subcommand("halt", "Power the module off: end the programs it runs");
    halt->add_option("DIR", dir, "module directory")->required();
    halt->callback([&] { action = [&] { return cmd_halt(dir), 0; }; });

    tessaro_tool::add_flash_command(app, action);
    tessaro_tool::add_time_commands(app, action);

    tessaro_tool::add_bin_command(app, action);
    tessaro_tool::add_powercut_command(app, action, program_words);
    tessaro_tool::add_campaign_command(app, action);
    tessaro_tool::add_tester_command(app, action);

    // Never parsed: module_option takes it out first; listed for --help.
    std::string module_help;
    app.add_option("--module", module_help,
                   "module directory of a command whose DIR is left out (else $TESSARO_MODULE)")
        ->type_name("DIR");

    std::vector<std::string> args(argv + 1, argv + argc);
    // The bash completion script, made from the commands above; to standard
    // output or into FILE.
    if (!args.empty() && args[0] == "--bash-completion") {
        std::string script = tessaro_tool::bash_completion(app);
        if (args.size() == 1) {
            write_out(script);
            return 0;
        }
        std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
        out << script;
        out.close();
        if (args.size() > 2 || !out) {
            std::fprintf(stderr, "tessaro: usage: tessaro --bash-completion [FILE]%s\n",
                         args.size() > 2 ? "" : " (the file cannot be written)");
            return 2;
        }
        return 0;
    }
    std::string module_error = tessaro_tool::apply_module_default(args, app);
    if (!module_error.empty()) {
        std::fprintf(stderr, "tessaro: %s\n", module_error.c_str());
        return 2;
    }
    if (!args.empty() && args[0].rfind("-", 0) != 0) {
        bool known = false;
        std::string names;
        for (auto* sub : app.get_subcommands({})) {
            known = known || sub->get_name() == args[0];
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        if (!known) {
            std::fprintf(stderr, "tessaro: unknown command \"%s\"; commands: %s\n", args[0].c_str(),
                         names.c_str());
            return 2;
        }
    }
    // Everything after "run [options] DIR PROGRAM" is the program's own
    // command line, passed on untouched (options and "--" too): the tool
    // parses only what comes before it.
    if (!args.empty() && args[0] == "run") {
        size_t i = 1, positionals = 0;
        while (i < args.size() && positionals < 2) {
            const std::string& a = args[i];
            if (a == "--exe" || a == "--ui" || a == "--transcript" || a == "--pace")
                i += 2;
            else if (a.rfind("-", 0) == 0)
                ++i;
            else
                ++positionals, ++i;
        }
        if (positionals == 2 && i < args.size()) {
            size_t words = i + (args[i] == "--" ? 1 : 0);
            program_words.assign(args.begin() + static_cast<long>(words), args.end());
            args.resize(i);
        }
    }
    // "powercut ... -- PROGRAM ARGS": the program's line is its own too.
    if (!args.empty() && args[0] == "powercut") {
        auto dash = std::find(args.begin(), args.end(), "--");
        if (dash != args.end()) {
            program_words.assign(dash + 1, args.end());
            args.erase(dash, args.end());
        }
    }
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        for (auto& c : what)
            if (c == '\n') c = ' ';
        if (what.find("DIR is required") != std::string::npos) what += tessaro_tool::module_hint();
        std::fprintf(stderr, "tessaro: %s\n", what.c_str());
        return 2;
    }
    try {
        int rc = action ? action() : 0;
        std::fflush(stdout);
        return rc;
    } catch (const NotStarted& e) {
        std::fprintf(stderr, "tessaro: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaro: %s\n", e.what());
        return 1;
    }
}
