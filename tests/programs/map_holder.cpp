// A process that holds named shared memory of the module, for the tests of
// file mappings between processes.
//
//   map_holder --module DIR NAME TAG VALUE
//
// Creates or opens the mapping NAME (0x4004 bytes) and maps it, writes
// "<last error of the create> <first DWORD found, in hex>" to DIR/TAG.held,
// stores VALUE (hex) as the first DWORD, and then blocks in real time until
// DIR/TAG.go appears (a minute at most), keeping the mapping.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce.h"
#include "core/module.h"
#include "core/wstr.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::istringstream in(sim::to_utf8(lpCmdLine));
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    if (args.size() != 3) return 2;
    std::u16string name = sim::from_utf8(args[0]);
    std::filesystem::path base = sim::module().dir() / args[1];
    DWORD value = static_cast<DWORD>(std::strtoul(args[2].c_str(), nullptr, 16));

    HANDLE h =
        CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 0x4004, name.c_str());
    DWORD created = GetLastError();
    if (!h) return 3;
    volatile DWORD* view =
        static_cast<volatile DWORD*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return 4;
    char line[64];
    std::snprintf(line, sizeof line, "%u %08X\n", static_cast<unsigned>(created),
                  static_cast<unsigned>(view[0]));
    view[0] = value;
    sim::write_file_atomic(base.string() + ".held", line);
    for (int i = 0; i < 60000; ++i) {
        if (std::filesystem::exists(base.string() + ".go")) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 5;
}
