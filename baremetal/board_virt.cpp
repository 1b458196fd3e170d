/* virt: the CPU's generic timer, physical count CNTPCT (64 bits) at the rate
   CNTFRQ gives. The machine has no PXA OS timer. */
#include "baremetal.h"

ULONGLONG BoardTicks(void) {
    DWORD lo, hi;
    __asm__ volatile("mrrc p15, 0, %0, %1, c14" : "=r"(lo), "=r"(hi));
    return ((ULONGLONG)hi << 32) | lo;
}

DWORD BoardTickRate(void) {
    DWORD hz;
    __asm__ volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(hz));
    return hz != 0 ? hz : 62500000u;
}
