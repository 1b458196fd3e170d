// The processor's I2C unit ("pxa-i2c", at 0x40301680 on the PXA27x and the
// PXA3xx), the master of a bus with the chips its [[device.target]] tables
// attach (i2c_target.h; on the module's board the real-time clock,
// rtc_ds1307.h). See pxa_i2c.cpp for the registers and what is modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "i2c_target.h"

namespace sim::devices {

constexpr uint32_t kI2cBase = 0x40301680;  // IBMR
constexpr uint32_t kI2cIbmr = kI2cBase + 0x00;
constexpr uint32_t kI2cIdbr = kI2cBase + 0x08;
constexpr uint32_t kI2cIcr = kI2cBase + 0x10;
constexpr uint32_t kI2cIsr = kI2cBase + 0x18;
constexpr uint32_t kI2cIsar = kI2cBase + 0x20;

// ICR bits (control).
constexpr uint32_t ICR_START = 1u << 0;
constexpr uint32_t ICR_STOP = 1u << 1;
constexpr uint32_t ICR_ACKNAK = 1u << 2;  // 1: not acknowledge the byte received
constexpr uint32_t ICR_TB = 1u << 3;      // transfer byte; cleared by the unit when done
constexpr uint32_t ICR_MA = 1u << 4;      // master abort: send STOP without a byte
constexpr uint32_t ICR_SCLE = 1u << 5;
constexpr uint32_t ICR_IUE = 1u << 6;
constexpr uint32_t ICR_GCD = 1u << 7;
constexpr uint32_t ICR_ITEIE = 1u << 8;
constexpr uint32_t ICR_DRFIE = 1u << 9;
constexpr uint32_t ICR_BEIE = 1u << 10;
constexpr uint32_t ICR_SSDIE = 1u << 11;
constexpr uint32_t ICR_ALDIE = 1u << 12;
constexpr uint32_t ICR_SADIE = 1u << 13;
constexpr uint32_t ICR_UR = 1u << 14;
constexpr uint32_t ICR_FM = 1u << 15;  // fast mode, 400 kHz

// ISR bits (status).
constexpr uint32_t ISR_RWM = 1u << 0;     // 1: master receive (address byte had R/W = 1)
constexpr uint32_t ISR_ACKNAK = 1u << 1;  // 1: the last byte was not acknowledged
constexpr uint32_t ISR_UB = 1u << 2;      // unit busy: between START and STOP
constexpr uint32_t ISR_IBB = 1u << 3;     // bus busy, held by another
constexpr uint32_t ISR_SSD = 1u << 4;
constexpr uint32_t ISR_ALD = 1u << 5;
constexpr uint32_t ISR_ITE = 1u << 6;  // transmit empty: a byte was sent
constexpr uint32_t ISR_IRF = 1u << 7;  // receive full: a byte was received
constexpr uint32_t ISR_GCAD = 1u << 8;
constexpr uint32_t ISR_SAD = 1u << 9;
constexpr uint32_t ISR_BED = 1u << 10;  // bus error: a byte sent as master was not acknowledged

// Virtual time one byte (8 data bits and the acknowledge) takes on the bus:
// 9 clocks of 10 us in standard mode, 9 of 2.5 us in fast mode.
constexpr uint64_t kI2cByteNs = 90000;
constexpr uint64_t kI2cFastByteNs = 22500;

std::unique_ptr<Device> make_pxa_i2c(const DeviceSpec& desc);

// For the module tool and tests: runs `use` on the first target of model
// `model` on the bus of the attached module's I2C unit, under the module's
// bus lock, with the module's time now. Throws std::runtime_error when the
// profile attaches no pxa-i2c unit or none of its targets is a `model`.
void i2c_use_target(const std::string& model,
                    const std::function<void(I2cTarget& target, uint64_t now_ns)>& use);

// --- Bus log, for tests ---------------------------------------------------------
// What happens on the I2C bus while logging is on, as a device on it sees
// it: START, repeated START, each byte with its acknowledge, STOP.

struct I2cEvent {
    enum Kind { start, restart, address, write, read, stop } kind;
    uint8_t byte = 0;  // address byte (address << 1 | R/W), byte written or read
    bool ack = false;  // address/write: the device acknowledged; read: the master did
};

// "S", "Sr", "P", "A D0 ack", "W 05 nak", "R 25 ack".
std::string describe(const I2cEvent& e);

void i2c_log_start();
std::vector<I2cEvent> i2c_log_take();

}  // namespace sim::devices
