/*
 * The image update: the progress dialog (template 102), the worker thread
 * that checks, erases, programs and verifies one BIN file, and the erase
 * progress routine.
 *
 * The worker reads the whole file once before touching the flash, so that a
 * corrupt or truncated file, or one with a record that would land outside
 * its own span or the flash, is refused with the flash as it was; the second
 * pass programs it and reads back every chunk it programs. On NAND the boot
 * area (offsets below 0x40000) is collected in RAM and programmed last, in
 * erase-block portions, and read back where the backend's read and write
 * views of it agree.
 */
#include "flash/flash.h"
#include "flashwright.h"
#include "hw/ioctl.h"
#include "region.h"

DWORD AbortRequested;
BOOL ImageFlashTouched;
HWND ProgressDialog;
DWORD ImageStart;
DWORD ImageLength;
DWORD AddressDelta;
/* Where the checked image's records land; both passes place them by it. */
static BinBounds ImageBounds;
BYTE BootAreaBuffer[BOOT_AREA_SIZE];
DWORD BootAreaUsed;

static BYTE ChunkBuffer[CHUNK_SIZE];

/* Text buffers: 256 characters, and room for a 259-character path. */
#define TEXT_CHARS 256
#define PATH_TEXT_CHARS (TEXT_CHARS + FW_PATH_CHARS)

static DWORD KiloBytes(DWORD bytes) { return bytes / 1024; }

static DWORD BarRange(DWORD bytes) {
    DWORD range = bytes / 1024;
    return range < 1 ? 1 : range;
}

static void SetBarRange(HWND dialog, int id, DWORD range) {
    SendMessageW(GetDlgItem(dialog, id), PBM_SETRANGE32, 0, (LPARAM)range);
}

static void SetBarPos(HWND dialog, int id, DWORD pos) {
    SendMessageW(GetDlgItem(dialog, id), PBM_SETPOS, (WPARAM)pos, 0);
}

/* A status line about a span of flash: its format shows the start, then the
   length in hex and again in decimal ("%.8x  Len: %.8x(%d)"), so the length
   goes to the formatter twice. */
static void SetSpanText(HWND dialog, int id, const WCHAR *format, DWORD start, DWORD length) {
    WCHAR text[TEXT_CHARS];
    _snwprintf(text, ARRAYSIZE(text) - 1, format, start, length, length);
    text[ARRAYSIZE(text) - 1] = 0;
    SetDlgItemTextW(dialog, id, text);
}

static void ErrorBox(HWND dialog, const WCHAR *text) {
    MessageBoxW(dialog, text, TEXT("ERROR"), MB_OK);
}

/* Reads a configuration setting of the kernel; the count it delivered (0 when
   it did not answer). */
static DWORD GetConfig(DWORD selector, void *buffer, DWORD size, ConfigRequest *request) {
    DWORD returned = 0;
    request->selector = selector;
    request->buffer = buffer;
    request->size = size;
    KernelIoControl(IOCTL_OEM_GET_CONFIG, request, sizeof(*request), buffer, size, &returned);
    return returned;
}

static DWORD OsImageOffset(void) {
    DWORD layout[CONFIG_FLASH_LAYOUT_SIZE / 4];
    ConfigRequest request;
    memset(layout, 0, sizeof(layout));
    if (GetConfig(CONFIG_FLASH_LAYOUT, layout, sizeof(layout), &request) == 0)
        return DEFAULT_OS_IMAGE_OFFSET;
    return layout[0];
}

BOOL EraseProgress(DWORD done, DWORD total) {
    WCHAR text[TEXT_CHARS];
    HWND dialog = ProgressDialog;
    if (done == 0) SetBarRange(dialog, IDC_SECTION_BAR, BarRange(total));
    if (done < total) {
        _snwprintf(text, ARRAYSIZE(text) - 1, TEXT("Erasing Flash Sector at %.8x"),
                   ImageStart + done);
        text[ARRAYSIZE(text) - 1] = 0;
        SetDlgItemTextW(dialog, IDC_SECTION_TEXT, text);
    } else {
        SetDlgItemTextW(dialog, IDC_SECTION_TEXT, TEXT("done"));
    }
    SetBarPos(dialog, IDC_SECTION_BAR, KiloBytes(done));
    if (AbortRequested) return 0;
    ImageFlashTouched = TRUE;
    return 1;
}

/* Every program of this update goes through here: from the first one on
   (also one that fails, which may have programmed part of its data) the
   image's flash is no longer what it was, whether or not an erase reported
   progress before. */
static BOOL ProgramFlash(const void *data, DWORD offset, DWORD n) {
    ImageFlashTouched = TRUE;
    return FlashWrite(data, offset, n);
}

/* What a program left in flash, read back: whole words, so that FlashRead
   gets an aligned buffer. */
