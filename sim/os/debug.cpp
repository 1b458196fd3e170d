// Kernel debug output: OutputDebugStringW and NKDbgPrintfW.
//
// The module's kernel passes the text on exactly as written: no prefix, no
// line end of its own (the programs end their lines with "\r\n"). Here it
// goes to the module's log/debug.log, in one write per call so that lines of
// processes running at once do not interleave; with --verbose, and when no
// module is attached, to standard error as well.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "../core/runtime.h"
#include "../core/wstr.h"
#include "ce.h"
#include "core/module.h"
#include "format.h"

namespace sim::os {

namespace {

// One message of NKDbgPrintfW is cut at this many characters: a bound of the
// simulator, so that a runaway width cannot exhaust the host's memory.
constexpr size_t kMaxMessage = 65536;

void debug_write(std::u16string_view text) {
    if (text.empty()) return;
    std::string utf8 = to_utf8(text);
    bool attached = module_attached();
    if (attached) module().append_log("debug.log", utf8);
    if (!attached || process_info().verbose) {
        std::fwrite(utf8.data(), 1, utf8.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace

}  // namespace sim::os

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString) return;
    sim::os::debug_write(lpOutputString);
}

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    if (!lpszFmt) return;
    va_list ap;
    va_start(ap, lpszFmt);
    std::u16string text = sim::os::wformat(lpszFmt, ap, sim::os::kMaxMessage);
    va_end(ap);
    sim::os::debug_write(text);
}
