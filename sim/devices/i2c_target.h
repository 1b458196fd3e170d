// A chip on the bus of the processor's I2C unit (pxa_i2c.h): a target, wired
// to the unit's two lines and known to it only by its 7-bit address, as on
// the module's board.
//
// The unit is the bus's master. It tells the target addressed what happens
// on the bus, one event at a time (as QEMU's I2C slaves and Zephyr's I2C
// emulators see it), each with the module's virtual time:
//
//   start(direction)  a START or repeated START and the address byte with
//                     the target's address; the result is the target's
//                     acknowledge of that byte
//   write(byte)       a byte the master sends; the result is its acknowledge
//   read()            a byte the master receives
//   stop()            the transfer ends for the target: a STOP, a repeated
//                     START to another address (or one it did not
//                     acknowledge), or the master letting the bus go (unit
//                     reset)
//
// An address no target acknowledges gets no acknowledge, which the unit
// reports in its status bits; a byte read from nobody is the pull-ups' 0xFF.
//
// A target model is one file, like a device model: its fixed configuration
// from its [[device.target]] table of the unit's [[device]] table, checked
// there; its run-time state, plain data, in the module's shared hardware
// state (the unit places it beside its own); reset() for the module's
// power-on; and battery-backed storage of its own in the module directory
// if the chip has any. The models a profile can name are listed in
// models.cpp.
//
//   [[device]]
//   model = "pxa-i2c"
//   base = 0x40301680
//     [[device.target]]
//     model = "ds1307"
//     address = 0x68
//
// A pxa-i2c table without "target" gets the module board's real-time clock,
// a ds1307 at 0x68; "target = []" is a bus with no chip on it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "device.h"

namespace sim::devices {

// The R/W bit of the address byte.
enum class I2cDirection : uint8_t { write = 0, read = 1 };

// One [[device.target]] table: model and address checked (a bad one is
// named); the model's own parameters are the model's to check.
class I2cTargetSpec {
public:
    // Target `index` (from 1) of the unit `unit`.
    I2cTargetSpec(const toml::table& table, const DeviceSpec& unit, int index);

    const std::string& model() const { return model_; }
    uint8_t address() const { return address_; }
    // "device 5 (pxa-i2c at 0x40301680), target 1 (ds1307 at 0x68)".
    const std::string& label() const { return label_; }
    [[noreturn]] void fail(const char* key, const std::string& why) const;
    // Refuses every key but model, address and `keys`.
    void only(std::initializer_list<const char*> keys) const;
    const toml::table& table() const { return table_; }

private:
    const toml::table& table_;
    std::string model_;
    uint8_t address_ = 0;
    std::string label_;
};

class I2cTarget {
public:
    explicit I2cTarget(const I2cTargetSpec& spec)
        : model_(spec.model()), address_(spec.address()) {}
    virtual ~I2cTarget() = default;
    I2cTarget(const I2cTarget&) = delete;
    I2cTarget& operator=(const I2cTarget&) = delete;

    const std::string& model() const { return model_; }
    uint8_t address() const { return address_; }

    virtual size_t state_size() const = 0;
    virtual void attach_state(void* state) = 0;
    // The module's power-on (the chip's battery-backed storage as it kept it).
    virtual void reset() = 0;

    // The bus events; see the top of this file. They run under the bus lock.
    virtual bool start(I2cDirection direction, uint64_t now_ns) = 0;
    virtual bool write(uint8_t byte, uint64_t now_ns) = 0;
    virtual uint8_t read(uint64_t now_ns) = 0;
    virtual void stop(uint64_t now_ns) = 0;
    // The chip holds a line of the bus low: no byte on the bus ends.
    virtual bool holds_bus() const { return false; }

private:
    std::string model_;
    uint8_t address_;
};

// The usual shape of a target model: its State in the shared hardware state.
template <class State>
class StatefulI2cTarget : public I2cTarget {
    static_assert(std::is_trivially_copyable_v<State>, "target state must be plain data");

public:
    using I2cTarget::I2cTarget;
    size_t state_size() const override { return sizeof(State); }
    void attach_state(void* state) override { state_ = static_cast<State*>(state); }

protected:
    State& st() { return *state_; }
    const State& st() const { return *state_; }

private:
    State* state_ = nullptr;
};

// The targets an I2C unit's table attaches ("target", a list of
// [[device.target]] tables), in the order listed; throws ConfigError naming
// the unit, the target and the parameter: an unknown model, an address
// outside 0x08..0x77 (the rest of the 7-bit space is reserved on the bus),
// two targets on one address.
std::vector<std::unique_ptr<I2cTarget>> build_i2c_targets(const DeviceSpec& unit);

}  // namespace sim::devices
