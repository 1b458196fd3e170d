// A program the tests start on a module to look at a device register from a
// process of its own, as a program on the module would:
//
//   reg_probe --module DIR read ADDRESS
//   reg_probe --module DIR write ADDRESS VALUE
//
// ADDRESS and VALUE are hexadecimal. It maps the 4 KB page that holds the
// physical ADDRESS (VirtualAlloc reserve + VirtualCopy with PAGE_PHYSICAL),
// reads the 32-bit register there, or writes VALUE to it, and writes one
// line to the kernel debug output:
//
//   reg_probe read 40E0000C = 00000010\r\n
//   reg_probe write 40E00018 = 00000200\r\n
//
// Exit status 0, or 2 for a bad command line and 3 when the page cannot be
// mapped.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ce.h"
#include "core/wstr.h"
#include "mmio.h"

namespace {

bool parse_hex(const std::string& text, DWORD& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    value = static_cast<DWORD>(v);
    return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::istringstream in(sim::to_utf8(lpCmdLine));
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    DWORD address = 0, value = 0;
    bool write = !args.empty() && args[0] == "write";
    bool read = !args.empty() && args[0] == "read";
    if (!(read && args.size() == 2) && !(write && args.size() == 3)) return 2;
    if (!parse_hex(args[1], address) || (address & 3)) return 2;
    if (write && !parse_hex(args[2], value)) return 2;

    DWORD page = address & ~0xFFFu;
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(NULL, 0x1000, MEM_RESERVE, PAGE_NOACCESS));
    if (!base) return 3;
    if (!VirtualCopy(base, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(page >> 8)), 0x1000,
                     PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return 3;
    }
    volatile DWORD* reg = reinterpret_cast<volatile DWORD*>(base + (address & 0xFFC));
    if (write)
        MmioWrite32(reg, value);
    else
        value = MmioRead32(reg);
    NKDbgPrintfW(TEXT("reg_probe %s %08X = %08X\r\n"), write ? TEXT("write") : TEXT("read"),
                 static_cast<unsigned>(address), static_cast<unsigned>(value));
    VirtualFree(base, 0, MEM_RELEASE);
    return 0;
}
