// The lock that serialises bus accesses of all processes of a module: a
// process-shared, robust mutex inside the shared hardware state. POSIX only;
// a Win32 build of the simulator swaps this file.
//
// Robust: when a process dies holding it (killed in the middle of a flash
// operation), the next locker gets it and the device state stays as the
// dead process left it, as the hardware would.
#pragma once

#include <cstddef>

namespace sim::devices {

// Storage for the lock inside the shared state; large enough for the host's
// pthread_mutex_t.
struct alignas(16) BusLockStorage {
    unsigned char bytes[64];
};

void bus_lock_init(BusLockStorage& storage);
void bus_lock(BusLockStorage& storage);
void bus_unlock(BusLockStorage& storage);

}  // namespace sim::devices
