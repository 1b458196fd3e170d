#include "regmap.h"

#define PAGE_SIZE_4K 0x1000u
#define MAP_CHUNK 0x2000000u /* VirtualCopy maps at most 32 MB at a time */
#define MAP_FLAGS (PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE)

/* VirtualCopy's PAGE_PHYSICAL form takes the physical address divided by 256. */
static LPVOID PhysicalArgument(DWORD page) { return (LPVOID)(ULONG_PTR)(page >> 8); }

volatile DWORD *MapRegisterPage(unsigned physicalAddress) {
    DWORD page = physicalAddress & ~(PAGE_SIZE_4K - 1);
    DWORD size = REGISTER_MAP_SIZE;
    /* The last page of the address space has no page after it. */
    if (page > 0xFFFFFFFFu - size + 1) size = PAGE_SIZE_4K;

    BYTE *base = (BYTE *)VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
    if (base == NULL) return NULL;
    if (!VirtualCopy(base, PhysicalArgument(page), size, MAP_FLAGS)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return NULL;
    }
    return (volatile DWORD *)(base + (physicalAddress & 0xFFC));
}

volatile DWORD *MapPhysicalRange(unsigned physicalAddress, unsigned size) {
    DWORD offset = physicalAddress & (PAGE_SIZE_4K - 1);
    DWORD page = physicalAddress - offset;
    /* The whole pages the range touches. A range that runs past the end of
       the 32-bit physical space cannot be mapped: refusing it keeps the page
       count from wrapping round to a short mapping. */
    if (size > 0xFFFFFFFFu - offset - (PAGE_SIZE_4K - 1)) return NULL;
    DWORD total = (offset + size + PAGE_SIZE_4K - 1) & ~(PAGE_SIZE_4K - 1);
    if (total == 0 || total - 1 > 0xFFFFFFFFu - page) return NULL;

    BYTE *base = (BYTE *)VirtualAlloc(NULL, total, MEM_RESERVE, PAGE_NOACCESS);
    if (base == NULL) return NULL;
    DWORD done = 0;
    while (done < total) {
        DWORD chunk = total - done;
        if (chunk > MAP_CHUNK) chunk = MAP_CHUNK;
        if (!VirtualCopy(base + done, PhysicalArgument(page + done), chunk, MAP_FLAGS)) {
            VirtualFree(base, 0, MEM_RELEASE);
            return NULL;
        }
        done += chunk;
    }
    return (volatile DWORD *)(base + (offset & 0xFFC));
}

BOOL UnmapRegisters(volatile void *p) {
    ULONG_PTR page = (ULONG_PTR)p & ~(ULONG_PTR)(PAGE_SIZE_4K - 1);
    return VirtualFree((LPVOID)page, 0, MEM_RELEASE);
}
