// Flashwright's flash region map and overwrite warning: the map built in
// the test process over the module's NOR flash (exact starts, used bytes
// and lengths), and the warning end to end through the real program with a
// UI script, on modules laid out for each case.
#include "flashwright/region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host_file.h"
#include "core/runtime.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "fw_fixture.h"
#include "os/registry.h"

using fw_test::bin_image;
using fw_test::Bytes;
using fw_test::FwRun;
using fw_test::pattern;

namespace {

const FlashRegion kInitial[REGION_COUNT] = {RegionTable[0], RegionTable[1], RegionTable[2],
                                            RegionTable[3], RegionTable[4]};

Bytes words(const std::vector<uint32_t>& ws) {
    Bytes b;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
}

class RegionTest : public fw_test::FlashwrightTest {
protected:
    void SetUp() override {
        FlashwrightTest::SetUp();
        for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i] = kInitial[i];
        prepare_image();
    }
    void TearDown() override {
        for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i] = kInitial[i];
        FlashwrightTest::TearDown();
    }

    // A ROM image of `size` bytes at a flash offset: the "ECEC" pointer at
    // 0x40 and the ROM header 0x1000 on, whose physfirst matches it.
    void rom_image(uint32_t offset, uint32_t size, uint32_t physfirst = 0x80001000) {
        const uint32_t header = 0x1000;
        poke(offset, words({0xEA0003FE}));  // a branch over the header, as a boot image has
        poke(offset + 0x40, words({0x43454345, physfirst + header, header}));
        Bytes romhdr = words({0, 0, physfirst, physfirst + size - 4, 3});
        romhdr.resize(84, 0);
        poke(offset + header, romhdr);
    }
    void comp_image(uint32_t offset, uint32_t size) {
        poke(offset, words({0x504D4F43, 0, size, 0, 0}));
    }
    // A configuration block at `base` whose first erased word is at byte
    // `used` (its words before are the block's data).
    Bytes config_block(uint32_t base, uint32_t used) {
        Bytes b = pattern(used, 0x31);
        for (size_t i = 0; i + 3 < b.size(); i += 4)
            if (b[i] == 0xFF && b[i + 1] == 0xFF && b[i + 2] == 0xFF && b[i + 3] == 0xFF) b[i] = 0;
        b[0] = 0x00, b[1] = 0x40, b[2] = 0x01, b[3] = 0xCF;
        poke(base, b);
        return b;
    }
    void driver_registry(const std::string& text) {
        sim::os::registry_import("REGEDIT4\n\n" + text);
    }

    // The map as the test process builds it.
    void build() {
        init();
        ASSERT_EQ(BuildRegionMap(), 1);
    }
    struct Region {
        uint32_t start, length;
    };
    static Region region(int i) { return {RegionTable[i].start, RegionTable[i].length}; }

    static std::string warning(const std::vector<std::string>& names) {
        std::string s = "box \"WARNING\" \"This Image will overwrite the following sections:\\n";
        for (const std::string& n : names) s += n + "\\n";
        return s + "\\n\\nAre you sure you want to continue?\" 0x131 -> ";
    }
    // An interactive update of the file, with the script's answer lines.
    FwRun update(const std::string& file, const std::string& answers) {
        return flashwright("", "press 1002\nfile \\" + file + "\n" + answers + "press 2\n");
    }
    // The profile file's identity on the host (its inode; on Windows its
    // file index), which a rewrite of the file changes.
    uint64_t profile_inode() const {
        sim::os::host::Info info;
        sim::os::host::stat_entry(dir / "module.toml", info);
        return info.ino;
    }
};

// ---- The map ------------------------------------------------------------

