/*
 * The image update: the progress dialog (template 102), the worker thread
 * that checks, erases, programs and verifies one BIN file, and the erase
 * progress routine.
 *
 * The worker reads the whole file once before touching the flash, so that a
 * corrupt or truncated file is refused with the flash as it was; the second
 * pass programs it. On NAND the boot area (offsets below 0x40000) is
 * collected in RAM and programmed last, in erase-block portions.
 */
#include "flashwright.h"
#include "region.h"
#include "flash/flash.h"
#include "hw/ioctl.h"

DWORD AbortRequested;
/* Set once the erase of this update's range goes past its first report: from
   then on an Abort leaves the image's flash incomplete. */
static BOOL ImageFlashTouched;
HWND ProgressDialog;
DWORD ImageStart;
DWORD ImageLength;
DWORD AddressDelta;
BYTE BootAreaBuffer[BOOT_AREA_SIZE];
DWORD BootAreaUsed;

static BYTE ChunkBuffer[CHUNK_SIZE];

/* Text buffers: 256 characters, and room for a 259-character path. */
#define TEXT_CHARS 256
#define PATH_TEXT_CHARS (TEXT_CHARS + FW_PATH_CHARS)

static DWORD KiloBytes(DWORD bytes) { return bytes / 1024; }

static DWORD BarRange(DWORD bytes)
{
    DWORD range = bytes / 1024;
    return range < 1 ? 1 : range;
}

static void SetBarRange(HWND dialog, int id, DWORD range)
{
    SendMessageW(GetDlgItem(dialog, id), PBM_SETRANGE32, 0, (LPARAM)range);
}

static void SetBarPos(HWND dialog, int id, DWORD pos)
{
    SendMessageW(GetDlgItem(dialog, id), PBM_SETPOS, (WPARAM)pos, 0);
}

/* A status line about a span of flash: its format shows the start, then the
   length in hex and again in decimal ("%.8x  Len: %.8x(%d)"), so the length
   goes to the formatter twice. */
static void SetSpanText(HWND dialog, int id, const WCHAR *format, DWORD start, DWORD length)
{
    WCHAR text[TEXT_CHARS];
    _snwprintf(text, ARRAYSIZE(text) - 1, format, start, length, length);
    text[ARRAYSIZE(text) - 1] = 0;
    SetDlgItemTextW(dialog, id, text);
}

static void ErrorBox(HWND dialog, const WCHAR *text)
{
    MessageBoxW(dialog, text, TEXT("ERROR"), MB_OK);
}

/* Reads a configuration setting of the kernel; the count it delivered (0 when
   it did not answer). */
static DWORD GetConfig(DWORD selector, void *buffer, DWORD size, ConfigRequest *request)
{
    DWORD returned = 0;
    request->selector = selector;
    request->buffer = buffer;
    request->size = size;
    KernelIoControl(IOCTL_OEM_GET_CONFIG, request, sizeof(*request), buffer, size, &returned);
    return returned;
}

static DWORD OsImageOffset(void)
{
    DWORD layout[CONFIG_FLASH_LAYOUT_SIZE / 4];
    ConfigRequest request;
    memset(layout, 0, sizeof(layout));
    if (GetConfig(CONFIG_FLASH_LAYOUT, layout, sizeof(layout), &request) == 0)
        return DEFAULT_OS_IMAGE_OFFSET;
    return layout[0];
}

BOOL EraseProgress(DWORD done, DWORD total)
{
    WCHAR text[TEXT_CHARS];
    HWND dialog = ProgressDialog;
    if (done == 0)
        SetBarRange(dialog, IDC_SECTION_BAR, BarRange(total));
    if (done < total) {
        _snwprintf(text, ARRAYSIZE(text) - 1, TEXT("Erasing Flash Sector at %.8x"),
                   ImageStart + done);
        text[ARRAYSIZE(text) - 1] = 0;
        SetDlgItemTextW(dialog, IDC_SECTION_TEXT, text);
    } else {
        SetDlgItemTextW(dialog, IDC_SECTION_TEXT, TEXT("done"));
    }
    SetBarPos(dialog, IDC_SECTION_BAR, KiloBytes(done));
    if (AbortRequested)
        return 0;
    ImageFlashTouched = TRUE;
    return 1;
}

