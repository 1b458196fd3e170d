// The module's NAND flash: the devices behind the PXA3xx data flash
// controller (model "pxa3xx-dfc", pxa3xx_dfc.h), one part of five, wired as
// the module wires it: one 8-bit device, two 8-bit devices side by side on
// the 16-bit bus (a "pair": low and high byte lane), or two devices on chip
// selects 0 and 1. Each device on a chip select and lane is a "die" here.
//
// This header gives what the controller model, the module layout and the
// module tool share: the parts with their datasheet values, the
// configuration read from the profile (overrides, faults, factory bad
// blocks), the contents file, the behaviour of one die (nand_chip.cpp says
// what it models and what it does not), and the controller's view of the
// cells (physical controller offsets).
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

// The interface timings a controller must keep (datasheet minimums, ns).
// tR here is what the controller must wait from the last WE high of a read
// command to the first RE low: tWB + tR + tRR of the datasheet.
struct NandInterfaceTiming {
    uint32_t tCH, tCS, tWH, tWP, tRH, tRP;  // the fields of NDTR0CS0
    uint32_t tR, tWHR, tAR;                 // the fields of NDTR1CS0
};

// One NAND part as its datasheet gives it, with the module's wiring of it.
struct NandPart {
    uint16_t id;           // maker byte | device byte << 8, as the controller packs them
    const char* part;      // "K9K8G08U0A"
    uint64_t id_bytes;     // what read ID returns, maker byte in bits 7..0
    uint32_t page_bytes;   // data bytes of a page (per die)
    uint32_t spare_bytes;  // spare bytes of a page
    uint32_t pages_per_block;
    uint32_t blocks;        // per die
    uint8_t column_cycles;  // address cycles of a column
    uint8_t row_cycles;     // address cycles of a row (page number)
    uint8_t chip_selects;   // dies on chip selects 0 (and 1)
    uint8_t lanes;          // 2: a pair on the two byte lanes of the 16-bit bus
    uint32_t bad_marker;    // spare byte that marks an initial invalid block
    uint32_t read_ns;       // tR: cell array to page register (the datasheet's maximum)
    uint32_t program_us;    // tPROG typical
    uint32_t erase_us;      // tBERS typical
    uint32_t reset_us;      // tRST of an idle device
    uint32_t nop_main;      // partial programs of a page's data area between erases
    uint32_t nop_spare;     // and of its spare area
    uint32_t endurance;     // program/erase cycles per block
    uint32_t clock_mhz;     // the controller clock of the modules that carry the part
    NandInterfaceTiming minimum;
    const char* source;  // datasheet the values come from
};

// The part of an identifier, or null when it is not one of the five.
const NandPart* nand_part(uint32_t id);
// "0x75EC, 0x76EC, 0xD3EC, 0xF1EC or 0xDCAD", for messages.
std::string nand_part_list();

// A fault of the profile's device table ([[device.fault]]).
enum class NandFaultKind {
    kEraseFails,    // erase ends with the fail bit, contents unchanged
    kProgramFails,  // program ends with the fail bit, contents unchanged
    kWearsOut,      // the block's own endurance: erases and programs fail past it
    kNeverReady,    // the die stays busy (one block's operations, or every operation)
    kBitFlips,      // reads of a page deliver bits flipped
};
const char* nand_fault_name(NandFaultKind kind);

struct NandFault {
    NandFaultKind kind;
    uint32_t offset;     // the physical controller offset the profile names
    uint8_t dies;        // bit per die
    bool whole_device;   // never-ready without a block: every operation
    uint32_t block;      // die block
    uint32_t page;       // die page (bit flips)
    uint32_t byte;       // byte in the die's page register (bit flips)
    uint32_t flips;      // bits flipped in that byte, from bit 0 (bit flips)
    uint32_t cycle;      // active from the block's Nth erase cycle on (1: at once)
    uint32_t endurance;  // wears-out: erase cycles the block survives
};

// Where a controller page lives: physical controller offsets, as the flash
// library's controller backend gives them. On a pair the controller moves 16
// bits per cycle, byte 2i from the low-lane die and 2i+1 from the high one,
// except in block 0, which the controller reaches in 8-bit form on the
// low-lane die alone, with offsets not halved: its first half is block 0 of
// the low-lane die, its second half the low lane of die block 1.
struct NandControllerPage {
    uint32_t offset;      // first controller offset of the page
    uint32_t data_bytes;  // through the controller
    uint32_t spare_bytes;
    uint32_t width;  // 1: one die (die), 2: interleaved (dies die and die + 1)
    uint32_t die;
    uint32_t die_page;
};

