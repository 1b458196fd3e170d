// System time, date and time pictures of the system locale, and the keyboard
// state.
//
// The module's system clock is a base (a FILETIME kept in the module's clock
// page) plus the virtual clock, so it advances exactly as virtual time does
// and a power-on, which clears the clock page, brings back the kernel's
// default time. The module runs on UTC: no time zone, no daylight saving,
// and local time is system time.
//
// Not modelled: locales other than English (United States), alternative
// calendars and the era picture "g".

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "../core/faults.h"
#include "../core/vclock.h"
#include "ce.h"
#include "core/module.h"
#include "last_error.h"
#include "notifications.h"
#include "systime.h"

namespace sim::os {

namespace {

// ---------------------------------------------------------------------------
// Calendar
// ---------------------------------------------------------------------------

constexpr uint64_t kTicksPerMs = 10000;  // FILETIME ticks are 100 ns
constexpr uint64_t kTicksPerSecond = 1000 * kTicksPerMs;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr uint64_t kFiletimeLimit = 0x8000000000000000ull;  // first value the OS refuses
constexpr int64_t kDays1601To1970 = 134774;

bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) return 29;
    return days[month - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, unsigned& year, unsigned& month, unsigned& day) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<unsigned>(y + (month <= 2));
}

// 0 = Sunday, as in wDayOfWeek.
unsigned day_of_week(unsigned year, unsigned month, unsigned day) {
    int64_t days = days_from_civil(year, month, day);  // 1970-01-01 was a Thursday
    return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

bool valid_date(const SYSTEMTIME& st) {
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= days_in_month(st.wYear, st.wMonth);
}

bool valid_time_of_day(const SYSTEMTIME& st) {
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// The kernel's system time after power-on until something sets it (no real-
// time clock has restored it yet): 2006-01-01 00:00:00.000.
const uint64_t kDefaultSystemTime =
    static_cast<uint64_t>(days_from_civil(2006, 1, 1) + kDays1601To1970) * kTicksPerDay;

// ---------------------------------------------------------------------------
// Time changes
// ---------------------------------------------------------------------------

// Called after every change of the system time: the platform starts the
// programs registered for NOTIFICATION_EVENT_TIME_CHANGE, with the command
// line "AppRunAfterTimeChange" (notifications.h).
void on_system_time_changed() { notifications_fire(NOTIFICATION_EVENT_TIME_CHANGE); }

}  // namespace

bool systemtime_to_filetime(const SYSTEMTIME& st, uint64_t& ft) {
    if (!valid_date(st) || !valid_time_of_day(st)) return false;
    uint64_t days =
        static_cast<uint64_t>(days_from_civil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970);
    ft = days * kTicksPerDay +
         (st.wHour * 3600ull + st.wMinute * 60ull + st.wSecond) * kTicksPerSecond +
         st.wMilliseconds * kTicksPerMs;
    return true;
}

bool filetime_to_systemtime(uint64_t ft, SYSTEMTIME& st) {
    if (ft >= kFiletimeLimit) return false;
    uint64_t days = ft / kTicksPerDay;
    uint64_t rest = ft % kTicksPerDay;
    unsigned y, m, d;
    civil_from_days(static_cast<int64_t>(days) - kDays1601To1970, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    uint64_t seconds = rest / kTicksPerSecond;
    st.wHour = static_cast<WORD>(seconds / 3600);
    st.wMinute = static_cast<WORD>(seconds / 60 % 60);
    st.wSecond = static_cast<WORD>(seconds % 60);
    st.wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / kTicksPerMs);
    return true;
}

uint64_t system_time_filetime() {
    uint64_t base = clock_page().systime_base.load();
    if (base == 0) base = kDefaultSystemTime;
    uint64_t ft = base + vclock_now_ns() / 100;
    return std::min(ft, kFiletimeLimit - 1);
}

}  // namespace sim::os

using sim::os::fault_check;

// ---------------------------------------------------------------------------
// System time
// ---------------------------------------------------------------------------

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    sim::os::filetime_to_systemtime(sim::os::system_time_filetime(), *lpSystemTime);
}

// The module keeps UTC: local time is system time.
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) { GetSystemTime(lpSystemTime); }

