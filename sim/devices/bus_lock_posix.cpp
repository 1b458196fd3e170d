#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bus_lock.h"

namespace sim::devices {

namespace {

// A forked child is another process: it must not take the lock in its
// parent's name.
void forget_identity_in_child() { bus_lock_self = 0; }

// The state letter and start time (clock ticks since boot) of a process,
// from /proc/PID/stat; false when it cannot be read.
bool process_stat(pid_t pid, char& state, uint64_t& start_time) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // "pid (command) state ppid ...": the command may hold blanks and
    // parentheses; the start time is the 20th field after it.
    const char* p = std::strrchr(line, ')');
    if (!p || p[1] != ' ') return false;
    state = p[2];
    p += 2;
    for (int field = 1; field < 20 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    if (!p) return false;
    start_time = std::strtoull(p, nullptr, 10);
    return true;
}

// The owner word of a process: its id, and the low bits of its start time
// so that a later process given the same id is not taken for it.
uint64_t owner_word(pid_t pid, uint64_t start_time) {
    return (start_time & 0xFFFFFFFFu) << 32 | static_cast<uint32_t>(pid);
}

// False once the process `owner` names has ended: gone, a zombie its parent
// has not waited for yet (a killed process is one until then), or its id
// now another process's.
bool alive(uint64_t owner) {
    pid_t pid = static_cast<pid_t>(owner & 0xFFFFFFFFu);
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    char state;
    uint64_t start_time;
    if (!process_stat(pid, state, start_time)) return true;  // cannot tell: wait on
    if (state == 'Z' || state == 'X') return false;
    // An owner whose start time was not known names its process by id alone.
    return owner >> 32 == 0 || owner_word(pid, start_time) == owner;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

uint64_t bus_lock_self = 0;

uint64_t bus_lock_identify() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_identity_in_child); });
    pid_t pid = ::getpid();
    char state;
    uint64_t start_time = 0;
    process_stat(pid, state, start_time);
    bus_lock_self = owner_word(pid, start_time);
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
            cpu_relax();
            continue;
        }
        if ((tries - kSpins) % kYieldsPerOwnerCheck == kYieldsPerOwnerCheck - 1 && !alive(owner)) {
            // Taken over from a dead owner: only one waiter's exchange succeeds.
            if (storage.owner.compare_exchange_strong(owner, self, std::memory_order_acquire,
                                                      std::memory_order_relaxed))
                return;
            continue;
        }
        sched_yield();
    }
}

}  // namespace sim::devices
