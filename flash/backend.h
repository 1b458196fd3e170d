/*
 * Flash library: what the frame asks of each backend. Not for the library's
 * callers, who see flash.h only.
 *
 * Each backend fills the FlashOps table from its own file: its Use routine
 * sets FlashKind, runs the backend's initialisation, points every entry at
 * the backend's routines (also when the initialisation failed, so that a
 * caller who ignores the result gets failures, never an empty entry) and
 * returns the initialisation's result, nonzero when the backend is ready.
 * FlashInit picks the backend and keeps FlashReady; the backends include
 * this header and flash.h, the frame includes neither backend's header.
 */
#ifndef TESSARO_FLASH_BACKEND_H
#define TESSARO_FLASH_BACKEND_H

/* NOR pair on the boot chip select (PXA27x). FlashPageSize stays NULL. */
int NorUse(void);
/* NAND behind the data flash controller (PXA3xx). */
int NandUse(void);

#if !defined(TESSARO_TARGET)
/* Host build only: each backend's own globals back to zero, as in a new
   process; FlashResetForTest calls them. */
void NorResetForTest(void);
void NandResetForTest(void);
#endif

#endif /* TESSARO_FLASH_BACKEND_H */
