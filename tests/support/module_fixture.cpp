#include "module_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/runtime.h"
#include "devices/hardware.h"
#include "devices/nor_pair.h"

namespace fs = std::filesystem;

namespace tessaro_test {

namespace {

// A program started on a module that stood idle adds the host time that
// passed to the module's clock; the tests' programs add none, so that their
// virtual times are the same at every run. A test that wants idle time sets
// TESSARO_IDLE_TIME itself.
[[maybe_unused]] const bool idle_time_fixed = [] {
    set_env_default("TESSARO_IDLE_TIME", "0");
    return true;
}();

}  // namespace

fs::path make_temp_dir(std::string_view tag) {
    static std::atomic<int> serial{0};
    const char* base = std::getenv("TMPDIR");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    for (;;) {
        fs::path p = root / ("tessaro-" + std::string(tag) + "-" + std::to_string(::getpid()) +
                             "-" + std::to_string(serial++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
        if (ec) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
    }
}

void ModuleTest::SetUp() {
    dir = make_temp_dir("module");
    sim::devices::create_module(dir, sim::ModuleSpec{}, true);
    sim::attach_module(dir);
    sim::os::set_end_process_hook([](int code) { throw sim::os::ProcessEnded{code}; });
}

void ModuleTest::TearDown() {
    sim::detach_module();
    sim::os::set_end_process_hook(nullptr);
    sim::os::process_info() = sim::os::ProcessInfo{};
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
}

void ModuleTest::recreate(const sim::ModuleSpec& desc) {
    sim::detach_module();
    sim::devices::create_module(dir, desc, true);
    sim::attach_module(dir);
}

std::string ModuleTest::log(std::string_view name) const {
    std::ifstream in(dir / "log" / std::string(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RunResult tessaro(std::vector<std::string> args) {
    args.insert(args.begin(), bin("tessaro"));
    return run(args);
}

std::string flash_bytes(const fs::path& module_dir, uint32_t offset, uint32_t n) {
    std::ifstream in(module_dir / sim::devices::kNorImageFile, std::ios::binary);
    in.seekg(offset);
    std::string s(n, '\0');
    in.read(s.data(), n);
    return s;
}

uint32_t flash_word(const fs::path& module_dir, uint32_t offset) {
    std::string b = flash_bytes(module_dir, offset, 4);
    return static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
           static_cast<uint8_t>(b[2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& file, const std::string& data) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::binary) << data;
}

namespace {

// A large file (a flash image) as its size and a digest of its bytes, read
// through one buffer: holding whole images twice per case would cost more
// than the commands under test. The bytes go by windows of 1 MB, each with
// its offset, through the library's string hash; a window of zeros counts
// for nothing, and the holes of a sparse file (a NAND module's gigabyte of
// erased cells) are skipped unread.
std::string digest(const fs::path& file) {
    uint64_t h = 0;
    auto size = read_windows(file, 1 << 20, [&](uint64_t at, std::string_view chunk) {
        if (chunk.find_first_not_of('\0') != std::string_view::npos)
            h = (h * 0x100000001b3ull ^ at) * 0x100000001b3ull ^
                std::hash<std::string_view>{}(chunk);
    });
    char text[64];
    std::snprintf(text, sizeof text, "<%llu bytes, digest %016llx>",
                  static_cast<unsigned long long>(size.value_or(0)),
                  static_cast<unsigned long long>(h));
    return text;
}

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.path().extension() == ".lock" && e.is_regular_file() && e.file_size() == 0) continue;
        if (e.is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = e.file_size() > 0x10000 ? digest(e.path()) : slurp(e.path());
    }
    return out;
}

std::string bin(std::string_view name) {
    return std::string(TESSARO_BIN_DIR) + "/" + std::string(name);
}

}  // namespace tessaro_test
