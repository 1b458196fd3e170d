#include "fuzz_module.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/runtime.h"
#include "devices/hardware.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

// The sandbox folder holds the module folder "mod" and nothing else.
fs::path sandbox;
std::set<std::string> module_entries;  // what the module folder held when made

// At exit the module stays attached: the services' own state may already be
// gone (static destruction), so only the folder is removed.
void remove_sandbox() {
    if (sandbox.empty()) return;
    std::error_code ec;
    fs::remove_all(sandbox, ec);
    sandbox.clear();
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

}  // namespace

namespace {

// The sandbox, made on first use, and the hooks that go with it.
void make_sandbox() {
    if (!sandbox.empty()) return;
    const char* base = std::getenv("TMPDIR");
    fs::path root = base && *base ? base : "/tmp";
    sandbox = root / ("tessaro-fuzz-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(sandbox, ec);
    fs::create_directories(sandbox);
    sim::os::set_end_process_hook([](int code) {
        fail(__FILE__, __LINE__, "the process was ended with code " + std::to_string(code));
    });
    // Files the services make on first use (locks, logs, the registry) are
    // the module's own.
    std::atexit(remove_sandbox);
}

sim::Module& attach_new(const fs::path& dir, const sim::ModuleSpec& layout) {
    sim::devices::create_module(dir, layout, true);
    fs::create_directories(dir / "fs");
    fs::create_directories(dir / "net");
    if (sim::module_attached()) sim::detach_module();
    sim::attach_module(dir);
    return sim::module();
}

}  // namespace

sim::Module& module(const sim::ModuleSpec& layout) {
    if (!sandbox.empty()) return sim::module();
    make_sandbox();
    return attach_new(sandbox / "mod", layout);
}

fs::path sandbox_dir() {
    make_sandbox();
    return sandbox;
}

sim::Module& module_variant(const std::string& name, const sim::ModuleSpec& layout) {
    make_sandbox();
    fs::path dir = sandbox / name;
    if (sim::module_attached() && sim::module().dir() == dir) return sim::module();
    if (!fs::exists(dir / "module.toml")) return attach_new(dir, layout);
    sim::detach_module();
    sim::attach_module(dir);
    return sim::module();
}

void reattach() {
    fs::path dir = sim::module().dir();
    sim::detach_module();
    sim::attach_module(dir);
}

void clear_files() {
    fs::path dir = sim::module().dir();
    for (const char* sub : {"fs", "net"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir / sub, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code rc;
            fs::remove_all(it->path(), rc);
        }
        fs::create_directories(dir / sub, ec);
    }
}

void clear_logs() {
    std::error_code ec;
    for (fs::directory_iterator it(sim::module().log_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code rc;
        if (it->is_regular_file(rc)) fs::resize_file(it->path(), 0, rc);
    }
}

fs::path outside_dir() {
    fs::path dir = sandbox / "outside";
    fs::create_directories(dir);
    return dir;
}

void check_nothing_outside() {
    std::set<std::string> top = entries(sandbox);
    top.erase("outside");
    if (top.size() != 1 || *top.begin() != "mod")
        fail(__FILE__, __LINE__, "something was made beside the module folder");
    if (!entries(sandbox / "outside").empty())
        fail(__FILE__, __LINE__, "something was made outside, through a link");
    // The module folder's own entries: the layout's, and what services make
    // on first use. Anything else came from a path that left fs/.
    static const std::set<std::string> known = {"module.toml",
                                                "registry.reg",
                                                "registry-flash.reg",
                                                "registry-rom.reg",
                                                "registry.lock",
                                                "fs",
                                                "net",
                                                "run",
                                                "log",
                                                "flash.img",
                                                "flash.locks",
                                                "rtc.toml",
                                                "notifications.toml",
                                                "notifications.lock",
                                                "module.lock",
                                                "nand.img",
                                                "nand.oob"};
    for (const std::string& name : entries(sim::module().dir()))
        if (!known.count(name) && name.rfind("module.toml.", 0) != 0 && name.rfind(".tmp", 0) != 0)
            fail(__FILE__, __LINE__, "unexpected entry in the module folder: " + name);
}

void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string_view> split_parts(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    static constexpr std::string_view sep = "\n--\n";
    for (;;) {
        size_t at = all.find(sep);
        if (at == std::string_view::npos) {
            parts.push_back(all);
            return parts;
        }
        parts.push_back(all.substr(0, at));
        all.remove_prefix(at + sep.size());
    }
}

}  // namespace fuzz
