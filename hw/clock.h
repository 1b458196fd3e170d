/*
 * Peripheral clock enables of the PXA27x (CKEN) and PXA3xx (D0CKEN_A/B)
 * clock managers, by processor-independent unit number.
 */
#ifndef TESSARO_HW_CLOCK_H
#define TESSARO_HW_CLOCK_H

#include "ce.h"

typedef unsigned ClockUnit;

#define CLOCK_UNIT_COUNT 37
#define CLOCK_UNIT_I2C 14

void ClockInit(void);
void ClockRelease(void);
void ClockEnable(ClockUnit unit, unsigned on);
unsigned ClockIsEnabled(ClockUnit unit);

#endif /* TESSARO_HW_CLOCK_H */
