// Flashwright's image update end to end on NAND modules: the real program,
// unattended, on each NAND part, with and without blocks failing during the
// update; judged afterwards through the flash library in this process (a
// new flash user that builds the map from the table in flash) and by the
// table page itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/module.h"
#include "flash/nand_fixture.h"
#include "fw_fixture.h"

using nand_test::Bytes;
using nand_test::Pair;
using nand_test::pattern;
using nand_test::slice;

namespace {

class NandUpdate : public nand_test::NandTest {
protected:
    int flashwright(const std::string& command_line, std::string* out) {
        std::vector<std::string> argv = {tessaro_test::bin("flashwright"), "--module", dir.string(),
                                         "--", command_line};
        tessaro_test::RunResult r = tessaro_test::run(argv);
        *out = r.out + r.err;
        return r.status;
    }
    // tessaro flash DIR verify on the image in the module's file system.
    int verify(const std::string& name, std::string* out) {
        tessaro_test::RunResult r =
            tessaro_test::run({tessaro_test::bin("tessaro"), "flash", dir.string(), "verify",
                               (mod().fs_root() / name).string()});
        *out = r.out + r.err;
        return r.status;
    }
    void put_file(const std::string& name, const std::string& bytes) {
        std::ofstream(mod().fs_root() / name, std::ios::binary) << bytes;
    }
};

std::string bin(uint32_t start, uint32_t length, const std::vector<fw_test::Record>& records) {
    return fw_test::bin_image(start, length, records);
}

fw_test::Record record(uint32_t address, const Bytes& d) { return {address, d}; }

struct Device {
    uint32_t id;
    uint32_t spare;  // the last block, the first spare a relocation takes
};
const Device kDevices[] = {
    {0x75EC, 2047}, {0x76EC, 4095}, {0xD3EC, 8191}, {0xF1EC, 1023}, {0xDCAD, 8191},
};

TEST_F(NandUpdate, AnOsImageIsWrittenThroughTheMapOnEveryDeviceAlsoWhenBlocksFail) {
    // Three blocks' worth from the image offset 0x80000; the fault lies in
    // the image's second block (physical = logical on a fresh module).
    enum Fault { kNone, kProgram, kErase };
    for (const Device& dev : kDevices) {
        for (Fault fault : {kNone, kProgram, kErase}) {
            SCOPED_TRACE(std::to_string(dev.id) + " fault " + std::to_string(fault));
            use_device(dev.id);
            const uint32_t bs = block_bytes();
            const uint32_t length = 3 * bs;
            const uint32_t failing = 0x80000 / bs + 1;
            if (fault == kProgram) add_fault("program-fails", failing * bs);
            if (fault == kErase) add_fault("erase-fails", failing * bs);
            Bytes image = pattern(length, uint8_t(dev.id));
            put_file("os.bin", bin(0x80001000, length, {record(0x80001000, image)}));
            Bytes table_before = table_page();
            std::string out;
            EXPECT_EQ(flashwright("/u \\os.bin", &out), 1) << out;

            // A new start maps the same: through the table in flash.
            init();
            EXPECT_EQ(read(0x80000, length), image);
            std::vector<Pair> want;
            if (fault != kNone) want.push_back({uint16_t(failing), uint16_t(dev.spare)});
            EXPECT_EQ(table_pairs(), want);
            if (fault == kNone) {
                EXPECT_EQ(table_page(), table_before);
            }
            EXPECT_EQ(shared_map().entries[failing], fault == kNone ? failing : dev.spare);
            power_cycle();
            init();
            EXPECT_EQ(read(0x80000, length), image);
            FlashResetForTest();
            EXPECT_EQ(verify("os.bin", &out), 0) << out;
            EXPECT_EQ(out, "record 1 at 0x00080000, " + std::to_string(length) +
                               " bytes: matches\n1 of 1 records match\n");
        }
    }
}

TEST_F(NandUpdate, ABootloaderImageLandsInTheBootAreaAndTheTablePageSurvives) {
    // Records at 0 (the first 12 KB) and at 0x20000, and where a read
    // finds the second: on large pages the boot area reads from logical
    // 0x1F800 on one page further, so data written at 0x20000 reads at
    // 0x1F800; on small pages logical 0x20000 is plain.
    for (const Device& dev : kDevices) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::to_string(dev.id) + (failing ? " block 1 fails" : ""));
            use_device(dev.id);
            const uint32_t bs = block_bytes();
            const bool large = bs == 0x20000;
            const uint32_t second_block = 0x20000 / bs;
            if (failing) add_fault("program-fails", second_block * bs);
            Bytes first = pattern(0x3000, 1), second = pattern(0x1000, 2);
            put_file("boot.bin", bin(0xBCA00000, 0x40000,
                                     {record(0xBCA00000, first), record(0xBCA20000, second)}));
            Bytes table_before = table_page();
            std::string out;
            EXPECT_EQ(flashwright("/u \\boot.bin", &out), 1) << out;

            init();
            EXPECT_EQ(read(0, 0x3000), first);
            EXPECT_EQ(read(large ? 0x1F800 : 0x20000, 0x1000), second);
            if (!failing) {
                EXPECT_EQ(table_page(), table_before);
            } else {
                EXPECT_EQ(table_pairs(),
                          (std::vector<Pair>{{uint16_t(second_block), uint16_t(dev.spare)}}));
            }
            power_cycle();
            init();
            EXPECT_EQ(read(0, 0x3000), first);
            EXPECT_EQ(read(large ? 0x1F800 : 0x20000, 0x1000), second);
            FlashResetForTest();
            EXPECT_EQ(verify("boot.bin", &out), 0) << out;
            // A byte that differs in the second record is found where the
            // boot area puts it.
            if (!failing) {
                Bytes changed = second;
                changed[0x123] ^= 1;
                put_file("boot.bin", bin(0xBCA00000, 0x40000,
                                         {record(0xBCA00000, first), record(0xBCA20000, changed)}));
                EXPECT_EQ(verify("boot.bin", &out), 1) << out;
                EXPECT_EQ(out,
                          "record 1 at 0x00000000, 12288 bytes: matches\n"
                          "record 2 at 0x00020000, 4096 bytes: differs at 0x00020123\n"
                          "1 of 2 records match\n");
            }
        }
    }
}

}  // namespace
