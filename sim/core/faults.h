// Failure injection for tests: declarative, per OS call.
//
//   fault_inject("CreateFileW", ERROR_ACCESS_DENIED, 1, "\\boot.bin");
//
// makes the next CreateFileW whose subject (its path, name or key) contains
// "\boot.bin", compared without regard to letter case, fail with that error.
// A count of -1 fails every matching call until faults_reset().
//
// Only calls whose services check for faults can be named: any other name (a
// misspelt one, a call that is not simulated) throws std::invalid_argument,
// so that a test cannot pass on a fault that never fires.
#pragma once

#include <string>
#include <string_view>

#include "ce.h"

namespace sim::os {

void fault_inject(std::string call, DWORD error, int count = 1, std::string match = {});
// For the services: the error the call must fail with, or 0 to go on.
DWORD fault_check(std::string_view call, std::string_view subject = {});
DWORD fault_check(std::string_view call, const WCHAR* subject);
void faults_reset();

}  // namespace sim::os