// The configuration of the module's NAND: the part with the profile's
// overrides, its faults and factory bad blocks.
struct NandConfig {
    NandPart part;
    uint32_t clock_mhz = 104;
    std::vector<uint32_t> bad_blocks;  // controller blocks marked bad at the factory
    uint32_t bad_block_ppm = 0;        // random factory bad blocks per million, by die block
    uint32_t bad_block_seed = 1;
    std::vector<NandFault> faults;

    uint32_t dies() const { return uint32_t(part.chip_selects) * part.lanes; }
    uint32_t raw_page() const { return part.page_bytes + part.spare_bytes; }
    uint32_t die_pages() const { return part.pages_per_block * part.blocks; }
    uint64_t die_raw_bytes() const { return uint64_t(die_pages()) * raw_page(); }
    uint64_t image_bytes() const { return die_raw_bytes() * dies(); }

    // The controller's view (a pair counts as one device of twice the page).
    uint32_t page_size() const { return part.page_bytes * part.lanes; }
    uint32_t spare_size() const { return part.spare_bytes * part.lanes; }
    uint32_t block_size() const { return page_size() * part.pages_per_block; }
    uint32_t block_count() const { return part.blocks * part.chip_selects; }
    uint64_t size() const { return uint64_t(block_size()) * block_count(); }
    // Controller bytes per chip select (offsets from it on are on chip select 1).
    uint64_t chip_select_bytes() const { return uint64_t(block_size()) * part.blocks; }

    // The controller page holding `offset` (< size()).
    NandControllerPage controller_page(uint32_t offset) const;
    // The dies and die block of a controller block.
    uint32_t block_dies(uint32_t block, uint32_t& die_block) const;  // bit per die

    // Marked bad at the factory: the explicit list and the seeded rate. Block
    // 0 of every die is good (the datasheets guarantee it).
    bool factory_bad(uint32_t die, uint32_t die_block) const;
    bool factory_bad_block(uint32_t block) const;  // any die of a controller block
    std::vector<uint32_t> factory_bad_blocks() const;

    // Virtual times.
    uint64_t read_ns() const { return part.read_ns; }
    uint64_t program_ns() const { return uint64_t(part.program_us) * 1000; }
    uint64_t erase_ns() const { return uint64_t(part.erase_us) * 1000; }
    uint64_t reset_ns() const { return uint64_t(part.reset_us) * 1000; }
};

// Reads the [[device]] table of a pxa3xx-dfc (checked; throws ConfigError
// naming the parameter).
NandConfig nand_config(const DeviceSpec& desc);
// The configuration of the pxa3xx-dfc a profile attaches, or nothing (not a
// NAND module). Throws ConfigError for a bad device table.
std::unique_ptr<NandConfig> nand_config_of(const Profile& profile);

// The contents: data and spare of every page of every die, in the usual raw
// layout (page data followed by its spare bytes, pages in order, die after
// die), each byte stored complemented so that erased cells are zeros and an
// erased block is a hole of the sparse file. Beside it the per-block erase
// counts and per-page program counts, also zero when new. Both are shared by
// every process and kept across power-on.
inline constexpr const char* kNandImageFile = "nand.img";
inline constexpr const char* kNandCountsFile = "nand.counts";

class NandArray {
public:
    // Maps the files of `module_dir`, making them (erased) when missing;
    // throws ConfigError.
    NandArray(const std::filesystem::path& module_dir, const NandConfig& cfg);
    ~NandArray();
    NandArray(const NandArray&) = delete;
    NandArray& operator=(const NandArray&) = delete;

    // Bytes [col, col + n) of a die page's register image (data then spare;
    // col + n <= raw page).
    void read(uint32_t die, uint32_t page, uint32_t col, uint8_t* out, uint32_t n) const;
    // Programming: cells only go from 1 to 0 (new = old AND data).
    void program(uint32_t die, uint32_t page, uint32_t col, const uint8_t* data, uint32_t n);
    // A bench programmer's write: the bytes as given.
    void write(uint32_t die, uint32_t page, uint32_t col, const uint8_t* data, uint32_t n);
    // Every cell of the block to one; its storage is given back.
    void erase(uint32_t die, uint32_t block);

