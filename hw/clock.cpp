#include "clock.h"

#include "cpu.h"
#include "mmio.h"
#include "regmap.h"

#define PXA27X_CLOCK_MANAGER 0x41300000u /* CKEN at +0x04 */
#define PXA27X_CKEN 0x41300004u
#define PXA3XX_CLOCK_MANAGER 0x41340000u /* D0CKEN_A at +0x0C, D0CKEN_B at +0x10 */
#define PXA3XX_D0CKEN_A 0x4134000Cu

/* PXA27x units from 26 up have no enable bit in CKEN. */
#define PXA27X_CLOCK_UNITS 26

/* Clock-enable bit of each unit: row 0 PXA27x CKEN, row 1 PXA3xx, where 0..31
   are bits of D0CKEN_A and 32..63 bits 0..31 of D0CKEN_B (the next word). */
static const BYTE ClockBitTable[2][CLOCK_UNIT_COUNT] = {
    {0,  31, 2,  3,  4,  6,  7,  5, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
     19, 20, 21, 22, 23, 24, 25, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0},
    {32, 33, 24, 27, 28, 22, 21, 23, 41, 48, 2, 20, 12, 0,  36, 4,  1,  30, 17,
     14, 10, 8,  9,  26, 3,  11, 7,  13, 15, 6, 18, 49, 38, 39, 40, 25, 29},
};

static BOOL ClockReady;
static unsigned ClockProduct;
static volatile DWORD *ClockRegister; /* CKEN, or D0CKEN_A */
static unsigned ClockRow;

void ClockInit(void) {
    if (ClockReady) return;
    ClockProduct = GetCpuProduct();
    if (ClockProduct == CPU_PRODUCT_PXA27X) {
        ClockRegister = MapRegisterPage(PXA27X_CKEN);
        ClockRow = 0;
    } else {
        ClockRegister = MapRegisterPage(PXA3XX_D0CKEN_A);
        ClockRow = 1;
    }
    ClockReady = TRUE;
}

void ClockRelease(void) {
    if (!ClockReady) return;
    if (ClockRegister != NULL) UnmapRegisters(ClockRegister);
    ClockRegister = NULL;
    ClockReady = FALSE;
}

/* The register word and bit of a unit; FALSE for a unit without a clock bit
   on this processor (beyond the table, or above 25 on a PXA27x), which the
   callers then leave alone rather than touch CKEN bit 0 or a word past the
   clock manager's enables. */
static BOOL ClockLocate(ClockUnit unit, volatile DWORD **reg, DWORD *mask) {
    ClockInit();
    if (unit >= CLOCK_UNIT_COUNT || ClockRegister == NULL) return FALSE;
    if (ClockRow == 0 && unit >= PXA27X_CLOCK_UNITS) return FALSE;
    unsigned bit = ClockBitTable[ClockRow][unit];
    *reg = ClockRegister + (bit >> 5);
    *mask = (DWORD)1 << (bit & 31);
    return TRUE;
}

void ClockEnable(ClockUnit unit, unsigned on) {
    volatile DWORD *reg;
    DWORD mask;
    if (!ClockLocate(unit, &reg, &mask)) return;
    DWORD value = MmioRead32(reg);
    if (on)
        value |= mask;
    else
        value &= ~mask;
    MmioWrite32(reg, value);
}

unsigned ClockIsEnabled(ClockUnit unit) {
    volatile DWORD *reg;
    DWORD mask;
    if (!ClockLocate(unit, &reg, &mask)) return 0;
    return (MmioRead32(reg) & mask) ? 1 : 0;
}
