// The wide formatter (format.h) and the C runtime's formatting entry points.
//
// Not modelled: floating point (%e %f %g %a). wsprintfW has none on the OS,
// and nothing on the module formats floating point through swprintf or
// _snwprintf either, so those conversions are copied through literally by all
// of them alike.

#include "format.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "../core/wstr.h"

namespace sim::os {

namespace {

// Where formatted characters go: the caller's buffer or a string, with a
// capacity. Characters past the capacity are counted but not stored, so the
// caller learns the length of the whole result.
class Out {
public:
    Out(WCHAR* dst, size_t cap) : dst_(dst), cap_(dst ? cap : 0) {}
    Out(std::u16string* str, size_t cap) : str_(str), cap_(cap) {}

    void fill(char16_t c, size_t n) {
        size_t keep = room(n);
        if (dst_) std::fill_n(dst_ + total_, keep, c);
        if (str_) str_->append(keep, c);
        add(n);
    }
    void put(const char16_t* s, size_t n) {
        size_t keep = room(n);
        if (dst_) std::copy_n(s, keep, dst_ + total_);
        if (str_) str_->append(s, keep);
        add(n);
    }
    void put(char16_t c) { fill(c, 1); }
    size_t total() const { return total_; }

private:
    size_t room(size_t n) const { return total_ >= cap_ ? 0 : std::min(n, cap_ - total_); }
    void add(size_t n) {
        total_ = n > std::numeric_limits<size_t>::max() - total_
                     ? std::numeric_limits<size_t>::max()
                     : total_ + n;
    }

    WCHAR* dst_ = nullptr;
    std::u16string* str_ = nullptr;
    size_t cap_;
    size_t total_ = 0;
};

enum class Size { none, hh, h, l, ll, w };

struct Conversion {
    bool left = false, plus = false, zero = false, alt = false, blank = false;
    bool width_star = false, prec_star = false;
    size_t width = 0;
    bool has_prec = false;
    size_t prec = 0;
    Size size = Size::none;
    char16_t conv = 0;
};

// Widths and precisions beyond this are taken as this: the result is bounded
// by the buffer anyway, and the count must stay representable as an int.
constexpr size_t kMaxField = 0x7FFFFFFF;

size_t parse_number(const WCHAR*& p) {
    size_t v = 0;
    while (*p >= u'0' && *p <= u'9') {
        v = std::min(kMaxField, v * 10 + static_cast<size_t>(*p - u'0'));
        ++p;
    }
    return v;
}

// Parses one conversion after its '%'. Returns false (and leaves `p` where
// the conversion ended) for one that is not known or not complete; nothing
// is read from the arguments while parsing.
bool parse_conversion(const WCHAR*& p, Conversion& s) {
    for (;; ++p) {
        if (*p == u'-')
            s.left = true;
        else if (*p == u'+')
            s.plus = true;
        else if (*p == u'0')
            s.zero = true;
        else if (*p == u'#')
            s.alt = true;
        else if (*p == u' ')
            s.blank = true;
        else
            break;
    }
    if (*p == u'*') {
        s.width_star = true;
        ++p;
    } else {
        s.width = parse_number(p);
    }
    if (*p == u'.') {
        ++p;
        s.has_prec = true;
        if (*p == u'*') {
            s.prec_star = true;
            ++p;
        } else {
            s.prec = parse_number(p);
        }
    }
    if (p[0] == u'h' && p[1] == u'h') {
        s.size = Size::hh;
        p += 2;
    } else if (p[0] == u'h') {
        s.size = Size::h;
        ++p;
    } else if (p[0] == u'l' && p[1] == u'l') {
        s.size = Size::ll;
        p += 2;
    } else if (p[0] == u'l') {
        s.size = Size::l;
        ++p;
    } else if (p[0] == u'w') {
        s.size = Size::w;
        ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
        s.size = Size::ll;
        p += 3;
    } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
        s.size = Size::l;
        p += 3;
    }
    if (*p == 0) return false;
    s.conv = *p++;
    switch (s.conv) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X':
    case u'c':
    case u'C':
    case u's':
    case u'S':
    case u'p':
    case u'%': return true;
    default: return false;
    }
}

void pad(Out& out, const Conversion& s, size_t len, bool before) {
    if (s.width > len && s.left != before) out.fill(u' ', s.width - len);
}

