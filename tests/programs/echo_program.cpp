// A program the tests start on a module: it writes one line to the module's
// debug log naming its own path (GetModuleFileNameW) and its command line:
//
//   echo_program exe=[\Windows\echo.exe] cmdline=[a b]\r\n
//
// With the command line "exit N" it ends with status N. With "hold" it stays until the module file
// \release exists (checked every 10 ms of real time, for at most 20 s), so that a test can wait on
// a program that is still running.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ce.h"
#include "core/module.h"
#include "core/wstr.h"
#include "os/paths.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR cmdline, int) {
    WCHAR exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, exe, MAX_PATH);
    std::string line = "echo_program exe=[" + sim::to_utf8(std::u16string_view(exe, n)) +
                       "] cmdline=[" + sim::to_utf8(cmdline) + "]\r\n";
    // Straight to the log rather than through the debug output calls, so that
    // this program needs nothing of the simulated OS but what it tests.
    sim::module().append_log("debug.log", line);
    std::u16string_view line_in(cmdline);
    if (line_in.substr(0, 5) == u"exit ") return std::atoi(sim::to_utf8(line_in.substr(5)).c_str());
    if (line_in == u"hold") {
        for (int i = 0; i < 2000; ++i) {
            if (sim::os::resolve_path(u"\\release").exists) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sim::module().append_log("debug.log", "echo_program released\r\n");
    }
    return 0;
}
