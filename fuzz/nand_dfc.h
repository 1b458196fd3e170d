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

// The blocks of each part's module that fail: an erase, a program, reads
// of its first page (two bits flipped in byte 3), a block that never becomes
// ready, one marked bad at the factory and one that wears out after three
// erases. The driver's check at the end of an input uses the last block,
// which has none. The modules last for the whole run and that check erases
// the same block every time, so the part's own endurance is raised out of
// reach.
inline constexpr uint32_t kDfcEraseFails = 9, kDfcProgramFails = 10, kDfcBitFlips = 11,
                          kDfcNeverReady = 12, kDfcFactoryBad = 13, kDfcWearsOut = 14;

// A PXA320 module with part `part` (an index into kNandParts), attached,
// with the failing blocks above.
inline sim::Module& nand_module(uint32_t part) {
    char name[16];
    std::snprintf(name, sizeof name, "nand-%04X", kNandParts[part]);
    sim::ModuleSpec spec{sim::parse_cpu("pxa320"), "nand", kNandParts[part]};
    uint32_t block = kNandParts[part] == 0x75EC || kNandParts[part] == 0x76EC ? 0x8000 : 0x20000;
    spec.bad_blocks = {kDfcFactoryBad};
    bool fresh = !std::filesystem::exists(sandbox_dir() / name);
    sim::Module& mod = module_variant(name, spec);
    if (fresh) {
        mod.update_profile([&](sim::Profile& p) {
            for (toml::node& n : *p.table()["device"].as_array()) {
                toml::table* t = n.as_table();
                if (!t || (*t)["model"].value<std::string>() != "pxa3xx-dfc") continue;
                toml::array faults;
                auto add = [&](const char* kind, const char* at, uint32_t b) {
                    toml::table f;
                    f.insert("kind", kind);
                    f.insert(at, static_cast<int64_t>(b * block));
                    if (std::string(kind) == "bit-flips") {
                        f.insert("byte", 3);
                        f.insert("flips", 2);
                    }
                    if (std::string(kind) == "wears-out") f.insert("endurance", 3);
                    faults.push_back(std::move(f));
                };
                add("erase-fails", "block", kDfcEraseFails);
                add("program-fails", "block", kDfcProgramFails);
                add("bit-flips", "page", kDfcBitFlips);
                add("never-ready", "block", kDfcNeverReady);
                add("wears-out", "block", kDfcWearsOut);
                t->insert_or_assign("fault", std::move(faults));
                t->insert_or_assign("endurance", int64_t(0x7FFFFFFF));
            }
        });
        sim::detach_module();
        sim::attach_module(sandbox_dir() / name);
    }
    return sim::module();
}

}  // namespace fuzz