TEST_F(RegionTest, BootloaderRegionFromTheImageAtZeroOrBehindTheLoaderAt0x8000) {
    struct Case {
        const char* name;
        uint32_t at;  // ROM image offset, or COMP image when comp is set
        uint32_t size;
        bool comp;
        uint32_t used, length;
    };
    const Case cases[] = {
        {"ROM image at 0x8000, 0x30000 bytes", 0x8000, 0x30000, false, 0x38000, 0x40000},
        {"ROM image at 0x8000, 0x3C000 bytes", 0x8000, 0x3C000, false, 0x44000, 0x80000},
        {"ROM image at 0", 0, 0x2C000, false, 0x2C000, 0x40000},
        {"compressed image at 0", 0, 0x40001, true, 0x40001, 0x80000},
        {"nothing", 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recreate(sim::ModuleSpec{});
        FlashResetForTest();
        prepare_image();
        if (c.size && c.comp)
            comp_image(c.at, c.size);
        else if (c.size)
            rom_image(c.at, c.size, 0xBCA00000);
        build();
        EXPECT_EQ(RegionTable[REGION_BOOTLOADER].used, c.used);
        EXPECT_EQ(region(REGION_BOOTLOADER).start, 0u);
        EXPECT_EQ(region(REGION_BOOTLOADER).length, c.length);
    }
}

TEST_F(RegionTest, AnImageWhoseHeaderDoesNotMatchItsPointerIsNoImage) {
    rom_image(0x80000, 0x100000);
    poke_word(0x80000 + 0x1000 + 8, 0x80002000);  // physfirst disagrees with V - O
    poke_word(0xC8040, 0x43454345);               // a pointer far outside the flash
    poke_word(0xC8044, 0xF0000000);
    poke_word(0xC8048, 0xF0000000);
    build();
    EXPECT_EQ(region(REGION_IMAGE).start, 0xC8000u);
    EXPECT_EQ(region(REGION_IMAGE).length, 0u);
}

TEST_F(RegionTest, ConfigBlockUsedUpToItsFirstErasedWord) {
    struct Case {
        const char* name;
        uint32_t used;  // 0: no block
        uint32_t start, expect_used, length;
    };
    const Case cases[] = {
        {"first erased word is word 0x12D of the second window", 0x1000 + 4 * 0x12D, 0x40000,
         0x14B4, 0x40000},
        {"no erased word in the 64 windows", 0x40000, 0x40000, 0x40000, 0x40000},
        {"no block anywhere", 0, 0x40000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recreate(sim::ModuleSpec{});
        FlashResetForTest();
        prepare_image();
        if (c.used) config_block(0x40000, c.used);
        build();
        EXPECT_EQ(region(REGION_CONFIG_BLOCK).start, c.start);
        EXPECT_EQ(RegionTable[REGION_CONFIG_BLOCK].used, c.expect_used);
        EXPECT_EQ(region(REGION_CONFIG_BLOCK).length, c.length);
    }
}

TEST_F(RegionTest, ABlockAtItsFormerPlaceIsCopiedTo0x40000WindowByWindow) {
    poke(0x40000, Bytes(0x40000, 0x00));  // what stood there is erased first
    const uint32_t used = 0x2000 + 0x18;  // ends in the third window
    Bytes block = config_block(0x88000, used);
    build();
    EXPECT_EQ(region(REGION_CONFIG_BLOCK).start, 0x88000u);
    EXPECT_EQ(RegionTable[REGION_CONFIG_BLOCK].used, used);
    EXPECT_EQ(region(REGION_CONFIG_BLOCK).length, 0x40000u);
    EXPECT_TRUE(holds(0x40000, block));
    EXPECT_TRUE(image_blank(0x40000 + used, 0x40000 - used));
    EXPECT_TRUE(holds(0x88000, block));  // the old place is left as it was

    // The next build finds it at 0x40000 and moves nothing.
    poke_word(0x88000 + 4, 0x12345678);
    ASSERT_EQ(BuildRegionMap(), 1);
    EXPECT_EQ(region(REGION_CONFIG_BLOCK).start, 0x40000u);
    EXPECT_TRUE(holds(0x40000, block));
}

TEST_F(RegionTest, ImageRegionAt0x80000OrElse0xC8000) {
    struct Case {
        const char* name;
        uint32_t at, size;  // size 0: no image
        uint32_t start, length;
    };
    const Case cases[] = {
        {"image at 0x80000", 0x80000, 0x500000, 0x80000, 0x500000},
        {"none at 0x80000, one at 0xC8000", 0xC8000, 0x40004, 0xC8000, 0x80000},
        {"none at all", 0, 0, 0xC8000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recreate(sim::ModuleSpec{});
        FlashResetForTest();
        prepare_image();
        if (c.size) rom_image(c.at, c.size);
        build();
        EXPECT_EQ(region(REGION_IMAGE).start, c.start);
        EXPECT_EQ(region(REGION_IMAGE).length, c.length);
    }
}

TEST_F(RegionTest, RegistryRegionFromSettingFive) {
    set("config.5", "0x80000,0x1400000,0x40000,0,0,0");
    build();
    EXPECT_EQ(region(REGION_REGISTRY).start, 0x1400000u);
    EXPECT_EQ(region(REGION_REGISTRY).length, 0x80000u);  // two copies: to 0x147FFFF

    // An unanswered setting leaves what the last build found.
    set("config.5", "0x80000,0x1800000,0x20000,0,0,0");
    ASSERT_EQ(BuildRegionMap(), 1);
    set("config.5", "unanswered");
    ASSERT_EQ(BuildRegionMap(), 1);
    EXPECT_EQ(region(REGION_REGISTRY).start, 0x1800000u);
    EXPECT_EQ(region(REGION_REGISTRY).length, 0x40000u);
}

TEST_F(RegionTest, FileSystemRegionFromTheFlashDriversValues) {
    struct Case {
        const char* name;
        const char* reg;  // REGEDIT4 body, "" for none
        uint32_t start, length;
    };
    const Case cases[] = {
        {"no driver key: the initial values", "", 0x14800000, 0xB800000},
        {"built-in driver",
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\StrataFMD]\n\"MemBase\"=dword:01480000\n"
         "\"MemLen\"=dword:00b80000\n",
         0x1480000, 0xB80000},
        {"block device driver",
         "[HKEY_LOCAL_MACHINE\\Drivers\\BlockDevice\\StrataFMD]\n\"MemBase\"=dword:01500000\n"
         "\"MemLen\"=dword:00b00000\n",
         0x1500000, 0xB00000},
        {"built-in key first",
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\StrataFMD]\n\"MemBase\"=dword:01480000\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BlockDevice\\StrataFMD]\n\"MemBase\"=dword:01500000\n"
         "\"MemLen\"=dword:00b00000\n",
         0x1480000, 0xB800000},
        {"a value of another size leaves its field",
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\StrataFMD]\n\"MemBase\"=\"0x1480000\"\n"
         "\"MemLen\"=hex:00,00\n",
         0x14800000, 0xB800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recreate(sim::ModuleSpec{});
        FlashResetForTest();
        prepare_image();
        for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i] = kInitial[i];
        if (*c.reg) driver_registry(c.reg);
        build();
        EXPECT_EQ(region(REGION_FILE_SYSTEM).start, c.start);
        EXPECT_EQ(region(REGION_FILE_SYSTEM).length, c.length);
    }
}

