#include "gpio.h"

#include "cpu.h"
#include "mmio.h"
#include "regmap.h"

#define GPIO_BASE 0x40E00000u
#define MFPR_BASE 0x40E10000u

/* Register groups of the GPIO block: banks 0..2 at +0, +4, +8, bank 3 at +0x100. */
#define GPLR 0x000 /* pin level */
#define GPDR 0x00C /* direction, 1 = output */
#define GPSR 0x018 /* write 1: drive high */
#define GPCR 0x024 /* write 1: drive low */
#define GRER 0x030 /* rising-edge detect enable */
#define GFER 0x03C /* falling-edge detect enable */
#define GEDR 0x048 /* edge detected, write 1 to clear */
#define GAFR 0x054 /* PXA27x: GAFR0_L..GAFR3_U, 2 bits per pin, 16 pins a word */
/* PXA3xx set/clear registers, bank word = offset + bank * 4. */
#define GSDR 0x400
#define GCDR 0x420
#define GSRER 0x440
#define GCRER 0x460
#define GSFER 0x480
#define GCFER 0x4A0

#define MFPR_AF_MASK 0x0007u
#define MFPR_PULL_SEL 0x8000u

/* The GPIO controller has four banks of 32 pins. */
#define GPIO_PIN_LIMIT 128
/* PXA3xx pads numbered 128 and up use the controller bit of pin - 128. */
#define GPIO_EXTRA_PADS 128

/* Offset of each pin's MFPR from 0x40E10000, from the processors' pin tables. */
static const WORD MfpOffsetTablePxa320[146] = {
    0x124, 0x128, 0x12C, 0x130, 0x134, 0x28C, 0x290, 0x294, 0x298, 0x29C, 0x458, 0x2A0, 0x2A4,
    0x2A8, 0x2AC, 0x2B0, 0x2B4, 0x2B8, 0x2BC, 0x2C0, 0x2C4, 0x2C8, 0x2CC, 0x2D0, 0x2D4, 0x2D8,
    0x2DC, 0x400, 0x404, 0x408, 0x40C, 0x410, 0x414, 0x418, 0x41C, 0x420, 0x424, 0x428, 0x42C,
    0x430, 0x434, 0x438, 0x43C, 0x440, 0x444, 0x448, 0x44C, 0x450, 0x454, 0x45C, 0x460, 0x464,
    0x468, 0x46C, 0x470, 0x474, 0x478, 0x47C, 0x480, 0x484, 0x488, 0x48C, 0x490, 0x4B4, 0x4B8,
    0x4BC, 0x4C0, 0x4C4, 0x4C8, 0x4CC, 0x4D0, 0x4D4, 0x4D8, 0x4DC, 0x4F0, 0x4F4, 0x4F8, 0x4FC,
    0x500, 0x504, 0x508, 0x50C, 0x510, 0x514, 0x518, 0x51C, 0x520, 0x524, 0x528, 0x52C, 0x530,
    0x534, 0x538, 0x53C, 0x540, 0x544, 0x548, 0x54C, 0x550, 0x600, 0x604, 0x608, 0x60C, 0x610,
    0x614, 0x618, 0x61C, 0x620, 0x624, 0x628, 0x62C, 0x630, 0x634, 0x638, 0x63C, 0x640, 0x644,
    0x648, 0x64C, 0x650, 0x654, 0x658, 0x65C, 0x660, 0x664, 0x668, 0x66C, 0x670, 0x674, 0x678,
    0x67C, 0x680, 0x684, 0x688, 0x494, 0x498, 0x49C, 0x4A0, 0x4A4, 0x4A8, 0x4AC, 0x4B0, 0x4E0,
    0x4E4, 0x4E8, 0x4EC,
};

static const WORD MfpOffsetTablePxa300[139] = {
    0x0B4, 0x0B8, 0x0BC, 0x27C, 0x280, 0x284, 0x288, 0x28C, 0x290, 0x294, 0x298, 0x29C, 0x2A0,
    0x2A4, 0x2A8, 0x2AC, 0x2B0, 0x2B4, 0x2B8, 0x2BC, 0x2C0, 0x2C4, 0x2C8, 0x2CC, 0x2D0, 0x2D4,
    0x2D8, 0x400, 0x404, 0x408, 0x40C, 0x410, 0x414, 0x418, 0x41C, 0x420, 0x424, 0x428, 0x42C,
    0x430, 0x434, 0x438, 0x43C, 0x440, 0x444, 0x448, 0x44C, 0x450, 0x454, 0x458, 0x45C, 0x460,
    0x464, 0x468, 0x46C, 0x470, 0x474, 0x478, 0x47C, 0x480, 0x484, 0x488, 0x48C, 0x490, 0x494,
    0x498, 0x49C, 0x4A0, 0x4A4, 0x4A8, 0x4AC, 0x4B0, 0x4B4, 0x4B8, 0x4BC, 0x4C0, 0x4C4, 0x4C8,
    0x4CC, 0x4D0, 0x4D4, 0x4D8, 0x4DC, 0x4E0, 0x4E4, 0x4E8, 0x4EC, 0x4F0, 0x4F4, 0x4F8, 0x4FC,
    0x500, 0x504, 0x508, 0x50C, 0x510, 0x514, 0x518, 0x51C, 0x600, 0x604, 0x608, 0x60C, 0x610,
    0x614, 0x618, 0x61C, 0x620, 0x624, 0x628, 0x62C, 0x630, 0x634, 0x638, 0x63C, 0x640, 0x644,
    0x648, 0x64C, 0x650, 0x654, 0x658, 0x65C, 0x660, 0x664, 0x668, 0x66C, 0x670, 0x674, 0x678,
    0x2DC, 0x2E0, 0x2E4, 0x2E8, 0x2EC, 0x52C, 0x530, 0x534, 0x538,
};