/* Programs a chunk of file data at a flash offset. On NAND the part below
   0x40000 goes into BootAreaBuffer (programmed at the end); a chunk that
   runs past 0x40000 has its upper part programmed directly. */
BOOL PlaceChunk(const BYTE *chunk, DWORD offset, DWORD n)
{
    if (FlashKind == FLASH_KIND_NAND && offset < BOOT_AREA_SIZE) {
        DWORD below = BOOT_AREA_SIZE - offset;
        if (below > n)
            below = n;
        memcpy(BootAreaBuffer + offset, chunk, below);
        BootAreaUsed = 1;
        if (below == n)
            return 1;
        return FlashWrite(chunk + below, BOOT_AREA_SIZE, n - below);
    }
    return FlashWrite(chunk, offset, n);
}

BOOL ProgramBootArea(void)
{
    DWORD block = FlashBlockSize(0);
    DWORD offset = 0;
    if (block == 0)
        block = BOOT_AREA_PROGRAMMED;
    while (offset < BOOT_AREA_PROGRAMMED) {
        DWORD n = BOOT_AREA_PROGRAMMED - offset;
        if (n > block)
            n = block;
        if (!FlashWrite(BootAreaBuffer + offset, offset, n))
            return 0;
        offset += n;
    }
    return 1;
}

/* How the programming pass ended. */
#define WRITE_DONE 0
#define WRITE_ABORTED 1
#define WRITE_FAILED 2

/* The second pass over the records: programs each, checks its sum. Shows
   the error box itself. */
static int WriteRecords(HWND dialog, HANDLE file)
{
    DWORD written = 0;
    for (;;) {
        BinRecord record;
        DWORD sum, done, offset, remaining;
        if (AbortRequested)
            return WRITE_ABORTED;
        if (BinReadRecord(file, &record) != BIN_OK) {
            ErrorBox(dialog, TEXT("Unexpected end of file!"));
            return WRITE_FAILED;
        }
        if (BinIsEndRecord(&record))
            return WRITE_DONE;

        offset = record.address + AddressDelta;
        SetSpanText(dialog, IDC_SECTION_TEXT, TEXT("Section: %.8x  Len: %.8x(%d)"), offset,
                    record.length);
        SetBarRange(dialog, IDC_SECTION_BAR, BarRange(record.length));
        SetBarPos(dialog, IDC_SECTION_BAR, 0);
        sum = 0;
        done = 0;
        remaining = record.length;
        while (remaining > 0) {
            DWORD n = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
            if (AbortRequested)
                return WRITE_ABORTED;
            if (BinRead(file, ChunkBuffer, n) != n) {
                ErrorBox(dialog, TEXT("Unexpected end of file!"));
                return WRITE_FAILED;
            }
            sum += ByteSum(ChunkBuffer, n);
            if (!PlaceChunk(ChunkBuffer, offset, n)) {
                ErrorBox(dialog, TEXT("Error writing to Flash!"));
                return WRITE_FAILED;
            }
            done += n;
            SetBarPos(dialog, IDC_SECTION_BAR, KiloBytes(done));
            written += n;
            SetBarPos(dialog, IDC_IMAGE_BAR, KiloBytes(written));
            offset += n;
            remaining -= n;
        }
        if (sum != record.checksum) {
            ErrorBox(dialog, TEXT("BAD CRC, Image File seems to be corrupt. Don't reboot Now! ")
                             TEXT("Try updating with another file"));
            return WRITE_FAILED;
        }
    }
}

static void AbortedBox(HWND dialog)
{
    if (!ImageFlashTouched) {
        MessageBoxW(dialog,
                    TEXT("The update was aborted before its flash was erased: ")
                    TEXT("the image in flash is unchanged."),
                    TEXT("WARNING"), MB_OK);
        return;
    }
    MessageBoxW(dialog,
                TEXT("The update was aborted. The flash content is incomplete: ")
                TEXT("update again before you reset the system."),
                TEXT("WARNING"), MB_OK);
}

/* The kernel's boot settings, read before the update and written back after
   it; the request names the bytes, so the record stays where it was read. */
typedef struct BootSettings {
    BYTE bytes[CONFIG_BOOT_SETTINGS_SIZE];
    ConfigRequest request;
    DWORD read;
} BootSettings;

