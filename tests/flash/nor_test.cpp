// The NOR backend against the simulated chip pair: identification and size,
// block geometry, the lock state initialisation leaves, reads and writes at
// the edges of words, chunks and the flash, and erases of blank and
// programmed blocks. Contents are checked in the flash image itself, not
// through the backend's own reads.
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "nor_fixture.h"

namespace {

using nor_test::Bytes;
using nor_test::kMs;
using nor_test::NorTest;
using nor_test::pattern;

// --- identification ---------------------------------------------------------

TEST_F(NorTest, EveryDeviceFamilyGetsItsVariantAndSize) {
    struct Case {
        uint32_t id;
        DWORD variant, size;
    };
    const Case cases[] = {
        {0x0017, 1, 0x1000000}, {0x0018, 1, 0x2000000}, {0x0019, 1, 0x4000000},
        {0x8801, 2, 0x1000000}, {0x8802, 2, 0x2000000}, {0x8803, 2, 0x4000000},
        {0x881A, 3, 0x1000000}, {0x881B, 3, 0x2000000}, {0x891C, 3, 0x4000000},
        {0x8922, 3, 0x4000000}, {0x0016, 0, 0x2000000},  // not in the list: a 28F128J3-like part
        {0x8804, 0, 0x2000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.id);
        use_device(c.id);
        EXPECT_EQ(FlashInit(), 1);
        EXPECT_EQ(FlashVariant, c.variant);
        EXPECT_EQ(FlashSize, c.size);
    }
}

TEST_F(NorTest, SizeComesFromTheQueryExponentCappedAt64MB) {
    struct Case {
        int64_t exponent;
        DWORD size;
    };
    const Case cases[] = {
        {0x12, 0x80000},   {0x17, 0x1000000}, {0x18, 0x2000000},
        {0x19, 0x4000000}, {0x1A, 0x4000000},  // a 128 MB pair: all the window holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exponent);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        set_param("size-exponent", c.exponent);
        lay_out_again();
        EXPECT_EQ(FlashInit(), 1);
        EXPECT_EQ(FlashSize, c.size);
        // The whole of it is mapped: its last word reads, the next is refused.
        EXPECT_EQ(NorReadWord(c.size - 4), 0xFFFFFFFFu);
        EXPECT_EQ(NorReadWord(c.size), 0u);
    }
}

TEST_F(NorTest, BlockSizesByVariant) {
    struct Case {
        uint32_t id;
        DWORD offset, size;
    };
    const Case cases[] = {
        {0x881B, 0x00000, 0x10000},   {0x881B, 0x3FFFF, 0x10000},    {0x881B, 0x40000, 0x40000},
        {0x881B, 0x1FFFFFF, 0x40000}, {0x881B, 0xFFFFFFFF, 0x40000}, {0x0018, 0x00000, 0x40000},
        {0x0018, 0x3FFFF, 0x40000},   {0x0018, 0x40000, 0x40000},    {0x8802, 0x00000, 0x40000},
        {0x8802, 0x3FFFF, 0x40000},   {0x0016, 0x00000, 0x40000},    {0x0016, 0x10000, 0x40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " at " << c.offset);
        use_device(c.id);
        init();
        EXPECT_EQ(FlashBlockSize(c.offset), c.size);
    }
}

TEST_F(NorTest, InitUnlocksEverythingButTheBootArea) {
    // K3 and P30 parts lock every block at power-on; J3 parts come unlocked.
    struct Case {
        uint32_t id;
        uint32_t boot_blocks;  // blocks in the first 256 KB
        uint8_t boot_lock;
    };
    const Case cases[] = {{0x8802, 1, 3}, {0x881B, 4, 3}, {0x0018, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        use_device(c.id);
        init();
        std::vector<uint8_t> locks = sim::devices::nor_lock_state();
        ASSERT_GT(locks.size(), c.boot_blocks);
        for (uint32_t b = 0; b < locks.size(); ++b)
            ASSERT_EQ(locks[b], b < c.boot_blocks ? c.boot_lock : 0) << "block " << b;
        // A word program into the locked boot area fails (the chips report
        // the lock); one above it succeeds.
        EXPECT_EQ(FlashWriteWord(0x100, 0x11223344), c.boot_lock ? 0 : 1);
        EXPECT_EQ(FlashWriteWord(0x40100, 0x55667788), 1);
        EXPECT_EQ(image_word(0x40100), 0x55667788u);
        // The erase of a boot block unlocks it first.
        EXPECT_EQ(FlashErase(0, 0x10000), 1);
        EXPECT_EQ(FlashWriteWord(0x100, 0x11223344), 1);
        EXPECT_EQ(image_word(0x100), 0x11223344u);
    }
}

// --- reads ------------------------------------------------------------------

TEST_F(NorTest, ReadsCopyAnyByteRangeInsideTheFlash) {
    Bytes data = pattern(0x40);
    poke(0x1000, data);
    poke(0x1FFFFC0, data);
    init();
    struct Case {
        DWORD offset, length;
        BOOL result;
    };
    const Case cases[] = {
        {0x1000, 0x40, 1},
        {0x1001, 0x3F, 1},
        {0x1003, 2, 1},
        {0x1005, 7, 1},
        {0x1000, 0, 1},
        {0x1FFFFC0, 0x40, 1},  // ends exactly at FlashSize
        {0x1FFFFC1, 0x3F, 1},
        {0x1FFFFC0, 0x41, 0},        // one byte more
        {0x2000000, 0, 0},           // starts at FlashSize
        {0x1FFFFC0, 0xFFFFFFFF, 0},  // a length that wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.length);
        Bytes buf(0x48, 0xA5);
        EXPECT_EQ(FlashRead(buf.data(), c.offset, c.length), c.result);
        Bytes want(0x48, 0xA5);
        if (c.result) {
            Bytes src = peek(c.offset, c.length);
            std::copy(src.begin(), src.end(), want.begin());
        }
        EXPECT_EQ(buf, want);  // nothing written past the length, nothing on failure
    }
}

TEST_F(NorTest, WordReadsStopAtFlashSize) {
    poke_word(0x1FFFFFC, 0xCAFEF00D);
    poke_word(0x100, 0x44332211);
    poke_word(0x104, 0x88776655);
    init();
    EXPECT_EQ(FlashReadWord(0x1FFFFFC), 0xCAFEF00Du);
    EXPECT_EQ(FlashReadWord(FlashSize), 0u);
    EXPECT_EQ(FlashReadWord(0xFFFFFFFC), 0u);
    EXPECT_EQ(FlashReadWord(0x102), 0x66554433u);      // not aligned: the four bytes there
    EXPECT_EQ(FlashReadWord(0x1FFFFFE), 0x0000CAFEu);  // bytes past the end read 0
}

// --- writes -----------------------------------------------------------------

TEST_F(NorTest, WritesProgramExactlyTheRequestedBytes) {
    struct Case {
        DWORD offset, length;
    };
    const Case cases[] = {
        {0x1000, 0x40}, {0x1000, 5},    {0x1001, 3},     {0x1003, 1},
        {0x1002, 0x45}, {0x103C, 0x48}, {0x1000, 0x400}, {0x1007, 0x3F9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.length);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        // Programmed neighbours on both sides: the padding bytes are 0xFF,
        // which leaves them as they are.
        poke(c.offset - 8, Bytes(8, 0x3C));
        poke(c.offset + c.length, Bytes(8, 0x3C));
        init();
        Bytes before = peek(0xFF0, 0x440);
        Bytes data = pattern(c.length, static_cast<uint8_t>(c.offset));
        EXPECT_EQ(FlashWrite(data.data(), c.offset, c.length), 1);
        Bytes want = before;
        std::copy(data.begin(), data.end(), want.begin() + (c.offset - 0xFF0));
        EXPECT_EQ(peek(0xFF0, 0x440), want);
        // And the chips read data again.
        Bytes back(c.length);
        EXPECT_EQ(FlashRead(back.data(), c.offset, c.length), 1);
        EXPECT_EQ(back, data);
    }
}

#ifndef _WIN32  // the unreadable page is made with mmap and mprotect
TEST_F(NorTest, AShortWriteNeverReadsPastTheCallersBuffer) {
    // Five bytes at the very end of a page whose next page cannot be read: a
    // read of the 3 bytes after them would fault.
    long page = ::sysconf(_SC_PAGESIZE);
    auto* area = static_cast<uint8_t*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
    uint8_t* five = area + page - 5;
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
    std::copy(data.begin(), data.end(), five);
    init();
    EXPECT_EQ(FlashWrite(five, 0x2000, 5), 1);
    EXPECT_EQ(peek(0x2000, 8), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0xFF, 0xFF, 0xFF}));
    // Not word-aligned at the start either: the bytes before it stay erased.
    EXPECT_EQ(FlashWrite(five + 2, 0x3003, 3), 1);
    EXPECT_EQ(peek(0x3000, 8), (Bytes{0xFF, 0xFF, 0xFF, 0x03, 0x04, 0x05, 0xFF, 0xFF}));
    ::munmap(area, 2 * page);
}
#endif

