// tessaro flash DIR map: builds the map (see flash_map.h) and shows it as
// text, JSON or SVG.
//
// The stored images are recognised by Flashwright's own routines
// (FindRomHeader, GetImageSize, FindVersionMarker, FindFlashString) over the
// flash library's FlashRead: on NAND the library is initialised here, as a
// flash user on the module finds the flash (the block map, the boot-area
// read rules); on NOR its read goes to the flash image file itself, so that
// no command reaches the chips and a chip left in the middle of a command
// does not stop the map. Whether a block is blank is read from the stored
// cells (on NAND, the physical block the block map gives).
#include "flash_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/module.h"
#include "core/text.h"
#include "devices/nand_chip.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "flash/nand.h"
#include "hw/ioctl.h"
#include "json.h"
#include "region.h"
#include "version.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

namespace {

using sim::hex;

constexpr uint32_t kTesterOffset = 0x13C0000;
constexpr uint32_t kTesterLength = 0x40000;

// The NOR image in memory: FlashRead on NOR reads here.
std::vector<uint8_t>* nor_bytes = nullptr;

BOOL nor_file_read(void* buffer, DWORD offset, DWORD length) {
    if (!nor_bytes || offset > nor_bytes->size() || length > nor_bytes->size() - offset) return 0;
    std::memcpy(buffer, nor_bytes->data() + offset, length);
    return 1;
}

uint32_t word_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The 32-bit words of a kernel setting, nothing when the kernel does not
// answer (as the programs ask for it).
bool kernel_setting(DWORD selector, DWORD* words, DWORD bytes) {
    ConfigRequest request;
    DWORD returned = 0;
    std::memset(words, 0, bytes);
    request.selector = selector;
    request.buffer = words;
    request.size = bytes;
    KernelIoControl(IOCTL_OEM_GET_CONFIG, &request, sizeof(request), words, bytes, &returned);
    return returned != 0;
}

// Whether n bytes all read as erased flash.
bool all_erased(const uint8_t* p, size_t n) {
    static const std::vector<uint8_t> ones(0x1000, 0xFF);
    for (size_t done = 0; done < n;) {
        size_t k = std::min(n - done, ones.size());
        if (std::memcmp(p + done, ones.data(), k) != 0) return false;
        done += k;
    }
    return true;
}

uint32_t round_up_256k(uint32_t x) { return (x + 0x3FFFF) & 0xFFFC0000u; }

std::string size_text(uint64_t n) {
    char t[32];
    if (n >= 0x100000 && n % 0x100000 == 0)
        std::snprintf(t, sizeof t, "%llu MB", static_cast<unsigned long long>(n >> 20));
    else if (n >= 0x100000)
        std::snprintf(t, sizeof t, "%.1f MB", double(n) / 0x100000);
    else if (n >= 0x400 && n % 0x400 == 0)
        std::snprintf(t, sizeof t, "%llu KB", static_cast<unsigned long long>(n >> 10));
    else
        std::snprintf(t, sizeof t, "%llu byte%s", static_cast<unsigned long long>(n),
                      n == 1 ? "" : "s");
    return t;
}

// What a stored image at `at` is, as Flashwright's recognisers see it; empty
// when they find none.
std::string image_at(uint32_t at) {
    RomHeader header;
    DWORD header_at = 0;
    if (FindRomHeader(at, &header, &header_at))
        return "ROM image at " + hex(at) + " (ROM header at " + hex(header_at) + "), " +
               hex(header.physlast - header.physfirst + 4) + " bytes";
    uint8_t comp[COMP_HEADER_SIZE] = {};
    FlashRead(comp, at, sizeof comp);
    if (word_at(comp) == COMP_SIGNATURE)
        return "compressed image (COMP) at " + hex(at) + ", " + hex(word_at(comp + 8)) + " bytes";
    return "";
}

std::string bootloader_version() {
    VersionRecord rec = {};
    if (FindVersionMarker(&rec)) {
        char v[96];
        std::snprintf(v, sizeof v, "version marker: %s %d.%u",
                      rec.kind == 1 ? "TESSARO" : "UNKNOWN", static_cast<int>(rec.major),
                      rec.minorAndBuild & 0xFFFF);
        std::string s = v;
        if (rec.minorAndBuild >> 16) s += " BETA, Build " + std::to_string(rec.minorAndBuild >> 16);
        return s;
    }
    DWORD length = 0;
    HLOCAL work = nullptr;
    const char* after = FindFlashString(EBOOT_BANNER, &length, &work);
    if (!after) return "";
    std::string text;
    for (DWORD i = 0; i < length && i < 60; ++i) {
        auto c = static_cast<unsigned char>(after[i]);
        if (c < 0x20 || c >= 0x7F) break;
        text += static_cast<char>(c);
    }
    LocalFree(work);
    return "ethernet bootloader banner \"" + text + "\"";
}

// The configuration block as the map builder finds it, read only: the part
// in use ends at its first erased word, at most 256 KB.
void map_config_block(MapArea& a) {
    auto magic_at = [](uint32_t at) {
        uint8_t w[4] = {};
        FlashRead(w, at, 4);
        return word_at(w) == CONFIG_BLOCK_MAGIC;
    };
    uint32_t base;
    if (magic_at(CONFIG_BLOCK_BASE)) {
        base = CONFIG_BLOCK_BASE;
        a.holds = "configuration block (magic 0xCF014000)";
    } else if (magic_at(CONFIG_BLOCK_FORMER_BASE)) {
        base = CONFIG_BLOCK_FORMER_BASE;
        a.holds =
            "configuration block at its former place 0x00088000: Flashwright's next interactive "
            "update moves it to 0x00040000";
    } else {
        a.start = CONFIG_BLOCK_BASE;
        a.used = 0;
        a.length = 0;
        a.holds = "no configuration block (no magic 0xCF014000 at 0x00040000 or 0x00088000)";
        return;
    }
    std::vector<uint8_t> window(0x1000);
    uint32_t used = CONFIG_BLOCK_MAX;
    for (uint32_t w = 0; w < CONFIG_BLOCK_MAX && used == CONFIG_BLOCK_MAX; w += 0x1000) {
        std::fill(window.begin(), window.end(), 0);
        FlashRead(window.data(), base + w, 0x1000);
        for (uint32_t i = 0; i < 0x400; ++i)
            if (word_at(window.data() + 4 * i) == 0xFFFFFFFFu) {
                used = w + 4 * i;
                break;
            }
    }
    a.start = base;
    a.used = used;
    a.length = round_up_256k(used);
    a.holds += ", " + hex(used) + " bytes in use";
}

void map_registry(MapArea& a) {
    DWORD layout[CONFIG_FLASH_LAYOUT_SIZE / 4];
    if (kernel_setting(CONFIG_FLASH_LAYOUT, layout, sizeof layout)) {
        a.start = layout[1];
        a.length = 2ull * layout[2];
        a.length &= 0xFFFFFFFFu;  // Flashwright keeps it in 32 bits
        a.holds = "the registry copy in flash: two copies of " + hex(layout[2]) +
                  " bytes (config.5 words 1 and 2)";
    } else {
        a.holds = "the kernel does not answer config.5: Flashwright's initial entry";
    }
}

void map_file_system(MapArea& a) {
    HKEY key = nullptr;
    std::string name = "Drivers\\BuiltIn\\StrataFMD";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Drivers\\BuiltIn\\StrataFMD"), 0, KEY_ALL_ACCESS,
                      &key) != ERROR_SUCCESS) {
        name = "Drivers\\BlockDevice\\StrataFMD";
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Drivers\\BlockDevice\\StrataFMD"), 0,
                          KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
            a.holds = "no flash driver key in the registry: Flashwright's initial entry";
            return;
        }
    }
    auto query = [&](const WCHAR* value_name, uint32_t& field) {
        DWORD value = 0, size = sizeof value;
        if (RegQueryValueExW(key, value_name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value),
                             &size) != ERROR_SUCCESS ||
            size != sizeof value)
            return false;
        field = value;
        return true;
    };
    uint32_t start = a.start, length = static_cast<uint32_t>(a.length);
    bool base = query(TEXT("MemBase"), start), len = query(TEXT("MemLen"), length);
    RegCloseKey(key);
    a.start = start;
    a.length = length;
    a.holds = "the flash disk's area: " +
              std::string(base && len ? "MemBase and MemLen"
                          : base      ? "MemBase (MemLen missing: the initial length)"
                          : len       ? "MemLen (MemBase missing: the initial start)"
                                      : "no MemBase or MemLen (Flashwright's initial entry)") +
              " in " + name;
}