static void SaveBootSettings(BootSettings *settings)
{
    memset(settings->bytes, 0, sizeof(settings->bytes));
    settings->read = GetConfig(CONFIG_BOOT_SETTINGS, settings->bytes, sizeof(settings->bytes),
                               &settings->request);
}

/* The kernel's boot settings survive the update: written back on every way
   out once the flash was set up, unless this update's region map found the
   configuration block at its former place 0x88000 (and copied it to
   0x40000). */
static void RestoreBootSettings(BootSettings *settings)
{
    if (settings->read != 0 &&
        RegionTable[REGION_CONFIG_BLOCK].start != CONFIG_BLOCK_FORMER_BASE) {
        DWORD returned = 0;
        KernelIoControl(IOCTL_OEM_SET_CONFIG, &settings->request, sizeof(settings->request),
                        settings->bytes, sizeof(settings->bytes), &returned);
    }
}

/* The image file, opened for reading; INVALID_HANDLE_VALUE (and the box
   shown) when it cannot be. */
static HANDLE OpenImage(HWND dialog)
{
    WCHAR text[PATH_TEXT_CHARS];
    HANDLE file = CreateFileW(ImagePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        _snwprintf(text, ARRAYSIZE(text) - 1, TEXT("Cannot Open Image File %s"), ImagePath);
        text[ARRAYSIZE(text) - 1] = 0;
        ErrorBox(dialog, text);
    }
    return file;
}

/* Whether the reading of the file went through; for any other status its
   box is shown. */
static BOOL BinStatusOk(HWND dialog, int status)
{
    switch (status) {
    case BIN_NOT_BIN:
        /* "ERRER": the caption this box has always had on the modules; kept, not a typo. */
        MessageBoxW(dialog, TEXT("Not a WinCE Binary Image file!"), TEXT("ERRER"), MB_OK);
        break;
    case BIN_ABORTED:
        AbortedBox(dialog);
        break;
    case BIN_EOF:
        ErrorBox(dialog, TEXT("Unexpected end of file!"));
        break;
    case BIN_BAD_CRC:
        ErrorBox(dialog, TEXT("BAD CRC, Image File seems to be corrupt. Don't reboot Now! ")
                         TEXT("Try updating with another file"));
        break;
    }
    return status == BIN_OK;
}

/* The check before the flash is touched: the header and every record read
   and summed, the file rewound to its first record, the image placed in
   flash (AddressDelta, ImageStart, ImageLength), and, unless quiet, the
   overwrite warning passed. */
static BOOL CheckImage(HWND dialog, HANDLE file)
{
    DWORD start = 0;
    BOOL ok;
    int status = BinReadHeader(file, &start, &ImageLength);
    if (status == BIN_OK) {
        /* Every record is read and summed before the flash is touched; the
           dialog says so while a large file is read. */
        SetDlgItemTextW(dialog, IDC_SECTION_TEXT, TEXT("Checking Image File..."));
        status = BinCheckRecords(file, ChunkBuffer, &AbortRequested);
    }
    if (status == BIN_OK && !BinRewindToRecords(file))
        status = BIN_EOF;
    ok = BinStatusOk(dialog, status);
    if (ok) {
        AddressDelta = ImageAddressDelta(
            start, ImagePlacement(start) == IMAGE_AT_OS ? OsImageOffset() : 0);
        ImageStart = start + AddressDelta;
        if (!QuietMode)
            ok = CheckRegionOverlap(ImageStart, ImageLength, dialog);
    }
    return ok;
}

/* Erases the image's span, reporting through EraseProgress. */
static BOOL EraseImage(HWND dialog)
{
    BOOL ok;
    SetSpanText(dialog, IDC_IMAGE_TEXT, TEXT("Image: %.8x  Len: %.8x(%d)"), ImageStart,
                ImageLength);

    FlashSetProgress(EraseProgress, 0x10000);
    ok = FlashErase(ImageStart, ImageLength);
    if (!ok) {
        if (AbortRequested)
            AbortedBox(dialog);
        else
            ErrorBox(dialog, TEXT("Error erasing Flash! The flash content may be incomplete: ")
                             TEXT("update again before you reset the system."));
    }
    return ok;
}

/* The programming pass over the records, on the whole-image bar. */
static BOOL WriteImage(HWND dialog, HANDLE file)
{
    int status;
    SetBarRange(dialog, IDC_IMAGE_BAR, BarRange(ImageLength));
    SetBarPos(dialog, IDC_IMAGE_BAR, 0);

    status = WriteRecords(dialog, file);
    if (status == WRITE_ABORTED)
        AbortedBox(dialog);
    return status == WRITE_DONE;
}

