/*
 * The NOR backend on QEMU's virt flash: two 16-bit Intel-command-set devices
 * on the 32-bit bus at physical 0, 64 MB. The CPU of that machine is not a
 * PXA, so FlashInit would take the NAND path; NorUse initialises the chips
 * and fills the FlashOps entries here, as FlashInit does on a PXA27x.
 *
 * QEMU's flash deviates from the chips: it stores a programmed word instead
 * of ANDing it, ignores block locks (lock status reads 0), is ready at the
 * first status read, keeps one state machine for the whole bank and decodes
 * commands from the low byte. The workload (nor_workload.h) is the same on
 * either behaviour; the host checks the image file after QEMU exits.
 *
 * Built with NOR_BENCH for the benchmark: the 8 MB workload, no checks.
 */
#include "baremetal.h"
#include "flash/backend.h"
#include "flash/nor.h"
#include "nor_workload.h"

#if defined(NOR_BENCH)

extern "C" int BareMetalMain(void) {
    if (!NorUse()) return 2;
    FlashReady = 1;
    DWORD t0 = GetTickCount();
    int ok = NorWorkloadRun(NOR_WORKLOAD_BASE, NOR_WORKLOAD_BENCH);
    BmPrintf("qemu guest: %u bytes erased and programmed in %lu ms of guest time: %s\n",
             NOR_WORKLOAD_BENCH, GetTickCount() - t0, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

#else

static void CheckIdentify(void) {
    CHECK_EQ(NorUse(), 1);
    FlashReady = 1;
    CHECK_EQ(FlashKind, FLASH_KIND_NOR);
    CHECK(FlashPageSize == NULL);
    CHECK_EQ(FlashVariant, 1);
    CHECK_EQ(FlashSize, 0x4000000u);
    CHECK(NorWindow != NULL);
    CHECK_EQ(NorBlockSize(0), 0x40000u);
    /* QEMU's flash ignores locks: NorInit's unlocks find nothing locked. */
    CHECK(NorUnlockBlock(0x40000u));
}

static void CheckEraseWriteRead(void) {
    CHECK(NorWorkloadRun(NOR_WORKLOAD_BASE, NOR_WORKLOAD_SMALL));
    DWORD tail = NOR_WORKLOAD_BASE + NOR_WORKLOAD_SMALL - 0x40000u;
    CHECK_EQ(FlashReadWord(NOR_WORKLOAD_BASE), NorWorkloadWord(NOR_WORKLOAD_BASE));
    CHECK_EQ(FlashReadWord(tail + 0x104), NorWorkloadWord(tail + 0x104));
    CHECK_EQ(FlashReadWord(tail + 0x108), 0xFFFFFFFFu);
    CHECK(NorIsBlank(tail + 0x1000, 0x1000));
    /* An unaligned read spans two words. */
    CHECK_EQ(FlashReadWord(NOR_WORKLOAD_BASE + 2),
             (NorWorkloadWord(NOR_WORKLOAD_BASE) >> 16) |
                 (NorWorkloadWord(NOR_WORKLOAD_BASE + 4) << 16));
    /* Bounds: the last word is reachable, past the end is refused. */
    BYTE b[8];
    CHECK(FlashRead(b, FlashSize - 4, 4));
    CHECK(!FlashRead(b, FlashSize - 4, 8));
    CHECK(!FlashWrite(b, FlashSize, 4));
    CHECK(!FlashErase(FlashSize, 4));
}

static void CheckEraseAgain(void) {
    /* A second block erased and written, then erased again: blank. */
    DWORD at = NOR_WORKLOAD_BASE + 0x800000u;
    BYTE data[64];
    for (DWORD i = 0; i < sizeof data; ++i) data[i] = (BYTE)(i * 7 + 1);
    CHECK(FlashErase(at, 0x40000u));
    CHECK(FlashWrite(data, at, sizeof data));
    CHECK_EQ(FlashReadWord(at), 0x160F0801u); /* bytes 1, 8, 15, 22 */
    CHECK(FlashErase(at, 0x40000u));
    CHECK(NorIsBlank(at, 0x40000u));
}

extern "C" int BareMetalMain(void) {
    CheckIdentify();
    if (FlashSize != 0) {
        CheckEraseWriteRead();
        CheckEraseAgain();
    }
    return BmSummary();
}

#endif