void map_tester(MapArea& a, uint32_t flash_size) {
    a.start = kTesterOffset;
    a.length = kTesterLength;
    if (uint64_t(kTesterOffset) + kTesterLength > flash_size) {
        a.holds = "past the end of the flash";
        return;
    }
    DWORD options[1];
    bool gate = kernel_setting(CONFIG_OPTIONS, options, sizeof options) &&
                (options[0] & CONFIG_OPTION_RUN_TESTER);
    std::vector<std::string> names;
    uint64_t at = kTesterOffset;
    bool on = false;
    while (at + 40 <= uint64_t(kTesterOffset) + kTesterLength) {
        uint8_t h[40];
        if (!FlashRead(h, static_cast<DWORD>(at), sizeof h) || std::memcmp(h, "TEST", 4) != 0)
            break;
        std::string name;
        for (int i = 4; i < 36 && h[i]; ++i) name += static_cast<char>(h[i]);
        names.push_back(name);
        at += 40 + ((uint64_t(word_at(h + 36)) + 3) & ~uint64_t(3));
        on = at >= uint64_t(kTesterOffset) + kTesterLength;
    }
    if (names.empty()) {
        a.holds = "no tester records (the first tag is not \"TEST\")";
    } else {
        a.holds = std::to_string(names.size()) + (names.size() == 1 ? " record:" : " records:");
        for (size_t i = 0; i < names.size() && i < 6; ++i) a.holds += (i ? ", " : " ") + names[i];
        if (names.size() > 6) a.holds += ", ...";
        if (on) a.holds += "; the chain goes on past the area's end (see tester list)";
    }
    a.holds += gate ? "; config.12 asks bootstart to extract it at start-up"
                    : "; config.12 does not ask for extraction";
}