// ---- The warning, end to end ----------------------------------------------

TEST_F(RegionTest, AnImageOverImageAndRegistryListsBothBetweenTheFixedTexts) {
    rom_image(0x80000, 0x1400000);                       // IMAGE: 0x80000, 0x1400000 bytes
    set("config.5", "0x80000,0x1400000,0x40000,0,0,0");  // Registry: 0x1400000, 0x80000 bytes
    put_file("os.bin", bin_image(0x80001000, 0x1500000, {{0x80001000, pattern(64, 1)}}));
    FwRun r = update("os.bin", "answer CANCEL\n");
    EXPECT_TRUE(r.has(warning({"IMAGE", "Registry"}) + "CANCEL")) << r.out;
    EXPECT_FALSE(r.has_prefix("text 1005")) << r.out;  // declined: nothing erased
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    EXPECT_EQ(image_word(0x80040), 0x43454345u);
}

TEST_F(RegionTest, AnOsImageOverTheStoredOneWarnsAndGoesOnWhenConfirmed) {
    rom_image(0x80000, 0x100000);
    put_file("os.bin", bin_image(0x80001000, 0x20000, {{0x80001000, pattern(5000, 2)}}));
    FwRun r = update("os.bin", "answer OK\nanswer NO\n");
    EXPECT_TRUE(r.has(warning({"IMAGE"}) + "OK")) << r.out;
    EXPECT_LT(r.index(warning({"IMAGE"}) + "OK"),
              r.index("text 1005 \"Image: 00080000  Len: 00020000(131072)\""));
    EXPECT_TRUE(r.has(std::string(fw_test::kResetBox) + "NO")) << r.out;
    EXPECT_TRUE(holds(0x80000, pattern(5000, 2)));
}

