// The GPIO controller core that the PXA27x and PXA3xx GPIO blocks share:
// four banks of 32 pins with level (GPLR), direction (GPDR), set/clear
// output (GPSR/GPCR), rising/falling edge-detect enables (GRER/GFER) and the
// edge-detect status (GEDR), at the bank offsets both processors use.
//
// Pins are numbered by controller bit (bank = pin >> 5, bit = pin & 31); the
// PXA3xx pads numbered 128 and up are reduced by the program before they get
// here.
//
// Electrical model: each pin has an output latch (GPSR/GPCR) and an external
// level (what drives the pad from outside when the pin is an input). A pin
// reads, in GPLR, its latch while it is an output and its external level
// while it is an input. The latch is kept while the pin is an input, so
// making the pin an output drives the latched level. No pull resistors, no
// drive strength, no contention between an output and an outside driver.
//
// Edge detection samples the pin's level, whatever its direction: a change
// of level from any cause (GPSR/GPCR on an output, a direction change, the
// outside driver) sets the pin's GEDR bit when the matching GRER (low to
// high) or GFER (high to low) bit is set. Enabling an edge while the level
// already is high or low does not set GEDR; only a transition does.
// Not modelled: the interrupt to the interrupt controller, the pad's
// alternate function (the controller acts whatever function the pad has).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace sim::devices {

// The register groups, as offsets of bank 0; banks 1 and 2 follow at +4 and
// +8, bank 3 at +0x100 of its group.
enum GpioGroup : uint32_t {
    GPLR = 0x000,  // pin level (read only)
    GPDR = 0x00C,  // direction, 1 = output
    GPSR = 0x018,  // write 1: drive high (write only, reads 0)
    GPCR = 0x024,  // write 1: drive low (write only, reads 0)
    GRER = 0x030,  // rising-edge detect enable
    GFER = 0x03C,  // falling-edge detect enable
    GEDR = 0x048,  // edge detected; write 1 to clear
};

constexpr unsigned kGpioBanks = 4;

// The run-time state of the controller: plain data, part of a model's State.
struct GpioBanks {
    uint32_t gpdr[kGpioBanks];
    uint32_t latch[kGpioBanks];     // output latch, set by GPSR, cleared by GPCR
    uint32_t external[kGpioBanks];  // level driven from outside onto input pins
    uint32_t grer[kGpioBanks];
    uint32_t gfer[kGpioBanks];
    uint32_t gedr[kGpioBanks];
};

// The controller's behaviour over a GpioBanks; `valid` holds, per bank, the
// bits of pins that exist (the others are reserved: read 0, writes ignored).
class GpioCore {
public:
    explicit GpioCore(const uint32_t (&valid)[kGpioBanks], bool input_high);

    // Power-on: every pin an input, no edge enabled or detected, latches 0,
    // the outside driving the configured input level.
    void reset(GpioBanks& s) const;

    // Splits a register offset of the bank groups into group and bank; false
    // for an offset that holds none of them.
    static bool decode(uint32_t offset, GpioGroup& group, unsigned& bank);

    uint32_t read(const GpioBanks& s, GpioGroup group, unsigned bank) const;
    void write(GpioBanks& s, GpioGroup group, unsigned bank, uint32_t value) const;

    // The bit-wise forms of the PXA3xx: set or clear the ones written in
    // GPDR, GRER or GFER of a bank.
    void set_bits(GpioBanks& s, GpioGroup group, unsigned bank, uint32_t ones, bool set) const;

    // What drives an input pin from outside; false for a pin that the
    // controller does not have.
    bool set_external(GpioBanks& s, unsigned pin, bool high) const;

    uint32_t level(const GpioBanks& s, unsigned bank) const {
        return ((s.gpdr[bank] & s.latch[bank]) | (~s.gpdr[bank] & s.external[bank])) & valid_[bank];
    }

private:
    // Runs a change of the bank's state and latches the enabled edges it made.
    template <class Change>
    void change(GpioBanks& s, unsigned bank, Change&& f) const;

    uint32_t valid_[kGpioBanks];
    bool input_high_;
};

// Lets a test drive an input pin from outside (the pin's external level).
class GpioPins {
public:
    virtual ~GpioPins() = default;
    virtual bool set_external_level(unsigned pin, bool high) = 0;
};

// Sets the external level of controller pin `pin` (0..127) of the attached
// module's GPIO block (the pxa27x-gpio or pxa3xx-gpio model), under the bus
// lock, so that a test can make edges on an input pin. False when the module
// has no GPIO model or the controller has no such pin.
bool gpio_set_external_level(unsigned pin, bool high);

// --- Access log, for tests ---------------------------------------------------
// The register accesses this process makes to the GPIO and MFP models, in
// order, while logging is on: shows which registers a driver reads and
// writes (a write-only sequence, or no access at all).

struct GpioAccess {
    std::string model;  // "pxa27x-gpio", "pxa3xx-gpio", "pxa3xx-mfp"
    bool write;
    uint32_t offset;  // from the device's base
    uint32_t value;   // written, or read back
};

// Starts a new log (dropping an old one).
void gpio_log_start();
// Stops logging and returns what was logged since gpio_log_start.
std::vector<GpioAccess> gpio_log_take();
// Called by the models for every register access.
void gpio_log_note(const Device& device, bool write, uint32_t offset, uint32_t value);

}  // namespace sim::devices