static BOOL GpioReady;
static unsigned GpioProduct;
static volatile DWORD *GpioRegs;
static volatile DWORD *MfprRegs;
static const WORD *MfpTable; /* NULL off the multi-function-pin path */
static unsigned MfpTableSize;

void GpioInit(void) {
    if (GpioReady) return;
    GpioProduct = GetCpuProduct();
    MfpTable = NULL;
    MfpTableSize = 0;
    if (GpioProduct == CPU_PRODUCT_PXA320) {
        MfpTable = MfpOffsetTablePxa320;
        MfpTableSize = ARRAYSIZE(MfpOffsetTablePxa320);
#if !defined(GPIO_CLOCKMATE_BUILD)
    } else if (GpioProduct == CPU_PRODUCT_PXA300) {
        MfpTable = MfpOffsetTablePxa300;
        MfpTableSize = ARRAYSIZE(MfpOffsetTablePxa300);
#endif
    }
    GpioRegs = MapRegisterPage(GPIO_BASE);
    MfprRegs = MfpTable != NULL ? MapRegisterPage(MFPR_BASE) : NULL;
    GpioReady = TRUE;
}

void GpioRelease(void) {
    if (!GpioReady) return;
    if (GpioRegs != NULL) UnmapRegisters(GpioRegs);
    if (MfprRegs != NULL) UnmapRegisters(MfprRegs);
    GpioRegs = NULL;
    MfprRegs = NULL;
    GpioReady = FALSE;
}

/* The register of a bank group for a pin, with the pin's bit; FALSE for a pin
   that the controller does not have, which the operations then ignore. */
/* The pin number as the GPIO controller's registers count it. */
static unsigned GpioReduce(unsigned pin) {
    if (GpioProduct != CPU_PRODUCT_PXA27X && pin >= GPIO_EXTRA_PADS) return pin - GPIO_EXTRA_PADS;
    return pin;
}

/* The GAFR word of a pin on the PXA27x layout, or NULL. */
static volatile DWORD *GafrOf(unsigned pin) {
    unsigned reduced = GpioReduce(pin);
    if (reduced >= GPIO_PIN_LIMIT || GpioRegs == NULL) return NULL;
    return GpioRegs + (GAFR + (reduced >> 4) * 4) / 4;
}

static BOOL GpioLocate(unsigned pin, unsigned group, volatile DWORD **reg, DWORD *mask) {
    GpioInit();
    if (GpioRegs == NULL) return FALSE;
    unsigned reduced = GpioReduce(pin);
    if (reduced >= GPIO_PIN_LIMIT) return FALSE;
    if (MfpTable != NULL && pin >= MfpTableSize) return FALSE;
    unsigned bank = reduced >> 5;
    unsigned offset = group + (bank == 3 ? 0x100 : bank * 4);
    *reg = GpioRegs + offset / 4;
    *mask = (DWORD)1 << (reduced & 31);
    return TRUE;
}

/* The PXA3xx set/clear registers: four contiguous bank words. */
static BOOL GpioLocateSetClear(unsigned pin, unsigned group, volatile DWORD **reg, DWORD *mask) {
    if (!GpioLocate(pin, GPLR, reg, mask)) return FALSE;
    unsigned reduced = pin >= GPIO_EXTRA_PADS ? pin - GPIO_EXTRA_PADS : pin;
    *reg = GpioRegs + (group + (reduced >> 5) * 4) / 4;
    return TRUE;
}

static volatile DWORD *MfprOf(unsigned pin) {
    GpioInit();
    if (MfpTable == NULL || MfprRegs == NULL || pin >= MfpTableSize) return NULL;
    return MfprRegs + MfpTable[pin] / 4;
}