static DWORD ReadBackWords[CHUNK_SIZE / 4];

BOOL ReadBack(const BYTE *data, DWORD offset, DWORD n, WriteFault *fault) {
    const BYTE *read = (const BYTE *)ReadBackWords;
    DWORD done = 0;
    while (done < n) {
        DWORD piece = n - done < CHUNK_SIZE ? n - done : CHUNK_SIZE;
        if (!FlashRead(ReadBackWords, offset + done, piece)) {
            fault->kind = WRITE_FAULT_READ;
            fault->offset = offset + done;
            return 0;
        }
        if (memcmp(read, data + done, piece) != 0) {
            DWORD i = 0;
            while (read[i] == data[done + i]) i++;
            fault->kind = WRITE_FAULT_DIFFERS;
            fault->offset = offset + done + i;
            return 0;
        }
        done += piece;
    }
    return 1;
}

/* Programs n bytes and reads them back. A chip can report a program as done
   that did not stick; only the read-back shows it. */
static BOOL ProgramChecked(const BYTE *data, DWORD offset, DWORD n, WriteFault *fault) {
    if (!ProgramFlash(data, offset, n)) {
        fault->kind = WRITE_FAULT_PROGRAM;
        fault->offset = offset;
        return 0;
    }
    return ReadBack(data, offset, n, fault);
}

/* Programs a chunk of file data at a flash offset and reads it back. On
   NAND the part below 0x40000 goes into BootAreaBuffer (programmed at the
   end); a chunk that runs past 0x40000 has its upper part programmed
   directly. */
BOOL PlaceChunk(const BYTE *chunk, DWORD offset, DWORD n, WriteFault *fault) {
    if (FlashKind == FLASH_KIND_NAND && offset < BOOT_AREA_SIZE) {
        DWORD below = BOOT_AREA_SIZE - offset;
        if (below > n) below = n;
        memcpy(BootAreaBuffer + offset, chunk, below);
        BootAreaUsed = 1;
        if (below == n) return 1;
        return ProgramChecked(chunk + below, BOOT_AREA_SIZE, n - below, fault);
    }
    return ProgramChecked(chunk, offset, n, fault);
}

/* The parts of the NAND boot area in which a read at an offset returns what
   a write at that offset programmed. Block 0 keeps the relocation table in
   its last page, and the backend lays the boot area around it with rules of
   its own for reads and for writes:
   - 2048-byte pages (128 KB blocks, the table page at 0x1F800): a write from
     0 programs block 0 up to 0x7400 only (what the boot ROM loads) and passes
     over the rest up to the table page; a read at the table page or beyond
     is taken one page further on. The views agree below 0x7400.
   - the small-page pairs (1024-byte pages through the controller, 32 KB
     blocks): block 0 holds 16 KB in 8-bit form on one chip, the table page
     at 0x3E00. A write from the table page to the end of block 0 lands 0x200
     bytes further on, past those 16 KB, in cells of that chip that logical
     block 1 reads as its own (its last page passed over); a read there is
     plain or refused. The views agree below the table page and from the
     third block on.
   The count of spans (at most 2), each [start, end); none for a geometry
   that is neither. */
static DWORD BootAreaReadBackSpans(DWORD spans[2][2]) {
    DWORD page = FlashPageSize != NULL ? FlashPageSize() : 0;
    DWORD block = FlashBlockSize(0);
    if (page == 2048 && block == 0x20000) {
        spans[0][0] = 0;
        spans[0][1] = 0x7400;
        return 1;
    }
    if (page == 1024 && block == 0x8000) {
        spans[0][0] = 0;
        spans[0][1] = 0x3E00;
        spans[1][0] = 2 * block;
        spans[1][1] = BOOT_AREA_PROGRAMMED;
        return 2;
    }
    return 0;
}

BOOL ProgramBootArea(WriteFault *fault) {
    DWORD spans[2][2];
    DWORD block = FlashBlockSize(0);
    DWORD offset = 0;
    DWORD count, i;
    if (block == 0) block = BOOT_AREA_PROGRAMMED;
    while (offset < BOOT_AREA_PROGRAMMED) {
        DWORD n = BOOT_AREA_PROGRAMMED - offset;
        if (n > block) n = block;
        if (!ProgramFlash(BootAreaBuffer + offset, offset, n)) {
            fault->kind = WRITE_FAULT_PROGRAM;
            fault->offset = offset;
            return 0;
        }
        offset += n;
    }
    /* Read back once all of it is programmed: a portion's read view reaches
       into the next one. */
    count = BootAreaReadBackSpans(spans);
    for (i = 0; i < count; i++) {
        if (!ReadBack(BootAreaBuffer + spans[i][0], spans[i][0], spans[i][1] - spans[i][0], fault))
            return 0;
    }
    return 1;
}

