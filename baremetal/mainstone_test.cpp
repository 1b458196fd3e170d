/*
 * Hardware helpers and clockmate's I2C clock code on QEMU's mainstone
 * (PXA270). Built twice: with MAINSTONE_NO_RTC for a run with nothing on the
 * I2C bus, else for a run with a DS1338 at 0x68 started at -rtc base=
 * 2024-02-29T12:34:00 (a Thursday).
 *
 * QEMU's models differ from the chips in ways these checks allow for: the
 * I2C unit finishes a transfer inside the ICR write and reports an absent
 * device as ISR 0x442 (BED, ITE, ACKNAK); the clock derives the day of the
 * week from the date (the weekday read back after a write is not the one
 * written) and normalises the date as each register is written,
 * so a time written must be valid at every step of the register order
 * (seconds first, year last); CKEN gating is not enforced.
 */
#include <string.h>

#include "baremetal.h"
#include "clockmate/i2c.h"
#include "clockmate/rtc.h"
#include "clockmate_env.h"
#include "hw/clock.h"
#include "hw/cpu.h"
#include "hw/gpio.h"

#define CKEN 0x41300004u
#define GAFR3_U 0x40E00070u /* pins 112..127 */
#define GPDR3 0x40E0010Cu   /* pins 96..127 */

static DWORD Peek(DWORD physical) { return *(volatile DWORD *)physical; }

static void CheckProcessor(void) {
    CHECK_EQ(CpuReadMainId(), 0x69054117u);
    CHECK_EQ(GetCpuProduct(), CPU_PRODUCT_PXA27X);
}

static void CheckClockEnable(void) {
    DWORD before = Peek(CKEN);
    ClockEnable(CLOCK_UNIT_I2C, 1);
    CHECK_EQ(Peek(CKEN), before | (1u << 14));
    CHECK_EQ(ClockIsEnabled(CLOCK_UNIT_I2C), 1);
    ClockEnable(CLOCK_UNIT_I2C, 0);
    CHECK_EQ(Peek(CKEN), before & ~(1u << 14));
    CHECK_EQ(ClockIsEnabled(CLOCK_UNIT_I2C), 0);
    /* A unit without a CKEN bit on the PXA27x leaves the register alone. */
    ClockEnable(30, 1);
    CHECK_EQ(Peek(CKEN), before & ~(1u << 14));
}

static void CheckGpioFunction(void) {
    /* The other pins of the words keep their settings. */
    *(volatile DWORD *)GAFR3_U = 0xAAAAAAAAu;
    *(volatile DWORD *)GPDR3 = 0x00000001u;
    GpioSetFunction(117, 1, 1);
    CHECK_EQ(Peek(GAFR3_U), (0xAAAAAAAAu & ~(3u << 10)) | (1u << 10));
    CHECK_EQ(Peek(GPDR3), 0x00000001u | (1u << 21));
    GpioSetFunction(118, 1, 1);
    CHECK_EQ(Peek(GAFR3_U), (0xAAAAAAAAu & ~(0xFu << 10)) | (1u << 10) | (1u << 12));
    CHECK_EQ(Peek(GPDR3), 0x00000001u | (3u << 21));
    CHECK_EQ(GpioGetFunction(117), 1);
    CHECK_EQ(GpioGetDirection(118), 1);
}

static void CheckI2cInitSetsUp(void) {
    /* What I2cInit leaves: the I2C clock on, SCL/SDA on function 1 as outputs. */
    CHECK_EQ((Peek(CKEN) >> 14) & 1u, 1);
    CHECK_EQ((Peek(GAFR3_U) >> 10) & 0xFu, 0x5u);
    CHECK_EQ((Peek(GPDR3) >> 21) & 3u, 3u);
}

#if !defined(MAINSTONE_NO_RTC)

static void CheckReadsStartTime(void) {
    SYSTEMTIME t;
    memset(&t, 0, sizeof t);
    CHECK(RtcGetTime(&t));
    CHECK_EQ(t.wYear, 2024);
    CHECK_EQ(t.wMonth, 2);
    CHECK_EQ(t.wDay, 29);
    CHECK_EQ(t.wDayOfWeek, 4);
    CHECK_EQ(t.wHour, 12);
    CHECK_EQ(t.wMinute, 34);
    /* The clock runs meanwhile; a run takes well under a second. */
    CHECK(t.wSecond <= 5);
    CHECK_EQ(t.wMilliseconds, 0);
}

/* Seconds since 2000-01-01 00:00:00 of a time in the clock's range
   (2000..2099, where every fourth year is a leap year). */
static DWORD SecondsOf(const SYSTEMTIME *t) {
    static const WORD daysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    DWORD years = t->wYear - 2000u;
    DWORD days = years * 365u + (years + 3u) / 4u + daysBefore[t->wMonth - 1] + t->wDay - 1u;
    if (t->wMonth > 2 && years % 4u == 0) ++days;
    return ((days * 24u + t->wHour) * 60u + t->wMinute) * 60u + t->wSecond;
}

