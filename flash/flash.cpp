/*
 * Flash library frame: backend selection, the FlashOps entries, the shared
 * erase loop and the library's process globals. The backends fill the
 * entries themselves (backend.h); the frame knows them by their Use routines
 * only.
 */
#include "flash.h"

#include "backend.h"
#include "hw/cpu.h"

FlashEraseRoutine FlashErase;
FlashBlockSizeRoutine FlashBlockSize;
FlashReadRoutine FlashRead;
FlashReadWordRoutine FlashReadWord;
FlashPageSizeRoutine FlashPageSize;
FlashWriteWordRoutine FlashWriteWord;
FlashWriteRoutine FlashWrite;

DWORD FlashKind;
DWORD FlashReady;
DWORD FlashSize;
DWORD FlashVariant;
FlashProgressRoutine ProgressCallback;
DWORD ProgressStep;

/* ------------------------------------------------------------------------ */
/* Selection                                                                */
/* ------------------------------------------------------------------------ */

int FlashInit(void) {
    int ready;
    if (FlashReady != 0) return 1;

    /* Each backend sets FlashKind and fills the entries itself. */
    if (GetCpuProduct() == CPU_PRODUCT_PXA27X) {
        ready = NorUse();
    } else {
        ready = NandUse();
    }

    /* The entries stay filled after a failure: the backend's operations then
       fail on their own (NOR: FlashSize is 0, so every bounds check fails). */
    FlashReady = (DWORD)ready;
    if (ready != 0) return (int)FlashKind;
    FlashKind = FLASH_KIND_NONE;
    return 0;
}

void FlashSetProgress(FlashProgressRoutine routine, unsigned step) {
    ProgressCallback = routine;
    ProgressStep = step;
}

/* ------------------------------------------------------------------------ */
/* The erase loop                                                           */
/* ------------------------------------------------------------------------ */

BOOL FlashEraseExtent(DWORD offset, DWORD length, FlashBlockSizeRoutine blockSize, DWORD *start,
                      DWORD *total) {
    DWORD first, last, rem;

    /* Round the start down to its block. A block size of 0 would mean a
       backend without geometry: nothing can be erased then. */
    first = blockSize(offset);
    if (first == 0) return 0;
    rem = offset % first;
    if (length > 0xFFFFFFFFu - rem) return 0; /* the range runs past 4 GB */
    length += rem;
    offset -= rem;

    /* Round the length up to whole blocks of the size at the range's last
       byte. The byte one past the range belongs to the next block: where the
       geometry changes there (the 64 KB parameter blocks of a variant-3 pair
       end at 0x40000), its size would round the range into a block it does
       not touch. */
    if (offset > 0xFFFFFFFFu - length) return 0;
    *start = offset;
    *total = length;
    if (length != 0) {
        last = blockSize(offset + length - 1);
        if (last == 0) return 0;
        rem = length % last;
        if (rem != 0) {
            if (*total > 0xFFFFFFFFu - (last - rem)) return 0;
            *total += last - rem;
        }
    }
    return 1;
}

BOOL FlashEraseBlocks(DWORD offset, DWORD length, FlashBlockSizeRoutine blockSize,
                      BOOL (*eraseBlock)(DWORD offset)) {
    DWORD total, done, threshold;

    if (!FlashEraseExtent(offset, length, blockSize, &offset, &total)) return 0;

    /* Nothing is erased unless the whole rounded range lies in the flash. */
    if (offset > FlashSize || total > FlashSize - offset) return 0;
    if (total == 0) return 1;

    /* The threshold grows by one step per report, so the routine is called
       before the first block and at most once per block, never after the
       last one. */
    done = 0;
    threshold = 0;
    for (;;) {
        DWORD size;
        FlashProgressRoutine routine = ProgressCallback;
        if (routine != NULL && done >= threshold) {
            DWORD step = ProgressStep;
            if (!routine(done, total)) return 0;
            threshold = (threshold > 0xFFFFFFFFu - step) ? 0xFFFFFFFFu : threshold + step;
        }
        size = blockSize(offset);
        if (size == 0 || !eraseBlock(offset)) return 0;
        offset += size;
        done += size;
        if (done >= total) return 1;
    }
}

#if !defined(TESSARO_TARGET)
void FlashResetForTest(void) {
    FlashErase = NULL;
    FlashBlockSize = NULL;
    FlashRead = NULL;
    FlashReadWord = NULL;
    FlashPageSize = NULL;
    FlashWriteWord = NULL;
    FlashWrite = NULL;
    FlashKind = 0;
    FlashReady = 0;
    FlashSize = 0;
    FlashVariant = 0;
    ProgressCallback = NULL;
    ProgressStep = 0;
    NorResetForTest();
    NandResetForTest();
}
#endif
