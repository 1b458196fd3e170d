// tessaro flash DIR map: the flash as the module's programs see it.
//
// The five regions of Flashwright's region map, found as its map builder
// finds them (the images stored at 0, 0x8000, 0x80000 and 0xC8000, the
// configuration block by its magic word, the registry store from the
// kernel's setting 5, the file-system area from the flash driver's registry
// values) but without its one write: a configuration block still at its
// former place 0x88000 is shown there, not moved. Then the tester area, the
// flash outside every region, and whether each block is blank or written;
// on NAND the spare reserve, the relocated blocks and the factory bad
// blocks. Offsets are those of the flash library (NAND: logical).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro_tool {

class Json;

struct MapArea {
    std::string name;  // "Bootloader" ... "FileSystem", "tester area", or "" outside them
    char letter = '-';
    uint32_t start = 0;
    uint64_t length = 0;
    bool has_used = false;  // the first three regions count their bytes in use
    uint32_t used = 0;
    std::string holds;  // what was found there
    uint32_t blocks = 0, written = 0;
    bool beyond = false;  // starts or ends past the end of the flash

    bool overlaps(uint64_t s, uint64_t n) const {
        return length != 0 && n != 0 && s < start + length && s + n > start;
    }
    std::string state() const;
};

struct MapBlock {
    uint32_t start = 0, size = 0;
    bool written = false;
    int area = -1;  // index into FlashMap::areas, -1 outside every area
    // NAND: the physical block behind it, and whether a pair moved it there.
    uint32_t physical = 0;
    bool relocated = false;
};

struct FlashMap {
    bool nand = false;
    std::string device;
    uint32_t size = 0;  // bytes the flash library addresses
    uint32_t os_offset = 0x80000;
    bool os_offset_from_kernel = false;
    std::vector<MapArea> areas;  // the five regions, then the tester area
    std::vector<MapArea> gaps;   // the flash in no area
    std::vector<MapBlock> blocks;

    // NAND
    uint32_t physical_blocks = 0, reserve_first = 0, reserve = 0;
    bool table_found = false;
    std::vector<char> spares;   // per reserve block: 's' free, 'S' in use, 'v' given up, 'x' bad
    std::vector<uint32_t> bad;  // factory-marked physical blocks

    static constexpr int kRegions = 5;
    static constexpr int kTester = 5;
};

// Reads the module's flash (attaching the module; on NAND the flash library
// is initialised in this process) and builds the map. Throws std::exception
// for a one-line error.
FlashMap build_flash_map(const std::string& dir);

void print_flash_map(const FlashMap& map);
void flash_map_json(const FlashMap& map, Json& json);
// A picture of the map as a complete SVG document.
std::string flash_map_svg(const FlashMap& map);

}  // namespace tessaro_tool
