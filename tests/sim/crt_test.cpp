// The wide C runtime: the formatter behind swprintf, _snwprintf, wsprintfW,
// the WCHAR string routines and _wtol.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ce.h"
#include "core/wstr.h"
#include "os/format.h"
#include "support/module_fixture.h"

namespace {

using Formatted = std::function<std::u16string()>;

// Formats through _vsnwprintf (the va_list path the other entry points share)
// and checks that the count it returns is the length of what it wrote.
std::u16string sw(const WCHAR* fmt, ...) {
    std::vector<WCHAR> buf(4096, u'#');
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnwprintf(buf.data(), buf.size() - 1, fmt, ap);
    va_end(ap);
    EXPECT_GE(n, 0);
    if (n < 0) return u"<failed>";
    EXPECT_EQ(buf[n], 0) << "not terminated";
    return std::u16string(buf.data(), n);
}

struct FormatCase {
    const char* id;
    std::u16string expected;
    Formatted run;
};

// Failures name the case.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.id; }

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, Converts) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(sim::to_utf8(c.run()), sim::to_utf8(c.expected)) << c.id;
}

const FormatCase kFormatCases[] = {
    {"plain", u"no conversions", [] { return sw(u"no conversions"); }},
    {"d", u"42 -7", [] { return sw(u"%d %i", 42, -7); }},
    {"int_min", u"-2147483648", [] { return sw(u"%d", INT32_MIN); }},
    {"u", u"4294967295", [] { return sw(u"%u", 0xFFFFFFFFu); }},
    {"x_X", u"beef BEEF", [] { return sw(u"%x %X", 0xBEEF, 0xBEEF); }},
    {"o", u"10 17", [] { return sw(u"%o %o", 8, 15); }},
    {"prec_hex", u"00001234", [] { return sw(u"%.8x", 0x1234); }},
    {"zero_hex", u"000000AB", [] { return sw(u"%08X", 0xAB); }},
    {"left", u"42   |", [] { return sw(u"%-5d|", 42); }},
    {"right", u"   42|", [] { return sw(u"%5d|", 42); }},
    {"zero_negative", u"-0042", [] { return sw(u"%05d", -42); }},
    {"zero_plus", u"+0042", [] { return sw(u"%+05d", 42); }},
    {"left_beats_zero", u"7       |", [] { return sw(u"%-08d|", 7); }},
    {"prec_beats_zero", u"     007", [] { return sw(u"%08.3d", 7); }},
    {"prec_int", u"  007 -007", [] { return sw(u"%5.3d %.3d", 7, -7); }},
    {"prec_zero_of_zero", u"[]", [] { return sw(u"[%.0d]", 0); }},
    {"alt_hex", u"0xff 0XFF 0", [] { return sw(u"%#x %#X %#x", 255, 255, 0); }},
    {"alt_hex_zero_pad", u"0x00ff", [] { return sw(u"%#06x", 255); }},
    {"alt_octal", u"010 0", [] { return sw(u"%#o %#o", 8, 0); }},
    {"plus", u"+5 -5 +0", [] { return sw(u"%+d %+d %+d", 5, -5, 0); }},
    {"blank", u" 5 -5", [] { return sw(u"% d % d", 5, -5); }},
    {"plus_beats_blank", u"+5", [] { return sw(u"%+ d", 5); }},
    {"plus_unsigned", u"5", [] { return sw(u"%+u", 5u); }},
    {"star_width", u"    42|", [] { return sw(u"%*d|", 6, 42); }},
    {"star_negative_width", u"42    |", [] { return sw(u"%*d|", -6, 42); }},
    {"star_prec", u"abc|", [] { return sw(u"%.*s|", 3, u"abcdef"); }},
    {"star_both", u"  00042", [] { return sw(u"%*.*d", 7, 5, 42); }},
    {"star_negative_prec", u"abcdef", [] { return sw(u"%.*s", -1, u"abcdef"); }},
    {"wide_string", u"[wide]", [] { return sw(u"[%s]", u"wide"); }},
    {"narrow_string", u"[narrow]", [] { return sw(u"[%S]", "narrow"); }},
    {"narrow_utf8", u"Gr\u00FC\u00DFe \u20AC",
     [] {
         return sw(u"%S",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x82\xAC");
     }},
    {"explicit_widths", u"a b c d", [] { return sw(u"%hs %ls %ws %hS", "a", u"b", u"c", "d"); }},
    {"string_width", u"    ab|ab  |", [] { return sw(u"%6s|%-4s|", u"ab", u"ab"); }},
    {"string_prec", u"abc", [] { return sw(u"%.3s", u"abcdef"); }},
    {"narrow_prec", u"abc", [] { return sw(u"%.3S", "abcdef"); }},
    {"narrow_prec_cuts_char", u"a", [] { return sw(u"%.2S", "a\xE2\x82\xAC"); }},
    {"null_strings", u"(null) (null)",
     [] { return sw(u"%s %S", (WCHAR*)nullptr, (char*)nullptr); }},
    {"null_prec", u"(nu", [] { return sw(u"%.3s", (WCHAR*)nullptr); }},
    {"wide_char", u"\u03A9", [] { return sw(u"%c", 0x3A9); }},
    {"narrow_chars", u"AbZ", [] { return sw(u"%C%hc%C", 'A', 'b', 'Z'); }},
    {"explicit_wide_char", u"\u20AC", [] { return sw(u"%lc", 0x20AC); }},
    {"char_width", u"  x|y  |", [] { return sw(u"%3c|%-3c|", u'x', u'y'); }},
    {"percent", u"100% %", [] { return sw(u"100%% %%"); }},
    {"long_is_32_bits", u"-1 4294967295 ffffffff",
     [] { return sw(u"%ld %lu %lx", (LONG)-1, (DWORD)0xFFFFFFFF, (DWORD)0xFFFFFFFF); }},
    {"short", u"-1 9029", [] { return sw(u"%hd %hu", 65535, 0x12345); }},
    {"int64", u"-1234567890123 123456789ABCDEF0",
     [] { return sw(u"%I64d %I64X", -1234567890123LL, 0x123456789ABCDEF0ULL); }},
    {"long_long", u"18446744073709551615", [] { return sw(u"%llu", ~0ULL); }},
    {"pointer_8_digits", u"00001234", [] { return sw(u"%p", (void*)0x1234); }},
    {"pointer_full", u"12345678ABCD", [] { return sw(u"%p", (void*)0x12345678ABCDull); }},
    {"pointer_null", u"00000000", [] { return sw(u"%p", (void*)nullptr); }},
    // Unknown conversions come out as written and take no argument: the
    // argument after them still lands in the next conversion.
    {"unknown_float", u"%f|7", [] { return sw(u"%f|%d", 7); }},
    {"unknown_with_fields", u"%5.2f|7", [] { return sw(u"%5.2f|%d", 7); }},
    {"unknown_star", u"%*y|7", [] { return sw(u"%*y|%d", 7); }},
    {"unknown_n", u"%n|7", [] { return sw(u"%n|%d", 7); }},
    {"dangling_percent", u"50%", [] { return sw(u"50%"); }},
    {"dangling_spec", u"abc%-5", [] { return sw(u"abc%-5"); }},
    {"mixed_args", u"1 two 3 four 5",
     [] { return sw(u"%d %s %u %S %x", 1, u"two", 3u, "four", 5); }},
};

INSTANTIATE_TEST_SUITE_P(Conversions, FormatTable, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.id); });

