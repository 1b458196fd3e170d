// File mappings of the simulated OS (CreateFileMappingW, MapViewOfFile).
#pragma once

namespace sim::os {

// Drops the process's views and named mappings (memory_reset calls it).
void mappings_reset();

}  // namespace sim::os
