// Power-off and power-on of a module through the tool: what survives on its
// battery and what a power-on clears.
#include <signal.h>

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
        if (tessaro_test::slurp(e.path()).rfind("bootstart", 0) == 0) pid = std::stoi(e.path().filename());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, 0), 0);

    fs::remove_all(root, ec);
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = ::kill(pid, 0) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    if (!ended) ::kill(pid, SIGKILL);
}

}  // namespace
