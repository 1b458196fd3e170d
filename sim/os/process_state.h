// Per-process state of the simulated OS, dropped when a process detaches
// from its module (tests detach between cases; a real process just ends).
#pragma once

namespace sim::os {

void reset_process_state();

// Each service drops its own state.
void handles_reset();
void faults_reset();
void vclock_detach();
void files_reset();
void registry_reset();
void sync_reset();
void memory_reset();
void processes_reset();
void kernel_reset();
void time_reset();
void debug_reset();
void notifications_reset();

}  // namespace sim::os
