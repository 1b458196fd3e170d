// PXA3xx multi-function pin registers (Marvell PXA3xx Processor Family
// Developer's Manual, "Multi-Function Pin Registers (MFPR)"), one 4 KB page
// at 0x40E10000: one 32-bit MFPR per pad, at the offset the processor's pad
// table gives it. Fields as the manual names them:
//
//   bits 2..0  AF_SEL         alternate function of the pad
//   bit 4      EDGE_RISE_EN   bit 5 EDGE_FALL_EN   bit 6 EDGE_CLEAR
//   bits 9..7  SLEEP_OE_N, SLEEP_DATA, SLEEP_SEL (low-power pad state)
//   bits 12..10 DRIVE         pad drive strength
//   bit 13     PULLDOWN_EN    bit 14 PULLUP_EN
//   bit 15     PULL_SEL       pulls from bits 14..13 rather than the function
//   bits 31..16 reserved: read 0, writes ignored
//
// Pads and offsets (the GPIO pads as the program numbers them, the GPIOn_2
// pads from 128 up), runs of consecutive registers 4 bytes apart:
//
//   PXA320, pads 0-145:  0-4 0x124, 5-9 0x28C, 10 0x458, 11-26 0x2A0,
//     27-48 0x400, 49-62 0x45C, 63-73 0x4B4, 74-98 0x4F0, 99-133 0x600,
//     134-141 0x494, 142-145 0x4E0
//   PXA300, pads 0-138:  0-2 0x0B4, 3-26 0x27C, 27-98 0x400, 99-129 0x600,
//     130-134 0x2DC, 135-138 0x52C
//
// Configuration:
//   "processor"    "pxa320", "pxa300" or "pxa310"; missing, the module's
//                  processor (its main ID's product number: 2 PXA320,
//                  8 PXA300, any other PXA310). The PXA310 is taken with the
//                  PXA300's pads (it is that processor with more pads, which
//                  are not modelled).
//   "reset-value"  the power-on value of every MFPR, 0..0xFFFF, default 0:
//                  alternate function 0, pulls as the function sets them
//                  (PULL_SEL clear), no edge detection, drive field 0. The
//                  manual gives each pad its own reset value (the boot pads
//                  come up in their boot function); one value for all pads
//                  is a deliberate simplification.
//
// Not modelled: the MFPRs of the pads outside the GPIO table (the memory
// controller and data flash pads), which read 0 and ignore writes like any
// offset that holds no MFPR; the pad routing itself (the GPIO model acts
// whatever AF_SEL says); the edge-detect and sleep logic behind the fields,
// which are plain storage here.
#include "pxa3xx_mfp.h"

#include <string>

#include "../core/module.h"

namespace sim::devices {

namespace {

constexpr uint32_t kPageWords = 0x1000 / 4;
constexpr uint32_t kMfprBits = 0x0000FFFFu;

struct Run {
    unsigned first_pad;
    unsigned last_pad;
    uint32_t first_offset;
};

constexpr Run kPxa320[] = {
    {0, 4, 0x124},    {5, 9, 0x28C},     {10, 10, 0x458},   {11, 26, 0x2A0},
    {27, 48, 0x400},  {49, 62, 0x45C},   {63, 73, 0x4B4},   {74, 98, 0x4F0},
    {99, 133, 0x600}, {134, 141, 0x494}, {142, 145, 0x4E0},
};

constexpr Run kPxa300[] = {
    {0, 2, 0x0B4},    {3, 26, 0x27C},    {27, 98, 0x400},
    {99, 129, 0x600}, {130, 134, 0x2DC}, {135, 138, 0x52C},
};

struct State {
    uint32_t mfpr[kPageWords];  // by word offset; words that hold no MFPR stay 0
};

class Pxa3xxMfp final : public StatefulDevice<State> {
public:
    explicit Pxa3xxMfp(const DeviceSpec& desc)
        : StatefulDevice(desc),
          processor_(desc.text("processor", "")),
          reset_value_(desc.word("reset-value", 0, 0, kMfprBits)) {
        if (!processor_.empty() && processor_ != "pxa320" && processor_ != "pxa300" &&
            processor_ != "pxa310")
            desc.fail("processor", "must be \"pxa320\", \"pxa300\" or \"pxa310\"");
    }

    uint32_t size() const override { return 0x1000; }

    void reset() override {
        const std::vector<bool>& exists = pads();
        for (uint32_t w = 0; w < kPageWords; ++w) st().mfpr[w] = exists[w] ? reset_value_ : 0;
    }

    uint32_t read32(uint32_t offset) override {
        uint32_t v = holds_mfpr(offset) ? st().mfpr[offset / 4] : 0;
        gpio_log_note(*this, false, offset, v);
        return v;
    }

    void write32(uint32_t offset, uint32_t value) override {
        gpio_log_note(*this, true, offset, value);
        if (holds_mfpr(offset)) st().mfpr[offset / 4] = value & kMfprBits;
    }

private:
    bool holds_mfpr(uint32_t offset) {
        return !(offset & 3) && offset < 0x1000 && pads()[offset / 4];
    }

    // Which words of the page hold an MFPR. Settled on first use, when the
    // module the device belongs to is attached (its profile names the
    // processor when the device's own table does not).
    const std::vector<bool>& pads() {
        if (!exists_.empty()) return exists_;
        std::string processor = processor_;
        if (processor.empty()) {
            unsigned product =
                module_attached() ? (module().profile().cpu_main_id() >> 4) & 0x3F : 0;
            processor = product == 2 ? "pxa320" : product == 8 ? "pxa300" : "pxa310";
        }
        std::vector<bool> exists(kPageWords, false);
        auto mark = [&exists](const auto& runs) {
            for (const Run& r : runs)
                for (unsigned pad = r.first_pad; pad <= r.last_pad; ++pad)
                    exists[(r.first_offset + (pad - r.first_pad) * 4) / 4] = true;
        };
        if (processor == "pxa320")
            mark(kPxa320);
        else
            mark(kPxa300);
        exists_ = std::move(exists);
        return exists_;
    }

    const std::string processor_;
    const uint32_t reset_value_;
    std::vector<bool> exists_;  // by word offset, once settled
};

}  // namespace

std::unique_ptr<Device> make_pxa3xx_mfp(const DeviceSpec& desc) {
    return std::make_unique<Pxa3xxMfp>(desc);
}

}  // namespace sim::devices
