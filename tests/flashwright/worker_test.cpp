// The update worker's NAND boot-area handling, in the test process over a
// recording FlashWrite: data below 0x40000 is collected in BootAreaBuffer,
// a chunk across 0x40000 is split, and the boot area is programmed in
// erase-block portions up to 0x3F800 only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flash/flash.h"

#include "flashwright/flashwright.h"
#include "flashwright/region.h"

namespace {

struct Write {
    DWORD offset, length;
    std::vector<BYTE> bytes;
};
std::vector<Write> writes;
DWORD block_size = 0x20000;

BOOL record_write(const void* buffer, DWORD offset, DWORD length) {
    const BYTE* b = static_cast<const BYTE*>(buffer);
    writes.push_back({offset, length, std::vector<BYTE>(b, b + length)});
    return 1;
}
DWORD record_block_size(DWORD) { return block_size; }
BOOL refuse_write(const void*, DWORD, DWORD) { return 0; }

class BootArea : public ::testing::Test {
protected:
    void SetUp() override {
        FlashResetForTest();
        FlashKind = FLASH_KIND_NAND;
        FlashWrite = record_write;
        FlashBlockSize = record_block_size;
        writes.clear();
        BootAreaUsed = 0;
        std::memset(BootAreaBuffer, 0xFF, sizeof BootAreaBuffer);
    }
    void TearDown() override { FlashResetForTest(); }
    std::vector<BYTE> chunk(DWORD n, BYTE seed) {
        std::vector<BYTE> c(n);
        for (DWORD i = 0; i < n; ++i) c[i] = static_cast<BYTE>(seed + i * 3);
        return c;
    }
};

TEST_F(BootArea, ChunksBelowTheBootAreaEndAreBufferedNotProgrammed) {
    std::vector<BYTE> c = chunk(0x4000, 1);
    ASSERT_TRUE(PlaceChunk(c.data(), 0x1000, 0x4000));
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(BootAreaUsed, 1u);
    EXPECT_EQ(std::memcmp(BootAreaBuffer + 0x1000, c.data(), c.size()), 0);
    EXPECT_EQ(BootAreaBuffer[0xFFF], 0xFF);
    EXPECT_EQ(BootAreaBuffer[0x5000], 0xFF);
}

TEST_F(BootArea, AChunkAcrossTheEndIsSplit) {
    std::vector<BYTE> c = chunk(0x4000, 2);
    ASSERT_TRUE(PlaceChunk(c.data(), 0x3E000, 0x4000));
    EXPECT_EQ(std::memcmp(BootAreaBuffer + 0x3E000, c.data(), 0x2000), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0x40000u);
    EXPECT_EQ(writes[0].length, 0x2000u);
    EXPECT_EQ(writes[0].bytes, std::vector<BYTE>(c.begin() + 0x2000, c.end()));
}

TEST_F(BootArea, ChunksAboveAndNorChunksAreProgrammedDirectly) {
    std::vector<BYTE> c = chunk(0x100, 3);
    ASSERT_TRUE(PlaceChunk(c.data(), 0x40000, 0x100));
    FlashKind = FLASH_KIND_NOR;
    ASSERT_TRUE(PlaceChunk(c.data(), 0x1000, 0x100));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, 0x40000u);
    EXPECT_EQ(writes[1].offset, 0x1000u);
    EXPECT_EQ(BootAreaUsed, 0u);
}

// An Abort is called harmless only while nothing was programmed: the first
// program marks the image's flash touched, also when no erase reported
// progress before it (a span that the erase covers with no block) and also
// when the program fails (part of it may have been programmed).
TEST_F(BootArea, TheFirstProgramMarksTheImageFlashTouched) {
    struct Case {
        const char* name;
        DWORD kind, offset;
        bool write_fails;
        bool touched;
    };
    const Case cases[] = {
        {"NOR: a chunk programmed", FLASH_KIND_NOR, 0x1000, false, true},
        {"NOR: a chunk whose program fails", FLASH_KIND_NOR, 0x80000, true, true},
        {"NAND: above the boot area", FLASH_KIND_NAND, 0x40000, false, true},
        {"NAND: a boot-area chunk is only buffered", FLASH_KIND_NAND, 0x1000, false, false},
    };
    std::vector<BYTE> c = chunk(0x100, 4);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FlashKind = k.kind;
        FlashWrite = k.write_fails ? refuse_write : record_write;
        ImageFlashTouched = FALSE;
        EXPECT_EQ(PlaceChunk(c.data(), k.offset, 0x100), k.write_fails ? 0 : 1);
        EXPECT_EQ(ImageFlashTouched != FALSE, k.touched);
    }
    // The buffered boot area, programmed at the end.
    FlashWrite = record_write;
    ASSERT_EQ(ImageFlashTouched, FALSE);
    ASSERT_TRUE(ProgramBootArea());
    EXPECT_EQ(ImageFlashTouched, TRUE);
}

TEST_F(BootArea, ProgrammedInBlockPortionsUpTo0x3F800) {
    struct Case {
        DWORD block;
        std::vector<std::pair<DWORD, DWORD>> portions;
    };
    const Case cases[] = {
        {0x20000, {{0, 0x20000}, {0x20000, 0x1F800}}},
        {0x4000, {}},  // filled below
        {0x40000, {{0, 0x3F800}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        writes.clear();
        block_size = c.block;
        std::vector<BYTE> data = chunk(0x40000, 9);
        std::memcpy(BootAreaBuffer, data.data(), data.size());
        ASSERT_TRUE(ProgramBootArea());
        std::vector<std::pair<DWORD, DWORD>> got;
        DWORD end = 0;
        for (const Write& w : writes) {
            got.emplace_back(w.offset, w.length);
            EXPECT_EQ(w.bytes, std::vector<BYTE>(data.begin() + w.offset,
                                                 data.begin() + w.offset + w.length));
            end = w.offset + w.length;
        }
        EXPECT_EQ(end, 0x3F800u);
        if (!c.portions.empty()) EXPECT_EQ(got, c.portions);
        else EXPECT_EQ(got.size(), 0x3F800u / 0x4000u + 1);  // 15 whole blocks and 0x3800
    }
}

}  // namespace
