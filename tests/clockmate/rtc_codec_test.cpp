// The clock's register format: eight BCD registers to and from a SYSTEMTIME,
// the not-valid flag in bit 7 of the minutes, the century window 1970..2069
// and the bits the encoder leaves 0. Pure functions: no module needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "clockmate/rtc.h"

namespace {

struct Regs {
    BYTE b[8];
};

std::string hex(const BYTE* b) {
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", b[i]);
        out += buf;
    }
    return out;
}

std::string show(const SYSTEMTIME& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04X-%u-%u %u:%u:%u.%u dow %04X", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
    return buf;
}

SYSTEMTIME make(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD dow, WORD ms = 0) {
    SYSTEMTIME t;
    t.wYear = y;
    t.wMonth = mo;
    t.wDayOfWeek = dow;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

TEST(RtcDecode, RegistersToTime) {
    struct Case {
        const char* id;
        Regs regs;
        SYSTEMTIME want;
    };
    const Case cases[] = {
        {"last second of the window: 31 December 2069 23:59:25",
         {{0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00}},
         make(2069, 12, 31, 23, 59, 25, 6)},
        {"year 0x70 is 1970",
         {{0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x70, 0x00}},
         make(1970, 1, 1, 0, 0, 0, 4)},
        {"year 0x99 is 1999",
         {{0x59, 0x59, 0x23, 0x06, 0x31, 0x12, 0x99, 0x00}},
         make(1999, 12, 31, 23, 59, 59, 5)},
        {"year 0x00 is 2000",
         {{0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00, 0x00}},
         make(2000, 1, 1, 0, 0, 0, 6)},
        {"minutes 0xD9: flag set, year not valid, minute 59",
         {{0x10, 0xD9, 0x08, 0x02, 0x15, 0x06, 0x24, 0x00}},
         make(0xFFFF, 6, 15, 8, 59, 10, 1)},
        {"day-of-week register 0 reads as 0xFFFF",
         {{0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x24, 0x00}},
         make(2024, 1, 1, 0, 0, 0, 0xFFFF)},
        {"bits outside each field are ignored (CH in seconds, 12-hour bit, control)",
         {{0xA5, 0x07, 0xD0 | 0x10, 0xF8 | 0x03, 0xC0 | 0x29, 0xE0 | 0x02, 0x24, 0x93}},
         make(2024, 2, 29, 10, 7, 25, 2)},
        {"digits are not checked: a units nibble above 9 adds its value",
         {{0x0F, 0x5A, 0x2C, 0x01, 0x3F, 0x1F, 0xFF, 0x00}},
         make(1900 + 150 + 15, 25, 45, 32, 60, 15, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " [" + hex(c.regs.b) + "]");
        SYSTEMTIME got;
        std::memset(&got, 0xA5, sizeof got);
        RtcDecode(c.regs.b, &got);
        EXPECT_EQ(show(got), show(c.want));
    }
}

TEST(RtcEncode, TimeToRegisters) {
    struct Case {
        const char* id;
        SYSTEMTIME time;
        Regs want;
    };
    const Case cases[] = {
        {"2024-02-29 10:07:05, a Thursday",
         make(2024, 2, 29, 10, 7, 5, 4),
         {{0x05, 0x07, 0x10, 0x05, 0x29, 0x02, 0x24, 0x00}}},
        {"31 December 2069 23:59:25, a Saturday",
         make(2069, 12, 31, 23, 59, 25, 6),
         {{0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00}}},
        {"2075 is stored as 75",
         make(2075, 7, 4, 12, 0, 0, 4),
         {{0x00, 0x00, 0x12, 0x05, 0x04, 0x07, 0x75, 0x00}}},
        {"1999: year within the century",
         make(1999, 12, 31, 23, 59, 59, 5),
         {{0x59, 0x59, 0x23, 0x06, 0x31, 0x12, 0x99, 0x00}}},
        {"milliseconds are not stored",
         make(2000, 1, 1, 0, 0, 0, 6, 999),
         {{0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00, 0x00}}},
        {"out-of-range fields stay inside their bits: bit 7 of seconds and minutes is 0",
         make(2024, 19, 39, 29, 79, 89, 7),
         {{0x09, 0x79, 0x29, 0x00, 0x39, 0x19, 0x24, 0x00}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + show(c.time));
        BYTE got[8];
        std::memset(got, 0xFF, sizeof got);  // the encoder must write every register
        RtcEncode(&c.time, got);
        EXPECT_EQ(hex(got), hex(c.want.b));
    }
}

// Every valid time of the window survives a trip through the registers, and
// a year outside it comes back 100 years off (2075 -> 1975).
TEST(RtcCodec, RoundTrip) {
    for (WORD year : {1970, 1999, 2000, 2024, 2069, 2075, 2100}) {
        SYSTEMTIME t = make(year, 3, 17, 21, 48, 33, 2, 250);
        BYTE regs[8];
        RtcEncode(&t, regs);
        SYSTEMTIME back;
        RtcDecode(regs, &back);
        SYSTEMTIME want = t;
        want.wMilliseconds = 0;
        if (year >= 2070) want.wYear = year - 100;
        SCOPED_TRACE(show(t));
        EXPECT_EQ(show(back), show(want));
    }
    // Each day of the week, and the flag bit never set by the encoder.
    for (WORD dow = 0; dow < 7; ++dow) {
        SYSTEMTIME t = make(2030, 6, 1, 0, 0, 0, dow);
        BYTE regs[8];
        RtcEncode(&t, regs);
        EXPECT_EQ(regs[1] & RTC_FLAG_NOT_VALID, 0);
        SYSTEMTIME back;
        RtcDecode(regs, &back);
        EXPECT_EQ(back.wDayOfWeek, dow);
    }
}

}  // namespace
