/*
 * Register windows on bare metal (platform.cpp), on QEMU's mainstone: what
 * VirtualAlloc / VirtualCopy / VirtualFree give the register mapping of hw/,
 * and that an access through a window after it was released stops the run
 * with a data abort naming the address, rather than reaching the device.
 * After the summary line the program makes that stray access; the runner
 * expects the fault line with the address printed before it, and status 3.
 */
#include "baremetal.h"
#include "hw/regmap.h"
#include "mmio.h"

#define CKEN 0x41300004u
#define OSCR0 0x40A00010u
#define RAM_TEST 0xA2000000u /* RAM of the board, above the program */

extern "C" int BareMetalMain(void) {
    /* A mapped register reads what the flat map reads at its address. */
    volatile DWORD *cken = MapRegisterPage(CKEN);
    CHECK(cken != NULL);
    CHECK(((DWORD)cken & 0xF0000000u) == 0xE0000000u);
    CHECK_EQ((DWORD)cken & 0xFFFu, CKEN & 0xFFFu);
    CHECK_EQ(MmioRead32(cken), *(volatile DWORD *)CKEN);
    MmioWrite32(cken, MmioRead32(cken) ^ 1u);
    CHECK_EQ(MmioRead32(cken), *(volatile DWORD *)CKEN);
    MmioWrite32(cken, MmioRead32(cken) ^ 1u);

    /* A range over 1 MB boundaries, neither side aligned: RAM written through
       the window shows at the physical addresses, and back. */
    volatile DWORD *ram = MapPhysicalRange(RAM_TEST + 0xFF000u, 0x203000u);
    CHECK(ram != NULL);
    if (ram != NULL) {
        for (DWORD i = 0; i < 0x203000u / 4; i += 0x400) MmioWrite32(ram + i, 0xC0DE0000u + i);
        for (DWORD i = 0; i < 0x203000u / 4; i += 0x400)
            CHECK_EQ(*(volatile DWORD *)(RAM_TEST + 0xFF000u + 4 * i), 0xC0DE0000u + i);
        CHECK(UnmapRegisters(ram));
    }
    /* Aligned on both sides: 1 MB sections. */
    volatile DWORD *big = MapPhysicalRange(RAM_TEST, 0x300000u);
    CHECK(big != NULL);
    if (big != NULL) {
        *(volatile DWORD *)(RAM_TEST + 0x2FFFFCu) = 0x12345678u;
        CHECK_EQ(MmioRead32(big + 0x2FFFFCu / 4), 0x12345678u);
        CHECK(UnmapRegisters(big));
    }

    /* What the calls refuse. */
    LPVOID r = VirtualAlloc(NULL, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    CHECK(r != NULL);
    CHECK(!VirtualCopy(r, (LPVOID)(CKEN >> 8), 0x1000, PAGE_READWRITE)); /* not PAGE_PHYSICAL */
    CHECK(!VirtualCopy((BYTE *)r + 0x10, (LPVOID)(CKEN >> 8), 0x1000, PAGE_PHYSICAL));
    CHECK(!VirtualCopy(r, (LPVOID)(CKEN >> 8), 0x200000, PAGE_PHYSICAL)); /* past the reservation */
    CHECK(!VirtualCopy((LPVOID)0xA0000000u, (LPVOID)(CKEN >> 8), 0x1000, PAGE_PHYSICAL));
    CHECK(!VirtualFree((BYTE *)r + 0x1000, 0, MEM_RELEASE));
    CHECK(VirtualFree(r, 0, MEM_RELEASE));
    CHECK(!VirtualFree(r, 0, MEM_RELEASE)); /* released already */
    CHECK(VirtualAlloc(NULL, 0, MEM_RESERVE, PAGE_NOACCESS) == NULL);
    CHECK(VirtualAlloc(NULL, 0x10000000u + 1, MEM_RESERVE, PAGE_NOACCESS) == NULL);
    /* Released space is handed out again: many map/unmap rounds never run out. */
    BOOL all = TRUE;
    for (int i = 0; i < 1000; ++i) {
        volatile DWORD *p = MapRegisterPage(OSCR0);
        if (p == NULL || !UnmapRegisters(p)) all = FALSE;
    }
    CHECK(all);

    /* Time: the OS timer moves on, and Sleep waits at least as long as asked. */
    DWORD t0 = GetTickCount();
    Sleep(20);
    CHECK(GetTickCount() - t0 >= 20);

    /* LocalAlloc: zeroed with LPTR. */
    BYTE *m = (BYTE *)LocalAlloc(LPTR, 100);
    CHECK(m != NULL && m[0] == 0 && m[99] == 0);
    CHECK(LocalFree(m) == NULL);

    int status = BmSummary();
    if (status != 0) return status;

    volatile DWORD *stale = MapRegisterPage(CKEN);
    UnmapRegisters(stale);
    BmPrintf("stray access to 0x%08lX\n", (DWORD)stale);
    MmioRead32(stale);
    BmWrite("the stray access was not stopped\n");
    return 1;
}
