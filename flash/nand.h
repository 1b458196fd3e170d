/*
 * NAND side of the flash library: bad-block relocation over the data flash
 * controller of the PXA3xx (nandctl.h), and the FlashOps entries on NAND.
 *
 * Callers see a flat logical space of FlashSize bytes. The top of the device
 * is held back as spare blocks; every logical block is translated to a
 * physical one through the BlockMap, named shared memory "NAND_FLASH_BBMT"
 * that every process of the module sees. A block whose erase or program the
 * device reports as failed moves to a spare block, the pages still needed
 * are copied over, and the move is recorded in the RelocationTable, the last
 * page of block 0, from which the first flash user after a power-on builds
 * the BlockMap again.
 *
 * Offsets are logical byte offsets (block size NandBlockSize); lengths byte
 * counts; buffers 32-bit aligned. Routines return 1 for success, 0 for
 * failure.
 */
#ifndef TESSARO_FLASH_NAND_H
#define TESSARO_FLASH_NAND_H

#include "ce.h"

/* The BlockMap: a 32-bit tag, then one 16-bit physical block number per
   logical block, room for the 8192 blocks of the largest device. */
#define NAND_MAP_NAME TEXT("NAND_FLASH_BBMT")
#define NAND_MAP_BYTES 0x4004u
#define NAND_MAP_TAG 0x544D4242u /* "BBMT" */
#define NAND_MAP_ENTRIES 8192u

/* The RelocationTable page: 16-bit magic, 16 bits carried along, then pairs
   of 16-bit block numbers (from, to); from 0 is a void pair, from 0xFFFF
   ends the list. */
#define NAND_TABLE_MAGIC 0x524Eu /* "NR" */
#define NAND_PAIR_VOID 0u
#define NAND_PAIR_END 0xFFFFu
#define NAND_TABLE_BYTES 2048u

/* Set by NandMapInit from the device: the table page's controller offset
   and size, and the spare blocks held back at the top of the device. */
extern DWORD TableLocation;
extern DWORD TablePageSize;
extern DWORD SpareReserve;

/* Sets up the controller (from scratch when this process is the first to
   find the BlockMap untagged, which it then builds from the table in flash)
   and FlashSize, FlashVariant and the values above. 1 when this process can
   use the flash. */
int NandMapInit(void);

/* The FlashOps entries (flash.h). */
BOOL NandEraseRange(DWORD offset, DWORD length);
DWORD NandFlashBlockSize(DWORD offset);
BOOL NandMappedRead(void *buffer, DWORD offset, DWORD length);
DWORD NandReadWord(DWORD offset);
DWORD NandFlashPageSize(void);
BOOL NandWriteWord(DWORD offset, DWORD value);
BOOL NandMappedWrite(const void *buffer, DWORD offset, DWORD length);

/* Erases the logical block at a block-aligned offset, relocating it when the
   device reports the erase as failed (not block 0, whose table page is read
   before and programmed back after the erase). */
BOOL EraseMappedBlock(DWORD offset);
/* Moves the logical block that holds the offset to a new spare block and
   copies the pages of the old block over, apart from the keep bytes from the
   offset on that the caller writes itself; records the move in the table. */
BOOL RelocateBlock(DWORD offset, DWORD keep);

#endif /* TESSARO_FLASH_NAND_H */
