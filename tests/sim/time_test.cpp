// System time on the virtual clock, FILETIME conversions, date and time
// pictures of the system locale, and the Shift key.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ce.h"
#include "core/faults.h"
#include "core/module.h"
#include "core/vclock.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::ModuleTest;

SYSTEMTIME make_time(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// "2006-01-01 00:00:00.000 (0)", the day of the week in parentheses.
std::string show(const SYSTEMTIME& st) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u (%u)", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return text;
}

std::string system_now() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    return show(st);
}

uint64_t to_u64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME from_u64(uint64_t v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

// ---------------------------------------------------------------------------
// System time
// ---------------------------------------------------------------------------

using SystemTime = ModuleTest;

TEST_F(SystemTime, StartsAtTheKernelDefaultAndMovesWithVirtualTime) {
    EXPECT_EQ(system_now(), "2006-01-01 00:00:00.000 (0)");
    sim::os::vclock_advance_ms(1500);
    EXPECT_EQ(system_now(), "2006-01-01 00:00:01.500 (0)");
    sim::os::vclock_advance_ms(86400000);
    EXPECT_EQ(system_now(), "2006-01-02 00:00:01.500 (1)");
}

TEST_F(SystemTime, SetThenGetRoundTripsAndKeepsMoving) {
    sim::os::vclock_advance_ms(12345);  // setting must not depend on virtual time 0
    SYSTEMTIME st = make_time(2024, 2, 29, 23, 59, 59, 999);
    st.wDayOfWeek = 6;  // wrong on purpose: ignored
    ASSERT_TRUE(SetSystemTime(&st));
    EXPECT_EQ(system_now(), "2024-02-29 23:59:59.999 (4)");
    sim::os::vclock_advance_ms(1);
    EXPECT_EQ(system_now(), "2024-03-01 00:00:00.000 (5)");

    SYSTEMTIME local, sys;
    GetLocalTime(&local);
    GetSystemTime(&sys);
    EXPECT_EQ(show(local), show(sys));  // the module keeps UTC
}

TEST_F(SystemTime, IsModuleWideAndClearedByPowerOn) {
    SYSTEMTIME st = make_time(2010, 6, 15, 12, 0, 0);
    ASSERT_TRUE(SetSystemTime(&st));
    sim::detach_module();
    sim::attach_module(dir);  // another process on the same module
    EXPECT_EQ(system_now(), "2010-06-15 12:00:00.000 (2)");

    sim::detach_module();
    sim::Module(dir).power_on();
    sim::attach_module(dir);
    EXPECT_EQ(system_now(), "2006-01-01 00:00:00.000 (0)");
}

TEST_F(SystemTime, EarliestAndLatestTimesAreAccepted) {
    SYSTEMTIME first = make_time(1601, 1, 1);
    ASSERT_TRUE(SetSystemTime(&first));
    EXPECT_EQ(system_now(), "1601-01-01 00:00:00.000 (1)");
    SYSTEMTIME last = make_time(30827, 12, 31, 23, 59, 59, 999);
    ASSERT_TRUE(SetSystemTime(&last));
    EXPECT_EQ(system_now(), "30827-12-31 23:59:59.999 (5)");
}

struct BadTime {
    const char* id;
    SYSTEMTIME st;
};

// Failures name the case.
void PrintTo(const BadTime& c, std::ostream* os) { *os << c.id; }

class InvalidTimes : public ModuleTest, public ::testing::WithParamInterface<BadTime> {};

TEST_P(InvalidTimes, AreRefusedAndChangeNothing) {
    const SYSTEMTIME& st = GetParam().st;
    std::string before = system_now();
    SetLastError(0);
    EXPECT_FALSE(SetSystemTime(&st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(system_now(), before);

    FILETIME ft = from_u64(0x1234);
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(to_u64(ft), 0x1234u);
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidTimes,
                         ::testing::Values(BadTime{"month_0", make_time(2006, 0, 1)},
                                           BadTime{"month_13", make_time(2006, 13, 1)},
                                           BadTime{"day_0", make_time(2006, 1, 0)},
                                           BadTime{"april_31", make_time(2006, 4, 31)},
                                           BadTime{"feb_29_common_year", make_time(2023, 2, 29)},
                                           BadTime{"feb_29_1900", make_time(1900, 2, 29)},
                                           BadTime{"hour_24", make_time(2006, 1, 1, 24)},
                                           BadTime{"minute_60", make_time(2006, 1, 1, 0, 60)},
                                           BadTime{"second_60", make_time(2006, 1, 1, 0, 0, 60)},
                                           BadTime{"ms_1000", make_time(2006, 1, 1, 0, 0, 0, 1000)},
                                           BadTime{"year_1600", make_time(1600, 12, 31)},
                                           BadTime{"year_30828", make_time(30828, 1, 1)}),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(SystemTime, NullPointersAreRefused) {
    EXPECT_FALSE(SetSystemTime(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FILETIME ft;
    SYSTEMTIME st = make_time(2006, 1, 1);
    EXPECT_FALSE(SystemTimeToFileTime(&st, nullptr));
    EXPECT_FALSE(FileTimeToSystemTime(&ft, nullptr));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
    GetSystemTime(nullptr);  // no crash
}

TEST_F(SystemTime, InjectedFaultFailsWithItsError) {
    sim::os::fault_inject("SetSystemTime", ERROR_ACCESS_DENIED);
    SYSTEMTIME st = make_time(2010, 1, 1);
    EXPECT_FALSE(SetSystemTime(&st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(system_now(), "2006-01-01 00:00:00.000 (0)");
    EXPECT_TRUE(SetSystemTime(&st));
}

// ---------------------------------------------------------------------------
// FILETIME
// ---------------------------------------------------------------------------

TEST(FileTime, KnownInstants) {
    struct {
        uint64_t ft;
        const char* time;
    } cases[] = {
        {0, "1601-01-01 00:00:00.000 (1)"},
        {116444736000000000ull, "1970-01-01 00:00:00.000 (4)"},
        {127805472000000000ull, "2006-01-01 00:00:00.000 (0)"},
        {0x7FFFFFFFFFFFFFFFull, "30828-09-14 02:48:05.477 (4)"},
    };
    for (auto& c : cases) {
        FILETIME ft = from_u64(c.ft);
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.time;
        EXPECT_EQ(show(st), c.time);
    }
}

TEST(FileTime, TopBitSetIsRefused) {
    for (uint64_t v : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        FILETIME ft = from_u64(v);
        SYSTEMTIME st = make_time(1999, 9, 9);
        SetLastError(0);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(st.wYear, 1999);
    }
}

TEST(FileTime, RoundTrips) {
    const SYSTEMTIME times[] = {
        make_time(1601, 1, 1),
        make_time(1900, 3, 1, 1, 2, 3, 4),
        make_time(2000, 2, 29, 12, 0, 0, 500),
        make_time(2006, 3, 14, 23, 59, 59, 999),
        make_time(2038, 1, 19, 3, 14, 8),
        make_time(2100, 12, 31, 0, 0, 0, 1),
        make_time(30827, 12, 31, 23, 59, 59, 999),
    };
    for (const SYSTEMTIME& in : times) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&in, &ft)) << show(in);
        SYSTEMTIME out;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &out)) << show(in);
        SYSTEMTIME expected = in;
        expected.wDayOfWeek = out.wDayOfWeek;
        EXPECT_EQ(show(out), show(expected));
    }
    // Days of the week come out right across the range.
    FILETIME ft;
    SYSTEMTIME st = make_time(2006, 3, 14);
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wDayOfWeek, 2);  // a Tuesday
    // One millisecond is 10000 ticks.
    SYSTEMTIME a = make_time(2006, 3, 14, 0, 0, 0, 0), b = make_time(2006, 3, 14, 0, 0, 0, 1);
    FILETIME fa, fb;
    ASSERT_TRUE(SystemTimeToFileTime(&a, &fa));
    ASSERT_TRUE(SystemTimeToFileTime(&b, &fb));
    EXPECT_EQ(to_u64(fb) - to_u64(fa), 10000u);
}

// ---------------------------------------------------------------------------
// Date and time pictures
// ---------------------------------------------------------------------------

struct PictureCase {
    const char* id;
    SYSTEMTIME st;
    DWORD flags;
    const WCHAR* format;  // null: the locale's default
    std::u16string expected;
};

// Failures name the case.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.id; }

class DatePictures : public ::testing::TestWithParam<PictureCase> {};
class TimePictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(DatePictures, Format) {
    const PictureCase& c = GetParam();
    WCHAR buf[64];
    int n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, c.flags, &c.st, c.format, buf, 64);
    ASSERT_GT(n, 0) << "error " << GetLastError();
    EXPECT_EQ(sim::to_utf8(buf), sim::to_utf8(c.expected));
    EXPECT_EQ(static_cast<size_t>(n), c.expected.size() + 1);
}

TEST_P(TimePictures, Format) {
    const PictureCase& c = GetParam();
    WCHAR buf[64];
    int n = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, c.flags, &c.st, c.format, buf, 64);
    ASSERT_GT(n, 0) << "error " << GetLastError();
    EXPECT_EQ(sim::to_utf8(buf), sim::to_utf8(c.expected));
    EXPECT_EQ(static_cast<size_t>(n), c.expected.size() + 1);
}