TEST_F(RegionTest, EnterOnTheWarningCancels) {
    // No answer in the script: the box takes its default button, as Enter does.
    rom_image(0, 0x30000, 0xBCA00000);
    Bytes before = peek(0, 0x2000);
    put_file("boot.bin", bin_image(0xBCA00000, 0x30000, {{0xBCA00000, pattern(0x2000, 3)}}));
    FwRun r = update("boot.bin", "");
    EXPECT_TRUE(r.has(warning({"Bootloader"}) + "CANCEL")) << r.out;
    EXPECT_FALSE(r.has_prefix("text 1005")) << r.out;
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    EXPECT_TRUE(holds(0, before));
}

TEST_F(RegionTest, AnImageEndingAtARegionsStartDoesNotOverlapIt) {
    struct Case {
        uint32_t length;
        bool warns;
    };
    const Case cases[] = {{0x40000, false}, {0x40001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        recreate(sim::ModuleSpec{});
        FlashResetForTest();
        config_block(0x40000, 0x100);  // ConfigBlock: 0x40000, 0x40000 bytes
        // Start 0 is taken as the flash offset itself.
        put_file("low.bin", bin_image(0, c.length, {{0x1000, pattern(16, 4)}}));
        FwRun r = update("low.bin", c.warns ? "answer CANCEL\n" : "answer NO\n");
        EXPECT_EQ(r.has(warning({"ConfigBlock"}) + "CANCEL"), c.warns) << r.out;
        EXPECT_EQ(r.has_prefix("box \"WARNING\""), c.warns) << r.out;
        EXPECT_EQ(holds(0x1000, pattern(16, 4)), !c.warns);
    }
}

TEST_F(RegionTest, NoConfigBlockIsNeverOverlapped) {
    // Neither at 0x40000 nor at 0x88000: an image across 0x40000 warns of nothing.
    put_file("mid.bin", bin_image(0x30000, 0x20000, {{0x30000, pattern(16, 5)}}));
    FwRun r = update("mid.bin", "answer NO\n");
    EXPECT_FALSE(r.has_prefix("box \"WARNING\"")) << r.out;
    EXPECT_TRUE(holds(0x30000, pattern(16, 5)));
}

TEST_F(RegionTest, SettingZeroIsNotWrittenBackAfterTheBlockWasMoved) {
    // The kernel's setting 0 is written back through the profile (a new
    // file each time); after a move from 0x88000 the profile stays as it is.
    struct Case {
        const char* name;
        uint32_t base;
        bool written_back;
    };
    const Case cases[] = {{"block at 0x40000", 0x40000, true},
                          {"block moved from 0x88000", 0x88000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recreate(sim::ModuleSpec{});
        FlashResetForTest();
        prepare_image();
        set("config.0", "0102030405060708");
        // OS images go behind the block's former place.
        set("config.5", "0xC8000,0x1400000,0x40000,0,0,0");
        Bytes block = config_block(c.base, 0x200);
        put_file("os.bin", bin_image(0x80001000, 0x10000, {{0x80001000, pattern(32, 6)}}));
        uint64_t before = profile_inode();
        FwRun r = update("os.bin", "answer NO\n");
        EXPECT_FALSE(r.has_prefix("box \"WARNING\"")) << r.out;
        EXPECT_TRUE(r.has(std::string(fw_test::kResetBox) + "NO")) << r.out;
        EXPECT_EQ(profile_inode() != before, c.written_back);
        EXPECT_EQ(mod().profile().get("config.0"), "0102030405060708");
        EXPECT_TRUE(holds(0x40000, block));
        EXPECT_TRUE(holds(0xC8000, pattern(32, 6)));
    }
}

// ---- A factory module of the former layout, end to end -----------------------
//
// tessaro init --factory --config-at 0x88000: the configuration block at
// 0x88000, 0x40000 to 0x7FFFF erased, the OS image at 0xC8000 (setting 5
// places OS images there). Whether the worker wrote setting 0 back is read
// from the profile's text: the kernel stores what it is given as lower-case
// hex digits, so a value put there in capitals comes back in small letters
// only through the set-configuration call.

class FormerLayout : public RegionTest {
protected:
    void SetUp() override {
        RegionTest::SetUp();
        lay_out();
    }
    // The module made again by the module tool, setting 0 in capitals.
    void lay_out() {
        sim::detach_module();
        FlashResetForTest();
        tessaro_test::RunResult made = tessaro_test::tessaro(
            {"init", dir.string(), "--force", "--factory", "--config-at", "0x88000"});
        sim::attach_module(dir);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(image_word(0x88000), 0xCF014000u);
        ASSERT_TRUE(image_blank(0x40000, 0x40000));
        block = peek(0x88000, 0x1000);
        mark_setting_zero();
    }
    // Setting 0 in capitals, written into the profile's text as a person
    // editing it would.
    void mark_setting_zero() {
        std::string profile = tessaro_test::slurp(dir / "module.toml");
        size_t at = profile.find("\n0 = '");
        ASSERT_NE(at, std::string::npos) << profile;
        profile.replace(at + 6, 16, kSettingZero);
        tessaro_test::spit(dir / "module.toml", profile);
        ASSERT_EQ(settings_state(), "as read");
    }

    static constexpr const char* kSettingZero = "0A0B0C0D0E0F1A1B";
    // "as read" (no write-back yet), "written back" (the same bytes stored
    // again), or what else the profile holds.
    std::string settings_state() const {
        std::string profile = tessaro_test::slurp(dir / "module.toml");
        if (profile.find("0 = '0A0B0C0D0E0F1A1B'") != std::string::npos) return "as read";
        if (profile.find("0 = '0a0b0c0d0e0f1a1b'") != std::string::npos) return "written back";
        return profile;
    }
    // The configuration block's first 4 KB as the factory left it.
    Bytes block;
};

TEST_F(FormerLayout, AnUnattendedUpdateMovesNothingAndWritesSettingZeroBack) {
    // In quiet mode no map is built: no warning though each image overlaps
    // a stored one, the block stays at 0x88000 alone, and the write-back is
    // made as for a block at 0x40000.
    struct Case {
        const char* name;
        uint32_t start, record, offset;
    };
    const Case cases[] = {
        {"OS image over the stored one at 0xC8000", 0x80001000, 0x80001000, 0xC8000},
        {"boot loader over the one at 0", 0xBCA00000, 0xBCA01000, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes middle = peek(0x40000, 0x80000);  // 0x40000 to 0xBFFFF
        Bytes data = pattern(5000, static_cast<uint8_t>(c.offset >> 12));
        put_file("img.bin", bin_image(c.start, 0x20000, {{c.record, data}}));
        FwRun r = flashwright("/u \\img.bin");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.has_prefix("box ")) << r.out;
        ASSERT_FALSE(r.lines.empty()) << r.err;
        EXPECT_EQ(r.lines.back(), "end 102 0");
        EXPECT_TRUE(holds(c.offset, data));
        EXPECT_TRUE(peek(0x40000, 0x80000) == middle);  // nothing copied, nothing erased
        EXPECT_TRUE(image_blank(0x40000, 0x40000));
        EXPECT_TRUE(holds(0x88000, block));
        EXPECT_EQ(settings_state(), "written back");
        mark_setting_zero();  // for the next case
    }
}

TEST_F(FormerLayout, AfterTheMoveSettingZeroIsNotWrittenBackWhateverTheAnswer) {
    // The interactive update's map copies the block to 0x40000 before the
    // warning; its entry still names 0x88000, so neither a declined nor a
    // confirmed update stores setting 0.
    struct Case {
        const char* answers;
        bool confirmed;
    };
    const Case cases[] = {{"answer CANCEL\n", false}, {"answer OK\nanswer NO\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        lay_out();
        Bytes image = peek(0xC8000, 0x1000);
        Bytes data = pattern(5000, 8);
        put_file("os.bin", bin_image(0x80001000, 0x20000, {{0x80001000, data}}));
        FwRun r = update("os.bin", c.answers);
        EXPECT_TRUE(r.has_prefix(warning({"IMAGE"}))) << r.out;
        EXPECT_EQ(r.has_prefix("text 1005"), c.confirmed) << r.out;
        EXPECT_EQ(r.has_prefix("box \"RESET\""), c.confirmed);
        EXPECT_EQ(r.lines.back(), "end 101 0");
        EXPECT_TRUE(holds(0x40000, block));  // moved ...
        EXPECT_TRUE(holds(0x88000, block));  // ... and left at its former place
        EXPECT_TRUE(image_blank(0x40000 + 0x1C0, 0x40000 - 0x1C0));
        EXPECT_TRUE(holds(0xC8000, c.confirmed ? data : image));
        EXPECT_EQ(settings_state(), "as read");
    }
}

TEST_F(FormerLayout, ASecondUpdateInTheSameRunFindsTheBlockAt0x40000AndWritesBack) {
    // The first update moves the block and writes the image without the
    // write-back (see above). The second map finds the block at 0x40000:
    // an image over 0x60000 now overlaps it, and though the warning is
    // declined, setting 0 is stored again.
    Bytes os = pattern(5000, 9);
    put_file("os.bin", bin_image(0x80001000, 0x20000, {{0x80001000, os}}));
    put_file("low.bin", bin_image(0x60000, 0x1000, {{0x60000, pattern(64, 10)}}));
    FwRun r = flashwright("",
                          "press 1002\nfile \\os.bin\nanswer OK\nanswer NO\n"
                          "press 1002\nfile \\low.bin\nanswer CANCEL\npress 2\n");
    int first = r.index(warning({"IMAGE"}) + "OK");
    int second = r.index(warning({"ConfigBlock"}) + "CANCEL");
    EXPECT_GE(first, 0) << r.out;
    EXPECT_GT(second, first) << r.out;
    EXPECT_TRUE(holds(0xC8000, os));
    EXPECT_TRUE(holds(0x40000, block));
    EXPECT_TRUE(image_blank(0x40000 + 0x1C0, 0x40000 - 0x1C0));  // nothing of low.bin
    EXPECT_EQ(settings_state(), "written back");
}

// ---- A move cut short by a power loss ---------------------------------------
//
// The block the factory made at 0x88000, grown to two windows, and at
// 0x40000 what an earlier move left before its power failed (no magic
// word). The map is built with the power cut at each bus access of the
// move in turn, from its first write to the flash to its last; after each
// cut the module is powered on again. Then a block at 0x40000 that has its
// magic word is whole, the block at 0x88000 is untouched, and the next map
// leaves one whole block at 0x40000.
//
// A cut during a run of array reads, the chips idle, leaves the flash as a
// cut at the run's first read does (nothing is in flight to be cut short):
// such a run is cut at its first read only. Every write and every read of
// a chip's status is a cut point. The points are shared out among slices
// that CTest runs side by side.

constexpr int kMoveCutSlices = 8;

class MoveCut : public FormerLayout, public testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        FormerLayout::SetUp();
        whole = config_block(0x88000, kUsed);
        poke(0x40000, pattern(0x1800, 0x77));  // from a move cut short: no magic word
        laid_out = peek(0x40000, 0x80000);     // 0x40000 to 0xBFFFF
    }
    // A power-on with the cut at `at` (0: none); the map's state as a new
    // Flashwright process has it.
    void restart(uint64_t at) {
        set("power-cut-at", std::to_string(at));
        sim::detach_module();
        sim::Module(dir).power_on();
        sim::attach_module(dir);
        FlashResetForTest();
        for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i] = kInitial[i];
    }
    static uint64_t accesses() { return sim::devices::Hardware::get().accesses(); }
    bool erased(uint32_t offset, uint32_t length) const {
        return peek(offset, length) == Bytes(length, 0xFF);
    }

    static constexpr uint32_t kUsed = 0x1000 + 0x18;  // the end in the second window
    static constexpr uint32_t kReadArray = 0x00FF00FF;
    Bytes whole, laid_out;
};

