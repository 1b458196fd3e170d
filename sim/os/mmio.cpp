// MmioRead32 / MmioWrite32 of the simulated module: a register pointer goes
// through its register window to a physical address on the bus.
//
// A pointer that is not 32-bit aligned, lies outside every window, or
// writes through a read-only window is a bug of the program: the process
// stops there with a message naming the address, as the module's kernel
// would end it with an access violation. Never a silent access.
#include "mmio.h"

#include <cstdio>

#include "../core/runtime.h"
#include "../devices/bus.h"
#include "register_windows.h"

namespace {

// STATUS_ACCESS_VIOLATION: the code the module's kernel ends a faulting process with.
constexpr int kAccessViolation = static_cast<int>(0xC0000005u);

[[noreturn]] void register_fault(const char* call, volatile void* reg, const char* why) {
    std::fprintf(stderr, "%s: register access at %p %s\n", call, const_cast<void*>(reg), why);
    std::fflush(stderr);
    sim::os::set_end_reason("access violation");
    sim::os::end_process(kAccessViolation);
}

[[gnu::always_inline]] inline uint32_t translate(const char* call, volatile void* reg, bool write) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(reg);
    if (addr & 3) register_fault(call, reg, "is not 32-bit aligned");
    sim::os::Window w;
    if (!sim::os::find_window(addr, w))
        register_fault(call, reg, "is outside every register window");
    if (write && !w.writable)
        register_fault(call, reg, "writes through a read-only register window");
    return w.phys + static_cast<uint32_t>(addr - w.start);
}

}  // namespace

DWORD MmioRead32(volatile void* reg) {
    return sim::devices::bus_read32(translate("MmioRead32", reg, false));
}

void MmioWrite32(volatile void* reg, DWORD value) {
    sim::devices::bus_write32(translate("MmioWrite32", reg, true), value);
}
