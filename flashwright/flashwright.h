/*
 * Flashwright: the flash updater's globals and routines.
 *
 * The program is one process of plain functions over these globals: the
 * entry and the main dialog (main.cpp), the image update with its progress
 * dialog and worker thread (update.cpp), the BIN image reader (binimage.cpp),
 * the flash region map (region.cpp) and the version report (version.cpp).
 */
#ifndef TESSARO_FLASHWRIGHT_FLASHWRIGHT_H
#define TESSARO_FLASHWRIGHT_FLASHWRIGHT_H

#include "ce.h"

/* Dialog templates and control ids of flashwright.rc. */
#include "resource.h"

#define FW_VERSION_MAJOR 2
#define FW_VERSION_MINOR 4

/* Paths hold 259 characters and the terminator. */
#define FW_PATH_CHARS 260

/* ---- Process state (main.cpp) ---------------------------------------- */

extern HINSTANCE FwInstance;
extern HWND MainDialog;
extern DWORD QuietMode;
extern WCHAR ImagePath[FW_PATH_CHARS];

/* Runs dialog template `id` of this program modally; -1 when the template
   cannot be found. */
int FwRunDialog(int id, HWND owner, DLGPROC proc);

BOOL CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void SaveRegistryToFlash(HWND owner);
void ClearRegistryOnFlash(HWND owner);

/* ---- Image update (update.cpp) --------------------------------------- */

#define BOOT_AREA_SIZE 0x40000
/* The part of the boot area programmed from BootAreaBuffer: the last 2 KB
   of the 256 KB are never written back. */
#define BOOT_AREA_PROGRAMMED 0x3F800
#define CHUNK_SIZE 0x4000
/* Where operating-system images go when the kernel does not say. */
#define DEFAULT_OS_IMAGE_OFFSET 0x80000

extern DWORD AbortRequested;
/* Set once this update's erase has reported progress or its first program
   was made: from then on an Abort leaves the image's flash incomplete, and
   the box after it says so. */
extern BOOL ImageFlashTouched;
extern HWND ProgressDialog;
extern DWORD ImageStart;
extern DWORD ImageLength;
extern DWORD AddressDelta;
extern BYTE BootAreaBuffer[BOOT_AREA_SIZE];
extern DWORD BootAreaUsed;

BOOL CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
DWORD WINAPI UpdateWorker(LPVOID dialog);
BOOL EraseProgress(DWORD done, DWORD total);
/* Why programming failed, and where. */
#define WRITE_FAULT_PROGRAM 1 /* FlashWrite failed for the piece at offset */
#define WRITE_FAULT_READ 2    /* FlashRead failed for the piece at offset */
#define WRITE_FAULT_DIFFERS 3 /* offset is the first byte that differs */
typedef struct WriteFault {
    int kind;
    DWORD offset;
} WriteFault;
/* Reads n bytes at a flash offset through FlashRead and compares them with
   data: 1 when the flash holds them, else 0 with the fault. */
BOOL ReadBack(const BYTE *data, DWORD offset, DWORD n, WriteFault *fault);
/* Programs n bytes of file data at a flash offset and reads them back; on
   NAND the part below 0x40000 goes into BootAreaBuffer instead. */
BOOL PlaceChunk(const BYTE *chunk, DWORD offset, DWORD n, WriteFault *fault);
/* Programs the first BOOT_AREA_PROGRAMMED bytes of BootAreaBuffer, in
   portions of the erase-block size, then reads back the parts whose read
   view is the view they were written through. */
BOOL ProgramBootArea(WriteFault *fault);

/* ---- BIN image files (binimage.cpp) ---------------------------------- */

#define BIN_SIGNATURE_SIZE 7
#define BIN_HEADER_SIZE 15
#define BIN_RECORD_HEADER_SIZE 12

