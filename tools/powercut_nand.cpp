// The NAND side of the power-cut and bad-block checks: the module's cells
// read from nand.img (each byte stored complemented, erased blocks holes of
// the sparse file), the relocation table page decoded as the flash library
// decodes it at power-on, and digests of what every logical block holds.
#include "powercut_nand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "core/module.h"
#include "core/profile.h"
#include "flash/flash.h"
#include "flash/nand.h"

namespace tessaro_tool {

namespace fs = std::filesystem;
using sim::devices::NandConfig;

std::vector<BusWrite> read_write_log(const fs::path& file) {
    std::vector<BusWrite> out;
    FILE* f = std::fopen(file.string().c_str(), "r");
    if (!f) return out;
    unsigned long long n;
    unsigned phys, value;
    while (std::fscanf(f, "%llu %x %x", &n, &phys, &value) == 3) out.push_back({n, phys, value});
    std::fclose(f);
    return out;
}

namespace {

// The base of the module's device of `model`, if it has one.
bool device_base(const fs::path& dir, std::string_view model, uint32_t& base) {
    const sim::Profile profile = sim::Module(dir).profile();
    const toml::array* devices = profile.table()["device"].as_array();
    if (!devices) return false;
    for (const toml::node& d : *devices) {
        const toml::table* t = d.as_table();
        if (!t || t->get_as<std::string>("model") == nullptr) continue;
        if (t->get_as<std::string>("model")->get() != model) continue;
        base = static_cast<uint32_t>((*t)["base"].value_or<int64_t>(0));
        return true;
    }
    return false;
}

constexpr uint32_t kNorSpan = 0x4000000;  // what the boot chip select decodes
constexpr uint32_t kNddb = 0x40, kNdcb0 = 0x48;

uint32_t both(uint32_t command) { return command | command << 16; }

}  // namespace

std::vector<uint64_t> command_points(const std::vector<BusWrite>& log, const fs::path& dir) {
    std::vector<uint64_t> out;
    auto add = [&](uint64_t first, uint64_t last) {
        out.push_back(first);
        out.push_back(last);
        out.push_back(last + 1);
    };
    uint32_t base = 0;
    if (device_base(dir, "pxa3xx-dfc", base)) {
        // Three command words start a command; CMD_TYPE is bits 23..21 of
        // the first. A program's page follows in NDDB and goes to the device
        // with its last word.
        uint32_t words = 0, first_word = 0;
        uint64_t program_start = 0, last_data = 0;
        for (const BusWrite& w : log) {
            if (w.phys == base + kNdcb0) {
                if (program_start) add(program_start, last_data ? last_data : program_start);
                program_start = last_data = 0;
                if (words == 0) first_word = w.value;
                if (++words < 3) continue;
                words = 0;
                uint32_t type = first_word >> 21 & 7;
                if (type == 2) add(w.access, w.access);
                if (type == 1) program_start = w.access;
            } else if (w.phys == base + kNddb && program_start) {
                last_data = w.access;
            }
        }
        if (program_start) add(program_start, last_data ? last_data : program_start);
    } else if (device_base(dir, "nor-pair", base)) {
        // The Intel command set, one command byte to both chips: block erase
        // and lock bits (0x20, 0x60) end with their confirm, a word program
        // (0x40, 0x10) with its data word, a buffered program (0xE8) with the
        // confirm after the count and the data words.
        uint32_t prev = 0;
        int64_t buffered = -1;  // data words still to come; -2: the count next
        for (const BusWrite& w : log) {
            if (w.phys < base || w.phys - base >= kNorSpan) continue;
            if (buffered == -2) {
                buffered = (w.value & 0xFFFF) + 1;
                continue;
            }
            if (buffered > 0) {
                --buffered;
                continue;
            }
            if (buffered == 0) {
                if (w.value == both(0xD0)) add(w.access, w.access);
                buffered = -1;
                prev = 0;
                continue;
            }
            if (prev == both(0x40) || prev == both(0x10)) {
                add(w.access, w.access);  // the data word: no command of its own
                prev = 0;
                continue;
            }
            if ((prev == both(0x20) || prev == both(0x60)) &&
                (w.value == both(0xD0) || w.value == both(0x01)))
                add(w.access, w.access);
            if (w.value == both(0xE8)) buffered = -2;
            prev = w.value;
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::unique_ptr<NandConfig> nand_of(const fs::path& dir) {
    return sim::devices::nand_config_of(sim::Module(dir).profile());
}

namespace {

// The table page: the last page of block 0 as the controller reaches it (on a
// pair block 0 is read in 8-bit form, half the block).
uint32_t table_offset(const NandConfig& c) {
    return (c.part.lanes == 2 ? c.block_size() / 2 : c.block_size()) - c.part.page_bytes;
}

// The contents file, read by ranges; ranges with no data in the file (holes,
// erased cells) are known without a read.
class Cells {
public:
    Cells(const NandConfig& c, const fs::path& file) : c_(c), in_(file, std::ios::binary) {
        std::error_code ec;
        size_ = fs::file_size(file, ec);
        if (ec) size_ = 0;
#ifdef SEEK_DATA
        int fd = ::open(file.string().c_str(), O_RDONLY);
        if (fd >= 0) {
            off_t at = 0;
            for (;;) {
                off_t data = ::lseek(fd, at, SEEK_DATA);
                if (data < 0) break;
                off_t hole = ::lseek(fd, data, SEEK_HOLE);
                if (hole < 0) hole = static_cast<off_t>(size_);
                extents_[static_cast<uint64_t>(data)] = static_cast<uint64_t>(hole);
                at = hole;
            }
            ::close(fd);
            sparse_ = true;
        }
#endif
    }
    // Whether [off, off + n) may hold data.
    bool has_data(uint64_t off, uint64_t n) const {
        if (off >= size_) return false;
        if (!sparse_) return true;
        auto it = extents_.upper_bound(off);
        if (it != extents_.begin()) {
            auto prev = std::prev(it);
            if (prev->second > off) return true;
        }
        return it != extents_.end() && it->first < off + n;
    }
    // [off, off + n) of the file, zeros past its end.
    void read(uint64_t off, char* out, uint64_t n) {
        std::memset(out, 0, n);
        if (off >= size_) return;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(off));
        in_.read(out, static_cast<std::streamsize>(std::min<uint64_t>(n, size_ - off)));
    }
    // The die block's raw pages (data and spare), from the file.
    uint64_t die_block_offset(uint32_t die, uint32_t die_block) const {
        return uint64_t(die) * c_.die_raw_bytes() +
               uint64_t(die_block) * c_.part.pages_per_block * c_.raw_page();
    }
    uint64_t die_block_bytes() const { return uint64_t(c_.part.pages_per_block) * c_.raw_page(); }

private:
    const NandConfig& c_;
    std::ifstream in_;
    uint64_t size_ = 0;
    bool sparse_ = false;
    std::map<uint64_t, uint64_t> extents_;
};

constexpr uint64_t kErased = 0x45524153ED;  // the digest of a block of erased cells

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull + (h >> 29); }

}  // namespace

NandPicture nand_picture(const NandConfig& c, const fs::path& dir) {
    NandPicture p;
    Cells cells(c, dir / sim::devices::kNandImageFile);
    const uint32_t count = c.block_count();
    p.reserve = count / 50;
    const uint32_t logical = count - p.reserve;

    // The table page, data bytes only, the complement undone.
    const uint32_t at = table_offset(c);
    const sim::devices::NandControllerPage cp = c.controller_page(at);
    std::vector<char> raw(c.raw_page() * 2);
    std::vector<uint8_t> page(cp.data_bytes);
    for (uint32_t lane = 0; lane < cp.width; ++lane) {
        cells.read(
            uint64_t(cp.die + lane) * c.die_raw_bytes() + uint64_t(cp.die_page) * c.raw_page(),
            raw.data(), c.raw_page());
        for (uint32_t i = 0; i < c.part.page_bytes; ++i)
            page[i * cp.width + lane] = static_cast<uint8_t>(~raw[i]);
    }
    auto word = [&](uint32_t k) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | page[4 * k + static_cast<uint32_t>(i)];
        return v;
    };
    p.map.resize(logical);
    std::vector<uint32_t> entries(count);
    for (uint32_t i = 0; i < count; ++i) entries[i] = i;
    if ((word(0) & 0xFFFF) != NAND_TABLE_MAGIC) {
        p.problems.push_back(
            "the relocation table page has no magic (the flash library cannot "
            "build its block map)");
    } else {
        const uint32_t slots = (cp.data_bytes - 4) / 4;
        std::map<uint32_t, uint32_t> from_pair, to_pair;
        char l[160];
        for (uint32_t k = 0; k < slots; ++k) {
            uint32_t w = word(1 + k), from = w & 0xFFFF, to = w >> 16;
            if (from == NAND_PAIR_END) break;
            if (from >= count || to >= count) continue;  // never followed
            if (!to_pair.emplace(to, k).second) {
                std::snprintf(l, sizeof l,
                              "the relocation table hands block %u out twice (pairs %u and %u)", to,
                              to_pair[to], k);
                p.problems.push_back(l);
            }
            if (from == NAND_PAIR_VOID) continue;
            if (!from_pair.emplace(from, k).second) {
                std::snprintf(l, sizeof l,
                              "the relocation table names block %u twice (pairs %u and %u)", from,
                              from_pair[from], k);
                p.problems.push_back(l);
            }
            entries[from] = to;
        }
        for (auto& [to, k] : to_pair) p.spares_used += to >= logical;
        p.pairs = static_cast<uint32_t>(from_pair.size());
    }
    std::map<uint32_t, uint32_t> owner;
    for (uint32_t b = 0; b < logical; ++b) {
        p.map[b] = entries[b];
        auto [it, fresh] = owner.emplace(entries[b], b);
        if (!fresh) {
            char l[160];
            std::snprintf(l, sizeof l, "logical blocks %u and %u both map to physical block %u",
                          it->second, b, entries[b]);
            p.problems.push_back(l);
        }
    }

    // Each logical block's cells: the die blocks of its physical block.
    p.digests.resize(logical);
    std::vector<char> buf(cells.die_block_bytes());
    for (uint32_t b = 0; b < logical; ++b) {
        uint32_t die_block;
        uint32_t dies = c.block_dies(p.map[b], die_block);
        uint64_t h = 0;
        for (uint32_t d = 0; d < c.dies(); ++d) {
            if (!(dies >> d & 1)) continue;
            uint64_t off = cells.die_block_offset(d, die_block);
            uint64_t v = kErased;
            if (cells.has_data(off, buf.size())) {
                cells.read(off, buf.data(), buf.size());
                if (b == 0 && d == cp.die && die_block == 0)
                    std::memset(buf.data() + uint64_t(cp.die_page) * c.raw_page(), 0,
                                c.raw_page() * cp.width);
                if (std::any_of(buf.begin(), buf.end(), [](char x) { return x != 0; }))
                    v = std::hash<std::string_view>{}(std::string_view(buf.data(), buf.size()));
            }
            h = mix(h, v + d);
        }
        p.digests[b] = h;
    }
    return p;
}

std::set<uint32_t> changed_logical_blocks(const NandPicture& a, const NandPicture& b) {
    std::set<uint32_t> out;
    for (uint32_t i = 0; i < a.digests.size() && i < b.digests.size(); ++i)
        if (a.digests[i] != b.digests[i]) out.insert(i);
    return out;
}

std::string compare_nand(const NandPicture& before, const NandPicture& now,
                         const std::set<uint32_t>& allowed, uint32_t block_bytes) {
    if (!now.problems.empty()) return now.problems.front();
    for (uint32_t b : changed_logical_blocks(before, now)) {
        if (allowed.count(b)) continue;
        char l[200];
        std::snprintf(l, sizeof l,
                      "logical block %u (0x%X) does not read as it did (physical block %u, "
                      "then %u)",
                      b, b * block_bytes, now.map[b], before.map[b]);
        return l;
    }
    return "";
}

std::string nand_map_init_fails(const fs::path& dir) {
    static std::mutex one;
    std::lock_guard<std::mutex> g(one);
    std::string why;
    try {
        sim::attach_module(dir);
        FlashResetForTest();
        if (FlashInit() != FLASH_KIND_NAND)
            why = "the flash library cannot initialise the NAND after the cut (NandMapInit fails)";
    } catch (const std::exception& e) {
        why = std::string("the module cannot be attached after the cut: ") + e.what();
    }
    sim::detach_module();
    FlashResetForTest();
    return why;
}

}  // namespace tessaro_tool
