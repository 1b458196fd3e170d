// The update worker's programming, in the test process over a recording
// FlashWrite and a flash held in memory: data below 0x40000 is collected in
// BootAreaBuffer on NAND, a chunk across 0x40000 is split, the boot area is
// programmed in erase-block portions up to 0x3F800 only, every chunk
// programmed is read back, and on NAND the boot area is read back where the
// backend's read and write views of it agree.
#include <gtest/gtest.h>

#include <algorithm>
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

// The flash the writes program (by AND, as cells only go from 1 to 0), with
// one byte that keeps its value whatever is programmed, and the offset from
// which reads fail.
std::vector<BYTE> cells;
DWORD stuck_at = 0xFFFFFFFF;
DWORD unreadable_from = 0xFFFFFFFF;

void program_cells(const BYTE* b, DWORD offset, DWORD length) {
    for (DWORD i = 0; i < length; ++i)
        if (offset + i != stuck_at) cells.at(offset + i) &= b[i];
}
BOOL record_write(const void* buffer, DWORD offset, DWORD length) {
    const BYTE* b = static_cast<const BYTE*>(buffer);
    writes.push_back({offset, length, std::vector<BYTE>(b, b + length)});
    program_cells(b, offset, length);
    return 1;
}
BOOL read_cells(void* buffer, DWORD offset, DWORD length) {
    if (offset + length > unreadable_from) return 0;
    std::memcpy(buffer, cells.data() + offset, length);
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
        FlashRead = read_cells;
        FlashBlockSize = record_block_size;
        writes.clear();
        cells.assign(0x100000, 0xFF);
        stuck_at = 0xFFFFFFFF;
        unreadable_from = 0xFFFFFFFF;
        BootAreaUsed = 0;
        std::memset(BootAreaBuffer, 0xFF, sizeof BootAreaBuffer);
    }
    void TearDown() override { FlashResetForTest(); }
    WriteFault fault = {};
    std::vector<BYTE> chunk(DWORD n, BYTE seed) {
        std::vector<BYTE> c(n);
        for (DWORD i = 0; i < n; ++i) c[i] = static_cast<BYTE>(seed + i * 3);
        return c;
    }
};

TEST_F(BootArea, ChunksBelowTheBootAreaEndAreBufferedNotProgrammed) {
    std::vector<BYTE> c = chunk(0x4000, 1);
    ASSERT_TRUE(PlaceChunk(c.data(), 0x1000, 0x4000, &fault));
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(BootAreaUsed, 1u);
    EXPECT_EQ(std::memcmp(BootAreaBuffer + 0x1000, c.data(), c.size()), 0);
    EXPECT_EQ(BootAreaBuffer[0xFFF], 0xFF);
    EXPECT_EQ(BootAreaBuffer[0x5000], 0xFF);
}

TEST_F(BootArea, AChunkAcrossTheEndIsSplit) {
    std::vector<BYTE> c = chunk(0x4000, 2);
    ASSERT_TRUE(PlaceChunk(c.data(), 0x3E000, 0x4000, &fault));
    EXPECT_EQ(std::memcmp(BootAreaBuffer + 0x3E000, c.data(), 0x2000), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0x40000u);
    EXPECT_EQ(writes[0].length, 0x2000u);
    EXPECT_EQ(writes[0].bytes, std::vector<BYTE>(c.begin() + 0x2000, c.end()));
}