// The stored cells: whether the data of each physical NAND block is blank.
struct NandCells {
    sim::devices::NandConfig cfg;
    std::unique_ptr<sim::devices::NandArray> array;

    bool block_written(uint32_t block) const {
        uint32_t die_block;
        uint32_t dies = cfg.block_dies(block, die_block);
        std::vector<uint8_t> page(cfg.part.page_bytes);
        for (uint32_t d = 0; d < cfg.dies(); ++d) {
            if (!(dies >> d & 1)) continue;
            for (uint32_t p = 0; p < cfg.part.pages_per_block; ++p) {
                array->read(d, die_block * cfg.part.pages_per_block + p, 0, page.data(),
                            cfg.part.page_bytes);
                if (!all_erased(page.data(), page.size())) return true;
            }
        }
        return false;
    }

    // Data bytes at a physical controller offset, as the controller moves
    // them (a pair's lanes interleaved byte by byte).
    std::vector<uint8_t> controller_bytes(uint32_t offset, uint32_t n) const {
        std::vector<uint8_t> out;
        std::vector<uint8_t> lane(cfg.raw_page());
        while (out.size() < n && offset < cfg.size()) {
            sim::devices::NandControllerPage cp = cfg.controller_page(offset);
            std::vector<uint8_t> data(cp.data_bytes);
            for (uint32_t l = 0; l < cp.width; ++l) {
                array->read(cp.die + l, cp.die_page, 0, lane.data(), cfg.raw_page());
                for (uint32_t k = 0; k < cfg.part.page_bytes && k * cp.width + l < cp.data_bytes;
                     ++k)
                    data[k * cp.width + l] = lane[k];
            }
            uint32_t in = offset - cp.offset;
            uint32_t take = std::min<uint32_t>(cp.data_bytes - in, n - uint32_t(out.size()));
            out.insert(out.end(), data.begin() + in, data.begin() + in + take);
            offset += take;
        }
        return out;
    }
};