TEST_F(NorTest, WritesGoInWriteBufferChunksThatNeverCrossA64ByteBoundary) {
    // Each buffered program takes one word-program time at least: with 1 ms
    // for a word and almost nothing per buffered word, the virtual time of a
    // write counts its chunks. The J3's write buffer is one 64-byte window:
    // a chunk that crossed a boundary would fail as a sequence error.
    struct Case {
        DWORD offset, length;
        uint64_t chunks;
    };
    const Case cases[] = {
        {0x3C, 0x48, 3},  // 1 word at 0x3C, 16 at 0x40, 1 at 0x80
        {0x00, 0x40, 1}, {0x00, 0x41, 2}, {0x20, 0x40, 2},   {0x3C, 4, 1},
        {0x3D, 4, 2},    {0x3F, 1, 1},    {0x00, 0x400, 16}, {0x04, 0x400, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.length);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        set_param("word-program-us", 1000);
        set_param("buffer-program-us", 1);
        init();
        Bytes data = pattern(c.length);
        uint64_t t0 = now_ns();
        EXPECT_EQ(FlashWrite(data.data(), 0x40000 + c.offset, c.length), 1);
        uint64_t elapsed = now_ns() - t0;
        EXPECT_EQ(elapsed / kMs, c.chunks) << elapsed << " ns";
        EXPECT_EQ(peek(0x40000 + c.offset, c.length), data);
    }
}

