#include "vm_posix.h"

#include <sys/mman.h>

#include <cstdint>

namespace sim::os {

void* reserve_address_space(size_t size, size_t align) {
    // Over-reserve, then give back the ends so that the base is aligned.
    size_t span = size + align;
    if (span < size) return nullptr;
    void* p = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = (start + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    if (base > start) ::munmap(p, base - start);
    uintptr_t end = base + size;
    uintptr_t span_end = start + span;
    if (span_end > end) ::munmap(reinterpret_cast<void*>(end), span_end - end);
    return reinterpret_cast<void*>(base);
}

void release_address_space(void* base, size_t size) {
    if (base) ::munmap(base, size);
}

}  // namespace sim::os
