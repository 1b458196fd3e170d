// The device models the profile can attach, by name.
#pragma once

#include <memory>
#include <vector>

#include "device.h"

namespace sim::devices {

struct Model {
    const char* name;
    std::unique_ptr<Device> (*make)(const DeviceSpec& desc);
};

const std::vector<Model>& models();

}  // namespace sim::devices