TEST_F(NorTest, WritesAtTheEndOfTheFlash) {
    init();
    Bytes data = pattern(0x41);
    EXPECT_EQ(FlashWrite(data.data(), FlashSize - 0x40, 0x41), 0);  // one byte past the end
    EXPECT_TRUE(image_blank(FlashSize - 0x40, 0x40));
    EXPECT_EQ(FlashWrite(data.data(), FlashSize - 0x40, 0x40), 1);  // ends at FlashSize
    EXPECT_EQ(peek(FlashSize - 0x40, 0x40), Bytes(data.begin(), data.begin() + 0x40));
    EXPECT_EQ(FlashWrite(data.data(), FlashSize, 0), 0);
    EXPECT_EQ(FlashWrite(data.data(), 0x100, 0xFFFFFFF0), 0);  // wraps past 4 GB
    EXPECT_TRUE(image_blank(0x100, 0x40));
    EXPECT_EQ(FlashWrite(data.data(), 0x100, 0), 1);  // nothing to do
}

TEST_F(NorTest, WordWritesAtTheEndOfTheFlash) {
    init();
    EXPECT_EQ(FlashWriteWord(FlashSize - 4, 0x01020304), 1);
    EXPECT_EQ(image_word(FlashSize - 4), 0x01020304u);
    EXPECT_EQ(FlashWriteWord(FlashSize, 0), 0);
    EXPECT_EQ(FlashWriteWord(FlashSize - 2, 0), 0);  // would run past the end
}

