// A NAND controller backend for the fuzz targets of the relocation layer:
// the nandctl.h operations over cells in memory, for one of the five
// devices, with faults by physical block. Cells are kept per block once
// written (an erased block holds nothing), so a 1 GB device costs only the
// blocks an input touches. A program turns bits from 1 to 0 only, as the
// cells do; an erase sets a block's data and spare bytes to 0xFF.
//
// What it leaves out: timing, ECC codes, and the 8-bit form of block 0 on
// the pairs beyond the controller's rule for requests that start there (at
// most half a block, none past the block).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace fuzz {

struct NandFault {
    enum Kind {
        erase_bad,      // the erase reports a failed block (NAND_BAD_BLOCK)
        program_bad,    // programs report a failed block; nothing is stored
        erase_times,    // the erase times out (NAND_TIMEOUT), nothing erased
        program_times,  // programs time out, nothing stored
        read_fails,     // reads time out; the buffer gets junk
        read_ecc,       // reads deliver the data with a bit flipped and NAND_ECC_ERROR
        kinds
    } kind;
    uint32_t block;       // physical block
    uint32_t times;       // how many operations it hits; 0: every one
    uint32_t after = 0;   // operations of its kind on the block it lets pass first
    uint32_t passed = 0;  // how many it has let pass
};

struct FakeNand {
    uint16_t id = 0;
    uint32_t block_bytes = 0, page_bytes = 0, blocks = 0;
    uint32_t table_offset = 0, table_bytes = 0;  // the RelocationTable page
    std::vector<NandFault> faults;
    // Blocks the device has reported as failed (a bad-block fault hit).
    std::vector<uint32_t> reported_bad;

    // The bytes as a bench programmer sees them, past every fault.
    void peek(uint32_t offset, uint8_t* out, uint32_t n) const;
    void poke(uint32_t offset, const uint8_t* in, uint32_t n);

    // A fault of this kind on the block that has hit every operation.
    bool always(NandFault::Kind kind, uint32_t block) const;
    bool any_fault_on(uint32_t block) const;

    std::unordered_map<uint32_t, std::vector<uint8_t>> data;   // per block
    std::unordered_map<uint32_t, std::vector<uint8_t>> spare;  // per block, 16 bytes a page
};

// Makes the fake the controller backend for device `id` (one of the five;
// 0 is refused at identification): every block erased, no fault.
FakeNand& fake_nand_install(uint16_t id);
FakeNand& fake_nand();

}  // namespace fuzz