// A buffer with guard characters after `count`, to see what was written.
struct Guarded {
    std::vector<WCHAR> buf = std::vector<WCHAR>(64, u'#');
    std::u16string upto(size_t n) const { return std::u16string(buf.data(), n); }
};

struct BoundCase {
    const char* id;
    size_t count;
    int result;
    std::u16string written;  // the first `count` characters after the call
};

// Failures name the case.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.id; }

class SnwprintfBounds : public ::testing::TestWithParam<BoundCase> {};

// "hello" is 5 characters.
TEST_P(SnwprintfBounds, WritesAtMostCount) {
    const BoundCase& c = GetParam();
    Guarded g;
    int n = _snwprintf(g.buf.data(), c.count, u"%s", u"hello");
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(sim::to_utf8(g.upto(c.count)), sim::to_utf8(c.written));
    for (size_t i = c.count; i < g.buf.size(); ++i) ASSERT_EQ(g.buf[i], u'#') << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SnwprintfBounds,
    ::testing::Values(BoundCase{"room_to_spare", 8, 5, std::u16string(u"hello\0##", 8)},
                      BoundCase{"room_for_terminator", 6, 5, std::u16string(u"hello\0", 6)},
                      BoundCase{"exact_no_terminator", 5, 5, u"hello"},
                      BoundCase{"one_short", 4, -1, u"hell"}, BoundCase{"one", 1, -1, u"h"},
                      BoundCase{"zero", 0, -1, u""}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(Snwprintf, EmptyResultInZeroCountIsComplete) {
    Guarded g;
    EXPECT_EQ(_snwprintf(g.buf.data(), 0, u""), 0);
    EXPECT_EQ(g.buf[0], u'#');
}

TEST(Snwprintf, NullBufferAndZeroCountGivesTheLength) {
    EXPECT_EQ(_snwprintf(nullptr, 0, u"%d-%s", 1234, u"abc"), 8);
    EXPECT_EQ(_snwprintf(nullptr, 5, u"x"), -1);
}

TEST(Snwprintf, HugeWidthStaysInsideTheBuffer) {
    Guarded g;
    EXPECT_EQ(_snwprintf(g.buf.data(), 8, u"%2000000000d", 1), -1);
    EXPECT_EQ(g.upto(8), u"        ");
    EXPECT_EQ(g.buf[8], u'#');
    EXPECT_EQ(_snwprintf(g.buf.data(), 8, u"%*d", INT32_MIN, 1), -1);
    EXPECT_EQ(g.upto(8), u"1       ");
}

// Text that ends at the end of readable memory: the page after it is
// inaccessible, so a read past the text faults whatever the build.
class EdgeOfMemory {
public:
    explicit EdgeOfMemory(std::string_view bytes) {
        base_ = tessaro_test::map_guarded(2, page_);
        EXPECT_NE(base_, nullptr);
        text_ = base_ + page_ - bytes.size();
        std::memcpy(text_, bytes.data(), bytes.size());
    }
    ~EdgeOfMemory() { tessaro_test::free_guarded(base_, 2, page_); }
    const char* text() const { return text_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
};

// A precision lets a text go without its terminator: the formatter reads at
// most that many bytes, also where the last ones may start a character.
TEST(Format, NarrowTextNeedNotEndWithinThePrecision) {
    EdgeOfMemory ascii("abcde");
    EXPECT_EQ(sw(u"[%.5S]", ascii.text()), u"[abcde]");
    EXPECT_EQ(sw(u"[%.5hs]", ascii.text()), u"[abcde]");
    EdgeOfMemory euro("a\xE2\x82\xAC");
    EXPECT_EQ(sw(u"[%.4S]", euro.text()), u"[a\u20AC]");
    EdgeOfMemory cut("ab\xE2\x82");
    EXPECT_EQ(sw(u"[%.4S]", cut.text()), u"[ab]");
}

TEST(Swprintf, WritesAllAndTerminates) {
    Guarded g;
    EXPECT_EQ(swprintf(g.buf.data(), u"%s=%d", u"key", 1234), 8);
    EXPECT_EQ(g.upto(9), std::u16string(u"key=1234\0", 9));
    EXPECT_EQ(g.buf[9], u'#');
    EXPECT_EQ(swprintf(nullptr, u"x"), -1);
}

TEST(Wsprintf, AtMost1024CharactersWithTerminator) {
    std::u16string long_text(2000, u'a');
    std::vector<WCHAR> buf(1100, u'#');
    EXPECT_EQ(wsprintfW(buf.data(), u"%s", long_text.c_str()), 1023);
    EXPECT_EQ(std::u16string(buf.data(), 1023), long_text.substr(0, 1023));
    EXPECT_EQ(buf[1023], 0);
    EXPECT_EQ(buf[1024], u'#');

    EXPECT_EQ(wsprintfW(buf.data(), u"%u:%s", 7u, u"ok"), 4);
    EXPECT_EQ(std::u16string(buf.data()), u"7:ok");
}

TEST(Wsprintf, FloatingPointIsNotFormatted) {
    WCHAR buf[32];
    EXPECT_EQ(wsprintfW(buf, u"%f %d", 5), 4);
    EXPECT_EQ(std::u16string(buf), u"%f 5");
}

TEST(Wformat, StringFormIsCutAtItsLimit) {
    EXPECT_EQ(sim::os::wformatf(u"%s-%d", u"ab", 12), u"ab-12");
    auto cut = [](size_t limit, const WCHAR* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        std::u16string s = sim::os::wformat(fmt, ap, limit);
        va_end(ap);
        return s;
    };
    EXPECT_EQ(cut(3, u"%05d", 42), u"000");
    EXPECT_EQ(cut(16, u"%2000000000d", 1), std::u16string(16, u' '));
}

// ---------------------------------------------------------------------------
// String routines
// ---------------------------------------------------------------------------

TEST(WideStrings, LengthCopyAndConcatenate) {
    WCHAR buf[16];
    EXPECT_EQ(wcslen(u""), 0u);
    EXPECT_EQ(wcslen(u"abc"), 3u);
    EXPECT_EQ(wcscpy(buf, u"abc"), buf);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(wcscat(buf, u"de"), buf);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(wcscat(buf, u""), buf);
    EXPECT_EQ(std::u16string(buf), u"abcde");
}

TEST(WideStrings, NcpyPadsWithZerosAndMayLeaveNoTerminator) {
    WCHAR buf[8];
    std::fill(buf, buf + 8, u'X');
    wcsncpy(buf, u"ab", 5);
    EXPECT_EQ(std::u16string(buf, 8), std::u16string(u"ab\0\0\0XXX", 8));

    std::fill(buf, buf + 8, u'X');
    wcsncpy(buf, u"abcdef", 3);
    EXPECT_EQ(std::u16string(buf, 8), u"abcXXXXX");
}

TEST(WideStrings, CompareBySignOfFirstDifference) {
    EXPECT_EQ(wcscmp(u"abc", u"abc"), 0);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_GT(wcscmp(u"abd", u"abc"), 0);
    EXPECT_LT(wcscmp(u"ab", u"abc"), 0);
    EXPECT_GT(wcscmp(u"\uFFFF", u"a"), 0);  // unsigned 16-bit units
    EXPECT_LT(wcscmp(u"B", u"a"), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_LT(wcsncmp(u"abcX", u"abcY", 4), 0);
    EXPECT_EQ(wcsncmp(u"a", u"b", 0), 0);
    EXPECT_EQ(wcsncmp(u"ab", u"ab", 10), 0);
}

TEST(WideStrings, CompareWithoutCase) {
    EXPECT_EQ(_wcsicmp(u"Hello", u"hELLO"), 0);
    EXPECT_EQ(_wcsicmp(u"\\Windows\\Clockmate.EXE", u"\\windows\\clockmate.exe"), 0);
    EXPECT_EQ(_wcsicmp(u"\u00C4RGER", u"\u00E4rger"), 0);  // Latin-1 letters fold too
    EXPECT_LT(_wcsicmp(u"apple", u"Banana"), 0);
    EXPECT_GT(_wcsicmp(u"Zebra", u"apple"), 0);
    EXPECT_LT(_wcsicmp(u"ab", u"ABC"), 0);
    // Letters fold to lower case, as the C runtime folds them, so '_' (0x5F)
    // sorts before 'b' (0x62); folded to upper case it would sort after 'B'.
    EXPECT_LT(_wcsicmp(u"a_", u"aB"), 0);
    EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
    EXPECT_GT(_wcsnicmp(u"ABCy", u"abcx", 4), 0);
    EXPECT_NE(_wcsicmp(u"\u00D7", u"\u00F7"), 0);  // multiplication and division signs
}

TEST(WideStrings, FindCharacters) {
    const WCHAR* s = u"a\\b\\c";
    EXPECT_EQ(wcschr(s, u'\\'), s + 1);
    EXPECT_EQ(wcsrchr(s, u'\\'), s + 3);
    EXPECT_EQ(wcschr(s, u'x'), nullptr);
    EXPECT_EQ(wcsrchr(s, u'x'), nullptr);
    EXPECT_EQ(wcschr(s, 0), s + 5);  // the terminator is found
    EXPECT_EQ(wcsrchr(s, 0), s + 5);
}

TEST(WideStrings, FindSubstrings) {
    const WCHAR* s = u"abcabd";
    EXPECT_EQ(wcsstr(s, u"abd"), s + 3);
    EXPECT_EQ(wcsstr(s, u"abc"), s);
    EXPECT_EQ(wcsstr(s, u""), s);
    EXPECT_EQ(wcsstr(s, u"abe"), nullptr);
    EXPECT_EQ(wcsstr(s, u"bdx"), nullptr);  // runs past the end of s
    EXPECT_EQ(wcsstr(u"", u"a"), nullptr);
}

TEST(WideStrings, NullTextIsEmpty) {
    EXPECT_EQ(wcslen((const WCHAR*)nullptr), 0u);
    EXPECT_EQ(wcscmp((const WCHAR*)nullptr, u""), 0);
    EXPECT_EQ(wcschr((const WCHAR*)nullptr, u'a'), nullptr);
    EXPECT_EQ(wcsstr((const WCHAR*)nullptr, u"a"), nullptr);
    EXPECT_EQ(_wtol((const WCHAR*)nullptr), 0);
}

struct AtolCase {
    const char* id;
    std::u16string text;
    long value;
};

// Failures name the case.
void PrintTo(const AtolCase& c, std::ostream* os) { *os << c.id; }

class Wtol : public ::testing::TestWithParam<AtolCase> {};

TEST_P(Wtol, ReadsDecimal) {
    const AtolCase& c = GetParam();
    EXPECT_EQ(_wtol(c.text.c_str()), c.value);
    EXPECT_EQ(_wtoi(c.text.c_str()), static_cast<int>(c.value));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Wtol,
    ::testing::Values(AtolCase{"plain", u"123", 123}, AtolCase{"zero", u"0", 0},
                      AtolCase{"leading_zeros", u"00042", 42}, AtolCase{"negative", u"-45", -45},
                      AtolCase{"plus", u"+7", 7}, AtolCase{"blanks", u"  \t\n\v\f\r-8", -8},
                      AtolCase{"stops_at_letter", u"12abc", 12},
                      AtolCase{"stops_at_blank", u"1 2", 1},
                      AtolCase{"hex_is_not_read", u"0x10", 0}, AtolCase{"no_digits", u"abc", 0},
                      AtolCase{"empty", u"", 0}, AtolCase{"sign_only", u"-", 0},
                      AtolCase{"two_signs", u"+-3", 0}, AtolCase{"blank_after_sign", u"- 3", 0},
                      AtolCase{"max", u"2147483647", 2147483647},
                      AtolCase{"min", u"-2147483648", -2147483647L - 1},
                      AtolCase{"wraps_past_max", u"2147483648", -2147483647L - 1},
                      AtolCase{"wraps_2_32", u"4294967297", 1},
                      AtolCase{"wraps_long", u"99999999999", 1215752191},
                      AtolCase{"full_width_digit_is_not_a_digit", u"\uFF11", 0}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
