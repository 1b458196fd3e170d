#include "process_state.h"

namespace sim::os {
void memory_reset() {}
}  // namespace sim::os