const SYSTEMTIME kPi = make_time(2006, 3, 14, 13, 5, 9);   // a Tuesday
const SYSTEMTIME kFifth = make_time(2009, 9, 5, 9, 7, 3);  // a Saturday
const SYSTEMTIME kMidnight = make_time(2006, 3, 14);

INSTANTIATE_TEST_SUITE_P(
    Table, DatePictures,
    ::testing::Values(
        PictureCase{"dd_MMM_yyyy", kPi, 0, u"dd MMM yyyy", u"14 Mar 2006"},
        PictureCase{"short_numbers", kFifth, 0, u"d/M/y", u"5/9/9"},
        PictureCase{"padded_numbers", kFifth, 0, u"dd.MM.yy", u"05.09.09"},
        PictureCase{"names", kFifth, 0, u"ddd dddd MMM MMMM", u"Sat Saturday Sep September"},
        PictureCase{"long_runs", kPi, 0, u"ddddd MMMMM yyyyy", u"Tuesday March 2006"},
        PictureCase{"quoted", kPi, 0, u"'Day' d 'of' MMMM", u"Day 14 of March"},
        PictureCase{"quote_in_quotes", kPi, 0, u"'It''s' d", u"It's 14"},
        PictureCase{"quote_outside", kPi, 0, u"''d''", u"'14'"},
        PictureCase{"quoted_letters", kPi, 0, u"'dMy' d", u"dMy 14"},
        PictureCase{"unterminated_quote", kPi, 0, u"d 'rest dd", u"14 rest dd"},
        PictureCase{"time_letters_copied", kPi, 0, u"d h:m", u"14 h:m"},
        PictureCase{"default_short", kPi, 0, nullptr, u"3/14/2006"},
        PictureCase{"flag_short", kPi, DATE_SHORTDATE, nullptr, u"3/14/2006"},
        PictureCase{"flag_long", kPi, DATE_LONGDATE, nullptr, u"Tuesday, March 14, 2006"},
        PictureCase{"no_user_override", kFifth, LOCALE_NOUSEROVERRIDE | DATE_LONGDATE, nullptr,
                    u"Saturday, September 05, 2009"},
        PictureCase{"leap_day", make_time(2000, 2, 29), 0, u"dddd d MMMM yyyy",
                    u"Tuesday 29 February 2000"},
        PictureCase{"time_fields_not_looked_at", make_time(2006, 3, 14, 99, 99, 99, 9999), 0, u"d",
                    u"14"},
        PictureCase{"empty_picture", kPi, 0, u"", u""}),
    [](const auto& info) { return std::string(info.param.id); });

