/*
 * NOR flash backend: the Intel command set on a pair of 16-bit chips.
 *
 * Every command is written as one bus word that carries the command byte to
 * both chips; every status read returns both status registers, the low chip's
 * in bits 7..0 and the high chip's in bits 23..16. Commands and status reads
 * work at any address of the device; block commands select the block by the
 * address they are written to. Each operation leaves the chips in read-array
 * mode before it returns, so the window always reads data between operations.
 *
 * Time-outs run on GetTickCount: 10 s for a block erase (sleeping 100 ms
 * between status reads), 1 s for a word program, 2 s for each write-buffer
 * chunk (both polled without sleeping).
 */
#include "nor.h"

#include "backend.h"
#include "flash.h"
#include "hw/regmap.h"
#include "mmio.h"

/* Command words: the same command byte to both chips. */
#define NOR_READ_ARRAY 0x00FF00FFu
#define NOR_READ_IDENTIFIER 0x00900090u
#define NOR_READ_QUERY 0x00980098u
#define NOR_CLEAR_STATUS 0x00500050u
#define NOR_READ_STATUS 0x00700070u
#define NOR_BLOCK_LOCK_SETUP 0x00600060u /* followed by NOR_CONFIRM: unlock */
#define NOR_BLOCK_ERASE 0x00200020u
#define NOR_PROGRAM_WORD 0x00400040u
#define NOR_WRITE_TO_BUFFER 0x00E800E8u
#define NOR_CONFIRM 0x00D000D0u

/* Identifier mode: manufacturer at word 0, device at word 1, and the block
   lock status at word 2 of every block. */
#define NOR_ID_MANUFACTURER 0x00u
#define NOR_ID_DEVICE 0x04u
#define NOR_ID_BLOCK_LOCK 0x08u
#define NOR_INTEL_PAIR 0x00890089u
#define NOR_LOCK_MASK 0x00010001u /* lock status bit 0 of either chip */

/* Query mode: the device-size exponent (2^n bytes, one chip) is query word
   0x27, at byte 0x9C on the 32-bit bus. */
#define NOR_QUERY_DEVICE_SIZE 0x9Cu
#define NOR_MAX_SIZE 0x4000000u /* 64 MB: all the boot chip select decodes */

/* Status register: bit 7 ready; bit 5 erase error, bit 4 program error, bit
   3 programming voltage low, bit 1 block locked. Error bits stay set until
   Clear status. */
#define NOR_READY_PATTERN 0xFFFFFFFFu
#define NOR_READY_BITS 0x00800080u
/* A failed erase shows bit 5 (or 1, 3). Bit 4 alone does not fail an erase,
   but is cleared with the others. */
#define NOR_ERASE_ERRORS 0x002A002Au
/* A failed program shows bit 4 (or 1, 3, 5: a command-sequence error sets
   both 4 and 5). */
#define NOR_PROGRAM_ERRORS 0x003A003Au
#define NOR_ANY_ERRORS 0x003A003Au

#define NOR_BOOT_AREA 0x40000u
#define NOR_BIG_BLOCK 0x40000u
#define NOR_PARAMETER_BLOCK 0x10000u
#define NOR_BUFFER_BYTES 64u /* write buffer: 16 words, 64-byte aligned windows */

#define NOR_ERASE_TIMEOUT_MS 10000u
#define NOR_ERASE_POLL_MS 100u
#define NOR_WORD_TIMEOUT_MS 1000u
#define NOR_BUFFER_TIMEOUT_MS 2000u

volatile DWORD *NorWindow;

/* ------------------------------------------------------------------------ */
/* Bus access                                                               */
/* ------------------------------------------------------------------------ */

/* The word at a (word-aligned) offset of the window. */
static volatile DWORD *NorAt(DWORD offset) { return NorWindow + (offset >> 2); }
static void NorCommand(DWORD offset, DWORD command) { MmioWrite32(NorAt(offset), command); }
static DWORD NorReadAt(DWORD offset) { return MmioRead32(NorAt(offset)); }

static BOOL NorBothReady(DWORD status) {
    return ((status ^ NOR_READY_PATTERN) & NOR_READY_BITS) == 0;
}

/* ------------------------------------------------------------------------ */
/* Initialisation and locks                                                 */
/* ------------------------------------------------------------------------ */

static DWORD NorVariantOf(DWORD device) {
    switch (device) {
    case 0x0017:
    case 0x0018:
    case 0x0019:
        return 1;
    case 0x8801:
    case 0x8802:
    case 0x8803:
        return 2;
    case 0x881A:
    case 0x881B:
    case 0x891C:
    case 0x8922:
        return 3;
    default:
        return 0;
    }
}

