// Win32 side of the bus lock: the owner word names a process by its id and
// the low 32 bits of its creation time (100 ns units), so that a later
// process given the same id is not taken for the owner. A waiter asks the
// system whether the owner still runs: a process that has ended keeps its
// object (and so its id and times) while a handle to it is open, and then
// its exit code is no longer STILL_ACTIVE.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "bus_lock.h"

namespace sim::devices {

namespace {

// The creation time of a process; false when the system no longer knows one
// by that id (or it cannot be asked).
bool creation_time(HANDLE process, uint64_t& time) {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    time = static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    return true;
}

uint64_t owner_word(DWORD pid, uint64_t time) { return (time & 0xFFFFFFFFu) << 32 | pid; }

// False once the process `owner` names has ended: gone, ended but still
// held open by someone, or its id now another process's.
bool alive(uint64_t owner) {
    DWORD pid = static_cast<DWORD>(owner & 0xFFFFFFFFu);
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to ask: wait on
    bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    uint64_t time;
    bool same = owner >> 32 == 0 || !creation_time(h, time) || owner_word(pid, time) == owner;
    ::CloseHandle(h);
    return running && same;
}

}  // namespace

uint64_t bus_lock_self = 0;

uint64_t bus_lock_identify() {
    uint64_t time = 0;
    creation_time(::GetCurrentProcess(), time);
    bus_lock_self = owner_word(::GetCurrentProcessId(), time);
    return bus_lock_self;
}

// A bus access holds the lock for well under a microsecond: spin a little,
// then give the processor away; every so often look whether the owner died.
void bus_lock_wait(BusLockStorage& storage, uint64_t self) {
    constexpr unsigned kSpins = 64;
    constexpr unsigned kYieldsPerOwnerCheck = 64;
    for (unsigned tries = 0;; ++tries) {
        uint64_t owner = storage.owner.load(std::memory_order_relaxed);
        if (owner == 0) {
            if (storage.owner.compare_exchange_weak(owner, self, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
                return;
            continue;
        }
        if (tries < kSpins) {
            YieldProcessor();
            continue;
        }
        if ((tries - kSpins) % kYieldsPerOwnerCheck == kYieldsPerOwnerCheck - 1 && !alive(owner)) {
            // Taken over from a dead owner: only one waiter's exchange succeeds.
            if (storage.owner.compare_exchange_strong(owner, self, std::memory_order_acquire,
                                                      std::memory_order_relaxed))
                return;
            continue;
        }
        ::SwitchToThread();
    }
}

}  // namespace sim::devices