// An integer: sign or prefix, zeros for the precision or the 0 flag, digits.
void put_integer(Out& out, const Conversion& s, uint64_t mag, bool negative, bool is_signed) {
    unsigned base = 10;
    const char* digits_of = "0123456789abcdef";
    if (s.conv == u'o') base = 8;
    if (s.conv == u'x') base = 16;
    if (s.conv == u'X') {
        base = 16;
        digits_of = "0123456789ABCDEF";
    }
    char16_t digits[24];
    size_t nd = 0;
    for (uint64_t v = mag; v; v /= base) digits[nd++] = static_cast<char16_t>(digits_of[v % base]);
    size_t min_digits = s.has_prec ? s.prec : 1;  // %.0d of 0 prints no digits

    char16_t prefix[2];
    size_t np = 0;
    if (is_signed) {
        if (negative)
            prefix[np++] = u'-';
        else if (s.plus)
            prefix[np++] = u'+';
        else if (s.blank)
            prefix[np++] = u' ';
    }
    if (s.alt && base == 16 && mag != 0) {
        prefix[np++] = u'0';
        prefix[np++] = s.conv;
    }
    // '#' with octal makes the first digit a zero.
    if (s.alt && base == 8 && nd >= min_digits) min_digits = nd + 1;

    size_t zeros = min_digits > nd ? min_digits - nd : 0;
    size_t len = np + zeros + nd;
    if (s.zero && !s.left && !s.has_prec && s.width > len) {
        zeros += s.width - len;
        len = s.width;
    }
    pad(out, s, len, true);
    out.put(prefix, np);
    out.fill(u'0', zeros);
    std::reverse(digits, digits + nd);
    out.put(digits, nd);
    pad(out, s, len, false);
}

void put_pointer(Out& out, const Conversion& s, uintptr_t value) {
    char16_t digits[2 * sizeof(uintptr_t)];
    size_t nd = 0;
    for (uintptr_t v = value; v; v >>= 4)
        digits[nd++] = static_cast<char16_t>("0123456789ABCDEF"[v & 15]);
    std::reverse(digits, digits + nd);
    // The module's pointers are 32 bits: eight digits. A host pointer may
    // need more, and gets them all.
    size_t zeros = nd < 8 ? 8 - nd : 0;
    pad(out, s, zeros + nd, true);
    out.fill(u'0', zeros);
    out.put(digits, nd);
    pad(out, s, zeros + nd, false);
}

void put_text(Out& out, const Conversion& s, const char16_t* text, size_t len) {
    pad(out, s, len, true);
    out.put(text, len);
    pad(out, s, len, false);
}

const char16_t kNull[] = u"(null)";

void put_wide_string(Out& out, const Conversion& s, const WCHAR* str) {
    if (!str) str = kNull;
    // With a precision the text need not be terminated: read no further.
    size_t len = 0;
    size_t max = s.has_prec ? s.prec : std::numeric_limits<size_t>::max();
    while (len < max && str[len]) ++len;
    put_text(out, s, str, len);
}

