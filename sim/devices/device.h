// The device framework of the simulated module.
//
// A device model is one class in its own file with
//   - a fixed configuration, read once from its [[device]] table of the
//     module profile and checked there (a bad parameter is named in the
//     error), kept in the object;
//   - a run-time state struct, plain data only, that lives in the module's
//     shared hardware state (run/hw), so every process of the module sees the
//     one device; no pointers in it;
//   - reset(): the power-on state of the registers, touching only the state;
//   - read32/write32: the 32-bit register handlers, given the offset from the
//     device's base. They run with the module's bus lock held.
// Devices report errors the way the chip does (status bits, no acknowledge,
// a bit that never comes), never by throwing into the program under test.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sim::devices {

class ClockManager;
class GpioPins;

// A bad device configuration in the profile: names the device and parameter.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One [[device]] table of the profile.
class DeviceSpec {
public:
    DeviceSpec(const toml::table& table, int index);

    const std::string& model() const { return model_; }
    uint32_t base() const { return base_; }
    // "device 2 (pxa27x-gpio at 0x40E00000)", for messages.
    const std::string& label() const { return label_; }

    // Parameters of the model, checked: a missing optional one gives the
    // default; a present one of the wrong kind or out of range throws
    // ConfigError naming it.
    uint32_t word(const char* key, uint32_t fallback, uint32_t min = 0,
                  uint32_t max = 0xFFFFFFFFu) const;
    bool flag(const char* key, bool fallback) const;
    std::string text(const char* key, const std::string& fallback) const;
    [[noreturn]] void fail(const char* key, const std::string& why) const;
    // The whole table, for models with nested tables or a closed key list.
    const toml::table& table() const { return table_; }

private:
    const toml::table& table_;
    std::string model_;
    uint32_t base_ = 0;
    std::string label_;
};

class Device {
public:
    explicit Device(const DeviceSpec& desc) : model_(desc.model()), base_(desc.base()) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& model() const { return model_; }
    uint32_t base() const { return base_; }
    // Bytes of physical address space the device decodes from its base.
    virtual uint32_t size() const = 0;

    virtual size_t state_size() const = 0;
    virtual void attach_state(void* state) = 0;
    virtual void reset() = 0;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    // The module's power goes off before the next bus access (hardware.h):
    // leave what an operation in flight would leave half done. Runs under
    // the bus lock; the process ends right after.
    virtual void power_cut() {}
    // The pins of a GPIO block, for the module tool and tests that drive
    // external levels; null for every other model.
    virtual GpioPins* gpio_pins() { return nullptr; }
    // A new module is being laid out in `module_dir`: make the files that hold
    // the device's contents (a flash image, erased). Throws ConfigError.
    virtual void lay_out(const std::filesystem::path& module_dir) const { (void)module_dir; }

    // What another device asks of this one, if it is one (clock_manager.h).
    virtual ClockManager* clock_manager() { return nullptr; }
    // What else than its model, base and state size sets the meaning of the
    // device's state (the chips on a bus unit): processes that see it
    // differently must not share one state.
    virtual std::string layout() const { return {}; }

private:
    std::string model_;
    uint32_t base_;
};

// The usual shape of a model: its State in the shared hardware state.
template <class State>
class StatefulDevice : public Device {
    static_assert(std::is_trivially_copyable_v<State>, "device state must be plain data");

public:
    using Device::Device;
    size_t state_size() const override { return sizeof(State); }
    void attach_state(void* state) override { state_ = static_cast<State*>(state); }

protected:
    State& st() { return *state_; }
    const State& st() const { return *state_; }

private:
    State* state_ = nullptr;
};

}  // namespace sim::devices
