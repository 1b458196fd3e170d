#include "rtc.h"

#include "i2c.h"

/* Two BCD digits; `tensMask` keeps the tens bits the register has. The
   digits are taken as they come: a units nibble above 9 adds its value. */
static WORD RtcFromBcd(BYTE value, unsigned tensMask) {
    return (WORD)(10u * ((value >> 4) & tensMask) + (value & 0xFu));
}

static BYTE RtcToBcd(unsigned value, unsigned tensMask) {
    return (BYTE)((((value / 10u) & tensMask) << 4) | (value % 10u));
}

void RtcDecode(const BYTE *regs, SYSTEMTIME *time) {
    unsigned yy = RtcFromBcd(regs[6], 0xFu);
    time->wMilliseconds = 0;
    time->wSecond = RtcFromBcd(regs[0], 7u);
    time->wMinute = RtcFromBcd(regs[1], 7u);
    time->wHour = RtcFromBcd(regs[2], 3u);
    /* Register 3 counts 1..7; a 0 there gives 0xFFFF, as 16-bit arithmetic
       has it. */
    time->wDayOfWeek = (WORD)((regs[3] & 7u) - 1u);
    time->wDay = RtcFromBcd(regs[4], 3u);
    time->wMonth = RtcFromBcd(regs[5], 1u);
    time->wYear = (WORD)(yy < 70u ? 2000u + yy : 1900u + yy);
    if (regs[1] & RTC_FLAG_NOT_VALID) time->wYear = RTC_YEAR_NOT_VALID;
}

void RtcEncode(const SYSTEMTIME *time, BYTE *regs) {
    unsigned yy = time->wYear % 100u;
    regs[0] = RtcToBcd(time->wSecond, 7u);
    regs[1] = RtcToBcd(time->wMinute, 7u); /* bit 7 clear: the time is valid */
    regs[2] = RtcToBcd(time->wHour, 3u);
    regs[3] = (BYTE)((time->wDayOfWeek + 1u) & 7u);
    regs[4] = RtcToBcd(time->wDay, 3u);
    regs[5] = RtcToBcd(time->wMonth, 1u);
    regs[6] = RtcToBcd(yy, 0xFu);
    regs[7] = 0;
}

BOOL RtcGetTime(SYSTEMTIME *time) {
    BYTE regs[RTC_REGISTER_COUNT];
    if (time == NULL) return FALSE;
    if (!I2cReadRegisters(RTC_ADDRESS, regs, 0, RTC_REGISTER_COUNT)) return FALSE;
    RtcDecode(regs, time);
    return TRUE;
}

BOOL RtcSetTime(const SYSTEMTIME *time) {
    BYTE regs[RTC_REGISTER_COUNT];
    if (time == NULL) return FALSE;
    RtcEncode(time, regs);
    return I2cWriteRegisters(RTC_ADDRESS, regs, 0, RTC_REGISTER_COUNT);
}
