// Waiting with a time-out, in the module's virtual time.
//
// The model:
//   - A wait that can be satisfied at once returns at once; a time-out of 0
//     only tries once. Neither moves the virtual clock.
//   - A timed wait that cannot be satisfied polls. Between polls it pauses a
//     short real time (kWaitPauseUs) so that other threads and processes get
//     on, and then moves the virtual clock on by one step, until the object
//     is signalled or the virtual deadline has passed. The step is 1 ms, or
//     timeout/kWaitMaxPolls when that is longer, so no wait polls more than
//     about kWaitMaxPolls times: a 10 s time-out costs about a tenth of a
//     second of wall time, and the clock shows the full 10 s. The last
//     step stops at the deadline; a wait that ends by time-out has moved the
//     clock by exactly its time-out when nothing else moved it meanwhile.
//   - The clock is shared by every thread and process of the module: time
//     that others add (their Sleep, their bus accesses, their own waits)
//     counts towards this wait's deadline too, as on a real clock.
//   - An INFINITE wait adds no virtual time: it blocks in real time until
//     the object is signalled (a condition variable where the state is in
//     this process; a poll with real pauses of up to a millisecond where it
//     is not).
//
// Services build their waits on these helpers (mutexes and threads here,
// message queues later), so every wait of the simulated OS keeps one model.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ce.h"

namespace sim::os {

inline constexpr uint64_t kWaitStepNs = 1000000;  // 1 ms
inline constexpr DWORD kWaitMaxPolls = 1000;
inline constexpr unsigned kWaitPauseUs = 50;

// Polls `try_acquire` (which takes the object when it can, and says whether
// it did) until it succeeds or `timeout_ms` of virtual time have passed.
// Returns WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD wait_until(const std::function<bool()>& try_acquire, DWORD timeout_ms);

// The same for state of this process guarded by `lock` (held on entry and
// on return) and announced through `changed`: `ready` is called with the
// lock held; a notify on `changed` ends a pause early.
DWORD wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                 const std::function<bool()>& ready, DWORD timeout_ms);

// The virtual step of a timed wait of `timeout_ms`.
uint64_t wait_step_ns(DWORD timeout_ms);

}  // namespace sim::os
