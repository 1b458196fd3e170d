#include "process_state.h"

namespace sim::os {
void time_reset() {}
}  // namespace sim::os
