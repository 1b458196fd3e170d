/*
 * The flash region map and the overwrite warning.
 *
 * Before an interactive update the map is read afresh: the boot loader and
 * the operating-system image from the images stored in flash, the
 * configuration block from its magic word and its first erased word, the
 * registry store from the kernel's setting 5 and the file-system area from
 * the flash driver's registry values. A source that gives nothing leaves
 * the entry as the initial data or the previous build left it.
 *
 * Building the map moves a configuration block still at its former place
 * 0x88000 to 0x40000, where the current boot loader looks for it.
 */
#include "region.h"

#include "flash/flash.h"
#include "hw/ioctl.h"

/* The FileSystem entry's initial start and length are kept as they have
   always stood, one hex digit longer than the flash driver's usual
   0x1480000 and 0xB80000: the driver's registry values replace them on
   every module that has the driver. */
FlashRegion RegionTable[REGION_COUNT] = {
    {TEXT("Bootloader"), 0, 0x40000, 3, 0},
    {TEXT("ConfigBlock"), CONFIG_BLOCK_BASE, 0x40000, 3, 0},
    {TEXT("IMAGE"), 0x80000, 0x1400000, 3, 0},
    {TEXT("Registry"), 0x1400000, 0x80000, 0, 0},
    {TEXT("FileSystem"), 0x14800000, 0xB800000, 0, 0},
};

/* The configuration block is scanned and moved in windows of 4 KB. */
#define REGION_WINDOW_SIZE 0x1000
#define REGION_WINDOW_WORDS (REGION_WINDOW_SIZE / 4)

/* The warning text and its per-region line, in characters. */
#define REGION_WARNING_CHARS 256
#define REGION_LINE_CHARS 100

static BYTE RegionWindow[REGION_WINDOW_SIZE];

static DWORD RegionWord(const BYTE *p) {
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

/* x rounded up to a whole 256 KB, in 32 bits. */
static DWORD RegionRoundUp(DWORD x) { return (x + 0x3FFFF) & 0xFFFC0000; }

BOOL FindRomHeader(DWORD offset, RomHeader *header, DWORD *headerOffset) {
    BYTE pointer[12];
    BYTE raw[ROM_HEADER_SIZE];
    DWORD virtualAddress, headerStart;

    memset(pointer, 0, sizeof(pointer));
    FlashRead(pointer, offset + ROM_SIGNATURE_OFFSET, sizeof(pointer));
    if (RegionWord(pointer) != ROM_SIGNATURE) return 0;
    virtualAddress = RegionWord(pointer + 4);
    headerStart = RegionWord(pointer + 8);

    /* A header offset that points outside the flash is no image: the read
       fails and the buffer would only hold what it held before. */
    memset(raw, 0, sizeof(raw));
    if (!FlashRead(raw, offset + headerStart, sizeof(raw))) return 0;
    memcpy(header, raw, sizeof(raw));
    if (headerOffset != NULL) *headerOffset = offset + headerStart;
    /* The header's own address, less its distance from the image start, is
       where the image begins in its address space. */
    return virtualAddress - headerStart == RegionWord(raw + 8) ? 1 : 0;
}

DWORD GetImageSize(DWORD offset) {
    RomHeader header;
    BYTE comp[COMP_HEADER_SIZE];

    if (FindRomHeader(offset, &header, NULL)) return header.physlast - header.physfirst + 4;
    memset(comp, 0, sizeof(comp));
    FlashRead(comp, offset, sizeof(comp));
    if (RegionWord(comp) == COMP_SIGNATURE) return RegionWord(comp + 8);
    return 0;
}

/* The part of the configuration block in use: up to its first erased word,
   at most the whole 256 KB. When `moved`, the windows read at `base` up to
   the one that holds the end are also written to the block's current place.
   The magic word is what makes a block: the window that holds it is written
   last, and the magic word last of all, so that a move cut short by a power
   loss leaves no magic at the new place. The next map then finds the block
   at its former place, still whole, and moves it again. */
static DWORD RegionScanConfigBlock(DWORD base, BOOL moved) {
    DWORD w, i;
    DWORD used = CONFIG_BLOCK_MAX;
    for (w = 0; w < CONFIG_BLOCK_MAX && used == CONFIG_BLOCK_MAX; w += REGION_WINDOW_SIZE) {
        memset(RegionWindow, 0, sizeof(RegionWindow));
        FlashRead(RegionWindow, base + w, REGION_WINDOW_SIZE);
        for (i = 0; i < REGION_WINDOW_WORDS; i++) {
            if (RegionWord(RegionWindow + 4 * i) == 0xFFFFFFFF) {
                used = w + 4 * i;
                break;
            }
        }
        if (moved && w != 0) FlashWrite(RegionWindow, CONFIG_BLOCK_BASE + w, REGION_WINDOW_SIZE);
    }
    if (moved) {
        memset(RegionWindow, 0, sizeof(RegionWindow));
        FlashRead(RegionWindow, base, REGION_WINDOW_SIZE);
        /* Programming all ones leaves an erased word erased: the first word
           stays blank until everything else is in place. */
        memset(RegionWindow, 0xFF, 4);
        FlashWrite(RegionWindow, CONFIG_BLOCK_BASE, REGION_WINDOW_SIZE);
        FlashWriteWord(CONFIG_BLOCK_BASE, CONFIG_BLOCK_MAGIC);
    }
    return used;
}

/* Erases the block's current place for a move. The erase is no part of the
   image update, so the update's progress routine is set aside meanwhile. */
static void RegionEraseConfigPlace(void) {
    FlashProgressRoutine routine = ProgressCallback;
    DWORD step = ProgressStep;
    FlashSetProgress(NULL, 0);
    FlashErase(CONFIG_BLOCK_BASE, CONFIG_BLOCK_MAX);
    FlashSetProgress(routine, step);
}

static void RegionMapConfigBlock(void) {
    FlashRegion *region = &RegionTable[REGION_CONFIG_BLOCK];
    DWORD base;
    BOOL moved = 0;

    memset(RegionWindow, 0, sizeof(RegionWindow));
    FlashRead(RegionWindow, CONFIG_BLOCK_BASE, REGION_WINDOW_SIZE);
    if (RegionWord(RegionWindow) == CONFIG_BLOCK_MAGIC) {
        base = CONFIG_BLOCK_BASE;
    } else {
        memset(RegionWindow, 0, sizeof(RegionWindow));
        FlashRead(RegionWindow, CONFIG_BLOCK_FORMER_BASE, REGION_WINDOW_SIZE);
        if (RegionWord(RegionWindow) != CONFIG_BLOCK_MAGIC) {
            /* No block anywhere: an empty region nothing can overlap. */
            region->start = CONFIG_BLOCK_BASE;
            region->used = 0;
            region->length = 0;
            return;
        }
        RegionEraseConfigPlace();
        base = CONFIG_BLOCK_FORMER_BASE;
        moved = 1;
    }
    region->used = RegionScanConfigBlock(base, moved);
    region->start = base;
    region->length = RegionRoundUp(region->used);
}

static void RegionMapRegistry(void) {
    DWORD layout[CONFIG_FLASH_LAYOUT_SIZE / 4];
    ConfigRequest request;
    DWORD returned = 0;

    memset(layout, 0, sizeof(layout));
    request.selector = CONFIG_FLASH_LAYOUT;
    request.buffer = layout;
    request.size = sizeof(layout);
    KernelIoControl(IOCTL_OEM_GET_CONFIG, &request, sizeof(request), layout, sizeof(layout),
                    &returned);
    if (returned == 0) return;
    /* Word 1: the registry store's start; word 2: one copy. The store holds
       two copies. */
    RegionTable[REGION_REGISTRY].start = layout[1];
    RegionTable[REGION_REGISTRY].length = 2 * layout[2];
}

/* A 32-bit registry value into *field; a value that is missing or is not
   four bytes leaves the field. */
static void RegionQueryWord(HKEY key, const WCHAR *name, DWORD *field) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key, name, NULL, NULL, (LPBYTE)&value, &size) == ERROR_SUCCESS &&
        size == sizeof(value))
        *field = value;
}

