// The module's clock while nothing runs: a program that starts adds the host
// time that passed since a program last started or ended, less what the
// clock moved meanwhile, at most ten seconds; TESSARO_IDLE_TIME gives a
// fixed time instead, or none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/vclock.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;

constexpr uint64_t kS = 1000000000ull;

uint64_t host_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

class IdleClock : public tessaro_test::ModuleTest {
protected:
    void TearDown() override {
        tessaro_test::set_env("TESSARO_IDLE_TIME", "0");  // as the test support sets it
        ModuleTest::TearDown();
    }
    // How far the clock moved while a program (one that does nothing on the
    // bus) ran.
    uint64_t program_moves_clock() {
        uint64_t before = sim::os::vclock_now_ns();
        tessaro_test::RunResult r = run({bin("echo_program"), "--module", dir.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return sim::os::vclock_now_ns() - before;
    }
};

TEST_F(IdleClock, HostTimeCountsLessWhatTheClockMovedAtMostTenSeconds) {
    struct Case {
        const char* name;
        uint64_t host_ago_ns;     // when a program was last seen, before now
        uint64_t clock_moved_ns;  // how far the clock moved since
        bool first;               // no program since power-on
        uint64_t added_ns;
        bool exact;  // else the host's time to start the program counts too
    };
    const Case cases[] = {
        {"a week idle", 7 * 24 * 3600 * kS, 0, false, 10 * kS, true},
        {"a minute idle, the clock moved 55 s of it", 60 * kS, 55 * kS, false, 5 * kS, false},
        {"the clock kept up with a busy minute", 60 * kS, 70 * kS, false, 0, true},
        {"first program after power-on", 0, 0, true, 0, true},
    };
    tessaro_test::set_env("TESSARO_IDLE_TIME", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::os::ClockPage& page = sim::os::clock_page();
        sim::os::vclock_advance_ns(c.clock_moved_ns + 1);
        page.seen_now_ns = sim::os::vclock_now_ns() - c.clock_moved_ns;
        // The time the host takes to start the program is idle time too.
        uint64_t start = host_now_ns();
        page.seen_host_ns = c.first ? 0 : start - c.host_ago_ns;
        uint64_t moved = program_moves_clock();
        uint64_t took = host_now_ns() - start;
        if (c.exact) {
            EXPECT_EQ(moved, c.added_ns);
        } else {
            EXPECT_GE(moved, c.added_ns);
            EXPECT_LE(moved, c.added_ns + took);
        }
    }
}

TEST_F(IdleClock, AFixedIdleTimeIsAddedAtEveryStartWhateverTheHostDid) {
    struct Case {
        const char* value;
        uint64_t added_ns;
    };
    const Case cases[] = {{"2000", 2 * kS}, {"0", 0}, {"250", kS / 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        tessaro_test::set_env("TESSARO_IDLE_TIME", c.value);
        sim::os::clock_page().seen_host_ns = host_now_ns() - 3600 * kS;  // an hour ago
        EXPECT_EQ(program_moves_clock(), c.added_ns);
        EXPECT_EQ(program_moves_clock(), c.added_ns);  // and again at the next start
    }
}

TEST_F(IdleClock, AnIdleTimeThatIsNoNumberStopsTheProgramWithOneLine) {
    for (const char* value : {"2s", "-5", "1.5", "99999999999999"}) {
        SCOPED_TRACE(value);
        tessaro_test::set_env("TESSARO_IDLE_TIME", value);
        uint64_t before = sim::os::vclock_now_ns();
        tessaro_test::RunResult r = run({bin("echo_program"), "--module", dir.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "echo_program: TESSARO_IDLE_TIME \"" + std::string(value) +
                             "\": expected a number of milliseconds (0: no idle time)\n");
        EXPECT_EQ(log("debug.log"), "");  // the program never ran
        EXPECT_EQ(sim::os::vclock_now_ns(), before);
    }
}

}  // namespace