INSTANTIATE_TEST_SUITE_P(
    Table, TimePictures,
    ::testing::Values(
        PictureCase{"default", kPi, 0, nullptr, u"1:05:09 PM"},
        PictureCase{"default_midnight", kMidnight, 0, nullptr, u"12:00:00 AM"},
        PictureCase{"noon", make_time(2006, 1, 1, 12), 0, nullptr, u"12:00:00 PM"},
        PictureCase{"force24_midnight", kMidnight, LOCALE_NOUSEROVERRIDE | TIME_FORCE24HOURFORMAT,
                    nullptr, u"0:00:00"},
        PictureCase{"force24_afternoon", kPi, TIME_FORCE24HOURFORMAT, nullptr, u"13:05:09"},
        PictureCase{"force24_keeps_digit_count", kFifth, TIME_FORCE24HOURFORMAT, u"hh:mm:ss tt",
                    u"09:07:03"},
        PictureCase{"24_hour_picture", kPi, 0, u"HH:mm:ss", u"13:05:09"},
        PictureCase{"H_padded", kFifth, 0, u"HH H", u"09 9"},
        PictureCase{"12_hour_padded", kPi, 0, u"hh:mm tt", u"01:05 PM"},
        PictureCase{"short_marker", kFifth, 0, u"h t", u"9 A"},
        PictureCase{"unpadded", kFifth, 0, u"h:m:s", u"9:7:3"},
        PictureCase{"no_seconds", kPi, TIME_NOSECONDS, nullptr, u"1:05 PM"},
        PictureCase{"no_minutes_or_seconds", kPi, TIME_NOMINUTESORSECONDS, nullptr, u"1 PM"},
        PictureCase{"no_marker", kPi, TIME_NOTIMEMARKER, nullptr, u"1:05:09"},
        PictureCase{"no_marker_in_front", kPi, TIME_NOTIMEMARKER, u"tt h:mm", u"1:05"},
        PictureCase{"all_left_out", kPi,
                    TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT, nullptr,
                    u"13"},
        PictureCase{"quoted", kPi, 0, u"'at' H'h'mm", u"at 13h05"},
        PictureCase{"date_fields_not_looked_at", make_time(0, 0, 0, 7), 0, nullptr, u"7:00:00 AM"}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(Pictures, SizesAndShortBuffers) {
    const SYSTEMTIME st = kPi;
    EXPECT_EQ(GetDateFormatW(0x800, 0, &st, u"dd MMM yyyy", nullptr, 0), 12);
    EXPECT_EQ(GetTimeFormatW(0x800, 0, &st, nullptr, nullptr, 0), 11);

    WCHAR buf[16];
    std::fill(buf, buf + 16, u'#');
    EXPECT_EQ(GetDateFormatW(0x800, 0, &st, u"dd MMM yyyy", buf, 0), 12);
    EXPECT_EQ(buf[0], u'#');  // a size query writes nothing

    SetLastError(0);
    EXPECT_EQ(GetDateFormatW(0x800, 0, &st, u"dd MMM yyyy", buf, 11), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0);
    EXPECT_EQ(GetTimeFormatW(0x800, 0, &st, nullptr, buf, 10), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    for (WCHAR c : buf) EXPECT_EQ(c, u'#');

    EXPECT_EQ(GetDateFormatW(0x800, 0, &st, u"dd MMM yyyy", buf, 12), 12);
    EXPECT_EQ(std::u16string(buf), u"14 Mar 2006");
    EXPECT_EQ(buf[12], u'#');
}

TEST(Pictures, BuildDateAsTheVersionReportWritesIt) {
    // The date, a blank in place of its terminator, then the 24-hour time.
    SYSTEMTIME st = kMidnight;
    WCHAR date[128];
    int n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &st, u"dd MMM yyyy", date, 64);
    ASSERT_EQ(n, 12);
    date[n - 1] = u' ';
    ASSERT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0x80000008, &st, nullptr, date + n, 64), 8);
    EXPECT_EQ(std::u16string(date), u"14 Mar 2006 0:00:00");
}

