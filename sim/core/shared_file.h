// Shared memory between the processes of one module: a file in run/ mapped
// with MAP_SHARED. POSIX only; a Win32 build of the simulator swaps this file.
#pragma once

#include <cstddef>
#include <filesystem>

namespace sim::os {

struct SharedMapping {
    void* base = nullptr;
    size_t size = 0;
    bool created = false;  // this call made the file: its contents are zero
};

// Maps `size` bytes of `file`, creating it zero-filled if missing. Returns a
// null base (and errno set) on failure. The mapping lasts until unmapped.
SharedMapping map_shared_file(const std::filesystem::path& file, size_t size);
void unmap_shared(const SharedMapping& m);

// Zeroes [offset, offset + length) of a mapping. The host pages wholly inside
// the range give their storage back to the file system (the file gets a hole
// there), so that a sparse file stays small as it is cleared.
void discard_shared(const SharedMapping& m, size_t offset, size_t length);

}  // namespace sim::os
