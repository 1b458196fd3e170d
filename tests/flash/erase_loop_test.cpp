// The erase loop both flash backends share: rounding of the range to whole
// blocks, the bounds check against FlashSize, the order of the per-block
// erases, and when the progress routine is called. Driven with a recording
// block eraser over a chosen geometry, so every case shows exactly which
// blocks were asked for (the NOR tests run the same loop on the chips).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "flash/flash.h"

namespace {

using Calls = std::vector<std::pair<DWORD, DWORD>>;

std::vector<DWORD> erased;
DWORD fail_at = 0xFFFFFFFF;  // the block whose erase fails
Calls progress;
int stop_on_call = 0;  // the progress call (1-based) that returns 0
bool switch_off_on_first = false;

DWORD uniform(DWORD) { return 0x40000; }
// Variant-3 NOR: four 64 KB blocks in the first 256 KB.
DWORD parameter_blocks(DWORD offset) { return offset < 0x40000 ? 0x10000 : 0x40000; }

BOOL erase_block(DWORD offset) {
    if (offset == fail_at) return 0;
    erased.push_back(offset);
    return 1;
}

BOOL record_progress(DWORD done, DWORD total) {
    progress.emplace_back(done, total);
    if (switch_off_on_first) FlashSetProgress(nullptr, 0);
    return static_cast<int>(progress.size()) != stop_on_call;
}

class EraseLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        FlashResetForTest();
        FlashSize = 0x2000000;  // 32 MB
        erased.clear();
        progress.clear();
        fail_at = 0xFFFFFFFF;
        stop_on_call = 0;
        switch_off_on_first = false;
    }
    void TearDown() override { FlashResetForTest(); }
};

TEST_F(EraseLoopTest, RoundsTheRangeToWholeBlocksAndChecksTheEnd) {
    struct Case {
        const char* name;
        FlashBlockSizeRoutine geometry;
        DWORD offset, length;
        BOOL result;
        std::vector<DWORD> blocks;
    };
    const Case cases[] = {
        {"length 0 at a boundary erases nothing", uniform, 0x40000, 0, 1, {}},
        {"length 0 inside a block erases that block", uniform, 0x40010, 0, 1, {0x40000}},
        {"one byte", uniform, 0x7FFFF, 1, 1, {0x40000}},
        {"a word across a boundary", uniform, 0x3FFFE, 4, 1, {0x00000, 0x40000}},
        {"a whole block keeps its length", uniform, 0x80000, 0x40000, 1, {0x80000}},
        {"three blocks", uniform, 0, 0xC0000, 1, {0x00000, 0x40000, 0x80000}},
        {"the last block", uniform, 0x1FC0000, 0x40000, 1, {0x1FC0000}},
        {"ends exactly at FlashSize", uniform, 0x1F80001, 0x7FFFF, 1, {0x1F80000, 0x1FC0000}},
        {"rounded end passes FlashSize", uniform, 0x1FC0000, 0x40001, 0, {}},
        {"rounding alone passes FlashSize", uniform, 0x1FFFFFF, 2, 0, {}},
        {"starts at FlashSize", uniform, 0x2000000, 0, 1, {}},
        {"starts past FlashSize", uniform, 0x2000004, 4, 0, {}},
        {"length wraps past 4 GB", uniform, 0x40000, 0xFFFFFFFF, 0, {}},
        {"offset and length wrap", uniform, 0xFFFC0000, 0x80000, 0, {}},
        {"variant 3: from 0x10000 of 0x40000",
         parameter_blocks,
         0x10000,
         0x40000,
         1,
         {0x10000, 0x20000, 0x30000, 0x40000}},
        {"variant 3: parameter block then a big one",
         parameter_blocks,
         0x30000,
         0x10001,
         1,
         {0x30000, 0x40000}},
        {"variant 3: inside one parameter block", parameter_blocks, 0x28000, 0x100, 1, {0x20000}},
        {"variant 3: the whole boot area",
         parameter_blocks,
         0,
         0x40000,
         1,
         {0x00000, 0x10000, 0x20000, 0x30000}},
        // Ends exactly where the 256 KB blocks begin: the block at 0x40000 is
        // not part of the range.
        {"variant 3: parameter blocks up to 0x40000",
         parameter_blocks,
         0x10000,
         0x30000,
         1,
         {0x10000, 0x20000, 0x30000}},
        {"variant 3: the last parameter block alone",
         parameter_blocks,
         0x30000,
         0x10000,
         1,
         {0x30000}},
        {"variant 3: up to the last byte before 0x40000",
         parameter_blocks,
         0x20001,
         0x1FFFF,
         1,
         {0x20000, 0x30000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        erased.clear();
        EXPECT_EQ(FlashEraseBlocks(c.offset, c.length, c.geometry, erase_block), c.result);
        EXPECT_EQ(erased, c.blocks);
    }
}

TEST_F(EraseLoopTest, StopsAtTheFirstBlockThatCannotBeErased) {
    fail_at = 0x80000;
    EXPECT_EQ(FlashEraseBlocks(0, 0x100000, uniform, erase_block), 0);
    EXPECT_EQ(erased, (std::vector<DWORD>{0x00000, 0x40000}));
}

TEST_F(EraseLoopTest, ProgressIsReportedBeforeBlocksAsTheStepAllows) {
    struct Case {
        const char* name;
        DWORD offset, length, step;
        Calls calls;
    };
    const Case cases[] = {
        {"step 0x10000: before every 256 KB block",
         0,
         0xC0000,
         0x10000,
         {{0, 0xC0000}, {0x40000, 0xC0000}, {0x80000, 0xC0000}}},
        {"step 0: before every block", 0x40000, 0x80000, 0, {{0, 0x80000}, {0x40000, 0x80000}}},
        {"step of two blocks: every other block",
         0,
         0x100000,
         0x80000,
         {{0, 0x100000}, {0x80000, 0x100000}}},
        {"a step that would wrap: once", 0, 0xC0000, 0xFFFFFFFF, {{0, 0xC0000}}},
        {"length 0 at a boundary: never", 0x40000, 0, 0x10000, {}},
        {"a refused range: never", 0x1FC0000, 0x40001, 0x10000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        progress.clear();
        FlashSetProgress(record_progress, c.step);
        FlashEraseBlocks(c.offset, c.length, uniform, erase_block);
        EXPECT_EQ(progress, c.calls);
    }
}

TEST_F(EraseLoopTest, AProgressRoutineThatReturnsZeroStopsTheErase) {
    stop_on_call = 2;
    FlashSetProgress(record_progress, 0x10000);
    EXPECT_EQ(FlashEraseBlocks(0, 0xC0000, uniform, erase_block), 0);
    EXPECT_EQ(erased, (std::vector<DWORD>{0x00000}));
    EXPECT_EQ(progress.size(), 2u);

    // On its first call: nothing at all is erased.
    erased.clear();
    progress.clear();
    stop_on_call = 1;
    EXPECT_EQ(FlashEraseBlocks(0, 0xC0000, uniform, erase_block), 0);
    EXPECT_TRUE(erased.empty());
}

TEST_F(EraseLoopTest, TheRoutineAndStepAreReadAfreshBeforeEveryBlock) {
    // The routine switches progress reports off on its first call.
    switch_off_on_first = true;
    FlashSetProgress(record_progress, 0);
    EXPECT_EQ(FlashEraseBlocks(0, 0xC0000, uniform, erase_block), 1);
    EXPECT_EQ(progress, (Calls{{0, 0xC0000}}));
    EXPECT_EQ(erased.size(), 3u);
    EXPECT_EQ(ProgressCallback, nullptr);
}

}  // namespace
