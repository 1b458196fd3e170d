// The module's profile: processor, flash device, the kernel's configuration
// settings, image version, key states and faults, kept as a TOML file.
//
// Values are addressed by the keys of `tessaro set`/`tessaro get`; a key with
// a dot ("config.5") is a value in a table of the TOML file ([config] 5 = ...).
// Every key is declared once in the key table of profile.cpp with its parser
// and formatter; later device models add their keys there.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ModuleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ModuleSpec {
    uint32_t main_id = 0x69054117;  // PXA270 stepping C5
    // "nor" or "nand"; empty: the processor's own, NOR on a PXA27x, NAND on a
    // PXA3xx, with the identifier below, or when that is 0 the default part:
    // NOR 0x0018 (a 28F128 pair, 2 x 16 MB), NAND 0xD3EC (1 GB).
    std::string flash_kind{};
    uint32_t flash_id = 0;
    // NAND: controller blocks marked bad at the factory.
    std::vector<uint32_t> bad_blocks{};
};

// The processor is a PXA27x (product number 17 in bits 9..4 of the main ID).
inline bool is_pxa27x(uint32_t main_id) { return ((main_id >> 4) & 0x3F) == 17; }
// The spec with the processor's own flash when it names none.
ModuleSpec with_default_flash(ModuleSpec desc);

// A 32-bit word in decimal or with 0x in hexadecimal (blanks around it
// allowed); nothing else.
std::optional<uint32_t> parse_word(std::string_view text);

// "pxa270", "pxa300", "pxa310", "pxa320" or a raw main ID register "0x...".
uint32_t parse_cpu(std::string_view text);
// "nor:0xID" or "nand:0xID".
void parse_flash(std::string_view text, ModuleSpec& desc);

class Profile {
public:
    static Profile defaults(const ModuleSpec& desc);
    // Throws ModuleError naming the source and what is wrong with it.
    static Profile parse(std::string_view text, std::string_view source);
    std::string dump() const;

    // tessaro get/set: throw ModuleError for an unknown key or a bad value.
    std::string get(std::string_view key) const;
    void set(std::string_view key, std::string_view value);
    static std::vector<std::string> keys();

    // Typed reads for the simulated services.
    uint32_t cpu_main_id() const;
    std::string flash_kind() const;
    uint32_t flash_device_id() const;
    // The bytes of kernel configuration setting `selector` (0: 8 bytes, 5: 24
    // bytes of six little-endian words, 12: 4 bytes), or nothing when the
    // kernel leaves it unanswered or does not know the selector.
    std::optional<std::vector<uint8_t>> config_setting(uint32_t selector) const;
    // Stores a setting the kernel knows; false for an unknown selector or a
    // size that is not the setting's.
    bool set_config_setting(uint32_t selector, const std::vector<uint8_t>& bytes);
    std::array<uint32_t, 3> image_version() const;
    bool shift_held() const;
    // Virtual time one bus access costs.
    uint32_t bus_access_ns() const;
    bool clear_registry_ok() const;
    // The module has a flash disk (the storage manager's store "DSK0:").
    bool flash_disk() const;
    // When the network is ready: ms of virtual time after power-on (0: at
    // once), nothing while it is down.
    std::optional<uint32_t> network_ready_after_ms() const;

    // Raw access for values that have no key of their own yet.
    const toml::table& table() const { return table_; }
    toml::table& table() { return table_; }

private:
    toml::table table_;
};

}  // namespace sim
