/*
 * NAND side of the flash library: the BlockMap shared between processes, bad-
 * block relocation with the RelocationTable in block 0, the boot-area rules,
 * and the FlashOps entries on PXA3xx modules.
 *
 * The controller (nandctl.h) works on physical byte offsets as it sees them;
 * this layer translates logical offsets block by block. A block keeps its
 * offset inside the block wherever it moves: physical = entry * bs + (logical
 * mod bs).
 *
 * Block 0 is never relocated. It holds the bootloader and, in its last page,
 * the RelocationTable; reads and writes in the first 256 KB follow the boot-
 * area rules, which keep the table page out of the data, unless RawAccess is
 * set (the table page itself, and pages copied between blocks).
 *
 * The table page is only ever programmed again in place: a change voids a
 * pair (from becomes 0) or writes a new pair over the erased end marker, so
 * it only turns bits from 1 to 0 and block 0 needs no erase for it.
 */
#include "nand.h"

#include "backend.h"
#include "flash.h"
#include "nandctl.h"

/* Every controller operation is tried up to this many times. */
#define NAND_TRIES 3

/* The boot area: the bootloader region of the first 256 KB. Reads on
   large-page devices see 0x3F800 bytes of it; the rest cannot be read. */
#define NAND_BOOT_AREA 0x40000u
#define NAND_BOOT_READ_END 0x3F800u
#define NAND_LARGE_PAGE 2048u
/* Writes on devices with 128 KB blocks program only the first 0x7C00 bytes
   of block 0 (less its last page); the boot ROM loads no more from it. */
#define NAND_LARGE_BLOCK 0x20000u
#define NAND_LARGE_BOOT_WRITE 0x7C00u

/* The mapping's 16-bit entries follow its 32-bit tag. */
C_ASSERT(NAND_MAP_BYTES == 4 + 2 * NAND_MAP_ENTRIES);

DWORD TableLocation;
DWORD TablePageSize;
DWORD SpareReserve;

/* The shared BlockMap: handle and view are made once and kept until the
   process ends. The memory lasts while some process holds it. */
static HANDLE NandMapHandle;
static DWORD *NandMapView;
/* This process's own initialisation succeeded. Another process may have
   tagged the map, but only a process that identified the device itself may
   drive the controller. */
static BOOL NandMapUsable;
static DWORD NandMapBlocks;     /* NandBlockCount: entries the map covers */
static DWORD NandMapBlockBytes; /* NandBlockSize */

/* RAM copy of the RelocationTable page; read from flash before the outermost
   relocation (TableStale), changed by it and programmed back at its end. */
static DWORD TableCopy[NAND_TABLE_BYTES / 4];
static BOOL TableStale = 1;
/* A bit per block, for the walks of NandMapInit (blocks the pairs named)
   and PickSpareBlock (blocks the map gives to logical blocks). */
static BYTE NandBlockBits[NAND_MAP_ENTRIES / 8];

static void NandBitsClear(void) {
    DWORD i;
    for (i = 0; i < sizeof NandBlockBits; ++i) NandBlockBits[i] = 0;
}
static BOOL NandBit(DWORD block) { return (NandBlockBits[block / 8] >> (block % 8)) & 1; }
static void NandSetBit(DWORD block) { NandBlockBits[block / 8] |= (BYTE)(1u << (block % 8)); }
/* Set while the table page or a copied page is moved: no boot-area rules. */
static BOOL RawAccess;

/* A page on its way from a failing block to its spare. Relocations nest only
   while a spare is erased or a copied page is written again, and neither
   copies pages, so one buffer serves them all. */
static DWORD NandCopyPage[NAND_TABLE_BYTES / 4];
/* A page of a read or write that starts inside a word, its data moved to
   the word boundary below (NandReadShifted, NandWriteShifted). */
static DWORD NandShiftPage[NAND_TABLE_BYTES / 4];
/* The last page of a write whose length ends inside a word: its data with
   the padded last word, programmed in one go. */
static DWORD NandLastPage[NAND_TABLE_BYTES / 4];

/* ------------------------------------------------------------------------ */
/* Translation                                                              */
/* ------------------------------------------------------------------------ */

static WORD *NandMapEntries(void) { return (WORD *)(NandMapView + 1); }

/* The map is built (tagged, by whichever process) and this process's own
   initialisation succeeded. */
