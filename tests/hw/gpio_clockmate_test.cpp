// The GPIO helpers as clockmate's build has them: the multi-function-pin
// path on the PXA320 only (the PXA300 takes the PXA27x layout), PULL_SEL
// cleared with the alternate function, and the I2C pin set-up it runs.
#include <functional>

#include "gpio_fixture.h"

namespace {

using gpio_test::describe;
using gpio_test::HwTest;
using gpio_test::kGpio;
using gpio_test::kMfp;
using gpio_test::Regs;
using sim::devices::bus_read32;
using sim::devices::bus_write32;

TEST_F(HwTest, ClockmateBuildChangesTheseRegisters) {
    struct Case {
        const char* id;
        const char* cpu;
        uint32_t mfpr_before;  // written to MFPR 0x414 (pin 32 on both PXA3xx) first
        std::function<void()> call;
        Regs gpio;
        Regs mfp;
    };
    const Case cases[] = {
        // PXA320: bits 15 and 2..0 cleared, then the function.
        {"GpioSetFunction(32, 1, 1)",
         "pxa320",
         0xC0F5,
         [] { GpioSetFunction(32, 1, 1); },
         {{0x010, 1}},
         {{0x414, 0x40F1}}},
        {"GpioSetFunction(32, 0, 0)",
         "pxa320",
         0x8000,
         [] { GpioSetFunction(32, 0, 0); },
         {},
         {{0x414, 0}}},
        {"MfpWrite(32, 0x8003)", "pxa320", 0, [] { MfpWrite(32, 0x8003); }, {}, {{0x414, 0x8003}}},
        // PXA300: the PXA27x layout, so no MFPR is touched; the GAFR word the
        // call writes is not there on a PXA3xx.
        {"GpioSetFunction(32, 1, 1)",
         "pxa300",
         0xC0F5,
         [] { GpioSetFunction(32, 1, 1); },
         {{0x010, 1}},
         {}},
        {"MfpWrite(32, 0x8003)", "pxa300", 0xC0F5, [] { MfpWrite(32, 0x8003); }, {}, {}},
        {"GpioSetDirection(139, 1): no pad table, reduced to 11",
         "pxa300",
         0,
         [] { GpioSetDirection(139, 1); },
         {{0x00C, 1u << 11}},
         {}},
        // A pad from 128 up gets its direction through its reduced bit as
        // well when its function is set (no GAFR word is there to take it).
        {"GpioSetFunction(130, 1, 1): reduced to 2",
         "pxa300",
         0,
         [] { GpioSetFunction(130, 1, 1); },
         {{0x00C, 1u << 2}},
         {}},
        // PXA27x as in the other build.
        {"GpioSetFunction(117, 1, 1)",
         "pxa270",
         0,
         [] { GpioSetFunction(117, 1, 1); },
         {{0x070, 1u << 10}, {0x10C, 1u << 21}},
         {}},
        // Beyond the PXA320's table, or the controller: nothing.
        {"GpioSetFunction(146, 1, 1)", "pxa320", 0, [] { GpioSetFunction(146, 1, 1); }, {}, {}},
        {"GpioSetFunction(256, 1, 1)", "pxa300", 0, [] { GpioSetFunction(256, 1, 1); }, {}, {}},
        {"GpioSetFunction(128, 1, 1)", "pxa270", 0, [] { GpioSetFunction(128, 1, 1); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " on " + c.cpu);
        use_cpu(c.cpu);
        if (has_mfp()) bus_write32(kMfp + 0x414, c.mfpr_before);
        Regs gpio, mfp;
        std::string accesses;
        observe(c.call, gpio, mfp, accesses);
        EXPECT_EQ(describe(gpio), describe(c.gpio)) << "GPIO page; accesses:\n" << accesses;
        EXPECT_EQ(describe(mfp), describe(c.mfp)) << "MFPR page; accesses:\n" << accesses;
    }
}

TEST_F(HwTest, ClockmatePxa300ReadsNoMfpr) {
    use_cpu("pxa300");
    bus_write32(kMfp + 0x414, 0x8005);
    EXPECT_EQ(MfpRead(32), 0u);
    EXPECT_EQ(GpioGetFunction(32), 0u) << "the GAFR the PXA27x layout reads is not there";
}

// clockmate's I2C set-up: the I2C unit's clock, then its two pins handed to
// the I2C controller (alternate function 1, outputs).
TEST_F(HwTest, ClockmateI2cPinSetUp) {
    struct Case {
        const char* cpu;
        unsigned scl, sda;
        uint32_t clock_reg, clock_bit;
    };
    const Case cases[] = {
        {"pxa270", 117, 118, 0x41300004, 1u << 14},
        {"pxa320", 32, 33, 0x41340010, 1u << 4},
        {"pxa300", 32, 33, 0x41340010, 1u << 4},
        {"pxa310", 32, 33, 0x41340010, 1u << 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        use_cpu(c.cpu);
        if (has_mfp()) {
            bus_write32(kMfp + 0x414, 0xC000);
            bus_write32(kMfp + 0x418, 0xC000);
        }
        bus_write32(c.clock_reg, bus_read32(c.clock_reg) & ~c.clock_bit);
        ClockInit();
        ClockEnable(CLOCK_UNIT_I2C, 1);
        GpioInit();
        GpioSetFunction(c.scl, 1, 1);
        GpioSetFunction(c.sda, 1, 1);
        EXPECT_EQ(bus_read32(c.clock_reg) & c.clock_bit, c.clock_bit);
        EXPECT_EQ(GpioGetFunction(c.scl),
                  std::string(c.cpu) == "pxa300" || std::string(c.cpu) == "pxa310" ? 0u : 1u);
        EXPECT_EQ(GpioGetDirection(c.scl), 1u);
        EXPECT_EQ(GpioGetDirection(c.sda), 1u);
        if (std::string(c.cpu) == "pxa270") {
            EXPECT_EQ(bus_read32(kGpio + 0x070), 0x1400u) << "GAFR3_U fields of 117 and 118";
            EXPECT_EQ(bus_read32(kGpio + 0x10C), 3u << 21) << "GPDR3";
        } else {
            EXPECT_EQ(bus_read32(kGpio + 0x010), 3u) << "GPDR1";
            uint32_t mfpr = std::string(c.cpu) == "pxa320" ? 0x4001 : 0xC000;
            EXPECT_EQ(bus_read32(kMfp + 0x414), mfpr);
            EXPECT_EQ(bus_read32(kMfp + 0x418), mfpr);
        }
    }
}

}  // namespace
