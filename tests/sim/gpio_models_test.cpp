// The GPIO and multi-function pin models, driven over the bus as a program
// drives the registers: output level through GPSR/GPCR, write-only and
// write-1-to-clear registers, edge detection, the PXA3xx set/clear
// registers, the MFPR page of each processor, the models' configuration,
// and one register state seen by two processes of a module.
#include <sstream>
#include <string>
#include <vector>

#include "core/profile.h"
#include "devices/bus.h"
#include "devices/gpio_block.h"
#include "devices/hardware.h"
#include "support/module_fixture.h"

namespace {

using sim::devices::bus_read32;
using sim::devices::bus_write32;
using sim::devices::gpio_set_external_level;

constexpr uint32_t kGpio = 0x40E00000;
constexpr uint32_t kMfp = 0x40E10000;

// Bank-group offsets and the bank word of a pin.
constexpr uint32_t GPLR = 0x000, GPDR = 0x00C, GPSR = 0x018, GPCR = 0x024, GRER = 0x030,
                   GFER = 0x03C, GEDR = 0x048;
constexpr uint32_t GSDR = 0x400, GCDR = 0x420, GSRER = 0x440, GCRER = 0x460, GSFER = 0x480,
                   GCFER = 0x4A0;
uint32_t bank_reg(uint32_t group, unsigned pin) {
    unsigned bank = pin >> 5;
    return kGpio + group + (bank == 3 ? 0x100 : bank * 4);
}
uint32_t bit(unsigned pin) { return 1u << (pin & 31); }

class GpioModelTest : public tessaro_test::ModuleTest {
protected:
    void use_cpu(const char* cpu) {
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu(cpu);
        recreate(desc);
    }
    // Changes the parameters of the device `model` in the profile before
    // the module's hardware first comes up.
    void set_params(const std::string& model, const toml::table& params) {
        mod().update_profile([&](sim::Profile& p) {
            for (toml::node& n : *p.table()["device"].as_array()) {
                toml::table& t = *n.as_table();
                if (t["model"].value<std::string>() != model) continue;
                for (auto&& [k, v] : params) t.insert_or_assign(k, v);
            }
        });
        sim::detach_module();
        sim::attach_module(dir);
    }
    unsigned level(unsigned pin) { return (bus_read32(bank_reg(GPLR, pin)) & bit(pin)) ? 1 : 0; }
    unsigned edge(unsigned pin) { return (bus_read32(bank_reg(GEDR, pin)) & bit(pin)) ? 1 : 0; }
};

// Pins of every bank, bank 3 at +0x100 of its group.
const unsigned kPins[] = {0, 31, 40, 73, 96, 117};

TEST_F(GpioModelTest, OutputPinsFollowGpsrAndGpcrWhichReadZero) {
    for (const char* cpu : {"pxa270", "pxa320"}) {
        use_cpu(cpu);
        for (unsigned pin : kPins) {
            SCOPED_TRACE(std::string(cpu) + " pin " + std::to_string(pin));
            bus_write32(bank_reg(GPDR, pin), bit(pin));
            ASSERT_EQ(bus_read32(bank_reg(GPDR, pin)), bit(pin));
            bus_write32(bank_reg(GPSR, pin), bit(pin));
            EXPECT_EQ(level(pin), 1u);
            EXPECT_EQ(bus_read32(bank_reg(GPSR, pin)), 0u) << "GPSR is write only";
            bus_write32(bank_reg(GPSR, pin), 0);  // zeros leave the latch alone
            EXPECT_EQ(level(pin), 1u);
            bus_write32(bank_reg(GPCR, pin), bit(pin));
            EXPECT_EQ(level(pin), 0u);
            EXPECT_EQ(bus_read32(bank_reg(GPCR, pin)), 0u) << "GPCR is write only";
            // GPLR is read only.
            bus_write32(bank_reg(GPLR, pin), bit(pin));
            EXPECT_EQ(level(pin), 0u);
            bus_write32(bank_reg(GPDR, pin), 0);
        }
    }
}

TEST_F(GpioModelTest, InputPinsReadTheOutsideAndKeepTheirLatch) {
    for (const char* cpu : {"pxa270", "pxa300"}) {
        use_cpu(cpu);
        SCOPED_TRACE(cpu);
        const unsigned pin = 40;
        // From power-on an input reads the configured outside level (high).
        EXPECT_EQ(bus_read32(bank_reg(GPDR, pin)), 0u);
        EXPECT_EQ(level(pin), 1u);
        // Driving low while an input changes the latch, not the pin...
        bus_write32(bank_reg(GPCR, pin), bit(pin));
        EXPECT_EQ(level(pin), 1u);
        // ...which drives the latched level once the pin is an output.
        bus_write32(bank_reg(GPDR, pin), bit(pin));
        EXPECT_EQ(level(pin), 0u);
        // The outside has no say over an output.
        ASSERT_TRUE(gpio_set_external_level(pin, true));
        EXPECT_EQ(level(pin), 0u);
        bus_write32(bank_reg(GPSR, pin), bit(pin));
        EXPECT_EQ(level(pin), 1u);
        // Back to an input: the outside again, now low.
        ASSERT_TRUE(gpio_set_external_level(pin, false));
        bus_write32(bank_reg(GPDR, pin), 0);
        EXPECT_EQ(level(pin), 0u);
    }
}

TEST_F(GpioModelTest, EnabledEdgesSetGedrWhichClearsOnWritingOne) {
    struct Case {
        const char* id;
        bool rising, falling;
        bool from, to;  // the outside level before and after
        bool detected;
    };
    const Case cases[] = {
        {"rise, rising enabled", true, false, false, true, true},
        {"rise, falling enabled", false, true, false, true, false},
        {"fall, falling enabled", false, true, true, false, true},
        {"fall, rising enabled", true, false, true, false, false},
        {"rise, both enabled", true, true, false, true, true},
        {"fall, none enabled", false, false, true, false, false},
        {"no change, both enabled", true, true, true, true, false},
    };
    for (const char* cpu : {"pxa270", "pxa320"}) {
        use_cpu(cpu);
        for (const Case& c : cases) {
            for (unsigned pin : {5u, 63u, 117u}) {
                SCOPED_TRACE(std::string(cpu) + ": " + c.id + ", pin " + std::to_string(pin));
                ASSERT_TRUE(gpio_set_external_level(pin, c.from));
                bus_write32(bank_reg(GEDR, pin), 0xFFFFFFFF);
                bus_write32(bank_reg(GRER, pin), c.rising ? bit(pin) : 0);
                bus_write32(bank_reg(GFER, pin), c.falling ? bit(pin) : 0);
                EXPECT_EQ(edge(pin), 0u) << "enabling an edge detects none";
                ASSERT_TRUE(gpio_set_external_level(pin, c.to));
                EXPECT_EQ(edge(pin), c.detected ? 1u : 0u);
                EXPECT_EQ(bus_read32(bank_reg(GEDR, pin)) & ~bit(pin), 0u) << "other pins";
                if (!c.detected) continue;
                // Zeros and other pins' ones leave it; its one clears it.
                bus_write32(bank_reg(GEDR, pin), 0);
                bus_write32(bank_reg(GEDR, pin), ~bit(pin));
                EXPECT_EQ(edge(pin), 1u);
                bus_write32(bank_reg(GEDR, pin), bit(pin));
                EXPECT_EQ(edge(pin), 0u);
            }
        }
    }
}

TEST_F(GpioModelTest, OutputsAndDirectionChangesMakeEdgesToo) {
    use_cpu("pxa270");
    const unsigned pin = 73;
    bus_write32(bank_reg(GRER, pin), bit(pin));
    bus_write32(bank_reg(GFER, pin), bit(pin));
    // Input reading high; an output with latch low pulls it down: falling.
    bus_write32(bank_reg(GPDR, pin), bit(pin));
    EXPECT_EQ(edge(pin), 1u);
    bus_write32(bank_reg(GEDR, pin), bit(pin));
    bus_write32(bank_reg(GPSR, pin), bit(pin));  // rising
    EXPECT_EQ(edge(pin), 1u);
    bus_write32(bank_reg(GEDR, pin), bit(pin));
    bus_write32(bank_reg(GPSR, pin), bit(pin));  // already high: no edge
    EXPECT_EQ(edge(pin), 0u);
}

TEST_F(GpioModelTest, SetAndClearRegistersActOnTheOnesWrittenAndReadZero) {
    struct Case {
        const char* id;
        uint32_t reg;     // set/clear group
        uint32_t target;  // the bank register it acts on
        bool set;
    };
    const Case cases[] = {
        {"GSDR", GSDR, GPDR, true},    {"GCDR", GCDR, GPDR, false},  {"GSRER", GSRER, GRER, true},
        {"GCRER", GCRER, GRER, false}, {"GSFER", GSFER, GFER, true}, {"GCFER", GCFER, GFER, false},
    };
    use_cpu("pxa320");
    const uint32_t before = 0x0F0F0F0F, ones = 0x00FF00F0;
    for (const Case& c : cases) {
        for (unsigned bank = 0; bank < 4; ++bank) {
            SCOPED_TRACE(std::string(c.id) + std::to_string(bank));
            const unsigned pin = bank * 32;
            for (unsigned b = 0; b < 4; ++b) bus_write32(bank_reg(c.target, b * 32), before);
            bus_write32(kGpio + c.reg + bank * 4, ones);
            EXPECT_EQ(bus_read32(bank_reg(c.target, pin)), c.set ? before | ones : before & ~ones);
            EXPECT_EQ(bus_read32(kGpio + c.reg + bank * 4), 0u) << "write only";
            for (unsigned b = 0; b < 4; ++b) {
                if (b == bank) continue;
                EXPECT_EQ(bus_read32(bank_reg(c.target, b * 32)), before) << "bank " << b;
            }
        }
    }
    // The words after each group's four banks are not registers.
    bus_write32(bank_reg(GPDR, 0), 0);
    bus_write32(kGpio + GSDR + 0x10, 0xFFFFFFFF);
    EXPECT_EQ(bus_read32(bank_reg(GPDR, 0)), 0u);
}

TEST_F(GpioModelTest, ReservedBitsAndOffsetsHoldNothing) {
    struct Case {
        const char* cpu;
        uint32_t offset;
        uint32_t reads_back;  // after writing all ones
    };
    const Case cases[] = {
        // GPIO0..GPIO120 only: bank 3 bits 31..25 are reserved.
        {"pxa270", GPDR + 0x100, 0x01FFFFFF},
        {"pxa270", GRER + 0x100, 0x01FFFFFF},
        // GAFR0_L..GAFR3_U; GAFR3_U fields of pins 121..127 are reserved.
        {"pxa270", 0x054, 0xFFFFFFFF},
        {"pxa270", 0x06C, 0xFFFFFFFF},
        {"pxa270", 0x070, 0x0003FFFF},
        {"pxa270", 0x104, 0},  // between GPLR3 and GPDR3
        {"pxa270", 0x074, 0},
        {"pxa270", 0xFFC, 0},
        {"pxa270", 0x400, 0},  // the PXA3xx set registers are not here
        // The PXA3xx controller has all 128 bits, and no GAFR.
        {"pxa320", GPDR + 0x100, 0xFFFFFFFF},
        {"pxa320", 0x054, 0},
        {"pxa320", 0x070, 0},
        {"pxa320", 0x4C0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + " offset " + std::to_string(c.offset));
        use_cpu(c.cpu);
        bus_write32(kGpio + c.offset, 0xFFFFFFFF);
        EXPECT_EQ(bus_read32(kGpio + c.offset), c.reads_back);
    }
}

TEST_F(GpioModelTest, OutsideLevelOfPinsTheControllerLacks) {
    use_cpu("pxa270");
    EXPECT_TRUE(gpio_set_external_level(120, false));
    EXPECT_FALSE(gpio_set_external_level(121, false));
    EXPECT_FALSE(gpio_set_external_level(128, false));
    use_cpu("pxa310");
    EXPECT_TRUE(gpio_set_external_level(127, false));
    EXPECT_FALSE(gpio_set_external_level(128, false));
}

// Each processor's MFPRs lie at its pad table's offsets; the words between
// them hold nothing.
TEST_F(GpioModelTest, MfprsExistAtThePadTableOffsetsOnly) {
    struct Case {
        const char* cpu;
        uint32_t offset;
        bool mfpr;
    };
    const Case cases[] = {
        {"pxa320", 0x124, true},
        {"pxa320", 0x134, true},
        {"pxa320", 0x138, false},
        {"pxa320", 0x120, false},
        {"pxa320", 0x28C, true},
        {"pxa320", 0x2DC, true},
        {"pxa320", 0x2E0, false},
        {"pxa320", 0x414, true},
        {"pxa320", 0x458, true},
        {"pxa320", 0x4B0, true},
        {"pxa320", 0x4E0, true},
        {"pxa320", 0x4EC, true},
        {"pxa320", 0x554, false},
        {"pxa320", 0x688, true},
        {"pxa320", 0x68C, false},
        {"pxa320", 0x0B4, false},
        {"pxa320", 0x000, false},
        {"pxa320", 0xFFC, false},
        {"pxa300", 0x0B4, true},
        {"pxa300", 0x0BC, true},
        {"pxa300", 0x0C0, false},
        {"pxa300", 0x27C, true},
        {"pxa300", 0x2EC, true},
        {"pxa300", 0x2F0, false},
        {"pxa300", 0x51C, true},
        {"pxa300", 0x520, false},
        {"pxa300", 0x52C, true},
        {"pxa300", 0x538, true},
        {"pxa300", 0x53C, false},
        {"pxa300", 0x678, true},
        {"pxa300", 0x67C, false},
        {"pxa300", 0x124, false},
        // The PXA310 is taken with the PXA300's pads.
        {"pxa310", 0x2DC, true},
        {"pxa310", 0x124, false},
    };
    std::string current;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + " MFPR offset " + std::to_string(c.offset));
        if (current != c.cpu) use_cpu(c.cpu);
        current = c.cpu;
        EXPECT_EQ(bus_read32(kMfp + c.offset), 0u) << "reset value";
        bus_write32(kMfp + c.offset, 0xFFFF8007);
        // Bits 31..16 are reserved.
        EXPECT_EQ(bus_read32(kMfp + c.offset), c.mfpr ? 0x8007u : 0u);
        bus_write32(kMfp + c.offset, 0x00000002);
        EXPECT_EQ(bus_read32(kMfp + c.offset), c.mfpr ? 0x0002u : 0u);
    }
}

