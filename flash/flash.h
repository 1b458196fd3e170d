/*
 * Flash library frame: one operation table over the module's on-board flash.
 *
 * PXA27x modules (processor product 17) carry NOR flash at physical address
 * 0, PXA3xx modules NAND flash behind the data flash controller. FlashInit
 * picks the backend once per process and fills the FlashOps entries with its
 * routines; callers reach the flash only through those entries and learn the
 * technology from FlashKind.
 *
 * Offsets are unsigned byte offsets from the start of the flash as the
 * backend presents it (NOR: the physical address), lengths byte counts.
 * Routines return 1 for success and 0 for failure. Every value here is a
 * process global that starts at zero; the library takes no locks (Flashwright
 * and bootstart serialise their flash work with the "OnModuleFlash" mutex).
 */
#ifndef TESSARO_FLASH_FLASH_H
#define TESSARO_FLASH_FLASH_H

#include "ce.h"

#define FLASH_KIND_NONE 0
#define FLASH_KIND_NOR 1
#define FLASH_KIND_NAND 2

/* Called during erases with (bytes erased so far, total bytes to erase);
   nonzero to go on, 0 to stop the erase. */
typedef BOOL (*FlashProgressRoutine)(DWORD done, DWORD total);

/* The FlashOps entries: independent globals, filled by FlashInit and never
   changed afterwards. FlashPageSize stays NULL on NOR, which has no pages. */
typedef BOOL (*FlashEraseRoutine)(DWORD offset, DWORD length);
typedef DWORD (*FlashBlockSizeRoutine)(DWORD offset);
typedef BOOL (*FlashReadRoutine)(void *buffer, DWORD offset, DWORD length);
typedef DWORD (*FlashReadWordRoutine)(DWORD offset);
typedef DWORD (*FlashPageSizeRoutine)(void);
typedef BOOL (*FlashWriteWordRoutine)(DWORD offset, DWORD value);
typedef BOOL (*FlashWriteRoutine)(const void *buffer, DWORD offset, DWORD length);

/* Erases every block the range touches (blocks that read blank are left as
   they are), with progress reports. */
extern FlashEraseRoutine FlashErase;
/* Erase-block size in bytes at the offset. */
extern FlashBlockSizeRoutine FlashBlockSize;
/* Copies length bytes at the offset into the buffer. */
extern FlashReadRoutine FlashRead;
/* The 32-bit word at the offset. */
extern FlashReadWordRoutine FlashReadWord;
/* Page size in bytes; NULL when the flash has no pages (NOR). */
extern FlashPageSizeRoutine FlashPageSize;
/* Programs one 32-bit value. */
extern FlashWriteWordRoutine FlashWriteWord;
/* Programs length bytes of the buffer at the offset. */
extern FlashWriteRoutine FlashWrite;

/* FLASH_KIND_NONE before FlashInit or after it failed, else the backend. */
extern DWORD FlashKind;
/* Result of the last backend initialisation; nonzero = a backend is ready. */
extern DWORD FlashReady;
/* Bytes the backend can address; every bounds check compares with it. */
extern DWORD FlashSize;
/* Device family: NOR 1..3 by chip identifier, NAND 1..3 by device
   identifier, 0 for an identifier the backend does not know. */
extern DWORD FlashVariant;
/* The erase progress routine (NULL: no reports) and how far an erase must
   advance before the next report. */
extern FlashProgressRoutine ProgressCallback;
extern DWORD ProgressStep;

/* Selects and initialises the backend by processor product: returns the
   FlashKind it initialised (1 NOR, 2 NAND), 0 when the initialisation failed,
   and 1 at once when a backend is already ready. */
int FlashInit(void);

/* Stores the erase progress routine and its step; may be called before or
   after FlashInit, erases read both before every block. */
void FlashSetProgress(FlashProgressRoutine routine, unsigned step);

/* The whole blocks an erase of [offset, offset + length) covers: the first
   block's offset and the length rounded up with the block size at the
   range's last byte. 0 when the range runs past 4 GB or the geometry has a
   block size of 0; a caller that compares offset + total with FlashSize
   knows before any erase whether FlashEraseBlocks would refuse the range. */
BOOL FlashEraseExtent(DWORD offset, DWORD length, FlashBlockSizeRoutine blockSize, DWORD *start,
                      DWORD *total);

/* The erase loop both backends share: rounds [offset, offset + length) out
   to whole blocks (FlashEraseExtent), refuses a range that passes FlashSize,
   then erases block by block with progress reports, stopping at the first
   failure. */
BOOL FlashEraseBlocks(DWORD offset, DWORD length, FlashBlockSizeRoutine blockSize,
                      BOOL (*eraseBlock)(DWORD offset));

#if !defined(TESSARO_TARGET)
/* Host build only, the tests' hook: every library global back to zero, as in
   a new process. Mappings are not released (the simulated module drops them
   when the test detaches it). */
void FlashResetForTest(void);
#endif

#endif /* TESSARO_FLASH_FLASH_H */
