// Flashwright updates that meet on one module, as real processes: two
// started together (the second waits for "OnModuleFlash" and then runs), and
// one killed outright in the middle of its update followed by another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
    ASSERT_TRUE(midway) << tessaro_test::slurp(out);
    ASSERT_EQ(first.join(), tessaro_test::kKilledStatus) << "the update ended before it was killed";
    EXPECT_FALSE(image_in_place());

    EXPECT_TRUE(lock_free());
    RunResult r = update();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("box "), std::string::npos) << r.out;
    EXPECT_TRUE(image_in_place());
    EXPECT_TRUE(lock_free());
}

}  // namespace
