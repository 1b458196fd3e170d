/*
 * NAND side of the flash library: fills the FlashOps entries on PXA3xx
 * modules.
 */
#include "nand.h"

#include "backend.h"
#include "flash.h"

/* The NAND backend (data flash controller, bad-block relocation and the
   shared block map) comes later. Until then its initialisation fails, and
   the entries point at routines that refuse every operation: a caller that
   ignores FlashInit's result gets failures, never a call through an empty
   entry. */
int NandMapInit(void) { return 0; }

static BOOL NandPendingErase(DWORD, DWORD) { return 0; }
static DWORD NandPendingBlockSize(DWORD) { return 0; }
static BOOL NandPendingRead(void *, DWORD, DWORD) { return 0; }
static DWORD NandPendingReadWord(DWORD) { return 0; }
static DWORD NandPendingPageSize(void) { return 0; }
static BOOL NandPendingWriteWord(DWORD, DWORD) { return 0; }
static BOOL NandPendingWrite(const void *, DWORD, DWORD) { return 0; }

int NandUse(void) {
    int ready;
    FlashKind = FLASH_KIND_NAND;
    ready = NandMapInit();
    FlashErase = NandPendingErase;
    FlashBlockSize = NandPendingBlockSize;
    FlashRead = NandPendingRead;
    FlashReadWord = NandPendingReadWord;
    FlashPageSize = NandPendingPageSize;
    FlashWriteWord = NandPendingWriteWord;
    FlashWrite = NandPendingWrite;
    return ready;
}

#if !defined(TESSARO_TARGET)
void NandResetForTest(void) {
    /* Nothing of its own yet: the stubs keep no state. */
}
#endif
