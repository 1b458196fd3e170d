// The module's physical bus: 32-bit reads and writes at physical addresses,
// as the processor issues them through the register windows (MmioRead32 /
// MmioWrite32).
//
// Every access costs the module's bus access time of virtual time (profile
// key bus-access-ns, default kBusAccessNs). The device models the profile
// attaches (hardware.h) decode their address ranges here, one access at a
// time across all processes of the module; an address that no device decodes
// reads 0, ignores writes, and is reported once per process in the module's
// trace.log, so that a driver poking at the wrong address shows up without
// stopping the program (the hardware would not stop it either).
#pragma once

#include <cstdint>
#include <vector>

namespace sim::devices {

// Default virtual time of one uncached 32-bit access on the processor's bus.
inline constexpr uint64_t kBusAccessNs = 100;

uint32_t bus_read32(uint32_t phys);
void bus_write32(uint32_t phys, uint32_t value);

// Forgets which undecoded addresses were reported and drops this process's
// view of the hardware (the process detached).
void bus_reset();

// The accesses this process makes to [first, last], in order, each with the
// value read or written: what a logic analyser on the bus would show a test.
// Watching costs nothing while it is off.
struct BusAccess {
    bool write;
    uint32_t phys;
    uint32_t value;
};
void bus_watch_start(uint32_t first, uint32_t last);
// What was seen since the start; the watch stops.
std::vector<BusAccess> bus_watch_take();

}  // namespace sim::devices
