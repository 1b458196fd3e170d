// Host address space for the module's reservations: inaccessible ranges
// (mmap PROT_NONE), so that a plain dereference of a register window faults
// instead of reading host memory. POSIX only; a Win32 build swaps this file.
#pragma once

#include <cstddef>

namespace sim::os {

// Reserves `size` bytes at an address aligned to `align` (a power of two,
// at least a page); null on failure.
void* reserve_address_space(size_t size, size_t align);
void release_address_space(void* base, size_t size);

}  // namespace sim::os
