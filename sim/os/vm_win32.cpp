// Win32 side of the module's address space reservations: reserved, never
// committed pages (PAGE_NOACCESS), so that a plain dereference of a
// register window faults instead of reading host memory.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>

#include "vm_posix.h"

namespace sim::os {

void* reserve_address_space(size_t size, size_t align) {
    // A reservation cannot be given back in part: find an aligned base in a
    // larger one, give that back, and reserve exactly there. Another thread
    // may take the range in between; then look again.
    size_t span = size + align;
    if (span < size) return nullptr;
    for (int tries = 0; tries < 64; ++tries) {
        void* p = ::VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS);
        if (!p) return nullptr;
        uintptr_t base =
            (reinterpret_cast<uintptr_t>(p) + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
        ::VirtualFree(p, 0, MEM_RELEASE);
        void* q = ::VirtualAlloc(reinterpret_cast<void*>(base), size, MEM_RESERVE, PAGE_NOACCESS);
        if (q) return q;
    }
    return nullptr;
}

void release_address_space(void* base, size_t) {
    if (base) ::VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace sim::os