    uint32_t erase_count(uint32_t die, uint32_t block) const;
    void count_erase(uint32_t die, uint32_t block);
    // Programs of a page's data (main) or spare area since its block's erase.
    uint32_t programs(uint32_t die, uint32_t page, bool spare) const;
    void count_program(uint32_t die, uint32_t page, bool spare);
    void clear_programs(uint32_t die, uint32_t block);

    const std::filesystem::path& image_file() const { return image_file_; }

private:
    uint8_t* cell(uint32_t die, uint32_t page, uint32_t col) const;
    uint32_t* erase_counts(uint32_t die) const;
    uint8_t* program_counts(uint32_t die) const;

    NandConfig cfg_;
    std::filesystem::path image_file_;
    uint8_t* image_ = nullptr;
    size_t image_size_ = 0;
    uint8_t* counts_ = nullptr;
    size_t counts_size_ = 0;
};

// One die's run-time state, plain data in the controller's shared state.
struct NandDieState {
    uint8_t op;           // NandDie::Op
    uint8_t fail;         // status I/O0 of the last program or erase
    uint8_t op_fail;      // the operation in flight ends with I/O0 set
    uint8_t op_applies;   // it changes the cells when it ends
    uint8_t never_ready;  // it never ends
    uint8_t reserved[3];
    uint32_t page;  // program: page; erase: first page of the block
    uint32_t col;   // program: first register byte loaded
    uint32_t len;   // program: register bytes loaded
    uint32_t reserved2;
    uint64_t start_ns;
    uint64_t deadline_ns;
    uint8_t data[2112];  // program: the page register
};

// The behaviour of a die: what the datasheet's read, program, erase and
// reset do to its cells, its status and its busy time, with the profile's
// faults. The controller model sequences the bus cycles.
class NandDie {
public:
    enum Op : uint8_t { kIdle, kReading, kProgramming, kErasing, kResetting };

    NandDie(const NandConfig& cfg, NandArray& array) : cfg_(cfg), array_(array) {}

    static bool busy(const NandDieState& d, uint64_t now) {
        return d.op != kIdle && (d.never_ready || now < d.deadline_ns);
    }
    // When the die is ready again; UINT64_MAX when it never is.
    static uint64_t ready_at(const NandDieState& d, uint64_t now) {
        if (d.op == kIdle) return now;
        return d.never_ready ? UINT64_MAX : d.deadline_ns;
    }
    // An operation whose deadline has passed ends (its cells change).
    void settle(uint32_t die, NandDieState& d, uint64_t now);

    // The operations start at `now` (the die is idle).
    void start_read(uint32_t die, NandDieState& d, uint32_t page, uint64_t now);
    void start_program(uint32_t die, NandDieState& d, uint32_t page, uint32_t col,
                       const uint8_t* data, uint32_t len, uint64_t now);
    void start_erase(uint32_t die, NandDieState& d, uint32_t block, uint64_t now);
    // Reset: an operation in flight is abandoned half done.
    void reset(uint32_t die, NandDieState& d, uint64_t now);
    // The page register after a read: cells with the profile's bit flips.
    void read_register(uint32_t die, uint32_t page, uint32_t col, uint8_t* out, uint32_t n) const;
    // Power goes off: what is in flight stays half done.
    void power_cut(uint32_t die, NandDieState& d, uint64_t now);

    // The datasheet's status byte (read status 0x70): I/O0 fail, I/O6
    // ready, I/O7 not write protected.
    static uint8_t status(const NandDieState& d, uint64_t now) {
        return static_cast<uint8_t>(0x80 | (busy(d, now) ? 0 : 0x40) | (d.fail ? 1 : 0));
    }

private:
    bool block_fails(uint32_t die, uint32_t block, NandFaultKind kind) const;
    bool stuck(uint32_t die, uint32_t block) const;
    void finish(uint32_t die, NandDieState& d);
    void leave_half_done(uint32_t die, NandDieState& d, uint64_t now);

    const NandConfig& cfg_;
    NandArray& array_;
};

// A new module's NAND, as the module's production leaves it (in
// `module_dir`): erased, the factory bad blocks marked in their spare areas
// as the datasheet says, and the flash library's relocation table page in
// block 0 (its magic, the bad blocks relocated to spares). Throws
// ConfigError.
void nand_lay_out(const std::filesystem::path& module_dir, const NandConfig& cfg);

// The relocation table page a new module holds: where it lies (controller
// offset, page bytes) and its bytes. Throws ConfigError when the factory bad
// blocks cannot all be relocated.
struct NandTablePage {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};
NandTablePage nand_relocation_table(const NandConfig& cfg);

}  // namespace sim::devices