int NorUse(void) {
    int ready;
    FlashKind = FLASH_KIND_NOR;
    ready = NorInit();
    FlashErase = NorEraseRange;
    FlashBlockSize = NorBlockSize;
    FlashRead = NorRead;
    FlashReadWord = NorReadWord;
    FlashPageSize = NULL; /* NOR has no pages */
    FlashWriteWord = NorWriteWord;
    FlashWrite = NorWrite;
    return ready;
}

#if !defined(TESSARO_TARGET)
void NorResetForTest(void) { NorWindow = NULL; }
#endif

/* A program that ended in the middle of a command (killed outright, the
   power still on) leaves the chips as it left them: busy with an erase or a
   program, or waiting for the data, count, words or confirm of a sequence it
   began. A write of all ones ends each sequence without harm: as data it
   programs nothing (programming only clears bits), as a buffer count it
   exceeds the buffer and in place of a confirm it is none (both a sequence
   error), and on its own it is read array; one per word of the largest
   buffer and two more cover a write to buffer waiting for all of its words.
   A busy chip ignores writes and already shows its status: that is polled
   until both chips are ready, then the error bits are cleared. */
#define NOR_SETTLE_WRITES 34u

static void NorSettle(void) {
    DWORD i, t0;

    for (i = 0; i < NOR_SETTLE_WRITES; ++i) NorCommand(0, 0xFFFFFFFFu);
    NorCommand(0, NOR_READ_STATUS);
    t0 = GetTickCount();
    while (!NorBothReady(NorReadAt(0)) && GetTickCount() - t0 < NOR_ERASE_TIMEOUT_MS)
        Sleep(NOR_ERASE_POLL_MS);
    NorCommand(0, NOR_CLEAR_STATUS);
}

int NorInit(void) {
    volatile DWORD *page;
    volatile DWORD *whole;
    DWORD manufacturer, device, exponent, size;

    FlashSize = 0;
    NorWindow = NULL;
    page = MapRegisterPage(0);
    if (page == NULL) return 0;
    NorWindow = page;

    NorSettle();
    NorCommand(0, NOR_READ_IDENTIFIER);
    manufacturer = NorReadAt(NOR_ID_MANUFACTURER);
    device = NorReadAt(NOR_ID_DEVICE) & 0xFFFFu;
    if (manufacturer != NOR_INTEL_PAIR) {
        NorCommand(0, NOR_READ_ARRAY);
        UnmapRegisters(page); /* a retried FlashInit maps it again */
        NorWindow = NULL;
        return 0;
    }
    FlashVariant = NorVariantOf(device);

    /* Two chips of 2^exponent bytes each; a shift past 32 bits leaves 0. */
    NorCommand(0, NOR_READ_QUERY);
    exponent = NorReadAt(NOR_QUERY_DEVICE_SIZE) & 0xFFu;
    size = exponent < 31 ? (2u << exponent) : 0;
    if (size > NOR_MAX_SIZE) size = NOR_MAX_SIZE;
    NorCommand(0, NOR_READ_ARRAY);

    /* A device of size 0 cannot be mapped, and neither can a range the
       system has no room for: either fails the initialisation, with
       FlashSize 0 so that every operation fails its bounds check. */
    whole = size != 0 ? MapPhysicalRange(0, size) : NULL;
    if (whole == NULL) {
        UnmapRegisters(page);
        NorWindow = NULL;
        return 0;
    }
    UnmapRegisters(page);
    NorWindow = whole;
    FlashSize = size;

    NorUnlockAll();
    NorCommand(0, NOR_CLEAR_STATUS);
    NorCommand(0, NOR_READ_ARRAY);
    return 1;
}

void NorUnlockAll(void) {
    DWORD offset;
    /* The boot area keeps its locks: only an erase that reaches it unlocks
       its blocks. */
    for (offset = 0; offset < FlashSize; offset += NorBlockSize(offset)) {
        if (offset >= NOR_BOOT_AREA) NorUnlockBlock(offset);
    }
}

BOOL NorUnlockBlock(DWORD offset) {
    DWORD lock;
    if (offset >= FlashSize) return 0;
    offset -= offset % NorBlockSize(offset);

    NorCommand(offset, NOR_READ_IDENTIFIER);
    lock = NorReadAt(offset + NOR_ID_BLOCK_LOCK);
    if ((lock & NOR_LOCK_MASK) == 0) {
        NorCommand(offset, NOR_READ_ARRAY);
        return 1;
    }
    NorCommand(offset, NOR_BLOCK_LOCK_SETUP);
    NorCommand(offset, NOR_CONFIRM);
    NorCommand(offset, NOR_READ_IDENTIFIER);
    lock = NorReadAt(offset + NOR_ID_BLOCK_LOCK);
    NorCommand(offset, NOR_READ_ARRAY);
    return (lock & NOR_LOCK_MASK) == 0;
}

