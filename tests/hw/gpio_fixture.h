// Shared by the tests of the GPIO and clock helpers (both builds): a module
// per case with the processor chosen, the helpers released around each case
// (their process-wide state outlives a module), snapshots of the GPIO and
// MFPR pages to see what a call changed, and the models' access log to see
// what it read and wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/faults.h"
#include "core/profile.h"
#include "core/vclock.h"
#include "devices/bus.h"
#include "devices/gpio_block.h"
#include "devices/hardware.h"
#include "hw/clock.h"
#include "hw/gpio.h"
#include "os/register_windows.h"
#include "support/module_fixture.h"

namespace gpio_test {

constexpr uint32_t kGpio = 0x40E00000;
constexpr uint32_t kMfp = 0x40E10000;

// Register offset -> value.
using Regs = std::map<uint32_t, uint32_t>;

inline std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
    return buf;
}

// "W gpio 0x20=0x200", one access per line.
inline std::string describe(const std::vector<sim::devices::GpioAccess>& log, bool writes_only) {
    std::string out;
    for (const auto& a : log) {
        if (writes_only && !a.write) continue;
        std::string dev = a.model == "pxa3xx-mfp" ? "mfp" : "gpio";
        out += std::string(a.write ? "W " : "R ") + dev + " " + hex(a.offset) + "=" + hex(a.value) +
               "\n";
    }
    return out;
}

inline std::string describe(const Regs& regs) {
    std::string out;
    for (auto& [offset, value] : regs) out += hex(offset) + "=" + hex(value) + "\n";
    return out;
}

class HwTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        GpioRelease();
        ClockRelease();
    }
    void TearDown() override {
        GpioRelease();
        ClockRelease();
        ModuleTest::TearDown();
    }

    // A fresh module with this processor; the helpers map anew on it.
    void use_cpu(const std::string& cpu) {
        GpioRelease();
        ClockRelease();
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu(cpu);
        recreate(desc);
    }

    // A helper's map-on-first-use and release, on a module with `cpu`:
    // `first` maps (the Init call), `use` maps again through an operation,
    // and while mapped the process holds `pages` more reservations and
    // windows; `release` gives every one back, round after round. With
    // `failing` (a physical page whose VirtualCopy fails) set, what is left
    // is released as well.
    template <class First, class Use, class Release>
    void expect_release_frees(const std::string& cpu, const char* failing, size_t pages,
                              First first, Use use, Release release) {
        use_cpu(cpu);
        sim::os::faults_reset();
        const size_t reservations = sim::os::reservation_count();
        const size_t windows = sim::os::window_count();
        if (failing) sim::os::fault_inject("VirtualCopy", ERROR_NOT_ENOUGH_MEMORY, -1, failing);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            if (round == 0)
                first();
            else
                use();
            EXPECT_EQ(sim::os::reservation_count(), reservations + pages);
            EXPECT_EQ(sim::os::window_count(), windows + pages);
            release();
            EXPECT_EQ(sim::os::reservation_count(), reservations);
            EXPECT_EQ(sim::os::window_count(), windows);
        }
        sim::os::faults_reset();
    }

    // Every word of a device page but the GPLR levels (which follow from
    // direction, latch and the outside, and are checked on their own).
    static Regs page(uint32_t base) {
        Regs r;
        for (uint32_t off = 0; off < 0x1000; off += 4) {
            if (base == kGpio && (off == 0x000 || off == 0x004 || off == 0x008 || off == 0x100))
                continue;
            r[off] = sim::devices::bus_read32(base + off);
        }
        return r;
    }
    static Regs changed(const Regs& before, const Regs& after) {
        Regs out;
        for (auto& [off, v] : after) {
            auto it = before.find(off);
            if (it == before.end() || it->second != v) out[off] = v;
        }
        return out;
    }
    static bool has_mfp() { return sim::devices::Hardware::get().find("pxa3xx-mfp") != nullptr; }

    struct Pages {
        Regs gpio, mfp;
    };
    static Pages pages() { return {page(kGpio), has_mfp() ? page(kMfp) : Regs{}}; }

    // What `call` changed in the two pages, and the accesses it made.
    template <class Call>
    static void observe(Call&& call, Regs& gpio, Regs& mfp, std::string& accesses) {
        Pages before = pages();
        sim::devices::gpio_log_start();
        call();
        accesses = describe(sim::devices::gpio_log_take(), false);
        Pages after = pages();
        gpio = changed(before.gpio, after.gpio);
        mfp = changed(before.mfp, after.mfp);
    }
};

}  // namespace gpio_test
