// The wide string routines of the module's C runtime, for WCHAR text.
//
// They behave as the C library's do, with one difference: a null pointer
// where text is read counts as the empty text and a null destination is left
// alone, so that a program bug shows up as wrong text in a test rather than
// as a crash of the simulator.

#include <cstdint>

#include "ce.h"

namespace {

// Comparisons without regard to letter case fold to lower case, as the C
// runtime's do (this orders '_' after the letters), over ASCII and the
// Latin-1 letters: the same letters the file system and registry fold.
char16_t lower(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

const WCHAR kEmpty[1] = {0};

const WCHAR* text(const WCHAR* s) { return s ? s : kEmpty; }

int sign(int d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

template <typename Fold>
int compare(const WCHAR* a, const WCHAR* b, size_t count, Fold fold) {
    a = text(a);
    b = text(b);
    for (size_t i = 0; i < count; ++i) {
        int ca = fold(a[i]), cb = fold(b[i]);
        if (ca != cb) return sign(ca - cb);
        if (ca == 0) return 0;
    }
    return 0;
}

int same(char16_t c) { return c; }
int folded(char16_t c) { return lower(c); }

bool is_c_space(WCHAR c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Decimal text to a 32-bit long as the module's runtime reads it: blanks,
// a sign, digits up to the first other character. Overflow wraps modulo 2^32
// as the module's 32-bit arithmetic does (kept unsigned here, so it is
// defined on the host).
int32_t parse_long(const WCHAR* s) {
    s = text(s);
    while (is_c_space(*s)) ++s;
    bool negative = false;
    if (*s == u'+' || *s == u'-') negative = *s++ == u'-';
    uint32_t v = 0;
    while (*s >= u'0' && *s <= u'9') v = v * 10u + static_cast<uint32_t>(*s++ - u'0');
    if (negative) v = 0u - v;
    return static_cast<int32_t>(v);
}

}  // namespace

size_t wcslen(const WCHAR* s) {
    s = text(s);
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
    if (!dst) return dst;
    src = text(src);
    size_t i = 0;
    do dst[i] = src[i];
    while (src[i++]);
    return dst;
}

// As in C: stops at `count`, without terminator when src is that long, and
// fills the rest of the `count` characters with zeros when it is shorter.
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t count) {
    if (!dst) return dst;
    src = text(src);
    size_t i = 0;
    for (; i < count && src[i]; ++i) dst[i] = src[i];
    for (; i < count; ++i) dst[i] = 0;
    return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
    if (!dst) return dst;
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

int wcscmp(const WCHAR* a, const WCHAR* b) { return compare(a, b, SIZE_MAX, same); }
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) { return compare(a, b, count, same); }
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return compare(a, b, SIZE_MAX, folded); }
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) { return compare(a, b, count, folded); }

// Asked for 0, wcschr finds the terminator, as in C.
WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    if (!s) return nullptr;
    for (;; ++s) {
        if (*s == c) return const_cast<WCHAR*>(s);
        if (!*s) return nullptr;
    }
}

WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    if (!s) return nullptr;
    const WCHAR* found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (!*s) return const_cast<WCHAR*>(found);
    }
}

WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub) {
    if (!s) return nullptr;
    sub = text(sub);
    if (!*sub) return const_cast<WCHAR*>(s);
    for (; *s; ++s) {
        size_t i = 0;
        while (sub[i] && s[i] == sub[i]) ++i;
        if (!sub[i]) return const_cast<WCHAR*>(s);
    }
    return nullptr;
}

long _wtol(const WCHAR* s) { return parse_long(s); }
int _wtoi(const WCHAR* s) { return parse_long(s); }
