/*
 * Flashwright's flash region map and the recognisers of Windows CE images
 * stored in flash. FlashRegion, RegionTable and CheckRegionOverlap are
 * declared in flashwright.h; this header adds the map builder and the two
 * image recognisers that the version report shares.
 *
 * Every routine here reads flash through the flash library: the caller has
 * called FlashInit and holds the "OnModuleFlash" mutex.
 */
#ifndef TESSARO_FLASHWRIGHT_REGION_H
#define TESSARO_FLASHWRIGHT_REGION_H

#include "flashwright.h"

/* Where a ROM image says where its ROM header is: at image offset 0x40 the
   signature "ECEC", then the header's virtual address and its offset from
   the image start. */
#define ROM_SIGNATURE_OFFSET 0x40
#define ROM_SIGNATURE 0x43454345
/* Tag of a compressed image's header ("COMP"); the compressed length is the
   word at offset 8 of the 20-byte header. */
#define COMP_SIGNATURE 0x504D4F43
#define COMP_HEADER_SIZE 20

/* The ROM header of a Windows CE image (ROMHDR of the published image
   format), 84 bytes of little-endian fields. */
typedef struct RomHeader {
    DWORD dllfirst;
    DWORD dlllast;
    DWORD physfirst; /* first byte of the image in its own address space */
    DWORD physlast;  /* last word of the image */
    DWORD nummods;
    DWORD ulRAMStart;
    DWORD ulRAMFree;
    DWORD ulRAMEnd;
    DWORD ulCopyEntries;
    DWORD ulCopyOffset;
    DWORD ulProfileLen;
    DWORD ulProfileOffset;
    DWORD numfiles;
    DWORD ulKernelFlags;
    DWORD ulFSRamPercent;
    DWORD ulDrivglobStart;
    DWORD ulDrivglobLen;
    WORD usCPUType;
    WORD usMiscFlags;
    DWORD pExtensions;
    DWORD ulTrackingStart;
    DWORD ulTrackingLen;
} RomHeader;

#define ROM_HEADER_SIZE 84
C_ASSERT(sizeof(RomHeader) == ROM_HEADER_SIZE);

/* The configuration block's magic first word, and its two places. */
#define CONFIG_BLOCK_MAGIC 0xCF014000
#define CONFIG_BLOCK_BASE 0x40000
#define CONFIG_BLOCK_FORMER_BASE 0x88000
#define CONFIG_BLOCK_MAX 0x40000

/* Region indices of RegionTable (REGION_CONFIG_BLOCK is in flashwright.h). */
#define REGION_BOOTLOADER 0
#define REGION_IMAGE 2
#define REGION_REGISTRY 3
#define REGION_FILE_SYSTEM 4

/* 1 when a valid ROM image starts at the flash offset: its ROM header is
   copied to *header and, when headerOffset is not NULL, the header's flash
   offset stored there. 0 otherwise (the header buffer may be overwritten). */
BOOL FindRomHeader(DWORD offset, RomHeader *header, DWORD *headerOffset);

/* Bytes of the image stored at the flash offset (a ROM image or a
   compressed image), 0 when none is recognised. */
DWORD GetImageSize(DWORD offset);

/* Fills RegionTable from flash, the kernel's setting 5 and the flash
   driver's registry values; moves a configuration block found at 0x88000
   to 0x40000. Returns 1. */
BOOL BuildRegionMap(void);

#endif /* TESSARO_FLASHWRIGHT_REGION_H */
