// Per-process state of the simulated module, dropped when a process detaches
// from its module (tests detach between cases; a real process just ends).
//
// Each service of the layers above registers its own reset when it is linked
// in, so this layer knows none of them; a service that is not linked has no
// state to drop.
#pragma once

namespace sim::os {

// When a service's state is dropped, first to last. Handles go first: closing
// them releases files, mutexes and mappings that the services after them then
// forget. The fault list and the clock go last, so nothing reset before them
// trips over a fault or finds no clock.
enum class ResetStage {
    handles,
    files,
    registry,
    sync,
    memory,
    mappings,
    bus,
    processes,
    kernel,
    time,
    debug,
    notifications,
    ui,
    faults,
    clock,
};

// Adds a service's reset; returns true, so a service can register from the
// initialiser of a namespace-scope constant.
bool register_process_reset(ResetStage stage, void (*reset)());

// Runs every registered reset in stage order.
void reset_process_state();

}  // namespace sim::os
