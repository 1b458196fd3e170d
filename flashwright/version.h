/*
 * Flashwright's version report: the identity, version and build date of the
 * bootloader stored in flash and of the operating-system image that runs.
 * ShowVersionReport (flashwright.h) is the "BSP Version" command; the
 * routines below are its parts.
 *
 * The flash readers (GetBootloaderVersion, FindVersionMarker,
 * FindFlashString) go through the flash library: the caller has called
 * FlashInit successfully and holds the "OnModuleFlash" mutex.
 */
#ifndef TESSARO_FLASHWRIGHT_VERSION_H
#define TESSARO_FLASHWRIGHT_VERSION_H

#include "flashwright.h"

/* Three little-endian words, as in the flash marker and as the kernel's
   IOCTL_OEM_GET_IMAGE_VERSION fills them. */
typedef struct VersionRecord {
    DWORD kind;          /* VERSION_KIND_TESSARO, else foreign or absent */
    DWORD major;         /* shown signed */
    DWORD minorAndBuild; /* low 16 bits minor, high 16 bits beta build (0: release) */
} VersionRecord;

#define VERSION_RECORD_SIZE 12
C_ASSERT(sizeof(VersionRecord) == VERSION_RECORD_SIZE);

#define VERSION_KIND_TESSARO 1

/* The version marker: this word, the record, the end word; 4-byte aligned
   somewhere in the boot area below 0x40000. */
#define VERSION_MARKER_START 0x01234567
#define VERSION_MARKER_END 0x89ABCDEF
#define VERSION_MARKER_SIZE 20
#define VERSION_SCAN_END 0x40000
#define VERSION_SCAN_WINDOW 0x1000

/* Where bootloaders without a marker carry the ethernet bootloader's text
   banner, and the work buffer that holds that range. */
#define FLASH_STRING_START 0x8000
#define FLASH_STRING_SIZE 0x20000
#define EBOOT_BANNER "Microsoft Windows CE Ethernet Bootloader "
#define EBOOT_VERSION_FORMAT "%d.%d for Quilmar Tessaro Built %15s %d %d"
#define MONTH_NAME_CHARS 16

/* Text buffers, in characters with the terminator. */
#define REPORT_CHARS 256
#define DATE_TEXT_CHARS 128
#define BETA_TEXT_CHARS 32
/* GetDateFormatW and GetTimeFormatW each get this much of a date text. */
#define DATE_PART_CHARS 64

#define UNKNOWN_DATE_TEXT TEXT("Unknown Date")

/* The bootloader's record (cleared by the caller) and its build date text
   (DATE_TEXT_CHARS): from the version marker and the ROM image's table of
   contents, else from the ethernet bootloader banner. */
void GetBootloaderVersion(VersionRecord *record, WCHAR *date);

/* The running image's record from the kernel (left as it is when the kernel
   fills nothing) and the creation time of \windows\default.fdf as its build
   date text, "Unknown Date" when that file's time cannot be had. */
void GetRunningImageVersion(VersionRecord *record, WCHAR *date);

/* 1 and the marker's record when a marker is found below 0x40000, else 0. */
BOOL FindVersionMarker(VersionRecord *record);

/* The bytes of flash 0x8000..0x27FFF that follow the first occurrence of
   `text`, or NULL when it is not there (or the work buffer cannot be had).
   On success *length is the count of bytes up to the work buffer's end and
   *work the buffer, which the caller releases with LocalFree once parsed. */
const char *FindFlashString(const char *text, DWORD *length, HLOCAL *work);

/* 1 to 12 for "Jan" to "Dec" (exact, case-sensitive), 0 for anything else. */
int MonthFromName(const char *name);

/* "dd MMM yyyy", a blank, the time of day in the system locale's 24-hour
   format, " (GMT)"; "Unknown Date" when the date formatting refuses the
   date. Writes at most DATE_TEXT_CHARS characters into `date`. */
void FormatBuildDate(const SYSTEMTIME *time, WCHAR *date);

#endif /* TESSARO_FLASHWRIGHT_VERSION_H */
