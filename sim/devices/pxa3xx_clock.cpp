// PXA3xx clock manager (Marvell PXA3xx Processor Family Developer's Manual,
// "Clocks Manager"), at 0x41340000:
//
//   0x00 ACCR      application subsystem clock configuration
//   0x04 ACSR      application subsystem clock status (read only)
//   0x08 AICSR     application subsystem interrupt control/status
//   0x0C D0CKEN_A  D0 mode clock enables, peripherals 0..31
//   0x10 D0CKEN_B  D0 mode clock enables, peripherals 32..63 (bits 0..31)
//   0x14 AC97_DIV  AC'97 clock divisor
//
// Modelled: the registers as storage with reset values; the D0CKEN bits are
// consulted by the peripheral models. Not modelled: frequency changes
// (ACSR keeps its reset value), AICSR's interrupts (reads 0, writes ignored).
#include "pxa3xx_clock.h"

#include "clock_manager.h"

namespace sim::devices {

namespace {

constexpr uint32_t ACCR = 0x00;
constexpr uint32_t ACSR = 0x04;
constexpr uint32_t D0CKEN_A = 0x0C;
constexpr uint32_t D0CKEN_B = 0x10;
constexpr uint32_t AC97_DIV = 0x14;

// Taken as every peripheral clock running after reset (both enable words all
// ones), which is what the boot ROM leaves to the kernel to gate; a profile
// that needs a unit gated at start writes D0CKEN itself.
constexpr uint32_t kAccrReset = 0x00000000;
constexpr uint32_t kD0ckenReset = 0xFFFFFFFF;
constexpr uint32_t kAc97DivReset = 0x00000000;

struct State {
    uint32_t accr;
    uint32_t d0cken_a;
    uint32_t d0cken_b;
    uint32_t ac97_div;
};

class Pxa3xxClock final : public StatefulDevice<State>, public ClockManager {
public:
    explicit Pxa3xxClock(const DeviceSpec& desc) : StatefulDevice(desc) {}

    uint32_t size() const override { return 0x18; }

    void reset() override {
        st().accr = kAccrReset;
        st().d0cken_a = kD0ckenReset;
        st().d0cken_b = kD0ckenReset;
        st().ac97_div = kAc97DivReset;
    }

    uint32_t read32(uint32_t offset) override {
        switch (offset) {
        case ACCR: return st().accr;
        case ACSR: return kAccrReset;
        case D0CKEN_A: return st().d0cken_a;
        case D0CKEN_B: return st().d0cken_b;
        case AC97_DIV: return st().ac97_div;
        default: return 0;  // AICSR
        }
    }

    void write32(uint32_t offset, uint32_t value) override {
        switch (offset) {
        case ACCR: st().accr = value; break;
        case D0CKEN_A: st().d0cken_a = value; break;
        case D0CKEN_B: st().d0cken_b = value; break;
        case AC97_DIV: st().ac97_div = value; break;
        default: break;  // ACSR read only; AICSR not modelled
        }
    }

    ClockManager* clock_manager() override { return this; }

    bool clock_enabled(unsigned bit) const override {
        if (bit < 32) return (st().d0cken_a >> bit) & 1u;
        if (bit < 64) return (st().d0cken_b >> (bit - 32)) & 1u;
        return false;
    }
};

}  // namespace

std::unique_ptr<Device> make_pxa3xx_clock(const DeviceSpec& desc) {
    return std::make_unique<Pxa3xxClock>(desc);
}

}  // namespace sim::devices
