#pragma once

#include <memory>

#include "device.h"
#include "gpio_block.h"

namespace sim::devices {

std::unique_ptr<Device> make_pxa3xx_gpio(const DeviceSpec& desc);

}  // namespace sim::devices