void put_narrow_string(Out& out, const Conversion& s, const char* str) {
    if (!str) {
        put_wide_string(out, s, kNull);
        return;
    }
    size_t len = 0;
    size_t max = s.has_prec ? s.prec : std::numeric_limits<size_t>::max();
    while (len < max && str[len]) ++len;
    // A precision that cuts a UTF-8 sequence drops the incomplete character.
    // Only the bytes within the precision tell: the text need not go on
    // past it, so nothing after them is read.
    if (len == max && len > 0) {
        size_t lead = len;
        while (lead > 0 && (static_cast<unsigned char>(str[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            unsigned char b = static_cast<unsigned char>(str[lead - 1]);
            size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (len - (lead - 1) < need) len = lead - 1;
        }
    }
    std::u16string wide = from_utf8(std::string_view(str, len));
    put_text(out, s, wide.data(), wide.size());
}

// A narrow character of host text: ASCII as it is, anything else is not a
// whole UTF-8 character and shows as the replacement character.
char16_t narrow_char(int c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD';
}

bool narrow_for(const Conversion& s, bool upper) {
    if (s.size == Size::h || s.size == Size::hh) return true;
    if (s.size == Size::l || s.size == Size::w || s.size == Size::ll) return false;
    return upper;
}

void format(Out& out, const WCHAR* fmt, va_list args) {
    if (!fmt) return;
    const WCHAR* p = fmt;
    while (*p) {
        const WCHAR* run = p;
        while (*p && *p != u'%') ++p;
        out.put(run, static_cast<size_t>(p - run));
        if (!*p) break;
        const WCHAR* start = p++;
        Conversion s;
        if (!parse_conversion(p, s)) {
            out.put(start, static_cast<size_t>(p - start));
            continue;
        }
        if (s.width_star) {
            int w = va_arg(args, int);
            if (w < 0) {
                s.left = true;
                w = w == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -w;
            }
            s.width = std::min(kMaxField, static_cast<size_t>(w));
        }
        if (s.prec_star) {
            int pr = va_arg(args, int);
            if (pr < 0)
                s.has_prec = false;  // a negative precision is taken as none
            else
                s.prec = std::min(kMaxField, static_cast<size_t>(pr));
        }
        switch (s.conv) {
        case u'%': out.put(u'%'); break;
        case u'd':
        case u'i': {
            int64_t v;
            if (s.size == Size::ll)
                v = va_arg(args, long long);
            else
                v = va_arg(args, int);
            if (s.size == Size::h) v = static_cast<short>(v);
            if (s.size == Size::hh) v = static_cast<signed char>(v);
            uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            put_integer(out, s, mag, v < 0, true);
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            uint64_t v;
            if (s.size == Size::ll)
                v = va_arg(args, unsigned long long);
            else
                v = va_arg(args, unsigned int);
            if (s.size == Size::h) v = static_cast<unsigned short>(v);
            if (s.size == Size::hh) v = static_cast<unsigned char>(v);
            put_integer(out, s, v, false, false);
            break;
        }
        case u'p': put_pointer(out, s, reinterpret_cast<uintptr_t>(va_arg(args, void*))); break;
        case u'c':
        case u'C': {
            int c = va_arg(args, int);
            char16_t ch = narrow_for(s, s.conv == u'C') ? narrow_char(c) : static_cast<char16_t>(c);
            put_text(out, s, &ch, 1);
            break;
        }
        case u's':
        case u'S':
            if (narrow_for(s, s.conv == u'S'))
                put_narrow_string(out, s, va_arg(args, const char*));
            else
                put_wide_string(out, s, va_arg(args, const WCHAR*));
            break;
        }
    }
}

}  // namespace

size_t wformat_to(WCHAR* dst, size_t count, const WCHAR* fmt, va_list args) {
    va_list ap;
    va_copy(ap, args);
    Out out(dst, count);
    format(out, fmt, ap);
    va_end(ap);
    return out.total();
}

std::u16string wformat(const WCHAR* fmt, va_list args, size_t limit) {
    va_list ap;
    va_copy(ap, args);
    std::u16string s;
    Out out(&s, limit);
    format(out, fmt, ap);
    va_end(ap);
    return s;
}

std::u16string wformatf(const WCHAR* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::u16string s = wformat(fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace sim::os

// ---------------------------------------------------------------------------
// The C runtime's entry points
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<int>::max());

// wsprintfW's buffer is 1024 characters, terminator included.
constexpr size_t kWsprintfMax = 1024;

}  // namespace

// The OS's old form without a size: the whole result and a terminator, as
// much as the caller's buffer must hold.
int swprintf(WCHAR* buffer, const WCHAR* format, ...) {
    if (!buffer || !format) return -1;
    va_list ap;
    va_start(ap, format);
    size_t n = sim::os::wformat_to(buffer, kMaxCount, format, ap);
    va_end(ap);
    if (n >= kMaxCount) {
        buffer[kMaxCount] = 0;
        return -1;
    }
    buffer[n] = 0;
    return static_cast<int>(n);
}

// At most `count` characters: a shorter result is terminated and its length
// returned; one of exactly `count` is written whole without terminator and
// gives `count`; a longer one is cut at `count`, unterminated, and gives -1.
// A null buffer with a count of 0 asks for the length of the result.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    if (!format || (!buffer && count != 0)) return -1;
    size_t n = sim::os::wformat_to(buffer, count, format, args);
    if (!buffer) return n > kMaxCount ? -1 : static_cast<int>(n);
    if (n < count) {
        buffer[n] = 0;
        return n > kMaxCount ? -1 : static_cast<int>(n);
    }
    if (n == count && n <= kMaxCount) return static_cast<int>(n);
    return -1;
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vsnwprintf(buffer, count, format, ap);
    va_end(ap);
    return n;
}

// Always terminated within its 1024 characters; returns what it stored.
int WINAPI wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    if (!buffer) return -1;
    va_list ap;
    va_start(ap, format);
    size_t n = sim::os::wformat_to(buffer, kWsprintfMax - 1, format, ap);
    va_end(ap);
    n = std::min(n, kWsprintfMax - 1);
    buffer[n] = 0;
    return static_cast<int>(n);
}