static BOOL NandMapReady(void) {
    return NandMapUsable && NandMapView != NULL && NandMapView[0] == NAND_MAP_TAG;
}

/* The offset lies in a block the map has an entry for. */
static BOOL NandMapCovers(DWORD offset) { return offset / NandMapBlockBytes < NandMapBlocks; }

/* The range lies in the logical flash. Past FlashSize the map's entries
   are the spares' own: reads there see the spares, but a write would
   program a spare that may hold a relocated block, so writes are refused
   there. */
static BOOL NandInLogicalFlash(DWORD offset, DWORD length) {
    return offset <= FlashSize && length <= FlashSize - offset;
}

static DWORD NandPhysical(DWORD offset) {
    DWORD bs = NandMapBlockBytes;
    return (DWORD)NandMapEntries()[offset / bs] * bs + offset % bs;
}

/* ------------------------------------------------------------------------ */
/* The RelocationTable in TableCopy                                         */
/* ------------------------------------------------------------------------ */

/* Pair k is the little-endian word k + 1 of the page, from in its low half:
   the controller delivers the page's bytes in that order. */
static DWORD PairFrom(DWORD k) { return TableCopy[1 + k] & 0xFFFFu; }
static DWORD PairTo(DWORD k) { return TableCopy[1 + k] >> 16; }
static void SetPair(DWORD k, DWORD from, DWORD to) { TableCopy[1 + k] = from | (to << 16); }

/* Pairs that fit in the page after the magic word. */
static DWORD PairSlots(void) { return (TablePageSize - 4) / 4; }

/* Pairs before the end marker; a page without one ends the list itself. */
static DWORD PairCount(void) {
    DWORD n = 0;
    DWORD slots = PairSlots();
    while (n < slots && PairFrom(n) != NAND_PAIR_END) ++n;
    return n;
}

/* The pair moves a logical block to a spare. The library writes no other
   kind; a pair that names block 0, another logical block's place or a
   block the device does not have came from a page it did not keep, and is
   never followed. */
static BOOL PairMovesToSpare(DWORD k) {
    DWORD lowest = NandMapBlocks - SpareReserve;
    return PairFrom(k) < lowest && PairTo(k) >= lowest && PairTo(k) < NandMapBlocks;
}

static BOOL TableHasMagic(void) { return (TableCopy[0] & 0xFFFFu) == NAND_TABLE_MAGIC; }

/* The table page into TableCopy and back, past the boot-area rules. */
static BOOL NandTableRead(void) {
    BOOL saved = RawAccess;
    BOOL ok;
    RawAccess = 1;
    ok = NandMappedRead(TableCopy, TableLocation, TablePageSize);
    RawAccess = saved;
    return ok;
}

static BOOL NandTableWrite(void) {
    BOOL saved = RawAccess;
    BOOL ok;
    RawAccess = 1;
    ok = NandMappedWrite(TableCopy, TableLocation, TablePageSize);
    RawAccess = saved;
    return ok;
}

/* The spare block for logical block `block`, below the lowest spare an
   active pair uses and never one that any pair has named (spares are not
   handed out twice); the block's earlier pair is voided on the way. 0 when
   no spare is left or the page has no room for another pair. */
