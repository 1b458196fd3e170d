// The flash library frame on simulated modules: which backend FlashInit
// picks, what its result and the globals say, what is left after a failed
// initialisation, and the erase loop run through FlashErase on the NOR pair
// (progress reports, a stop, the variant-3 parameter blocks).
#include <utility>

#include "core/faults.h"
#include "flash/nand.h"
#include "hw/regmap.h"
#include "mmio.h"
#include "nor_fixture.h"
#include "os/register_windows.h"

namespace {

using nor_test::Bytes;
using nor_test::kPxa270;
using nor_test::NorTest;

using FrameTest = NorTest;

TEST_F(FrameTest, InitOnAPxa27xSelectsNorAndLeavesNoPageSizeEntry) {
    EXPECT_EQ(FlashKind, 0u);
    EXPECT_EQ(FlashInit(), 1);
    EXPECT_EQ(FlashKind, static_cast<DWORD>(FLASH_KIND_NOR));
    EXPECT_NE(FlashReady, 0u);
    EXPECT_EQ(FlashSize, 0x2000000u);  // the default 28F128J3 pair
    EXPECT_EQ(FlashVariant, 1u);
    EXPECT_EQ(FlashPageSize, nullptr);
    EXPECT_EQ(FlashErase, &NorEraseRange);
    EXPECT_EQ(FlashBlockSize, &NorBlockSize);
    EXPECT_EQ(FlashRead, &NorRead);
    EXPECT_EQ(FlashReadWord, &NorReadWord);
    EXPECT_EQ(FlashWriteWord, &NorWriteWord);
    EXPECT_EQ(FlashWrite, &NorWrite);
}

TEST_F(FrameTest, ASecondInitReturnsOneAndTouchesNothing) {
    ASSERT_EQ(FlashInit(), 1);
    uint64_t before = now_ns();  // every bus access would move the clock on
    size_t windows = sim::os::window_count();
    EXPECT_EQ(FlashInit(), 1);
    EXPECT_EQ(now_ns(), before);
    EXPECT_EQ(sim::os::window_count(), windows);
    EXPECT_EQ(FlashKind, static_cast<DWORD>(FLASH_KIND_NOR));
}

TEST_F(FrameTest, OnOtherProcessorsInitSelectsNand) {
    for (const char* cpu : {"pxa320", "pxa300", "pxa310"}) {
        SCOPED_TRACE(cpu);
        FlashResetForTest();
        recreate(sim::ModuleSpec{sim::parse_cpu(cpu), "nand", 0xDCAD});
        EXPECT_EQ(FlashInit(), 2);
        EXPECT_EQ(FlashKind, static_cast<DWORD>(FLASH_KIND_NAND));
        EXPECT_NE(FlashReady, 0u);
        EXPECT_EQ(FlashVariant, 3u);
        EXPECT_EQ(FlashErase, &NandEraseRange);
        EXPECT_EQ(FlashBlockSize, &NandFlashBlockSize);
        EXPECT_EQ(FlashRead, &NandMappedRead);
        EXPECT_EQ(FlashReadWord, &NandReadWord);
        EXPECT_EQ(FlashPageSize, &NandFlashPageSize);
        EXPECT_EQ(FlashWriteWord, &NandWriteWord);
        EXPECT_EQ(FlashWrite, &NandMappedWrite);
        // A second call returns 1 and leaves the NAND backend in place.
        EXPECT_EQ(FlashInit(), 1);
        EXPECT_EQ(FlashKind, static_cast<DWORD>(FLASH_KIND_NAND));
    }
}

TEST_F(FrameTest, OnOtherProcessorsAFailedNandInitialisationFailsCleanly) {
    for (const char* cpu : {"pxa320", "pxa300", "pxa310"}) {
        SCOPED_TRACE(cpu);
        FlashResetForTest();
        recreate(sim::ModuleSpec{sim::parse_cpu(cpu), "nand", 0xDCAD});
        // The controller's registers cannot be mapped.
        sim::os::fault_inject("VirtualCopy", ERROR_NOT_ENOUGH_MEMORY, -1, "0x43100000");
        EXPECT_EQ(FlashInit(), 0);
        EXPECT_EQ(FlashKind, 0u);
        EXPECT_EQ(FlashReady, 0u);
        // The entries are filled all the same, and refuse work.
        ASSERT_NE(FlashErase, nullptr);
        ASSERT_NE(FlashBlockSize, nullptr);
        ASSERT_NE(FlashRead, nullptr);
        ASSERT_NE(FlashReadWord, nullptr);
        ASSERT_NE(FlashPageSize, nullptr);
        ASSERT_NE(FlashWriteWord, nullptr);
        ASSERT_NE(FlashWrite, nullptr);
        DWORD word = 0;
        EXPECT_EQ(FlashErase(0, 0x20000), 0);
        EXPECT_EQ(FlashRead(&word, 0, 4), 0);
        EXPECT_EQ(FlashWrite(&word, 0, 4), 0);
        EXPECT_EQ(FlashWriteWord(0, 0), 0);
        // Not ready: a later call runs the initialisation again.
        EXPECT_EQ(FlashInit(), 0);
        sim::os::faults_reset();
    }
}

TEST_F(FrameTest, ChipsThatDoNotAnswerAsIntelFailTheInitialisation) {
    remove_nor();  // the boot chip select reads 0: manufacturer 0
    size_t reservations = sim::os::reservation_count();
    EXPECT_EQ(FlashInit(), 0);
    EXPECT_EQ(FlashKind, 0u);
    EXPECT_EQ(FlashReady, 0u);
    EXPECT_EQ(FlashSize, 0u);
    EXPECT_EQ(sim::os::reservation_count(), reservations);
    // The entries point at NOR, whose bounds checks now fail everything.
    EXPECT_EQ(FlashErase, &NorEraseRange);
    EXPECT_EQ(FlashPageSize, nullptr);
    Bytes buf(8, 0xA5);
    EXPECT_EQ(FlashRead(buf.data(), 0, 4), 0);
    EXPECT_EQ(buf, Bytes(8, 0xA5));
    EXPECT_EQ(FlashWrite(buf.data(), 0, 4), 0);
    EXPECT_EQ(FlashWriteWord(0, 0), 0);
    EXPECT_EQ(FlashReadWord(0), 0u);
    EXPECT_EQ(FlashErase(0, 0x40000), 0);
}

TEST_F(FrameTest, AFailedMappingFailsTheInitialisationAndARetryWorks) {
    struct Case {
        const char* name;
        const char* call;
        const char* subject;
    };
    const Case cases[] = {
        {"reserving the first page", "VirtualAlloc", "0x2000"},
        {"mapping the first page", "VirtualCopy", "0x00000000"},
        {"reserving the whole device", "VirtualAlloc", "0x2000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        poke_word(0, 0x12345678);
        size_t reservations = sim::os::reservation_count();
        sim::os::fault_inject(c.call, ERROR_NOT_ENOUGH_MEMORY, 1, c.subject);
        EXPECT_EQ(FlashInit(), 0);
        EXPECT_EQ(FlashKind, 0u);
        EXPECT_EQ(FlashReady, 0u);
        EXPECT_EQ(FlashSize, 0u);
        EXPECT_EQ(NorWindow, nullptr);
        EXPECT_EQ(sim::os::reservation_count(), reservations);
        DWORD word = 0;
        EXPECT_EQ(FlashRead(&word, 0, 4), 0);
        // The chips were left reading data, not identifier or query codes.
        volatile DWORD* page = MapRegisterPage(0);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(MmioRead32(page), 0x12345678u);
        UnmapRegisters(page);
        // The next FlashInit runs the whole initialisation again.
        EXPECT_EQ(FlashInit(), 1);
        EXPECT_EQ(FlashSize, 0x2000000u);
        EXPECT_EQ(FlashReadWord(0), 0x12345678u);
        sim::os::faults_reset();
    }
}

// --- the erase loop on the chips ------------------------------------------

std::vector<std::pair<DWORD, DWORD>> calls;
int stop_on = 0;

BOOL on_progress(DWORD done, DWORD total) {
    calls.emplace_back(done, total);
    return static_cast<int>(calls.size()) != stop_on;
}

class FrameEraseTest : public NorTest {
protected:
    void SetUp() override {
        NorTest::SetUp();
        calls.clear();
        stop_on = 0;
    }
    // One programmed word in each block, at its last word, so that only an
    // erase of the whole block makes it blank.
    void fill_blocks(std::initializer_list<std::pair<uint32_t, uint32_t>> blocks) {
        for (auto [start, size] : blocks) poke_word(start + size - 4, 0x00000000);
    }
};

TEST_F(FrameEraseTest, ProgressIsReportedBeforeEachBlockAndTheBlocksAreErased) {
    fill_blocks({{0, 0x40000}, {0x40000, 0x40000}, {0x80000, 0x40000}, {0xC0000, 0x40000}});
    init();
    FlashSetProgress(on_progress, 0x10000);
    EXPECT_EQ(FlashErase(0, 0xC0000), 1);
    EXPECT_EQ(calls, (std::vector<std::pair<DWORD, DWORD>>{
                         {0, 0xC0000}, {0x40000, 0xC0000}, {0x80000, 0xC0000}}));
    EXPECT_TRUE(image_blank(0, 0xC0000));
    EXPECT_FALSE(image_blank(0xC0000, 0x40000));
}

TEST_F(FrameEraseTest, AProgressRoutineThatSaysStopLeavesExactlyTheFirstBlockErased) {
    fill_blocks({{0, 0x40000}, {0x40000, 0x40000}, {0x80000, 0x40000}});
    init();
    stop_on = 2;
    FlashSetProgress(on_progress, 0x10000);
    EXPECT_EQ(FlashErase(0, 0xC0000), 0);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(image_blank(0, 0x40000));
    EXPECT_FALSE(image_blank(0x40000, 0x40000));
    EXPECT_FALSE(image_blank(0x80000, 0x40000));
}

TEST_F(FrameEraseTest, Variant3EraseFromTheSecondParameterBlock) {
    use_device(0x881B);  // 28F128P30B: four 64 KB blocks at the bottom of the bus
    fill_blocks({{0, 0x10000},
                 {0x10000, 0x10000},
                 {0x20000, 0x10000},
                 {0x30000, 0x10000},
                 {0x40000, 0x40000},
                 {0x80000, 0x40000}});
    init();
    EXPECT_EQ(FlashVariant, 3u);
    EXPECT_EQ(FlashErase(0x10000, 0x40000), 1);
    EXPECT_FALSE(image_blank(0, 0x10000));
    EXPECT_TRUE(image_blank(0x10000, 0x70000));
    EXPECT_FALSE(image_blank(0x80000, 0x40000));
    // The boot block the erase did not reach keeps its power-on lock; those it
    // erased were unlocked for it.
    std::vector<uint8_t> locks = sim::devices::nor_lock_state();
    ASSERT_GE(locks.size(), 6u);
    EXPECT_EQ(locks[0], 3);
    EXPECT_EQ(locks[1], 0);
    EXPECT_EQ(locks[3], 0);
}

TEST_F(FrameEraseTest, RangesAreRoundedToBlocksAndRefusedPastTheEnd) {
    struct Case {
        const char* name;
        DWORD offset, length;
        BOOL result;
        bool block1_blank, last_blank;  // block 0x40000, the last block
    };
    const Case cases[] = {
        {"length 0 at a block boundary", 0x40000, 0, 1, false, false},
        {"length 0 inside a block", 0x40004, 0, 1, true, false},
        {"the last block", 0x1FC0000, 0x40000, 1, false, true},
        {"one byte past the end", 0x1FC0000, 0x40001, 0, false, false},
        {"from inside the last block to past the end", 0x1FFFFFC, 8, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        fill_blocks({{0x40000, 0x40000}, {0x1FC0000, 0x40000}});
        init();
        EXPECT_EQ(FlashErase(c.offset, c.length), c.result);
        EXPECT_EQ(image_blank(0x40000, 0x40000), c.block1_blank);
        EXPECT_EQ(image_blank(0x1FC0000, 0x40000), c.last_blank);
    }
}

}  // namespace
