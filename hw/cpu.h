/*
 * Processor identification: the product number of the XScale core.
 *
 * The number is bits 9..4 of the coprocessor-15 main ID register. No system
 * call offers it; cpuid.S reads the register on the module, and the simulated
 * module supplies the same functions from its processor's profile.
 */
#ifndef TESSARO_HW_CPU_H
#define TESSARO_HW_CPU_H

#include "ce.h"

#define CPU_PRODUCT_PXA27X 17
#define CPU_PRODUCT_PXA320 2
#define CPU_PRODUCT_PXA300 8

/* (main ID >> 4) & 0x3F; no side effects. */
extern "C" unsigned GetCpuProduct(void);
/* The whole main ID register (coprocessor 15, register 0). */
extern "C" DWORD CpuReadMainId(void);

#endif /* TESSARO_HW_CPU_H */
