// The process's kernel object handles.
//
// Every HANDLE a simulated call returns (files, find searches, mutexes,
// threads, processes, file mappings, message queues, notification requests)
// names an Object in one process-wide table. Handle values are never reused,
// so a stale handle is reported as ERROR_INVALID_HANDLE instead of reaching a
// newer object.
#pragma once

#include <memory>

#include "ce.h"

namespace sim::os {

class Object {
public:
    virtual ~Object() = default;
    // WaitForSingleObject on this object: WAIT_OBJECT_0, WAIT_TIMEOUT,
    // WAIT_ABANDONED or WAIT_FAILED (with the last error set). Objects that
    // cannot be waited on keep the default.
    virtual DWORD wait(DWORD timeout_ms);
    // CloseHandle on the last handle of the object; false fails the call.
    virtual bool close() { return true; }
};

HANDLE handle_new(std::shared_ptr<Object> object);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<Object> handle_get(HANDLE h);
template <class T>
std::shared_ptr<T> handle_get_as(HANDLE h) {
    auto object = std::dynamic_pointer_cast<T>(handle_get(h));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}
// Removes the handle; false (ERROR_INVALID_HANDLE) if it names nothing.
bool handle_close(HANDLE h);
// Drops every handle of the process (tests, between cases).
void handles_reset();

}  // namespace sim::os
