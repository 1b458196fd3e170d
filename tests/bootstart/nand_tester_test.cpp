// ExtractTester on NAND modules, in the test process as the first flash user
// after a power-on: it builds the block map, reads the record chain through
// it, and its erase of the tester area relocates a block that fails; a
// Flashwright started while the map is held works through the same map.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "bootstart.h"
#include "flash/nand_fixture.h"
#include "support/module_fixture.h"

namespace {

using nand_test::Bytes;
using nand_test::Pair;

constexpr uint32_t kArea = 0x13C0000;
constexpr uint32_t kAreaLength = 0x40000;

void put_word(Bytes& b, uint32_t w) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// One record: "TEST", the 32-byte name field, the length, the data padded to
// whole words.
Bytes record(const std::string& name, const std::string& data) {
    Bytes b = {'T', 'E', 'S', 'T'};
    Bytes field(32, 0);
    std::copy(name.begin(), name.end(), field.begin());
    b.insert(b.end(), field.begin(), field.end());
    put_word(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0xA5);
    return b;
}

class NandTester : public nand_test::NandTest {
protected:
    std::string file(const std::string& rel) {
        std::ifstream f(mod().fs_root() / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(NandTester, TheFirstFlashUserExtractsThroughTheMapAndMovesABlockThatWillNotErase) {
    struct Case {
        uint32_t id;
        bool failing;
        uint16_t spare;
    };
    const Case cases[] = {
        {0xD3EC, false, 0},   {0xD3EC, true, 8191}, {0x75EC, false, 0},   {0x75EC, true, 2047},
        {0xF1EC, true, 1023}, {0xDCAD, false, 0},   {0x76EC, true, 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + (c.failing ? " failing" : ""));
        use_device(c.id);
        mod().update_profile([](sim::Profile& p) { p.set("config.12", "0x800000"); });
        const uint32_t bs = block_bytes();
        if (c.failing) add_fault("erase-fails", kArea + bs);  // the area's second block
        Bytes chain = record("\\notes.txt", "some notes");
        Bytes exe = record("\\tester.exe", "MZ tester");
        chain.insert(chain.end(), exe.begin(), exe.end());
        init();
        ASSERT_TRUE(write(kArea, chain));
        power_cycle();  // the map is gone; ExtractTester builds it

        ExtractTester();
        EXPECT_EQ(file("notes.txt"), "some notes");
        EXPECT_EQ(file("tester.exe"), "MZ tester");
        EXPECT_NE(log("debug.log").find("Launching \\tester.exe"), std::string::npos)
            << log("debug.log");
        EXPECT_EQ(shared_map().tag, 0x544D4242u);
        EXPECT_EQ(read(kArea, kAreaLength), Bytes(kAreaLength, 0xFF));
        std::vector<Pair> want;
        if (c.failing) want.push_back({uint16_t((kArea + bs) / bs), c.spare});
        EXPECT_EQ(table_pairs(), want);
        if (c.failing) {
            EXPECT_EQ(shared_map().entries[(kArea + bs) / bs], c.spare);
        }

        // Flashwright, started while this process holds the map, uses it.
        Bytes image = nand_test::pattern(2 * bs, 3);
        std::string bin = "B000FF\n";
        auto put = [&](uint32_t w) {
            for (int i = 0; i < 4; ++i) bin.push_back(static_cast<char>(w >> (8 * i)));
        };
        put(0x80001000);
        put(2 * bs);
        put(0x80001000);
        put(2 * bs);
        uint32_t sum = 0;
        for (uint8_t v : image) sum += v;
        put(sum);
        bin.append(image.begin(), image.end());
        put(0);
        put(0x80001000);
        put(0);
        std::ofstream(mod().fs_root() / "os.bin", std::ios::binary) << bin;
        tessaro_test::RunResult r = tessaro_test::run(
            {tessaro_test::bin("flashwright"), "--module", dir.string(), "--", "/u \\os.bin"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(read(0x80000, 2 * bs), image);
    }
}

}  // namespace
