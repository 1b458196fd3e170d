/* Mainstone (PXA270): the OS timer's counter OSCR0 runs at 3.25 MHz from
   power-on; the 32-bit count is widened here, read often enough to see every
   wrap (every 22 minutes). The flat map reaches it at its physical address. */
#include "baremetal.h"

#define OSCR0 0x40A00010u

ULONGLONG BoardTicks(void) {
    static DWORD last;
    static ULONGLONG high;
    DWORD now = *(volatile DWORD *)OSCR0;
    if (now < last) high += 0x100000000ull;
    last = now;
    return high | now;
}

DWORD BoardTickRate(void) { return 3250000u; }
