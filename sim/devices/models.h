// The device models the profile can attach, by name, and the chips it can
// attach to an I2C unit's bus.
#pragma once

#include <memory>
#include <vector>

#include "device.h"
#include "i2c_target.h"

namespace sim::devices {

struct Model {
    const char* name;
    std::unique_ptr<Device> (*make)(const DeviceSpec& desc);
};

const std::vector<Model>& models();

struct I2cTargetModel {
    const char* name;
    std::unique_ptr<I2cTarget> (*make)(const I2cTargetSpec& spec);
};

const std::vector<I2cTargetModel>& i2c_target_models();

}  // namespace sim::devices
