// tessaro flash: info, read, load and erase on a module's NOR flash image,
// as a bench programmer would use them, and the one-line errors for bad
// values and ranges that change nothing.
#include <fstream>

#include "devices/bus.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;
using tessaro_test::RunResult;

class FlashCmdTest : public tessaro_test::ModuleTest {
protected:
    RunResult flash(std::vector<std::string> args) {
        args.insert(args.begin(), {bin("tessaro"), "flash", dir.string()});
        return run(args);
    }
    std::filesystem::path host_file(const std::string& name, const std::string& data) {
        std::filesystem::path p = dir / "log" / name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    std::string image(uint32_t offset, uint32_t n) { return tessaro_test::flash_bytes(dir, offset, n); }
};

TEST_F(FlashCmdTest, InfoShowsDeviceGeometryAndLocks) {
    RunResult r = flash({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("two 28F128J3 (device id 0x0018, variant 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x02000000 (32 MB)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("128: 128 x 0x40000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("locked blocks\n  none\n"), std::string::npos) << r.out;

    // A block a program locked shows, for the chip that holds it.
    sim::devices::bus_write32(0x40000, 0x00600060);
    sim::devices::bus_write32(0x40000, 0x00010001);
    sim::devices::bus_write32(0xC0000, 0x00600060);
    sim::devices::bus_write32(0xC0000, 0x00FF0001);
    sim::devices::bus_write32(0, 0x00FF00FF);
    r = flash({"info"});
    EXPECT_NE(r.out.find("  0x00040000-0x0007FFFF  both chips\n  0x000C0000-0x000FFFFF  low chip\n"),
              std::string::npos)
        << r.out;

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

TEST_F(FlashCmdTest, LoadWritesBytesAsTheyAreAndReadShowsThem) {
    const std::string data("Tessaro\0\1\2\xfe\0", 12);
    EXPECT_EQ(flash({"load", "0x40002", host_file("a.bin", std::string(12, '\0')).string()}).status, 0);
    // No AND-programming: a bench programmer writes what it is given.
    RunResult r = flash({"load", "262146", host_file("b.bin", data).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image(0x40002, data.size()), data);
    EXPECT_EQ(image(0x40000, 2), "\xff\xff");
    // The chips read it at once.
    EXPECT_EQ(sim::devices::bus_read32(0x40000), 0x6554FFFFu);

    r = flash({"read", "0x3FFF8", "0x1A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0003FFF8  ff ff ff ff ff ff ff ff  ff ff 54 65 73 73 61 72  |..........Tessar|\n"
              "00040008  6f 00 01 02 fe 00 ff ff  ff ff                    |o.........|\n");
    std::filesystem::path out = dir / "log" / "out.bin";
    r = flash({"read", "0x40002", std::to_string(data.size()), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim::read_file(out), data);
}

TEST_F(FlashCmdTest, EraseSetsWholeBlocksToOnes) {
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

TEST_F(FlashCmdTest, BadValuesAndRangesChangeNothing) {
    flash({"load", "0", host_file("z.bin", std::string(16, '\0')).string()});
    std::string at_end = host_file("end.bin", "12345678").string();
    EXPECT_EQ(flash({"load", "0x1FFFFF8", at_end}).status, 0);  // ends exactly at the end
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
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
        {{"erase", "0x10", "0x40000"}, 1, "not whole blocks; the blocks it touches are 0x00000000+0x00080000"},
        {{"erase", "0", "0x3FFFC"}, 1, "not whole blocks"},
        {{"read", "0"}, 2, "usage: tessaro flash DIR read OFFSET LENGTH"},
        {{"load", "0", at_end, "-o", "x"}, 2, "usage"},
        {{"info", "0"}, 2, "usage"},
        {{"program", "0", "4"}, 2, "unknown flash action \"program\""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = flash(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("tessaro: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(image(0, 16), std::string(16, '\0'));
    EXPECT_EQ(image(0x1FFFFF8, 8), "12345678");
    EXPECT_EQ(std::filesystem::file_size(dir / "flash.img"), 0x2000000u);
}

TEST_F(FlashCmdTest, NandModulesHaveNoNorFlash) {
    sim::ModuleSpec nand;
    nand.main_id = sim::parse_cpu("pxa320");
    nand.flash_kind = "nand";
    nand.flash_id = 0xDCAD;
    recreate(nand);
    EXPECT_FALSE(std::filesystem::exists(dir / "flash.img"));
    RunResult r = flash({"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nand:0xDCAD: tessaro flash works on NOR modules"), std::string::npos)
        << r.err;
}

}  // namespace
