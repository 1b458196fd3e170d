// The NOR backend against failing chips: each fault the module profile can
// declare, for either chip of the pair, and the time-outs. A failure must be
// reported (0), must leave the contents as the chips left them, and must not
// leave error bits behind that fail the next, sound operation.
#include "devices/hardware.h"
#include "nor_fixture.h"

namespace {

using nor_test::Bytes;
using nor_test::kMs;
using nor_test::NorTest;
using nor_test::pattern;

// Block 2 of a 28F128J3 pair, and a sound block after it.
constexpr uint32_t kBad = 0x80000;
constexpr uint32_t kGood = 0xC0000;

const char* const kChips[] = {"both", "low", "high"};

class NorFaultTest : public NorTest {
protected:
    // The failing chip's halves of [offset, offset + length) are erased:
    // bytes 0-1 of every bus word are the low chip's, bytes 2-3 the high one's.
    bool chip_blank(uint32_t offset, uint32_t length, const std::string& chip) const {
        Bytes b = peek(offset, length);
        for (size_t i = 0; i < b.size(); ++i) {
            bool low = (offset + i) % 4 < 2;
            bool watched = chip == "both" || (chip == "low") == low;
            if (watched && b[i] != 0xFF) return false;
        }
        return true;
    }
};

TEST_F(NorFaultTest, AFailedEraseIsReportedAndTheNextEraseSucceeds) {
    for (const char* chip : kChips) {
        SCOPED_TRACE(chip);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        add_fault(kBad, "erase-fails", chip);
        poke_word(kBad, 0);
        poke_word(kGood, 0);
        init();
        EXPECT_EQ(FlashErase(kBad, 0x40000), 0);
        EXPECT_FALSE(chip_blank(kBad, 4, chip));
        // The chips read data again, and the erase error was cleared.
        EXPECT_EQ(FlashReadWord(kBad), image_word(kBad));
        EXPECT_EQ(FlashErase(kGood, 0x40000), 1);
        EXPECT_TRUE(image_blank(kGood, 0x40000));
        // An erase across both stops at the failing block.
        poke_word(kGood, 0);
        EXPECT_EQ(FlashErase(kBad, 0x80000), 0);
        EXPECT_FALSE(image_blank(kGood, 4));
    }
}

TEST_F(NorFaultTest, AFailedProgramFailsTheWriteAndTheNextWriteSucceeds) {
    for (const char* chip : kChips) {
        SCOPED_TRACE(chip);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        add_fault(kBad, "program-fails", chip);
        init();
        Bytes data = pattern(0x40);
        // Buffered programming: the chips' program error fails the write.
        EXPECT_EQ(FlashWrite(data.data(), kBad, 0x40), 0);
        EXPECT_TRUE(chip_blank(kBad, 0x40, chip));
        EXPECT_EQ(FlashWrite(data.data(), kGood, 0x40), 1);
        EXPECT_EQ(peek(kGood, 0x40), data);
        // Word programming: bit 4 alone fails it too.
        EXPECT_EQ(FlashWriteWord(kBad + 0x100, 0x12345678), 0);
        EXPECT_EQ(FlashWriteWord(kGood + 0x100, 0x12345678), 1);
        EXPECT_EQ(image_word(kGood + 0x100), 0x12345678u);
        EXPECT_EQ(FlashReadWord(kGood + 0x100), 0x12345678u);
    }
}

TEST_F(NorFaultTest, AWriteThatFailsInALaterChunkKeepsTheChunksBefore) {
    add_fault(kBad, "program-fails");
    init();
    Bytes data = pattern(0x80);
    EXPECT_EQ(FlashWrite(data.data(), kBad - 0x40, 0x80), 0);
    EXPECT_EQ(peek(kBad - 0x40, 0x40), Bytes(data.begin(), data.begin() + 0x40));
    EXPECT_TRUE(image_blank(kBad, 0x40));
}

TEST_F(NorFaultTest, AProgramThatDoesNotStickIsReportedAsDoneButLeavesNoData) {
    // The chips report success; the backend does not read back.
    for (const char* chip : kChips) {
        SCOPED_TRACE(chip);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        add_fault(kBad, "program-does-not-stick", chip);
        init();
        Bytes data = pattern(0x40);
        EXPECT_EQ(FlashWrite(data.data(), kBad, 0x40), 1);
        EXPECT_EQ(FlashWriteWord(kBad + 0x100, 0), 1);
        EXPECT_TRUE(chip_blank(kBad, 0x104, chip));
    }
}

TEST_F(NorFaultTest, ALockThatDoesNotReleaseFailsEraseAndProgram) {
    for (const char* chip : kChips) {
        SCOPED_TRACE(chip);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        add_fault(kBad, "lock-stuck", chip);
        poke_word(kBad, 0);
        init();
        EXPECT_NE(sim::devices::nor_lock_state().at(kBad / 0x40000), 0);
        EXPECT_EQ(FlashErase(kBad, 0x40000), 0);
        EXPECT_EQ(image_word(kBad), 0u);
        Bytes data = pattern(0x40);
        EXPECT_EQ(FlashWrite(data.data(), kBad + 0x100, 0x40), 0);
        EXPECT_EQ(FlashWriteWord(kBad + 0x200, 0), 0);
        EXPECT_TRUE(chip_blank(kBad + 0x100, 0x104, chip));
        // The rest of the flash works.
        EXPECT_EQ(FlashWrite(data.data(), kGood, 0x40), 1);
        EXPECT_EQ(peek(kGood, 0x40), data);
    }
}

TEST_F(NorFaultTest, LowProgrammingVoltageFailsEveryEraseAndProgram) {
    set_flag("voltage-low", true);
    poke_word(kBad, 0);
    init();
    EXPECT_EQ(FlashErase(kBad, 0x40000), 0);
    EXPECT_EQ(image_word(kBad), 0u);
    Bytes data = pattern(0x40);
    EXPECT_EQ(FlashWrite(data.data(), kGood, 0x40), 0);
    EXPECT_EQ(FlashWriteWord(kGood + 0x100, 0), 0);
    EXPECT_TRUE(image_blank(kGood, 0x104));
    // Reading needs no programming voltage.
    EXPECT_EQ(FlashReadWord(kBad), 0u);
    EXPECT_EQ(FlashReadWord(kGood), 0xFFFFFFFFu);
}

TEST_F(NorFaultTest, ABlockThatNeverBecomesReadyTimesOut) {
    struct Case {
        const char* name;
        int op;  // 0 erase, 1 buffered write, 2 word write
        uint64_t timeout_ms;
        uint64_t max_accesses;  // status reads: the erase sleeps between them
    };
    const Case cases[] = {
        {"erase", 0, 10000, 400},
        {"buffered write", 1, 2000, 0},
        {"word write", 2, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        add_fault(kBad, "never-ready");
        poke_word(kBad, 0);
        init();
        Bytes data = pattern(0x40);
        uint64_t t0 = now_ns();
        uint64_t a0 = sim::devices::Hardware::get().accesses();
        BOOL result = c.op == 0   ? FlashErase(kBad, 0x40000)
                      : c.op == 1 ? FlashWrite(data.data(), kBad + 0x100, 0x40)
                                  : FlashWriteWord(kBad + 0x100, 0);
        uint64_t elapsed = now_ns() - t0;
        EXPECT_EQ(result, 0);
        EXPECT_GE(elapsed, c.timeout_ms * kMs);
        EXPECT_LT(elapsed, (c.timeout_ms + 200) * kMs);
        if (c.max_accesses) {
            EXPECT_LT(sim::devices::Hardware::get().accesses() - a0, c.max_accesses);
        }
        EXPECT_EQ(image_word(kBad), 0u);
    }
}

}  // namespace
