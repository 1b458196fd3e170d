// A second flash user on a module, for the tests of what processes share
// through the flash library (the NAND block map).
//
//   nand_user --module DIR STEP...
//
// Runs the steps in order and prints one line per step on standard output:
//
//   fail:CALL:SUBJECT         every later CALL whose subject holds SUBJECT
//                             fails (ERROR_NOT_ENOUGH_MEMORY)   -> "fail"
//   init                      FlashInit                          -> "init R"
//   erase:OFF:LEN             FlashErase                         -> "erase R"
//   write:OFF:LEN:SEED        FlashWrite of the test pattern     -> "write R"
//   read:OFF:LEN              FlashRead into a buffer of 0xA5    -> "read R HEX"
//
// Numbers are hexadecimal; the pattern is nand_fixture.h's pattern(LEN, SEED).
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ce.h"
#include "core/faults.h"
#include "core/wstr.h"
#include "flash/flash.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

DWORD hex(const std::string& s) { return static_cast<DWORD>(std::strtoul(s.c_str(), nullptr, 16)); }

// Whole words, as the library's callers hand it buffers.
std::vector<DWORD> buffer_for(DWORD length) { return std::vector<DWORD>((length + 3) / 4 + 1, 0); }

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::istringstream in(sim::to_utf8(lpCmdLine));
    for (std::string step; in >> step;) {
        std::vector<std::string> p = split(step, ':');
        if (p[0] == "fail" && p.size() == 3) {
            sim::os::fault_inject(p[1], ERROR_NOT_ENOUGH_MEMORY, -1, p[2]);
            std::printf("fail\n");
        } else if (p[0] == "init" && p.size() == 1) {
            std::printf("init %d\n", FlashInit());
        } else if (p[0] == "erase" && p.size() == 3) {
            std::printf("erase %d\n", static_cast<int>(FlashErase(hex(p[1]), hex(p[2]))));
        } else if (p[0] == "write" && p.size() == 4) {
            DWORD length = hex(p[2]);
            std::vector<DWORD> words = buffer_for(length);
            BYTE* bytes = reinterpret_cast<BYTE*>(words.data());
            DWORD seed = hex(p[3]);
            for (DWORD i = 0; i < length; ++i)
                bytes[i] =
                    static_cast<BYTE>(i * 7 + (i >> 8) * 13 + (i >> 16) * 29 + seed * 31 + 1);
            std::printf("write %d\n",
                        static_cast<int>(FlashWrite(words.data(), hex(p[1]), length)));
        } else if (p[0] == "read" && p.size() == 3) {
            DWORD length = hex(p[2]);
            std::vector<DWORD> words = buffer_for(length);
            BYTE* bytes = reinterpret_cast<BYTE*>(words.data());
            for (DWORD i = 0; i < length; ++i) bytes[i] = 0xA5;  // what a failed read leaves
            int r = static_cast<int>(FlashRead(words.data(), hex(p[1]), length));
            std::printf("read %d ", r);
            for (DWORD i = 0; i < length; ++i) std::printf("%02X", bytes[i]);
            std::printf("\n");
        } else {
            std::printf("bad step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