/* On NAND, the boot area collected in RAM, programmed last. */
static BOOL WriteBootArea(HWND dialog)
{
    BOOL ok = !BootAreaUsed || ProgramBootArea();
    if (!ok)
        ErrorBox(dialog, TEXT("Error writing to Flash!"));
    return ok;
}

static void OfferReset(HWND dialog)
{
    if (MessageBoxW(dialog, TEXT("To finish the update reset the system.\n Reset now?"),
                    TEXT("RESET"), MB_YESNO) == IDYES) {
        SetCleanRebootFlag();
        KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, NULL);
    }
}

/* The update with the flash lock held: 1 when the image was written
   completely. The image file, once opened, is left in *file for the worker
   to close. */
static DWORD UpdateLocked(HWND dialog, HANDLE *file)
{
    BootSettings settings;
    DWORD result = 0;
    if (!FlashInit() || FlashKind == FLASH_KIND_NONE) {
        ErrorBox(dialog, TEXT("Cannot initialise the flash! Nothing was changed."));
    } else {
        SaveBootSettings(&settings);
        *file = OpenImage(dialog);
        if (*file != INVALID_HANDLE_VALUE && CheckImage(dialog, *file) && EraseImage(dialog) &&
            WriteImage(dialog, *file) && WriteBootArea(dialog))
            result = 1;
        RestoreBootSettings(&settings);
        if (result == 1 && !QuietMode)
            OfferReset(dialog);
    }
    return result;
}

DWORD WINAPI UpdateWorker(LPVOID parameter)
{
    HWND dialog = (HWND)parameter;
    HANDLE mutex;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD result = 0;

    BootAreaUsed = 0;
    ImageFlashTouched = FALSE;
    memset(BootAreaBuffer, 0xFF, sizeof(BootAreaBuffer));
    ProgressDialog = dialog;

    mutex = CreateMutexW(NULL, FALSE, TEXT("OnModuleFlash"));
    if (mutex == NULL) {
        ErrorBox(dialog, TEXT("Cannot take the flash lock OnModuleFlash! Nothing was changed."));
    } else {
        WaitForSingleObject(mutex, INFINITE);
        result = UpdateLocked(dialog, &file);
        /* Closed before the lock goes: the image is opened without sharing,
           so an update of the same file waiting for the lock would find it
           still open here and fail to open it. */
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }

    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    /* Emptied before the dialog ends: an Update pressed as soon as the main
       dialog is back must ask for its file, not take this one again. */
    ImagePath[0] = 0;
    EndDialog(dialog, 0);
    return result;
}

BOOL CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)wParam;
    (void)lParam;
    if (message == WM_INITDIALOG) {
        HANDLE thread;
        if (ImagePath[0] == 0) {
            OPENFILENAMEW choice;
            memset(&choice, 0, sizeof(choice));
            choice.lStructSize = sizeof(choice);
            choice.hwndOwner = MainDialog;
            choice.lpstrFilter = TEXT("IMAGE files\0*.bin\0");
            choice.nFilterIndex = 1;
            choice.lpstrFile = ImagePath;
            choice.nMaxFile = FW_PATH_CHARS;
            choice.lpstrInitialDir = TEXT("\\");
            choice.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
            if (!GetOpenFileNameW(&choice)) {
                /* A failed choice may leave text in the buffer (a too-small
                   buffer gets the size it needed): the next update asks
                   again rather than taking it for a path. */
                ImagePath[0] = 0;
                EndDialog(dialog, 0);
                return FALSE;
            }
            AbortRequested = 0;
        }
        thread = CreateThread(NULL, 0, UpdateWorker, dialog, 0, NULL);
        if (thread == NULL) {
            ErrorBox(dialog, TEXT("Cannot start the update! Nothing was changed."));
            ImagePath[0] = 0;
            EndDialog(dialog, 0);
            return FALSE;
        }
        CloseHandle(thread);
        return TRUE;
    }
    if (message == WM_COMMAND) {
        if (LOWORD(wParam) == IDCANCEL)
            AbortRequested = 1;
        return TRUE;
    }
    return FALSE;
}
