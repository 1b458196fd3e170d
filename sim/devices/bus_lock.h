// The lock that serialises bus accesses of all processes of a module: one
// word inside the shared hardware state that names its owner (process id
// and start time), 0 when free (threads of one process exclude each other as well: only the
// exchange from 0 takes it). How an owner is named and found dead is the
// host's: bus_lock_posix.cpp, bus_lock_win32.cpp.
//
// Taking a free lock is one atomic compare-and-exchange; releasing it one
// store. Only a locker that finds it taken waits, and only a waiter looks
// whether the owner is still alive: when a process dies holding it (killed
// in the middle of a flash operation), the next locker takes it over and
// the device state stays as the dead process left it, as the hardware
// would.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim::devices {

struct alignas(64) BusLockStorage {
    std::atomic<uint64_t> owner;  // start time << 32 | process id; 0: free
};

// This process's id as an owner (0 until its first lock, and again in a
// forked child).
extern uint64_t bus_lock_self;
uint64_t bus_lock_identify();
void bus_lock_wait(BusLockStorage& storage, uint64_t self);

inline void bus_lock_init(BusLockStorage& storage) {
    storage.owner.store(0, std::memory_order_release);
}

inline void bus_lock(BusLockStorage& storage) {
    uint64_t self = bus_lock_self ? bus_lock_self : bus_lock_identify();
    uint64_t free = 0;
    if (storage.owner.compare_exchange_strong(free, self, std::memory_order_acquire,
                                              std::memory_order_relaxed))
        return;
    bus_lock_wait(storage, self);
}

inline void bus_unlock(BusLockStorage& storage) {
    storage.owner.store(0, std::memory_order_release);
}

}  // namespace sim::devices
