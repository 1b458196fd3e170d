// main() of a program built for the simulated module: attaches the module
// and calls the program's WinMain. Kept out of the simulator's library, since
// only programs have a WinMain.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "core/runtime.h"
#include "core/vclock.h"
#include "os/run_history.h"

namespace sim::os {

namespace {

// A program ends with its module: a resident program whose module directory
// was removed (a test's temporary module, a module deleted by hand) would
// otherwise wait for messages that never come, for ever.
void watch_module(const std::filesystem::path& dir) {
    std::thread([dir] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::error_code ec;
            if (!std::filesystem::exists(dir / "module.toml", ec) && !ec) {
                std::fprintf(stderr, "module %s is gone; the program ends\n", dir.string().c_str());
                ::_exit(1);
            }
        }
    }).detach();
}

}  // namespace

int program_main(int argc, char** argv) {
    std::filesystem::path self = argc > 0 ? std::filesystem::path(argv[0]).filename() : "program";
    // A Windows executable's file name ends in .exe: the program is the name before it.
    if (self.extension() == ".exe") self = self.stem();
    std::string program = self.string();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ProgramArgs parsed;
    try {
        parsed = parse_program_args(program, args);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        return 2;
    }
    if (parsed.help) {
        std::printf("%s\n", program_usage(program).c_str());
        std::printf(
            "Runs %s on the simulated module DIR (default $TESSARO_MODULE, else ./module);\n"
            "the words after the options (or after --) are its command line.\n"
            "Exits 2 when it cannot start on the module.\n",
            program.c_str());
        return 0;
    }
    if (parsed.version) {
        std::printf("%s %s\n", program.c_str(), TESSARO_VERSION);
        return 0;
    }
    std::string dir = parsed.module;
    if (dir.empty()) {
        const char* env = std::getenv("TESSARO_MODULE");
        dir = env && *env ? env : "module";
    }
    try {
        attach_module(dir);
        // The module may have stood idle since its last program: its chips
        // went on meanwhile.
        vclock_program_started();
    } catch (const ModuleError& e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        return 2;
    } catch (const IdleTimeError& e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        return 2;
    }
    process_info() = parsed.info;
    // The module's run history: this run, started by the module or by hand.
    history_start();
    // Set after the idle catch-up, which is time that already passed.
    vclock_set_pace(parsed.info.pace);
    watch_module(std::filesystem::absolute(dir));
    std::u16string cmdline = parsed.info.cmdline;
    std::vector<WCHAR> buffer(cmdline.begin(), cmdline.end());
    buffer.push_back(0);
    int rc = WinMain(program_instance(), nullptr, buffer.data(), 1);
    record_end(rc);
    vclock_program_ended();
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached threads of the program may still run; end like the module does.
    ::_exit(rc);
}

}  // namespace sim::os

int main(int argc, char** argv) { return sim::os::program_main(argc, argv); }
