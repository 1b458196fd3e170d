// tessaro campaign: repeated Flashwright updates on a NAND module whose blocks
// fail and wear out, until the spare reserve is used up. Every update must
// verify or end with the error box, nothing outside the image may change,
// and the module must still power on to what it held.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::RunResult;
using tessaro_test::tessaro;

namespace {

class Campaign : public ::testing::Test {
protected:
    void SetUp() override { root = tessaro_test::make_temp_dir("campaign"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A factory module of `flash` and an image of `n` bytes at the OS's place.
    void make(const std::string& flash, size_t n) {
        dir = root / "mod";
        RunResult r =
            tessaro({"init", dir.string(), "--cpu", "pxa320", "--flash", flash, "--factory"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string record(n, '\0');
        for (size_t i = 0; i < n; ++i) record[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
        tessaro_test::spit(root / "k.dat", record);
        image = root / "os.bin";
        r = tessaro({"bin", "make", image.string(), "--start", "0x80001000", "--length",
                     std::to_string(n), "--record", "0x80001000:" + (root / "k.dat").string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The flash below the image (bootloader, configuration block, registry
    // copy) as the module's programs read it.
    std::string below_image() {
        RunResult r = tessaro({"flash", dir.string(), "read", "0x40000", "0x40000"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    fs::path root, dir, image;
};

TEST_F(Campaign, UpdatesUntilTheReserveIsUsedUpEndCleanly) {
    // 32 blocks of 32 KB in the image, 40 spares: the first wear-out moves
    // them all, the second finds too few spares left.
    make("nand:0x75EC", 0x100000);
    const std::string held = below_image();
    RunResult r = tessaro({"campaign", dir.string(), image.string(), "--endurance", "3",
                           "--fail-ppm", "3000", "--seed", "7"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAULT"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("campaign: (\\d+) updates, (\\d+) verified, (\\d+) relocations made .* 0 "
                   "faults; ended: update \\d+ failed \\(error box")))
        << r.out;
    EXPECT_GE(std::stoi(m[2]), 2) << r.out;
    EXPECT_GE(std::stoi(m[3]), 32) << r.out;
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1) << r.out;
    // The update that failed left the module usable and what lay outside
    // the image as it was; the image itself is not all there.
    EXPECT_EQ(below_image(), held);
    EXPECT_NE(tessaro({"flash", dir.string(), "verify", image.string()}).status, 0);
    RunResult t = tessaro({"flash", dir.string(), "table"});
    EXPECT_NE(t.out.find(", 0 left"), std::string::npos) << t.out;
}

TEST_F(Campaign, RefusesNorAndSettingsTheSparesCannotHold) {
    make("nand:0x75EC", 0x1000);
    // 2 % of the blocks failing is more than the 40 spares can replace: the
    // module is left as it was.
    const std::string profile = tessaro_test::slurp(dir / "module.toml");
    RunResult r = tessaro({"campaign", dir.string(), image.string(), "--fail-ppm", "20000"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("bad-block-ppm"), std::string::npos) << r.err;
    EXPECT_EQ(tessaro_test::slurp(dir / "module.toml"), profile);

    fs::path nor = root / "nor";
    ASSERT_EQ(tessaro({"init", nor.string(), "--factory"}).status, 0);
    r = tessaro({"campaign", nor.string(), image.string()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("NOR"), std::string::npos) << r.err;
}

}  // namespace
