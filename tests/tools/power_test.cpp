// Power-off and power-on of a module through the tool: what survives on its
// battery and what a power-on clears.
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

}  // namespace
