// tessaro init DIR --factory: the factory module's flash, registry, files and
// settings, read back the way Flashwright reads them (its region map and
// image recognisers, compiled here), its variants, the options' errors, and
// an interactive update and version report on it end to end.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/wstr.h"
#include "flash/flash.h"
#include "flashwright/region.h"
#include "support/module_fixture.h"

namespace {

namespace fs = std::filesystem;
using tessaro_test::RunResult;

const FlashRegion kInitial[REGION_COUNT] = {RegionTable[0], RegionTable[1], RegionTable[2],
                                            RegionTable[3], RegionTable[4]};

// FILETIME of 2006-03-14 09:30:00 UTC, the default boot loader build time.
constexpr uint64_t kDefaultBuilt = 127868022000000000ull;

class Factory : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        FlashResetForTest();
        for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i] = kInitial[i];
    }
    void TearDown() override {
        FlashResetForTest();
        for (int i = 0; i < REGION_COUNT; ++i) RegionTable[i] = kInitial[i];
        ModuleTest::TearDown();
    }

    // Lays the test's module out again with tessaro init --factory and the
    // options, and attaches it afresh.
    RunResult init(std::vector<std::string> options) {
        sim::detach_module();
        FlashResetForTest();
        std::vector<std::string> args = {"init", dir.string(), "--force", "--factory"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = tessaro_test::tessaro(args);
        sim::attach_module(dir);
        return r;
    }

    std::string flash(uint32_t offset, uint32_t n) const {
        return tessaro_test::flash_bytes(dir, offset, n);
    }
    uint32_t word(uint32_t offset) const { return tessaro_test::flash_word(dir, offset); }
    // Offset of the first 20-byte version marker below 0x40000, or -1.
    long marker() const {
        for (uint32_t p = 0; p < 0x40000; p += 4)
            if (word(p) == 0x01234567 && word(p + 16) == 0x89ABCDEF) return static_cast<long>(p);
        return -1;
    }

    void build_map() {
        ASSERT_EQ(FlashInit(), 1);
        ASSERT_EQ(BuildRegionMap(), 1);
    }

    DWORD reg_word(const char16_t* name) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\StrataFMD", 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        DWORD value = 0, size = 4, type = 0;
        EXPECT_EQ(
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
        RegCloseKey(key);
        return value;
    }
};

TEST_F(Factory, DefaultLayoutIsWhatFlashwrightReads) {
    RunResult r = init({});
    ASSERT_EQ(r.status, 0) << r.err;

    // Boot loader: a ROM image at 0 with a marker of a released 1.2.
    RomHeader header;
    DWORD header_at = 0;
    ASSERT_EQ(FlashInit(), 1);
    ASSERT_EQ(FindRomHeader(0, &header, &header_at), 1);
    EXPECT_EQ(FindRomHeader(0x8000, &header, nullptr), 0);
    ASSERT_EQ(FindRomHeader(0, &header, &header_at), 1);
    uint64_t toc_time = word(header_at + 84 + 4) | uint64_t(word(header_at + 84 + 8)) << 32;
    EXPECT_EQ(toc_time, kDefaultBuilt);
    long m = marker();
    ASSERT_GE(m, 0);
    EXPECT_EQ(word(m + 4), 1u);            // kind: this module family
    EXPECT_EQ(word(m + 8), 1u);            // major
    EXPECT_EQ(word(m + 12), 0x00000002u);  // minor 2, no beta build

    // The map: every region where the layout put it.
    ASSERT_EQ(BuildRegionMap(), 1);
    struct Expect {
        int index;
        uint32_t start, length;
    };
    const Expect expect[] = {{REGION_BOOTLOADER, 0, 0x40000},
                             {REGION_CONFIG_BLOCK, 0x40000, 0x40000},
                             {REGION_IMAGE, 0x80000, 0x600000},
                             {REGION_REGISTRY, 0x1400000, 0x80000},
                             {REGION_FILE_SYSTEM, 0x1480000, 0xB80000}};
    for (const Expect& e : expect) {
        SCOPED_TRACE(sim::to_utf8(RegionTable[e.index].name));
        EXPECT_EQ(RegionTable[e.index].start, e.start);
        EXPECT_EQ(RegionTable[e.index].length, e.length);
    }
    EXPECT_EQ(RegionTable[REGION_CONFIG_BLOCK].used, 0x1C0u);
    // The regions do not overlap one another.
    for (int i = 0; i + 1 < REGION_COUNT; ++i)
        EXPECT_LE(RegionTable[i].start + RegionTable[i].length, RegionTable[i + 1].start) << i;

    // Settings 0 and 5, the image version, the driver's values (live and in
    // the flash copy a power-on restores), the image's file.
    sim::Profile p = mod().profile();
    EXPECT_EQ(p.get("config.0"), "0100000002000000");
    EXPECT_EQ(p.config_setting(5).value_or(std::vector<uint8_t>{}).size(), 24u);
    EXPECT_EQ(p.image_version()[0], 1u);
    EXPECT_EQ(reg_word(u"MemBase"), 0x1480000u);
    EXPECT_EQ(reg_word(u"MemLen"), 0xB80000u);
    EXPECT_EQ(tessaro_test::slurp(mod().registry_flash_file()),
              tessaro_test::slurp(mod().registry_file()));
    EXPECT_TRUE(fs::is_regular_file(mod().fs_root() / "Windows" / "default.fdf"));
}

