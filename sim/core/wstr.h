// UTF-16 text of the module's API beside the UTF-8 text of the host.
#pragma once

#include <string>
#include <string_view>

#include "ce.h"

namespace sim {

// Host text in UTF-8; the module's WCHAR text in UTF-16. Unpaired surrogates
// become U+FFFD on the way out, invalid UTF-8 becomes U+FFFD on the way in.
std::string to_utf8(std::u16string_view s);
std::string to_utf8(const WCHAR* s);  // null gives ""
std::u16string from_utf8(std::string_view s);
// Whether host text is UTF-8 that from_utf8 takes as it is.
bool is_utf8(std::string_view s);
// Host text for a message: bytes outside ASCII as \xNN, so that text that
// is not UTF-8 shows what it holds.
std::string escaped_bytes(std::string_view s);

inline std::u16string_view wview(const WCHAR* s) {
    return s ? std::u16string_view(s) : std::u16string_view();
}

// Letter case folding of the module's file system and registry: ASCII and
// Latin-1 letters, as the OS's own comparisons fold them.
char16_t fold_case(char16_t c);
std::u16string fold_case(std::u16string_view s);
bool equal_nocase(std::u16string_view a, std::u16string_view b);

// Copies s into the caller's buffer of `count` characters, terminator
// included; never writes past it. Returns characters copied (no terminator).
size_t copy_bounded(WCHAR* dst, size_t count, std::u16string_view s);

}  // namespace sim
