// A process that holds a named mutex of the module, for the tests of
// cross-process mutexes.
//
//   mutex_holder --module DIR NAME TAG MODE
//
// Creates or opens the mutex NAME and waits for it without a time limit,
// then writes the wait's result to DIR/TAG.held and blocks, in real time
// (its virtual Sleep would not block), until DIR/TAG.go appears. Then, by
// MODE: "release" releases and closes the mutex; "exit" ends without
// releasing it (the mutex is abandoned). Either way it writes DIR/TAG.done.
// A test may instead kill it while it holds the mutex. It gives up after a
// minute without DIR/TAG.go, so a failed test leaves no process behind.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce.h"
#include "core/module.h"
#include "core/wstr.h"

namespace {

std::vector<std::string> words(LPWSTR cmdline) {
    std::istringstream in(sim::to_utf8(cmdline));
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool wait_for_file(const std::filesystem::path& file) {
    for (int i = 0; i < 60000; ++i) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::vector<std::string> args = words(lpCmdLine);
    if (args.size() != 3) return 2;
    std::u16string name = sim::from_utf8(args[0]);
    std::filesystem::path base = sim::module().dir() / args[1];
    const std::string& mode = args[2];

    HANDLE m = CreateMutexW(NULL, FALSE, name.c_str());
    if (!m) return 3;
    DWORD r = WaitForSingleObject(m, INFINITE);
    sim::write_file_atomic(base.string() + ".held", std::to_string(r) + "\n");
    if (!wait_for_file(base.string() + ".go")) return 4;
    if (mode == "release") {
        if (!ReleaseMutex(m)) return 5;
        CloseHandle(m);
    }
    sim::write_file_atomic(base.string() + ".done", "done\n");
    return 0;
}
