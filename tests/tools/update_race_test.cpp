// Flashwright updates that meet on one module, as real processes: two
// started together (the second waits for "OnModuleFlash" and then runs), one
// killed outright in the middle of its update followed by another, and one
// beside bootstart's start-up, which extracts a tester from the flash; on NOR
// and on NAND.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ce.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::bin;
using tessaro_test::RunResult;
using tessaro_test::tessaro;

namespace {

class UpdateRace : public ::testing::Test {
protected:
    void SetUp() override {
        root = tessaro_test::make_temp_dir("update-race");
        dir = root / "mod";
        ASSERT_EQ(tessaro({"init", dir.string(), "--factory"}).status, 0);
    }
    void TearDown() override {
        sim::detach_module();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // An OS image of one record of `n` bytes at the image's start, on the
    // module as \os.bin.
    void image(size_t n) {
        record.resize(n);
        for (size_t i = 0; i < n; ++i) record[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        tessaro_test::spit(root / "k.dat", record);
        RunResult r =
            tessaro({"bin", "make", (root / "os.bin").string(), "--start", "0x80001000", "--length",
                     std::to_string(n), "--record", "0x80001000:" + (root / "k.dat").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tessaro({"put", dir.string(), (root / "os.bin").string(), "\\os.bin"}).status, 0);
    }
    RunResult update() {
        return tessaro_test::run(
            {bin("flashwright"), "--module", dir.string(), "--", "/u", "\\os.bin"});
    }
    // The record where an OS image starts: the kernel's setting 5, 0x80000.
    bool image_in_place() const {
        uint32_t n = static_cast<uint32_t>(record.size());
        return tessaro_test::flash_bytes(dir, 0x80000, n) == record;
    }
    bool lock_free() {
        sim::attach_module(dir);
        HANDLE m = CreateMutexW(nullptr, FALSE, u"OnModuleFlash");
        bool free = m && WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
        if (free) ReleaseMutex(m);
        if (m) CloseHandle(m);
        sim::detach_module();
        return free;
    }
    fs::path root, dir;
    std::string record;
};

TEST_F(UpdateRace, TwoUpdatesStartedTogetherBothCompleteOneAfterTheOther) {
    image(0x20000);
    RunResult a, b;
    std::thread first([&] { a = update(); });
    std::thread second([&] { b = update(); });
    first.join();
    second.join();
    for (const RunResult* r : {&a, &b}) {
        EXPECT_EQ(r->status, 1) << r->err;
        EXPECT_EQ(r->out.find("box "), std::string::npos) << r->out;
        EXPECT_NE(r->out.find("end 102 0"), std::string::npos) << r->out;
    }
    EXPECT_TRUE(image_in_place());
    EXPECT_TRUE(lock_free());
}

TEST_F(UpdateRace, AnUpdateKilledMidwayLeavesNoLockAndTheNextOneVerifies) {
    image(0x100000);
    // The first update runs with its transcript in a file; once it shows the
    // record 448 KB programmed, it is killed.
    fs::path out = root / "first.txt";
    std::string exe = bin("flashwright"), mod = dir.string();
    std::vector<std::string> args = {exe, "--module", mod, "--", "/u", "\\os.bin"};
    tessaro_test::Background first(args, out);
    ASSERT_TRUE(first.started());
    bool midway = false;
    for (int i = 0; i < 6000 && !midway; ++i) {
        std::string t = tessaro_test::slurp(out);
        midway = t.find("pos 1003 448\n") != std::string::npos;
        if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first.kill();
    int status = first.join();
    ASSERT_TRUE(midway) << tessaro_test::slurp(out);
    ASSERT_EQ(status, tessaro_test::kKilledStatus) << "the update ended before it was killed";
    EXPECT_FALSE(image_in_place());

    EXPECT_TRUE(lock_free());
    RunResult r = update();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("box "), std::string::npos) << r.out;
    EXPECT_TRUE(image_in_place());
    EXPECT_TRUE(lock_free());
}

// The same on NAND (a pair of 0x75EC): the image is checked as `tessaro flash
// verify` reads it, through the relocation table.
class NandUpdateRace : public UpdateRace {
protected:
    void SetUp() override {
        root = tessaro_test::make_temp_dir("update-race-nand");
        dir = root / "mod";
        ASSERT_EQ(tessaro({"init", dir.string(), "--cpu", "pxa320", "--flash", "nand:0x75EC",
                           "--factory"})
                      .status,
                  0);
    }
    bool verified() {
        RunResult r = tessaro({"flash", dir.string(), "verify", (root / "os.bin").string()});
        return r.status == 0;
    }
};

TEST_F(NandUpdateRace, AnUpdateKilledMidwayLeavesNoLockAndTheNextOneVerifies) {
    image(0x400000);
    fs::path out = root / "first.txt";
    tessaro_test::Background first(
        {bin("flashwright"), "--module", dir.string(), "--", "/u", "\\os.bin"}, out);
    ASSERT_TRUE(first.started());
    // Killed once the record's bar shows some 40 % programmed (its steps
    // follow the pages the block map writes, not fixed ones).
    // The last value given to the record's bar, and the bar's range.
    auto last = [&](const char* what) {
        std::string t = tessaro_test::slurp(out);
        int value = -1;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
            value = std::atoi(t.c_str() + at + std::strlen(what));
        return value;
    };
    bool midway = false;
    for (int i = 0; i < 30000 && !midway; ++i) {
        int range = last("range 1003 0 ");
        midway = range > 0 && last("pos 1003 ") >= range * 2 / 5;
        if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    first.kill();
    int status = first.join();
    ASSERT_TRUE(midway) << tessaro_test::slurp(out);
    ASSERT_EQ(status, tessaro_test::kKilledStatus) << "the update ended before it was killed";
    ASSERT_LT(last("pos 1003 "), last("range 1003 0 ")) << tessaro_test::slurp(out);
    EXPECT_FALSE(verified());

    EXPECT_TRUE(lock_free());
    RunResult r = update();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("box "), std::string::npos) << r.out;
    EXPECT_TRUE(verified());
    EXPECT_TRUE(lock_free());
    RunResult t = tessaro({"flash", dir.string(), "table"});
    EXPECT_NE(t.out.find("0 relocated"), std::string::npos) << t.out;
}

TEST_F(NandUpdateRace, TwoUpdatesStartedTogetherBothComplete) {
    image(0x40000);
    RunResult a, b;
    std::thread first([&] { a = update(); });
    std::thread second([&] { b = update(); });
    first.join();
    second.join();
    for (const RunResult* r : {&a, &b}) {
        EXPECT_EQ(r->status, 1) << r->err;
        EXPECT_EQ(r->out.find("box "), std::string::npos) << r->out;
        EXPECT_NE(r->out.find("end 102 0"), std::string::npos) << r->out;
    }
    EXPECT_TRUE(verified());
    EXPECT_TRUE(lock_free());
}

// bootstart starts with a tester requested (option bit 0x800000 of setting
// 12) and one in the tester area; an update starts while bootstart starts
// up. Whichever takes the flash lock first, the other waits: the tester's
// files are extracted and its area erased (its program is no program of the
// module: bootstart cannot start it), and the update verifies.
void update_beside_bootstart(const fs::path& root, const fs::path& dir,
                             const std::function<bool()>& image_ok) {
    tessaro_test::spit(root / "data.ini", "[tester]\nrun=1\n");
    tessaro_test::spit(root / "t.exe", "MZ");
    RunResult r =
        tessaro({"tester", dir.string(), "pack", (root / "data.ini").string() + "=\\data.ini",
                 (root / "t.exe").string() + "=\\t.exe"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tessaro({"set", dir.string(), "config.12=0x800000"}).status, 0);

    fs::path boot_out = root / "boot.txt";
    tessaro_test::Background boot({bin("tessaro"), "boot", dir.string(), "--until-idle"}, boot_out);
    ASSERT_TRUE(boot.started());
    // bootstart runs once the boot has powered the module on.
    bool up = false;
    for (int i = 0; i < 6000 && !up; ++i) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir / "run" / "programs", ec))
            up = up || tessaro_test::slurp(e.path()).rfind("bootstart", 0) == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RunResult u =
        tessaro_test::run({bin("flashwright"), "--module", dir.string(), "--", "/u", "\\os.bin"});
    int status = boot.join();
    ASSERT_TRUE(up);
    EXPECT_EQ(status, 0) << tessaro_test::slurp(boot_out);
    EXPECT_EQ(u.status, 1) << u.err;
    EXPECT_EQ(u.out.find("box "), std::string::npos) << u.out;
    EXPECT_TRUE(image_ok());
    EXPECT_EQ(tessaro_test::slurp(dir / "fs" / "data.ini"), "[tester]\nrun=1\n");
    RunResult list = tessaro({"tester", dir.string(), "list"});
    EXPECT_EQ(list.out.find("data.ini"), std::string::npos) << list.out;
    tessaro({"halt", dir.string()});
}

TEST_F(UpdateRace, AnUpdateBesideBootstartsStartUpBothComplete) {
    image(0x40000);
    update_beside_bootstart(root, dir, [this] { return image_in_place(); });
    EXPECT_TRUE(lock_free());
}

TEST_F(NandUpdateRace, AnUpdateBesideBootstartsStartUpBothComplete) {
    image(0x40000);
    update_beside_bootstart(root, dir, [this] { return verified(); });
    EXPECT_TRUE(lock_free());
}

}  // namespace
