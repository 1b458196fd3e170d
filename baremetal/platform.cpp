/*
 * OS calls of the hardware layers on bare metal: register windows through the
 * MMU, LocalAlloc over the C library's heap, time from the board's timer and
 * the kernel debug output on semihosting.
 *
 * Windows: VirtualAlloc(MEM_RESERVE) hands out 1 MB-aligned ranges of an
 * otherwise unmapped virtual area (0xE0000000..0xEFFFFFFF); VirtualCopy with
 * PAGE_PHYSICAL maps the physical pages there, as 1 MB sections where both
 * sides are aligned and as 4 KB small pages through coarse tables elsewhere;
 * VirtualFree(MEM_RELEASE) unmaps the whole reservation. Everything outside
 * that area is mapped flat (virtual = physical), strongly ordered. An access
 * to a reserved page that no VirtualCopy mapped takes a data abort.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "baremetal.h"

extern "C" DWORD __page_table[4096];
extern "C" char __heap_start[], __heap_end[];
extern "C" void MmuEnable(DWORD *table);
extern "C" void TlbFlush(void);
extern "C" char __vectors[];

/* ------------------------------------------------------------------------ */
/* Semihosting                                                              */
/* ------------------------------------------------------------------------ */

#define SYS_WRITE0 0x04
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

void BmWrite(const char *text) { SemihostCall(SYS_WRITE0, text); }

void BmPrintf(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    BmWrite(line);
}

extern "C" void BareMetalExit(int status) {
    DWORD block[2];
    block[0] = ADP_STOPPED_APPLICATION_EXIT;
    block[1] = (DWORD)status;
    SemihostCall(SYS_EXIT_EXTENDED, block);
    for (;;) {
    }
}

/* ------------------------------------------------------------------------ */
/* Checks                                                                   */
/* ------------------------------------------------------------------------ */

static unsigned ChecksPassed, ChecksFailed;

void BmCheck(BOOL ok, const char *what, const char *file, int line) {
    if (ok) {
        ++ChecksPassed;
        return;
    }
    ++ChecksFailed;
    BmPrintf("%s:%d: check failed: %s\n", file, line, what);
}

void BmCheckEq(DWORD a, DWORD b, const char *what, const char *file, int line) {
    if (a == b) {
        ++ChecksPassed;
        return;
    }
    ++ChecksFailed;
    BmPrintf("%s:%d: check failed: %s (0x%08lX vs 0x%08lX)\n", file, line, what, a, b);
}

int BmSummary(void) {
    BmPrintf("%u passed, %u failed\n", ChecksPassed, ChecksFailed);
    return ChecksFailed == 0 ? 0 : 1;
}

/* ------------------------------------------------------------------------ */
/* C library support                                                        */
/* ------------------------------------------------------------------------ */

extern "C" void *_sbrk(ptrdiff_t increment) {
    static char *top = __heap_start;
    if (increment > __heap_end - top || increment < __heap_start - top) return (void *)-1;
    char *old = top;
    top += increment;
    return old;
}

extern "C" int _write(int, const char *data, int length) {
    char chunk[129];
    int done = 0;
    while (done < length) {
        int n = length - done > 128 ? 128 : length - done;
        memcpy(chunk, data + done, (size_t)n);
        chunk[n] = 0;
        BmWrite(chunk);
        done += n;
    }
    return length;
}

extern "C" void _exit(int status) { BareMetalExit(status); }

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

static DWORD LastError;
DWORD WINAPI GetLastError(void) { return LastError; }
void WINAPI SetLastError(DWORD code) { LastError = code; }

/* ------------------------------------------------------------------------ */
/* Memory: LocalAlloc                                                       */
/* ------------------------------------------------------------------------ */

HLOCAL WINAPI LocalAlloc(UINT flags, UINT bytes) {
    void *p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (p == NULL) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return (HLOCAL)p;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    free(memory);
    return NULL;
}

/* ------------------------------------------------------------------------ */
/* Memory: named file mappings                                              */
/* ------------------------------------------------------------------------ */

/* One program runs on the board, so named shared memory is memory of that
   program: made zero at its first CreateFileMappingW, found again by name,
   never released. Mappings of files are not supported. */
#define NAMED_MAPPINGS 4u
#define MAPPING_NAME_CHARS 32u

static WCHAR MappingName[NAMED_MAPPINGS][MAPPING_NAME_CHARS];
static void *MappingMemory[NAMED_MAPPINGS];
static DWORD MappingSize[NAMED_MAPPINGS];

static BOOL SameName(const WCHAR *a, const WCHAR *b) {
    DWORD i = 0;
    while (a[i] != 0 && a[i] == b[i]) ++i;
    return a[i] == b[i];
}

HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high,
                                 DWORD low, LPCWSTR name) {
    DWORD n = 0, i;
    if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || high != 0 || low == 0 ||
        name == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    while (name[n] != 0) ++n;
    if (n == 0 || n >= MAPPING_NAME_CHARS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    for (i = 0; i < NAMED_MAPPINGS; ++i) {
        if (MappingMemory[i] != NULL && SameName(MappingName[i], name)) {
            SetLastError(low <= MappingSize[i] ? ERROR_ALREADY_EXISTS : ERROR_INVALID_PARAMETER);
            return low <= MappingSize[i] ? (HANDLE)(i + 1) : NULL;
        }
    }
    for (i = 0; i < NAMED_MAPPINGS; ++i) {
        if (MappingMemory[i] != NULL) continue;
        MappingMemory[i] = calloc(1, low);
        if (MappingMemory[i] == NULL) break;
        memcpy(MappingName[i], name, (n + 1) * sizeof(WCHAR));
        MappingSize[i] = low;
        SetLastError(ERROR_SUCCESS);
        return (HANDLE)(i + 1);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD, DWORD high, DWORD low, DWORD bytes) {
    DWORD i = (DWORD)mapping - 1;
    if (i >= NAMED_MAPPINGS || MappingMemory[i] == NULL || high != 0 || low != 0 ||
        bytes > MappingSize[i]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    return MappingMemory[i];
}

/* ------------------------------------------------------------------------ */
/* Register windows                                                         */
/* ------------------------------------------------------------------------ */

#define SECTION 0x100000u
#define WINDOW_FIRST 0xE00u /* first section index of the reservation area */
#define WINDOW_SECTIONS 256u
#define L1_SECTION 0x2u /* section descriptor: flat map, strongly ordered */
#define L1_COARSE 0x1u
#define L2_SMALL 0x2u /* small page; the same bits in the ARMv5 and ARMv6+ formats */
#define COARSE_TABLES 32u

/* Reservations: first section (0 = slot free) and section count, by slot of
   the area; coarse tables: the section each one serves (0 = free). */
static WORD ReservedCount[WINDOW_SECTIONS];
static BYTE ReservedStart[WINDOW_SECTIONS];
static DWORD CoarseTable[COARSE_TABLES][256] __attribute__((aligned(1024)));
static DWORD CoarseOwner[COARSE_TABLES];
static BOOL MmuOn;

static void MmuInit(void) {
    if (MmuOn) return;
    for (DWORD i = 0; i < 4096; ++i)
        __page_table[i] = (i >= WINDOW_FIRST && i < WINDOW_FIRST + WINDOW_SECTIONS)
                              ? 0
                              : ((i << 20) | L1_SECTION);
    /* The vector page at 0xFFFF0000; the rest of that megabyte unmapped. */
    static DWORD high[256] __attribute__((aligned(1024)));
    high[0xF0] = ((DWORD)__vectors & ~0xFFFu) | L2_SMALL;
    __page_table[0xFFF] = ((DWORD)high & ~0x3FFu) | L1_COARSE;
    MmuEnable(__page_table);
    MmuOn = TRUE;
}

/* An exception (start.S): which one, the address it concerns. */
extern "C" void BareMetalFault(int kind, DWORD address, DWORD instruction) {
    static const char *const names[] = {
        "?",        "undefined instruction", "software interrupt", "prefetch abort", "data abort",
        "interrupt"};
    if (kind == 4)
        BmPrintf("fault: data abort at address 0x%08lX (instruction at 0x%08lX)\n", address,
                 instruction);
    else
        BmPrintf("fault: %s at 0x%08lX\n", names[kind >= 1 && kind <= 5 ? kind : 0], address);
    BareMetalExit(3);
}

static BOOL WindowOf(DWORD address, DWORD *slot) {
    DWORD section = address >> 20;
    if (section < WINDOW_FIRST || section >= WINDOW_FIRST + WINDOW_SECTIONS) return FALSE;
    *slot = section - WINDOW_FIRST;
    return TRUE;
}

LPVOID WINAPI VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD) {
    MmuInit();
    if (address != NULL || size == 0 || type != MEM_RESERVE || size > WINDOW_SECTIONS * SECTION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    DWORD need = (size + SECTION - 1) / SECTION;
    for (DWORD first = 0; first + need <= WINDOW_SECTIONS; ++first) {
        DWORD k = 0;
        while (k < need && !ReservedStart[first + k]) ++k;
        if (k < need) {
            first += k;
            continue;
        }
        for (k = 0; k < need; ++k) ReservedStart[first + k] = 1;
        ReservedCount[first] = (WORD)need;
        return (LPVOID)((WINDOW_FIRST + first) << 20);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
}

/* The coarse table of a section of the area, made (its pages unmapped) when
   the section has none yet. */
static DWORD *CoarseFor(DWORD section) {
    DWORD entry = __page_table[section];
    if ((entry & 3u) == L1_COARSE) {
        for (DWORD t = 0; t < COARSE_TABLES; ++t)
            if (CoarseOwner[t] == section) return CoarseTable[t];
    }
    for (DWORD t = 0; t < COARSE_TABLES; ++t) {
        if (CoarseOwner[t] != 0) continue;
        CoarseOwner[t] = section;
        memset(CoarseTable[t], 0, sizeof CoarseTable[t]);
        __page_table[section] = ((DWORD)CoarseTable[t] & ~0x3FFu) | L1_COARSE;
        return CoarseTable[t];
    }
    return NULL;
}

BOOL WINAPI VirtualCopy(LPVOID dest, LPVOID src, DWORD size, DWORD protect) {
    DWORD va = (DWORD)dest, slot;
    if (!(protect & PAGE_PHYSICAL) || (va & 0xFFFu) || size == 0 || !WindowOf(va, &slot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    /* The range must lie inside one reservation. */
    DWORD first = slot;
    while (ReservedCount[first] == 0 && first > 0) --first;
    DWORD count = ReservedCount[first];
    DWORD limit = (WINDOW_FIRST + first + count) << 20;
    if (!ReservedStart[slot] || count == 0 || first + count <= slot || size > limit - va) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD pa = (DWORD)src << 8;
    DWORD end = va + ((size + 0xFFFu) & ~0xFFFu);
    while (va < end) {
        DWORD section = va >> 20;
        if ((va & (SECTION - 1)) == 0 && (pa & (SECTION - 1)) == 0 && end - va >= SECTION) {
            for (DWORD t = 0; t < COARSE_TABLES; ++t)
                if (CoarseOwner[t] == section) CoarseOwner[t] = 0;
            __page_table[section] = (pa & ~(SECTION - 1)) | L1_SECTION;
            va += SECTION;
            pa += SECTION;
            continue;
        }
        DWORD *table = CoarseFor(section);
        if (table == NULL) {
            TlbFlush();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        table[(va >> 12) & 0xFFu] = (pa & ~0xFFFu) | L2_SMALL;
        va += 0x1000;
        pa += 0x1000;
    }
    TlbFlush();
    return TRUE;
}

BOOL WINAPI VirtualFree(LPVOID address, DWORD size, DWORD type) {
    DWORD va = (DWORD)address, slot;
    if (type != MEM_RELEASE || size != 0 || (va & (SECTION - 1)) || !WindowOf(va, &slot) ||
        ReservedCount[slot] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD count = ReservedCount[slot];
    for (DWORD k = 0; k < count; ++k) {
        DWORD section = WINDOW_FIRST + slot + k;
        for (DWORD t = 0; t < COARSE_TABLES; ++t)
            if (CoarseOwner[t] == section) CoarseOwner[t] = 0;
        __page_table[section] = 0;
        ReservedStart[slot + k] = 0;
    }
    ReservedCount[slot] = 0;
    TlbFlush();
    return TRUE;
}

/* ------------------------------------------------------------------------ */
/* Time                                                                     */
/* ------------------------------------------------------------------------ */

DWORD WINAPI GetTickCount(void) { return (DWORD)(BoardTicks() / (BoardTickRate() / 1000u)); }

void WINAPI Sleep(DWORD milliseconds) {
    ULONGLONG until = BoardTicks() + (ULONGLONG)milliseconds * (BoardTickRate() / 1000u);
    while (BoardTicks() < until) {
    }
}

/* ------------------------------------------------------------------------ */
/* Kernel debug output                                                      */
/* ------------------------------------------------------------------------ */

static char DebugOutput[4096];
static DWORD DebugLength;

const char *BmDebugOutput(void) { return DebugOutput; }

void WINAPI OutputDebugStringW(LPCWSTR text) {
    char line[256];
    DWORD n = 0;
    if (text == NULL) return;
    while (text[n] != 0 && n + 1 < sizeof line) {
        line[n] = (text[n] < 0x80) ? (char)text[n] : '?';
        ++n;
    }
    line[n] = 0;
    if (DebugLength + n < sizeof DebugOutput) {
        memcpy(DebugOutput + DebugLength, line, n + 1);
        DebugLength += n;
    }
    BmPrintf("debug: %s", line);
}
