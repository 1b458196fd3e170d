/*
 * NOR flash backend: two 16-bit Intel-command-set chips side by side on the
 * 32-bit bus at physical address 0 (PXA27x boot chip select).
 *
 * The low half of every bus word belongs to one chip, the high half to the
 * other: every command is one word carrying the command byte to both chips,
 * and every status read returns both chips' status registers at once.
 * Offsets are physical addresses within the flash. Every access to the chips
 * goes through MmioRead32 / MmioWrite32 on the mapped window.
 */
#ifndef TESSARO_FLASH_NOR_H
#define TESSARO_FLASH_NOR_H

#include "ce.h"

/* Process address of the mapped flash, [0, FlashSize), uncached. */
extern volatile DWORD *NorWindow;

/* Identifies the chips, maps the device and unlocks it above the boot area;
   sets FlashSize and FlashVariant. 1 on success; 0 (FlashSize 0) for chips
   that are not Intel's or a mapping that fails. */
int NorInit(void);
/* Unlocks every block at or above 0x40000; the boot area keeps its locks. */
void NorUnlockAll(void);
/* 1 when the block at the offset is unlocked afterwards. */
BOOL NorUnlockBlock(DWORD offset);
/* 1 when every word of [offset, offset + length) reads 0xFFFFFFFF. */
BOOL NorIsBlank(DWORD offset, DWORD length);
/* Unlocks the block and erases it unless it reads blank already. */
BOOL NorEraseBlock(DWORD offset);

/* The FlashOps entries (flash.h). */
BOOL NorEraseRange(DWORD offset, DWORD length);
DWORD NorBlockSize(DWORD offset);
BOOL NorRead(void *buffer, DWORD offset, DWORD length);
DWORD NorReadWord(DWORD offset);
BOOL NorWriteWord(DWORD offset, DWORD value);
BOOL NorWrite(const void *buffer, DWORD offset, DWORD length);

#endif /* TESSARO_FLASH_NOR_H */
