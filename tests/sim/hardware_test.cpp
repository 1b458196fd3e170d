// The simulated hardware core: devices attached by the profile, their state
// shared by the processes of a module and reset at power-on, the bus access
// time, and configuration errors that name what is wrong.
#include "devices/hardware.h"

#include "devices/bus.h"
#include "core/runtime.h"
#include "core/vclock.h"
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
    set_devices(mod(), toml::array{device("pxa27x-clock", 0x41300000),
                                   device("pxa3xx-clock", 0x41340000)});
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
    set_devices(mod(), toml::array{device("pxa3xx-clock", 0x40000018), device("pxa3xx-clock", 0x40000000)});
    next_process(dir);
    sim::devices::bus_write32(0x4000000C, 0x1);         // first D0CKEN_A
    sim::devices::bus_write32(0x40000018 + 0x0C, 0x2);  // second D0CKEN_A
    EXPECT_EQ(sim::devices::bus_read32(0x4000000C), 0x1u);
    EXPECT_EQ(sim::devices::bus_read32(0x40000018 + 0x0C), 0x2u);
    EXPECT_EQ(sim::devices::bus_read32(0x40000030), 0u);  // past both: undecoded
    EXPECT_NE(log("trace.log").find("0x40000030"), std::string::npos);
}

}  // namespace
