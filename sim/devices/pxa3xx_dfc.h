// The PXA3xx data flash controller at physical 0x43100000 (model
// "pxa3xx-dfc") with the module's NAND devices behind it (nand_chip.h);
// pxa3xx_dfc.cpp says what it models and what it does not.
//
// Its [[device]] table names the NAND part (device-id, one of the five of
// nand_chip.h) and takes the overrides, faults and factory bad blocks that
// nand_chip.h describes.
#pragma once

#include <cstdint>
#include <memory>

#include "device.h"

namespace sim::devices {

inline constexpr uint32_t kDfcBase = 0x43100000;

std::unique_ptr<Device> make_pxa3xx_dfc(const DeviceSpec& desc);

}  // namespace sim::devices