struct PictureError {
    const char* id;
    bool date;  // GetDateFormatW, else GetTimeFormatW
    LCID locale;
    DWORD flags;
    SYSTEMTIME st;
    const WCHAR* format;
    int cch;
    DWORD error;
};

// Failures name the case.
void PrintTo(const PictureError& c, std::ostream* os) { *os << c.id; }

class PictureErrors : public ::testing::TestWithParam<PictureError> {};

TEST_P(PictureErrors, FailAndWriteNothing) {
    const PictureError& c = GetParam();
    WCHAR buf[64];
    std::fill(buf, buf + 64, u'#');
    SetLastError(0);
    int n = c.date ? GetDateFormatW(c.locale, c.flags, &c.st, c.format, buf, c.cch)
                   : GetTimeFormatW(c.locale, c.flags, &c.st, c.format, buf, c.cch);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GetLastError(), c.error);
    for (WCHAR ch : buf) ASSERT_EQ(ch, u'#');
}

constexpr DWORD kBadParam = ERROR_INVALID_PARAMETER;
constexpr DWORD kBadFlags = ERROR_INVALID_FLAGS;

INSTANTIATE_TEST_SUITE_P(
    Table, PictureErrors,
    ::testing::Values(
        PictureError{"date_month_0", true, 0x800, 0, make_time(2006, 0, 14), u"d", 64, kBadParam},
        PictureError{"date_month_13", true, 0x800, 0, make_time(2006, 13, 14), u"d", 64, kBadParam},
        PictureError{"date_day_0", true, 0x800, 0, make_time(2006, 3, 0), u"d", 64, kBadParam},
        PictureError{"date_feb_30", true, 0x800, 0, make_time(2004, 2, 30), u"d", 64, kBadParam},
        PictureError{"date_year_0", true, 0x800, 0, make_time(0, 3, 14), u"d", 64, kBadParam},
        PictureError{"time_hour_24", false, 0x800, 0, make_time(2006, 3, 14, 24), nullptr, 64,
                     kBadParam},
        PictureError{"time_minute_60", false, 0x800, 0, make_time(2006, 3, 14, 0, 60), nullptr, 64,
                     kBadParam},
        PictureError{"time_second_60", false, 0x800, 0, make_time(2006, 3, 14, 0, 0, 60), nullptr,
                     64, kBadParam},
        PictureError{"time_ms_1000", false, 0x800, 0, make_time(2006, 3, 14, 0, 0, 0, 1000),
                     nullptr, 64, kBadParam},
        PictureError{"date_unknown_locale", true, 0x0407, 0, kPi, u"d", 64, kBadParam},
        PictureError{"time_unknown_locale", false, 0x0407, 0, kPi, nullptr, 64, kBadParam},
        PictureError{"date_negative_count", true, 0x800, 0, kPi, u"d", -1, kBadParam},
        PictureError{"time_negative_count", false, 0x800, 0, kPi, nullptr, -1, kBadParam},
        PictureError{"date_picture_and_long_flag", true, 0x800, DATE_LONGDATE, kPi, u"d", 64,
                     kBadFlags},
        PictureError{"date_short_and_long", true, 0x800, DATE_SHORTDATE | DATE_LONGDATE, kPi,
                     nullptr, 64, kBadFlags},
        PictureError{"date_unknown_flag", true, 0x800, 0x100, kPi, nullptr, 64, kBadFlags},
        PictureError{"time_unknown_flag", false, 0x800, 0x100, kPi, nullptr, 64, kBadFlags}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(Pictures, UserDefaultAndEnglishLocalesAreKnown) {
    SYSTEMTIME st = kPi;
    WCHAR buf[64];
    for (LCID locale : {0x0400u, 0x0409u, 0x0800u}) {
        EXPECT_EQ(GetDateFormatW(locale, 0, &st, u"MMM", buf, 64), 4) << locale;
        EXPECT_EQ(GetTimeFormatW(locale, 0, &st, u"HH", buf, 64), 3) << locale;
    }
}

TEST(Pictures, NullBufferWithCountIsRefused) {
    SYSTEMTIME st = kPi;
    EXPECT_EQ(GetDateFormatW(0x800, 0, &st, u"d", nullptr, 64), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

using CurrentTimePictures = ModuleTest;

TEST_F(CurrentTimePictures, NullTimeMeansNow) {
    SYSTEMTIME st = make_time(2012, 7, 4, 18, 30, 15);
    ASSERT_TRUE(SetSystemTime(&st));
    sim::os::vclock_advance_ms(2000);
    WCHAR buf[64];
    ASSERT_GT(GetDateFormatW(0x800, DATE_LONGDATE, nullptr, nullptr, buf, 64), 0);
    EXPECT_EQ(std::u16string(buf), u"Wednesday, July 04, 2012");
    ASSERT_GT(GetTimeFormatW(0x800, 0, nullptr, nullptr, buf, 64), 0);
    EXPECT_EQ(std::u16string(buf), u"6:30:17 PM");
}

// ---------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------

using Keyboard = ModuleTest;

TEST_F(Keyboard, ShiftFollowsTheProfileAtEveryCall) {
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
    mod().update_profile([](sim::Profile& p) { p.set("shift", "held"); });
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), static_cast<SHORT>(0x8000));
    EXPECT_EQ(GetAsyncKeyState(VK_CONTROL), 0);
    EXPECT_EQ(GetAsyncKeyState(VK_MENU), 0);
    EXPECT_EQ(GetAsyncKeyState('A'), 0);
    mod().update_profile([](sim::Profile& p) { p.set("shift", "up"); });
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
}

TEST_F(Keyboard, NoModuleOrUnreadableProfileHoldsNoKey) {
    mod().update_profile([](sim::Profile& p) { p.set("shift", "held"); });
    sim::write_file_atomic(mod().profile_file(), "this is [not toml");
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
    sim::detach_module();
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
}

}  // namespace
