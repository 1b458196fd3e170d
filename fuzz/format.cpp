// The wide formatter against the C library: conversions built from the
// input (flags, width, precision, size and conversion, each one the two
// libraries define alike) with fuzzed argument values, formatted by
// _snwprintf into a buffer of fuzzed size and by snprintf; the texts, the
// counts and the cut must agree. Then narrow and wide strings under "%.Ns"
// and "%.NS" whose text has no terminator within the precision (the
// formatter must read no further than the precision allows).
#include "os/format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_module.h"

namespace {

class Input {
public:
    Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | byte();
        return v;
    }
    size_t left() const { return n_ - i_; }
    const uint8_t* rest() const { return d_ + i_; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The module's result, cut as _snwprintf cuts it, and its return value.
int ours(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vsnwprintf(buffer, count, format, ap);
    va_end(ap);
    return n;
}

// Compares one result with the C library's full text `want`.
void agree(const std::string& fmt_ours, const std::string& want, size_t count, int got,
           const WCHAR* buffer) {
    size_t len = want.size();
    std::string what =
        "format \"" + fmt_ours + "\" count " + std::to_string(count) + " wants \"" + want + "\"";
    if (len < count) {
        FUZZ_CHECK_MSG(got == static_cast<int>(len), what);
        FUZZ_CHECK_MSG(std::u16string(buffer) == widen(want), what);
    } else {
        FUZZ_CHECK_MSG(got == (len == count ? static_cast<int>(count) : -1), what);
        FUZZ_CHECK_MSG(std::u16string(buffer, count) == widen(want.substr(0, count)), what);
    }
}

// One integer conversion built from the input.
void integer_case(Input& in) {
    static const char kConv[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    uint8_t flags = in.byte(), shape = in.byte(), widths = in.byte();
    char conv = kConv[shape % 6];
    bool is_signed = conv == 'd' || conv == 'i';
    std::string f = "%";
    if (flags & 1) f += '-';
    if (flags & 2 && is_signed) f += '+';
    if (flags & 4 && is_signed) f += ' ';
    if (flags & 8) f += '0';
    if (flags & 16 && !is_signed) f += '#';
    bool star_width = flags & 32, star_prec = flags & 64;
    int width = widths % 40, prec = (widths / 40) % 6 == 5 ? -1 : (widths / 40) % 6 * 3;
    if (star_width)
        f += '*';
    else if (width)
        f += std::to_string(width);
    if (star_prec)
        f += ".*";
    else if (prec >= 0)
        f += "." + std::to_string(prec);
    int size = (shape / 6) % 5;  // none, hh, h, l (32 bits here), ll / I64
    std::string ours_fmt = f, libc_fmt = f;
    static const char* const kOurs[] = {"", "hh", "h", "l", "I64"};
    static const char* const kLibc[] = {"", "hh", "h", "", "ll"};
    ours_fmt += kOurs[size];
    libc_fmt += kLibc[size];
    ours_fmt += conv;
    libc_fmt += conv;
    ours_fmt = "<" + ours_fmt + ">";
    libc_fmt = "<" + libc_fmt + ">";
    int w_arg = static_cast<int>(static_cast<int8_t>(in.byte())) * 3;
    int p_arg = static_cast<int>(static_cast<int8_t>(in.byte())) % 40;
    uint64_t v = in.u64();
    size_t count = in.byte();

    char want[512];
    std::u16string wfmt = widen(ours_fmt);
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[count + 1]);
    std::fill_n(buffer.get(), count + 1, 0);
    int got;
    // The argument list: the star values first, then the value as the
    // conversion's size takes it.
    auto run = [&](auto value) {
        if (star_width && star_prec) {
            std::snprintf(want, sizeof want, libc_fmt.c_str(), w_arg, p_arg, value);
            got = ours(buffer.get(), count, wfmt.c_str(), w_arg, p_arg, value);
        } else if (star_width) {
            std::snprintf(want, sizeof want, libc_fmt.c_str(), w_arg, value);
            got = ours(buffer.get(), count, wfmt.c_str(), w_arg, value);
        } else if (star_prec) {
            std::snprintf(want, sizeof want, libc_fmt.c_str(), p_arg, value);
            got = ours(buffer.get(), count, wfmt.c_str(), p_arg, value);
        } else {
            std::snprintf(want, sizeof want, libc_fmt.c_str(), value);
            got = ours(buffer.get(), count, wfmt.c_str(), value);
        }
    };
    if (size == 4) {
        if (is_signed)
            run(static_cast<long long>(v));
        else
            run(static_cast<unsigned long long>(v));
    } else {
        if (is_signed)
            run(static_cast<int>(v));
        else
            run(static_cast<unsigned>(v));
    }
    agree(ours_fmt, want, count, got, buffer.get());
}

// Strings and characters: ASCII text, where the narrow and wide forms agree
// with the C library's %s.
void string_case(Input& in) {
    uint8_t flags = in.byte(), widths = in.byte();
    size_t count = in.byte();
    size_t n = std::min<size_t>(in.left(), 200);
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>(0x20 + in.rest()[i] % 0x5F);
    std::string f = "%";
    if (flags & 1) f += '-';
    int width = widths % 30;
    if (width) f += std::to_string(width);
    bool has_prec = flags & 2;
    int prec = (widths / 30) * 3;
    if (has_prec) f += "." + std::to_string(prec);
    char want[512];
    // The character takes the flags and width, not the precision (which C
    // leaves undefined for %c).
    std::string fc = "%";
    if (flags & 1) fc += '-';
    if (width) fc += std::to_string(width);
    std::snprintf(want, sizeof want, (f + "s|" + fc + "c").c_str(), text.c_str(),
                  text.empty() ? 'z' : text[0]);
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[count + 1]);
    // %S and %hs take narrow text, %s and %ls wide; %C narrow, %c wide.
    static const char* const kForms[][2] = {{"S", "C"}, {"hs", "hc"}, {"s", "c"}, {"ls", "lc"}};
    std::u16string wide = widen(text);
    for (int k = 0; k < 4; ++k) {
        std::fill_n(buffer.get(), count + 1, 0);
        std::string of = f + kForms[k][0] + "|" + fc + kForms[k][1];
        std::u16string wfmt = widen(of);
        int ch = text.empty() ? 'z' : text[0];
        int got = k < 2 ? ours(buffer.get(), count, wfmt.c_str(), text.c_str(), ch)
                        : ours(buffer.get(), count, wfmt.c_str(), wide.c_str(), ch);
        agree(of, want, count, got, buffer.get());
    }
}

// Text without a terminator within the precision: exactly the precision's
// characters are there, in a block of their own size.
void unterminated_case(Input& in) {
    size_t prec = in.byte() % 64;
    size_t n = std::min(prec, in.left());
    std::unique_ptr<char[]> narrow(new char[n ? n : 1]);
    std::unique_ptr<WCHAR[]> wide(new WCHAR[n ? n : 1]);
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(0x21 + in.rest()[i] % 0x5E);
        narrow[i] = c;
        wide[i] = static_cast<WCHAR>(c);
        text += c;
    }
    // Any bytes from the input: UTF-8 cut by the precision drops its
    // incomplete character, never reads on.
    std::unique_ptr<char[]> raw(new char[n ? n : 1]);
    std::memcpy(raw.get(), in.rest(), n);
    std::u16string fmt = widen("%." + std::to_string(n) + "S|%." + std::to_string(n) + "s");
    std::u16string got = sim::os::wformatf(fmt.c_str(), narrow.get(), wide.get());
    FUZZ_CHECK_MSG(got == widen(text + "|" + text), "unterminated text of " + std::to_string(n));
    std::u16string fmt2 = widen("%." + std::to_string(n) + "hs");
    std::u16string cut = sim::os::wformatf(fmt2.c_str(), raw.get());
    FUZZ_CHECK(cut.size() <= n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (in.byte() % 3) {
    case 0: integer_case(in); break;
    case 1: string_case(in); break;
    case 2: unterminated_case(in); break;
    }
    return 0;
}
