// The program's own threads, as the OS services count them.
#pragma once

namespace sim::os {

// Threads of this process that CreateThread started and that have not ended.
// A thread counts from its CreateThread call until its routine has returned
// (or the process ended on it), and no longer once its handle is signalled.
// Not counted: the process's first thread, and host threads that the
// simulator, a sanitizer or a test runs for itself.
int program_threads();

}  // namespace sim::os
