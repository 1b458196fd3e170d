// The module's virtual clock: one 64-bit nanosecond counter shared by every
// process of the module (a page in run/, so a power-on starts it at zero).
//
// Nothing advances it but the simulation: bus accesses cost their access
// time, busy devices and Sleep move it on, timed waits step it. A 10 s
// time-out therefore costs no wall time, and a run is repeatable.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim::os {

struct ClockPage {
    uint64_t magic;
    std::atomic<uint64_t> now_ns;
    // System time at virtual time zero, in 100 ns units since 1601 (the
    // FILETIME scale); 0 until the time is first set after power-on.
    std::atomic<uint64_t> systime_base;
    uint64_t reserved[13];
};

namespace detail {
// The module's clock page once this process has mapped it: every bus access
// reads it, so the fast path is inline.
inline std::atomic<ClockPage*> mapped_clock_page{nullptr};
ClockPage& map_clock_page();
}  // namespace detail

inline ClockPage& clock_page() {
    ClockPage* p = detail::mapped_clock_page.load(std::memory_order_acquire);
    return p ? *p : detail::map_clock_page();
}
inline uint64_t vclock_now_ns() { return clock_page().now_ns.load(std::memory_order_relaxed); }
inline void vclock_advance_ns(uint64_t ns) {
    clock_page().now_ns.fetch_add(ns, std::memory_order_relaxed);
}
inline void vclock_advance_ms(uint64_t ms) { vclock_advance_ns(ms * 1000000ull); }
// Drops this process's view of the clock (the module was detached).
void vclock_detach();

}  // namespace sim::os
