// How every call of the OS API fails: the calling thread's last error is set,
// and the call returns its failure value.
#pragma once

#include "ce.h"

namespace sim::os {

template <class T>
T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

inline BOOL fail(DWORD error) { return fail<BOOL>(error, FALSE); }

}  // namespace sim::os
