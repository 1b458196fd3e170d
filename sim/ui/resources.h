// The program's compiled resources (a .res file embedded at build time) and
// the resource calls over them: FindResourceW, LoadResource, SizeofResource,
// LockResource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ce.h"

namespace sim::ui {

// Hands a compiled .res image (bytes that live as long as the process) to the
// resource table; called by the generated source of the build at start-up.
// A malformed image is reported on standard error and registers what came
// before the fault. Returns true.
bool register_resources(const unsigned char* res, size_t size, const char* name);

// The registered resource whose data holds `p`: its integer name (0 for a
// string name) and the bytes from p to the end of its data. False if p lies
// in no resource.
bool resource_containing(const void* p, int& id, size_t& bytes_left);

// For tests: how many resources of a type (RT_DIALOG, ...) are registered.
size_t resource_count(LPCWSTR type);

}  // namespace sim::ui
