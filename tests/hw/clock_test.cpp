// The clock-enable helpers against the PXA27x and PXA3xx clock manager
// models: every unit's bit on each processor, units without a bit, release.
#include "core/faults.h"
#include "gpio_fixture.h"
#include "os/register_windows.h"

namespace {

using gpio_test::HwTest;
using sim::devices::bus_read32;
using sim::devices::bus_write32;

constexpr uint32_t kCken = 0x41300004;
constexpr uint32_t kD0ckenA = 0x4134000C;
constexpr uint32_t kD0ckenB = 0x41340010;

// The clock-enable bit of each unit as the processors' manuals number the
// peripherals: PXA27x CKEN (none from unit 26 on), PXA3xx 0..31 D0CKEN_A and
// 32..63 D0CKEN_B.
constexpr int kNone = -1;
constexpr int kPxa27xBit[37] = {
    0,     31,    2,     3,     4,     6,     7,     5,     8,     9,     10,   11, 12,
    13,    14,    15,    16,    17,    18,    19,    20,    21,    22,    23,   24, 25,
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
constexpr int kPxa3xxBit[37] = {32, 33, 24, 27, 28, 22, 21, 23, 41, 48, 2,  20, 12,
                                0,  36, 4,  1,  30, 17, 14, 10, 8,  9,  26, 3,  11,
                                7,  13, 15, 6,  18, 49, 38, 39, 40, 25, 29};

struct Words {
    uint32_t a, b;  // CKEN (b unused), or D0CKEN_A and D0CKEN_B
    bool operator==(const Words& o) const { return a == o.a && b == o.b; }
};

Words words(bool pxa27x) {
    if (pxa27x) return {bus_read32(kCken), 0};
    return {bus_read32(kD0ckenA), bus_read32(kD0ckenB)};
}

Words with_bit(Words w, int bit, bool on) {
    uint32_t& word = bit < 32 ? w.a : w.b;
    uint32_t mask = 1u << (bit & 31);
    word = on ? word | mask : word & ~mask;
    return w;
}

void PrintTo(const Words& w, std::ostream* os) {
    *os << gpio_test::hex(w.a) << "/" << gpio_test::hex(w.b);
}

TEST_F(HwTest, EveryUnitSwitchesItsOwnBitOnEachProcessor) {
    for (const char* cpu : {"pxa270", "pxa320", "pxa300", "pxa310"}) {
        use_cpu(cpu);
        const bool pxa27x = std::string(cpu) == "pxa270";
        // A pattern of bits on and off, so that a stray bit shows either way.
        if (pxa27x) {
            bus_write32(kCken, 0x5A5A5A5A);
        } else {
            bus_write32(kD0ckenA, 0x5A5A5A5A);
            bus_write32(kD0ckenB, 0xA5A5A5A5);
        }
        for (unsigned unit = 0; unit < 37; ++unit) {
            const int bit = pxa27x ? kPxa27xBit[unit] : kPxa3xxBit[unit];
            if (bit == kNone) continue;
            SCOPED_TRACE(std::string(cpu) + " unit " + std::to_string(unit));
            Words before = words(pxa27x);
            ClockEnable(unit, 1);
            EXPECT_EQ(words(pxa27x), with_bit(before, bit, true));
            EXPECT_EQ(ClockIsEnabled(unit), 1u);
            ClockEnable(unit, 0);
            EXPECT_EQ(words(pxa27x), with_bit(before, bit, false));
            EXPECT_EQ(ClockIsEnabled(unit), 0u);
            ClockEnable(unit, 1);
            ClockEnable(unit, 1);  // again: stays on
            EXPECT_EQ(words(pxa27x), with_bit(before, bit, true));
            // Back as it was for the next unit.
            if (pxa27x)
                bus_write32(kCken, before.a);
            else
                bus_write32(bit < 32 ? kD0ckenA : kD0ckenB, bit < 32 ? before.a : before.b);
        }
    }
}

TEST_F(HwTest, I2cUnitClock) {
    use_cpu("pxa270");
    ClockEnable(14, 1);
    EXPECT_EQ(bus_read32(kCken) & (1u << 14), 1u << 14);
    EXPECT_EQ(ClockIsEnabled(14), 1u);
    use_cpu("pxa320");
    bus_write32(kD0ckenA, 0);
    bus_write32(kD0ckenB, 0);
    ClockEnable(14, 1);
    EXPECT_EQ(bus_read32(kD0ckenB), 1u << 4);
    EXPECT_EQ(bus_read32(kD0ckenA), 0u);
    EXPECT_EQ(ClockIsEnabled(14), 1u);
}

// Units with no clock bit (PXA27x 26..36, every unit past the table) make no
// bus access at all: nothing written, and not enabled.
TEST_F(HwTest, UnitsWithoutAClockBitTouchNothing) {
    struct Case {
        const char* cpu;
        unsigned unit;
    };
    const Case cases[] = {
        {"pxa270", 26},  {"pxa270", 30},         {"pxa270", 36}, {"pxa270", 37},
        {"pxa270", 255}, {"pxa270", 0xFFFFFFFF}, {"pxa320", 37}, {"pxa320", 64},
        {"pxa300", 38},  {"pxa310", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + " unit " + std::to_string(c.unit));
        use_cpu(c.cpu);
        const bool pxa27x = std::string(c.cpu) == "pxa270";
        ClockInit();
        Words before = words(pxa27x);
        uint64_t t0 = sim::os::vclock_now_ns();
        ClockEnable(c.unit, 1);
        ClockEnable(c.unit, 0);
        unsigned enabled = ClockIsEnabled(c.unit);
        EXPECT_EQ(sim::os::vclock_now_ns() - t0, 0u) << "bus accesses were made";
        EXPECT_EQ(enabled, 0u);
        EXPECT_EQ(words(pxa27x), before);
    }
}

TEST_F(HwTest, AfterClockReleaseTheNextCallMapsAgain) {
    for (const char* cpu : {"pxa270", "pxa300"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        ClockInit();
        ClockRelease();
        ClockRelease();
        ASSERT_NO_THROW(ClockEnable(14, 0));
        EXPECT_EQ(ClockIsEnabled(14), 0u);
        ClockRelease();
        ClockEnable(14, 1);
        ClockRelease();
        EXPECT_EQ(ClockIsEnabled(14), 1u);
    }
}

// ClockRelease gives back the clock manager's page that the first use
// mapped (CKEN's on the PXA27x, D0CKEN_A's on the PXA3xx, the kept register
// lying inside the page); a failed mapping leaves nothing behind. Round after
// round of use and release holds no more than one round.
TEST_F(HwTest, ClockReleaseFreesThePageTheFirstUseMapped) {
    struct Case {
        const char* cpu;
        const char* failing;  // the physical page whose VirtualCopy fails, or none
        size_t pages;
    };
    const Case cases[] = {
        {"pxa270", nullptr, 1},      {"pxa320", nullptr, 1},      {"pxa300", nullptr, 1},
        {"pxa270", "0x41300000", 0}, {"pxa320", "0x41340000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + (c.failing ? std::string(", failing ") + c.failing : ""));
        expect_release_frees(
            c.cpu, c.failing, c.pages, [] { ClockInit(); }, [] { ClockIsEnabled(14); },
            [] { ClockRelease(); });
    }
}

}  // namespace