/* ------------------------------------------------------------------------ */
/* Erase                                                                    */
/* ------------------------------------------------------------------------ */

BOOL NorIsBlank(DWORD offset, DWORD length) {
    DWORD i;
    offset &= ~3u;
    if (offset > FlashSize || length > FlashSize - offset) return 0;
    for (i = 0; i + 4 <= length; i += 4) {
        if (NorReadAt(offset + i) != 0xFFFFFFFFu) return 0;
    }
    return 1;
}

BOOL NorEraseBlock(DWORD offset) {
    DWORD size, t0, status;
    BOOL result;

    if (offset >= FlashSize) return 0;
    size = NorBlockSize(offset);
    offset -= offset % size;
    if (size > FlashSize - offset) size = FlashSize - offset;

    if (!NorUnlockBlock(offset)) return 0;
    if (NorIsBlank(offset, size)) return 1;

    NorCommand(offset, NOR_BLOCK_ERASE);
    NorCommand(offset, NOR_CONFIRM);
    t0 = GetTickCount();
    result = 0;
    while (GetTickCount() - t0 < NOR_ERASE_TIMEOUT_MS) {
        status = NorReadAt(offset);
        if (NorBothReady(status)) {
            result = (status & NOR_ERASE_ERRORS) == 0;
            /* Error bits stay set until cleared: left alone, they would fail
               the next operation on a chip that did nothing wrong. */
            if (status & NOR_ANY_ERRORS) NorCommand(offset, NOR_CLEAR_STATUS);
            break;
        }
        Sleep(NOR_ERASE_POLL_MS);
    }
    NorCommand(offset, NOR_READ_ARRAY);
    return result;
}

BOOL NorEraseRange(DWORD offset, DWORD length) {
    return FlashEraseBlocks(offset, length, NorBlockSize, NorEraseBlock);
}

DWORD NorBlockSize(DWORD offset) {
    /* Variant-3 chips have four 32 KB parameter blocks at the bottom of each
       chip: 64 KB of the 32-bit bus each. */
    if (FlashVariant == 3 && offset < NOR_BOOT_AREA) return NOR_PARAMETER_BLOCK;
    return NOR_BIG_BLOCK;
}

/* ------------------------------------------------------------------------ */
/* Read                                                                     */
/* ------------------------------------------------------------------------ */

BOOL NorRead(void *buffer, DWORD offset, DWORD length) {
    BYTE *dst = (BYTE *)buffer;
    DWORD pos, end;
    if (offset >= FlashSize || length > FlashSize - offset) return 0;

    /* Whole bus words through the accessor; the bytes of the first and last
       word outside the range are dropped. The flash is little-endian on the
       bus: the byte at the lowest address is bits 7..0. */
    end = offset + length;
    pos = offset;
    while (pos < end) {
        DWORD word = NorReadAt(pos & ~3u);
        DWORD k;
        for (k = pos & 3u; k < 4 && pos < end; ++k, ++pos) *dst++ = (BYTE)(word >> (8 * k));
    }
    return 1;
}

DWORD NorReadWord(DWORD offset) {
    DWORD value, k;
    if (offset >= FlashSize) return 0;
    if ((offset & 3u) == 0) return NorReadAt(offset);
    /* Not word-aligned: the four bytes from the offset, those past the end
       of the flash as 0. */
    value = 0;
    for (k = 0; k < 4; ++k) {
        DWORD at = offset + k;
        if (at < FlashSize) value |= ((NorReadAt(at & ~3u) >> (8 * (at & 3u))) & 0xFFu) << (8 * k);
    }
    return value;
}

/* ------------------------------------------------------------------------ */
/* Program                                                                  */
/* ------------------------------------------------------------------------ */

/* Word programming of one bus word at a word-aligned offset. The block is
   neither unlocked nor erased first: a locked block fails through bit 1. */
static BOOL NorProgramWord(DWORD offset, DWORD value) {
    DWORD t0, status;
    BOOL result = 0;

    NorCommand(offset, NOR_PROGRAM_WORD);
    MmioWrite32(NorAt(offset), value);
    t0 = GetTickCount();
    while (GetTickCount() - t0 < NOR_WORD_TIMEOUT_MS) {
        status = NorReadAt(offset);
        if (NorBothReady(status)) {
            result = (status & NOR_PROGRAM_ERRORS) == 0;
            if (status & NOR_ANY_ERRORS) NorCommand(offset, NOR_CLEAR_STATUS);
            break;
        }
    }
    NorCommand(offset, NOR_READ_ARRAY);
    return result;
}

