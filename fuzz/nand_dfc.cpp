// The PXA3xx data flash controller model with its NAND parts under a
// misbehaving driver: the first input byte picks one of the five parts (on
// a module with failing blocks, nand_dfc.h), the rest is a sequence of
// register accesses (devices.h; the low four bits of an access pick the
// register, nand_dfc.h), of any value in any order,
// with pauses on the virtual clock and power cuts between them. Commands
// half given, data moved outside a transfer, a page read into a program,
// wrong geometries, bus widths and chip selects: the model answers as the
// controller would and reports in the trace what it does not model; it
// never stops the simulator, and its status register shows only its 13
// bits. After each input the module is powered on again: every register
// reads 0, and the flash library's own controller driver still identifies
// the part, erases a block, programs a page and reads it back.
#include <cstdio>
#include <cstring>
#include <vector>

// clang-format off
#include "fuzz_module.h"
// clang-format on
#include "core/vclock.h"
#include "devices.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "devices/pxa3xx_dfc.h"
#include "flash/nandctl.h"
#include "nand_dfc.h"

namespace {

using namespace sim::devices;

void power_cut(Hardware& hw) {
    Device* dfc = hw.find("pxa3xx-dfc");
    FUZZ_CHECK(dfc != nullptr);
    hw.lock();
    dfc->power_cut();
    hw.unlock();
    hw.power_on_reset();
}

// The driver's round trip on the last block of the part: it works on a
// controller set up from scratch, whatever the input left in the devices.
void check_driver(uint16_t part) {
    NandControllerResetForTest();
    FUZZ_CHECK_MSG(NandInit(1) == 0, "the driver no longer finds the part");
    DWORD id = 0;
    FUZZ_CHECK(NandReadId(&id) == 0);
    FUZZ_CHECK((id & 0xFFFF) == part);
    DWORD block = NandBlockSize(), page = NandPageSize();
    DWORD last = (NandBlockCount() - 1) * block;
    FUZZ_CHECK(page != 0 && page <= 4096);
    FUZZ_CHECK_MSG(NandEraseBlock(last) == 0, "an erase failed");
    static DWORD out[1024], in[1024];
    for (DWORD i = 0; i < page / 4; ++i) out[i] = 0x01020304u * (i + 1);
    FUZZ_CHECK_MSG(NandProgram(out, last, page) == 0, "a program failed");
    std::memset(in, 0, sizeof in);
    FUZZ_CHECK_MSG(NandRead(in, last, page) == 0, "a read failed");
    FUZZ_CHECK_MSG(std::memcmp(in, out, page) == 0, "a page read back differs");
}

}  // namespace

// Inputs switch between the parts' modules, and each switch builds the
// hardware of a module again: libFuzzer would take what that keeps for a
// leak and check for leaks after nearly every input, which costs more than
// the input. Leaks still show when a corpus is replayed under the
// sanitizer (make test), where the process ends normally.
#if defined(TESSARO_LIBFUZZER)
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char no_leaks[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, no_leaks);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t part = data[0] % fuzz::kNandPartCount;
    fuzz::nand_module(part);
    fuzz::clear_logs();
    auto& hw = Hardware::get();
    hw.power_on_reset();
    fuzz::for_each_access(data + 1, size - 1, 4096, [&](const fuzz::Access& a) {
        uint32_t phys = kDfcBase + fuzz::kDfcRegisters[a.where & 15];
        switch (a.kind) {
        case fuzz::Access::read: {
            uint32_t v = bus_read32(phys);
            // The status register has 13 bits.
            if (fuzz::kDfcRegisters[a.where & 15] == 0x14) FUZZ_CHECK((v & ~0x1FFFu) == 0);
            break;
        }
        case fuzz::Access::write: bus_write32(phys, a.value); break;
        case fuzz::Access::pause:
            if (a.where & 0x8000)
                power_cut(hw);
            else
                sim::os::vclock_advance_ns(uint64_t(a.value % 5000000u) * 1000u);
            break;
        }
    });
    power_cut(hw);
    // Powered on, every register reads its reset value 0.
    for (uint32_t r : {0x00u, 0x04u, 0x0Cu, 0x14u, 0x48u, 0x4Cu, 0x50u})
        FUZZ_CHECK_MSG(bus_read32(kDfcBase + r) == 0, "a register kept its value past a power-on");
    check_driver(fuzz::kNandParts[part]);
    return 0;
}