static void GpioUpdate(volatile DWORD *reg, DWORD mask, unsigned set) {
    DWORD value = MmioRead32(reg);
    if (set)
        value |= mask;
    else
        value &= ~mask;
    MmioWrite32(reg, value);
}

static unsigned GpioBit(unsigned pin, unsigned group) {
    volatile DWORD *reg;
    DWORD mask;
    if (!GpioLocate(pin, group, &reg, &mask)) return 0;
    return (MmioRead32(reg) & mask) ? 1 : 0;
}

unsigned GpioGetDirection(unsigned pin) { return GpioBit(pin, GPDR); }

void GpioSetDirection(unsigned pin, unsigned output) {
    volatile DWORD *reg;
    DWORD mask;
    GpioInit();
    if (MfpTable != NULL) {
        /* Only the pin's bit: the other pins keep their direction. */
        if (GpioLocateSetClear(pin, output ? GSDR : GCDR, &reg, &mask)) MmioWrite32(reg, mask);
        return;
    }
    if (GpioLocate(pin, GPDR, &reg, &mask)) GpioUpdate(reg, mask, output);
}

unsigned GpioGetFunction(unsigned pin) {
    GpioInit();
    if (MfpTable != NULL) {
        volatile DWORD *mfpr = MfprOf(pin);
        return mfpr != NULL ? (unsigned)(MmioRead32(mfpr) & MFPR_AF_MASK) : 0;
    }
    volatile DWORD *reg = GafrOf(pin);
    if (reg == NULL) return 0;
    return (unsigned)((MmioRead32(reg) >> ((GpioReduce(pin) & 15) * 2)) & 3);
}

void GpioSetFunction(unsigned pin, unsigned function, unsigned output) {
    GpioInit();
    if (MfpTable != NULL) {
        volatile DWORD *mfpr = MfprOf(pin);
        if (mfpr == NULL) return;
#if defined(GPIO_CLOCKMATE_BUILD)
        const DWORD clear = MFPR_AF_MASK | MFPR_PULL_SEL;
#else
        const DWORD clear = MFPR_AF_MASK;
#endif
        MmioWrite32(mfpr, (MmioRead32(mfpr) & ~clear) | function);
    } else {
        /* A pin no GAFR field serves still gets its direction. */
        volatile DWORD *reg = GafrOf(pin);
        if (reg != NULL) {
            unsigned shift = (GpioReduce(pin) & 15) * 2;
            MmioWrite32(
                reg, (MmioRead32(reg) & ~((DWORD)3 << shift)) | ((DWORD)(function & 3) << shift));
        }
    }
    GpioSetDirection(pin, output);
}

DWORD MfpRead(unsigned pin) {
    volatile DWORD *mfpr = MfprOf(pin);
    return mfpr != NULL ? MmioRead32(mfpr) : 0;
}

void MfpWrite(unsigned pin, DWORD value) {
    volatile DWORD *mfpr = MfprOf(pin);
    if (mfpr != NULL) MmioWrite32(mfpr, value);
}

unsigned GpioGetLevel(unsigned pin) { return GpioBit(pin, GPLR); }

void GpioSetLevel(unsigned pin, unsigned high) {
    volatile DWORD *reg;
    DWORD mask;
    /* GPSR and GPCR act on the written ones alone: no read. */
    if (GpioLocate(pin, high ? GPSR : GPCR, &reg, &mask)) MmioWrite32(reg, mask);
}

unsigned GpioGetEdgeDetect(unsigned pin) {
    return (GpioBit(pin, GRER) ? GPIO_EDGE_RISING : 0) |
           (GpioBit(pin, GFER) ? GPIO_EDGE_FALLING : 0);
}

void GpioSetEdgeDetect(unsigned pin, unsigned flags) {
    volatile DWORD *reg;
    DWORD mask;
    GpioInit();
    if (MfpTable != NULL) {
        if (GpioLocateSetClear(pin, (flags & GPIO_EDGE_RISING) ? GSRER : GCRER, &reg, &mask))
            MmioWrite32(reg, mask);
        if (GpioLocateSetClear(pin, (flags & GPIO_EDGE_FALLING) ? GSFER : GCFER, &reg, &mask))
            MmioWrite32(reg, mask);
        return;
    }
    if (GpioLocate(pin, GRER, &reg, &mask)) GpioUpdate(reg, mask, flags & GPIO_EDGE_RISING);
    if (GpioLocate(pin, GFER, &reg, &mask)) GpioUpdate(reg, mask, flags & GPIO_EDGE_FALLING);
}

unsigned GpioGetEdgeStatus(unsigned pin) { return GpioBit(pin, GEDR); }

void GpioClearEdgeStatus(unsigned pin) {
    volatile DWORD *reg;
    DWORD mask;
    if (GpioLocate(pin, GEDR, &reg, &mask)) MmioWrite32(reg, mask);
}
