/*
 * Tester extraction: the files stored in the tester area of the flash are
 * written into the file system, the area is erased and the last ".exe" among
 * them is started, so that a delivery runs once.
 *
 * The area holds a chain of records from its first byte:
 *   0   "TEST"
 *   4   name, 32 bytes of 8-bit text ending in a NUL (the file's path)
 *   36  length of the data, little-endian
 *   40  the data, padded with 0 to 3 bytes to a whole word
 * The chain ends at the first header that is not tagged "TEST" (erased flash
 * reads all ones) or at a read that fails: it is not cut at the end of the
 * area, so a record may run on into the flash beyond. Nothing here writes the
 * area. The flash work is done under the module-wide flash lock that
 * Flashwright takes for its own.
 */
#include "bootstart.h"
#include "flash/flash.h"
#include "hw/ioctl.h"

/* True when configuration setting 12 was delivered and asks for the tester. */
static BOOL TesterRequested(void) {
    ConfigRequest request;
    DWORD options = 0;
    DWORD returned = 0;
    request.selector = CONFIG_OPTIONS;
    request.buffer = &options;
    request.size = CONFIG_OPTIONS_SIZE;
    /* The call's result says nothing about delivery; the returned count does. */
    KernelIoControl(IOCTL_OEM_GET_CONFIG, &request, sizeof(request), &options, CONFIG_OPTIONS_SIZE,
                    &returned);
    if (returned == 0) return FALSE;
    return (options & CONFIG_OPTION_RUN_TESTER) != 0;
}

static DWORD LittleEndianWord(const BYTE *p) {
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

/* The flash work of an extraction: every record's file written and the area
   erased. TRUE when `launch` (TESTER_NAME_BYTES characters) then names the
   program to start; the caller holds "OnModuleFlash". */
static BOOL ExtractFiles(WCHAR *launch) {
    DWORD header[TESTER_HEADER_BYTES / sizeof(DWORD)];
    const BYTE *bytes = (const BYTE *)header;
    WCHAR name[TESTER_NAME_BYTES];
    DWORD offset, length, padded, i;
    HLOCAL data;
    HANDLE file;
    DWORD written;
    BOOL ok, beyond;
    size_t n;

    if (FlashInit() == 0) {
        OutputDebugStringW(TEXT("Cannot Initialize Flash Library\r\n"));
        return FALSE;
    }

    launch[0] = 0;
    offset = TESTER_AREA_OFFSET;
    if (!FlashRead(header, offset, TESTER_HEADER_BYTES)) {
        OutputDebugStringW(TEXT("ERROR Reading Header from Flash\r\n"));
        return FALSE;
    }

    while (LittleEndianWord(bytes) == TESTER_TAG) {
        /* A record whose name has no NUL in its field is refused before
           anything is written for it. */
        for (i = 0; i < TESTER_NAME_BYTES && bytes[TESTER_NAME_OFFSET + i] != 0; ++i) {
        }
        if (i == TESTER_NAME_BYTES) {
            NKDbgPrintfW(TEXT("ERROR Record at 0x%08X has a name without an end\r\n"),
                         (unsigned)offset);
            return FALSE;
        }
        /* The length comes from the flash. Data that would pass the end of
           the flash cannot be read, and is failed as that read would fail,
           without a buffer of that size and before the padding could wrap.
           The header just read ends inside the flash, and offsets stay
           word-aligned, so neither the test nor the padded length wraps. */
        length = LittleEndianWord(bytes + TESTER_LENGTH_OFFSET);
        beyond = length > FlashSize - (offset + TESTER_HEADER_BYTES);
        padded = beyond ? 0 : (length + 3) & ~(DWORD)3;

        /* Each byte becomes one character, as "%S" widens them. */
        for (i = 0; bytes[TESTER_NAME_OFFSET + i] != 0; ++i)
            name[i] = (WCHAR)bytes[TESTER_NAME_OFFSET + i];
        name[i] = 0;

        n = wcslen(name);
        if (n >= 4 && _wcsicmp(name + n - 4, TEXT(".exe")) == 0) wcscpy(launch, name);

        NKDbgPrintfW(TEXT("Found %s\r\n"), name);

        /* The buffer comes first: a record whose data cannot be held is
           refused before its file is created. */
        data = NULL;
        if (!beyond && padded != 0) {
            data = LocalAlloc(LMEM_FIXED, padded);
            if (data == NULL) {
                NKDbgPrintfW(TEXT("ERROR Cannot Allocate %u Bytes for %s\r\n"), (unsigned)padded,
                             name);
                return FALSE;
            }
        }
        file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            NKDbgPrintfW(TEXT("ERROR Creating %s File\r\n"), name);
            if (data != NULL) LocalFree(data);
            return FALSE;
        }
        ok = TRUE;
        if (beyond || (padded != 0 && !FlashRead(data, offset + TESTER_HEADER_BYTES, padded))) {
            /* The file stays as created, empty. */
            OutputDebugStringW(TEXT("ERROR Reading Data from Flash\r\n"));
            ok = FALSE;
        } else if (length != 0) {
            /* The data without its padding. */
            written = 0;
            if (!WriteFile(file, data, length, &written, NULL) || written != length) {
                OutputDebugStringW(TEXT("ERROR Writing to File\r\n"));
                ok = FALSE;
            }
        }
        CloseHandle(file);
        if (data != NULL) LocalFree(data);
        if (!ok) return FALSE;

        offset += TESTER_HEADER_BYTES + padded;
        if (!FlashRead(header, offset, TESTER_HEADER_BYTES)) {
            OutputDebugStringW(TEXT("ERROR Reading Header from Flash\r\n"));
            return FALSE;
        }
    }

    if (launch[0] == 0) {
        OutputDebugStringW(TEXT("ERROR No Exe found to Launch!\r\n"));
        return FALSE;
    }

    /* Erased only now that every file is written and there is a program to
       start; started only once the erase has made this delivery one-shot. */
    if (!FlashErase(TESTER_AREA_OFFSET, TESTER_AREA_LENGTH)) {
        OutputDebugStringW(TEXT("ERROR Erasing Flash\r\n"));
        return FALSE;
    }
    return TRUE;
}

void ExtractTester(void) {
    WCHAR launch[TESTER_NAME_BYTES];
    PROCESS_INFORMATION info;
    HANDLE mutex;
    BOOL ready;

    if (!TesterRequested()) return;
    OutputDebugStringW(TEXT("Looking for TessaroTester...\r\n"));

    /* Flashwright may be updating the flash right after power-on: the chips
       have one command state for everyone, so the reads and the erase wait
       for the module-wide flash lock as Flashwright's do. The tester starts
       only after the lock is given back, so that it may use the flash too. */
    mutex = CreateMutexW(NULL, FALSE, TEXT("OnModuleFlash"));
    if (mutex == NULL) {
        OutputDebugStringW(TEXT("ERROR Cannot take the flash lock OnModuleFlash\r\n"));
        return;
    }
    WaitForSingleObject(mutex, INFINITE);
    ready = ExtractFiles(launch);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    if (!ready) return;

    NKDbgPrintfW(TEXT("Launching %s\r\n"), launch);
    if (!CreateProcessW(launch, NULL, NULL, NULL, FALSE, 0, NULL, NULL, NULL, &info)) {
        OutputDebugStringW(TEXT("ERROR Creating Process\r\n"));
        return;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}
