// The test suite's last test: no program of this build may still run on a
// temporary module of the tests that is gone (a test's module is removed when
// the test passes; its programs end with it). Other people's suites run in
// parallel, from other builds, and this suite's own tests may keep a failed
// test's module: only programs built here whose module folder, a
// "tessaro-*" folder of the temporary folder, no longer exists count.
//
// A program notices its module's removal within a second, so this waits a
// few seconds for the programs it finds to end; those still running then are
// named, ended, and fail the check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "os/host_process.h"

namespace fs = std::filesystem;

namespace {

std::vector<sim::os::host::HostProgram> leftovers(const fs::path& bin, const fs::path& temp) {
    std::vector<sim::os::host::HostProgram> out;
    for (const auto& p : sim::os::host::host_programs()) {
        std::error_code ec;
        if (!fs::equivalent(p.exe.parent_path(), bin, ec)) continue;
        // The first folder below the temporary folder: the test's own.
        fs::path rel = p.module.lexically_relative(temp);
        if (rel.empty() || *rel.begin() == "..") continue;
        std::string top = rel.begin()->string();
        if (top.rfind("tessaro-", 0) != 0) continue;
        if (fs::exists(p.module, ec) || ec) continue;
        out.push_back(p);
    }
    return out;
}

}  // namespace

int main() {
    fs::path bin = TESSARO_BIN_DIR;
    const char* base = std::getenv("TMPDIR");
    fs::path temp = fs::weakly_canonical(base && *base ? base : "/tmp");
    auto found = leftovers(bin, temp);
    for (int i = 0; i < 50 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = leftovers(bin, temp);
    }
    for (const auto& p : found)
        std::printf("left running: %s (host process %d) on the removed module %s\n", p.name.c_str(),
                    p.pid, p.module.string().c_str());
    for (const auto& p : found) sim::os::host::end_module_programs(p.module);
    if (found.empty()) std::printf("no program of the suite is left running\n");
    return found.empty() ? 0 : 1;
}
