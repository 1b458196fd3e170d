/*
 * The version report of the "BSP Version" button: one message box with the
 * identity, version and build date of the bootloader stored in flash and of
 * the operating-system image that is running.
 *
 * The bootloader's version is the record of a version marker in the boot
 * area, its build date the file time of the first table-of-contents entry
 * of the ROM image at 0 or 0x8000. Bootloaders built from the standard
 * Windows CE ethernet bootloader carry no marker; their version and date
 * are parsed from the text after the bootloader's banner. The running
 * image's version comes from the kernel, its build date from the creation
 * time of \windows\default.fdf, a file every image of this platform holds.
 *
 * Dates the OS date formatting refuses (no date found, a banner whose month
 * is no month name, a file whose time cannot be read) are shown as
 * "Unknown Date". When the flash cannot be initialised the bootloader is
 * shown as unknown: nothing is read through an unready flash library.
 */
#include "version.h"

#include "flash/flash.h"
#include "hw/ioctl.h"
#include "region.h"

/* Bounded wide formatting: at most `chars` characters with the terminator,
   always terminated (the runtime's _vsnwprintf leaves a cut text open). */
static void FormatText(WCHAR *buffer, DWORD chars, const WCHAR *format, ...) {
    va_list args;
    if (chars == 0) return;
    va_start(args, format);
    _vsnwprintf(buffer, chars - 1, format, args);
    va_end(args);
    buffer[chars - 1] = 0;
}

static void CopyText(WCHAR *buffer, DWORD chars, const WCHAR *text) {
    FormatText(buffer, chars, TEXT("%s"), text);
}

static void ClearRecord(VersionRecord *record) {
    record->kind = 0;
    record->major = 0;
    record->minorAndBuild = 0;
}

/* ---- Pure parts --------------------------------------------------------- */

int MonthFromName(const char *name) {
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int i;
    for (i = 0; i < 12; ++i) {
        if (strcmp(name, months[i]) == 0) return i + 1;
    }
    return 0;
}

void FormatBuildDate(const SYSTEMTIME *time, WCHAR *date) {
    int n;
    int t;
    DWORD used;

    /* n counts the terminator; 0 means the date was refused (a year, month
       or day out of range), and then there is no terminator to replace. */
    n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, time, TEXT("dd MMM yyyy"), date, DATE_PART_CHARS);
    if (n <= 0 || n > DATE_PART_CHARS) {
        CopyText(date, DATE_TEXT_CHARS, UNKNOWN_DATE_TEXT);
        return;
    }
    date[n - 1] = TEXT(' ');
    date[n] = 0;
    t = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE | TIME_FORCE24HOURFORMAT, time,
                       NULL, date + n, DATE_PART_CHARS);
    if (t <= 0) {
        /* No time of day: the date alone, without the separating blank. */
        date[n - 1] = 0;
    }
    date[DATE_TEXT_CHARS - 1] = 0;
    used = (DWORD)wcslen(date);
    FormatText(date + used, DATE_TEXT_CHARS - used, TEXT(" (GMT)"));
}

/* ---- Flash readers ------------------------------------------------------ */

BOOL FindVersionMarker(VersionRecord *record) {
    static BYTE window[VERSION_SCAN_WINDOW];
    BYTE marker[VERSION_MARKER_SIZE];
    DWORD base;
    DWORD i;

    for (base = 0; base < VERSION_SCAN_END; base += VERSION_SCAN_WINDOW) {
        /* A window that cannot be read holds no marker for this scan. */
        if (!FlashRead(window, base, VERSION_SCAN_WINDOW)) continue;
        for (i = 0; i < VERSION_SCAN_WINDOW; i += 4) {
            if (BinWord(window + i) != VERSION_MARKER_START) continue;
            /* Read again whole: the marker may run into the next window. */
            if (!FlashRead(marker, base + i, VERSION_MARKER_SIZE)) continue;
            if (BinWord(marker + 16) != VERSION_MARKER_END) continue;
            record->kind = BinWord(marker + 4);
            record->major = BinWord(marker + 8);
            record->minorAndBuild = BinWord(marker + 12);
            return 1;
        }
    }
    return 0;
}

const char *FindFlashString(const char *text, DWORD *length, HLOCAL *work) {
    BYTE *buffer;
    DWORD textLength;
    DWORD count;
    DWORD i;

    *length = 0;
    *work = NULL;
    textLength = (DWORD)strlen(text);
    if (textLength == 0) return NULL;
    /* One byte more than is read: a NUL there ends any text found at the
       buffer's end, so the caller may parse it as a C string. */
    buffer = (BYTE *)LocalAlloc(LMEM_FIXED, FLASH_STRING_SIZE + 1);
    if (buffer == NULL) return NULL;
    buffer[FLASH_STRING_SIZE] = 0;
    /* A failed read would leave the buffer's old heap contents to search. */
    if (!FlashRead(buffer, FLASH_STRING_START, FLASH_STRING_SIZE)) {
        LocalFree(buffer);
        return NULL;
    }
    count = 0;
    for (i = 0; i < FLASH_STRING_SIZE; ++i) {
        BYTE c = buffer[i];
        if (c == (BYTE)text[count])
            ++count;
        else
            count = c == (BYTE)text[0] ? 1 : 0;
        if (count == textLength) {
            *length = FLASH_STRING_SIZE - (i + 1);
            *work = buffer;
            return (const char *)(buffer + i + 1);
        }
    }
    LocalFree(buffer);
    return NULL;
}

