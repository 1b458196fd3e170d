// Power-off and power-on of a module through the tool: what survives on its
// battery and what a power-on clears.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/vclock.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;

class PowerTest : public tessaro_test::ModuleTest {
protected:
    std::string rtc_get() {
        auto r = run({bin("tessaro"), "rtc", dir.string(), "get"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(PowerTest, TheClockChipCountsTheTimeUntilPowerOff) {
    ASSERT_EQ(run({bin("tessaro"), "rtc", dir.string(), "set", "2026-03-01 10:00:00"}).status, 0);
    // The module runs for an hour and a half of its own time ...
    sim::os::vclock_advance_ms(90ull * 60 * 1000);
    sim::detach_module();
    // ... then is switched off; at the next power-on the chip shows that time.
    auto off = run({bin("tessaro"), "halt", dir.string()});
    ASSERT_EQ(off.status, 0) << off.err;
    sim::Module(dir).power_on();
    EXPECT_NE(rtc_get().find("2026-03-01 11:30:00"), std::string::npos) << rtc_get();
    sim::attach_module(dir);
}

// A resident program ends with its module: bootstart, started by a power-on,
// must not outlive the module directory (a test's temporary module, a module
// deleted by hand) and wait for ever for volumes that never come.
TEST(ModuleLifetime, AResidentProgramEndsWhenItsModuleIsRemoved) {
    namespace fs = std::filesystem;
    fs::path root = tessaro_test::make_temp_dir("gone");
    fs::path mod = root / "mod";
    ASSERT_EQ(run({bin("tessaro"), "init", mod.string()}).status, 0);
    ASSERT_EQ(run({bin("tessaro"), "boot", mod.string()}).status, 0);
    int pid = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(mod / "run" / "programs", ec))
        if (tessaro_test::slurp(e.path()).rfind("bootstart", 0) == 0)
            pid = std::stoi(e.path().filename());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(tessaro_test::process_alive(pid));

    fs::remove_all(root, ec);
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = !tessaro_test::process_alive(pid);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    if (!ended) tessaro_test::kill_process(pid);
}

// halt ends every program running on the module, also those its list of
// started programs does not hold: started from the host by hand, or left
// when the list went with run/. A program of another module stays.
TEST(ModuleLifetime, HaltEndsProgramsTheModuleDoesNotList) {
    namespace fs = std::filesystem;
    fs::path root = tessaro_test::make_temp_dir("halt");
    fs::path mod = root / "mod", other = root / "other";
    ASSERT_EQ(run({bin("tessaro"), "init", mod.string()}).status, 0);
    ASSERT_EQ(run({bin("tessaro"), "init", other.string()}).status, 0);
    ASSERT_EQ(run({bin("tessaro"), "boot", mod.string()}).status, 0);
    std::error_code ec;
    fs::remove_all(mod / "run" / "programs", ec);  // the list is gone
    tessaro_test::Background by_hand({bin("echo_program"), "--module", mod.string(), "hold"});
    tessaro_test::Background by_hand_eq({bin("echo_program"), "--module=" + mod.string(), "hold"});
    tessaro_test::Background elsewhere({bin("echo_program"), "--module", other.string(), "hold"});
    auto started = [](const fs::path& m, size_t n) {
        for (int i = 0; i < 2000; ++i) {
            std::string log = tessaro_test::slurp(m / "log" / "debug.log");
            if (size_t(std::count(log.begin(), log.end(), '\n')) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(started(mod, 2));
    ASSERT_TRUE(started(other, 1));

    auto off = run({bin("tessaro"), "halt", mod.string()});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("ended bootstart (host process "), std::string::npos) << off.out;
    EXPECT_EQ(std::count(off.out.begin(), off.out.end(), '\n'), 3) << off.out;
    EXPECT_EQ(by_hand.join(), tessaro_test::kKilledStatus);
    EXPECT_EQ(by_hand_eq.join(), tessaro_test::kKilledStatus);
    // The other module's program runs on until it is released.
    tessaro_test::spit(other / "fs" / "release", "");
    EXPECT_EQ(elsewhere.join(), 0);
    // Nothing is left to end.
    EXPECT_EQ(run({bin("tessaro"), "halt", mod.string()}).out, "");
    if (!::testing::Test::HasFailure()) fs::remove_all(root, ec);
}

}  // namespace
