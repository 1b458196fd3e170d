#include "process_state.h"

namespace sim::os {
void sync_reset() {}
}  // namespace sim::os
