// What a power cut and a worn NAND must leave intact, read from a module's
// files: the relocation table as the flash library finds it after a
// power-on, the block map it builds from it, and each logical block's
// contents as a digest. Shared by tessaro powercut and tessaro campaign.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/nand_chip.h"

namespace tessaro_tool {

// One write a device decoded during a run (the sweep's write log).
struct BusWrite {
    uint64_t access;  // its number since power-on
    uint32_t phys, value;
};
std::vector<BusWrite> read_write_log(const std::filesystem::path& file);

// The accesses at which an erase or a program command of the module's flash
// begins (the write that starts it), the last write it takes (a NAND program:
// its last data word) and the access after that, when the device works on
// it: where a cut stops a command from starting, or leaves it half done.
std::vector<uint64_t> command_points(const std::vector<BusWrite>& log,
                                     const std::filesystem::path& module_dir);

// The module's NAND configuration; null on a NOR module.
std::unique_ptr<sim::devices::NandConfig> nand_of(const std::filesystem::path& module_dir);

struct NandPicture {
    // What is wrong with the table page: no magic, a block named twice.
    std::vector<std::string> problems;
    std::vector<uint32_t> map;      // physical block of each logical block
    std::vector<uint64_t> digests;  // each logical block's contents (the
                                    // table page left out of block 0)
    uint32_t pairs = 0;             // relocations in force
    uint32_t spares_used = 0, reserve = 0;
};

// The picture of the NAND cells in `module_dir` (read from its files, the
// module is not attached).
NandPicture nand_picture(const sim::devices::NandConfig& cfg,
                         const std::filesystem::path& module_dir);

// The logical blocks whose contents differ between two pictures.
std::set<uint32_t> changed_logical_blocks(const NandPicture& a, const NandPicture& b);

// "" when every logical block outside `allowed` reads in `now` as in
// `before` and the table is sound; else what is wrong.
std::string compare_nand(const NandPicture& before, const NandPicture& now,
                         const std::set<uint32_t>& allowed, uint32_t block_bytes);

// Attaches the module in this process and initialises the flash library as a
// program does after a power-on: "" when NandMapInit succeeds, else why not.
// Serialised: one module at a time in the process.
std::string nand_map_init_fails(const std::filesystem::path& module_dir);

}  // namespace tessaro_tool