static BOOL PickSpareBlock(DWORD block, DWORD *spare, DWORD *slot) {
    DWORD n = PairCount();
    DWORD k;
    long candidate = (long)NandMapBlocks - 1;
    long lowest = (long)(NandMapBlocks - SpareReserve);

    for (k = 0; k < n; ++k) {
        DWORD from = PairFrom(k);
        DWORD to = PairTo(k);
        if (from != NAND_PAIR_VOID && PairMovesToSpare(k) && (long)to <= candidate)
            candidate = (long)to - 1;
        if (from == block) SetPair(k, NAND_PAIR_VOID, to);
    }
    /* The new pair is programmed over the end marker, and the slot after it
       ends the list from then on: both must still be erased. A page whose
       marker has bits programmed, or that holds anything after it, did not
       come from this library and takes no more pairs (programming cannot
       turn those bits back to 1). */
    if (n >= PairSlots() || TableCopy[1 + n] != 0xFFFFFFFFu) return 0;
    if (n + 1 < PairSlots() && TableCopy[2 + n] != 0xFFFFFFFFu) return 0;

    /* The spares the map gives to logical blocks now, the failing block's
       own among them. A relocation whose table was not written back (a
       page copy or the write-back failed) left its spare in the map but in
       no pair: handing it out again would give two blocks the same cells. */
    NandBitsClear();
    for (k = 0; k < (DWORD)lowest; ++k) {
        DWORD e = NandMapEntries()[k];
        if (e < NandMapBlocks) NandSetBit(e);
    }

    for (;;) {
        if (candidate < lowest) return 0;
        for (k = 0; k < n; ++k) {
            if ((long)PairTo(k) == candidate) break;
        }
        if (k == n && !NandBit((DWORD)candidate)) break;
        --candidate;
    }
    *spare = (DWORD)candidate;
    *slot = n;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Initialisation                                                           */
/* ------------------------------------------------------------------------ */

int NandMapInit(void) {
    DWORD id, count, bs, n, k, i;
    BOOL fresh;
    WORD *entries;

    NandMapUsable = 0;
    if (NandMapView == NULL) {
        if (NandMapHandle == NULL) {
            NandMapHandle = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                               NAND_MAP_BYTES, NAND_MAP_NAME);
            if (NandMapHandle == NULL) return 0;
        }
        NandMapView = (DWORD *)MapViewOfFile(NandMapHandle, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (NandMapView == NULL) return 0;
    }

    /* Only the process that builds the map sets the controller up from
       scratch; the others leave its configuration as the first one made it. */
    fresh = NandMapView[0] != NAND_MAP_TAG;
    if (NandInit(fresh) != 0) return 0;

    if (NandReadId(&id) != 0) return 0;
    switch (id & 0xFFFFu) {
    case 0x75EC:
    case 0x76EC:
        /* 16-bit pairs: block 0 is 16 KB read in 8-bit form. */
        FlashVariant = 1;
        TableLocation = 0x3E00;
        TablePageSize = 512;
        break;
    case 0xD3EC:
        FlashVariant = 2;
        TableLocation = 0x1F800;
        TablePageSize = 2048;
        break;
    case 0xF1EC:
        FlashVariant = 1;
        TableLocation = 0x1F800;
        TablePageSize = 2048;
        break;
    case 0xDCAD:
        FlashVariant = 3;
        TableLocation = 0x1F800;
        TablePageSize = 2048;
        break;
    default:
        FlashVariant = 0;
        return 0;
    }

    count = NandBlockCount();
    bs = NandBlockSize();
    if (count == 0 || count > NAND_MAP_ENTRIES || bs == 0) return 0;
    NandMapBlocks = count;
    NandMapBlockBytes = bs;
    SpareReserve = count / 50;
    FlashSize = bs * (count - SpareReserve);

    if (!fresh) {
        NandMapUsable = 1;
        return 1;
    }

    /* Straight from the controller: there is no map to translate with yet,
       and the table page lies in block 0, which maps to itself. A read that
       fails is tried again, as every controller operation is; one that
       still fails leaves whatever it delivered, which the magic judges. */
    for (k = 0; k < NAND_TRIES; ++k) {
        if (NandRead(TableCopy, TableLocation, TablePageSize) == 0) break;
    }
    if (!TableHasMagic()) return 0;

    /* A spare is handed out once: a second pair naming one, void or not,
       would give two logical blocks the same cells, and is not followed. */
    NandBitsClear();
    entries = (WORD *)(NandMapView + 1);
    for (i = 0; i < count; ++i) entries[i] = (WORD)i;
    n = PairCount();
    for (k = 0; k < n; ++k) {
        DWORD to = PairTo(k);
        BOOL named;
        if (to >= count) continue;
        named = NandBit(to);
        NandSetBit(to);
        if (PairFrom(k) != NAND_PAIR_VOID && PairMovesToSpare(k) && !named)
            entries[PairFrom(k)] = (WORD)to;
    }
    /* The tag last: a process that finds it finds the entries complete. */
    NandMapView[0] = NAND_MAP_TAG;
    NandMapUsable = 1;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Erase and relocation                                                     */
/* ------------------------------------------------------------------------ */

BOOL EraseMappedBlock(DWORD offset) {
    for (;;) {
        DWORD status = 0;
        int tries;

        if (!NandMapReady() || !NandMapCovers(offset)) return 0;
        /* Erasing block 0 destroys the table page: it is kept in RAM and
           programmed back after the erase. A page that cannot be read has
           no copy to go back, so block 0 is then not erased at all. */
        if (offset == 0 && !NandTableRead()) return 0;

        for (tries = 0; tries < NAND_TRIES; ++tries) {
            status = NandEraseBlock(NandPhysical(offset));
            if (status == 0 || (status & NAND_BAD_BLOCK) != 0) break;
        }

        if (status & NAND_BAD_BLOCK) {
            if (offset == 0) {
                /* Block 0 cannot move; what the failed erase left of the
                   table page gets its copy programmed back all the same. */
                NandTableWrite();
                return 0;
            }
            if (!RelocateBlock(offset, 0)) return 0;
            continue; /* three fresh tries on the new block */
        }

        /* The erase took the table page with it: an erase whose copy does
           not go back has lost the table, and has failed. */
        if (offset == 0 && !NandTableWrite()) return 0;
        return status == 0;
    }
}

/* Copies every page of the old block that holds data to the same position
   of the logical block, now translated to the spare, with the first 8 spare
   bytes of each page. The part [keep_from, keep_to) of the block (offsets in
   the block) is the caller's to write: it is copied as erased.

   A copied page whose program fails moves the logical block on to another
   spare (a nested relocation, which copies nothing); the pages copied
   before it stayed behind on the spare that failed, so the copy then starts
   again from the old block onto the new spare, passing over the page that
   is already there. */
static BOOL NandCopyPages(DWORD index, DWORD old, DWORD keep_from, DWORD keep_to) {
    DWORD bs = NandMapBlockBytes;
    DWORD ps = NandPageSize();
    DWORD at, i;
    DWORD target;    /* the spare the pages go to */
    DWORD done = bs; /* a page already on it, or bs */

    if (ps == 0 || ps > sizeof NandCopyPage) return 0;
    target = NandMapEntries()[index];
    at = 0;
    while (at < bs) {
        DWORD here = at;
        DWORD src = old * bs + here;
        DWORD dst = index * bs + here;
        DWORD spare[2];
        BOOL blank;
        BOOL ok;
        int tries;

        at += ps;
        if (here == done) continue;
        if (keep_from <= here && here + ps <= keep_to) continue;

        ok = 0;
        for (tries = 0; tries < NAND_TRIES && !ok; ++tries)
            ok = NandRead(NandCopyPage, src, ps) == 0;
        /* Copying a page that cannot be read would spread what the failing
           block made of it. */
        if (!ok) return 0;

        if (keep_from < here + ps && here < keep_to) {
            BYTE *bytes = (BYTE *)NandCopyPage;
            DWORD lo = keep_from > here ? keep_from - here : 0;
            DWORD hi = keep_to < here + ps ? keep_to - here : ps;
            for (i = lo; i < hi; ++i) bytes[i] = 0xFF;
        }
        blank = 1;
        for (i = 0; i < ps / 4; ++i) {
            if (NandCopyPage[i] != 0xFFFFFFFFu) {
                blank = 0;
                break;
            }
        }
        if (blank) continue;

        if (!NandMappedWrite(NandCopyPage, dst, ps)) return 0;
        if (NandReadSpare(spare, src, sizeof spare) != 0) return 0;
        if (NandMapReady()) NandWriteSpare(spare, NandPhysical(dst), sizeof spare);
        if (NandMapEntries()[index] != target) {
            target = NandMapEntries()[index];
            done = here;
            at = 0;
        }
    }
    return 1;
}

BOOL RelocateBlock(DWORD offset, DWORD keep) {
    DWORD bs = NandMapBlockBytes;
    DWORD index, physical, old, spare, slot, within;
    BOOL loaded = 0;
    BOOL saved;
    BOOL result;

    if (!NandMapReady() || !NandMapCovers(offset)) return 0;
    index = offset / bs;
    if (index == 0) return 0;
    physical = NandPhysical(offset);
    old = physical / bs;
    within = offset % bs;

    /* The outermost relocation starts from the table in flash; one nested in
       it (the erase of its spare failing) works on the same copy. */
    if (TableStale) {
        if (!NandTableRead() || !TableHasMagic()) return 0;
        TableStale = 0;
        loaded = 1;
    }

    result = PickSpareBlock(index, &spare, &slot);
    if (result) {
        /* The new pair goes over the end marker; from now on the block
           translates to the spare, whatever happens next. */
        SetPair(slot, index, spare);
        NandMapEntries()[index] = (WORD)spare;
        result = EraseMappedBlock(index * bs);
    }
    if (result && keep != 0) {
        saved = RawAccess;
        RawAccess = 1;
        result = NandCopyPages(index, old, within, within + keep);
        RawAccess = saved;
    }

    if (loaded) {
        TableStale = 1;
        if (result && !NandTableWrite()) result = 0;
    }
    return result;
}

BOOL NandEraseRange(DWORD offset, DWORD length) {
    return FlashEraseBlocks(offset, length, NandFlashBlockSize, EraseMappedBlock);
}

/* ------------------------------------------------------------------------ */
/* Read                                                                     */
/* ------------------------------------------------------------------------ */

/* Up to three tries of one controller read. */
static BOOL NandReadTried(DWORD *buffer, DWORD physical, DWORD length) {
    int tries;
    for (tries = 0; tries < NAND_TRIES; ++tries) {
        if (NandRead(buffer, physical, length) == 0) return 1;
    }
    return 0;
}

/* length bytes at a physical offset. The controller moves whole words: a
   partial last word is read whole into a local and only its bytes in the
   range reach the buffer. */
static BOOL NandReadChunk(BYTE *buffer, DWORD physical, DWORD length) {
    DWORD whole = length & ~3u;
    DWORD k;
    if (whole != 0 && !NandReadTried((DWORD *)buffer, physical, whole)) return 0;
    if (length & 3u) {
        DWORD last;
        if (!NandReadTried(&last, physical + whole, 4)) return 0;
        for (k = 0; k < (length & 3u); ++k) buffer[whole + k] = (BYTE)(last >> (8 * k));
    }
    return 1;
}

/* A read that starts inside a word: the controller moves whole words from
   a word boundary on, so the data comes in page by page through
   NandShiftPage, from the word boundary below the offset, and only the
   bytes from the offset on reach the buffer. */
static BOOL NandReadShifted(BYTE *bytes, DWORD offset, DWORD length) {
    DWORD ps = NandPageSize();
    DWORD start = offset & ~3u;
    DWORD lead = offset & 3u;
    const BYTE *page = (const BYTE *)NandShiftPage;

    if (ps == 0 || ps > sizeof NandShiftPage) return 0;
    while (length != 0) {
        DWORD room = ps - start % ps - lead; /* caller bytes up to the page's end */
        DWORD take = length < room ? length : room;
        DWORD k;
        if (!NandMappedRead(NandShiftPage, start, lead + take)) return 0;
        for (k = 0; k < take; ++k) bytes[k] = page[lead + k];
        bytes += take;
        length -= take;
        start += lead + take;
        lead = 0;
    }
    return 1;
}

BOOL NandMappedRead(void *buffer, DWORD offset, DWORD length) {
    BYTE *buf = (BYTE *)buffer;
    DWORD bs = NandMapBlockBytes;

    if (!NandMapReady()) return 0;
    if ((offset & 3u) != 0) return NandReadShifted(buf, offset, length);
    while (length != 0) {
        DWORD chunk = bs - offset % bs;
        DWORD from = offset; /* the logical offset translated for this chunk */
        if (chunk > length) chunk = length;

        if (!RawAccess) {
            if (NandPageSize() != NAND_LARGE_PAGE) {
                /* Small pages: block 0 from the table page on cannot be
                   read (past the table page an 8-bit read would return the
                   low byte lane of physical block 1), and a read that
                   reaches the table page ends in front of it. */
                if (offset >= TableLocation && offset < bs) return 0;
                if (offset < TableLocation && TableLocation < offset + chunk) {
                    chunk = TableLocation - offset;
                    length = chunk;
                }
            } else {
                /* Large pages: the boot area reads as 0x3F800 bytes, block 0
                   up to the table page, then from the start of logical
                   block 1 on. A read that reaches the table page from below
                   ends with the end of block 0 (one page into block 1). */
                if (offset < NAND_BOOT_AREA && offset + chunk > NAND_BOOT_READ_END) return 0;
                if (offset < TableLocation && TableLocation < offset + chunk) {
                    length = chunk;
                    chunk = TableLocation - offset;
                } else if (offset >= TableLocation && offset < NAND_BOOT_READ_END) {
                    /* Every chunk of the shifted part moves by one page, by
                       its logical offset, so a long read stays in step. */
                    from = offset + TablePageSize;
                }
            }
        }

        if (!NandMapCovers(from)) return 0;
        if (!NandReadChunk(buf, NandPhysical(from), chunk)) return 0;
        buf += chunk;
        offset += chunk;
        length -= chunk;
    }
    return 1;
}

DWORD NandReadWord(DWORD offset) {
    DWORD word = 0;
    NandMappedRead(&word, offset, 4);
    return word;
}

/* ------------------------------------------------------------------------ */
/* Write                                                                    */
/* ------------------------------------------------------------------------ */

/* One program of chunk bytes at a physical offset from buf; when last is not
   NULL the chunk's final word is *last instead. The page that holds that
   word is programmed from a copy, in one program with the data before it in
   the page, so that a write programs no page twice. */
static NandResult NandProgramChunk(const DWORD *buf, DWORD physical, DWORD chunk,
                                   const DWORD *last) {
    DWORD ps = NandPageSize();
    DWORD split, words, i;
    NandResult status;

    if (last == NULL) return NandProgram(buf, physical, chunk);
    split = (physical + chunk - 4) & ~(ps - 1);
    split = split > physical ? split - physical : 0;
    words = (chunk - split) / 4;
    if (words > sizeof NandLastPage / 4) return NAND_TIMEOUT; /* no such page size */
    if (split != 0) {
        status = NandProgram(buf, physical, split);
        if (status != 0) return status;
    }
    for (i = 0; i + 1 < words; ++i) NandLastPage[i] = buf[split / 4 + i];
    NandLastPage[words - 1] = *last;
    return NandProgram(NandLastPage, physical + split, chunk - split);
}

/* Up to three tries of one chunk's program, with ECC and the spare area on;
   a failed program the device reports (NAND_BAD_BLOCK) ends the tries, as
   the block will not take it. */
static NandResult NandProgramTried(const DWORD *buf, DWORD physical, DWORD chunk,
                                   const DWORD *last) {
    NandResult status = 0;
    int tries;
    NandSetEcc(1);
    NandSetSpare(1);
    for (tries = 0; tries < NAND_TRIES; ++tries) {
        status = NandProgramChunk(buf, physical, chunk, last);
        if (status == 0 || (status & NAND_BAD_BLOCK) != 0) break;
    }
    NandSetEcc(0);
    NandSetSpare(0);
    return status;
}

/* The write of whole words (length is a multiple of 4) from buf, apart from
   the last one, which is *last when last is not NULL. */
static BOOL NandWriteWords(const DWORD *buf, DWORD offset, DWORD length, const DWORD *last) {
    DWORD bs = NandMapBlockBytes;

    if (!NandMapReady()) return 0;
    while (length != 0) {
        DWORD chunk = bs - offset % bs;
        DWORD skip = 0;
        DWORD target;
        if (chunk > length) chunk = length;
        if (!NandMapCovers(offset)) return 0;
        target = NandPhysical(offset);

        if (!RawAccess) {
            /* The boot area: block 0 takes data up to the end the boot ROM
               loads, less its last page. On small pages block 0 ends with
               the table page: an 8-bit transfer from there on reaches the
               low byte lane of physical block 1, whose cells logical block 1
               owns, so the rest of logical block 0 is passed over. */
            DWORD end = bs == NAND_LARGE_BLOCK ? NAND_LARGE_BOOT_WRITE : bs;
            DWORD last = end - NandPageSize();
            if (offset < end && offset >= TableLocation) {
                skip = chunk;
                chunk = 0;
            } else if (offset < end) {
                if (chunk > TableLocation - offset) chunk = TableLocation - offset;
                if (offset + chunk > last) {
                    DWORD start = offset > last ? offset : last;
                    skip = offset + chunk - start;
                    chunk = start - offset;
                }
            }
            /* The table page is never programmed with data: whatever would
               land on it is passed over like the rest of the boot area the
               rules leave out. */
            if (chunk != 0 && target < TableLocation + TablePageSize &&
                TableLocation < target + chunk) {
                if (target < TableLocation) {
                    chunk = TableLocation - target;
                    skip = 0;
                } else {
                    skip = TableLocation + TablePageSize - target;
                    if (skip > chunk) skip = chunk;
                    chunk = 0;
                }
            }
        }

        if (chunk != 0) {
            /* Only the chunk that ends the write holds its last word. */
            NandResult status = NandProgramTried(buf, target, chunk, chunk == length ? last : NULL);
            if (status & NAND_BAD_BLOCK) {
                /* The block moves; the chunk is written again on the new
                   one. A raw write keeps nothing of the old block: it is
                   either the table page (block 0 never moves) or a page
                   being copied, and the copy starts again on the new block
                   (NandCopyPages). */
                if (!RelocateBlock(offset, RawAccess ? 0 : chunk)) return 0;
                continue;
            }
            if (status != 0) return 0;
        }
        buf += (chunk + skip) / 4;
        offset += chunk + skip;
        length -= chunk + skip;
    }
    return 1;
}

/* A write that starts inside a word: the controller programs whole words
   from a word boundary on, so the data goes out page by page through
   NandShiftPage, from the word boundary below the offset, with the bytes in
   front of it as 0xFF (which leaves those cells as they are). Each page is
   programmed once, as by a write from a word boundary. */
static BOOL NandWriteShifted(const BYTE *bytes, DWORD offset, DWORD length) {
    DWORD ps = NandPageSize();
    DWORD start = offset & ~3u;
    DWORD lead = offset & 3u;
    BYTE *page = (BYTE *)NandShiftPage;

    if (ps == 0 || ps > sizeof NandShiftPage) return 0;
    while (length != 0) {
        DWORD room = ps - start % ps - lead; /* caller bytes up to the page's end */
        DWORD take = length < room ? length : room;
        DWORD k;
        for (k = 0; k < lead; ++k) page[k] = 0xFF;
        for (k = 0; k < take; ++k) page[lead + k] = bytes[k];
        if (!NandMappedWrite(page, start, lead + take)) return 0;
        bytes += take;
        length -= take;
        start += lead + take;
        lead = 0;
    }
    return 1;
}

BOOL NandMappedWrite(const void *buffer, DWORD offset, DWORD length) {
    const BYTE *bytes = (const BYTE *)buffer;
    DWORD whole = length & ~3u;
    DWORD tail = length & 3u;
    DWORD last, k;

    if (!NandInLogicalFlash(offset, length)) return 0;
    if ((offset & 3u) != 0) return NandWriteShifted(bytes, offset, length);
    if (tail == 0) return NandWriteWords((const DWORD *)buffer, offset, length, NULL);
    /* A partial last word: its bytes outside the range are programmed as
       0xFF, which leaves those cells erased, and the caller's buffer is read
       no further than its length. */
    last = 0xFFFFFFFFu;
    for (k = 0; k < tail; ++k) {
        last &= ~(0xFFu << (8 * k));
        last |= (DWORD)bytes[whole + k] << (8 * k);
    }
    return NandWriteWords((const DWORD *)buffer, offset, whole + 4, &last);
}

BOOL NandWriteWord(DWORD offset, DWORD value) { return NandMappedWrite(&value, offset, 4); }

/* ------------------------------------------------------------------------ */
/* Sizes and the FlashOps entries                                           */
/* ------------------------------------------------------------------------ */

DWORD NandFlashBlockSize(DWORD offset) {
    (void)offset; /* one block size across the device */
    return NandBlockSize();
}

DWORD NandFlashPageSize(void) { return NandPageSize(); }

int NandUse(void) {
    int ready;
    FlashKind = FLASH_KIND_NAND;
    ready = NandMapInit();
    FlashErase = NandEraseRange;
    FlashBlockSize = NandFlashBlockSize;
    FlashRead = NandMappedRead;
    FlashReadWord = NandReadWord;
    FlashPageSize = NandFlashPageSize;
    FlashWriteWord = NandWriteWord;
    FlashWrite = NandMappedWrite;
    return ready;
}

#if !defined(TESSARO_TARGET)
void NandResetForTest(void) {
    /* The mapping's handle and view belong to the simulated process, which
       drops them when the test detaches the module. */
    NandMapHandle = NULL;
    NandMapView = NULL;
    NandMapUsable = 0;
    NandMapBlocks = 0;
    NandMapBlockBytes = 0;
    TableLocation = 0;
    TablePageSize = 0;
    SpareReserve = 0;
    TableStale = 1;
    RawAccess = 0;
    NandControllerResetForTest();
}
#endif
