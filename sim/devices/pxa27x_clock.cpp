// PXA27x clock manager (Intel PXA27x Processor Family Developer's Manual,
// chapter 3 "Clocks and Power Manager"), at 0x41300000:
//
//   0x00 CCCR  core clock configuration
//   0x04 CKEN  clock enable: bit n gates the clock of peripheral unit n
//   0x08 OSCC  oscillator configuration
//   0x0C CCSR  core clock status (read only: the frequencies in effect)
//
// Modelled: the registers as storage with their reset values; CKEN bits are
// what the I2C unit model (and any other) consults to know whether its clock
// runs. Not modelled: frequency changes (writing CCCR changes nothing that
// runs; CCSR keeps its reset value), the oscillator's start-up time (OSCC's
// OOK "oscillator OK" bit reads set from reset).
#include "pxa27x_clock.h"

#include "clock_manager.h"

namespace sim::devices {

namespace {

constexpr uint32_t CCCR = 0x00;
constexpr uint32_t CKEN = 0x04;
constexpr uint32_t OSCC = 0x08;
constexpr uint32_t CCSR = 0x0C;

// Reset values: run at 13 MHz x L=16 / N=2 (the boot ROM's 208 MHz), the
// memory controller (bit 22) and the OS timer (bit 9) clocked, the 32.768
// kHz oscillator stable.
constexpr uint32_t kCccrReset = 0x02000210;
constexpr uint32_t kCkenReset = 0x00400200;
constexpr uint32_t kOsccReset = 0x00000003;  // OOK | OON
constexpr uint32_t kCcsrReset = 0x02000210;

struct State {
    uint32_t cccr;
    uint32_t cken;
    uint32_t oscc;
};

class Pxa27xClock final : public StatefulDevice<State>, public ClockManager {
public:
    explicit Pxa27xClock(const DeviceSpec& desc) : StatefulDevice(desc) {}

    uint32_t size() const override { return 0x10; }

    void reset() override {
        st().cccr = kCccrReset;
        st().cken = kCkenReset;
        st().oscc = kOsccReset;
    }

    uint32_t read32(uint32_t offset) override {
        switch (offset) {
        case CCCR: return st().cccr;
        case CKEN: return st().cken;
        case OSCC: return st().oscc;
        case CCSR: return kCcsrReset;
        default: return 0;
        }
    }

    void write32(uint32_t offset, uint32_t value) override {
        switch (offset) {
        case CCCR: st().cccr = value; break;
        case CKEN: st().cken = value; break;
        // OOK (bit 0) is read only: the oscillator reports itself.
        case OSCC: st().oscc = (value & ~1u) | (st().oscc & 1u); break;
        default: break;  // CCSR is read only
        }
    }

    ClockManager* clock_manager() override { return this; }

    bool clock_enabled(unsigned bit) const override { return bit < 32 && (st().cken >> bit) & 1u; }
};

}  // namespace

std::unique_ptr<Device> make_pxa27x_clock(const DeviceSpec& desc) {
    return std::make_unique<Pxa27xClock>(desc);
}

}  // namespace sim::devices
