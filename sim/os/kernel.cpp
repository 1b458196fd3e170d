#include "process_state.h"

namespace sim::os {
void kernel_reset() {}
}  // namespace sim::os
