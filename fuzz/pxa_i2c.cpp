// The I2C unit model with the clock chip on its bus under a misbehaving
// driver: fuzzed sequences of reads and writes of the unit's registers, of
// its clock enable and its pins' functions, with pauses on the virtual
// clock. Transfers in any order, bytes to and from any address, a unit
// reset or disabled in the middle: the unit answers with its status bits
// as the hardware would, the chip keeps to its registers, and the simulator
// never stops. After each input the unit and the chip are powered on again.
#include "devices/pxa_i2c.h"

#include "core/module.h"
#include "core/vclock.h"
#include "devices.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "fuzz_module.h"

namespace {

using namespace sim::devices;

// The registers a driver of the unit touches: the unit's own five, a word
// of its block that holds none, the PXA27x clock enable and the pins'
// function register.
const uint32_t kRegisters[] = {
    kI2cIbmr,  kI2cIdbr, kI2cIcr, kI2cIsr, kI2cIsar, kI2cBase + 0x28, 0x41300004 /* CKEN */,
    0x40E00070 /* GAFR3_U */};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::module();
    fuzz::clear_logs();
    auto& hw = Hardware::get();
    fuzz::for_each_access(data, size, 4096, [&](const fuzz::Access& a) {
        uint32_t phys = kRegisters[a.where % 8];
        switch (a.kind) {
        case fuzz::Access::read: bus_read32(phys); break;
        case fuzz::Access::write: bus_write32(phys, a.value); break;
        case fuzz::Access::pause:
            sim::os::vclock_advance_ns(uint64_t(a.value % 2000000u) * 1000u);
            break;
        }
    });
    hw.power_on_reset();
    // Reset, the unit is idle: not busy, nothing pending.
    FUZZ_CHECK((bus_read32(kI2cIsr) & (ISR_UB | ISR_ITE | ISR_IRF)) == 0);
    return 0;
}
