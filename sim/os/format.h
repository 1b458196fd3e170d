// The one wide formatter of the simulated C runtime, behind swprintf,
// _snwprintf, _vsnwprintf, wsprintfW and NKDbgPrintfW.
//
// It follows the conventions of the module's wide C runtime, not those of the
// host's wprintf:
//
//   %s  wide string (WCHAR*)        %S  narrow string (char*, UTF-8 on the host)
//   %c  wide character (as int)     %C  narrow character (as int)
//   %hs %hc  narrow, explicitly     %ls %lc %ws %wc  wide, explicitly
//   %d %i %u %o %x %X  32-bit int;  h, hh narrow them; l is 32 bits as on the
//                      module (DWORD, LONG); ll and I64 take 64 bits
//   %p  the pointer in upper-case hex, at least 8 digits
//   %%  a percent sign
//
// Flags - + 0 # and blank, a width, a precision (%.8x, %.3s), and * for
// either. A null string pointer prints "(null)". A conversion it does not
// know (%f, %n, %q ...) is copied through literally and takes no argument:
// nothing on the module formats floating point, and %n would write through a
// pointer the format chose.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "ce.h"

namespace sim::os {

// Writes at most `count` characters of the result to `dst` (never a
// terminator) and returns the length of the whole result, which may be more.
// `dst` may be null when `count` is 0. `args` is copied, not consumed.
size_t wformat_to(WCHAR* dst, size_t count, const WCHAR* fmt, va_list args);

// The result as a string, cut at `limit` characters.
std::u16string wformat(const WCHAR* fmt, va_list args, size_t limit = 65536);
std::u16string wformatf(const WCHAR* fmt, ...);

}  // namespace sim::os
