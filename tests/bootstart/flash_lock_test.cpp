// bootstart and Flashwright on one flash at once: the real programs started
// together right after a power-on, bootstart extracting a tester delivery
// while Flashwright writes an image elsewhere in the flash. Both take the
// module-wide lock "OnModuleFlash" around their flash work, so whichever
// comes second waits, and both jobs end as if each had run alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "boot_fixture.h"
#include "devices/nor_pair.h"
#include "os/devnotify.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;
using tessaro_test::RunResult;

constexpr uint32_t kArea = 0x13C0000;
constexpr uint32_t kAreaLength = 0x40000;
constexpr uint32_t kImageAt = 0xC8000;  // where setting 5 below places OS images

std::string word(uint32_t w) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
    return s;
}

// Bytes no status word of the chips looks like, different at every offset.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

std::string tester_record(const std::string& name, const std::string& data) {
    std::string r = "TEST" + name + std::string(32 - name.size(), '\0') +
                    word(static_cast<uint32_t>(data.size())) + data;
    r.resize((r.size() + 3) & ~size_t(3), '\0');
    return r;
}

// A BIN file of one record at `address`.
std::string bin_file(uint32_t address, const std::string& data) {
    uint32_t sum = 0;
    for (char c : data) sum += static_cast<uint8_t>(c);
    return "B000FF\n" + word(address) + word(static_cast<uint32_t>(data.size())) + word(address) +
           word(static_cast<uint32_t>(data.size())) + word(sum) + data + word(0) + word(address) +
           word(0);
}

class FlashLockTest : public boot_test::BootTest {
protected:
    void SetUp() override {
        BootTest::SetUp();
        set("config.12", "0x800000");
        set("config.5", "0xC8000,0x1400000,0x40000,0,0,0");
    }
    void write_flash(uint32_t offset, const std::string& bytes) {
        std::fstream f(dir / sim::devices::kNorImageFile,
                       std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(offset);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.flush());
    }
    std::string read_flash(uint32_t offset, size_t n) const {
        return tessaro_test::flash_bytes(dir, offset, static_cast<uint32_t>(n));
    }
};

TEST_F(FlashLockTest, ExtractionAndUpdateStartedTogetherBothEndAsIfAlone) {
    // Large enough that each program's flash work spans many of the other's
    // bus accesses when both run unlocked.
    const std::string tester = pattern(96 * 1024, 1);
    const std::string notes = pattern(40 * 1024 + 3, 2);
    const std::string image = pattern(96 * 1024, 3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_flash(kArea, tester_record("\\notes.dat", notes) +
                               tester_record("\\tester.exe", tester) + std::string(16, '\xFF'));
        write_flash(kImageAt, std::string(image.size(), '\0'));  // an older image
        std::ofstream(host("os.bin"), std::ios::binary) << bin_file(0x80001000, image);
        std::filesystem::remove(host("tester.exe"));
        std::filesystem::remove(host("notes.dat"));

        // The module as it comes up: a power-on, then bootstart, with an
        // update started at the same time.
        sim::detach_module();
        sim::Module(dir).power_on();
        sim::attach_module(dir);
        sim::os::set_end_idle_waits(true);  // bootstart ends once it waits for volumes
        sim::detach_module();
        const std::string script = (dir / "ui-script.txt").string();
        std::ofstream(script, std::ios::binary).flush();  // no answers: none are asked
        RunResult boot, update;
        std::thread first([&] { boot = run({bin("bootstart"), "--module", dir.string(), "--"}); });
        std::thread second([&] {
            update = run({bin("flashwright"), "--module", dir.string(), "--ui", script, "--",
                          "/u \\os.bin"});
        });
        first.join();
        second.join();
        sim::attach_module(dir);

        // bootstart: every file whole, the area erased, the tester started.
        EXPECT_EQ(boot.status, 0) << boot.err;
        EXPECT_EQ(file("tester.exe"), tester);
        EXPECT_EQ(file("notes.dat"), notes);
        EXPECT_EQ(read_flash(kArea, kAreaLength), std::string(kAreaLength, '\xFF'));
        std::string debug = log("debug.log");
        EXPECT_NE(
            debug.find("Found \\notes.dat\r\nFound \\tester.exe\r\nLaunching \\tester.exe\r\n"),
            std::string::npos)
            << debug;
        EXPECT_EQ(debug.find("ERROR"), std::string::npos) << debug;
        EXPECT_NE(log("processes.log").find("\"\\tester.exe\""), std::string::npos);

        // Flashwright: the image in place, no box, the dialog ended normally.
        EXPECT_EQ(update.status, 1) << update.err;
        EXPECT_EQ(update.out.find("box "), std::string::npos) << update.out;
        EXPECT_NE(update.out.find("end 102 0"), std::string::npos) << update.out;
        EXPECT_TRUE(read_flash(kImageAt, image.size()) == image);
        if (HasFailure()) break;
    }
}

}  // namespace
