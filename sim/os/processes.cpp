#include "process_state.h"

namespace sim::os {
void processes_reset() {}
}  // namespace sim::os
