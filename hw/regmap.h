/*
 * Physical register mapping: uncached read/write windows onto physical pages.
 *
 * Every register access goes through MmioRead32 / MmioWrite32 (mmio.h) on a
 * pointer returned here. Mappings last until UnmapRegisters or the end of the
 * process.
 */
#ifndef TESSARO_HW_REGMAP_H
#define TESSARO_HW_REGMAP_H

#include "ce.h"

/* Bytes MapRegisterPage maps from the register's page: two pages, so that a
   register block that crosses into the next page (the I2C unit's registers
   addressed from IBMR, for one) lies inside one mapping in every program. */
#define REGISTER_MAP_SIZE 0x2000

/* The register's process address (page address + (a & 0xFFC)), or NULL. */
volatile DWORD *MapRegisterPage(unsigned physicalAddress);
/* [a, a + size) mapped in chunks of at most 32 MB; the process address of a
   (low two bits dropped), or NULL. */
volatile DWORD *MapPhysicalRange(unsigned physicalAddress, unsigned size);
/* Releases the mapping whose first page holds p; nonzero on success. */
BOOL UnmapRegisters(volatile void *p);

#endif /* TESSARO_HW_REGMAP_H */