/* The build time of the ROM image whose header is at the flash offset: the
   file time of the first table-of-contents entry, which follows the header.
   Leaves *built as it is when the time cannot be read or converted. */
static void ReadTocTime(DWORD headerOffset, SYSTEMTIME *built) {
    BYTE entry[32];
    FILETIME fileTime;
    SYSTEMTIME converted;

    if (!FlashRead(entry, headerOffset + ROM_HEADER_SIZE, sizeof(entry))) return;
    fileTime.dwLowDateTime = BinWord(entry + 4);
    fileTime.dwHighDateTime = BinWord(entry + 8);
    if (FileTimeToSystemTime(&fileTime, &converted)) *built = converted;
}

/* Kind, version and build date from the text after the ethernet
   bootloader's banner: "1.5 for Quilmar Tessaro Built Mar 14 2006". */
static void ParseBanner(const char *after, VersionRecord *record, SYSTEMTIME *built) {
    char month[MONTH_NAME_CHARS];
    int major = 0;
    int minor = 0;
    int day = 0;
    int year = 0;

    /* The text ends at the work buffer's end at the latest, where
       FindFlashString keeps a NUL. */
    month[0] = 0;
    sscanf(after, EBOOT_VERSION_FORMAT, &major, &minor, month, &day, &year);

    record->kind = VERSION_KIND_TESSARO;
    record->major = (DWORD)major;
    record->minorAndBuild = (DWORD)minor;
    built->wYear = (WORD)year;
    built->wMonth = (WORD)MonthFromName(month);
    built->wDay = (WORD)day;
}

void GetBootloaderVersion(VersionRecord *record, WCHAR *date) {
    SYSTEMTIME built;
    RomHeader header;
    DWORD headerOffset;
    const char *after;
    DWORD length;
    HLOCAL work;

    memset(&built, 0, sizeof(built));
    if (FindVersionMarker(record)) {
        if (!FindRomHeader(0, &header, &headerOffset) &&
            !FindRomHeader(0x8000, &header, &headerOffset)) {
            CopyText(date, DATE_TEXT_CHARS, UNKNOWN_DATE_TEXT);
            return;
        }
        ReadTocTime(headerOffset, &built);
    } else {
        after = FindFlashString(EBOOT_BANNER, &length, &work);
        if (after != NULL) {
            ParseBanner(after, record, &built);
            LocalFree(work);
        }
    }
    FormatBuildDate(&built, date);
}

/* ---- The running image -------------------------------------------------- */

void GetRunningImageVersion(VersionRecord *record, WCHAR *date) {
    HANDLE file;
    FILETIME created;
    SYSTEMTIME built;
    BOOL ok;

    /* The kernel fills the 12 bytes whatever size it is told. */
    KernelIoControl(IOCTL_OEM_GET_IMAGE_VERSION, NULL, 0, record, 0, NULL);

    file =
        CreateFileW(TEXT("\\windows\\default.fdf"), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        CopyText(date, DATE_TEXT_CHARS, UNKNOWN_DATE_TEXT);
        return;
    }
    ok = GetFileTime(file, &created, NULL, NULL);
    CloseHandle(file);
    if (!ok || !FileTimeToSystemTime(&created, &built)) {
        CopyText(date, DATE_TEXT_CHARS, UNKNOWN_DATE_TEXT);
        return;
    }
    FormatBuildDate(&built, date);
}

/* ---- The report --------------------------------------------------------- */

/* Appends one piece of software's lines to the report, bounded by it. */
static void AppendVersion(WCHAR *report, const WCHAR *format, const VersionRecord *record,
                          const WCHAR *date) {
    WCHAR beta[BETA_TEXT_CHARS];
    DWORD build;
    DWORD used;

    build = record->minorAndBuild >> 16;
    beta[0] = 0;
    if (build != 0) FormatText(beta, BETA_TEXT_CHARS, TEXT("BETA, Build %d"), (int)build);
    used = (DWORD)wcslen(report);
    FormatText(report + used, REPORT_CHARS - used, format,
               record->kind == VERSION_KIND_TESSARO ? TEXT("TESSARO") : TEXT("UNKNOWN"),
               (int)record->major, (int)(record->minorAndBuild & 0xFFFF), beta, date);
}

void ShowVersionReport(HWND owner) {
    static WCHAR report[REPORT_CHARS];
    WCHAR date[DATE_TEXT_CHARS];
    VersionRecord record;
    HANDLE mutex;

    /* Without the lock the report is still shown; it may then read flash
       while another Flashwright process updates it. */
    mutex = CreateMutexW(NULL, FALSE, TEXT("OnModuleFlash"));
    if (mutex != NULL) WaitForSingleObject(mutex, INFINITE);

    report[0] = 0;
    ClearRecord(&record);
    if (FlashInit() && FlashKind != FLASH_KIND_NONE)
        GetBootloaderVersion(&record, date);
    else
        CopyText(date, DATE_TEXT_CHARS, UNKNOWN_DATE_TEXT);
    AppendVersion(report, TEXT("Bootloader (in Flash)\r\nID:\t%s\r\nVer:\t%d.%d %s\r\nBuilt:\t%s"),
                  &record, date);

    ClearRecord(&record);
    GetRunningImageVersion(&record, date);
    AppendVersion(
        report, TEXT("\r\n\r\nImage (current running)\r\nID:\t%s\r\nVer:\t%d.%d %s\r\nBuilt:\t%s"),
        &record, date);

    if (mutex != NULL) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    MessageBoxW(owner, report, TEXT("BSP Version"), MB_OK);
}