/* A program that failed or did not read back as written. */
static void WriteFaultBox(HWND dialog, const WriteFault *fault) {
    WCHAR text[TEXT_CHARS];
    if (fault->kind == WRITE_FAULT_PROGRAM) {
        ErrorBox(dialog, TEXT("Error writing to Flash!"));
        return;
    }
    _snwprintf(text, ARRAYSIZE(text) - 1,
               fault->kind == WRITE_FAULT_DIFFERS
                   ? TEXT("Error writing to Flash! Offset %.8x does not read back what was ")
                         TEXT("written.")
                   : TEXT("Error writing to Flash! Offset %.8x cannot be read back."),
               fault->offset);
    text[ARRAYSIZE(text) - 1] = 0;
    ErrorBox(dialog, text);
}

/* How the programming pass ended. */
#define WRITE_DONE 0
#define WRITE_ABORTED 1
#define WRITE_FAILED 2

/* The second pass over the records: programs each, checks its sum. Shows
   the error box itself. */
static int WriteRecords(HWND dialog, HANDLE file) {
    DWORD written = 0;
    for (;;) {
        BinRecord record;
        WriteFault fault;
        DWORD sum, done, offset, remaining;
        if (AbortRequested) return WRITE_ABORTED;
        if (BinReadRecord(file, &record) != BIN_OK) {
            ErrorBox(dialog, TEXT("Unexpected end of file!"));
            return WRITE_FAILED;
        }
        if (BinIsEndRecord(&record)) return WRITE_DONE;

        /* Placed as the check placed it. The file is held open without
           sharing, so these are the records the check found to fit. */
        BinPlaceRecord(&record, &ImageBounds, &offset);
        SetSpanText(dialog, IDC_SECTION_TEXT, TEXT("Section: %.8x  Len: %.8x(%d)"), offset,
                    record.length);
        SetBarRange(dialog, IDC_SECTION_BAR, BarRange(record.length));
        SetBarPos(dialog, IDC_SECTION_BAR, 0);
        sum = 0;
        done = 0;
        remaining = record.length;
        while (remaining > 0) {
            DWORD n = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
            if (AbortRequested) return WRITE_ABORTED;
            if (BinRead(file, ChunkBuffer, n) != n) {
                ErrorBox(dialog, TEXT("Unexpected end of file!"));
                return WRITE_FAILED;
            }
            sum += ByteSum(ChunkBuffer, n);
            if (!PlaceChunk(ChunkBuffer, offset, n, &fault)) {
                WriteFaultBox(dialog, &fault);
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

static void AbortedBox(HWND dialog) {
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

static void SaveBootSettings(BootSettings *settings) {
    memset(settings->bytes, 0, sizeof(settings->bytes));
    settings->read = GetConfig(CONFIG_BOOT_SETTINGS, settings->bytes, sizeof(settings->bytes),
                               &settings->request);
}

/* The kernel's boot settings survive the update: written back on every way
   out once the flash was set up, unless this update's region map found the
   configuration block at its former place 0x88000 (and copied it to
   0x40000). */
static void RestoreBootSettings(BootSettings *settings) {
    if (settings->read != 0 && RegionTable[REGION_CONFIG_BLOCK].start != CONFIG_BLOCK_FORMER_BASE) {
        DWORD returned = 0;
        KernelIoControl(IOCTL_OEM_SET_CONFIG, &settings->request, sizeof(settings->request),
                        settings->bytes, sizeof(settings->bytes), &returned);
    }
}

/* The image file, opened for reading; INVALID_HANDLE_VALUE (and the box
   shown) when it cannot be. */
static HANDLE OpenImage(HWND dialog) {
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
static BOOL BinStatusOk(HWND dialog, int status) {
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

/* A record that would land outside the flash or outside the image's own
   span: the box names it, where it would land and the limit it crosses. */
static void StrayBox(HWND dialog, int status, const BinStray *stray) {
    WCHAR text[TEXT_CHARS];
    const WCHAR *format;
    DWORD limit;
    if (status == BIN_PAST_FLASH) {
        format = TEXT("Record %u (address %.8x, %u bytes) lands at flash offset %.8x and runs ")
            TEXT("past the end of the flash at %.8x. Nothing was changed.");
        limit = FlashSize;
    } else if (stray->offset < ImageStart) {
        format = TEXT("Record %u (address %.8x, %u bytes) lands at flash offset %.8x, before ")
            TEXT("the image's start %.8x. Nothing was changed.");
        limit = ImageStart;
    } else {
        format = TEXT("Record %u (address %.8x, %u bytes) lands at flash offset %.8x and runs ")
            TEXT("past the image's end %.8x. Nothing was changed.");
        limit = ImageStart + ImageLength;
    }
    _snwprintf(text, ARRAYSIZE(text) - 1, format, stray->number, stray->record.address,
               stray->record.length, stray->offset, limit);
    text[ARRAYSIZE(text) - 1] = 0;
    ErrorBox(dialog, text);
}

/* The image's span, in the whole blocks its erase will cover, lies in the
   flash; otherwise the box says so. */
static BOOL SpanFitsFlash(HWND dialog) {
    WCHAR text[TEXT_CHARS];
    DWORD first = 0, total = 0;
    if (FlashEraseExtent(ImageStart, ImageLength, FlashBlockSize, &first, &total) &&
        first <= FlashSize && total <= FlashSize - first)
        return 1;
    _snwprintf(text, ARRAYSIZE(text) - 1,
               TEXT("The image at flash offset %.8x, %u bytes erased in whole blocks, runs ")
                   TEXT("past the end of the flash at %.8x. Nothing was changed."),
               ImageStart, ImageLength, FlashSize);
    text[ARRAYSIZE(text) - 1] = 0;
    ErrorBox(dialog, text);
    return 0;
}

/* The check before the flash is touched: the header read, the image placed
   in flash (AddressDelta, ImageStart, ImageLength, ImageBounds) and its span
   found to fit the flash, every record read, summed and placed with the
   translation the programming pass uses (inside the image's span, so inside
   the flash), the file rewound to its first record, and, unless quiet, the
   overwrite warning passed: it tells the truth, since every byte programmed
   lies in the span it was computed from. */
static BOOL CheckImage(HWND dialog, HANDLE file) {
    DWORD start = 0;
    BinStray stray;
    int status = BinReadHeader(file, &start, &ImageLength);
    if (status != BIN_OK) return BinStatusOk(dialog, status);

    AddressDelta =
        ImageAddressDelta(start, ImagePlacement(start) == IMAGE_AT_OS ? OsImageOffset() : 0);
    ImageStart = start + AddressDelta;
    if (!SpanFitsFlash(dialog)) return 0;
    ImageBounds.delta = AddressDelta;
    ImageBounds.start = ImageStart;
    ImageBounds.length = ImageLength;
    ImageBounds.flashSize = FlashSize;

    /* Every record is read and summed before the flash is touched; the
       dialog says so while a large file is read. */
    SetDlgItemTextW(dialog, IDC_SECTION_TEXT, TEXT("Checking Image File..."));
    status = BinCheckRecords(file, ChunkBuffer, &AbortRequested, &ImageBounds, &stray);
    if (status == BIN_PAST_FLASH || status == BIN_OUTSIDE_IMAGE) {
        StrayBox(dialog, status, &stray);
        return 0;
    }
    if (status == BIN_OK && !BinRewindToRecords(file)) status = BIN_EOF;
    if (!BinStatusOk(dialog, status)) return 0;
    return QuietMode || CheckRegionOverlap(ImageStart, ImageLength, dialog);
}

/* Erases the image's span, reporting through EraseProgress. */
static BOOL EraseImage(HWND dialog) {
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
static BOOL WriteImage(HWND dialog, HANDLE file) {
    int status;
    SetBarRange(dialog, IDC_IMAGE_BAR, BarRange(ImageLength));
    SetBarPos(dialog, IDC_IMAGE_BAR, 0);

    status = WriteRecords(dialog, file);
    if (status == WRITE_ABORTED) AbortedBox(dialog);
    return status == WRITE_DONE;
}

/* On NAND, the boot area collected in RAM, programmed last. */
static BOOL WriteBootArea(HWND dialog) {
    WriteFault fault;
    BOOL ok = !BootAreaUsed || ProgramBootArea(&fault);
    if (!ok) WriteFaultBox(dialog, &fault);
    return ok;
}

static void OfferReset(HWND dialog) {
    if (MessageBoxW(dialog, TEXT("To finish the update reset the system.\n Reset now?"),
                    TEXT("RESET"), MB_YESNO) == IDYES) {
        SetCleanRebootFlag();
        KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, NULL);
    }
}

/* The update with the flash lock held: 1 when the image was written
   completely. The image file, once opened, is left in *file for the worker
   to close. */
static DWORD UpdateLocked(HWND dialog, HANDLE *file) {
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
        if (result == 1 && !QuietMode) OfferReset(dialog);
    }
    return result;
}

DWORD WINAPI UpdateWorker(LPVOID parameter) {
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

    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    /* Emptied before the dialog ends: an Update pressed as soon as the main
       dialog is back must ask for its file, not take this one again. */
    ImagePath[0] = 0;
    EndDialog(dialog, 0);
    return result;
}

BOOL CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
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
        if (LOWORD(wParam) == IDCANCEL) AbortRequested = 1;
        return TRUE;
    }
    return FALSE;
}
