#include "gpio_block.h"

#include <atomic>
#include <mutex>

#include "../core/module.h"
#include "hardware.h"

namespace sim::devices {

GpioCore::GpioCore(const uint32_t (&valid)[kGpioBanks], bool input_high) : input_high_(input_high) {
    for (unsigned b = 0; b < kGpioBanks; ++b) valid_[b] = valid[b];
}

void GpioCore::reset(GpioBanks& s) const {
    for (unsigned b = 0; b < kGpioBanks; ++b) {
        s.gpdr[b] = 0;
        s.latch[b] = 0;
        s.external[b] = input_high_ ? valid_[b] : 0;
        s.grer[b] = 0;
        s.gfer[b] = 0;
        s.gedr[b] = 0;
    }
}

bool GpioCore::decode(uint32_t offset, GpioGroup& group, unsigned& bank) {
    // Banks 0..2: seven groups of three words from 0x000 to 0x053.
    if (offset < 0x054) {
        group = static_cast<GpioGroup>(offset / 12 * 12);
        bank = offset % 12 / 4;
        return true;
    }
    // Bank 3: one word per group at group + 0x100; the words between them
    // (0x104, 0x108, ...) are reserved.
    if (offset >= 0x100 && offset < 0x154 && (offset - 0x100) % 12 == 0) {
        group = static_cast<GpioGroup>(offset - 0x100);
        bank = 3;
        return true;
    }
    return false;
}

template <class Change>
void GpioCore::change(GpioBanks& s, unsigned bank, Change&& f) const {
    uint32_t before = level(s, bank);
    f();
    uint32_t after = level(s, bank);
    uint32_t rose = ~before & after;
    uint32_t fell = before & ~after;
    s.gedr[bank] |= ((rose & s.grer[bank]) | (fell & s.gfer[bank])) & valid_[bank];
}

uint32_t GpioCore::read(const GpioBanks& s, GpioGroup group, unsigned bank) const {
    switch (group) {
    case GPLR: return level(s, bank);
    case GPDR: return s.gpdr[bank];
    case GRER: return s.grer[bank];
    case GFER: return s.gfer[bank];
    case GEDR: return s.gedr[bank];
    case GPSR:
    case GPCR: return 0;  // write-only
    }
    return 0;
}

void GpioCore::write(GpioBanks& s, GpioGroup group, unsigned bank, uint32_t value) const {
    value &= valid_[bank];
    switch (group) {
    case GPLR: break;  // read only: the level comes from the latch or the pad
    case GPDR: change(s, bank, [&] { s.gpdr[bank] = value; }); break;
    // GPSR/GPCR act on the ones written; zeros leave the latch alone. An
    // input pin's latch changes too and is driven once it is an output.
    case GPSR: change(s, bank, [&] { s.latch[bank] |= value; }); break;
    case GPCR: change(s, bank, [&] { s.latch[bank] &= ~value; }); break;
    // Changing the enables does not itself detect an edge.
    case GRER: s.grer[bank] = value; break;
    case GFER: s.gfer[bank] = value; break;
    case GEDR: s.gedr[bank] &= ~value; break;  // write 1 to clear
    }
}

void GpioCore::set_bits(GpioBanks& s, GpioGroup group, unsigned bank, uint32_t ones,
                        bool set) const {
    ones &= valid_[bank];
    uint32_t* reg = nullptr;
    switch (group) {
    case GPDR: reg = s.gpdr; break;
    case GRER: reg = s.grer; break;
    case GFER: reg = s.gfer; break;
    default: return;
    }
    uint32_t value = set ? (reg[bank] | ones) : (reg[bank] & ~ones);
    write(s, group, bank, value);
}

bool GpioCore::set_external(GpioBanks& s, unsigned pin, bool high) const {
    if (pin >= kGpioBanks * 32) return false;
    unsigned bank = pin >> 5;
    uint32_t bit = 1u << (pin & 31);
    if (!(valid_[bank] & bit)) return false;
    change(s, bank, [&] {
        if (high)
            s.external[bank] |= bit;
        else
            s.external[bank] &= ~bit;
    });
    return true;
}

bool gpio_set_external_level(unsigned pin, bool high) {
    if (!module_attached()) return false;
    Hardware& hw = Hardware::get();
    Device* d = hw.find("pxa27x-gpio");
    if (!d) d = hw.find("pxa3xx-gpio");
    GpioPins* pins = d ? d->gpio_pins() : nullptr;
    if (!pins) return false;
    hw.lock();
    bool ok = pins->set_external_level(pin, high);
    hw.unlock();
    return ok;
}

// --- Access log ------------------------------------------------------------------

namespace {

std::atomic<bool> logging{false};
std::mutex log_lock;
std::vector<GpioAccess> log_entries;

}  // namespace

void gpio_log_start() {
    std::lock_guard<std::mutex> guard(log_lock);
    log_entries.clear();
    logging.store(true);
}

std::vector<GpioAccess> gpio_log_take() {
    std::lock_guard<std::mutex> guard(log_lock);
    logging.store(false);
    std::vector<GpioAccess> out;
    out.swap(log_entries);
    return out;
}

void gpio_log_note(const Device& device, bool write, uint32_t offset, uint32_t value) {
    if (!logging.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(log_lock);
    if (logging.load()) log_entries.push_back({device.model(), write, offset, value});
}

}  // namespace sim::devices
