// The pace of a program's virtual time: with --pace F each thread that moves
// the module's clock on is held until the host's time has caught up with
// what it moved, divided by F; without a pace it runs as fast as the host
// can. Only the lower bound is checked here: how much faster than that the
// host may be belongs to no test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ce.h"
#include "core/vclock.h"
#include "os/host_process.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;

class Pace : public tessaro_test::ModuleTest {
protected:
    void TearDown() override {
        sim::os::vclock_set_pace(0);
        ModuleTest::TearDown();
    }
};

double real_ms_of(void (*work)(uint64_t), uint64_t virtual_ms) {
    auto t0 = std::chrono::steady_clock::now();
    work(virtual_ms);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(Pace, AThreadTakesAtLeastItsVirtualTimeOverThePace) {
    struct Case {
        const char* what;
        double pace;
        uint64_t virtual_ms;
        void (*work)(uint64_t);
    };
    // At most this much host time counts as caught up already when a
    // thread starts moving the clock.
    constexpr double kSlackMs = 20;
    const Case cases[] = {
        {"Sleep at the module's pace", 1, 150, [](uint64_t ms) { Sleep(static_cast<DWORD>(ms)); }},
        {"Sleep ten times faster", 10, 1500, [](uint64_t ms) { Sleep(static_cast<DWORD>(ms)); }},
        {"Sleep at half the pace", 0.5, 75, [](uint64_t ms) { Sleep(static_cast<DWORD>(ms)); }},
        // As bus accesses move it: many small steps, held together.
        {"steps of 100 ns", 1, 150,
         [](uint64_t ms) {
             for (uint64_t i = 0; i < ms * 10000; ++i) sim::os::vclock_advance_ns(100);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::os::vclock_set_pace(c.pace);
        EXPECT_EQ(sim::os::vclock_pace(), c.pace);
        uint64_t v0 = sim::os::vclock_now_ns();
        double real = real_ms_of(c.work, c.virtual_ms);
        EXPECT_GE(sim::os::vclock_now_ns() - v0, c.virtual_ms * 1000000ull);
        EXPECT_GE(real, c.virtual_ms / c.pace - kSlackMs);
    }
    sim::os::vclock_set_pace(0);
    EXPECT_EQ(sim::os::vclock_pace(), 0);
}

TEST(PaceText, IsAPlainNumberOfTimesRealTime) {
    struct Case {
        const char* text;
        double pace;  // 0: refused
    };
    const Case cases[] = {
        {"1", 1},         {"0.5", 0.5},     {"20", 20},
        {"0.001", 0.001}, {"1000000", 1e6}, {"0", 0},
        {"0.0009", 0},    {"1000001", 0},   {"-1", 0},
        {"+2", 0},        {"", 0},          {"abc", 0},
        {"1e3", 0},       {"0x10", 0},      {"inf", 0},
        {"nan", 0},       {"1.", 0},        {".5", 0},
        {"1.2.3", 0},     {"2 ", 0},        {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.pace > 0) {
            EXPECT_EQ(sim::os::parse_pace(c.text), c.pace);
        } else {
            EXPECT_THROW(sim::os::parse_pace(c.text), std::invalid_argument);
        }
    }
}

TEST_F(Pace, AProgramRefusesABadPaceAndRunsWithAGoodOne) {
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{"--pace", "0"}, 2, "--pace \"0\": expected a number of times real time"},
        {{"--pace=fast"}, 2, "--pace \"fast\": expected"},
        {{"--pace", "--", "paced"}, 2, "--pace \"--\": expected"},
        {{"--pace"}, 2, "--pace needs a value"},
        {{"--pace", "4"}, 0, ""},
        {{"--pace=0.25"}, 0, ""},
    };
    auto runs = [&] {
        std::string text = log("debug.log");
        int n = 0;
        for (size_t at = text.find("cmdline=[paced]"); at != std::string::npos;
             at = text.find("cmdline=[paced]", at + 1))
            ++n;
        return n;
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> argv = {bin("echo_program"), "--module", dir.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (argv.back() != "paced" && argv.back() != "--pace") {
            argv.push_back("--");
            argv.push_back("paced");
        }
        tessaro_test::RunResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused option runs nothing.
        if (c.status == 0) ++ran;
        EXPECT_EQ(runs(), ran);
    }
}

#ifndef _WIN32  // the host's process list as POSIX gives it
TEST_F(Pace, APacedProgramIsStillFoundOnItsModule) {
    // The pace's value comes before --module: the module is still read from
    // the program's command line (tessaro halt ends what runs on a module).
    tessaro_test::Background held(
        {bin("echo_program"), "--pace", "1", "--module", dir.string(), "--", "hold"});
    ASSERT_TRUE(held.started());
    bool listed = false;
    for (int i = 0; i < 20000 && !listed; ++i) {
        if (log("debug.log").find("cmdline=[hold]") != std::string::npos)
            for (const auto& p : sim::os::host::host_programs()) {
                std::error_code ec;
                if (p.name == "echo_program" && std::filesystem::equivalent(p.module, dir, ec))
                    listed = true;
            }
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(listed);
    std::ofstream(dir / "fs" / "release").put('x');
    EXPECT_EQ(held.join(), 0);
}
#endif

}  // namespace
