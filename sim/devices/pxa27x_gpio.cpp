// PXA27x GPIO controller (Intel PXA27x Processor Family Developer's Manual,
// chapter 24 "General-Purpose I/O Unit"), one 4 KB page at 0x40E00000:
//
//   0x000-0x008 GPLR0-2   pin level (read only)        0x100 GPLR3
//   0x00C-0x014 GPDR0-2   direction, 1 = output        0x10C GPDR3
//   0x018-0x020 GPSR0-2   write 1: output high (wo)    0x118 GPSR3
//   0x024-0x02C GPCR0-2   write 1: output low (wo)     0x124 GPCR3
//   0x030-0x038 GRER0-2   rising-edge detect enable    0x130 GRER3
//   0x03C-0x044 GFER0-2   falling-edge detect enable   0x13C GFER3
//   0x048-0x050 GEDR0-2   edge detected, write 1 clear 0x148 GEDR3
//   0x054-0x070 GAFR0_L..GAFR3_U  alternate function, 2 bits per pin,
//               16 pins per word (GAFR0_L pins 0-15, GAFR0_U 16-31, ...)
//
// The processor has GPIO0..GPIO120: bits 31..25 of the bank-3 registers and
// the GAFR3_U fields of pins 121..127 (bits 31..18) are reserved, read 0 and
// ignore writes. Reset (manual, "GPIO reset values"): every pin an input, no
// edge detection, every alternate function 0.
//
// Configuration: "input-level" (0 or 1, default 1) is the level the outside
// drives onto every input pin from power-on; tests move single pins with
// gpio_set_external_level. 1 stands for the pull-ups of the board's idle-high
// signals (I2C, chip selects); the model has no pulls of its own.
//
// Not modelled: the GPIO interrupts, the pin's alternate function taking the
// pad from the controller (GPLR and GEDR follow the controller whatever
// GAFR says), sleep-mode pin states (PGSR) and the power manager's pin hold.
// Reserved offsets of the page read 0 and ignore writes.
#include "pxa27x_gpio.h"

namespace sim::devices {

namespace {

constexpr uint32_t GAFR0_L = 0x054;
constexpr uint32_t GAFR3_U = 0x070;
constexpr uint32_t kGafrWords = 8;

constexpr uint32_t kValid[kGpioBanks] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x01FFFFFFu};
// GAFR3_U holds pins 112..127; 112..120 exist.
constexpr uint32_t kGafr3uValid = 0x0003FFFFu;

struct State {
    GpioBanks banks;
    uint32_t gafr[kGafrWords];
};

class Pxa27xGpio final : public StatefulDevice<State>, public GpioPins {
public:
    GpioPins* gpio_pins() override { return this; }
    explicit Pxa27xGpio(const DeviceSpec& desc)
        : StatefulDevice(desc), core_(kValid, desc.word("input-level", 1, 0, 1) != 0) {}

    uint32_t size() const override { return 0x1000; }

    void reset() override {
        core_.reset(st().banks);
        for (uint32_t& w : st().gafr) w = 0;
    }

    uint32_t read32(uint32_t offset) override {
        uint32_t v = 0;
        GpioGroup group;
        unsigned bank;
        if (offset & 3) {
            // An offset off a word boundary names no register.
        } else if (GpioCore::decode(offset, group, bank))
            v = core_.read(st().banks, group, bank);
        else if (offset >= GAFR0_L && offset <= GAFR3_U)
            v = st().gafr[(offset - GAFR0_L) / 4];
        gpio_log_note(*this, false, offset, v);
        return v;
    }

    void write32(uint32_t offset, uint32_t value) override {
        gpio_log_note(*this, true, offset, value);
        GpioGroup group;
        unsigned bank;
        if (offset & 3) return;
        if (GpioCore::decode(offset, group, bank))
            core_.write(st().banks, group, bank, value);
        else if (offset >= GAFR0_L && offset <= GAFR3_U)
            st().gafr[(offset - GAFR0_L) / 4] = offset == GAFR3_U ? value & kGafr3uValid : value;
    }

    bool set_external_level(unsigned pin, bool high) override {
        return core_.set_external(st().banks, pin, high);
    }

private:
    const GpioCore core_;
};

}  // namespace

std::unique_ptr<Device> make_pxa27x_gpio(const DeviceSpec& desc) {
    return std::make_unique<Pxa27xGpio>(desc);
}

}  // namespace sim::devices
