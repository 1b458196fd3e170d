// The module's NOR flash: two 16-bit Intel-command-set chips side by side on
// the 32-bit bus at physical 0 (model "nor-pair"; nor_pair.cpp says what it
// models and what it does not).
//
// This header gives what the module tool, the module layout and the tests
// need without reaching into the model: the device families by identifier,
// their geometry and datasheet timings, the pair's size, and the flash image
// file in the module directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace sim {
class Profile;
}

namespace sim::devices {

// Typical times of the three operations that take time.
struct NorTiming {
    uint32_t word_program_us;     // one word
    uint32_t buffer_program_us;   // one full write buffer
    uint32_t block_erase_ms;      // one main (128 KB per chip) block
    uint32_t parameter_erase_ms;  // one parameter (32 KB per chip) block
};

// One device family member, as its datasheet gives it (per chip).
struct NorFamily {
    uint16_t device_id;
    int variant;                  // 1 J3, 2 K3, 3 P30 bottom boot; 0 not a known part
    const char* part;             // "28F128J3"
    uint8_t size_exponent;        // chip size 2^n bytes (CFI word 0x27)
    uint32_t parameter_blocks;    // 32 KB blocks at the bottom of each chip
    uint32_t write_buffer_bytes;  // per chip
    bool locked_at_power_on;      // volatile lock bits, all set at power-on
    bool non_volatile_locks;      // lock bits kept across power-on
    bool unlock_clears_all;       // 0x60/0xD0 clears every block's lock bit
    NorTiming typical;
    const char* source;  // datasheet the values come from
};

// The family of a device identifier. An identifier that names no known part
// gives a 28F128J3-like chip that answers with that identifier (variant 0).
NorFamily nor_family(uint32_t device_id);

// Block sizes on the 32-bit bus (both chips): a chip's 128 KB main block is
// 256 KB of bus addresses, a 32 KB parameter block 64 KB.
inline constexpr uint32_t kNorMainBlock = 0x40000;
inline constexpr uint32_t kNorParameterBlock = 0x10000;

// A fault of the profile's device table ([[device.fault]]), for one block.
enum class NorFaultKind {
    kEraseFails,           // erase ends with status bit 5, contents unchanged
    kProgramFails,         // program ends with status bit 4, contents unchanged
    kProgramDoesNotStick,  // program reports success, contents unchanged
    kLockStuck,            // the block reads locked; no unlock releases it
    kNeverReady,           // an erase or program of the block never ends
};
struct NorFault {
    uint32_t block;  // block index
    uint8_t chips;   // bit 0 low chip, bit 1 high chip
    NorFaultKind kind;
};
const char* nor_fault_name(NorFaultKind kind);

// The configuration of one pair: the family with the profile's overrides.
struct NorConfig {
    NorFamily family;
    NorTiming timing;
    bool voltage_low = false;
    std::vector<NorFault> faults;

    uint32_t size() const { return 2u << family.size_exponent; }  // bus bytes
    uint32_t parameter_bytes() const { return family.parameter_blocks * kNorParameterBlock; }
    uint32_t block_count() const {
        return family.parameter_blocks + (size() - parameter_bytes()) / kNorMainBlock;
    }
    // The block holding a bus offset (< size()), its first offset and size.
    uint32_t block_index(uint32_t offset) const {
        uint32_t p = parameter_bytes();
        return offset < p ? offset / kNorParameterBlock
                          : family.parameter_blocks + (offset - p) / kNorMainBlock;
    }
    uint32_t block_start(uint32_t index) const {
        return index < family.parameter_blocks
                   ? index * kNorParameterBlock
                   : parameter_bytes() + (index - family.parameter_blocks) * kNorMainBlock;
    }
    uint32_t block_size(uint32_t index) const {
        return index < family.parameter_blocks ? kNorParameterBlock : kNorMainBlock;
    }
    uint32_t buffer_words() const { return family.write_buffer_bytes / 2; }  // per chip

    // Virtual time of the operations (the same on both chips).
    uint64_t word_program_ns() const { return uint64_t(timing.word_program_us) * 1000; }
    // A buffered program of `words` words per chip: the full buffer's time
    // scaled to the words sent, never less than one word's time.
    uint64_t buffer_program_ns(uint32_t words) const;
    uint64_t erase_ns(uint32_t block_index) const;
};

// Reads the [[device]] table of a nor-pair (checked; throws ConfigError
// naming the parameter).
NorConfig nor_config(const DeviceSpec& desc);
// The configuration of the nor-pair that a profile attaches, or nothing
// (not a NOR module). Throws ConfigError for a bad device table.
std::unique_ptr<NorConfig> nor_config_of(const Profile& profile);

std::unique_ptr<Device> make_nor_pair(const DeviceSpec& desc);

// Lock bits of a pair as the chips report them (index: block; bit 0 low
// chip, bit 1 high chip), for the module tool. Needs the attached module's
// hardware (built on first use) and takes the bus lock.
std::vector<uint8_t> nor_lock_state();
// Each chip's state (low, high), as words: the read mode ("read array", the
// state of a chip ready for the programs), a command waiting for its next bus
// cycle, an operation in flight, error bits kept until cleared. The same
// needs as nor_lock_state.
std::vector<std::string> nor_chip_states();

// The flash contents: a raw image of the bus (word at offset o = image bytes
// o..o+3, little-endian; low half the low chip) in the module directory,
// shared by every process and kept across power-on. Non-volatile lock bits
// live beside it, one byte per block for kNorLockFileBytes blocks.
inline constexpr const char* kNorImageFile = "flash.img";
inline constexpr const char* kNorLocksFile = "flash.locks";
inline constexpr uint32_t kNorLockFileBytes = 1024;

// A new module's chips: the image, `nor.size()` erased bytes (0xFF), and
// for chips with non-volatile lock bits their file, every block unlocked;
// made under the module's lock, replacing what was there. Returns an empty
// string or what went wrong.
std::string nor_lay_out_image(const std::filesystem::path& module_dir, const NorConfig& nor);
// The image (and lock file) as the chips need them: an empty string, or one
// line naming the file that is missing or of another size, and the size it
// must have. Nothing is made or changed: an image of the wrong size holds
// contents that are not this flash's.
std::string nor_check_image(const std::filesystem::path& module_dir, const NorConfig& nor);

}  // namespace sim::devices
