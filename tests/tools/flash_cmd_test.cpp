// tessaro flash: info, read, load, erase and dump on a module's NOR flash
// image and on its NAND devices (physical controller offsets, pages with
// their spare bytes), as a bench programmer would use them, and the
// one-line errors for bad values and ranges that change nothing.
#include <algorithm>
#include <fstream>

#include "ce.h"
#include "devices/bus.h"
#include "devices/nand_chip.h"
#include "flash/flash.h"
#include "flash/nand.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;
using tessaro_test::RunResult;

// Tests here go through the real command line: flash() runs the tessaro binary on the module
// directory, and the outcome is judged from its exit status and output, from the stored flash
// contents, or from the simulated bus that this process drives itself.
class FlashCmdTest : public tessaro_test::ModuleTest {
protected:
    // The program path, the subcommand and the module directory are put in front of the arguments,
    // so a test names just the action and its operands: {"info"} becomes tessaro flash DIR info.
    // The vector is taken by value because it is changed here.
    RunResult flash(std::vector<std::string> args) {
        args.insert(args.begin(), {bin("tessaro"), "flash", dir.string()});
        return run(args);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before the path is handed to a command that opens it. Binary mode keeps bytes such as 0x0A
    // as they are. A second call with the same name replaces the file.
    std::filesystem::path host_file(const std::string& name, const std::string& data) {
        std::filesystem::path p = dir / "log" / name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    std::string image(uint32_t offset, uint32_t n) {
        return tessaro_test::flash_bytes(dir, offset, n);
    }
};

// The block map follows from the size: 128 blocks of 0x40000 make 0x02000000 bytes. A block spans
// both chips, since each holds one 16-bit half of the 32-bit bus.
TEST_F(FlashCmdTest, InfoShowsDeviceGeometryAndLocks) {
    RunResult r = flash({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("two 28F128J3 (device id 0x0018, variant 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x02000000 (32 MB)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("128: 128 x 0x40000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("locked blocks\n  none\n"), std::string::npos) << r.out;

    // A block a program locked shows, for the chip that holds it.
    sim::devices::bus_write32(0x40000, 0x00600060);
    // Each half of the word is a command to one chip. 0x60 followed by 0x01 in the same block
    // locks it, and here both halves carry the pair, so both chips lock the block at 0x40000.
    sim::devices::bus_write32(0x40000, 0x00010001);
    sim::devices::bus_write32(0xC0000, 0x00600060);
    // The low chip gets the 0x01 that confirms the lock, while the high chip gets 0xFF and locks
    // nothing. Block 0xC0000 must therefore be listed for the low chip alone.
    sim::devices::bus_write32(0xC0000, 0x00FF0001);
    // Lock commands leave the chips answering with status instead of data. 0xFF in both halves
    // returns them to read array, so that the next run can identify the flash.
    sim::devices::bus_write32(0, 0x00FF00FF);
    r = flash({"info"});
    EXPECT_NE(
        r.out.find("  0x00040000-0x0007FFFF  both chips\n  0x000C0000-0x000FFFFF  low chip\n"),
        std::string::npos)
        << r.out;

    // This device has small blocks at the bottom: 4 x 0x10000 fill the first 0x40000 bytes and 127
    // x 0x40000 the rest, 131 blocks in the same 32 MB. Its locks are set at power-on, so a fresh
    // module lists the whole range as locked without any bus write.
    sim::ModuleSpec p30;
    p30.flash_id = 0x881B;
    recreate(p30);
    r = flash({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("131: 4 x 0x10000 at 0x00000000, 127 x 0x40000"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("volatile, all set at power-on"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  0x00000000-0x01FFFFFF  both chips"), std::string::npos) << r.out;
}

TEST_F(FlashCmdTest, InfoShowsEachChipsModeAndThatAPowerOnResetsIt) {
    RunResult r = flash({"info"});
    // The match runs on into the "image" row on purpose: with both chips in read array nothing may
    // stand between them, so the power-on hint must be absent.
    EXPECT_NE(r.out.find("low chip     read array\nhigh chip    read array\nimage"),
              std::string::npos)
        << r.out;
    // A run ended in the middle of its commands leaves the chips there: the
    // next run cannot find the flash until a power-on.
    sim::devices::bus_write32(0, 0x00900040);  // low: program setup; high: read identifier
    // The command runs in its own process, yet it sees the modes set by the bus write above. The
    // state of the chips thus outlives a single process, and info has to report it without first
    // resetting it.
    r = flash({"info"});
    EXPECT_NE(r.out.find("low chip     read status, waiting for the program data cycle\n"
                         "high chip    read identifier\n"
                         "             (a power-on, tessaro boot, resets the chips)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("faults       none"), std::string::npos) << r.out;
    // The low chip still waits for a data cycle, so it takes its half, 0x00FF, as the word to
    // program and not as a command. The pending program is completed, not cancelled.
    sim::devices::bus_write32(0, 0x00FF00FF);  // a program cycle for low, read array for high
}

TEST_F(FlashCmdTest, LoadWritesBytesAsTheyAreAndReadShowsThem) {
    // The length is given because the literal holds null bytes: without it the string would stop
    // after the 7 letters, not after 12 bytes.
    const std::string data("Tessaro\0\1\2\xfe\0", 12);
    // Zeros go in first because programming real NOR cells can only clear bits. If the second load
    // combined its data with the old contents, the result would stay zero. That load also gives
    // the same offset in decimal, 262146 being 0x40002, so both notations are covered.
    EXPECT_EQ(flash({"load", "0x40002", host_file("a.bin", std::string(12, '\0')).string()}).status,
              0);
    // No AND-programming: a bench programmer writes what it is given.
    RunResult r = flash({"load", "262146", host_file("b.bin", data).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image(0x40002, data.size()), data);
    // The data starts in the middle of a 32-bit word, and the two bytes before it must stay
    // erased. The word at 0x40000 then holds ff ff 54 65, which a little-endian read returns as
    // 0x6554FFFF.
    EXPECT_EQ(image(0x40000, 2), "\xff\xff");
    // The chips read it at once.
    EXPECT_EQ(sim::devices::bus_read32(0x40000), 0x6554FFFFu);

    // The range is 26 bytes, 0x3FFF8 up to 0x40012. Lines count from the requested offset and are
    // not aligned to 16, so the first has eight bytes of the block before, two erased ones at
    // 0x40000 and then "Tessar". Bytes that do not print appear as dots.
    r = flash({"read", "0x3FFF8", "0x1A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0003fff8  ff ff ff ff ff ff ff ff  ff ff 54 65 73 73 61 72  |..........Tessar|\n"
              "00040008  6f 00 01 02 fe 00 ff ff  ff ff                    |o.........|\n"
              "00040012\n");
    // With -o the bytes go to the file raw, nulls included, so the file must equal what was
    // loaded.
    std::filesystem::path out = dir / "log" / "out.bin";
    r = flash({"read", "0x40002", std::to_string(data.size()), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim::read_file(out), data);
}

// As hexdump -C draws it: a run of lines equal to the one before is one
// "*", a line that differs ends the run, a short last line is never
// folded, and the offset after the last byte ends the dump.
TEST_F(FlashCmdTest, ReadFoldsRepeatedLinesAsHexdumpDoes) {
    // Sixteen equal bytes fill exactly one dump line. The load is A A A B A and five more, 5 * 16
    // + 5 = 85 bytes: the lines at 0x40010 and 0x40020 fold into the star, B ends the run, the
    // next A line prints in full because it follows B, and the five-byte tail prints although it
    // matches the start of that line.
    std::string a(16, 'A'), b(16, 'B');
    ASSERT_EQ(
        flash({"load", "0x40000", host_file("p", a + a + a + b + a + a.substr(0, 5)).string()})
            .status,
        0);
    RunResult r = flash({"read", "0x40000", "85"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "00040000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
              "*\n"
              "00040030  42 42 42 42 42 42 42 42  42 42 42 42 42 42 42 42  |BBBBBBBBBBBBBBBB|\n"
              "00040040  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
              "00040050  41 41 41 41 41                                    |AAAAA|\n"
              "00040055\n");
    // An empty range is not an error and prints nothing, not even the closing offset.
    EXPECT_EQ(flash({"read", "0x40000", "0"}).out, "");
}

TEST_F(FlashCmdTest, EraseSetsWholeBlocksToOnes) {
    // The zeros reach from 0x3FFFC to 0x80004: the last 4 bytes of block 0, the whole of block 1
    // and the first 4 bytes of block 2. After block 1 is erased, the zeros left on both sides show
    // that the erase kept to its block.
    flash({"load", "0x3FFFC", host_file("z.bin", std::string(0x40008, '\0')).string()});
    RunResult r = flash({"erase", "0x40000", "0x40000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image(0x3FFFC, 4), std::string(4, '\0'));
    EXPECT_EQ(image(0x40000, 8), std::string(8, '\xff'));
    EXPECT_EQ(image(0x7FFFC, 4), std::string(4, '\xff'));
    EXPECT_EQ(image(0x80000, 4), std::string(4, '\0'));
    // Up to the end of the flash.
    EXPECT_EQ(flash({"erase", "0x1FC0000", "0x40000"}).status, 0);
}

// Both ends of the flash get known contents first, since the refused commands aim there. A partial
// write before an error would then show in the final comparisons.
TEST_F(FlashCmdTest, BadValuesAndRangesChangeNothing) {
    flash({"load", "0", host_file("z.bin", std::string(16, '\0')).string()});
    std::string at_end = host_file("end.bin", "12345678").string();
    EXPECT_EQ(flash({"load", "0x1FFFFF8", at_end}).status, 0);  // ends exactly at the end
    // Status 1 stands for a bad value or range and 2 for a wrong form of the command. The message
    // is matched as a part of the error text, not as the whole of it.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Several cases miss by the least amount: 0x1FFFFFC + 5 and 0x1FFFFF9 + 8 both end at
    // 0x2000001, one byte too far. 0x100000000 does not fit 32 bits. An erase at 0x10 of 0x40000
    // bytes ends at 0x40010, inside the second block, so the message names both blocks,
    // 0x00000000+0x00080000.
    const Case cases[] = {
        {{"read", "0x", "4"}, 1, "bad offset \"0x\""},
        {{"read", "-1", "4"}, 1, "bad offset \"-1\""},
        {{"read", "0", "12abc"}, 1, "bad length \"12abc\""},
        {{"read", "0x100000000", "4"}, 1, "bad offset"},
        {{"read", "0x1FFFFFC", "5"}, 1, "outside the flash (0x02000000 bytes)"},
        {{"read", "0xFFFFFFFF", "0xFFFFFFFF"}, 1, "outside the flash"},
        {{"load", "0x1FFFFF9", at_end}, 1, "outside the flash"},
        {{"load", "0", (dir / "missing.bin").string()}, 1, "no such host file"},
        {{"erase", "0", "0x2040000"}, 1, "outside the flash"},
        {{"erase", "0x10", "0x40000"},
         1,
         "not whole blocks; the blocks it touches are 0x00000000+0x00080000"},
        {{"erase", "0", "0x3FFFC"}, 1, "not whole blocks"},
        {{"read", "0"}, 2, "usage: tessaro flash DIR read OFFSET LENGTH"},
        {{"load", "0", at_end, "-o", "x"}, 2, "usage"},
        {{"info", "0"}, 2, "usage"},
        {{"program", "0", "4"}, 2, "unknown flash action \"program\""},
    };
    for (const Case& c : cases) {
        // The joined arguments go into the trace, so that a failed check inside the loop tells
        // which case it belongs to.
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = flash(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can match at the very start and nowhere else, which
        // makes this a test for the prefix.
        EXPECT_EQ(r.err.rfind("tessaro: ", 0), 0u) << r.err;
        // Exactly one newline means the error is a single line, with no usage text or second
        // message after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(image(0, 16), std::string(16, '\0'));
    EXPECT_EQ(image(0x1FFFFF8, 8), "12345678");
    // The size is checked as well because a write past the end would make the image file longer
    // without touching the bytes compared above.
    EXPECT_EQ(std::filesystem::file_size(dir / "flash.img"), 0x2000000u);
}

TEST_F(FlashCmdTest, DumpWritesTheImageOrARangeToAFile) {
    flash({"load", "0x40000", host_file("a.bin", "Tessaro!").string()});
    std::filesystem::path out = dir / "log" / "dump.bin";
    RunResult r = flash({"dump", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim::read_file(out), sim::read_file(dir / "flash.img"));
    // NOR accepts --physical too, and the offset then reaches the same bytes that the load without
    // it wrote.
    ASSERT_EQ(flash({"dump", out.string(), "0x40000", "8", "--physical"}).status, 0);
    EXPECT_EQ(sim::read_file(out), "Tessaro!");
}

// ---------------------------------------------------------------------------
// NAND modules
// ---------------------------------------------------------------------------

TEST_F(FlashCmdTest, WritesRefuseWhileAProgramHoldsTheFlashLock) {
    // This process stands for an update in progress: it holds "OnModuleFlash".
    HANDLE lock = CreateMutexW(nullptr, TRUE, u"OnModuleFlash");
    // TRUE asks for ownership at creation, and the name lets the other processes find the mutex. A
    // non-null handle alone does not prove ownership, since an existing mutex also yields one; the
    // successful ReleaseMutex further down does, because a thread that is not the owner cannot
    // release it.
    ASSERT_NE(lock, nullptr);
    std::string bytes(16, 'U');
    std::filesystem::path data = host_file("lock.bin", bytes);
    // Full command lines are kept here, not arguments for flash(), because the third write goes
    // through another subcommand, tester pack. In this form the action is args[3] in all three,
    // which the traces rely on.
    std::vector<std::string> writes[] = {
        {bin("tessaro"), "flash", dir.string(), "load", "0x80000", data.string()},
        {bin("tessaro"), "flash", dir.string(), "erase", "0x80000", "0x40000"},
        {bin("tessaro"), "tester", dir.string(), "pack", data.string() + "=\\t.exe"},
    };
    // The copy is 20 MB long, enough to include the blocks at 0x80000 and also the block at
    // 0x013C0000, where a pack that goes through leaves its "TEST" mark.
    std::string before = image(0, 0x01400000);
    for (auto& args : writes) {
        SCOPED_TRACE(args[1] + " " + args[3]);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the flash is in use: a program of the module holds "
                             "\"OnModuleFlash\" (host process "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    }
    // The strings are compared to a bool because EXPECT_EQ would print both 20 MB values on a
    // mismatch.
    EXPECT_TRUE(image(0, 0x01400000) == before) << "a refused write changed the flash";
    // Reading goes on beside the update.
    EXPECT_EQ(flash({"read", "0", "4"}).status, 0);
    // --force writes anyway, as a programmer on the bench would.
    for (auto args : writes) {
        SCOPED_TRACE(args[1] + " " + args[3]);
        // Index 2 puts the option between the subcommand and the directory. This moves the action
        // to args[4], so the trace text has to be built before it. The loop works on copies,
        // leaving the list itself unchanged.
        args.insert(args.begin() + 2, "--force");
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // This is 0x013C0000, the last block below 0x01400000. It lies inside the range compared
    // earlier, so a refused pack that had written here would have been noticed.
    EXPECT_EQ(image(0x01400000 - 0x40000, 4), "TEST");
    // Once the lock is released the writes go ahead.
    ASSERT_TRUE(ReleaseMutex(lock));
    // The forced erase ran after the forced load and blanked 0x80000 again. The bytes found there
    // now can only come from this load, which has no --force.
    RunResult r = flash({"load", "0x80000", data.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image(0x80000, 16), bytes);
    CloseHandle(lock);
}

// Adds a module with NAND flash and a way to look at the cells of a single die. A test must call
// use() before cells(), because the array is opened with the configuration that use() stores.
class NandFlashCmdTest : public FlashCmdTest {
protected:
    // Replaces the module by one with the given NAND identifier. The configuration is read again
    // each time, since page size, block size and number of dies change with the part, and a stale
    // one would make cells() look in the wrong place.
    void use(uint32_t id) {
        sim::ModuleSpec nand;
        nand.main_id = sim::parse_cpu("pxa320");
        nand.flash_kind = "nand";
        nand.flash_id = id;
        recreate(nand);
        cfg_ = sim::devices::nand_config_of(mod().profile());
    }
    // A die page's register bytes from the contents file.
    std::string cells(uint32_t die, uint32_t page, uint32_t col, uint32_t n) {
        // Columns count through the data into the spare bytes: on a 2048 + 64 page, column 2048 is
        // the first spare byte. Die 1 is the chip on chip select 1, or the high byte lane when two
        // chips form a pair.
        sim::devices::NandArray a(dir, *cfg_);
        std::string out(n, '\0');
        a.read(die, page, col, reinterpret_cast<uint8_t*>(out.data()), n);
        return out;
    }
    // Null until use() has run, and replaced whenever it runs again.
    std::unique_ptr<sim::devices::NandConfig> cfg_;
};

TEST_F(NandFlashCmdTest, InfoShowsEachPartsDeviceGeometryAndTimings) {
    struct Case {
        uint32_t id;
        std::vector<const char*> lines;
    };
    // The identifier is the first two read ID bytes taken as a little-endian number, so 0x75EC
    // shows as EC 75. The sizes can be checked from the geometry: 2048 blocks of 0x8000 give
    // 0x04000000, where each page of the pair joins two of 512 + 16 into 1024 + 32. For 0xDCAD the
    // 8192 blocks are split evenly, so chip select 1 begins at 4096 * 0x20000 = 0x20000000.
    const Case cases[] = {
        {0x75EC,
         {"K9F5608U0D (identifier 0x75EC, read ID EC 75 A5 BD)",
          "chips        two, side by side as a pair on the 16-bit bus", "bus width    16 bits",
          "0x04000000 (64 MB): 2048 blocks of 0x08000, 32 pages of 1024 + 32",
          "tR 15000 ns, tPROG 200 us, tBERS 2000 us", "clock 104 MHz",
          "1 of its data area, 2 of its spare"}},
        {0x76EC,
         {"K9F1208U0C (identifier 0x76EC, read ID EC 76 5A 3F 74)", "(128 MB): 4096 blocks"}},
        {0xD3EC,
         {"K9K8G08U0A (identifier 0xD3EC, read ID EC D3 51 95 58)",
          "chips        one, on chip select 0", "bus width    8 bits",
          "0x40000000 (1024 MB): 8192 blocks of 0x20000, 64 pages of 2048 + 64",
          "tR 20000 ns, tPROG 200 us, tBERS 1500 us", "4 of its data area, 4 of its spare",
          "endurance    100000 erase cycles per block", "bad blocks   0\n", "faults       none"}},
        {0xF1EC,
         {"K9F1G08U0B (identifier 0xF1EC", "(128 MB): 1024 blocks", "clock 156 MHz",
          "tR 25000 ns"}},
        {0xDCAD,
         {"HY27UF084G2B (identifier 0xDCAD, read ID AD DC 10 95 54)",
          "chips        two, on chip select 0 and on chip select 1 (from 0x20000000)",
          "(1024 MB): 8192 blocks of 0x20000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        use(c.id);
        RunResult r = flash({"info"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Faults and bad blocks of the profile.
    mod().update_profile([](sim::Profile& p) {
        // The module changed here is the last one of the loop, 0xDCAD, with blocks of 0x20000.
        // Entries whose model is not the NAND controller, or is not a string at all, compare
        // unequal and are passed over.
        for (auto& d : *p.table()["device"].as_array()) {
            toml::table& t = *d.as_table();
            if (t["model"].value<std::string>() != "pxa3xx-dfc") continue;
            // Given out of order on purpose: info lists them sorted, with offsets 3 * 0x20000 =
            // 0x60000 and 17 * 0x20000 = 0x220000.
            t.insert_or_assign("bad-blocks", toml::array{17, 3});
            toml::table f;
            f.insert_or_assign("kind", "erase-fails");
            // A fault names its block by a byte offset, which need not be the start of the block:
            // 0x120005 is reported as 0x00120000.
            f.insert_or_assign("block", 0x20000 * 9 + 5);
            f.insert_or_assign("cycle", 4);
            t.insert_or_assign("fault", toml::array{f});
        }
    });
    RunResult r = flash({"info"});
    EXPECT_NE(r.out.find("bad blocks   2: 3 (0x00060000), 17 (0x00220000)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("faults       erase-fails at 0x00120000 from cycle 4;"), std::string::npos)
        << r.out;
}

std::string hx(uint32_t v) {
    // The longest result is 0x and eight digits with the closing null, 11 bytes, so the buffer
    // cannot overflow.
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Without --physical the offsets are logical ones. On a block that is not relocated they equal the
// physical offsets, so reading with the option shows where a logical load really put its bytes.
TEST_F(NandFlashCmdTest, LogicalOffsetsGoThroughTheFlashLibrary) {
    for (uint32_t id : {0xD3ECu, 0x75ECu}) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        use(id);
        const uint32_t bs = cfg_->block_size();
        // Sixteen bytes into block 8, which is 0x100010 on the first part and 0x40010 on the pair.
        // Starting inside a page checks that a load need not begin at a page boundary.
        const std::string at = hx(8 * bs + 0x10);
        ASSERT_EQ(flash({"load", at, host_file("w", "LOGICAL!").string()}).status, 0);
        // The block is not relocated: the bytes are at the same physical offset.
        RunResult r = flash({"read", at, "8", "--physical"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("|LOGICAL!|"), std::string::npos) << r.out;
        r = flash({"read", at, "8"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("4c 4f 47 49 43 41 4c 21"), std::string::npos) << r.out;
        std::filesystem::path out = dir / "log" / "d.bin";
        ASSERT_EQ(flash({"dump", out.string(), at, "8"}).status, 0);
        std::ifstream in(out, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "LOGICAL!");
        // Over programmed cells a load is refused and changes nothing.
        r = flash({"load", at, host_file("x", "12345678").string()});
        // Here the load differs from the one on NOR, which simply replaces old contents: a logical
        // NAND load does not erase by itself, so programmed cells make it fail and the old text
        // must still read back.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is not erased: erase its blocks first"), std::string::npos) << r.err;
        EXPECT_NE(flash({"read", at, "8"}).out.find("|LOGICAL!|"), std::string::npos);
        // An erase through the library leaves the block blank.
        r = flash({"erase", hx(8 * bs), hx(bs)});
        ASSERT_EQ(r.status, 0) << r.err;
        r = flash({"read", at, "8", "--physical"});
        EXPECT_NE(r.out.find("ff ff ff ff ff ff ff ff"), std::string::npos) << r.out;
    }
}

TEST_F(NandFlashCmdTest, BadListsFactoryMarkedFailingAndWornOutBlocksWithTheirErases) {
    // A fresh module has no bad blocks, and the empty list still prints its count line.
    use(0xD3EC);
    RunResult r = flash({"bad"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 of 8192 blocks\n");
    mod().update_profile([](sim::Profile& p) {
        for (auto& d : *p.table()["device"].as_array()) {
            toml::table& t = *d.as_table();
            if (t["model"].value<std::string>() != "pxa3xx-dfc") continue;
            t.insert_or_assign("bad-blocks", toml::array{17, 3});
            // One fault of each kind: the program fault has no cycle, so its row shows none, while
            // the erase fault prints its "from cycle 4". All three blocks are byte offsets,
            // 0x20000 times the block number.
            toml::table fails, later, wears;
            fails.insert_or_assign("kind", "program-fails");
            fails.insert_or_assign("block", 0x20000 * 9);
            later.insert_or_assign("kind", "erase-fails");
            later.insert_or_assign("block", 0x20000 * 10);
            later.insert_or_assign("cycle", 4);
            wears.insert_or_assign("kind", "wears-out");
            wears.insert_or_assign("block", 0x20000 * 12);
            wears.insert_or_assign("endurance", 2);
            t.insert_or_assign("fault", toml::array{fails, later, wears});
        }
    });
    // Two erases through the flash library wear block 12 out.
    for (int i = 0; i < 2; ++i) {
        // The library leaves a blank block alone: give it something to erase.
        ASSERT_EQ(flash({"load", "0x180000", host_file("w", "WEAR").string()}).status, 0);
        // Offset 0x180000 is block 12. Both erases must succeed: with an endurance of 2 the second
        // one is still allowed, and it is the count reaching 2 that makes the list call the block
        // worn out.
        r = flash({"erase", "0x180000", "0x20000"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    r = flash({"bad"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Rows are ordered by block number whatever the cause. The other four blocks show no erases
    // because the loads and erases above stayed within block 12.
    EXPECT_EQ(r.out,
              "block     3  0x00060000  erases 0 factory-marked\n"
              "block     9  0x00120000  erases 0 program-fails\n"
              "block    10  0x00140000  erases 0 erase-fails from cycle 4\n"
              "block    12  0x00180000  erases 2 worn out (endurance 2)\n"
              "block    17  0x00220000  erases 0 factory-marked\n"
              "5 of 8192 blocks\n");
    // A default module has NOR flash, for which there is no such list, so the action is refused
    // with status 1 and not as a usage error.
    recreate(sim::ModuleSpec{});
    r = flash({"bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad: the module's flash is NOR"), std::string::npos) << r.err;
}

TEST_F(NandFlashCmdTest, TableShowsThePairsTheSparesAndWhereTheSharedMapDiffers) {
    // This process lets go of the module before init replaces it in the same directory, and
    // attaches again afterwards, so that FlashInit below sees the new one.
    sim::detach_module();
    RunResult r = tessaro_test::tessaro({"init", dir.string(), "--force", "--cpu", "pxa320",
                                         "--flash", "nand:0xD3EC", "--bad-blocks", "3,17"});
    ASSERT_EQ(r.status, 0) << r.err;
    sim::attach_module(dir);
    r = flash({"table"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The table sits in the last page of block 0, 0x20000 - 0x800 = 0x1F800. Spares are handed out
    // from the top down: block 3 goes to 8191 and block 17 to 8190. Blocks 8029 to 8191 are 163
    // spares, so two used leave 161, and two pairs leave 509 of the 511 slots.
    EXPECT_EQ(r.out,
              "table page   0x0001F800 (2048 bytes) in block 0\n"
              "magic        0x524E\n"
              "pairs        2 relocated, 0 void, 509 of 511 slots free\n"
              "spares       blocks 8029-8191: 2 used, 161 left\n"
              "    0      3 ->  8191  (0x00060000 -> 0x3FFE0000)\n"
              "    1     17 ->  8190  (0x00220000 -> 0x3FFC0000)\n"
              "block map    not held by any program\n");
    // A program that holds the map built from the table: they agree.
    FlashResetForTest();
    // From here on this process is the program that holds the shared block map, which the command,
    // running separately, finds and compares with the table on flash.
    ASSERT_EQ(FlashInit(), FLASH_KIND_NAND);
    r = flash({"table"});
    EXPECT_NE(r.out.find("block map    held by a program: matches the table\n"), std::string::npos)
        << r.out;
    // A map entry changed behind the table's back shows.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, NAND_MAP_BYTES,
                                  NAND_MAP_NAME);
    // Creating a mapping under a name that exists opens that same mapping, so this view changes
    // the very map that FlashInit set up.
    auto* view = static_cast<uint32_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // The 16-bit entries start after a leading 32-bit word and are indexed by block number. Block
    // 5 has no pair in the table and so should map to itself; 8000 makes it the one entry that
    // differs.
    reinterpret_cast<uint16_t*>(view + 1)[5] = 8000;
    r = flash({"table"});
    EXPECT_NE(r.out.find("block map    held by a program: 1 entry differs from the table\n"
                         "  block     5: map  8000, table     5\n"),
              std::string::npos)
        << r.out;
    // The entry gets its right value back before the view is closed, so the altered mapping does
    // not stay in the shared map.
    reinterpret_cast<uint16_t*>(view + 1)[5] = 5;
    UnmapViewOfFile(view);
    CloseHandle(h);
    FlashResetForTest();
}

TEST_F(NandFlashCmdTest, PhysicalOffsetsAreControllerOffsets) {
    use(0xDCAD);
    // A NAND module keeps its contents in nand.img, and no NOR image may be left in the directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "flash.img"));
    // This is the last page of block 0 on chip select 0, where the relocation table begins with
    // its magic 0x524E, stored low byte first as 4e 52.
    RunResult r = flash({"read", "0x1F800", "4", "--physical"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0001f800  4e 52 ff ff                                       |NR..|\n0001f804\n");
    // Chip select 1 from 0x20000000 on.
    ASSERT_EQ(flash({"load", "0x20000010", host_file("cs1", "CS1!").string(), "--physical"}).status,
              0);
    // Offset 0x20000010 less the start of chip select 1 is column 0x10 of page 0 on die 1. The
    // same place on die 0 must stay blank, or the chip select was ignored.
    EXPECT_EQ(cells(1, 0, 0x10, 4), "CS1!");
    EXPECT_EQ(cells(0, 0, 0x10, 4), std::string(4, '\xff'));
}

TEST_F(NandFlashCmdTest, LoadReadAndDumpMoveDataAloneOrWholePagesWithTheirSpare) {
    use(0xD3EC);
    // Data alone, at any offset: the spare bytes stay as they were.
    ASSERT_EQ(flash({"load", "0x207FE", host_file("a", "ABCD").string(), "--physical"}).status, 0);
    // Offset 0x207FE is 0x7FE bytes into block 1, so it is column 2046 of page 64. Two of the four
    // bytes fit there and the rest go to the start of page 65, skipping the spare area in between.
    EXPECT_EQ(cells(0, 64, 2046, 2), "AB");
    EXPECT_EQ(cells(0, 64, 2048, 64), std::string(64, '\xff'));
    EXPECT_EQ(cells(0, 65, 0, 2), "CD");
    RunResult r = flash({"read", "0x207FC", "8", "--physical"});
    EXPECT_EQ(r.out,
              "000207fc  ff ff 41 42 43 44 ff ff                           |..ABCD..|\n000"
              "20804\n");
    // Whole pages in the raw layout: 2048 data bytes, then 64 spare bytes.
    std::string raw;
    // Different letters and digits for the two pages make a swapped page, or spare bytes stored as
    // data, show up in the comparisons.
    for (int page = 0; page < 2; ++page) {
        raw += std::string(2048, static_cast<char>('a' + page));
        raw += std::string(64, static_cast<char>('0' + page));
    }
    ASSERT_EQ(
        flash({"load", "0x40000", host_file("raw", raw).string(), "--physical", "--oob"}).status,
        0);
    // With 64 pages in a block, offset 0x40000 is block 2 and so page 128.
    EXPECT_EQ(cells(0, 128, 2048, 64), std::string(64, '0'));
    EXPECT_EQ(cells(0, 129, 0, 2048), std::string(2048, 'b'));
    std::filesystem::path out = dir / "log" / "out.bin";
    ASSERT_EQ(
        flash({"read", "0x40000", "0x1000", "--physical", "--oob", "-o", out.string()}).status, 0);
    // The length counts data bytes alone even with --oob: 0x1000 is two pages, and the file gets 2
    // * 2112 = 4224 bytes.
    EXPECT_EQ(sim::read_file(out), raw);
    ASSERT_EQ(flash({"dump", out.string(), "0x40000", "0x1000", "--physical", "--oob"}).status, 0);
    EXPECT_EQ(sim::read_file(out), raw);
    ASSERT_EQ(flash({"dump", out.string(), "0x40000", "0x1000", "--physical"}).status, 0);
    EXPECT_EQ(sim::read_file(out), std::string(2048, 'a') + std::string(2048, 'b'));
    // The hex dump shows each page's spare bytes after its data, repeated
    // lines folded.
    r = flash({"read", "0x40000", "0x800", "--physical", "--oob"});
    EXPECT_EQ(r.out,
              "00040000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
              "*\n"
              "00040800\n"
              "oob+0000  30 30 30 30 30 30 30 30  30 30 30 30 30 30 30 30  |0000000000000000|\n"
              "*\n"
              "oob+0040\n");
    // A whole small device, dumped raw.
    use(0xF1EC);
    ASSERT_EQ(flash({"dump", out.string(), "--physical", "--oob"}).status, 0);
    // With no range the whole device is written: 1024 blocks of 64 pages, each 2048 + 64 = 2112
    // bytes.
    EXPECT_EQ(std::filesystem::file_size(out), 1024ull * 64 * 2112);
    std::ifstream dumped(out, std::ios::binary);
    // Offsets in a raw dump count 2112 bytes a page, so page 63, the last of block 0 and home of
    // the relocation table, begins at 63 * 2112 and not at 0x1F800.
    dumped.seekg(63 * 2112);
    std::string table(4, '\0');
    dumped.read(table.data(), 4);
    EXPECT_EQ(table, "NR\xff\xff");
}

TEST_F(NandFlashCmdTest, APairsBlockZeroIsInEightBitFormAndTheRestInterleaved) {
    use(0x75EC);
    ASSERT_EQ(flash({"load", "0", host_file("lo", "low!").string(), "--physical"}).status, 0);
    // Block 0's second half is where an 8-bit transfer puts it: the low lane
    // of die block 1, the cells that block 1's even bytes use.
    ASSERT_EQ(flash({"load", "0x4000", host_file("hi", "high").string(), "--physical"}).status, 0);
    // In 8-bit form a die block holds 32 * 512 = 0x4000 bytes, so offset 0x4000 is page 32 of die
    // 0. Die 1 must not be touched by it.
    EXPECT_EQ(cells(0, 32, 0, 4), "high");
    EXPECT_EQ(cells(1, 0, 0, 4), "\xff\xff\xff\xff");
    // From 0x8000 on the bytes alternate between the chips: L and O go to die 0, h and i to die 1.
    // The low lane lands on the cells that already hold "high" and replaces its first two letters,
    // so a physical load overwrites without an erase.
    ASSERT_EQ(flash({"load", "0x8000", host_file("b1", "LhOi").string(), "--physical"}).status, 0);
    EXPECT_EQ(cells(0, 0, 0, 4), "low!");
    EXPECT_EQ(cells(0, 32, 0, 2), "LO");
    EXPECT_EQ(cells(1, 32, 0, 2), "hi");
    // Raw pages: 512 + 16 in block 0, 1024 + 32 after it.
    std::filesystem::path out = dir / "log" / "out.bin";
    // The range holds pages of two sizes: the last 0x200 bytes of block 0, then two pages of
    // 0x400, together 0xA00. In the file the first record ends at 528, and there the two lanes
    // must come out merged again as "LhOi".
    ASSERT_EQ(flash({"dump", out.string(), "0x7E00", "0xA00", "--physical", "--oob"}).status, 0);
    EXPECT_EQ(std::filesystem::file_size(out), 528u + 1056u + 1056u);
    EXPECT_EQ(sim::read_file(out).substr(528, 4), "LhOi");
    // The relocation table in the last page of block 0, 8-bit form.
    EXPECT_EQ(cells(0, 31, 0, 2), "NR");
}

TEST_F(NandFlashCmdTest, EraseSetsWholeBlocksToOnesAndGivesTheSpaceBack) {
    use(0xD3EC);
    // The zeros fill blocks 3 and 4. Erasing block 3 must clear its spare bytes too, and leave
    // block 4 as it was.
    ASSERT_EQ(flash({"load", "0x60000", host_file("z", std::string(0x40000, '\0')).string(),
                     "--physical"})
                  .status,
              0);
    uint64_t before = tessaro_test::file_disk_bytes(dir / "nand.img");
    ASSERT_EQ(flash({"erase", "0x60000", "0x20000", "--physical"}).status, 0);
    EXPECT_EQ(cells(0, 3 * 64, 0, 2112), std::string(2112, '\xff'));
    EXPECT_EQ(cells(0, 4 * 64, 0, 4), std::string(4, '\0'));
    uint64_t after = tessaro_test::file_disk_bytes(dir / "nand.img");
    if (tessaro_test::kHostKeepsHoles) {
        // The erase must give back nearly the whole block: at least about 0x20000 - 0x2000 bytes,
        // the margin leaving room for what the host file system uses itself. Hosts that do not
        // keep holes in files cannot show this.
        EXPECT_LT(after + 0x20000, before + 0x2000);
    }
    // A pair's block erases both devices.
    use(0x76EC);
    flash({"load", "0x8000", host_file("p", "pair").string(), "--physical"});
    ASSERT_EQ(flash({"erase", "0x8000", "0x8000", "--physical"}).status, 0);
    // Block 1 of the pair is page 32 on both dies, and the loaded text was spread over the two, so
    // both have to read as ones.
    EXPECT_EQ(cells(0, 32, 0, 2) + cells(1, 32, 0, 2), std::string(4, '\xff'));
}

TEST_F(NandFlashCmdTest, BadValuesAndRangesChangeNothing) {
    use(0xD3EC);
    std::string four = host_file("four", "1234").string();
    // One full raw page of 2112 bytes and 100 bytes of a second, which is too short to be a page.
    std::string ragged = host_file("ragged", std::string(2112 + 100, 'x')).string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // The ragged file at 0x800 fills that page, so the leftover 100 bytes are reported for the
    // next one, 0x1000. At 0x3FFFF800, the last page of the device, the same file is refused for
    // running past the end instead. The logical erase at 0x100800 ends at 0x120800 and so touches
    // two blocks, 0x00100000+0x00040000.
    const Case cases[] = {
        {{"load", "0x100002", four}, 1, "offset 0x00100002 is not word-aligned"},
        {{"load", "0x3FFFFFFC", host_file("eight", "12345678").string()},
         1,
         "outside the logical flash"},
        {{"erase", "0x100800", "0x20000"},
         1,
         "not whole blocks; the blocks it touches are 0x00100000+0x00040000"},
        {{"read", "0x40000000", "4"}, 1, "outside the logical flash"},
        {{"dump", "x.bin", "0", "0x40000004"}, 1, "outside the logical flash"},
        {{"read", "0x100000", "0x800", "--oob"}, 1, "--oob: spare bytes belong to physical pages"},
        {{"read", "0x3FFFFFFE", "4", "--physical"}, 1, "outside the flash (0x40000000 bytes)"},
        {{"load", "0x3FFFFFFE", four, "--physical"}, 1, "outside the flash"},
        {{"read", "0x10", "0x800", "--physical", "--oob"},
         1,
         "--oob: range 0x00000010+0x00000800 is not whole pages (the page at 0x00000010 starts at "
         "0x00000000"},
        {{"read", "0", "0x10", "--physical", "--oob"}, 1, "not whole pages"},
        {{"load", "0x800", ragged, "--physical", "--oob"},
         1,
         "is not whole pages with their spare bytes (100 bytes left for a page of 2048 + 64 at "
         "0x00001000)"},
        {{"load", "0x3FFFF800", ragged, "--physical", "--oob"}, 1, "run past the end of the flash"},
        {{"erase", "0x800", "0x20000", "--physical"},
         1,
         "not whole blocks; the blocks it touches are 0x00000000+0x00040000"},
        {{"erase", "0", "0x20000", "--physical", "--oob"}, 1, "erase takes whole blocks"},
        {{"read", "zz", "4", "--physical"}, 1, "bad offset \"zz\""},
        {{"dump"}, 2, "usage: tessaro flash DIR dump FILE [OFFSET LENGTH]"},
        {{"dump", "a", "0"}, 2, "usage"},
        {{"wipe", "0"},
         2,
         "unknown flash action \"wipe\": expected info, map, bad, table, read, load, erase, "
         "dump, crc32 or verify"},
        {{"bad", "1"}, 2, "usage: tessaro flash DIR bad"},
        {{"table", "--physical"}, 2, "usage: tessaro flash DIR table"},
    };
    // Taken after the case list is built, because host_file writes under the same directory, and
    // one of the cases creates its file while the list is being filled.
    auto before = tessaro_test::snapshot(dir);
    for (const Case& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = flash(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(tessaro_test::snapshot(dir), before);
    // NOR has no spare area.
    recreate(sim::ModuleSpec{});
    // Offset and length are valid here, so the refusal comes from --oob alone.
    RunResult r = flash({"read", "0", "4", "--oob"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--oob: NOR flash has no spare area"), std::string::npos) << r.err;
}

}  // namespace