void map_nand(FlashMap& map, const sim::Module& m) {
    NandCells cells{*sim::devices::nand_config_of(m.profile()), nullptr};
    cells.array = std::make_unique<sim::devices::NandArray>(m.dir(), cells.cfg);
    const auto& c = cells.cfg;
    map.physical_blocks = c.block_count();
    map.reserve = c.block_count() / 50;
    map.reserve_first = c.block_count() - map.reserve;
    map.bad = c.factory_bad_blocks();

    // The block map this process now holds (built from the table in flash
    // unless a program of the module built it already).
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, NAND_MAP_BYTES,
                                  NAND_MAP_NAME);
    const uint32_t* view =
        h ? static_cast<const uint32_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    const uint16_t* entries =
        view && view[0] == NAND_MAP_TAG ? reinterpret_cast<const uint16_t*>(view + 1) : nullptr;
    for (MapBlock& b : map.blocks) {
        uint32_t logical = b.start / c.block_size();
        b.physical = entries && logical < NAND_MAP_ENTRIES ? entries[logical] : logical;
        b.relocated = b.physical != logical;
        b.written = b.physical < c.block_count() && cells.block_written(b.physical);
    }

    // The reserve as the relocation table names it.
    map.spares.assign(map.reserve, 's');
    for (uint32_t i = 0; i < map.reserve; ++i)
        if (c.factory_bad_block(map.reserve_first + i)) map.spares[i] = 'x';
    std::vector<uint8_t> page = cells.controller_bytes(TableLocation, TablePageSize);
    map.table_found = page.size() >= 4 && (word_at(page.data()) & 0xFFFF) == NAND_TABLE_MAGIC;
    if (!map.table_found) return;
    for (size_t k = 4; k + 4 <= page.size(); k += 4) {
        uint32_t from = word_at(&page[k]) & 0xFFFF, to = word_at(&page[k]) >> 16;
        if (from == NAND_PAIR_END) break;
        if (from >= c.block_count() || to < map.reserve_first || to >= c.block_count()) continue;
        char& s = map.spares[to - map.reserve_first];
        if (s != 'x') s = from == NAND_PAIR_VOID ? 'v' : 'S';
    }
}

void count_blocks(FlashMap& map, MapArea& a) {
    a.blocks = a.written = 0;
    for (const MapBlock& b : map.blocks)
        if (a.overlaps(b.start, b.size)) {
            ++a.blocks;
            a.written += b.written;
        }
    a.beyond = a.length != 0 && uint64_t(a.start) + a.length > map.size;
}

}  // namespace

std::string MapArea::state() const {
    if (length == 0) return "empty";
    if (blocks == 0) return "beyond the flash";
    std::string s = written == 0        ? "blank"
                    : written == blocks ? "written"
                                        : "partly written (" + std::to_string(written) + " of " +
                                              std::to_string(blocks) + " blocks)";
    if (beyond) s += ", runs past the end of the flash";
    return s;
}