TEST_P(MoveCut, EveryCutLeavesOneWholeBlock) {
    // The move's cut points, numbered as the power cut counts bus accesses.
    restart(0);
    init();
    const uint64_t before = accesses();
    sim::devices::bus_watch_start(0, 0xFFFFFFFF);
    ASSERT_EQ(BuildRegionMap(), 1);
    const std::vector<sim::devices::BusAccess> seen = sim::devices::bus_watch_take();
    ASSERT_EQ(before + seen.size(), accesses());
    ASSERT_TRUE(holds(0x40000, whole));
    size_t first = seen.size(), last = 0;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].write) first = std::min(first, i), last = i;
    ASSERT_LT(first, last);
    std::vector<uint64_t> points;
    bool array = true;  // FlashInit leaves the chips reading their array
    for (size_t i = first; i <= last; ++i) {
        if (seen[i].write)
            array = seen[i].value == kReadArray;
        else if (array && !seen[i - 1].write)
            continue;  // a run of array reads goes on
        points.push_back(before + i + 1);
    }
    ASSERT_GT(points.size(), 2u * 0x400);  // two windows' words programmed at least

    int cuts = 0, magic = 0;
    for (size_t p = static_cast<size_t>(GetParam()); p < points.size(); p += kMoveCutSlices) {
        const uint64_t at = points[p];
        poke(0x40000, laid_out);
        restart(at);
        init();
        try {
            BuildRegionMap();
            FAIL() << "no power cut at access " << at;
        } catch (const sim::os::ProcessEnded& e) {
            ASSERT_EQ(e.code, sim::devices::kPowerCutExitCode);
        }
        ++cuts;
        restart(0);
        if (image_word(0x40000) == 0xCF014000u) {
            ++magic;
            ASSERT_TRUE(holds(0x40000, whole)) << "a block at 0x40000 not whole, cut at " << at;
        }
        ASSERT_TRUE(holds(0x88000, whole)) << "cut at " << at;
        // The next update's map moves it again if it is not at 0x40000.
        init();
        ASSERT_EQ(BuildRegionMap(), 1);
        ASSERT_TRUE(holds(0x40000, whole)) << "cut at " << at;
        ASSERT_TRUE(erased(0x40000 + kUsed, 0x40000 - kUsed)) << "cut at " << at;
    }
    // Only the cuts in the last few accesses find the magic word programmed.
    EXPECT_LE(magic, 4);
    std::printf(
        "move: %zu cut points in %zu bus accesses; this slice cut at %d, %d of them "
        "after the block was whole\n",
        points.size(), last - first + 1, cuts, magic);
}