BOOL WINAPI SetSystemTime(const SYSTEMTIME* lpSystemTime) {
    if (DWORD e = fault_check("SetSystemTime")) {
        SetLastError(e);
        return FALSE;
    }
    uint64_t ft;
    if (!lpSystemTime || !sim::os::systemtime_to_filetime(*lpSystemTime, ft)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Base so that base + now is the time asked for. A base of 0 means "never
    // set"; the one time that would need it (1601-01-01 at virtual time 0)
    // becomes 100 ns later.
    uint64_t base = ft - sim::os::vclock_now_ns() / 100;
    if (base == 0) base = 1;
    sim::os::clock_page().systime_base.store(base);
    sim::os::on_system_time_changed();
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (DWORD e = fault_check("FileTimeToSystemTime")) {
        SetLastError(e);
        return FALSE;
    }
    if (!lpFileTime || !lpSystemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t ft =
        (static_cast<uint64_t>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    SYSTEMTIME st;
    if (!sim::os::filetime_to_systemtime(ft, st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpSystemTime = st;
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (DWORD e = fault_check("SystemTimeToFileTime")) {
        SetLastError(e);
        return FALSE;
    }
    uint64_t ft;
    if (!lpSystemTime || !lpFileTime || !sim::os::systemtime_to_filetime(*lpSystemTime, ft)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ft);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Date and time pictures (English, United States)
// ---------------------------------------------------------------------------

namespace sim::os {
namespace {

const char16_t* const kDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                      u"Thursday", u"Friday", u"Saturday"};
const char16_t* const kMonthNames[12] = {u"January",   u"February", u"March",    u"April",
                                         u"May",       u"June",     u"July",     u"August",
                                         u"September", u"October",  u"November", u"December"};

const char16_t kShortDate[] = u"M/d/yyyy";
const char16_t kLongDate[] = u"dddd, MMMM dd, yyyy";
const char16_t kTimeFormat[] = u"h:mm:ss tt";

// One element of a picture: a run of one picture letter ("dd", "MMMM"), or
// literal text (quotes already taken off).
struct Token {
    char16_t letter = 0;  // 0 for literal text
    size_t count = 0;
    std::u16string text;
    bool dropped = false;
};

// Splits a picture. Text in single quotes is literal, '' is one quote inside
// or outside them, and an unterminated quote runs to the end. Characters that
// are not picture letters are literal too.
std::vector<Token> tokenize(const WCHAR* fmt, std::u16string_view letters) {
    std::vector<Token> out;
    auto literal = [&](char16_t c) {
        if (out.empty() || out.back().letter) out.push_back(Token{});
        out.back().text += c;
    };
    const WCHAR* p = fmt;
    while (*p) {
        if (*p == u'\'') {
            ++p;
            if (*p == u'\'') {  // '' outside quotes
                literal(u'\'');
                ++p;
                continue;
            }
            while (*p) {
                if (*p == u'\'') {
                    if (p[1] == u'\'') {
                        literal(u'\'');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                literal(*p++);
            }
            continue;
        }
        if (letters.find(*p) != std::u16string_view::npos) {
            Token t;
            t.letter = *p;
            while (*p == t.letter) {
                ++t.count;
                ++p;
            }
            out.push_back(std::move(t));
            continue;
        }
        literal(*p++);
    }
    return out;
}

void append_number(std::u16string& out, unsigned value, size_t min_digits) {
    std::u16string digits;
    do {
        digits += static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value);
    while (digits.size() < min_digits) digits += u'0';
    out.append(digits.rbegin(), digits.rend());
}

std::u16string render_date(const std::vector<Token>& tokens, const SYSTEMTIME& st) {
    std::u16string out;
    for (const Token& t : tokens) {
        switch (t.letter) {
        case 0: out += t.text; break;
        case u'd':
            if (t.count <= 2)
                append_number(out, st.wDay, t.count);
            else {
                std::u16string name = kDayNames[day_of_week(st.wYear, st.wMonth, st.wDay)];
                out += t.count == 3 ? name.substr(0, 3) : name;
            }
            break;
        case u'M':
            if (t.count <= 2)
                append_number(out, st.wMonth, t.count);
            else {
                std::u16string name = kMonthNames[st.wMonth - 1];
                out += t.count == 3 ? name.substr(0, 3) : name;
            }
            break;
        case u'y':
            if (t.count <= 2)
                append_number(out, st.wYear % 100, t.count);
            else
                append_number(out, st.wYear, 4);
            break;
        }
    }
    return out;
}

std::u16string render_time(std::vector<Token>& tokens, const SYSTEMTIME& st, DWORD flags) {
    bool h24 = flags & TIME_FORCE24HOURFORMAT;
    // Leaving out an element leaves out the separator that goes with it: the
    // literal text before it, or after it when nothing is shown before it
    // ("h:mm:ss tt" without seconds is "h:mm tt", "tt h:mm" without marker
    // is "h:mm").
    bool shown_before = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        Token& t = tokens[i];
        if (!t.letter) continue;
        t.dropped = (t.letter == u's' && (flags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS))) ||
                    (t.letter == u'm' && (flags & TIME_NOMINUTESORSECONDS)) ||
                    (t.letter == u't' && (flags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT)));
        if (!t.dropped) {
            shown_before = true;
            continue;
        }
        if (shown_before) {
            if (i > 0 && !tokens[i - 1].letter) tokens[i - 1].dropped = true;
        } else if (i + 1 < tokens.size() && !tokens[i + 1].letter) {
            tokens[i + 1].dropped = true;
        }
    }
    std::u16string out;
    for (const Token& t : tokens) {
        if (t.dropped) continue;
        size_t digits = std::min<size_t>(t.count, 2);
        switch (t.letter) {
        case 0: out += t.text; break;
        case u'h':
            if (h24)
                append_number(out, st.wHour, digits);
            else
                append_number(out, st.wHour % 12 == 0 ? 12 : st.wHour % 12, digits);
            break;
        case u'H': append_number(out, st.wHour, digits); break;
        case u'm': append_number(out, st.wMinute, digits); break;
        case u's': append_number(out, st.wSecond, digits); break;
        case u't':
            out += st.wHour < 12 ? u"AM" : u"PM";
            if (t.count == 1) out.pop_back();
            break;
        }
    }
    return out;
}

bool known_locale(LCID locale) {
    return locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT || locale == 0x0409;
}

// Common checks of both calls: 0 to go on, else the error to fail with.
DWORD check_request(LCID locale, const WCHAR* buffer, int cch) {
    if (!known_locale(locale)) return ERROR_INVALID_PARAMETER;
    if (cch < 0 || (cch > 0 && !buffer)) return ERROR_INVALID_PARAMETER;
    return 0;
}

// Hands the result out as both calls do: the count includes the terminator,
// a count of 0 asks for the size, and a buffer too small receives nothing.
int deliver(const std::u16string& text, WCHAR* buffer, int cch) {
    if (text.size() >= static_cast<size_t>(std::numeric_limits<int>::max())) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int needed = static_cast<int>(text.size()) + 1;
    if (cch == 0) return needed;
    if (cch < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return needed;
}

}  // namespace
}  // namespace sim::os

using sim::os::fail;

int WINAPI GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                          LPWSTR lpDateStr, int cchDate) {
    if (DWORD e = fault_check("GetDateFormatW", lpFormat)) return fail(e);
    if (DWORD e = sim::os::check_request(Locale, lpDateStr, cchDate)) return fail(e);
    DWORD kind = dwFlags & ~static_cast<DWORD>(LOCALE_NOUSEROVERRIDE);
    if (kind & ~static_cast<DWORD>(DATE_SHORTDATE | DATE_LONGDATE))
        return fail(ERROR_INVALID_FLAGS);
    if (kind == (DATE_SHORTDATE | DATE_LONGDATE)) return fail(ERROR_INVALID_FLAGS);
    // A picture of one's own takes no choice of the locale's pictures.
    if (lpFormat && kind) return fail(ERROR_INVALID_FLAGS);

    SYSTEMTIME st;
    if (lpDate)
        st = *lpDate;
    else
        GetLocalTime(&st);
    // The time of day is not part of a date and is not looked at.
    if (!sim::os::valid_date(st)) return fail(ERROR_INVALID_PARAMETER);

    const WCHAR* picture = lpFormat                ? lpFormat
                           : kind == DATE_LONGDATE ? sim::os::kLongDate
                                                   : sim::os::kShortDate;
    return sim::os::deliver(sim::os::render_date(sim::os::tokenize(picture, u"dMy"), st), lpDateStr,
                            cchDate);
}

int WINAPI GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                          LPWSTR lpTimeStr, int cchTime) {
    if (DWORD e = fault_check("GetTimeFormatW", lpFormat)) return fail(e);
    if (DWORD e = sim::os::check_request(Locale, lpTimeStr, cchTime)) return fail(e);
    const DWORD known = LOCALE_NOUSEROVERRIDE | TIME_NOMINUTESORSECONDS | TIME_NOSECONDS |
                        TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT;
    if (dwFlags & ~known) return fail(ERROR_INVALID_FLAGS);

    SYSTEMTIME st;
    if (lpTime)
        st = *lpTime;
    else
        GetLocalTime(&st);
    // Only the time of day is looked at.
    if (!sim::os::valid_time_of_day(st)) return fail(ERROR_INVALID_PARAMETER);

    std::vector<sim::os::Token> tokens =
        sim::os::tokenize(lpFormat ? lpFormat : sim::os::kTimeFormat, u"hHmst");
    return sim::os::deliver(sim::os::render_time(tokens, st, dwFlags), lpTimeStr, cchTime);
}

// ---------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------

// The module's keyboard is its Shift key alone, held or not as the profile
// says. The profile is read at every call: `tessaro set shift=...` may change
// it while a program runs.
SHORT WINAPI GetAsyncKeyState(int vKey) {
    if (vKey != VK_SHIFT || !sim::module_attached()) return 0;
    try {
        if (sim::module().profile().shift_held()) return static_cast<SHORT>(0x8000);
    } catch (const std::exception&) {
        // A profile that cannot be read holds no key down.
    }
    return 0;
}