static void RegionMapFileSystem(void) {
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Drivers\\BuiltIn\\StrataFMD"), 0, KEY_ALL_ACCESS,
                      &key) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Drivers\\BlockDevice\\StrataFMD"), 0,
                      KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    RegionQueryWord(key, TEXT("MemBase"), &RegionTable[REGION_FILE_SYSTEM].start);
    RegionQueryWord(key, TEXT("MemLen"), &RegionTable[REGION_FILE_SYSTEM].length);
    RegCloseKey(key);
}

BOOL BuildRegionMap(void) {
    FlashRegion *region;
    DWORD used;

    /* A boot loader at 0, or one behind a 32 KB loader at 0x8000: then the
       region counts from 0 and holds both. */
    region = &RegionTable[REGION_BOOTLOADER];
    used = GetImageSize(0);
    if (used == 0) {
        DWORD behind = GetImageSize(0x8000);
        used = behind != 0 ? behind + 0x8000 : 0;
    }
    region->start = 0;
    region->used = used;
    region->length = RegionRoundUp(used);

    RegionMapConfigBlock();

    /* The image at 0x80000, or at 0xC8000 behind a configuration block at
       its former place. */
    region = &RegionTable[REGION_IMAGE];
    used = GetImageSize(0x80000);
    if (used != 0) {
        region->start = 0x80000;
    } else {
        region->start = 0xC8000;
        used = GetImageSize(0xC8000);
    }
    region->used = used;
    region->length = RegionRoundUp(used);

    RegionMapRegistry();
    RegionMapFileSystem();
    return 1;
}

/* Appends as much of `text` as fits; the buffer stays terminated. */
static void RegionAppend(WCHAR *buffer, DWORD chars, const WCHAR *text) {
    DWORD at = (DWORD)wcslen(buffer);
    while (*text != 0 && at + 1 < chars) buffer[at++] = *text++;
    buffer[at] = 0;
}

BOOL CheckRegionOverlap(DWORD start, DWORD length, HWND owner) {
    WCHAR warning[REGION_WARNING_CHARS];
    WCHAR line[REGION_LINE_CHARS];
    BOOL overlapped = 0;
    int i;

    BuildRegionMap();

    warning[0] = 0;
    RegionAppend(warning, REGION_WARNING_CHARS,
                 TEXT("This Image will overwrite the following sections:\n"));
    for (i = 0; i < REGION_COUNT; i++) {
        const FlashRegion *region = &RegionTable[i];
        /* An empty region is never overlapped, also by a span around its
           start; the ends are compared in 32 bits. */
        if (region->length == 0 ||
            !(start < region->start + region->length && start + length > region->start))
            continue;
        overlapped = 1;
        _snwprintf(line, REGION_LINE_CHARS - 1, TEXT("%s\n"),
                   region->name != NULL ? region->name : TEXT(""));
        line[REGION_LINE_CHARS - 1] = 0;
        RegionAppend(warning, REGION_WARNING_CHARS, line);
    }
    if (!overlapped) return 1;
    RegionAppend(warning, REGION_WARNING_CHARS, TEXT("\n\nAre you sure you want to continue?"));

    if (MessageBoxW(owner, warning, TEXT("WARNING"),
                    MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDCANCEL)
        return 0;
    return 1;
}