TEST_F(BootArea, ChunksAboveAndNorChunksAreProgrammedDirectly) {
    std::vector<BYTE> c = chunk(0x100, 3);
    ASSERT_TRUE(PlaceChunk(c.data(), 0x40000, 0x100, &fault));
    FlashKind = FLASH_KIND_NOR;
    ASSERT_TRUE(PlaceChunk(c.data(), 0x1000, 0x100, &fault));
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
        EXPECT_EQ(PlaceChunk(c.data(), k.offset, 0x100, &fault), k.write_fails ? 0 : 1);
        EXPECT_EQ(ImageFlashTouched != FALSE, k.touched);
    }
    // The buffered boot area, programmed at the end.
    FlashWrite = record_write;
    ASSERT_EQ(ImageFlashTouched, FALSE);
    ASSERT_TRUE(ProgramBootArea(&fault));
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
        ASSERT_TRUE(ProgramBootArea(&fault));
        std::vector<std::pair<DWORD, DWORD>> got;
        DWORD end = 0;
        for (const Write& w : writes) {
            got.emplace_back(w.offset, w.length);
            EXPECT_EQ(w.bytes, std::vector<BYTE>(data.begin() + w.offset,
                                                 data.begin() + w.offset + w.length));
            end = w.offset + w.length;
        }
        EXPECT_EQ(end, 0x3F800u);
        if (!c.portions.empty())
            EXPECT_EQ(got, c.portions);
        else
            EXPECT_EQ(got.size(), 0x3F800u / 0x4000u + 1);  // 15 whole blocks and 0x3800
    }
}

TEST_F(BootArea, EveryChunkProgrammedIsReadBack) {
    // A chunk of 0x4100 bytes at 0x80010: read back in two pieces.
    struct Case {
        const char* name;
        DWORD stuck, unreadable;
        BOOL result;
        int kind;
        DWORD offset;
    };
    const Case cases[] = {
        {"every byte as written", 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 0},
        {"the first byte keeps its value", 0x80010, 0xFFFFFFFF, 0, WRITE_FAULT_DIFFERS, 0x80010},
        {"a byte in the second piece", 0x84023, 0xFFFFFFFF, 0, WRITE_FAULT_DIFFERS, 0x84023},
        {"the last byte", 0x8410F, 0xFFFFFFFF, 0, WRITE_FAULT_DIFFERS, 0x8410F},
        {"the second piece cannot be read", 0xFFFFFFFF, 0x84100, 0, WRITE_FAULT_READ, 0x84010},
    };
    FlashKind = FLASH_KIND_NOR;
    std::vector<BYTE> c = chunk(0x4100, 5);  // none of the stuck bytes is 0xFF in it
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        cells.assign(0x100000, 0xFF);
        stuck_at = k.stuck;
        unreadable_from = k.unreadable;
        fault = {};
        EXPECT_EQ(PlaceChunk(c.data(), 0x80010, 0x4100, &fault), k.result);
        EXPECT_EQ(fault.kind, k.kind);
        EXPECT_EQ(fault.offset, k.offset);
    }
    // A program that reports a failure is not read back.
    FlashWrite = refuse_write;
    unreadable_from = 0;
    EXPECT_FALSE(PlaceChunk(c.data(), 0x80010, 0x100, &fault));
    EXPECT_EQ(fault.kind, WRITE_FAULT_PROGRAM);
    EXPECT_EQ(fault.offset, 0x80010u);
}

// ---- The NAND boot area under the backend's boot-area rules ------------------
//
// A stand-in for the NAND side's mapped read and write over a flat flash (no
// block relocated): block 0 keeps the relocation table in its page at `table`;
// a write below `write_end` is cut at the table page, one from the table page
// on lands `table_page` bytes further on, and its part in the last page
// before `write_end` is passed over; on 2048-byte pages a read from the table
// page up to 0x3F800 is taken one table page further on and a read into
// 0x3F800 .. 0x3FFFF is refused, on smaller pages a read that starts in the
// table page is refused and one that runs into it ends in front of it. The
// small-page pairs keep block 0 in 8-bit form on the low chip: its first
// half is its own 16 KB, an offset t past them is the low chip's cell that
// logical block 1 shows at 2t.

struct NandGeometry {
    const char* name;
    DWORD page, block, table, table_page, write_end;
    bool eight_bit_block0;
};
const NandGeometry* nand = nullptr;

// The cell a controller offset reaches.
DWORD cell_of(DWORD at) {
    if (nand->eight_bit_block0 && at >= nand->block / 2 && at < nand->block) return 2 * at;
    return at;
}

