// What the NAND controller target and its seed maker share: the five parts
// (a module of each), and the registers an access picks with the low four
// bits of its `where` (devices.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/module.h"
#include "core/profile.h"
#include "fuzz_module.h"

namespace fuzz {

inline constexpr uint16_t kNandParts[] = {0x75EC, 0x76EC, 0xD3EC, 0xF1EC, 0xDCAD};
inline constexpr uint32_t kNandPartCount = 5;

// The registers of the controller's block, the busy ones more than once, a
// word of it that holds none, and NDTR0CS1, which the model does not have.
inline constexpr uint32_t kDfcRegisters[16] = {0x00, 0x00, 0x04, 0x0C, 0x14, 0x14, 0x14, 0x40,
                                               0x40, 0x40, 0x48, 0x48, 0x48, 0x4C, 0x1C, 0x08};

// The slot of a register offset (its first), or -1.
inline int dfc_slot(uint32_t offset) {
    for (int i = 0; i < 16; ++i)
        if (kDfcRegisters[i] == offset) return i;
    return -1;
}

// A PXA320 module with part `part` (an index into kNandParts), attached.
inline sim::Module& nand_module(uint32_t part) {
    char name[16];
    std::snprintf(name, sizeof name, "nand-%04X", kNandParts[part]);
    return module_variant(name,
                          sim::ModuleSpec{sim::parse_cpu("pxa320"), "nand", kNandParts[part]});
}

}  // namespace fuzz
