// The module's virtual clock: one 64-bit nanosecond counter shared by every
// process of the module (a page in run/, so a power-on starts it at zero).
//
// Nothing advances it but the simulation: bus accesses cost their access
// time, busy devices and Sleep move it on, timed waits step it. A 10 s
// time-out therefore costs no wall time, and a run is repeatable.
//
// Time also passes while nothing runs: a chip left busy by a program that
// was killed finishes on the module within its operation's time, whether or
// not anything looks at it. So when a program starts, the clock catches up
// with the host time that passed since a program of the module last started
// or ended, less what the clock moved meanwhile, at most kIdleCatchUpMaxMs
// (a module left alone for a week does not jump a week). The environment
// variable TESSARO_IDLE_TIME makes this repeatable: a number of milliseconds
// is what every program start adds, whatever the host did ("0": nothing);
// unset or empty, the host's time counts.
//
// A person who watches a program can slow it down: with a pace, each thread
// of this process that moves the clock on is held until the host's time has
// caught up with what it moved, divided by the pace (1: a virtual second
// takes a real one, as on the module; 10: a tenth of one). Without a pace
// the clock runs as fast as the host can.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim::os {

struct ClockPage {
    uint64_t magic;
    std::atomic<uint64_t> now_ns;
    // System time at virtual time zero, in 100 ns units since 1601 (the
    // FILETIME scale); 0 until the time is first set after power-on.
    std::atomic<uint64_t> systime_base;
    // When a program of the module last started or ended: the host's time
    // (ns since 1970) and the clock's; 0 until the first program after
    // power-on.
    std::atomic<uint64_t> seen_host_ns;
    std::atomic<uint64_t> seen_now_ns;
    uint64_t reserved[11];
};

inline constexpr uint64_t kIdleCatchUpMaxMs = 10000;

// A bad TESSARO_IDLE_TIME.
struct IdleTimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {
// The module's clock page once this process has mapped it: every bus access
// reads it, so the fast path is inline.
inline std::atomic<ClockPage*> mapped_clock_page{nullptr};
ClockPage& map_clock_page();
// Set while this process runs at a pace; every advance then checks it.
inline std::atomic<bool> paced{false};
void pace_hold(uint64_t ns);
}  // namespace detail

inline ClockPage& clock_page() {
    ClockPage* p = detail::mapped_clock_page.load(std::memory_order_acquire);
    return p ? *p : detail::map_clock_page();
}
inline uint64_t vclock_now_ns() { return clock_page().now_ns.load(std::memory_order_relaxed); }
inline void vclock_advance_ns(uint64_t ns) {
    clock_page().now_ns.fetch_add(ns, std::memory_order_relaxed);
    if (detail::paced.load(std::memory_order_relaxed)) detail::pace_hold(ns);
}
inline void vclock_advance_ms(uint64_t ms) { vclock_advance_ns(ms * 1000000ull); }
// Drops this process's view of the clock (the module was detached).
void vclock_detach();

// The pace of this process's threads: virtual time runs at `factor` times
// the host's (0: as fast as the host can). Factors from kMinPace to kMaxPace.
inline constexpr double kMinPace = 0.001;
inline constexpr double kMaxPace = 1000000.0;
void vclock_set_pace(double factor);
double vclock_pace();
// Reads a pace as a person writes it ("1", "0.5", "20"); throws
// std::invalid_argument with a message for anything else.
double parse_pace(const std::string& text);

// A program of the module starts (the module is attached): the clock catches
// up with the time the module stood idle. Returns the nanoseconds added.
// Throws IdleTimeError for a TESSARO_IDLE_TIME that is no number.
uint64_t vclock_program_started();
// The program ends (however it ends normally); its idle time counts from
// here. Does nothing in a process that is no program.
void vclock_program_ended();

}  // namespace sim::os