DWORD nand_page_size() { return nand->page; }
DWORD nand_block_size(DWORD) { return nand->block; }

BOOL nand_write(const void* buffer, DWORD offset, DWORD length) {
    const BYTE* b = static_cast<const BYTE*>(buffer);
    while (length > 0) {
        DWORD chunk = std::min(length, nand->block - offset % nand->block), skip = 0;
        DWORD target = offset;
        if (offset < nand->write_end) {
            if (offset < nand->table)
                chunk = std::min(chunk, nand->table - offset);
            else
                target = offset + nand->table_page;
            DWORD last_page = nand->write_end - nand->page;
            if (offset + chunk > last_page) {
                skip = offset + chunk - std::max(offset, last_page);
                chunk = offset < last_page ? last_page - offset : 0;
            }
        }
        for (DWORD i = 0; i < chunk; ++i)
            if (cell_of(target + i) != stuck_at) cells.at(cell_of(target + i)) &= b[i];
        b += chunk + skip;
        offset += chunk + skip;
        length -= chunk + skip;
    }
    return 1;
}

BOOL nand_read(void* buffer, DWORD offset, DWORD length) {
    BYTE* out = static_cast<BYTE*>(buffer);
    const DWORD table_end = nand->table + nand->table_page;
    if (nand->page == 2048) {
        if (offset < 0x40000 && offset + length > 0x3F800) return 0;
    } else {
        if (offset >= nand->table && offset < table_end) return 0;
        if (offset < nand->table && offset + length > nand->table) length = nand->table - offset;
    }
    for (DWORD i = 0; i < length; ++i) {
        DWORD at = offset + i;
        if (nand->page == 2048 && at >= nand->table && at < 0x3F800) at += nand->table_page;
        out[i] = cells.at(cell_of(at));
    }
    return 1;
}

const NandGeometry kLargePages = {"2048-byte pages", 2048, 0x20000, 0x1F800, 2048, 0x7C00, false};
const NandGeometry kSmallPages = {"small-page pair", 1024, 0x8000, 0x3E00, 512, 0x8000, true};

class NandBootArea : public BootArea {
protected:
    void use(const NandGeometry& g) {
        nand = &g;
        FlashWrite = nand_write;
        FlashRead = nand_read;
        FlashPageSize = nand_page_size;
        FlashBlockSize = nand_block_size;
        cells.assign(0x100000, 0xFF);
        std::vector<BYTE> data = chunk(0x40000, 11);
        std::memcpy(BootAreaBuffer, data.data(), data.size());
        BootAreaUsed = 1;
        fault = {};
    }
};

TEST_F(NandBootArea, ABootAreaThatArrivedReadsBackWithoutAFault) {
    for (const NandGeometry* g : {&kLargePages, &kSmallPages}) {
        SCOPED_TRACE(g->name);
        use(*g);
        EXPECT_TRUE(ProgramBootArea(&fault)) << std::hex << fault.kind << " at " << fault.offset;
    }
}

TEST_F(NandBootArea, AByteThatDidNotArriveWhereTheViewsAgreeIsNamed) {
    struct Case {
        const NandGeometry* geometry;
        DWORD stuck;
    };
    const Case cases[] = {
        {&kLargePages, 0x0000},  {&kLargePages, 0x1234},  {&kLargePages, 0x73FF},
        {&kSmallPages, 0x0000},  {&kSmallPages, 0x3DFF},  {&kSmallPages, 0x10000},
        {&kSmallPages, 0x2A001}, {&kSmallPages, 0x3F7FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.geometry->name << std::hex << " at 0x" << c.stuck);
        use(*c.geometry);
        stuck_at = c.stuck;
        EXPECT_FALSE(ProgramBootArea(&fault));
        EXPECT_EQ(fault.kind, WRITE_FAULT_DIFFERS);
        EXPECT_EQ(fault.offset, c.stuck);
    }
}

}  // namespace
