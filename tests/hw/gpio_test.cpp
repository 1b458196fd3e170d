// The GPIO and pin-function helpers of Flashwright's and bootstart's build,
// against the GPIO and MFPR models of the PXA27x, PXA320, PXA300 and PXA310:
// which registers each call changes, reads and writes, on each processor.
#include <functional>
#include <vector>

#include "core/faults.h"
#include "gpio_fixture.h"
#include "os/register_windows.h"

namespace {

using gpio_test::describe;
using gpio_test::HwTest;
using gpio_test::kGpio;
using gpio_test::kMfp;
using gpio_test::Regs;
using sim::devices::bus_read32;
using sim::devices::bus_write32;

struct Case {
    const char* id;
    const char* cpu;
    std::function<void()> call;
    Regs gpio;  // the words of the GPIO page it changes (GPLR aside)
    Regs mfp;   // and of the MFPR page
};

TEST_F(HwTest, EachCallChangesItsPinsRegistersOnEachProcessor) {
    const Case cases[] = {
        // PXA27x: GAFR field (function AND 3) and GPDR by read-modify-write.
        {"GpioSetFunction(117, 1, 1)",
         "pxa270",
         [] { GpioSetFunction(117, 1, 1); },
         {{0x070, 1u << 10}, {0x10C, 1u << 21}},
         {}},
        {"GpioSetFunction(5, 2, 0)",
         "pxa270",
         [] { GpioSetFunction(5, 2, 0); },
         {{0x054, 2u << 10}},
         {}},
        {"GpioSetFunction(40, 7, 1)",
         "pxa270",
         [] { GpioSetFunction(40, 7, 1); },
         {{0x05C, 3u << 16}, {0x010, 1u << 8}},
         {}},
        {"GpioSetDirection(95, 1)",
         "pxa270",
         [] { GpioSetDirection(95, 1); },
         {{0x014, 1u << 31}},
         {}},
        {"GpioSetEdgeDetect(96, both)",
         "pxa270",
         [] { GpioSetEdgeDetect(96, 3); },
         {{0x130, 1}, {0x13C, 1}},
         {}},
        {"GpioSetEdgeDetect(33, falling)",
         "pxa270",
         [] { GpioSetEdgeDetect(33, 2); },
         {{0x040, 2}},
         {}},
        // PXA320: the pin's MFPR and the GSDR/GCDR, GSRER/GCFER words.
        {"GpioSetFunction(32, 1, 1)",
         "pxa320",
         [] { GpioSetFunction(32, 1, 1); },
         {{0x010, 1}},
         {{0x414, 1}}},
        {"GpioSetFunction(10, 9, 1): function ORed unmasked",
         "pxa320",
         [] { GpioSetFunction(10, 9, 1); },
         {{0x00C, 1u << 10}},
         {{0x458, 9}}},
        {"GpioSetFunction(145, 3, 0)",
         "pxa320",
         [] { GpioSetFunction(145, 3, 0); },
         {},
         {{0x4EC, 3}}},
        {"GpioSetDirection(145, 1): pad 145 is controller bit 17",
         "pxa320",
         [] { GpioSetDirection(145, 1); },
         {{0x00C, 1u << 17}},
         {}},
        {"GpioSetEdgeDetect(96, rising)",
         "pxa320",
         [] { GpioSetEdgeDetect(96, 1); },
         {{0x130, 1}},
         {}},
        {"MfpWrite(99, 0x1234)", "pxa320", [] { MfpWrite(99, 0x1234); }, {}, {{0x600, 0x1234}}},
        // PXA300: its own pad table; pads 128 and up reduced for the GPIO bits.
        {"GpioSetFunction(130, 1, 1)",
         "pxa300",
         [] { GpioSetFunction(130, 1, 1); },
         {{0x00C, 1u << 2}},
         {{0x2DC, 1}}},
        {"GpioSetFunction(2, 1, 1): same GPIO bit, other MFPR",
         "pxa300",
         [] { GpioSetFunction(2, 1, 1); },
         {{0x00C, 1u << 2}},
         {{0x0BC, 1}}},
        {"GpioSetFunction(138, 4, 0)",
         "pxa300",
         [] { GpioSetFunction(138, 4, 0); },
         {},
         {{0x538, 4}}},
        {"MfpWrite(32, 0x8001)", "pxa300", [] { MfpWrite(32, 0x8001); }, {}, {{0x414, 0x8001}}},
        // PXA310: the PXA27x layout; its GPIO block has no GAFR to take the field.
        {"GpioSetFunction(117, 1, 1)",
         "pxa310",
         [] { GpioSetFunction(117, 1, 1); },
         {{0x10C, 1u << 21}},
         {}},
        {"MfpWrite(32, 7)", "pxa310", [] { MfpWrite(32, 7); }, {}, {}},
        {"MfpWrite(32, 7)", "pxa270", [] { MfpWrite(32, 7); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " on " + c.cpu);
        use_cpu(c.cpu);
        Regs gpio, mfp;
        std::string accesses;
        observe(c.call, gpio, mfp, accesses);
        EXPECT_EQ(describe(gpio), describe(c.gpio)) << "GPIO page; accesses:\n" << accesses;
        EXPECT_EQ(describe(mfp), describe(c.mfp)) << "MFPR page; accesses:\n" << accesses;
    }
}

// Pins beyond the pad table (PXA320 above 145, PXA300 above 138) or beyond
// the controller's 128 bits once reduced are left alone: no register is
// written, the reads give 0.
TEST_F(HwTest, PinsBeyondTheTablesWriteNothing) {
    struct Pin {
        const char* cpu;
        unsigned pin;
    };
    const Pin pins[] = {
        {"pxa320", 146},        {"pxa320", 255}, {"pxa300", 139},
        {"pxa300", 146},        {"pxa270", 128}, {"pxa270", 130},
        {"pxa270", 0xFFFFFFFF}, {"pxa310", 256}, {"pxa310", 0x80000000},
    };
    for (const Pin& p : pins) {
        SCOPED_TRACE(std::string(p.cpu) + " pin " + std::to_string(p.pin));
        use_cpu(p.cpu);
        GpioInit();
        const unsigned pin = p.pin;
        Regs gpio, mfp;
        std::string accesses;
        unsigned got = 0;
        observe(
            [&] {
                GpioSetFunction(pin, 1, 1);
                GpioSetDirection(pin, 1);
                GpioSetLevel(pin, 1);
                GpioSetLevel(pin, 0);
                GpioSetEdgeDetect(pin, 3);
                GpioSetEdgeDetect(pin, 0);
                GpioClearEdgeStatus(pin);
                MfpWrite(pin, 0xFFFF);
                got |= GpioGetFunction(pin) | GpioGetDirection(pin) | GpioGetLevel(pin) |
                       GpioGetEdgeDetect(pin) | GpioGetEdgeStatus(pin) | MfpRead(pin);
            },
            gpio, mfp, accesses);
        EXPECT_EQ(accesses, "");
        EXPECT_TRUE(gpio.empty()) << describe(gpio);
        EXPECT_TRUE(mfp.empty()) << describe(mfp);
        EXPECT_EQ(got, 0u);
    }
}

TEST_F(HwTest, SetLevelWritesThePinsBitToGpsrOrGpcrWithoutReading) {
    for (const char* cpu : {"pxa270", "pxa320", "pxa300", "pxa310"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        GpioInit();
        uint64_t t0 = sim::os::vclock_now_ns();
        sim::devices::gpio_log_start();
        GpioSetLevel(73, 1);
        EXPECT_EQ(describe(sim::devices::gpio_log_take(), false), "W gpio 0x20=0x200\n");
        // One bus access in all.
        EXPECT_EQ(sim::os::vclock_now_ns() - t0, sim::devices::kBusAccessNs);
        sim::devices::gpio_log_start();
        GpioSetLevel(73, 0);
        EXPECT_EQ(describe(sim::devices::gpio_log_take(), false), "W gpio 0x2C=0x200\n");
        // Pads from 128 on a PXA3xx: bit of the pad minus 128.
        if (std::string(cpu) == "pxa300") {
            sim::devices::gpio_log_start();
            GpioSetLevel(130, 1);
            EXPECT_EQ(describe(sim::devices::gpio_log_take(), false), "W gpio 0x18=0x4\n");
        }
    }
}

TEST_F(HwTest, MfpPathWritesOnlyThePinsBitToTheSetAndClearRegisters) {
    struct Case {
        const char* id;
        std::function<void()> call;
        const char* writes;
    };
    const Case cases[] = {
        {"GpioSetFunction(32, 1, 1)", [] { GpioSetFunction(32, 1, 1); },
         "W mfp 0x414=0x1\nW gpio 0x404=0x1\n"},
        {"GpioSetDirection(73, 0)", [] { GpioSetDirection(73, 0); }, "W gpio 0x428=0x200\n"},
        {"GpioSetEdgeDetect(73, rising)", [] { GpioSetEdgeDetect(73, 1); },
         "W gpio 0x448=0x200\nW gpio 0x4A8=0x200\n"},
        {"GpioSetEdgeDetect(100, falling)", [] { GpioSetEdgeDetect(100, 2); },
         "W gpio 0x46C=0x10\nW gpio 0x48C=0x10\n"},
        {"GpioClearEdgeStatus(100)", [] { GpioClearEdgeStatus(100); }, "W gpio 0x148=0x10\n"},
    };
    use_cpu("pxa320");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        sim::devices::gpio_log_start();
        c.call();
        EXPECT_EQ(describe(sim::devices::gpio_log_take(), true), c.writes);
    }
}

// Every pad of both tables reaches its own MFPR: the runs of the processors'
// pad tables, each register 4 bytes after the one before.
TEST_F(HwTest, EveryPadReachesItsMfpr) {
    struct Run {
        unsigned first, last;
        uint32_t offset;
    };
    struct Table {
        const char* cpu;
        std::vector<Run> runs;
    };
    const Table tables[] = {
        {"pxa320",
         {{0, 4, 0x124},
          {5, 9, 0x28C},
          {10, 10, 0x458},
          {11, 26, 0x2A0},
          {27, 48, 0x400},
          {49, 62, 0x45C},
          {63, 73, 0x4B4},
          {74, 98, 0x4F0},
          {99, 133, 0x600},
          {134, 141, 0x494},
          {142, 145, 0x4E0}}},
        {"pxa300",
         {{0, 2, 0x0B4},
          {3, 26, 0x27C},
          {27, 98, 0x400},
          {99, 129, 0x600},
          {130, 134, 0x2DC},
          {135, 138, 0x52C}}},
    };
    for (const Table& t : tables) {
        use_cpu(t.cpu);
        for (const Run& r : t.runs) {
            for (unsigned pad = r.first; pad <= r.last; ++pad) {
                SCOPED_TRACE(std::string(t.cpu) + " pad " + std::to_string(pad));
                const uint32_t offset = r.offset + (pad - r.first) * 4;
                MfpWrite(pad, 0x1000 + pad);
                EXPECT_EQ(bus_read32(kMfp + offset), 0x1000 + pad);
                EXPECT_EQ(MfpRead(pad), 0x1000 + pad);
            }
        }
    }
}

TEST_F(HwTest, MfpPathKeepsPullSelectAndOtherFields) {
    for (const char* cpu : {"pxa320", "pxa300"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        bus_write32(kMfp + 0x414, 0xC0F5);  // pin 32 on both processors
        GpioSetFunction(32, 2, 0);
        EXPECT_EQ(bus_read32(kMfp + 0x414), 0xC0F2u) << "only bits 2..0 cleared";
        EXPECT_EQ(GpioGetFunction(32), 2u);
        EXPECT_EQ(MfpRead(32), 0xC0F2u);
    }
}

TEST_F(HwTest, ReadersReportFunctionDirectionAndEdgeSettings) {
    struct Case {
        const char* cpu;
        unsigned pin;
    };
    for (const Case& c :
         {Case{"pxa270", 117}, Case{"pxa320", 32}, Case{"pxa300", 130}, Case{"pxa310", 64}}) {
        SCOPED_TRACE(std::string(c.cpu) + " pin " + std::to_string(c.pin));
        use_cpu(c.cpu);
        GpioSetFunction(c.pin, 3, 1);
        EXPECT_EQ(GpioGetFunction(c.pin), std::string(c.cpu) == "pxa310" ? 0u : 3u);
        EXPECT_EQ(GpioGetDirection(c.pin), 1u);
        GpioSetDirection(c.pin, 0);
        EXPECT_EQ(GpioGetDirection(c.pin), 0u);
        for (unsigned flags = 0; flags < 4; ++flags) {
            GpioSetEdgeDetect(c.pin, flags);
            EXPECT_EQ(GpioGetEdgeDetect(c.pin), flags);
        }
    }
}

TEST_F(HwTest, LevelsAndEdgesThroughTheHelpers) {
    struct Case {
        const char* cpu;
        unsigned pin;
        unsigned bit;  // controller bit
    };
    for (const Case& c : {Case{"pxa270", 117, 117}, Case{"pxa320", 140, 12}, Case{"pxa300", 130, 2},
                          Case{"pxa310", 50, 50}}) {
        SCOPED_TRACE(std::string(c.cpu) + " pin " + std::to_string(c.pin));
        use_cpu(c.cpu);
        // An input follows the outside, with rising edges detected.
        GpioSetDirection(c.pin, 0);
        GpioSetEdgeDetect(c.pin, GPIO_EDGE_RISING);
        ASSERT_TRUE(sim::devices::gpio_set_external_level(c.bit, false));
        EXPECT_EQ(GpioGetLevel(c.pin), 0u);
        EXPECT_EQ(GpioGetEdgeStatus(c.pin), 0u) << "a falling edge is not enabled";
        ASSERT_TRUE(sim::devices::gpio_set_external_level(c.bit, true));
        EXPECT_EQ(GpioGetLevel(c.pin), 1u);
        EXPECT_EQ(GpioGetEdgeStatus(c.pin), 1u);
        GpioClearEdgeStatus(c.pin);
        EXPECT_EQ(GpioGetEdgeStatus(c.pin), 0u);
        // An output drives what GpioSetLevel says.
        GpioSetLevel(c.pin, 0);
        GpioSetDirection(c.pin, 1);
        EXPECT_EQ(GpioGetLevel(c.pin), 0u);
        GpioSetLevel(c.pin, 1);
        EXPECT_EQ(GpioGetLevel(c.pin), 1u);
        EXPECT_EQ(GpioGetEdgeStatus(c.pin), 1u);
    }
}

TEST_F(HwTest, MfpReadAndWriteDoNothingOnAPxa27x) {
    use_cpu("pxa270");
    bus_write32(kGpio + 0x070, 0x5555);  // GAFR3_U, in case MfpWrite strayed there
    Regs gpio, mfp;
    std::string accesses;
    DWORD got = 1;
    observe(
        [&] {
            MfpWrite(117, 0xFFFFFFFF);
            got = MfpRead(117);
        },
        gpio, mfp, accesses);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(accesses, "");
    EXPECT_TRUE(gpio.empty()) << describe(gpio);
}

TEST_F(HwTest, AfterReleaseTheNextCallMapsAgain) {
    for (const char* cpu : {"pxa270", "pxa320"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        GpioSetDirection(73, 1);
        GpioRelease();
        GpioRelease();  // a second release does nothing
        // A call through a stale window would stop the process here.
        sim::devices::gpio_log_start();
        ASSERT_NO_THROW(GpioSetLevel(73, 1));
        EXPECT_EQ(describe(sim::devices::gpio_log_take(), false), "W gpio 0x20=0x200\n");
        EXPECT_EQ(GpioGetLevel(73), 1u);
        // And the MFPR page, where there is one.
        GpioRelease();
        MfpWrite(32, 6);
        GpioRelease();
        EXPECT_EQ(MfpRead(32), std::string(cpu) == "pxa320" ? 6u : 0u);
    }
}

// GpioRelease gives back what the first use mapped: the GPIO page, and the
// MFPR page on the multi-function-pin path (PXA320 and PXA300 in this
// build); a page whose mapping failed leaves nothing behind. Round after
// round of use and release holds no more than one round.
TEST_F(HwTest, ReleaseFreesEveryPageTheFirstUseMapped) {
    struct Case {
        const char* cpu;
        const char* failing;  // the physical page whose VirtualCopy fails, or none
        size_t pages;         // mapped while the helpers are in use
    };
    const Case cases[] = {
        {"pxa270", nullptr, 1},      {"pxa320", nullptr, 2},      {"pxa300", nullptr, 2},
        {"pxa310", nullptr, 1},      {"pxa320", "0x40E10000", 1}, {"pxa300", "0x40E00000", 1},
        {"pxa270", "0x40E00000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + (c.failing ? std::string(", failing ") + c.failing : ""));
        expect_release_frees(
            c.cpu, c.failing, c.pages, [] { GpioInit(); }, [] { GpioGetDirection(73); },
            [] { GpioRelease(); });
    }
}

// The NAND backend's use: pin 73 as a GPIO output, driven high.
TEST_F(HwTest, NandChipSelectSequence) {
    for (const char* cpu : {"pxa320", "pxa300", "pxa310"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        GpioInit();
        GpioSetFunction(73, 0, 1);
        GpioSetLevel(73, 1);
        GpioRelease();
        EXPECT_EQ(bus_read32(kGpio + 0x014) & (1u << 9), 1u << 9) << "GPDR2 bit 9";
        EXPECT_EQ(bus_read32(kGpio + 0x008) & (1u << 9), 1u << 9) << "GPLR2 bit 9";
    }
}

}  // namespace
