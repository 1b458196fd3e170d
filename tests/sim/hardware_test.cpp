// The simulated hardware core: devices attached by the profile, their state
// shared by the processes of a module and reset at power-on, the bus access
// time, and configuration errors that name what is wrong.
#include "devices/hardware.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/vclock.h"
#include "devices/bus.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::ModuleTest;

constexpr uint32_t kCken = 0x41300004;  // PXA27x clock enables

toml::table device(const char* model, int64_t base) {
    toml::table t;
    t.insert_or_assign("model", model);
    t.insert_or_assign("base", base);
    return t;
}

void set_devices(sim::Module& m, toml::array devices) {
    m.update_profile([&](sim::Profile& p) { p.table().insert_or_assign("device", devices); });
}

// A process of its own on the same module: its view is built anew.
void next_process(const std::filesystem::path& dir) {
    sim::detach_module();
    sim::attach_module(dir);
}

TEST_F(ModuleTest, BadDeviceTablesNameTheDeviceAndParameter) {
    struct Case {
        const char* what;
        toml::array devices;
        const char* message;
    };
    toml::table no_base;
    no_base.insert_or_assign("model", "pxa27x-clock");
    toml::table text_base = device("pxa27x-clock", 0);
    text_base.insert_or_assign("base", "0x41300000");
    // Numbers are integers: a float is refused, however large (toml++
    // would cast it to an integer before it checks the range).
    toml::table float_base = device("pxa27x-clock", 0);
    float_base.insert_or_assign("base", 4.2e100);
    toml::table float_word = device("nor-pair", 0);
    float_word.insert_or_assign("device-id", 24.0);
    Case cases[] = {
        {"unknown model", toml::array{device("pxa27x-toaster", 0x40000000)},
         "device 1 (pxa27x-toaster at 0x40000000): no such device model"},
        {"no base", toml::array{no_base}, "device 1 (pxa27x-clock): parameter 'base'"},
        {"base not a number", toml::array{text_base}, "parameter 'base'"},
        {"base a float", toml::array{float_base}, "parameter 'base'"},
        {"word a float", toml::array{float_word}, "parameter 'device-id'"},
        {"unaligned base", toml::array{device("pxa27x-clock", 0x41300002)}, "32-bit aligned"},
        {"base past 4 GB", toml::array{device("pxa27x-clock", 0x100000000)}, "parameter 'base'"},
        {"overlap",
         toml::array{device("pxa27x-clock", 0x41300000), device("pxa3xx-clock", 0x41300008)},
         "overlapping"},
        {"not a table", toml::array{1}, "device 1: not a table"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile p = mod().profile();
        p.table().insert_or_assign("device", c.devices);
        try {
            sim::devices::Hardware::build_devices(p);
            ADD_FAILURE() << "accepted";
        } catch (const sim::devices::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(ModuleTest, AProgramOnBadHardwareStopsAtItsFirstBusAccess) {
    set_devices(mod(), toml::array{device("no-such-chip", 0x40000000)});
    next_process(dir);
    testing::internal::CaptureStderr();
    EXPECT_THROW(sim::devices::bus_read32(0x40000000), sim::os::ProcessEnded);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no such device model"), std::string::npos) << err;
}

TEST_F(ModuleTest, EveryAccessCostsTheModulesBusTime) {
    for (uint32_t ns : {100u, 250u, 1u}) {
        SCOPED_TRACE(ns);
        mod().update_profile([ns](sim::Profile& p) { p.set("bus-access-ns", std::to_string(ns)); });
        next_process(dir);
        uint64_t before = sim::os::vclock_now_ns();
        sim::devices::bus_read32(kCken);           // decoded
        sim::devices::bus_write32(0x48000000, 1);  // undecoded
        EXPECT_EQ(sim::os::vclock_now_ns() - before, 2 * ns);
    }
}

TEST_F(ModuleTest, DeviceStateIsTheModulesAndPowerOnResetsIt) {
    uint32_t reset = sim::devices::bus_read32(kCken);
    sim::devices::bus_write32(kCken, reset | (1u << 14));
    // Another process of the module sees the same register.
    next_process(dir);
    EXPECT_EQ(sim::devices::bus_read32(kCken), reset | (1u << 14));
    // Power-on: the state in run/ goes, the devices come up in reset.
    sim::detach_module();
    sim::Module(dir).power_on();
    sim::attach_module(dir);
    EXPECT_EQ(sim::devices::bus_read32(kCken), reset);
}

TEST_F(ModuleTest, ChangedDevicesNeedAPowerOn) {
    sim::devices::bus_read32(kCken);  // state laid out for the default devices
    set_devices(
        mod(), toml::array{device("pxa27x-clock", 0x41300000), device("pxa3xx-clock", 0x41340000)});
    next_process(dir);
    testing::internal::CaptureStderr();
    EXPECT_THROW(sim::devices::bus_read32(kCken), sim::os::ProcessEnded);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("power it on again"), std::string::npos) << err;
    sim::detach_module();
    sim::Module(dir).power_on();
    sim::attach_module(dir);
    EXPECT_NE(sim::devices::bus_read32(0x41340000 + 0x0C), 0u);  // D0CKEN_A decoded
}

TEST_F(ModuleTest, AdjacentDevicesDecodeTheirOwnRanges) {
    // Two clock managers back to back: each address goes to its own.
    set_devices(
        mod(), toml::array{device("pxa3xx-clock", 0x40000018), device("pxa3xx-clock", 0x40000000)});
    next_process(dir);
    sim::devices::bus_write32(0x4000000C, 0x1);         // first D0CKEN_A
    sim::devices::bus_write32(0x40000018 + 0x0C, 0x2);  // second D0CKEN_A
    EXPECT_EQ(sim::devices::bus_read32(0x4000000C), 0x1u);
    EXPECT_EQ(sim::devices::bus_read32(0x40000018 + 0x0C), 0x2u);
    EXPECT_EQ(sim::devices::bus_read32(0x40000030), 0u);  // past both: undecoded
    EXPECT_NE(log("trace.log").find("0x40000030"), std::string::npos);
}

#ifndef _WIN32  // the other processes are forks
// Several processes (or threads) at the bus at once: each access and each
// hold of the lock is one at a time. The access count is kept under the
// lock without an atomic add, and the critical section below reads, waits
// and writes back a counter: either loses counts when two get in together.
TEST_F(ModuleTest, BusAccessesOfSeveralProcessesAreOneAtATime) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 20000;
    auto* shared = static_cast<volatile uint64_t*>(
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    auto work = [shared] {
        sim::devices::Hardware& hw = sim::devices::Hardware::get();
        for (int i = 0; i < kRounds; ++i) {
            sim::devices::bus_read32(kCken);
            hw.lock();
            uint64_t v = *shared;
            for (volatile int spin = 0; spin < 20; ++spin) {
            }
            *shared = v + 1;
            hw.unlock();
        }
    };
    for (bool processes : {true, false}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        *shared = 0;
        sim::devices::bus_read32(kCken);  // the hardware is built before any fork
        uint64_t before = sim::devices::Hardware::get().accesses();
        if (processes) {
            std::vector<pid_t> children;
            for (int w = 0; w < kWorkers; ++w) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    work();
                    _exit(0);
                }
                children.push_back(pid);
            }
            for (pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        } else {
            std::vector<std::thread> threads;
            for (int w = 0; w < kWorkers; ++w) threads.emplace_back(work);
            for (std::thread& t : threads) t.join();
        }
        EXPECT_EQ(*shared, uint64_t(kWorkers) * kRounds);
        EXPECT_EQ(sim::devices::Hardware::get().accesses() - before, uint64_t(kWorkers) * kRounds);
    }
    munmap(const_cast<uint64_t*>(shared), sizeof(uint64_t));
}

// A process killed while it holds the bus lock leaves the module usable:
// the next process at the bus takes the lock over, whether the dead one has
// been waited for yet or is still a zombie.
TEST_F(ModuleTest, AProcessKilledHoldingTheBusLockDoesNotWedgeTheModule) {
    for (bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "waited for" : "not waited for yet");
        uint32_t before = sim::devices::bus_read32(kCken);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sim::devices::Hardware::get().lock();
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(1);
            for (;;) pause();
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        if (reaped) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        sim::devices::bus_write32(kCken, before ^ (1u << 14));
        EXPECT_EQ(sim::devices::bus_read32(kCken), before ^ (1u << 14));
        if (!reaped) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // And the lock works as a lock for those left.
        sim::devices::Hardware::get().lock();
        sim::devices::Hardware::get().unlock();
    }
}
#endif

// The same with a program of its own that takes the bus lock and is killed
// holding it, on every host.
TEST_F(ModuleTest, AProgramKilledHoldingTheBusLockDoesNotWedgeTheModule) {
    uint32_t before = sim::devices::bus_read32(kCken);
    tessaro_test::Background holder(
        {tessaro_test::bin("bus_holder"), "--module", dir.string(), "bus"});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.wait_for_file(dir / "bus.held"));
    holder.kill();
    sim::devices::bus_write32(kCken, before ^ (1u << 14));
    EXPECT_EQ(sim::devices::bus_read32(kCken), before ^ (1u << 14));
    sim::devices::Hardware::get().lock();
    sim::devices::Hardware::get().unlock();
}

}  // namespace
