#include "process_state.h"

namespace sim::os {
void debug_reset() {}
}  // namespace sim::os
