// Makes the seed corpus of the NAND controller target: the flash library's
// own driver (flash/nandctl.h) on the target's module of each part, its register
// accesses recorded as the target's input (the part byte, then 7 bytes an
// access). One file per driver operation, each starting with the
// driver's set-up from scratch, as the target starts from a powered-on
// controller.
//
//   nand_dfc_seeds DIR
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devices/bus.h"
#include "devices/hardware.h"
#include "devices/pxa3xx_dfc.h"
#include "flash/nandctl.h"
#include "fuzz_module.h"
#include "nand_dfc.h"

using namespace sim::devices;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nand_dfc_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    static DWORD buf[1024];
    struct Op {
        const char* name;
        std::function<void(DWORD block)> run;
    };
    const Op ops[] = {
        {"init", [](DWORD) {}},
        {"erase", [](DWORD b) { NandEraseBlock(5 * b); }},
        {"program",
         [](DWORD b) {
             for (DWORD i = 0; i < 1024; ++i) buf[i] = i * 0x01010101u;
             NandSetEcc(1);
             NandProgram(buf, 5 * b + NandPageSize(), NandPageSize());
             NandSetEcc(0);
         }},
        {"read",
         [](DWORD b) {
             NandSetEcc(1);
             NandRead(buf, 5 * b, NandPageSize());
             NandSetEcc(0);
         }},
        {"spare", [](DWORD b) { NandWriteSpare(buf, 5 * b, 8), NandReadSpare(buf, 5 * b, 8); }},
        {"block0", [](DWORD b) { NandRead(buf, 0, 512), NandProgram(buf, b / 4, 512); }},
        {"last-block", [](DWORD b) { NandEraseBlock((NandBlockCount() - 1) * b); }},
        // The module's failing blocks (nand_dfc.h).
        {"erase-fails", [](DWORD b) { NandEraseBlock(fuzz::kDfcEraseFails * b); }},
        {"program-fails", [](DWORD b) { NandProgram(buf, fuzz::kDfcProgramFails * b, 512); }},
        {"bit-flips",
         [](DWORD b) {
             NandSetEcc(1);
             NandRead(buf, fuzz::kDfcBitFlips * b, NandPageSize());
             NandSetEcc(0);
         }},
        {"factory-bad", [](DWORD b) { NandReadSpare(buf, fuzz::kDfcFactoryBad * b, 8); }},
        {"wears-out",
         [](DWORD b) {
             for (int i = 0; i < 4; ++i) NandEraseBlock(fuzz::kDfcWearsOut * b);
         }},
    };
    for (uint32_t part = 0; part < fuzz::kNandPartCount; ++part) {
        fuzz::nand_module(part);
        for (const Op& op : ops) {
            Hardware::get().power_on_reset();
            NandControllerResetForTest();
            bus_watch_start(kDfcBase, kDfcBase + 0xFFF);
            if (NandInit(1) == 0) op.run(NandBlockSize());
            std::vector<BusAccess> seen = bus_watch_take();
            std::string out(1, char(part));
            for (const BusAccess& a : seen) {
                int slot = fuzz::dfc_slot(a.phys - kDfcBase);
                if (slot < 0) continue;
                uint8_t rec[7] = {
                    uint8_t(a.write ? 3 : 0), uint8_t(slot),         0,
                    uint8_t(a.value),         uint8_t(a.value >> 8), uint8_t(a.value >> 16),
                    uint8_t(a.value >> 24)};
                out.append(reinterpret_cast<const char*>(rec), 7);
            }
            char name[64];
            std::snprintf(name, sizeof name, "/%04X-%s", fuzz::kNandParts[part], op.name);
            std::ofstream(dir + name, std::ios::binary) << out;
            std::printf("%s: %zu accesses\n", name + 1, seen.size());
        }
    }
    return 0;
}