/* Results of the readers. */
#define BIN_OK 0
#define BIN_NOT_BIN 1       /* the signature is missing */
#define BIN_EOF 2           /* the file ends inside the header or a record */
#define BIN_BAD_CRC 3       /* a record's byte sum differs from its checksum */
#define BIN_ABORTED 4       /* AbortRequested was set while the records were read */
#define BIN_PAST_FLASH 5    /* a record lands past the end of the flash */
#define BIN_OUTSIDE_IMAGE 6 /* a record lies outside the image's own span */

/* Sum of the bytes as unsigned values, 32 bits with wrap-around. */
DWORD ByteSum(const BYTE *buffer, DWORD length);

/* The 32-bit little-endian word at p. */
DWORD BinWord(const BYTE *p);
/* Reads up to `length` bytes, as many as the file has; the count read. */
DWORD BinRead(HANDLE file, void *buffer, DWORD length);
/* The signature (BIN_NOT_BIN), then image start and length (BIN_EOF). */
int BinReadHeader(HANDLE file, DWORD *start, DWORD *length);
/* A record's header: its load address, data length and byte-sum. */
typedef struct BinRecord {
    DWORD address;
    DWORD length;
    DWORD checksum;
} BinRecord;
/* Reads the next record's header: BIN_OK, or BIN_EOF when the file ends
   inside it. */
int BinReadRecord(HANDLE file, BinRecord *record);
/* The record that ends the image: address and checksum both 0. */
BOOL BinIsEndRecord(const BinRecord *record);
/* Where an image's records land: a record's flash offset is its address
   plus delta, and every byte of it must lie in the image's span [start,
   start + length) and below flashSize. */
typedef struct BinBounds {
    DWORD delta;
    DWORD start;
    DWORD length;
    DWORD flashSize;
} BinBounds;
/* The record that did not fit its bounds. */
typedef struct BinStray {
    DWORD number; /* 1 for the image's first record */
    BinRecord record;
    DWORD offset; /* the flash offset it would be programmed at */
} BinStray;
/* Where a record lands (*offset) and whether it fits: BIN_OK, BIN_PAST_FLASH
   or BIN_OUTSIDE_IMAGE. A record without data places no byte and fits
   anywhere. */
int BinPlaceRecord(const BinRecord *record, const BinBounds *bounds, DWORD *offset);
/* Reads every record after the header up to the end record, checking that
   each is complete and that its data sums to its checksum, and, with bounds
   given, that each lands inside them (the refused record in *stray); the
   chunk buffer holds CHUNK_SIZE bytes. Leaves the file position where it
   stops; stops with BIN_ABORTED once *abort (if given) is nonzero. */
int BinCheckRecords(HANDLE file, BYTE *chunk, const volatile DWORD *abort, const BinBounds *bounds,
                    BinStray *stray);
/* Moves the file position to the first record. */
BOOL BinRewindToRecords(HANDLE file);

/* How an image start S is placed in flash. */
#define IMAGE_AT_ZERO 0   /* boot area images, placed from offset 0 */
#define IMAGE_AT_OS 1     /* operating-system images, placed at setting 5's offset */
#define IMAGE_AS_OFFSET 2 /* S is the flash offset itself */
int ImagePlacement(DWORD start);
/* The delta added to every image address, given the OS image offset. */
DWORD ImageAddressDelta(DWORD start, DWORD osImageOffset);

/* ---- Flash region map (region.cpp) ----------------------------------- */

typedef struct FlashRegion {
    const WCHAR *name;
    DWORD start;
    DWORD length;
    DWORD attributes;
    DWORD used;
} FlashRegion;

#define REGION_COUNT 5
#define REGION_CONFIG_BLOCK 1
extern FlashRegion RegionTable[REGION_COUNT];

/* Nonzero to go on with an image of `length` bytes at flash offset `start`. */
BOOL CheckRegionOverlap(DWORD start, DWORD length, HWND owner);

/* ---- Version report (version.cpp) ------------------------------------ */

void ShowVersionReport(HWND owner);

#endif /* TESSARO_FLASHWRIGHT_FLASHWRIGHT_H */
