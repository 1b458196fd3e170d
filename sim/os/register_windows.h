// The register windows of the process: host ranges that VirtualCopy mapped
// to physical ranges (memory.cpp), looked up by MmioRead32/MmioWrite32.
#pragma once

#include <cstdint>

namespace sim::os {

struct Window {
    uintptr_t start;
    uintptr_t end;  // exclusive
    uint32_t phys;  // physical address of `start`
    bool writable;
    bool cached;    // mapped without PAGE_NOCACHE
};

// The window that holds `addr`; false when none does. Cheap when the
// calling thread's previous lookup found the same window.
bool find_window(uintptr_t addr, Window& out);

// Reservations and windows the process holds now (tests: nothing leaks).
size_t reservation_count();
size_t window_count();

}  // namespace sim::os
