// The NAND side of the flash library on simulated PXA3xx modules: the device
// table, spare reserve and size; the BlockMap built from the RelocationTable;
// erase and program failures moved to spare blocks; block 0 and its table
// page; the boot-area rules for reads and writes; and the block map shared
// between the processes of a module.
//
// Most cases use the K9F1G08U0B (0xF1EC): 1024 blocks of 128 KB in 2048-byte
// pages, so 20 spare blocks, 1004 to 1023.
#include <cstdio>
#include <string>

#include "core/faults.h"
#include "devices/bus.h"
#include "flash/nandctl.h"
#include "nand_fixture.h"

namespace {

using nand_test::Bytes;
using nand_test::concat;
using nand_test::NandTest;
using nand_test::Pair;
using nand_test::pattern;
using nand_test::slice;

constexpr uint32_t kBlock = 0x20000;  // 0xF1EC
constexpr uint32_t kPage = 0x800;
constexpr uint32_t B(uint32_t n) { return n * kBlock; }

// Commands the library started while a bus watch of NDCR ran: each one sets
// ND_RUN (bit 28) there first, also when the controller then never takes it.
int commands_started(const std::vector<sim::devices::BusAccess>& seen) {
    int n = 0;
    for (const sim::devices::BusAccess& a : seen)
        if (a.write && (a.value & (1u << 28))) ++n;
    return n;
}

// --- device table, reserve and size ----------------------------------------

TEST_F(NandTest, EachDeviceGivesItsVariantTablePageReserveAndSize) {
    struct Case {
        uint32_t id;
        DWORD variant, table_location, table_page, reserve, size, block, page;
    };
    const Case cases[] = {
        {0x75EC, 1, 0x3E00, 512, 40, 0x8000u * 2008, 0x8000, 1024},
        {0x76EC, 1, 0x3E00, 512, 81, 0x8000u * 4015, 0x8000, 1024},
        {0xD3EC, 2, 0x1F800, 2048, 163, 0x20000u * 8029, 0x20000, 2048},
        {0xF1EC, 1, 0x1F800, 2048, 20, 0x7D80000, 0x20000, 2048},
        {0xDCAD, 3, 0x1F800, 2048, 163, 0x20000u * 8029, 0x20000, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        use_device(c.id);
        EXPECT_EQ(FlashInit(), FLASH_KIND_NAND);
        EXPECT_EQ(FlashKind, static_cast<DWORD>(FLASH_KIND_NAND));
        EXPECT_NE(FlashReady, 0u);
        EXPECT_EQ(FlashVariant, c.variant);
        EXPECT_EQ(TableLocation, c.table_location);
        EXPECT_EQ(TablePageSize, c.table_page);
        EXPECT_EQ(SpareReserve, c.reserve);
        EXPECT_EQ(FlashSize, c.size);
        // One block size wherever it is asked; the page size entry is there.
        EXPECT_EQ(FlashBlockSize(0), c.block);
        EXPECT_EQ(FlashBlockSize(0x123456), c.block);
        ASSERT_NE(FlashPageSize, nullptr);
        EXPECT_EQ(FlashPageSize(), c.page);
        // The factory's table page is where the layer looks for it.
        EXPECT_EQ(table_offset(), c.table_location);
    }
}

TEST_F(NandTest, AnEraseRangeEndingPastFlashSizeIsRefused) {
    poke(B(1003), pattern(16));
    init();
    ASSERT_EQ(FlashSize, 0x7D80000u);
    EXPECT_EQ(FlashErase(B(1003), kBlock + 1), 0);
    EXPECT_FALSE(blank(B(1003), 16));
    EXPECT_EQ(FlashErase(B(1003), kBlock), 1);
    EXPECT_TRUE(blank(B(1003), 16));
}

TEST_F(NandTest, TheWordAndSizeEntriesGoThroughTheMap) {
    write_table({{5, 1023}});
    poke(B(1023) + 8, {0x11, 0x22, 0x33, 0x44});
    init();
    EXPECT_EQ(FlashReadWord(B(5) + 8), 0x44332211u);
    EXPECT_EQ(FlashWriteWord(B(5) + 0x100, 0xA1B2C3D4), 1);
    EXPECT_EQ(peek(B(1023) + 0x100, 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_TRUE(blank(B(5), kBlock));
}

// --- the map from the table -----------------------------------------------

TEST_F(NandTest, AFreshMapTranslatesTheActivePairsAndEveryOtherBlockToItself) {
    write_table({{5, 1023}, {0, 1022}});
    init();
    auto map = shared_map();
    EXPECT_EQ(map.tag, NAND_MAP_TAG);
    for (uint32_t i = 0; i < 1024; ++i) {
        if (i == 5) continue;
        ASSERT_EQ(map.entries[i], i) << i;
    }
    EXPECT_EQ(map.entries[5], 1023);

    Bytes d = pattern(kPage);
    EXPECT_TRUE(write(B(5), d));
    EXPECT_EQ(peek(B(1023), kPage), d);
    EXPECT_TRUE(blank(B(5), kPage));
    EXPECT_TRUE(write(B(6), d));
    EXPECT_EQ(peek(B(6), kPage), d);
    EXPECT_EQ(read(B(5), kPage), d);
}

TEST_F(NandTest, ATablePageWithoutItsMagicFailsTheInitialisation) {
    Bytes page(table_bytes(), 0xFF);
    poke(table_offset(), page);  // a bench write over the magic: blank
    EXPECT_EQ(FlashInit(), 0);
    EXPECT_EQ(FlashKind, 0u);
    EXPECT_NE(shared_map().tag, NAND_MAP_TAG);
    // Every operation refuses, through the entries that are filled all the
    // same.
    Bytes b;
    EXPECT_FALSE(read(B(3), 8, b));
    EXPECT_FALSE(write(B(3), pattern(8)));
    EXPECT_EQ(FlashErase(B(3), kBlock), 0);
    EXPECT_TRUE(blank(B(3), 8));
}

TEST_F(NandTest, PairsPastThePageOrTheDeviceAreNotFollowed) {
    // A page with no end marker: 510 void pairs, then an active one in the
    // last slot. Nothing past the page is read, and no pair fits any more.
    std::vector<Pair> full(510, Pair{0, 0x0FFF});
    full.push_back({5, 1023});
    write_table(full, false);
    add_fault("erase-fails", B(7));
    poke(B(7), pattern(8));
    init();
    EXPECT_EQ(shared_map().entries[5], 1023);
    Bytes before = table_page();
    EXPECT_EQ(FlashErase(B(7), kBlock), 0);
    EXPECT_EQ(table_page(), before);
}

TEST_F(NandTest, PairsNamingBlocksTheDeviceLacksAreIgnoredAndTheirBlocksNotHandedOut) {
    write_table({{2000, 1023}, {6, 5000}});
    add_fault("erase-fails", B(8));
    poke(B(8), pattern(8));
    init();
    auto map = shared_map();
    EXPECT_EQ(map.entries[6], 6);
    EXPECT_EQ(map.entries[2000], 0);  // no entry beyond the device's blocks
    // A relocation skips 1023, which a pair names.
    EXPECT_EQ(FlashErase(B(8), kBlock), 1);
    EXPECT_EQ(table_pairs(), (std::vector<Pair>{{2000, 1023}, {6, 5000}, {8, 1022}}));
    EXPECT_EQ(shared_map().entries[8], 1022);
}

TEST_F(NandTest, PairsThatWouldGiveALogicalBlockOtherCellsAreNotFollowed) {
    // Onto block 0; onto another logical block's place; a spare that an
    // earlier pair, active or void, named; from a block that is not a
    // logical one. Only pairs of a logical block and a fresh spare count.
    write_table(
        {{7, 0}, {8, 9}, {5, 1023}, {6, 1023}, {1010, 20}, {11, 1021}, {0, 1020}, {12, 1020}});
    init();
    auto map = shared_map();
    const std::pair<uint32_t, uint16_t> want[] = {
        {7, 7}, {8, 8}, {9, 9}, {5, 1023}, {6, 6}, {20, 20}, {1010, 1010}, {11, 1021}, {12, 12}};
    for (const auto& w : want) EXPECT_EQ(map.entries[w.first], w.second) << w.first;
    // Each block keeps its own cells.
    for (uint32_t b : {5u, 6u, 7u, 8u, 9u, 12u})
        EXPECT_TRUE(write(B(b), pattern(kPage, uint8_t(b))));
    for (uint32_t b : {5u, 6u, 7u, 8u, 9u, 12u})
        EXPECT_EQ(read(B(b), kPage), pattern(kPage, uint8_t(b))) << b;
    EXPECT_EQ(peek(B(1023), kPage), pattern(kPage, 5));
    EXPECT_EQ(table_offset(), TableLocation);
    EXPECT_EQ(peek(0, 16), Bytes(16, 0xFF));  // block 7 did not write block 0
}

TEST_F(NandTest, ATablePageNotErasedPastItsEndTakesNoNewPair) {
    struct Case {
        const char* name;
        size_t slot;  // the slot written over the erased page
        Bytes bytes;
    };
    const Case cases[] = {
        // The end marker with its spare half programmed: a pair written
        // over it would read as (7, 0).
        {"end marker not erased", 1, {0xFF, 0xFF, 0x00, 0x00}},
        // A pair after the end marker would join the list with the next.
        {"a pair after the end", 2, {0x09, 0x00, 0xFD, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_device(0xF1EC);
        write_table({{5, 1023}});
        poke(table_offset() + 4 + 4 * uint32_t(c.slot), c.bytes);
        add_fault("erase-fails", B(7));
        poke(B(7), pattern(8));
        init();
        Bytes before = table_page();
        EXPECT_EQ(FlashErase(B(7), kBlock), 0);
        EXPECT_EQ(table_page(), before);
        power_cycle();
        init();
        EXPECT_EQ(shared_map().entries[7], 7);
        EXPECT_EQ(shared_map().entries[5], 1023);
    }
}

TEST_F(NandTest, WritesPastFlashSizeAreRefusedAndLeaveTheSparesAlone) {
    write_table({{5, 1023}});
    init();
    ASSERT_EQ(FlashSize, B(1004));
    EXPECT_TRUE(write(B(5), pattern(kPage, 5)));
    // Block 1023 holds logical block 5: past FlashSize no write reaches it.
    EXPECT_FALSE(write(B(1023), pattern(kPage, 9)));
    EXPECT_FALSE(write(B(1004) - 4, pattern(8, 9)));
    EXPECT_EQ(read(B(5), kPage), pattern(kPage, 5));
    EXPECT_EQ(read(B(1023), kPage), pattern(kPage, 5));
    EXPECT_EQ(peek(B(1023), kPage), pattern(kPage, 5));
    // A range that ends with the flash is the flash's.
    EXPECT_TRUE(write(B(1004) - 4, pattern(3, 4)));
    EXPECT_EQ(read(B(1004) - 4, 3), pattern(3, 4));
}

TEST_F(NandTest, AWriteThatStartsInsideAWordProgramsJustItsBytes) {
    // The controller programs whole words from a word boundary on: the
    // bytes in front of the offset go out as 0xFF. Also when the write's
    // padded words reach into the next block, and when it crosses pages.
    struct Case {
        uint32_t at, n;
    };
    const Case cases[] = {
        {B(10) + 1, 3},
        {B(11) - 3, 3},
        {B(12) - 1, 9},
        {B(14) - 6, 9},
        {B(16) + kPage - 5, 2 * kPage},
    };
    init();
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.at);
        Bytes d = pattern(c.n, seed++);
        EXPECT_TRUE(write(c.at, d));
        uint32_t from = c.at & ~3u;
        Bytes around = concat(concat(Bytes(c.at - from, 0xFF), d), Bytes(8, 0xFF));
        EXPECT_EQ(peek(from, uint32_t(around.size())), around);
        EXPECT_EQ(read(c.at, c.n), d);
    }
}

TEST_F(NandTest, AnEraseOfBlock0WhoseTableCannotGoBackFails) {
    write_table({{5, 1023}});
    add_fault("program-fails", 0);
    init();
    EXPECT_EQ(FlashErase(0, kBlock), 0);
}

TEST_F(NandTest, ASpareAFailedRelocationLeftInTheMapIsNotHandedOutAgain) {
    // Programs of block 0 fail, so no relocation gets its pair into the
    // table; the map still moves each block to its spare.
    add_fault("program-fails", 0);
    add_fault("erase-fails", B(7));
    add_fault("erase-fails", B(8));
    init();
    EXPECT_EQ(FlashErase(B(7), kBlock), 0);
    EXPECT_EQ(shared_map().entries[7], 1023);
    EXPECT_EQ(FlashErase(B(8), kBlock), 0);
    EXPECT_EQ(shared_map().entries[8], 1022);
    EXPECT_TRUE(write(B(7), pattern(kPage, 7)));
    EXPECT_TRUE(write(B(8), pattern(kPage, 8)));
    EXPECT_EQ(read(B(7), kPage), pattern(kPage, 7));
    EXPECT_EQ(read(B(8), kPage), pattern(kPage, 8));
}

// --- relocation on a failed erase ------------------------------------------

TEST_F(NandTest, AFailedEraseMovesTheBlockToTheNextSpareInTheNextSlot) {
    struct Case {
        const char* name;
        uint32_t failing;  // physical block whose erase fails
        uint32_t logical;  // erased block
        std::vector<Pair> after;
        uint16_t entry;
    };
    const Case cases[] = {
        // Below the lowest spare an active pair uses (1023), skipping 1022,
        // which a void pair used.
        {"first relocation", 7, 7, {{5, 1023}, {0, 1022}, {7, 1021}}, 1021},
        // Block 5 again: its old pair is voided, the new one appended.
        {"block 5 again", 1023, 5, {{0, 1023}, {0, 1022}, {5, 1021}}, 1021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_device(0xF1EC);
        write_table({{5, 1023}, {0, 1022}});
        add_fault("erase-fails", B(c.failing));
        poke(B(c.failing), pattern(16));
        poke(B(1021), pattern(16, 9));  // the spare's erase shows
        init();
        EXPECT_EQ(FlashErase(B(c.logical), kBlock), 1);
        EXPECT_EQ(table_pairs(), c.after);
        EXPECT_EQ(shared_map().entries[c.logical], c.entry);
        EXPECT_TRUE(blank(B(1021), kBlock));
        EXPECT_FALSE(blank(B(c.failing), 16));  // a failing erase leaves the cells
        // The erase went on through the new block.
        EXPECT_TRUE(write(B(c.logical), pattern(16, 3)));
        EXPECT_EQ(peek(B(1021), 16), pattern(16, 3));
    }
}

TEST_F(NandTest, WhenTheSparesAreUsedUpAFailedEraseFails) {
    struct Case {
        const char* name;
        size_t pairs;                   // pairs (10 + k, 1023 - k) already in the table
        std::vector<uint32_t> failing;  // spares whose erase fails too
        uint16_t entry;                 // block 30's entry afterwards
    };
    const Case cases[] = {
        {"every spare taken", 20, {}, 30},
        // The two spares left fail in turn: the map follows the last try, the
        // table in flash is left as it was.
        {"the last two spares fail", 18, {1005, 1004}, 1004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_device(0xF1EC);
        std::vector<Pair> pairs;
        for (size_t k = 0; k < c.pairs; ++k)
            pairs.push_back({uint16_t(10 + k), uint16_t(1023 - k)});
        write_table(pairs);
        add_fault("erase-fails", B(30));
        for (uint32_t s : c.failing) add_fault("erase-fails", B(s));
        poke(B(30), pattern(16));
        init();
        Bytes before = table_page();
        EXPECT_EQ(FlashErase(B(30), kBlock), 0);
        EXPECT_EQ(table_page(), before);
        EXPECT_EQ(shared_map().entries[30], c.entry);
        // After the next start the block translates as the table says.
        power_cycle();
        init();
        EXPECT_EQ(shared_map().entries[30], 30);
    }
}

TEST_F(NandTest, OnlyAFailureTheDeviceReportsMovesABlock) {
    // A block that never becomes ready times out: the erase is tried three
    // times and fails, and nothing is relocated.
    add_fault("never-ready", B(12));
    poke(B(12), pattern(16));
    init();
    Bytes before = table_page();
    sim::devices::bus_watch_start(0x43100000, 0x43100000);  // NDCR
    EXPECT_EQ(FlashErase(B(12), kBlock), 0);
    EXPECT_EQ(commands_started(sim::devices::bus_watch_take()), 3);
    EXPECT_EQ(table_page(), before);
    EXPECT_EQ(shared_map().entries[12], 12);
}

TEST_F(NandTest, AFailureTheDeviceReportsIsNotTriedAgainOnTheSameBlock) {
    struct Case {
        const char* kind;
        uint32_t type;  // CMD_TYPE of the commands counted: 1 program, 2 erase
        bool erase;
    };
    const Case cases[] = {{"erase-fails", 2, true}, {"program-fails", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        use_device(0xF1EC);
        add_fault(c.kind, B(9));
        poke(B(9) + 0x10000, pattern(16));
        init();
        sim::devices::bus_watch_start(0x43100048, 0x43100048);  // NDCB0: three words a command
        EXPECT_TRUE(c.erase ? FlashErase(B(9), kBlock) == 1 : write(B(9), pattern(kPage)));
        std::vector<sim::devices::BusAccess> seen = sim::devices::bus_watch_take();
        // On this part the row (page number) is NDCB1 >> 16 for a page and
        // NDCB1 for an erase; 64 pages a block.
        int to_block_9 = 0;
        for (size_t i = 0; i + 1 < seen.size(); i += 3) {
            if (((seen[i].value >> 21) & 7) != c.type) continue;
            uint32_t row = c.erase ? seen[i + 1].value : seen[i + 1].value >> 16;
            if (row / 64 == 9) ++to_block_9;
        }
        EXPECT_EQ(to_block_9, 1);
        EXPECT_EQ(shared_map().entries[9], 1023);
    }
}

// --- block 0 ---------------------------------------------------------------

TEST_F(NandTest, AnEraseOfBlockZeroKeepsTheTablePage) {
    write_table({{5, 1023}});
    poke(0, pattern(kPage));
    poke(0x10000, pattern(kPage, 5));
    init();
    Bytes before = table_page();
    EXPECT_EQ(FlashErase(0, kBlock), 1);
    EXPECT_TRUE(blank(0, 0x1F800));
    EXPECT_EQ(table_page(), before);
    // The next start still finds the table.
    power_cycle();
    init();
    EXPECT_EQ(shared_map().entries[5], 1023);
}

TEST_F(NandTest, AFailedEraseOfBlockZeroStillProgramsTheTableBack) {
    write_table({{5, 1023}});
    add_fault("erase-fails", 0);
    init();
    Bytes before = table_page();
    uint32_t programs_before = programs(table_offset());
    EXPECT_EQ(FlashErase(0, kBlock), 0);
    EXPECT_EQ(table_page(), before);
    // Whatever the erase left of the page, its copy was programmed over it.
    EXPECT_EQ(programs(table_offset()), programs_before + 1);
    EXPECT_EQ(shared_map().entries[0], 0);  // block 0 never moves
}

// --- the boot area on reads ------------------------------------------------

TEST_F(NandTest, LargePageBootAreaReads) {
    // Block 0 below the table page and blocks 1 and 2, as a bench programmer
    // left them.
    Bytes below = pattern(0x1F800, 1);
    Bytes block1 = pattern(kBlock, 2);
    Bytes block2 = pattern(kBlock, 3);
    poke(0, below);
    poke(B(1), block1);
    poke(B(2), block2);
    init();
    struct Case {
        const char* name;
        uint32_t offset, length;
        bool ok;
        Bytes expect;  // the bytes read; the rest of the buffer is left alone
    };
    const Case cases[] = {
        {"4 KB across the table page", 0x1F000, 0x1000, true,
         concat(slice(below, 0x1F000, 0x800), slice(block1, 0, 0x800))},
        {"the last 4 KB of the boot area", 0x3F000, 0x1000, false, {}},
        {"the unreadable end", 0x3F800, 4, false, {}},
        {"just below the unreadable end", 0x3E800, 0x1000, true, slice(block1, 0x1F000, 0x1000)},
        {"from the table page on, one page further", 0x1F800, 0x1000, true,
         slice(block1, 0, 0x1000)},
        {"in logical block 1", 0x20000, 0x800, true, slice(block1, 0x800, 0x800)},
        // A read that reaches the table page from below ends one page into
        // block 1 (the rest of its chunk) and reports success.
        {"from below across block 0's end", 0x8000, 0x20000, true,
         concat(slice(below, 0x8000, 0x17800), slice(block1, 0, 0x800))},
        {"after the boot area", 0x40000, 0x800, true, slice(block2, 0, 0x800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes got;
        EXPECT_EQ(read(c.offset, c.length, got), c.ok);
        if (!c.ok) continue;
        Bytes want = c.expect;
        want.resize(c.length, 0xA5);
        EXPECT_EQ(got, want);
    }
}

TEST_F(NandTest, SmallPageBootAreaReads) {
    use_device(0x75EC);
    Bytes below = pattern(0x3E00, 1);
    poke(0, below);
    init();
    Bytes got;
    EXPECT_FALSE(read(0x3E00, 4, got));
    EXPECT_FALSE(read(0x3F00, 4, got));
    // A read that reaches the table page ends in front of it.
    ASSERT_TRUE(read(0x3000, 0x2000, got));
    Bytes want = slice(below, 0x3000, 0xE00);
    want.resize(0x2000, 0xA5);
    EXPECT_EQ(got, want);
    EXPECT_EQ(read(0, 0x3E00), below);
}

// --- the boot area on writes -----------------------------------------------

TEST_F(NandTest, ALargePageBootAreaWriteLeavesTheTablePageAlone) {
    write_table({{5, 1023}});
    init();
    Bytes before = table_page();
    uint32_t programs_before = programs(table_offset());
    // As Flashwright writes the boot area: 0x3F800 bytes from 0, a block at
    // a time.
    Bytes d = pattern(0x3F800);
    EXPECT_TRUE(write(0, slice(d, 0, kBlock)));
    EXPECT_TRUE(write(kBlock, slice(d, kBlock, 0x1F800)));
    EXPECT_EQ(peek(0, 0x7400), slice(d, 0, 0x7400));
    EXPECT_TRUE(blank(0x7400, 0x1F800 - 0x7400));
    EXPECT_EQ(table_page(), before);
    EXPECT_EQ(programs(table_offset()), programs_before);
    EXPECT_EQ(peek(B(1), 0x1F800), slice(d, kBlock, 0x1F800));
    EXPECT_TRUE(blank(B(1) + 0x1F800, 0x800));
    // A new start still finds the table.
    power_cycle();
    init();
    EXPECT_EQ(shared_map().entries[5], 1023);
}

TEST_F(NandTest, AWriteOverTheTablePagePassesItOverAndGoesOn) {
    init();
    Bytes before = table_page();
    Bytes d = pattern(0x1800);
    EXPECT_TRUE(write(0x1F000, d));
    EXPECT_EQ(peek(0x1F000, 0x800), slice(d, 0, 0x800));
    EXPECT_EQ(table_page(), before);
    EXPECT_EQ(peek(B(1), 0x800), slice(d, 0x1000, 0x800));
}

TEST_F(NandTest, SmallPageBootAreaWrite) {
    // As Flashwright writes the boot area: 0x3F800 bytes from 0, a 32 KB
    // block at a time. Block 0 takes 0 ... 0x3DFF; the rest of logical block
    // 0 is passed over (from 0x4000 on an 8-bit transfer reaches the low lane
    // of physical block 1, which logical block 1 owns); from 0x8000 on the
    // data goes through the plain translation, with block 1 either in place
    // or moved to a spare.
    constexpr uint32_t kSmall = 0x8000;
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved);
        use_device(0x75EC);
        if (moved) write_table({{1, 2047}});
        init();
        const uint32_t block1 = moved ? 2047 * kSmall : kSmall;
        Bytes before = table_page();
        Bytes d = pattern(0x3F800);
        for (uint32_t at = 0; at < 0x3F800; at += kSmall) {
            uint32_t n = std::min<uint32_t>(kSmall, 0x3F800 - at);
            EXPECT_TRUE(write(at, slice(d, at, n)));
        }
        EXPECT_EQ(table_page(), before);
        EXPECT_EQ(read(0, 0x3E00), slice(d, 0, 0x3E00));
        // Each page of block 1 was programmed once, with logical block 1.
        EXPECT_EQ(read(kSmall, kSmall), slice(d, kSmall, kSmall));
        EXPECT_EQ(peek(block1, kSmall), slice(d, kSmall, kSmall));
        for (uint32_t at = 0; at < kSmall; at += 0x400) EXPECT_EQ(programs(block1 + at), 1u) << at;
        // Block 0 past the table page cannot be read through the map.
        Bytes got;
        EXPECT_FALSE(read(0x4000, 4, got));
        EXPECT_FALSE(read(0x7C00, 0x400, got));
        // Nothing landed below the spare.
        if (moved) {
            EXPECT_TRUE(blank(2046 * kSmall, kSmall));
        }
        EXPECT_EQ(read(0x38000, 0x7800), slice(d, 0x38000, 0x7800));
        power_cycle();
        init();
        EXPECT_EQ(table_page(), before);
    }
}

// --- relocation on a failed program ----------------------------------------

TEST_F(NandTest, AFailedProgramMovesTheBlockWithItsPagesAndSpareBytes) {
    // Block 9 holds data in pages 0, 1, 4 and 63, each with spare bytes.
    const uint32_t kept[] = {0x0, 0x800, 0x2000, 0x1F800};
    for (uint32_t at : kept) {
        poke(B(9) + at, pattern(kPage, uint8_t(at >> 8)));
        poke_spare(B(9) + at, pattern(8, uint8_t(at >> 4)));
    }
    add_fault("program-fails", B(9));
    init();
    Bytes d = pattern(kPage, 0x77);
    EXPECT_TRUE(write(B(9) + 0x1000, d));
    EXPECT_EQ(table_pairs(), (std::vector<Pair>{{9, 1023}}));
    EXPECT_EQ(shared_map().entries[9], 1023);
    for (uint32_t at : kept) {
        SCOPED_TRACE(at);
        EXPECT_EQ(peek(B(1023) + at, kPage), pattern(kPage, uint8_t(at >> 8)));
        EXPECT_EQ(peek_spare(B(1023) + at, 8), pattern(8, uint8_t(at >> 4)));
    }
    EXPECT_EQ(peek(B(1023) + 0x1000, kPage), d);
    EXPECT_TRUE(blank(B(1023) + 0x1800, 0x800));
    EXPECT_TRUE(blank(B(1023) + 0x2800, 0x1F800 - 0x2800));
    EXPECT_EQ(read(B(9) + 0x1000, kPage), d);
}

TEST_F(NandTest, EveryDeviceMovesAFailingBlockToItsLastSpare) {
    // The pairs' controller pages of two device pages, and 0xDCAD's spares on
    // chip select 1.
    for (uint32_t id : {0x75EC, 0x76EC, 0xD3EC, 0xF1EC, 0xDCAD}) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        use_device(id);
        const uint32_t bs = block_bytes();
        const uint32_t ps = config().page_size();
        const uint32_t last = config().block_count() - 1;
        poke(9 * bs, pattern(ps, 1));
        poke_spare(9 * bs, pattern(8, 2));
        add_fault("program-fails", 9 * bs);
        init();
        Bytes d = pattern(ps, 3);
        EXPECT_TRUE(write(9 * bs + 2 * ps, d));
        EXPECT_EQ(table_pairs(), (std::vector<Pair>{{9, uint16_t(last)}}));
        EXPECT_EQ(peek(last * bs, ps), pattern(ps, 1));
        EXPECT_EQ(peek_spare(last * bs, 8), pattern(8, 2));
        EXPECT_EQ(peek(last * bs + 2 * ps, ps), d);
        EXPECT_EQ(read(9 * bs, ps), pattern(ps, 1));
        EXPECT_EQ(read(9 * bs + 2 * ps, ps), d);
    }
}

TEST_F(NandTest, AWriteThatMovesABlockGoesOnIntoTheNextBlock) {
    add_fault("program-fails", B(9));
    init();
    Bytes d = pattern(0x1800);
    EXPECT_TRUE(write(B(9) + 0x1F000, d));
    EXPECT_EQ(peek(B(1023) + 0x1F000, 0x1000), slice(d, 0, 0x1000));
    EXPECT_EQ(peek(B(10), 0x800), slice(d, 0x1000, 0x800));
}

TEST_F(NandTest, AMovedBlockKeepsTheOldDataAroundAnUnalignedWrite) {
    // Old data around [0x810, 0x1010): page 1 before it, page 2 after it.
    Bytes page1 = pattern(kPage, 1);
    Bytes page2 = pattern(kPage, 2);
    for (uint32_t i = 0x10; i < kPage; ++i) page1[i] = 0xFF;
    for (uint32_t i = 0; i < 0x10; ++i) page2[i] = 0xFF;
    poke(B(9) + 0x800, page1);
    poke(B(9) + 0x1000, page2);
    add_fault("program-fails", B(9));
    init();
    Bytes d = pattern(0x800, 0x40);
    EXPECT_TRUE(write(B(9) + 0x810, d));
    EXPECT_EQ(peek(B(1023) + 0x800, 0x10), slice(page1, 0, 0x10));
    EXPECT_EQ(peek(B(1023) + 0x810, 0x800), d);
    EXPECT_EQ(peek(B(1023) + 0x1010, 0x7F0), slice(page2, 0x10, 0x7F0));
}

// --- lengths that end inside a word ---------------------------------------

TEST_F(NandTest, APartialLastWordIsProgrammedWithTheBytesAfterItErased) {
    init();
    const uint32_t lengths[] = {1, 2, 3, 5, 7, 0x803};
    uint32_t block = 20;
    for (uint32_t n : lengths) {
        SCOPED_TRACE(n);
        Bytes d = pattern(n, uint8_t(n));
        EXPECT_TRUE(write(B(block) + 0x100, d));
        EXPECT_EQ(peek(B(block) + 0x100, n), d);
        EXPECT_TRUE(blank(B(block) + 0x100 + n, 0x1000));
        // One program per page, also for the page of the last word.
        EXPECT_EQ(programs(B(block) + 0x100 + n - 1), 1u);
        // And read back to exactly that length.
        EXPECT_EQ(read(B(block) + 0x100, n), d);
        ++block;
    }
}

// --- mapped reads and writes beyond the map --------------------------------

TEST_F(NandTest, ReadsAndWritesBeyondTheMappedBlocksAreRefused) {
    init();
    Bytes b;
    EXPECT_FALSE(read(B(1024), 4, b));
    EXPECT_FALSE(read(B(1024) - 4, 8, b));
    EXPECT_FALSE(write(B(1024), pattern(4)));
    EXPECT_FALSE(write(0xFFFFFFFC, pattern(4)));
    // The spare blocks themselves are covered by the map (only an erase
    // checks FlashSize).
    EXPECT_TRUE(read(B(1004), 4, b));
}

// --- the shared memory -----------------------------------------------------

TEST_F(NandTest, AMappingThatCannotBeMadeFailsTheInitialisationAndARetryWorks) {
    for (const char* call : {"CreateFileMappingW", "MapViewOfFile"}) {
        SCOPED_TRACE(call);
        use_device(0xF1EC);
        sim::os::fault_inject(call, ERROR_NOT_ENOUGH_MEMORY, 1, "NAND_FLASH_BBMT");
        EXPECT_EQ(FlashInit(), 0);
        EXPECT_EQ(FlashKind, 0u);
        Bytes b;
        EXPECT_FALSE(read(B(3), 4, b));
        EXPECT_EQ(FlashInit(), FLASH_KIND_NAND);
        EXPECT_TRUE(read(B(3), 4, b));
        sim::os::faults_reset();
    }
}

// --- two processes ---------------------------------------------------------

// nand_user's output lines for these steps.
std::vector<std::string> user(const std::filesystem::path& dir, std::vector<std::string> steps) {
    steps.insert(steps.begin(), {tessaro_test::bin("nand_user"), "--module", dir.string()});
    tessaro_test::RunResult r = tessaro_test::run(steps);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::string line;
    for (char c : r.out) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

std::string hex_of(const Bytes& b) {
    std::string s;
    char two[3];
    for (uint8_t x : b) {
        std::snprintf(two, sizeof two, "%02X", x);
        s += two;
    }
    return s;
}

TEST_F(NandTest, ARelocationByAnotherProcessIsSeenByThisOne) {
    add_fault("erase-fails", B(9));
    poke(B(9), pattern(16));
    init();  // this process builds the map and keeps it
    EXPECT_EQ(user(dir, {"init", "erase:120000:20000"}),
              (std::vector<std::string>{"init 2", "erase 1"}));
    EXPECT_EQ(shared_map().entries[9], 1023);
    Bytes d = pattern(kPage);
    EXPECT_TRUE(write(B(9), d));
    EXPECT_EQ(peek(B(1023), kPage), d);
    EXPECT_EQ(table_pairs(), (std::vector<Pair>{{9, 1023}}));
}

TEST_F(NandTest, AnotherProcessReadsThroughARelocationMadeHere) {
    add_fault("erase-fails", B(9));
    poke(B(9), pattern(16));
    init();
    EXPECT_EQ(FlashErase(B(9), kBlock), 1);
    Bytes d = pattern(16, 4);
    EXPECT_TRUE(write(B(9), d));
    EXPECT_EQ(user(dir, {"init", "read:120000:10"}),
              (std::vector<std::string>{"init 2", "read 1 " + hex_of(d)}));
}

TEST_F(NandTest, APowerOnRebuildsTheMapFromTheTable) {
    add_fault("erase-fails", B(9));
    poke(B(9), pattern(16));
    init();
    EXPECT_EQ(FlashErase(B(9), kBlock), 1);
    Bytes d = pattern(16, 4);
    EXPECT_TRUE(write(B(9), d));
    power_cycle();
    EXPECT_NE(shared_map().tag, NAND_MAP_TAG);  // the shared memory went with the power
    // The first process after the power-on builds it again, the next reuses it.
    EXPECT_EQ(user(dir, {"init", "read:120000:10"}),
              (std::vector<std::string>{"init 2", "read 1 " + hex_of(d)}));
    init();
    EXPECT_EQ(shared_map().entries[9], 1023);
    EXPECT_EQ(read(B(9), 16), d);
}

TEST_F(NandTest, AProcessWhoseOwnInitialisationFailedRefusesWorkOnAMapAnotherBuilt) {
    init();  // the map is built and tagged
    poke(B(3), pattern(16));
    // The other process cannot map the controller's registers.
    EXPECT_EQ(
        user(dir, {"fail:VirtualCopy:0x43100000", "init", "read:60000:4", "write:60000:4:0",
                   "erase:60000:20000"}),
        (std::vector<std::string>{"fail", "init 0", "read 0 A5A5A5A5", "write 0", "erase 0"}));
    EXPECT_EQ(peek(B(3), 16), pattern(16));
}

}  // namespace
