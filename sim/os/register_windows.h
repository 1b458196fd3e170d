// The register windows of the process: host ranges that VirtualCopy mapped
// to physical ranges (memory.cpp), looked up by MmioRead32/MmioWrite32.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sim::os {

struct Window {
    uintptr_t start;
    uintptr_t end;  // exclusive
    uint32_t phys;  // physical address of `start`
    bool writable;
    bool cached;  // mapped without PAGE_NOCACHE
};

namespace detail {
// Changes whenever a window is made or dropped.
inline std::atomic<uint64_t> window_generation{1};
// The window of the calling thread's last lookup: register accesses come in
// runs on one window, so most of them skip the search.
struct WindowCache {
    uint64_t generation = 0;
    Window window{};
};
inline thread_local WindowCache window_cache;
bool find_window_slow(uintptr_t addr, Window& out);
}  // namespace detail

// The window that holds `addr`; false when none does. Cheap when the
// calling thread's previous lookup found the same window.
inline bool find_window(uintptr_t addr, Window& out) {
    const detail::WindowCache& c = detail::window_cache;
    if (c.generation == detail::window_generation.load(std::memory_order_acquire) &&
        addr - c.window.start < c.window.end - c.window.start) {
        out = c.window;
        return true;
    }
    return detail::find_window_slow(addr, out);
}

// Reservations and windows the process holds now (tests: nothing leaks).
size_t reservation_count();
size_t window_count();

}  // namespace sim::os
