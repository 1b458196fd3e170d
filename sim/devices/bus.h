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

#include <atomic>
#include <cstdint>
#include <vector>

#include "../core/vclock.h"
#include "hardware.h"

namespace sim::devices {

// Default virtual time of one uncached 32-bit access on the processor's bus.
inline constexpr uint64_t kBusAccessNs = 100;

namespace detail {
// Whether a watch is on (bus_watch_start): one relaxed load an access.
inline std::atomic<bool> bus_watching{false};
// Everything but a decoded access on built hardware with no watch on.
uint32_t bus_read32_slow(uint32_t phys);
void bus_write32_slow(uint32_t phys, uint32_t value);

// Holds the bus lock for one device access; released also when a device
// unwinds (a power cut injected by a test).
class BusCycle {
public:
    explicit BusCycle(Hardware& hw) : hw_(hw) { hw_.begin_access(); }
    ~BusCycle() { hw_.end_access(); }
    BusCycle(const BusCycle&) = delete;
    BusCycle& operator=(const BusCycle&) = delete;

private:
    Hardware& hw_;
};
}  // namespace detail

// Every register access of a program comes here: the fast path is inline.
inline uint32_t bus_read32(uint32_t phys) {
    Hardware* hw = Hardware::built();
    uint32_t offset;
    Device* d;
    if (!hw || detail::bus_watching.load(std::memory_order_relaxed) ||
        !(d = hw->decode(phys, offset)))
        return detail::bus_read32_slow(phys);
    detail::BusCycle cycle(*hw);
    os::vclock_advance_ns(hw->access_ns());
    return d->read32(offset);
}

inline void bus_write32(uint32_t phys, uint32_t value) {
    Hardware* hw = Hardware::built();
    uint32_t offset;
    Device* d;
    if (!hw || detail::bus_watching.load(std::memory_order_relaxed) ||
        !(d = hw->decode(phys, offset))) {
        detail::bus_write32_slow(phys, value);
        return;
    }
    detail::BusCycle cycle(*hw);
    os::vclock_advance_ns(hw->access_ns());
    d->write32(offset, value);
}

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