TEST_F(Factory, VariantsPlaceBootLoaderBannerAndConfigBlock) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        uint32_t boot_at;
        bool banner;
        uint32_t config_at, image_at;
        uint32_t boot_length;
    };
    const Case cases[] = {
        {"boot loader at 0x8000",
         {"--boot-at", "0x8000"},
         0x8000,
         false,
         0x40000,
         0x80000,
         0x40000},
        {"banner", {"--banner"}, 0, true, 0x40000, 0x80000, 0x40000},
        {"former configuration place",
         {"--config-at", "0x88000"},
         0,
         false,
         0x88000,
         0xC8000,
         0x40000},
        {"all three",
         {"--boot-at", "0x8000", "--banner", "--config-at", "0x88000"},
         0x8000,
         true,
         0x88000,
         0xC8000,
         0x40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = init(c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(FlashInit(), 1);
        RomHeader header;
        EXPECT_EQ(FindRomHeader(c.boot_at, &header, nullptr), 1);
        EXPECT_EQ(FindRomHeader(c.boot_at ^ 0x8000, &header, nullptr), 0);
        EXPECT_EQ(marker() >= 0, !c.banner);
        std::string area = flash(0x8000, 0x20000);  // where the banner is looked for
        size_t at = area.find("Microsoft Windows CE Ethernet Bootloader ");
        EXPECT_EQ(at != std::string::npos, c.banner);
        if (c.banner) {
            EXPECT_EQ(area.substr(at + 41, 41), "1.2 for Quilmar Tessaro Built Mar 14 2006");
        }
        EXPECT_EQ(word(c.config_at), 0xCF014000u);
        EXPECT_NE(word(c.config_at ^ (0x40000 ^ 0x88000)), 0xCF014000u);
        // Setting 5 places operating-system images where the image stands.
        EXPECT_EQ(mod().profile().get("config.5").substr(0, 10),
                  c.image_at == 0x80000 ? "0x00080000" : "0x000C8000");

        // The map moves a block at the former place; it starts at 0x88000.
        ASSERT_EQ(BuildRegionMap(), 1);
        EXPECT_EQ(RegionTable[REGION_BOOTLOADER].length, c.boot_length);
        EXPECT_EQ(RegionTable[REGION_CONFIG_BLOCK].start, c.config_at);
        EXPECT_EQ(RegionTable[REGION_IMAGE].start, c.image_at);
        EXPECT_EQ(RegionTable[REGION_IMAGE].length, 0x600000u);
        EXPECT_EQ(word(0x40000), 0xCF014000u);
        FlashResetForTest();
    }
}

TEST_F(Factory, BootLoaderVersionAndBuildTime) {
    RunResult r =
        init({"--boot-version", "3.14", "--boot-build", "7", "--boot-built", "2009-11-02 17:05"});
    ASSERT_EQ(r.status, 0) << r.err;
    long m = marker();
    ASSERT_GE(m, 0);
    EXPECT_EQ(word(m + 8), 3u);
    EXPECT_EQ(word(m + 12), 0x0007000Eu);
    SYSTEMTIME st{};
    st.wYear = 2009, st.wMonth = 11, st.wDay = 2, st.wHour = 17, st.wMinute = 5;
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    ASSERT_EQ(FlashInit(), 1);
    RomHeader header;
    DWORD header_at = 0;
    ASSERT_EQ(FindRomHeader(0, &header, &header_at), 1);
    EXPECT_EQ(word(header_at + 88), ft.dwLowDateTime);
    EXPECT_EQ(word(header_at + 92), ft.dwHighDateTime);

    r = init({"--banner", "--boot-version", "2.0", "--boot-built", "2007-06-05"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(flash(0x10000, 0x100).find("Bootloader 2.0 for Quilmar Tessaro Built Jun  5 2007"),
              std::string::npos);
}

TEST_F(Factory, NandModuleLeavesTheFactoryWithItsLayoutBehindTheTable) {
    for (const char* flash : {"nand:0xD3EC", "nand:0x75EC"}) {
        SCOPED_TRACE(flash);
        RunResult r = init({"--cpu", "pxa320", "--flash", flash, "--bad-blocks", "3,"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(FlashInit(), FLASH_KIND_NAND);
        // Read back as every program on the module reads it.
        auto at = [](uint32_t offset) {
            DWORD w = 0xDEADBEEF;
            EXPECT_EQ(FlashRead(&w, offset, 4), 1) << std::hex << offset;
            return w;
        };
        // The version marker where the boot area keeps it, in block 0.
        EXPECT_EQ(at(0x800), 0x01234567u);
        EXPECT_EQ(at(0x804), 1u);
        EXPECT_EQ(at(0x808), 1u);
        EXPECT_EQ(at(0x80C), 2u);
        EXPECT_EQ(at(0x810), 0x89ABCDEFu);
        EXPECT_EQ(at(0x40000), 0xCF014000u);  // the configuration block
        EXPECT_EQ(at(0x80040), 0x43454345u);  // the OS image's "ECEC"
        // The table survives the layout: block 3 still goes to its spare.
        RunResult t = tessaro_test::tessaro({"flash", dir.string(), "table"});
        EXPECT_NE(t.out.find("pairs        1 relocated"), std::string::npos) << t.out;
        EXPECT_NE(reg_word(u"MemLen"), 0u);
        EXPECT_EQ(reg_word(u"MemBase") + reg_word(u"MemLen"), FlashSize);
    }
}

TEST_F(Factory, BadOptionsMakeNoModule) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"NAND with the banner",
         {"--factory", "--cpu", "pxa320", "--flash", "nand:0xDCAD", "--banner"},
         "a NAND module's boot loader sits in block 0"},
        {"NAND boot loader elsewhere",
         {"--factory", "--cpu", "pxa320", "--flash", "nand:0xDCAD", "--boot-at", "0x8000"},
         "a NAND module's boot loader sits in block 0"},
        {"variant without --factory", {"--banner"}, "need --factory"},
        {"boot loader elsewhere", {"--factory", "--boot-at", "0x4000"}, "expected 0 or 0x8000"},
        {"configuration block elsewhere",
         {"--factory", "--config-at", "0x80000"},
         "expected 0x40000 or 0x88000"},
        {"bad version", {"--factory", "--boot-version", "1"}, "MAJOR.MINOR"},
        {"build with the banner", {"--factory", "--banner", "--boot-build", "2"}, "version marker"},
        {"no such date", {"--factory", "--boot-built", "2006-02-30"}, "no such date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "log" / "new-module";
        std::vector<std::string> args = {"init", target.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = tessaro_test::tessaro(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("tessaro: ", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(Factory, AnUpdateWarnsAndTheReportShowsTheBootLoader) {
    RunResult r = init({});
    ASSERT_EQ(r.status, 0) << r.err;
    sim::detach_module();
    // An OS image for the image's place, 64 KB of one record.
    std::string data(0x10000, 'k');
    tessaro_test::spit(dir / "log" / "nk.dat", data);
    RunResult made = tessaro_test::tessaro(
        {"bin", "make", (dir / "fs" / "nk.bin").string(), "--start", "0x80001000", "--length",
         "0x10000", "--record", "0x80001000:" + (dir / "log" / "nk.dat").string(), "--entry",
         "0x80001000"});
    ASSERT_EQ(made.status, 0) << made.err;
    tessaro_test::spit(dir / "log" / "ui.txt",
                       "press 1002\nfile \\nk.bin\nanswer OK\nanswer NO\npress 1004\npress 2\n");
    RunResult fw = tessaro_test::run({tessaro_test::bin("flashwright"), "--module", dir.string(),
                                      "--ui", (dir / "log" / "ui.txt").string(), "--"});
    sim::attach_module(dir);
    EXPECT_NE(fw.out.find("box \"WARNING\" \"This Image will overwrite the following sections:"
                          "\\nIMAGE\\n\\n\\nAre you sure you want to continue?\" 0x131 -> OK"),
              std::string::npos)
        << fw.out;
    EXPECT_NE(fw.out.find("box \"BSP Version\" \"Bootloader (in Flash)\\r\\nID:\\tTESSARO\\r\\n"
                          "Ver:\\t1.2 \\r\\nBuilt:\\t14 Mar 2006 9:30:00 (GMT)"),
              std::string::npos)
        << fw.out;
    EXPECT_EQ(flash(0x80000, 0x10000), data);
}

}  // namespace

namespace {

// The factory's registry carries the flash disk's storage profile: at
// power-on bootstart finds the store, its folder, and starts what the
// folder's AutoRun holds.
TEST_F(Factory, BootstartRunsTheFlashDisksAutoRun) {
    ASSERT_EQ(init({}).status, 0);
    sim::detach_module();
    ASSERT_EQ(tessaro_test::tessaro({"mkdir", dir.string(), "\\Hard Disk\\AutoRun"}).status, 0);
    tessaro_test::spit(dir / "tool.exe", "not a program");
    ASSERT_EQ(tessaro_test::tessaro({"put", dir.string(), (dir / "tool.exe").string(),
                                     "\\Hard Disk\\AutoRun\\tool.exe"})
                  .status,
              0);
    RunResult boot = tessaro_test::tessaro({"boot", dir.string(), "--until-idle"});
    EXPECT_EQ(boot.status, 0) << boot.err;
    // 1.5 s after bootstart started (which starts after clockmate has set
    // the time).
    std::string ps = tessaro_test::slurp(dir / "log" / "processes.log");
    std::map<std::string, double> at;
    std::istringstream lines(ps);
    for (std::string line; std::getline(lines, line);)
        at[line.substr(line.find(' ') + 1)] = std::stod(line.substr(0, line.find(' ')));
    ASSERT_EQ(at.count("\"\\Windows\\bootstart.exe\""), 1u) << ps;
    ASSERT_EQ(at.count("\"\\Hard Disk\\AutoRun\\tool.exe\""), 1u) << ps;
    EXPECT_NEAR(at["\"\\Hard Disk\\AutoRun\\tool.exe\""] - at["\"\\Windows\\bootstart.exe\""], 1.5,
                1e-6)
        << ps;
    sim::attach_module(dir);
}

}  // namespace