TEST_F(GpioModelTest, MfpParametersChooseTheProcessorAndResetValue) {
    // A PXA320 module whose profile says its MFP page is a PXA300's.
    use_cpu("pxa320");
    toml::table params;
    params.insert_or_assign("processor", "pxa300");
    params.insert_or_assign("reset-value", 0xA040);
    set_params("pxa3xx-mfp", params);
    EXPECT_EQ(bus_read32(kMfp + 0x0B4), 0xA040u);
    EXPECT_EQ(bus_read32(kMfp + 0x124), 0u);
}

TEST_F(GpioModelTest, GpioInputLevelParameterSetsThePowerOnOutside) {
    use_cpu("pxa270");
    toml::table params;
    params.insert_or_assign("input-level", 0);
    set_params("pxa27x-gpio", params);
    EXPECT_EQ(bus_read32(kGpio + GPLR), 0u);
    EXPECT_EQ(bus_read32(kGpio + GPLR + 0x100), 0u);
}

TEST_F(GpioModelTest, BadParametersAreNamed) {
    struct Bad {
        const char* model;
        const char* key;
        std::string value_kind;  // "int" or "string"
        int64_t number;
        const char* text;
    };
    const Bad cases[] = {
        {"pxa27x-gpio", "input-level", "int", 2, ""},
        {"pxa27x-gpio", "input-level", "string", 0, "high"},
        {"pxa3xx-gpio", "input-level", "int", -1, ""},
        {"pxa3xx-mfp", "processor", "string", 0, "pxa255"},
        {"pxa3xx-mfp", "processor", "int", 320, ""},
        {"pxa3xx-mfp", "reset-value", "int", 0x10000, ""},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.key);
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu(c.model[3] == '2' ? "pxa270" : "pxa320");
        sim::Profile p = sim::Profile::defaults(desc);
        for (toml::node& n : *p.table()["device"].as_array()) {
            toml::table& t = *n.as_table();
            if (t["model"].value<std::string>() != c.model) continue;
            if (c.value_kind == "int")
                t.insert_or_assign(c.key, c.number);
            else
                t.insert_or_assign(c.key, c.text);
        }
        try {
            sim::devices::Hardware::build_devices(p);
            ADD_FAILURE() << "accepted";
        } catch (const sim::devices::ConfigError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(std::string("parameter '") + c.key + "'"), std::string::npos)
                << what;
            EXPECT_NE(what.find(c.model), std::string::npos) << what;
        }
    }
}

