// The module's external real-time clock: a DS1307-style chip at 7-bit I2C
// address 0x68 on the bus of the processor's I2C unit (pxa_i2c.h).
//
// The chip is a bus device, not a device of the processor's address space:
// the I2C unit model drives it byte by byte (START, address, data, STOP) and
// keeps its run-time state, RtcState, in the unit's shared state. Its
// battery-backed contents (time, RAM, injected fault) are also kept in the
// module directory, rtc.toml, so that they outlive a power-on of the module.
//
// The helpers at the end let the module tool and tests set and read the
// chip of the attached module directly, under the bus lock, without a
// program driving the I2C unit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sim::devices {

constexpr uint8_t kRtcAddress = 0x68;  // 7-bit; 0xD0 writes, 0xD1 reads
constexpr unsigned kRtcTimeRegisters = 8;  // 0..7: time, date, control
constexpr unsigned kRtcRegisters = 0x40;   // 8..0x3F: battery-backed RAM

// Faults of the chip, as the module profile's tool sets them.
enum class RtcFault : uint8_t {
    none = 0,
    absent = 1,  // no chip on the bus: nothing acknowledges address 0x68
    stuck = 2,   // the chip holds the bus: no byte transfer ever completes
};

const char* rtc_fault_name(RtcFault f);
// "none", "absent", "stuck"; false for another word.
bool rtc_fault_parse(const std::string& word, RtcFault& f);

// The chip's run-time state: plain data, part of the I2C unit's State.
struct RtcState {
    uint8_t regs[kRtcRegisters];      // registers as of anchor_ns (0..7 then RAM)
    uint8_t buffer[kRtcTimeRegisters];  // the user buffer a read transfer sees
    uint64_t anchor_ns;  // virtual time at which regs[0..7] held the time
    uint8_t pointer;     // register pointer
    uint8_t fault;       // RtcFault
    uint8_t addressed;   // 1 while a transfer addressed to the chip runs
    uint8_t reading;     // 1: the transfer reads (address byte 0xD1)
    uint8_t pointer_set; // 1 once a write transfer set the pointer
    uint8_t changed;     // 1: written since the last save to rtc.toml
    uint8_t loaded;      // 1 once the battery-backed contents were loaded
    uint8_t pad;
};

// The chip's behaviour over an RtcState. The register pointer wraps from
// 0x3F to 0, as the DS1307's does.
class Rtc {
public:
    // The battery-backed contents of the chip: `file` (rtc.toml in the
    // module directory), as the time at the module's power-on, virtual time
    // `power_on_ns`. Missing or unreadable: the chip's first power-up, with
    // the oscillator-fail flag set.
    static void power_up(RtcState& s, const std::filesystem::path& file, uint64_t power_on_ns);
    // Writes the battery-backed contents, the time as of `now_ns`.
    static void save(RtcState& s, const std::filesystem::path& file, uint64_t now_ns);

    // Bus side. `address` returns whether the chip acknowledges.
    static void start(RtcState& s, uint64_t now_ns);
    static bool address(RtcState& s, uint8_t byte);
    static bool write(RtcState& s, uint8_t byte, uint64_t now_ns);
    static uint8_t read(RtcState& s);
    // STOP, or the master giving up the transfer (unit reset).
    static void stop(RtcState& s);

    // Registers 0..7 as the time runs on: regs[0..7] advanced by the whole
    // seconds since anchor_ns.
    static std::array<uint8_t, kRtcTimeRegisters> time_now(const RtcState& s, uint64_t now_ns);
    // Stores one register as a bus write does.
    static void store(RtcState& s, uint8_t reg, uint8_t value, uint64_t now_ns);
};

// Advances registers 0..6 by `seconds` through the chip's calendar (24-hour
// mode; years 00..99 with every fourth a leap year). Registers holding a
// time that the counters cannot hold (a BCD digit above 9, a month 13, ...)
// are left as they are. Bits that hold no counter are kept.
std::array<uint8_t, kRtcTimeRegisters> rtc_advance(const std::array<uint8_t, kRtcTimeRegisters>& r,
                                                   uint64_t seconds);

// --- The attached module's chip (module tool, tests) ------------------------
// Each runs under the module's bus lock on the shared state of the module's
// pxa-i2c unit and keeps rtc.toml up to date; each throws std::runtime_error
// when the module's profile attaches no pxa-i2c unit.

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
