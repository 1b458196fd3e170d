#include "process_state.h"

namespace sim::os {
void files_reset() {}
}  // namespace sim::os
