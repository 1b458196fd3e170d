// The NOR chip pair model under a misbehaving driver: fuzzed sequences of
// bus reads and writes anywhere in the first blocks and the last block of a
// 28F128J3 pair (command words, addresses and data of any kind, in any
// order), with pauses on the virtual clock between them. The model answers
// as the chips would (status bits, a sequence error, a busy chip) and logs
// what it does not model; it never stops the simulator. After each input
// the pair is powered on again and reads its flash as it left it.
#include "devices/nor_pair.h"

#include "core/module.h"
#include "core/vclock.h"
#include "devices.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "fuzz_module.h"

namespace {

// 16 bits of an access choose a word: the low 15 bits one of the first
// 128 KB of words (parameter-size blocks and the start of a main block, on
// every family), the top bit the last main block instead.
uint32_t address(uint16_t where, uint32_t size) {
    uint32_t word = (where & 0x7FFFu) * 4u;
    return where & 0x8000u ? size - sim::devices::kNorMainBlock + (word & 0x3FFFCu) : word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    (void)mod;
    fuzz::clear_logs();
    auto& hw = sim::devices::Hardware::get();
    static const uint32_t flash_size = [] {
        auto cfg = sim::devices::nor_config_of(sim::module().profile());
        return cfg ? cfg->size() : 0u;
    }();
    FUZZ_CHECK(flash_size != 0);
    fuzz::for_each_access(data, size, 4096, [&](const fuzz::Access& a) {
        uint32_t phys = address(a.where, flash_size);
        switch (a.kind) {
        case fuzz::Access::read: sim::devices::bus_read32(phys); break;
        case fuzz::Access::write: sim::devices::bus_write32(phys, a.value); break;
        case fuzz::Access::pause:
            sim::os::vclock_advance_ns(uint64_t(a.value % 5000000u) * 1000u);
            break;
        }
    });
    // Powered on again, the pair is in read-array mode with no operation
    // pending: two reads of a word agree.
    hw.power_on_reset();
    FUZZ_CHECK(sim::devices::bus_read32(0) == sim::devices::bus_read32(0));
    return 0;
}