FlashMap build_flash_map(const std::string& dir) {
    FlashMap map;
    sim::attach_module(dir);
    const sim::Module& m = sim::module();
    sim::Profile p = m.profile();
    std::vector<uint8_t> nor_image;
    std::unique_ptr<sim::devices::NorConfig> nor = sim::devices::nor_config_of(p);
    if (nor) {
        std::string err = sim::devices::nor_check_image(m.dir(), *nor);
        if (!err.empty()) throw std::runtime_error(err);
        std::ifstream in(m.dir() / sim::devices::kNorImageFile, std::ios::binary);
        nor_image.resize(nor->size());
        in.read(reinterpret_cast<char*>(nor_image.data()), std::streamsize(nor_image.size()));
        if (!in) throw std::runtime_error("cannot read the flash image of " + m.dir().string());
        nor_bytes = &nor_image;
        FlashRead = nor_file_read;
        map.size = nor->size();
        map.device = "NOR, two " + std::string(nor->family.part) + " chips";
        for (uint32_t b = 0; b < nor->block_count(); ++b) {
            MapBlock blk;
            blk.start = nor->block_start(b);
            blk.size = nor->block_size(b);
            blk.physical = b;
            const uint8_t* s = nor_image.data() + blk.start;
            blk.written = !all_erased(s, blk.size);
            map.blocks.push_back(blk);
        }
    } else {
        if (FlashInit() != FLASH_KIND_NAND)
            throw std::runtime_error(
                "the module's NAND flash cannot be initialised through the flash library");
        map.nand = true;
        auto cfg = sim::devices::nand_config_of(p);
        map.device = "NAND, " + std::string(cfg->part.part);
        map.size = FlashSize;
        for (uint32_t at = 0; at < FlashSize; at += cfg->block_size()) {
            MapBlock blk;
            blk.start = at;
            blk.size = cfg->block_size();
            map.blocks.push_back(blk);
        }
        map_nand(map, m);
    }

    DWORD layout[CONFIG_FLASH_LAYOUT_SIZE / 4];
    map.os_offset_from_kernel = kernel_setting(CONFIG_FLASH_LAYOUT, layout, sizeof layout);
    map.os_offset = map.os_offset_from_kernel ? layout[0] : 0x80000;

    // Flashwright's initial entries; each source found replaces its part.
    auto area = [](const char* name, char letter, uint32_t start, uint32_t length, bool used) {
        MapArea a;
        a.name = name;
        a.letter = letter;
        a.start = start;
        a.length = length;
        a.has_used = used;
        return a;
    };
    map.areas = {
        area("Bootloader", 'B', 0, 0x40000, true),
        area("ConfigBlock", 'C', CONFIG_BLOCK_BASE, 0x40000, true),
        area("IMAGE", 'I', 0x80000, 0x1400000, true),
        area("Registry", 'R', 0x1400000, 0x80000, false),
        area("FileSystem", 'F', 0x14800000, 0xB800000, false),
        area("tester area", 'T', kTesterOffset, kTesterLength, false),
    };
    MapArea& boot = map.areas[0];
    std::string at0 = image_at(0), at8k = at0.empty() ? image_at(0x8000) : "";
    boot.used = GetImageSize(0);
    if (boot.used == 0) {
        uint32_t behind = GetImageSize(0x8000);
        boot.used = behind ? behind + 0x8000 : 0;
    }
    boot.length = round_up_256k(boot.used);
    boot.holds = !at0.empty()    ? at0
                 : !at8k.empty() ? at8k + ", behind a 32 KB loader"
                                 : "no ROM image or compressed image at 0 or 0x00008000";
    std::string version = bootloader_version();
    if (!version.empty()) boot.holds += "; " + version;
    if (map.nand) boot.holds += "; block 0 also holds the relocation table";

    map_config_block(map.areas[1]);

    MapArea& image = map.areas[2];
    image.used = GetImageSize(0x80000);
    image.start = 0x80000;
    if (image.used == 0) {
        image.start = 0xC8000;
        image.used = GetImageSize(0xC8000);
    }
    image.length = round_up_256k(image.used);
    image.holds = image.used ? image_at(image.start)
                             : "no ROM image or compressed image at 0x00080000 or 0x000C8000";

    map_registry(map.areas[3]);
    map_file_system(map.areas[4]);
    map_tester(map.areas[5], map.size);

    // Each block belongs to the smallest area that covers it.
    for (MapBlock& b : map.blocks) {
        uint64_t best = 0;
        for (size_t i = 0; i < map.areas.size(); ++i) {
            const MapArea& a = map.areas[i];
            if (a.overlaps(b.start, b.size) && (b.area < 0 || a.length < best)) {
                b.area = static_cast<int>(i);
                best = a.length;
            }
        }
    }
    for (MapArea& a : map.areas) count_blocks(map, a);

    // Runs of blocks outside every area.
    for (size_t i = 0; i < map.blocks.size();) {
        if (map.blocks[i].area >= 0) {
            ++i;
            continue;
        }
        MapArea gap;
        gap.start = map.blocks[i].start;
        size_t j = i;
        while (j < map.blocks.size() && map.blocks[j].area < 0) ++j;
        gap.length = uint64_t(map.blocks[j - 1].start) + map.blocks[j - 1].size - gap.start;
        count_blocks(map, gap);
        map.gaps.push_back(gap);
        i = j;
    }
    nor_bytes = nullptr;
    return map;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

namespace {

// Blocks per cell of the picture: at most 512 cells, 64 to a row.
uint32_t blocks_per_cell(const FlashMap& map) {
    return std::max<uint32_t>(1, uint32_t((map.blocks.size() + 511) / 512));
}

// A cell's area (of its blocks' areas the smallest, so that a small region
// among large ones still shows) and whether any of its blocks is written or
// relocated.
struct Cell {
    uint32_t start;
    int area;
    bool written, relocated;
};

std::vector<Cell> cells_of(const FlashMap& map) {
    std::vector<Cell> cells;
    uint32_t per = blocks_per_cell(map);
    for (size_t i = 0; i < map.blocks.size(); i += per) {
        Cell c{map.blocks[i].start, -1, false, false};
        for (size_t k = i; k < std::min(map.blocks.size(), size_t(i + per)); ++k) {
            const MapBlock& b = map.blocks[k];
            if (b.area >= 0 && (c.area < 0 || map.areas[b.area].length < map.areas[c.area].length))
                c.area = b.area;
            c.written = c.written || b.written;
            c.relocated = c.relocated || b.relocated;
        }
        cells.push_back(c);
    }
    return cells;
}

std::string end_text(const MapArea& a) {
    if (a.length == 0) return "-";
    return hex(uint32_t(a.start + a.length - 1));
}

}  // namespace

void print_flash_map(const FlashMap& map) {
    std::printf("flash        %s: %s (%s), %zu blocks%s\n", map.device.c_str(),
                hex(map.size).c_str(), size_text(map.size).c_str(), map.blocks.size(),
                map.nand ? ", logical offsets (through the block map)" : "");
    std::printf("OS images    placed at %s (%s)\n", hex(map.os_offset).c_str(),
                map.os_offset_from_kernel ? "config.5 word 0" : "config.5 unanswered: the default");
    std::printf("\n%-12s %-10s  %-10s  %-10s  %s\n", "region", "start", "end", "used", "state");
    for (const MapArea& a : map.areas) {
        std::printf("%-12s %s  %-10s  %-10s  %s\n", a.name.c_str(), hex(a.start).c_str(),
                    end_text(a).c_str(), a.has_used ? hex(a.used).c_str() : "", a.state().c_str());
        std::printf("%-12s %s\n", "", a.holds.c_str());
    }
    for (const MapArea& g : map.gaps)
        std::printf("%-12s %s  %-10s  %-10s  %s\n", "(no region)", hex(g.start).c_str(),
                    end_text(g).c_str(), "", g.state().c_str());

    uint32_t per = blocks_per_cell(map);
    std::printf(
        "\nblocks       one letter per %s: B Bootloader, C ConfigBlock, I IMAGE, "
        "R Registry, F FileSystem, T tester area, - no region; capital: written, small: "
        "blank\n",
        per == 1 ? "block" : (std::to_string(per) + " blocks").c_str());
    std::vector<Cell> cells = cells_of(map);
    for (size_t i = 0; i < cells.size(); i += 64) {
        std::string row;
        for (size_t k = i; k < std::min(cells.size(), i + 64); ++k) {
            char l = cells[k].area < 0 ? '-' : map.areas[cells[k].area].letter;
            if (l == '-')
                row += cells[k].written ? '#' : '-';
            else
                row += cells[k].written ? l : char(l - 'A' + 'a');
        }
        std::printf("  %s  %s\n", hex(cells[i].start).c_str(), row.c_str());
    }
    if (std::any_of(cells.begin(), cells.end(),
                    [](const Cell& c) { return c.area < 0 && c.written; }))
        std::printf("             (# written outside every region)\n");
    if (!map.nand) return;

    uint32_t used = 0, given_up = 0, bad = 0;
    for (char s : map.spares) {
        used += s == 'S';
        given_up += s == 'v';
        bad += s == 'x';
    }
    std::printf(
        "\nspare reserve blocks %u-%u (physical): %u in use, %u given up, %u bad, %u free%s\n",
        map.reserve_first, map.physical_blocks - 1, used, given_up, bad,
        map.reserve - used - given_up - bad,
        map.table_found ? "" : " (no relocation table in block 0)");
    for (size_t i = 0; i < map.spares.size(); i += 64)
        std::printf("  block %5zu  %s\n", map.reserve_first + i,
                    std::string(map.spares.begin() + i,
                                map.spares.begin() + std::min(map.spares.size(), i + 64))
                        .c_str());
    std::printf("             (s free, S in use, v given up, x factory-marked bad)\n");
    std::printf("relocated   ");
    size_t n = 0;
    for (const MapBlock& b : map.blocks)
        if (b.relocated) {
            if (n++ < 32) std::printf(" %u->%u", b.start / b.size, b.physical);
        }
    if (n > 32) std::printf(" ... (%zu in all)", n);
    std::printf("%s\n", n ? " (logical block -> physical block)" : " none");
    std::printf("bad blocks   %zu factory-marked", map.bad.size());
    for (size_t i = 0; i < map.bad.size() && i < 32; ++i)
        std::printf("%s %u", i ? "," : ":", map.bad[i]);
    if (map.bad.size() > 32) std::printf(", ...");
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

namespace {

void area_json(const MapArea& a, Json& j) {
    j.begin_object();
    if (!a.name.empty()) j.field("name", a.name);
    j.field_hex("start", a.start);
    j.field("length", uint64_t(a.length));
    if (a.has_used) j.field("used", a.used);
    j.field("state", a.state());
    j.field("blocks", a.blocks);
    j.field("written_blocks", a.written);
    if (!a.holds.empty()) j.field("holds", a.holds);
    j.end_object();
}

}  // namespace

void flash_map_json(const FlashMap& map, Json& j) {
    j.begin_object();
    j.field("kind", map.nand ? "nand" : "nor");
    j.field("device", map.device);
    j.field_hex("size", map.size);
    j.field("offsets", map.nand ? "logical" : "physical");
    j.field_hex("os_image_offset", map.os_offset);
    j.field("os_image_offset_from_kernel", map.os_offset_from_kernel);
    j.key("regions").begin_array();
    for (int i = 0; i < FlashMap::kRegions; ++i) area_json(map.areas[i], j);
    j.end_array();
    j.key("tester_area");
    area_json(map.areas[FlashMap::kTester], j);
    j.key("outside_regions").begin_array();
    for (const MapArea& g : map.gaps) area_json(g, j);
    j.end_array();
    // Runs of blocks alike in area, state and relocation.
    j.key("blocks").begin_array();
    for (size_t i = 0; i < map.blocks.size();) {
        const MapBlock& b = map.blocks[i];
        size_t k = i + 1;
        while (k < map.blocks.size() && map.blocks[k].area == b.area &&
               map.blocks[k].written == b.written && !b.relocated && !map.blocks[k].relocated &&
               map.blocks[k].size == b.size)
            ++k;
        j.begin_object();
        j.field_hex("start", b.start);
        j.field("count", uint32_t(k - i));
        j.field_hex("block_size", b.size);
        j.key("area");
        if (b.area < 0)
            j.null();
        else
            j.str(map.areas[b.area].name);
        j.field("written", b.written);
        if (b.relocated) j.field("physical_block", b.physical);
        j.end_object();
        i = k;
    }
    j.end_array();
    if (map.nand) {
        j.key("nand").begin_object();
        j.field("physical_blocks", map.physical_blocks);
        j.field("relocation_table", map.table_found);
        j.key("spare_reserve").begin_object();
        j.field("first", map.reserve_first);
        j.field("count", map.reserve);
        uint32_t used = 0, given_up = 0, bad = 0;
        for (char s : map.spares) {
            used += s == 'S';
            given_up += s == 'v';
            bad += s == 'x';
        }
        j.field("in_use", used);
        j.field("given_up", given_up);
        j.field("bad", bad);
        j.field("free", map.reserve - used - given_up - bad);
        j.end_object();
        j.key("relocated").begin_array();
        for (const MapBlock& b : map.blocks)
            if (b.relocated) {
                j.begin_object();
                j.field("logical", b.start / b.size);
                j.field("physical", b.physical);
                j.end_object();
            }
        j.end_array();
        j.key("factory_bad_blocks").begin_array();
        for (uint32_t b : map.bad) j.num(b);
        j.end_array();
        j.end_object();
    }
    j.end_object();
}

// ---------------------------------------------------------------------------
// SVG
// ---------------------------------------------------------------------------

namespace {

std::string xml(const std::string& text) {
    std::string out;
    for (char ch : Json::valid_utf8(text)) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // XML allows no control characters but tab and line ends; texts
            // come from names in flash and may hold anything.
            out += c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : ch;
        }
    }
    return out;
}

const char* colour(int area) {
    static const char* const colours[] = {"#d62728", "#ff7f0e", "#1f77b4",
                                          "#2ca02c", "#9467bd", "#e377c2"};
    return area < 0 ? "#7f7f7f" : colours[area % 6];
}

}  // namespace

