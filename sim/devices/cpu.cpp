// The processor core's coprocessor registers, as the simulated module offers
// them to the program: the functions the module's assembly module (hw/cpuid.S)
// provides on the target, answered from the module's profile here, since a
// host process cannot read an XScale coprocessor.
//
// Main ID register (coprocessor 15, register 0), as the processors report it:
// implementer 0x69 (Intel/Marvell) in bits 31..24, architecture in 19..16,
// core generation in 15..13, core revision 12..10, product number 9..4,
// stepping 3..0. The profile's "cpu" is the whole register.
//
// Not modelled: CCLKCFG and PWRMODE (coprocessor 14) read 0 and ignore
// writes; the control register's bit 26 reads 0.
#include <cstdint>

#include "../core/module.h"

namespace {

uint32_t main_id() {
    if (!sim::module_attached()) return 0;
    return sim::module().profile().cpu_main_id();
}

}  // namespace

extern "C" unsigned GetCpuProduct(void) { return (main_id() >> 4) & 0x3F; }
extern "C" uint32_t CpuReadMainId(void) { return main_id(); }
extern "C" uint32_t CpuReadCclkcfg(void) { return 0; }
extern "C" void CpuWriteCclkcfg(uint32_t) {}
extern "C" uint32_t CpuReadPwrmode(void) { return 0; }
extern "C" void CpuWritePwrmode(uint32_t) {}
extern "C" uint32_t CpuReadControlBit26(void) { return 0; }