// --- Two processes, one register state ------------------------------------------

TEST_F(GpioModelTest, AnotherProcessSeesTheSameRegisters) {
    for (const char* cpu : {"pxa270", "pxa320"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        auto probe = [&](const std::string& args) {
            std::vector<std::string> argv = {tessaro_test::bin("reg_probe"), "--module",
                                             dir.string()};
            std::istringstream in(args);
            for (std::string w; in >> w;) argv.push_back(w);
            tessaro_test::RunResult r = tessaro_test::run(argv);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        // This process makes pin 73 an output; the other reads GPDR2.
        bus_write32(bank_reg(GPDR, 73), bit(73));
        probe("read 40E00014");
        EXPECT_NE(log("debug.log").find("reg_probe read 40E00014 = 00000200\r\n"),
                  std::string::npos)
            << log("debug.log");
        // The other drives it high through GPSR2; this process reads GPLR2.
        ASSERT_EQ(level(73), 0u);
        probe("write 40E00020 200");
        EXPECT_EQ(level(73), 1u);
        EXPECT_EQ(bus_read32(bank_reg(GPDR, 73)), bit(73));
    }
    // And the MFPR page.
    bus_write32(kMfp + 0x414, 0x0003);
    {
        std::vector<std::string> argv = {tessaro_test::bin("reg_probe"), "--module", dir.string(),
                                         "read", "40E10414"};
        tessaro_test::RunResult r = tessaro_test::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(log("debug.log").find("reg_probe read 40E10414 = 00000003\r\n"),
                  std::string::npos);
    }
}

}  // namespace