BOOL NorWriteWord(DWORD offset, DWORD value) {
    DWORD shift, aligned;
    if (offset >= FlashSize) return 0;
    if ((offset & 3u) == 0) return NorProgramWord(offset, value);

    /* Not word-aligned: the value spans two bus words. The bytes around it
       are programmed as 0xFF, which leaves those cells as they are. */
    if (offset > FlashSize - 4) return 0;
    shift = 8 * (offset & 3u);
    aligned = offset & ~3u;
    if (!NorProgramWord(aligned, (value << shift) | ((1u << shift) - 1))) return 0;
    return NorProgramWord(aligned + 4, (value >> (32 - shift)) | (0xFFFFFFFFu << shift));
}

/* The bus word at a word-aligned flash offset, taken from the bytes of
   [first, end) that the caller's buffer holds for it; bytes outside that
   range are 0xFF. The buffer is read only inside the range. */
static DWORD NorDataWord(const BYTE *src, DWORD first, DWORD end, DWORD at) {
    DWORD word = 0;
    int k;
    for (k = 3; k >= 0; --k) {
        DWORD a = at + (DWORD)k;
        DWORD b = (a >= first && a < end) ? src[a - first] : 0xFFu;
        word = (word << 8) | b;
    }
    return word;
}

/* One write-buffer sequence: words words from chunk, all inside one 64-byte
   window. 1 when the chips report the chunk programmed. */
static BOOL NorProgramChunk(const BYTE *src, DWORD first, DWORD end, DWORD chunk, DWORD words) {
    DWORD last = chunk + 4 * (words - 1);
    DWORD count = words - 1;
    DWORD t0, status, i;

    /* Write to buffer: the status (the extended status of the command) shows
       ready once a write buffer is free for the chunk. */
    NorCommand(chunk, NOR_WRITE_TO_BUFFER);
    t0 = GetTickCount();
    for (;;) {
        if (NorBothReady(NorReadAt(chunk))) break;
        if (GetTickCount() - t0 >= NOR_BUFFER_TIMEOUT_MS) {
            NorCommand(chunk, NOR_READ_ARRAY);
            return 0;
        }
    }

    NorCommand(chunk, count | (count << 16));
    for (i = 0; i < words; ++i) {
        DWORD at = chunk + 4 * i;
        MmioWrite32(NorAt(at), NorDataWord(src, first, end, at));
    }
    NorCommand(last, NOR_CONFIRM);

    for (;;) {
        status = NorReadAt(last);
        if (NorBothReady(status)) break;
        if (GetTickCount() - t0 >= NOR_BUFFER_TIMEOUT_MS) {
            NorCommand(last, NOR_READ_ARRAY);
            return 0;
        }
    }
    /* The write does not read a chunk back (a caller that must know reads
       it back itself), so this status is its only sign that a block refused
       it. A chunk the chips report as failed (program error, voltage low, block
       locked, or a sequence error) fails the write; the status is cleared so
       that the next operation starts clean. */
    if (status & NOR_PROGRAM_ERRORS) {
        NorCommand(last, NOR_CLEAR_STATUS);
        NorCommand(last, NOR_READ_ARRAY);
        return 0;
    }
    return 1;
}

BOOL NorWrite(const void *buffer, DWORD offset, DWORD length) {
    const BYTE *src = (const BYTE *)buffer;
    DWORD end, start, stop, chunk;

    if (offset >= FlashSize || length > FlashSize - offset) return 0;
    if (length == 0) {
        NorCommand(offset & ~3u, NOR_READ_ARRAY);
        return 1;
    }

    /* The words that hold [offset, end): bytes of them outside the range are
       programmed as 0xFF. Chunks of at most 16 words never cross a 64-byte
       boundary: the first one runs to the next boundary, the rest are whole
       64-byte windows apart from the last. */
    end = offset + length;
    start = offset & ~3u;
    stop = (end + 3) & ~3u;
    for (chunk = start; chunk < stop;) {
        DWORD bytes = stop - chunk;
        DWORD room = NOR_BUFFER_BYTES - (chunk & (NOR_BUFFER_BYTES - 1));
        if (bytes > NOR_BUFFER_BYTES) bytes = NOR_BUFFER_BYTES;
        if (bytes > room) bytes = room;
        if (!NorProgramChunk(src, offset, end, chunk, bytes / 4)) return 0;
        chunk += bytes;
    }
    NorCommand(stop - 4, NOR_READ_ARRAY);
    return 1;
}