std::string flash_map_svg(const FlashMap& map) {
    const int cell = 12, left = 100, top = 50, per_row = 64;
    std::vector<Cell> cells = cells_of(map);
    const int rows = int((cells.size() + per_row - 1) / per_row);
    const int spare_rows = map.nand ? int((map.spares.size() + per_row - 1) / per_row) : 0;
    const int legend_top = top + rows * cell + (map.nand ? 40 + spare_rows * cell : 0) + 30;
    const int lines = int(map.areas.size() + map.gaps.size());
    // Wide enough for the longest legend line (monospace, 11 px: under 7 px a
    // character).
    size_t longest = 0;
    for (const MapArea& a : map.areas) longest = std::max(longest, a.holds.size());
    const int width = std::max(left + per_row * cell + 40, 28 + int(longest) * 7 + 20);
    const int height = legend_top + lines * 34 + 30;
    char buf[512];
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\" font-family=\"monospace\" font-size=\"11\" "
                  "style=\"white-space: pre\">\n",
                  width, height, width, height);
    s += buf;
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    uint32_t per = blocks_per_cell(map);
    std::string title = "Flash map: " + map.device + ", " + hex(map.size) + " (" +
                        size_text(map.size) + "), " + std::to_string(map.blocks.size()) +
                        " blocks" + (map.nand ? " (logical)" : "");
    std::snprintf(buf, sizeof buf, "<text x=\"10\" y=\"20\" font-size=\"14\">%s</text>\n",
                  xml(title).c_str());
    s += buf;
    std::snprintf(buf, sizeof buf,
                  "<text x=\"10\" y=\"38\">one square per %s; full colour: written, pale: "
                  "blank</text>\n",
                  per == 1 ? "block" : (std::to_string(per) + " blocks").c_str());
    s += buf;
    for (size_t i = 0; i < cells.size(); ++i) {
        int x = left + int(i % per_row) * cell, y = top + int(i / per_row) * cell;
        if (i % per_row == 0) {
            std::snprintf(buf, sizeof buf, "<text x=\"10\" y=\"%d\">%s</text>\n", y + cell - 2,
                          hex(cells[i].start).c_str());
            s += buf;
        }
        const Cell& c = cells[i];
        std::string tip =
            hex(c.start) + " " + (c.area < 0 ? std::string("no region") : map.areas[c.area].name) +
            (c.written ? ", written" : ", blank") + (c.relocated ? ", relocated" : "");
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" "
                      "fill-opacity=\"%s\" stroke=\"%s\" stroke-width=\"1\"><title>%s</title>"
                      "</rect>\n",
                      x, y, cell - 1, cell - 1, colour(c.area), c.written ? "1" : "0.2",
                      c.relocated ? "black" : "none", xml(tip).c_str());
        s += buf;
    }
    int y = top + rows * cell;
    if (map.nand) {
        std::snprintf(buf, sizeof buf,
                      "<text x=\"10\" y=\"%d\">spare reserve, physical blocks %u-%u: grey free, "
                      "blue in use, orange given up, black bad</text>\n",
                      y + 25, map.reserve_first, map.physical_blocks - 1);
        s += buf;
        for (size_t i = 0; i < map.spares.size(); ++i) {
            char c = map.spares[i];
            const char* fill = c == 'S'   ? "#1f77b4"
                               : c == 'v' ? "#ff7f0e"
                               : c == 'x' ? "#000000"
                                          : "#dddddd";
            std::snprintf(buf, sizeof buf,
                          "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\">"
                          "<title>block %zu</title></rect>\n",
                          left + int(i % per_row) * cell, y + 35 + int(i / per_row) * cell,
                          cell - 1, cell - 1, fill, map.reserve_first + i);
            s += buf;
        }
    }
    y = legend_top;
    auto legend = [&](const MapArea& a, int area) {
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"10\" y=\"%d\" width=\"11\" height=\"11\" fill=\"%s\"/>\n", y,
                      colour(area));
        s += buf;
        std::string line = (a.name.empty() ? std::string("(no region)") : a.name) + "  " +
                           hex(a.start) + "-" + end_text(a) + "  " + a.state();
        std::snprintf(buf, sizeof buf, "<text x=\"28\" y=\"%d\">%s</text>\n", y + 10,
                      xml(line).c_str());
        s += buf;
        if (!a.holds.empty()) {
            s += "<text x=\"28\" y=\"" + std::to_string(y + 24) + "\" fill=\"#444444\">" +
                 xml(a.holds) + "</text>\n";
        }
        y += 34;
    };
    for (size_t i = 0; i < map.areas.size(); ++i) legend(map.areas[i], int(i));
    for (const MapArea& g : map.gaps) legend(g, -1);
    s += "</svg>\n";
    return s;
}

}  // namespace tessaro_tool