static void CheckSetThenGet(void) {
    /* Tuesday 2031-07-15 08:09:10: from 2024-02-29, each register written in
       turn keeps the date valid (day 15 of February, then July, then 2031). */
    SYSTEMTIME set, got;
    memset(&set, 0, sizeof set);
    set.wYear = 2031;
    set.wMonth = 7;
    set.wDay = 15;
    set.wDayOfWeek = 2;
    set.wHour = 8;
    set.wMinute = 9;
    set.wSecond = 10;
    ULONGLONG before = BoardTicks();
    CHECK(RtcSetTime(&set));
    memset(&got, 0, sizeof got);
    CHECK(RtcGetTime(&got));
    ULONGLONG after = BoardTicks();
    /* The clock runs on from the seconds written: by the read it has counted
       every second boundary since, at most one more than the whole seconds
       the OS timer (the same virtual clock) saw around the write and the
       read. QEMU's clock takes the offset of each time register written from
       two readings of its reference clock, which can lie a second apart:
       then each of the seven it writes sets it a second back (seen in about
       one run in twenty). Compared as a count of seconds, so that a read
       past a minute, an hour or a day still matches. */
    DWORD elapsed = (DWORD)((after - before) / BoardTickRate());
    CHECK(got.wYear >= 2000 && got.wYear <= 2099 && got.wMonth >= 1 && got.wMonth <= 12);
    if (got.wYear >= 2000 && got.wYear <= 2099 && got.wMonth >= 1 && got.wMonth <= 12) {
        long counted = (long)SecondsOf(&got) - (long)SecondsOf(&set);
        CHECK(counted >= -7 && counted <= (long)elapsed + 1);
    }
    /* QEMU keeps the weekday as an offset from the one it derives from the
       date, fixed when register 3 is written, while the date is still the old
       one: the weekday read back is not the one written. */
    CHECK(got.wDayOfWeek <= 6);
}

static void CheckRestoreMode(void) {
    /* clockmate with no command line: system time from the clock, then the
       registration for time changes (no notification names it yet). */
    EnvSystemTimeSet = FALSE;
    EnvRunAppAtEventCalls = 0;
    WinMain(NULL, NULL, (LPWSTR)L"", 0);
    CHECK(strstr(BmDebugOutput(), "RTC Time restored") != NULL);
    CHECK(EnvSystemTimeSet);
    CHECK_EQ(EnvSystemTime.wYear, 2031);
    CHECK_EQ(EnvSystemTime.wMonth, 7);
    CHECK_EQ(EnvRunAppAtEventCalls, 1);
}

static void CheckStoreMode(void) {
    /* clockmate "AppRunAfterTimeChange": the clock from the system time. */
    SYSTEMTIME got;
    memset(&EnvSystemTime, 0, sizeof EnvSystemTime);
    EnvSystemTime.wYear = 2031;
    EnvSystemTime.wMonth = 7;
    EnvSystemTime.wDay = 20;
    EnvSystemTime.wDayOfWeek = 0;
    EnvSystemTime.wHour = 23;
    EnvSystemTime.wMinute = 59;
    EnvSystemTime.wSecond = 0;
    WinMain(NULL, NULL, (LPWSTR)L"AppRunAfterTimeChange", 0);
    CHECK(strstr(BmDebugOutput(), "RTC Time set") != NULL);
    memset(&got, 0, sizeof got);
    CHECK(RtcGetTime(&got));
    CHECK_EQ(got.wDay, 20);
    CHECK(got.wDayOfWeek <= 6); /* as in CheckSetThenGet */
    CHECK_EQ(got.wHour, 23);
    CHECK_EQ(got.wMinute, 59);
}

#else

static void CheckNoClock(void) {
    BYTE regs[RTC_REGISTER_COUNT];
    SYSTEMTIME t;
    /* Nobody acknowledges the address: the transfer fails. */
    CHECK(!I2cReadRegisters(RTC_ADDRESS, regs, 0, RTC_REGISTER_COUNT));
    CHECK(!RtcGetTime(&t));
    memset(&t, 0, sizeof t);
    t.wYear = 2030;
    t.wMonth = 1;
    t.wDay = 1;
    CHECK(!RtcSetTime(&t));

    EnvSystemTimeSet = FALSE;
    EnvRunAppAtEventCalls = 0;
    WinMain(NULL, NULL, (LPWSTR)L"", 0);
    CHECK(strstr(BmDebugOutput(), "No external RTC found") != NULL);
    CHECK(!EnvSystemTimeSet);
    CHECK_EQ(EnvRunAppAtEventCalls, 0);

    WinMain(NULL, NULL, (LPWSTR)L"AppRunAfterTimeChange", 0);
    CHECK(strstr(BmDebugOutput(), "Error while setting RTC time") != NULL);
}

#endif

extern "C" int BareMetalMain(void) {
    CheckProcessor();
    CheckClockEnable();
    CheckGpioFunction();
    I2cInit();
    CheckI2cInitSetsUp();
#if !defined(MAINSTONE_NO_RTC)
    CheckReadsStartTime();
    CheckSetThenGet();
    CheckRestoreMode();
    CheckStoreMode();
#else
    CheckNoClock();
#endif
    return BmSummary();
}
