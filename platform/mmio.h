/*
 * mmio.h - 32-bit register accesses through a register window.
 *
 * Every access of product code to a device register goes through these two
 * calls, on a pointer that the register mapping returned (VirtualAlloc with
 * MEM_RESERVE, then VirtualCopy with PAGE_PHYSICAL). On the module they are
 * plain volatile accesses; on the simulated module they find the window that
 * holds the pointer and pass the physical address to the simulated bus. A
 * pointer that is not 32-bit aligned, or outside every window, stops the
 * process there: it is a bug, never a silent access.
 */
#ifndef TESSARO_PLATFORM_MMIO_H
#define TESSARO_PLATFORM_MMIO_H

#include "ce.h"

#if defined(TESSARO_TARGET)
inline DWORD MmioRead32(volatile void *reg) { return *(volatile DWORD *)reg; }
inline void MmioWrite32(volatile void *reg, DWORD value) { *(volatile DWORD *)reg = value; }
#else
DWORD MmioRead32(volatile void *reg);
void MmioWrite32(volatile void *reg, DWORD value);
#endif

#endif /* TESSARO_PLATFORM_MMIO_H */
