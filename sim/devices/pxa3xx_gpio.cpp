// PXA3xx GPIO controller (Marvell PXA3xx Processor Family Developer's
// Manual, "GPIO Controller"), one 4 KB page at 0x40E00000. The bank
// registers lie as on the PXA27x:
//
//   0x000-0x008 GPLR0-2   pin level (read only)        0x100 GPLR3
//   0x00C-0x014 GPDR0-2   direction, 1 = output        0x10C GPDR3
//   0x018-0x020 GPSR0-2   write 1: output high (wo)    0x118 GPSR3
//   0x024-0x02C GPCR0-2   write 1: output low (wo)     0x124 GPCR3
//   0x030-0x038 GRER0-2   rising-edge detect enable    0x130 GRER3
//   0x03C-0x044 GFER0-2   falling-edge detect enable   0x13C GFER3
//   0x048-0x050 GEDR0-2   edge detected, write 1 clear 0x148 GEDR3
//
// and the bit-wise set/clear registers, four bank words each, write only
// (they read 0): a 1 written sets or clears that pin's bit, a 0 leaves it:
//
//   0x400 GSDR0-3   set GPDR bits (make outputs)
//   0x420 GCDR0-3   clear GPDR bits (make inputs)
//   0x440 GSRER0-3  set GRER bits      0x460 GCRER0-3  clear GRER bits
//   0x480 GSFER0-3  set GFER bits      0x4A0 GCFER0-3  clear GFER bits
//
// There is no GAFR: the pads' functions are in the MFPRs (pxa3xx_mfp.cpp);
// 0x054-0x070 read 0 and ignore writes here. The controller has 128 bits;
// the processors' pads numbered 128 and up (GPIOn_2) share the bits of
// pins n, as the program numbers them. Reset: every pin an input, no edge
// detection.
//
// Configuration: "input-level" (0 or 1, default 1), the level the outside
// drives onto every input pin from power-on (see pxa27x_gpio.cpp).
//
// Not modelled: the GPIO interrupts, the MFPR's alternate function taking
// the pad from the controller, the MFPR edge-detect logic used in low-power
// modes. Reserved offsets read 0 and ignore writes.
#include "pxa3xx_gpio.h"

namespace sim::devices {

namespace {

constexpr uint32_t GSDR = 0x400;
constexpr uint32_t GCDR = 0x420;
constexpr uint32_t GSRER = 0x440;
constexpr uint32_t GCRER = 0x460;
constexpr uint32_t GSFER = 0x480;
constexpr uint32_t GCFER = 0x4A0;

constexpr uint32_t kValid[kGpioBanks] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

struct State {
    GpioBanks banks;
};

// One set/clear register group: which bank register it acts on, and how.
struct SetClear {
    uint32_t offset;
    GpioGroup target;
    bool set;
};

constexpr SetClear kSetClear[] = {
    {GSDR, GPDR, true},   {GCDR, GPDR, false}, {GSRER, GRER, true},
    {GCRER, GRER, false}, {GSFER, GFER, true}, {GCFER, GFER, false},
};

class Pxa3xxGpio final : public StatefulDevice<State>, public GpioPins {
public:
    GpioPins* gpio_pins() override { return this; }
    explicit Pxa3xxGpio(const DeviceSpec& desc)
        : StatefulDevice(desc), core_(kValid, desc.word("input-level", 1, 0, 1) != 0) {}

    uint32_t size() const override { return 0x1000; }

    void reset() override { core_.reset(st().banks); }

    uint32_t read32(uint32_t offset) override {
        uint32_t v = 0;
        GpioGroup group;
        unsigned bank;
        // The set/clear registers, offsets off a word boundary and the
        // reserved words read 0.
        if (!(offset & 3) && GpioCore::decode(offset, group, bank))
            v = core_.read(st().banks, group, bank);
        gpio_log_note(*this, false, offset, v);
        return v;
    }

    void write32(uint32_t offset, uint32_t value) override {
        gpio_log_note(*this, true, offset, value);
        GpioGroup group;
        unsigned bank;
        if (offset & 3) return;
        if (GpioCore::decode(offset, group, bank)) {
            core_.write(st().banks, group, bank, value);
            return;
        }
        for (const SetClear& sc : kSetClear) {
            if (offset >= sc.offset && offset < sc.offset + kGpioBanks * 4) {
                core_.set_bits(st().banks, sc.target, (offset - sc.offset) / 4, value, sc.set);
                return;
            }
        }
    }

    bool set_external_level(unsigned pin, bool high) override {
        return core_.set_external(st().banks, pin, high);
    }

private:
    const GpioCore core_;
};

}  // namespace

std::unique_ptr<Device> make_pxa3xx_gpio(const DeviceSpec& desc) {
    return std::make_unique<Pxa3xxGpio>(desc);
}

}  // namespace sim::devices
