/*
 * The external real-time clock at I2C address 0x68: its eight registers and
 * their conversion to and from a SYSTEMTIME.
 *
 *   reg 0  seconds, BCD (bit 7 written 0)
 *   reg 1  minutes, BCD; bit 7 = time not valid (set by the chip at first
 *          power-up, cleared by writing the time)
 *   reg 2  hours of a 24-hour day, BCD
 *   reg 3  day of the week 1..7 (wDayOfWeek + 1)
 *   reg 4  day of the month, BCD
 *   reg 5  month, BCD
 *   reg 6  year within the century, BCD: 70..99 are 1970..1999, 00..69 are
 *          2000..2069
 *   reg 7  control (written 0)
 *
 * The clock keeps Coordinated Universal Time.
 */
#ifndef TESSARO_CLOCKMATE_RTC_H
#define TESSARO_CLOCKMATE_RTC_H

#include "ce.h"

#define RTC_ADDRESS 0x68u
#define RTC_REGISTER_COUNT 8u
#define RTC_FLAG_NOT_VALID 0x80u /* in register 1 */
#define RTC_YEAR_NOT_VALID 0xFFFFu

/* Registers 0..7 -> time. wYear is RTC_YEAR_NOT_VALID when the clock marks
   its time as not valid; the other fields are decoded all the same. */
void RtcDecode(const BYTE *regs, SYSTEMTIME *time);
/* Time -> registers 0..7. Bits the format has no field for are written 0. */
void RtcEncode(const SYSTEMTIME *time, BYTE *regs);

/* Reads the clock; nonzero when it could be read. */
BOOL RtcGetTime(SYSTEMTIME *time);
/* Writes the clock (and clears its not-valid flag); nonzero on success. */
BOOL RtcSetTime(const SYSTEMTIME *time);

#endif /* TESSARO_CLOCKMATE_RTC_H */