INSTANTIATE_TEST_SUITE_P(Slices, MoveCut, testing::Range(0, kMoveCutSlices),
                         [](const testing::TestParamInfo<int>& info) {
                             return "slice" + std::to_string(info.param + 1) + "of" +
                                    std::to_string(kMoveCutSlices);
                         });

// ---- The warning's text stays in its buffer ---------------------------------

TEST_F(RegionTest, LongRegionNamesAreCutToTheBuffers) {
    // All five regions over one span, each named far beyond the line and
    // warning buffers: the text is cut at 255 characters, never overrun (the
    // sanitizer build checks the writes). The box, shown in this process
    // with no script, takes its default button: Cancel.
    rom_image(0, 0x2C000, 0xBCA00000);
    config_block(0x40000, 0x100);
    rom_image(0x80000, 0x40000);
    set("config.5", "0x80000,0x100000,0x20000,0,0,0");
    driver_registry(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\StrataFMD]\n"
        "\"MemBase\"=dword:00140000\n\"MemLen\"=dword:00100000\n");
    std::u16string long_name(300, u'N');
    for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i].name = long_name.c_str();
    init();
    testing::internal::CaptureStdout();
    BOOL go_on = CheckRegionOverlap(0, 0x200000, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(go_on, 0);
    // 50 characters of the first text with its line end, then each name cut
    // to the 99 characters of its line (the line end is cut off too).
    std::string text = "This Image will overwrite the following sections:\\n" +
                       std::string(99, 'N') + std::string(99, 'N') + std::string(7, 'N');
    EXPECT_NE(out.find("box \"WARNING\" \"" + text + "\" 0x131 -> CANCEL"), std::string::npos)
        << out;
}

}  // namespace
