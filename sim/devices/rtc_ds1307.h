// The module's external real-time clock: a DS1307-style chip, a target on
// the bus of the processor's I2C unit (i2c_target.h), model "ds1307", at
// 7-bit address 0x68 on the module's board.
//
// Its run-time state is its own, in the module's shared hardware state; its
// battery-backed contents (time, RAM, injected fault) are also kept in the
// module directory, rtc.toml (rtc-0xNN.toml for a chip attached at another
// address NN), so that they outlive a power-on of the module.
//
// The helpers at the end let the module tool and tests set and read the
// chip of the attached module directly, under the bus lock, without a
// program driving the I2C unit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "i2c_target.h"

namespace sim::devices {

constexpr uint8_t kRtcAddress = 0x68;      // 7-bit; 0xD0 writes, 0xD1 reads
constexpr unsigned kRtcTimeRegisters = 8;  // 0..7: time, date, control
constexpr unsigned kRtcRegisters = 0x40;   // 8..0x3F: battery-backed RAM

// Faults of the chip, as the module profile's tool sets them.
enum class RtcFault : uint8_t {
    none = 0,
    absent = 1,  // no chip on the bus: nothing acknowledges its address
    stuck = 2,   // the chip holds the bus: no byte transfer ever completes
};

const char* rtc_fault_name(RtcFault f);
// "none", "absent", "stuck"; false for another word.
bool rtc_fault_parse(const std::string& word, RtcFault& f);

// Advances registers 0..6 by `seconds` through the chip's calendar (24-hour
// mode; years 00..99 with every fourth a leap year). Registers holding a
// time that the counters cannot hold (a BCD digit above 9, a month 13, ...)
// are left as they are. Bits that hold no counter are kept.
std::array<uint8_t, kRtcTimeRegisters> rtc_advance(const std::array<uint8_t, kRtcTimeRegisters>& r,
                                                   uint64_t seconds);

// A [[device.target]] table of model "ds1307" (no parameters of its own).
std::unique_ptr<I2cTarget> make_ds1307(const I2cTargetSpec& spec);

// --- The attached module's chip (module tool, tests) ------------------------
// Each runs under the module's bus lock on the first ds1307 target of the
// module's pxa-i2c unit and keeps its battery record up to date; each throws
// std::runtime_error when the module's profile attaches no pxa-i2c unit or
// the unit has no ds1307 on its bus.

// Registers 0..7 as a read transfer would return them now.
std::array<uint8_t, kRtcTimeRegisters> rtc_read_registers();
// Registers 0..7 as a write transfer of eight bytes from register 0 stores
// them (bit 7 of register 1 as given: 0 clears the time-not-valid flag).
void rtc_write_registers(const std::array<uint8_t, kRtcTimeRegisters>& regs);
// Sets or clears the oscillator-fail / time-not-valid flag (register 1 bit 7)
// as a stop of the oscillator would set it.
void rtc_set_flag(bool set);
RtcFault rtc_fault();
void rtc_set_fault(RtcFault f);

}  // namespace sim::devices
