#include "process_state.h"

namespace sim::os {
void registry_reset() {}
}  // namespace sim::os