TEST_F(NorTest, WordWritesProgramByAnd) {
    init();
    EXPECT_EQ(FlashWriteWord(0x40000, 0xF0F0FFFF), 1);
    EXPECT_EQ(FlashWriteWord(0x40000, 0xFF00FF0F), 1);
    EXPECT_EQ(image_word(0x40000), 0xF000FF0Fu);
    // Not word-aligned: two words, the bytes around the value left as they are.
    EXPECT_EQ(FlashWriteWord(0x40101, 0x44332211), 1);
    EXPECT_EQ(peek(0x40100, 8), (Bytes{0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(FlashReadWord(0x40101), 0x44332211u);
}

// --- erase --------------------------------------------------------------------

TEST_F(NorTest, ABlankBlockIsNotErasedAndAnyProgrammedWordMakesItErase) {
    struct Case {
        const char* name;
        int64_t programmed;  // offset in the block of a programmed word, -1 none
    };
    const Case cases[] = {
        {"blank", -1},
        {"first word", 0},
        {"a middle word", 0x20000},
        {"last word", 0x3FFFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        if (c.programmed >= 0)
            poke_word(0x80000 + static_cast<uint32_t>(c.programmed), 0x7FFFFFFF);
        else
            prepare_image();
        init();
        uint64_t t0 = now_ns();
        EXPECT_EQ(FlashErase(0x80000, 0x40000), 1);
        uint64_t elapsed = now_ns() - t0;
        EXPECT_TRUE(image_blank(0x80000, 0x40000));
        // A J3 block erase takes 1 s; reading a blank block takes its 65536
        // bus reads only.
        if (c.programmed < 0)
            EXPECT_LT(elapsed, 100 * kMs);
        else
            EXPECT_GE(elapsed, 1000 * kMs);
    }
}

TEST_F(NorTest, AnEraseOnAP30PairKeepsTheBlocksBesideItsRange) {
    // 0x881A: four 64 KB parameter blocks, then 256 KB blocks from 0x40000.
    struct Case {
        const char* name;
        DWORD offset, length;
        DWORD erased_from, erased_to;
    };
    const Case cases[] = {
        {"a range that ends at 0x40000", 0x10000, 0x30000, 0x10000, 0x40000},
        {"a range one byte into the big block", 0x10000, 0x30001, 0x10000, 0x80000},
        {"from 0x10000 of 0x40000", 0x10000, 0x40000, 0x10000, 0x80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_device(0x881A);
        poke(0, Bytes(0xC0000, 0x00));
        init();
        EXPECT_EQ(FlashErase(c.offset, c.length), 1);
        EXPECT_EQ(peek(0, c.erased_from), Bytes(c.erased_from, 0x00));
        EXPECT_TRUE(image_blank(c.erased_from, c.erased_to - c.erased_from));
        EXPECT_EQ(peek(c.erased_to, 0xC0000 - c.erased_to), Bytes(0xC0000 - c.erased_to, 0x00));
    }
}

TEST_F(NorTest, EraseSleepsBetweenStatusReads) {
    // Status reads 100 ms apart see the end of a 1050 ms erase at the first
    // read after it, no sooner than 1100 ms; a backend that polled without
    // sleeping would see it at 1050 ms. (The model may move its clock on to
    // the erase's end after some reads of the busy status, which shows the
    // end up to one sleep later still.)
    set_param("block-erase-ms", 1050);
    poke_word(0x80000, 0);
    init();
    uint64_t t0 = now_ns();
    EXPECT_EQ(FlashErase(0x80000, 0x40000), 1);
    uint64_t elapsed = now_ns() - t0;
    EXPECT_GE(elapsed, 1100 * kMs);
    EXPECT_LT(elapsed, 1160 * kMs);
    EXPECT_TRUE(image_blank(0x80000, 0x40000));
}

}  // namespace
