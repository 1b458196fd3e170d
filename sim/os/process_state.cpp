#include "process_state.h"

#include "../ui/ui.h"

namespace sim::os {

void reset_process_state() {
    // Handles first: closing them releases files, mutexes and mappings that
    // the services below then forget.
    handles_reset();
    files_reset();
    registry_reset();
    sync_reset();
    memory_reset();
    processes_reset();
    kernel_reset();
    time_reset();
    debug_reset();
    notifications_reset();
    ui::ui_reset();
    faults_reset();
    vclock_detach();
}

}  // namespace sim::os
