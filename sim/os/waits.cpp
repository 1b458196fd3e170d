#include "waits.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "../core/vclock.h"
#include "run_history.h"

namespace sim::os {

namespace {

// One step of virtual time towards `deadline`, never past it.
void step_towards(uint64_t deadline, uint64_t step) {
    uint64_t now = vclock_now_ns();
    if (now < deadline) vclock_advance_ns(std::min(step, deadline - now));
}

}  // namespace

uint64_t wait_step_ns(DWORD timeout_ms) {
    uint64_t spread = static_cast<uint64_t>(timeout_ms) * 1000000ull / kWaitMaxPolls;
    return std::max(kWaitStepNs, spread);
}

DWORD wait_until(const std::function<bool()>& try_acquire, DWORD timeout_ms) {
    if (try_acquire()) return WAIT_OBJECT_0;
    if (timeout_ms == 0) return WAIT_TIMEOUT;
    if (timeout_ms == INFINITE) {
        // Nothing to do until something else happens: the program is up.
        note_waiting_idle();
        // Real time only; the pause grows so that a long wait costs little.
        auto pause = std::chrono::microseconds(kWaitPauseUs);
        for (;;) {
            std::this_thread::sleep_for(pause);
            if (try_acquire()) return WAIT_OBJECT_0;
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
        }
    }
    const uint64_t deadline = vclock_now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
    const uint64_t step = wait_step_ns(timeout_ms);
    for (;;) {
        if (vclock_now_ns() >= deadline) return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::microseconds(kWaitPauseUs));
        if (try_acquire()) return WAIT_OBJECT_0;
        step_towards(deadline, step);
        if (try_acquire()) return WAIT_OBJECT_0;
    }
}

DWORD wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                 const std::function<bool()>& ready, DWORD timeout_ms) {
    if (ready()) return WAIT_OBJECT_0;
    if (timeout_ms == 0) return WAIT_TIMEOUT;
    if (timeout_ms == INFINITE) {
        note_waiting_idle();
        changed.wait(lock, ready);
        return WAIT_OBJECT_0;
    }
    const uint64_t deadline = vclock_now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
    const uint64_t step = wait_step_ns(timeout_ms);
    for (;;) {
        if (vclock_now_ns() >= deadline) return WAIT_TIMEOUT;
        changed.wait_for(lock, std::chrono::microseconds(kWaitPauseUs));
        if (ready()) return WAIT_OBJECT_0;
        step_towards(deadline, step);
        if (ready()) return WAIT_OBJECT_0;
    }
}

}  // namespace sim::os
