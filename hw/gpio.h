/*
 * GPIO pins of the PXA27x and PXA3xx: alternate function, direction, level
 * and edge detection, through the GPIO block at 0x40E00000 and, on the PXA3xx
 * multi-function-pin path, the MFPR page at 0x40E10000.
 *
 * Built twice from this source: for Flashwright and bootstart, and with
 * GPIO_CLOCKMATE_BUILD defined for clockmate, whose build takes the
 * multi-function-pin path on the PXA320 only and also clears PULL_SEL (MFPR
 * bit 15) when it sets a pin's function.
 */
#ifndef TESSARO_HW_GPIO_H
#define TESSARO_HW_GPIO_H

#include "ce.h"

void GpioInit(void);
void GpioRelease(void);
unsigned GpioGetDirection(unsigned pin);
void GpioSetDirection(unsigned pin, unsigned output);
unsigned GpioGetFunction(unsigned pin);
void GpioSetFunction(unsigned pin, unsigned function, unsigned output);
DWORD MfpRead(unsigned pin);
void MfpWrite(unsigned pin, DWORD value);
unsigned GpioGetLevel(unsigned pin);
void GpioSetLevel(unsigned pin, unsigned high);
unsigned GpioGetEdgeDetect(unsigned pin);
void GpioSetEdgeDetect(unsigned pin, unsigned flags);
unsigned GpioGetEdgeStatus(unsigned pin);
void GpioClearEdgeStatus(unsigned pin);

#define GPIO_EDGE_RISING 1
#define GPIO_EDGE_FALLING 2

#endif /* TESSARO_HW_GPIO_H */
