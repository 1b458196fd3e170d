#pragma once

#include <memory>

#include "device.h"

namespace sim::devices {

std::unique_ptr<Device> make_pxa27x_clock(const DeviceSpec& desc);

}  // namespace sim::devices
