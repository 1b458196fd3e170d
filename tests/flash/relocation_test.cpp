// The NAND relocation layer over a controller in memory (the fuzz targets'
// fake, fuzz/fake_nand.h) for the failures the simulated parts cannot make:
// a program that fails on a spare after pages were copied onto it, and
// reads of the table page that fail for a while or for good.
//
// The device is the K9F1G08U0B (0xF1EC): 1024 blocks of 128 KB in 2048-byte
// pages, spares 1004 to 1023, the table page at 0x1F800.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/module.h"
#include "fake_nand.h"
#include "flash/backend.h"
#include "flash/flash.h"
#include "flash/nand.h"
#include "support/module_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fuzz::NandFault;

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = 0x800;
constexpr uint32_t B(uint32_t n) { return n * kBlock; }

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 8) * 13 + seed * 31 + 1);
    return b;
}

class RelocationTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        fresh();
    }
    // A new process on a module whose flash holds only the empty table
    // page, with no fault.
    void fresh() {
        FlashResetForTest();
        sim::detach_module();
        sim::attach_module(dir);
        fuzz::FakeNand& n = fuzz::fake_nand_install(0xF1EC);
        Bytes page(n.table_bytes, 0xFF);
        page[0] = 0x4E;
        page[1] = 0x52;
        n.poke(n.table_offset, page.data(), uint32_t(page.size()));
    }
    void TearDown() override {
        FlashResetForTest();
        ModuleTest::TearDown();
    }
    fuzz::FakeNand& nand() { return fuzz::fake_nand(); }
    void fault(NandFault::Kind kind, uint32_t block, uint32_t times = 0, uint32_t after = 0) {
        NandFault f{kind, block, times};
        f.after = after;
        nand().faults.push_back(f);
    }
    Bytes peek(uint32_t at, uint32_t n) {
        Bytes b(n);
        nand().peek(at, b.data(), n);
        return b;
    }
    static bool write(uint32_t at, const Bytes& b) {
        Bytes copy(b);
        return FlashWrite(copy.data(), at, uint32_t(copy.size())) != 0;
    }
    static Bytes read(uint32_t at, uint32_t n) {
        Bytes b(n, 0xA5);
        EXPECT_TRUE(FlashRead(b.data(), at, n));
        return b;
    }
    // The BlockMap entry of a logical block, as the shared memory has it.
    static uint16_t entry(uint32_t block) {
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, NAND_MAP_BYTES,
                                      NAND_MAP_NAME);
        const uint16_t* p =
            static_cast<const uint16_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        uint16_t e = p ? p[2 + block] : 0xFFFF;
        if (p) UnmapViewOfFile(p);
        CloseHandle(h);
        return e;
    }
};

TEST_F(RelocationTest, APageCopyThatFailsOnTheSpareStartsAgainOnTheNext) {
    ASSERT_EQ(NandUse(), 1);
    ASSERT_TRUE(write(B(7), pattern(kPage, 1)));
    ASSERT_TRUE(write(B(7) + 5 * kPage, pattern(kPage, 2)));
    // Block 7 takes no more programs; spare 1023 takes two (page 0 and its
    // spare bytes) and fails the third, page 5 of the copy.
    fault(NandFault::program_bad, 7);
    fault(NandFault::program_bad, 1023, 1, 2);
    ASSERT_TRUE(write(B(7) + 9 * kPage, pattern(kPage, 3)));
    EXPECT_EQ(entry(7), 1022);
    EXPECT_EQ(read(B(7), kPage), pattern(kPage, 1));
    EXPECT_EQ(read(B(7) + 5 * kPage, kPage), pattern(kPage, 2));
    EXPECT_EQ(read(B(7) + 9 * kPage, kPage), pattern(kPage, 3));
    EXPECT_EQ(peek(B(1022), kPage), pattern(kPage, 1));
    // The table names the spare that failed (voided) and the one in use.
    EXPECT_EQ(peek(0x1F804, 8), (Bytes{0x00, 0x00, 0xFF, 0x03, 0x07, 0x00, 0xFE, 0x03}));
}

TEST_F(RelocationTest, ATablePageReadThatFailsTwiceAtStartIsTriedAgain) {
    fault(NandFault::read_fails, 0, 2);
    EXPECT_EQ(NandUse(), 1);
}

TEST_F(RelocationTest, AnEraseOfBlock0WhoseTablePageCannotBeReadLeavesItAlone) {
    for (NandFault::Kind kind : {NandFault::read_fails, NandFault::read_ecc}) {
        fresh();
        Bytes boot = pattern(0x800, 4);
        nand().poke(0, boot.data(), uint32_t(boot.size()));
        ASSERT_EQ(NandUse(), 1);
        Bytes table = peek(0x1F800, kPage);
        fault(kind, 0);
        EXPECT_EQ(FlashErase(0, kBlock), 0);
        EXPECT_EQ(peek(0x1F800, kPage), table);
        EXPECT_EQ(peek(0, 0x800), boot);
    }
}

}  // namespace
