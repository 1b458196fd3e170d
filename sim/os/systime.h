// The module's system clock for the other services (file times, notifications).
//
// Times are FILETIME values: 100 ns units since 1601-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>

#include "ce.h"

namespace sim::os {

// The system time now: the clock's base plus the virtual time.
uint64_t system_time_filetime();

// Checks a SYSTEMTIME as SetSystemTime does (wDayOfWeek is not looked at)
// and converts it; false for a time the OS refuses.
bool systemtime_to_filetime(const SYSTEMTIME& st, uint64_t& ft);
// False for a FILETIME with its top bit set.
bool filetime_to_systemtime(uint64_t ft, SYSTEMTIME& st);

}  // namespace sim::os
