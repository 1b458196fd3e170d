// The NAND devices behind the PXA3xx data flash controller, one die at a
// time: its cells, status, busy time and faults. The controller model
// (pxa3xx_dfc.cpp) drives the bus cycles and calls in here.
//
// Parts, by identifier (maker byte | device byte << 8), as the modules carry
// them:
//   0x75EC  K9F5608U0D, 32 MB, 512 + 16 byte pages, 32 pages a block, 2048
//           blocks; two of them as a pair on the 16-bit bus
//   0x76EC  K9F1208U0C, 64 MB, as above with 4096 blocks; a pair
//   0xD3EC  K9K8G08U0A, 1 GB, 2048 + 64 byte pages, 64 pages a block, 8192
//           blocks; one device on chip select 0
//   0xF1EC  K9F1G08U0B, 128 MB, 2048 + 64, 64 pages, 1024 blocks; one device
//   0xDCAD  HY27UF084G2B, 512 MB, 2048 + 64, 64 pages, 4096 blocks; two of
//           them, on chip selects 0 and 1
// Each default can be overridden in the [[device]] table: id-bytes, read-ns,
// program-us, erase-us, reset-us, nop-main, nop-spare, endurance, clock-mhz,
// bad-blocks, bad-block-ppm, bad-block-seed, and [[device.fault]] tables
// (kind, block or page = a physical controller offset, cycle, endurance,
// flips, byte, lane).
//
// Modelled, per die:
//   - the cells: erase sets a block to all ones; a program only clears bits
//     (new = old AND data), in the data and the spare area alike;
//   - the page register: a read loads a page into it after tR; a program
//     loads it from the bus and programs it into the cells after tPROG;
//     bytes outside the raw page read as ones and are not programmed;
//   - busy time on the module's virtual clock: the die is busy from the end
//     of its command (tWB later) for tR, tPROG, tBERS or tRST; its cells
//     change when the operation ends;
//   - the status byte of read status (0x70): I/O0 fail of the last program
//     or erase, I/O6 ready, I/O7 not write protected;
//   - partial programming (NOP): every program that programs bits of a
//     page's data area, and every one that programs bits of its spare area,
//     counts until the block is erased (K9F5608U0D/K9F1208U0C: once in the
//     data area and twice in the spare area; the large-page parts: four
//     times each); a page programmed more often is reported in
//     log/trace.log, once per page and erase;
//   - endurance: the erase count of every block, kept with the contents; a
//     block erased as often as its endurance is worn out: later erases and
//     programs fail;
//   - factory bad blocks (the profile's list and seeded rate): marked when
//     the module is made as the datasheet marks initial invalid blocks (the
//     bad-block marker byte of the spare area of the first two pages reads
//     0); their erases and programs fail, so the marks stay;
//   - faults per block (erase-fails, program-fails, wears-out, never-ready)
//     or page (bit-flips), for one lane of a pair or both (nand_chip.h);
//   - reset abandons a program or an erase half done; so does a power cut.
//
// Not modelled:
//   - the page register as state of its own: a read takes the cells at the
//     moment the controller transfers them (nothing can change them after
//     tR, as the die is busy until then);
//   - read disturb, data retention, program disturb of neighbouring pages,
//     and any consequence of exceeding NOP other than the report;
//   - the small-page parts' pointer commands (0x01, 0x50) and every command
//     beyond read, program, erase, read ID, read status and reset (cache
//     program and read, copy-back, random data input/output 0x85/0x05,
//     two-plane operations, lock commands): the controller reports them;
//   - a failing program or erase changing some cells: faults leave the
//     cells as they were;
//   - write protection (WP# is high on the module).
#include "nand_chip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "../core/module.h"
#include "../core/profile.h"
#include "../core/shared_file.h"
#include "pxa3xx_dfc.h"

namespace sim::devices {

// ---------------------------------------------------------------------------
// Parts
// ---------------------------------------------------------------------------

namespace {

// Samsung small-page parts (K9F5608U0D, K9F1208U0C datasheets, "AC Timing
// Characteristics" and "Program / Erase Characteristics"): tR 15 us maximum,
// tPROG 200 us, tBERS 2 ms typical, NOP 1 (main array) and 2 (spare array),
// 100K program/erase cycles; the bad-block marker is the sixth byte of the
// spare area. tR of the controller: tWB 100 ns + tR + tRR 20 ns.
constexpr NandInterfaceTiming kSmallPageMinimum = {5, 0, 15, 25, 15, 25, 15120, 60, 10};
// Samsung large-page parts (K9K8G08U0A, K9F1G08U0B datasheets, same tables):
// tPROG 200 us, tBERS 1.5 ms typical, NOP 4 and 4; marker: first spare byte.
constexpr NandInterfaceTiming kSamsungLargeMinimum = {5, 20, 10, 12, 10, 12, 20120, 60, 10};
constexpr NandInterfaceTiming kSamsung1GbMinimum = {5, 20, 10, 12, 10, 12, 25120, 60, 10};
// Hynix HY27UF084G2B datasheet ("AC Timing Characteristics", "Program /
// Erase Characteristics"): tR 25 us maximum, tPROG 200 us, tBERS 1.5 ms
// typical, NOP 4; marker: first spare byte.
constexpr NandInterfaceTiming kHynixMinimum = {5, 20, 10, 12, 10, 12, 25120, 60, 10};

const NandPart kParts[] = {
    {0x75EC,
     "K9F5608U0D",
     0xBDA575EC,
     512,
     16,
     32,
     2048,
     1,
     2,
     1,
     2,
     5,
     15000,
     200,
     2000,
     5,
     1,
     2,
     100000,
     104,
     kSmallPageMinimum,
     "Samsung K9F5608U0D datasheet"},
    {0x76EC,
     "K9F1208U0C",
     0x743F5A76EC,
     512,
     16,
     32,
     4096,
     1,
     3,
     1,
     2,
     5,
     15000,
     200,
     2000,
     5,
     1,
     2,
     100000,
     104,
     kSmallPageMinimum,
     "Samsung K9F1208U0C datasheet"},
    {0xD3EC,
     "K9K8G08U0A",
     0x589551D3EC,
     2048,
     64,
     64,
     8192,
     2,
     3,
     1,
     1,
     0,
     20000,
     200,
     1500,
     5,
     4,
     4,
     100000,
     104,
     kSamsungLargeMinimum,
     "Samsung K9K8G08U0A datasheet"},
    {0xF1EC,
     "K9F1G08U0B",
     0x409500F1EC,
     2048,
     64,
     64,
     1024,
     2,
     2,
     1,
     1,
     0,
     25000,
     200,
     1500,
     5,
     4,
     4,
     100000,
     156,
     kSamsung1GbMinimum,
     "Samsung K9F1G08U0B datasheet"},
    {0xDCAD,
     "HY27UF084G2B",
     0x549510DCAD,
     2048,
     64,
     64,
     4096,
     2,
     3,
     2,
     1,
     0,
     25000,
     200,
     1500,
     5,
     4,
     4,
     100000,
     104,
     kHynixMinimum,
     "Hynix HY27UF084G2B datasheet"},
};

constexpr uint64_t kTwbNs = 100;  // WE high to busy (tWB maximum)

std::string hex32(uint32_t v, int digits = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

uint32_t mix32(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

void trace(const std::string& line) {
    if (module_attached()) module().append_log("trace.log", line + "\n");
}

}  // namespace

const NandPart* nand_part(uint32_t id) {
    for (const NandPart& p : kParts)
        if (p.id == id) return &p;
    return nullptr;
}

std::string nand_part_list() {
    std::string out;
    for (size_t i = 0; i < std::size(kParts); ++i) {
        if (i) out += i + 1 == std::size(kParts) ? " or " : ", ";
        out += hex32(kParts[i].id, 4);
    }
    return out;
}

const char* nand_fault_name(NandFaultKind kind) {
    switch (kind) {
    case NandFaultKind::kEraseFails: return "erase-fails";
    case NandFaultKind::kProgramFails: return "program-fails";
    case NandFaultKind::kWearsOut: return "wears-out";
    case NandFaultKind::kNeverReady: return "never-ready";
    case NandFaultKind::kBitFlips: return "bit-flips";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// The controller's view
// ---------------------------------------------------------------------------

NandControllerPage NandConfig::controller_page(uint32_t offset) const {
    const uint64_t csb = chip_select_bytes();
    const uint32_t cs = static_cast<uint32_t>(offset / csb);
    const uint32_t base = static_cast<uint32_t>(cs * csb);
    const uint32_t rel = offset - base;
    const uint32_t pb = part.page_bytes;
    if (part.lanes == 2) {
        if (rel < block_size()) {
            // Block 0 in 8-bit form: the low-lane die alone, at the page the
            // bus addresses (the offset is not halved), so that its second
            // half is the low lane of die block 1.
            uint32_t page = rel / pb;
            return {base + page * pb, pb, part.spare_bytes, 1, cs * 2, page};
        }
        uint32_t page = (rel / 2) / pb;
        return {base + page * pb * 2, pb * 2, part.spare_bytes * 2, 2, cs * 2, page};
    }
    uint32_t page = rel / pb;
    return {base + page * pb, pb, part.spare_bytes, 1, cs, page};
}

uint32_t NandConfig::block_dies(uint32_t block, uint32_t& die_block) const {
    uint32_t cs = block / part.blocks;
    die_block = block % part.blocks;
    return part.lanes == 2 ? 3u << (cs * 2) : 1u << cs;
}

bool NandConfig::factory_bad(uint32_t die, uint32_t die_block) const {
    if (die_block == 0) return false;
    for (uint32_t b : bad_blocks) {
        uint32_t db;
        uint32_t dies_of = block_dies(b, db);
        if (db == die_block && (dies_of >> die & 1)) return true;
    }
    if (bad_block_ppm &&
        mix32((uint64_t(bad_block_seed) << 40) ^ (uint64_t(die) << 32) ^ die_block) % 1000000 <
            bad_block_ppm)
        return true;
    return false;
}

bool NandConfig::factory_bad_block(uint32_t block) const {
    uint32_t db;
    uint32_t dies_of = block_dies(block, db);
    for (uint32_t d = 0; d < dies(); ++d)
        if ((dies_of >> d & 1) && factory_bad(d, db)) return true;
    return false;
}

std::vector<uint32_t> NandConfig::factory_bad_blocks() const {
    std::vector<uint32_t> out;
    if (!bad_block_ppm) {
        out = bad_blocks;
        std::sort(out.begin(), out.end());
        return out;
    }
    for (uint32_t b = 0; b < block_count(); ++b)
        if (factory_bad_block(b)) out.push_back(b);
    return out;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

namespace {

const char* const kParameters[] = {
    "model",      "base",          "device-id",      "id-bytes",  "read-ns",   "program-us",
    "erase-us",   "reset-us",      "nop-main",       "nop-spare", "endurance", "clock-mhz",
    "bad-blocks", "bad-block-ppm", "bad-block-seed", "fault",
};

void check_keys(const DeviceSpec& desc) {
    for (auto&& [key, node] : desc.table()) {
        (void)node;
        std::string k(key.str());
        if (std::find_if(std::begin(kParameters), std::end(kParameters),
                         [&](const char* p) { return k == p; }) == std::end(kParameters))
            desc.fail(k.c_str(), "is not a parameter of pxa3xx-dfc");
    }
}

void read_bad_blocks(const DeviceSpec& desc, NandConfig& c) {
    const toml::node* n = desc.table().get("bad-blocks");
    if (!n) return;
    const toml::array* list = n->as_array();
    if (!list) desc.fail("bad-blocks", "must be a list of block numbers");
    std::set<uint32_t> seen;
    for (const toml::node& item : *list) {
        auto v = item.value<int64_t>();
        if (!v || *v < 0 || *v >= c.block_count())
            desc.fail("bad-blocks",
                      "must hold block numbers below " + std::to_string(c.block_count()));
        uint32_t b = static_cast<uint32_t>(*v);
        uint32_t db;
        c.block_dies(b, db);
        if (db == 0)
            desc.fail("bad-blocks", b == 0 ? "cannot hold block 0: the datasheet guarantees it "
                                             "good, and it holds the relocation table"
                                           : "cannot hold block " + std::to_string(b) +
                                                 ": it is block 0 of the device on chip select "
                                                 "1, which the datasheet guarantees good");
        if (!seen.insert(b).second)
            desc.fail("bad-blocks", "names block " + std::to_string(b) + " twice");
        c.bad_blocks.push_back(b);
    }
}

void read_faults(const DeviceSpec& desc, NandConfig& c) {
    const toml::node* n = desc.table().get("fault");
    if (!n) return;
    const toml::array* list = n->as_array();
    if (!list) desc.fail("fault", "must be a list of [[device.fault]] tables");
    int index = 0;
    for (const toml::node& item : *list) {
        ++index;
        std::string where = "fault " + std::to_string(index);
        auto bad = [&](const std::string& why) { desc.fail("fault", "(" + where + ") " + why); };
        const toml::table* t = item.as_table();
        if (!t) bad("is not a table");
        auto kind = (*t)["kind"].value<std::string>();
        if (!kind) bad("needs 'kind'");
        NandFault f{};
        f.cycle = 1;
        f.flips = 1;
        bool known = false;
        for (NandFaultKind k :
             {NandFaultKind::kEraseFails, NandFaultKind::kProgramFails, NandFaultKind::kWearsOut,
              NandFaultKind::kNeverReady, NandFaultKind::kBitFlips})
            if (*kind == nand_fault_name(k)) f.kind = k, known = true;
        if (!known)
            bad("kind \"" + *kind +
                "\" is not one of erase-fails, program-fails, wears-out, never-ready, bit-flips");
        const bool flips = f.kind == NandFaultKind::kBitFlips;
        // The keys each kind takes.
        std::vector<std::string> keys = {"kind"};
        if (flips) {
            keys.insert(keys.end(), {"page", "flips", "byte"});
        } else {
            keys.insert(keys.end(), {"block", "lane"});
            if (f.kind == NandFaultKind::kEraseFails || f.kind == NandFaultKind::kProgramFails)
                keys.push_back("cycle");
            if (f.kind == NandFaultKind::kWearsOut) keys.push_back("endurance");
        }
        for (auto&& [key, node] : *t) {
            (void)node;
            std::string k(key.str());
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
                std::string all;
                for (size_t i = 1; i < keys.size(); ++i) all += (i > 1 ? ", " : "") + keys[i];
                bad("has a key '" + k + "' that " + *kind + " does not take: it takes " + all);
            }
        }
        auto word = [&](const char* key, int64_t fallback, int64_t lo, int64_t hi) {
            const toml::node* v = t->get(key);
            if (!v) return static_cast<uint32_t>(fallback);
            auto x = v->value<int64_t>();
            if (!x || *x < lo || *x > hi)
                bad(std::string(key) + " must be a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi));
            return static_cast<uint32_t>(*x);
        };
        const char* at_key = flips ? "page" : "block";
        if (!t->get(at_key)) {
            if (f.kind != NandFaultKind::kNeverReady)
                bad(std::string("needs '") + at_key + "', a physical controller offset");
            f.whole_device = true;
            f.dies = static_cast<uint8_t>((1u << c.dies()) - 1);
        } else {
            int64_t hi = static_cast<int64_t>(c.size()) - 1;
            auto v = (*t)[at_key].value<int64_t>();
            if (!v || *v < 0 || *v > hi)
                bad(std::string(at_key) + " must be a physical controller offset below " +
                    hex32(static_cast<uint32_t>(c.size())));
            f.offset = static_cast<uint32_t>(*v);
        }
        if (flips) {
            NandControllerPage cp = c.controller_page(f.offset);
            f.flips = word("flips", 1, 1, 8);
            uint32_t b = word("byte", 0, 0, cp.data_bytes + cp.spare_bytes - 1);
            f.dies = static_cast<uint8_t>(1u << (cp.die + b % cp.width));
            f.page = cp.die_page;
            f.byte = b / cp.width;
        } else if (!f.whole_device) {
            uint32_t dies_of = c.block_dies(f.offset / c.block_size(), f.block);
            f.dies = static_cast<uint8_t>(dies_of);
        }
        if (const toml::node* lane = t->get("lane")) {
            auto v = lane->value<std::string>();
            if (c.part.lanes != 2) bad("lane is for the pairs of 0x75EC and 0x76EC only");
            uint8_t low = 0x5, high = 0xA;  // die bits of low and high lanes
            if (v && *v == "low")
                f.dies &= low;
            else if (v && *v == "high")
                f.dies &= high;
            else if (!v || *v != "both")
                bad("lane must be \"low\", \"high\" or \"both\"");
        }
        f.cycle = word("cycle", 1, 1, 0x7FFFFFFF);
        f.endurance = word("endurance", 0, 0, 0x7FFFFFFF);
        if (f.kind == NandFaultKind::kWearsOut && !t->get("endurance"))
            bad("wears-out needs 'endurance', the erase cycles the block survives");
        c.faults.push_back(f);
    }
}

}  // namespace

NandConfig nand_config(const DeviceSpec& desc) {
    check_keys(desc);
    if (desc.base() != kDfcBase)
        desc.fail("base", "must be 0x43100000, where the processor has its data flash controller");
    uint32_t id = desc.word("device-id", 0xD3EC, 0, 0xFFFF);
    const NandPart* part = nand_part(id);
    if (!part)
        desc.fail("device-id", hex32(id, 4) + " is not a NAND part of the modules: expected " +
                                   nand_part_list());
    NandConfig c;
    c.part = *part;
    NandPart& p = c.part;
    if (const toml::node* n = desc.table().get("id-bytes")) {
        auto v = n->value<int64_t>();
        if (!v || *v < 0 || *v > 0xFFFFFFFFFFll)
            desc.fail("id-bytes", "must be up to five bytes, maker byte lowest");
        p.id_bytes = static_cast<uint64_t>(*v);
    }
    p.read_ns = desc.word("read-ns", p.read_ns, 1, 1000000);
    p.program_us = desc.word("program-us", p.program_us, 1, 100000);
    p.erase_us = desc.word("erase-us", p.erase_us, 1, 1000000);
    p.reset_us = desc.word("reset-us", p.reset_us, 1, 100000);
    p.nop_main = desc.word("nop-main", p.nop_main, 1, 15);
    p.nop_spare = desc.word("nop-spare", p.nop_spare, 1, 15);
    p.endurance = desc.word("endurance", p.endurance, 1, 0x7FFFFFFF);
    c.clock_mhz = desc.word("clock-mhz", p.clock_mhz, 13, 400);
    read_bad_blocks(desc, c);
    c.bad_block_ppm = desc.word("bad-block-ppm", 0, 0, 500000);
    c.bad_block_seed = desc.word("bad-block-seed", 1);
    read_faults(desc, c);
    try {
        nand_relocation_table(c);
    } catch (const ConfigError& e) {
        desc.fail(c.bad_block_ppm ? "bad-block-ppm" : "bad-blocks", e.what());
    }
    return c;
}

std::unique_ptr<NandConfig> nand_config_of(const Profile& profile) {
    const toml::array* list = profile.table()["device"].as_array();
    if (!list) return nullptr;
    int index = 0;
    for (const toml::node& node : *list) {
        ++index;
        const toml::table* t = node.as_table();
        if (!t || (*t)["model"].value<std::string>() != "pxa3xx-dfc") continue;
        DeviceSpec desc(*t, index);
        return std::make_unique<NandConfig>(nand_config(desc));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The contents
// ---------------------------------------------------------------------------

namespace {

size_t counts_per_die(const NandConfig& c) { return size_t(c.part.blocks) * 4 + c.die_pages(); }

}  // namespace

NandArray::NandArray(const std::filesystem::path& module_dir, const NandConfig& cfg)
    : cfg_(cfg), image_file_(module_dir / kNandImageFile) {
    image_size_ = static_cast<size_t>(cfg.image_bytes());
    os::SharedMapping m = os::map_shared_file(image_file_, image_size_);
    if (!m.base)
        throw ConfigError("pxa3xx-dfc: cannot map the NAND contents " + image_file_.string() +
                          ": " + std::strerror(errno));
    image_ = static_cast<uint8_t*>(m.base);
    counts_size_ = counts_per_die(cfg) * cfg.dies();
    std::filesystem::path counts = module_dir / kNandCountsFile;
    os::SharedMapping k = os::map_shared_file(counts, counts_size_);
    if (!k.base) {
        os::unmap_shared(m);
        throw ConfigError("pxa3xx-dfc: cannot map the NAND counts " + counts.string() + ": " +
                          std::strerror(errno));
    }
    counts_ = static_cast<uint8_t*>(k.base);
}

NandArray::~NandArray() {
    os::unmap_shared({image_, image_size_, false});
    os::unmap_shared({counts_, counts_size_, false});
}

uint8_t* NandArray::cell(uint32_t die, uint32_t page, uint32_t col) const {
    return image_ + die * cfg_.die_raw_bytes() + uint64_t(page) * cfg_.raw_page() + col;
}

void NandArray::read(uint32_t die, uint32_t page, uint32_t col, uint8_t* out, uint32_t n) const {
    const uint8_t* p = cell(die, page, col);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {  // a word at a time: dumps of a gigabyte read every byte
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w = ~w;
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(~p[i]);
}

void NandArray::program(uint32_t die, uint32_t page, uint32_t col, const uint8_t* data,
                        uint32_t n) {
    // Stored complemented: clearing a cell's bit sets the stored bit.
    uint8_t* p = cell(die, page, col);
    for (uint32_t i = 0; i < n; ++i)
        if (data[i] != 0xFF) p[i] = static_cast<uint8_t>(p[i] | ~data[i]);
}

void NandArray::write(uint32_t die, uint32_t page, uint32_t col, const uint8_t* data, uint32_t n) {
    uint8_t* p = cell(die, page, col);
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~data[i]);
}

void NandArray::erase(uint32_t die, uint32_t block) {
    uint64_t bytes = uint64_t(cfg_.part.pages_per_block) * cfg_.raw_page();
    uint64_t at = die * cfg_.die_raw_bytes() + block * bytes;
    os::discard_shared({image_, image_size_, false}, static_cast<size_t>(at),
                       static_cast<size_t>(bytes));
}

uint32_t* NandArray::erase_counts(uint32_t die) const {
    return reinterpret_cast<uint32_t*>(counts_ + die * counts_per_die(cfg_));
}

uint8_t* NandArray::program_counts(uint32_t die) const {
    return counts_ + die * counts_per_die(cfg_) + size_t(cfg_.part.blocks) * 4;
}

uint32_t NandArray::erase_count(uint32_t die, uint32_t block) const {
    return erase_counts(die)[block];
}

void NandArray::count_erase(uint32_t die, uint32_t block) {
    uint32_t& n = erase_counts(die)[block];
    if (n != 0xFFFFFFFF) ++n;
}

uint32_t NandArray::programs(uint32_t die, uint32_t page, bool spare) const {
    uint8_t v = program_counts(die)[page];
    return spare ? v >> 4 : v & 0xF;
}

void NandArray::count_program(uint32_t die, uint32_t page, bool spare) {
    uint8_t& v = program_counts(die)[page];
    uint32_t n = spare ? v >> 4 : v & 0xF;
    if (n == 15) return;  // saturates
    v = static_cast<uint8_t>(spare ? v + 0x10 : v + 1);
}

void NandArray::clear_programs(uint32_t die, uint32_t block) {
    std::memset(program_counts(die) + size_t(block) * cfg_.part.pages_per_block, 0,
                cfg_.part.pages_per_block);
}

// ---------------------------------------------------------------------------
// A die
// ---------------------------------------------------------------------------

bool NandDie::block_fails(uint32_t die, uint32_t block, NandFaultKind kind) const {
    uint32_t erased = array_.erase_count(die, block);
    if (cfg_.factory_bad(die, block)) return true;
    if (erased >= cfg_.part.endurance) return true;
    for (const NandFault& f : cfg_.faults) {
        if (!(f.dies >> die & 1) || f.whole_device || f.block != block) continue;
        if (f.kind == NandFaultKind::kWearsOut && erased >= f.endurance) return true;
        // The operation belongs to the block's (erased + 1)th cycle.
        if (f.kind == kind && erased + 1 >= f.cycle) return true;
    }
    return false;
}

bool NandDie::stuck(uint32_t die, uint32_t block) const {
    for (const NandFault& f : cfg_.faults)
        if (f.kind == NandFaultKind::kNeverReady && (f.dies >> die & 1) &&
            (f.whole_device || f.block == block))
            return true;
    return false;
}

void NandDie::settle(uint32_t die, NandDieState& d, uint64_t now) {
    if (d.op != kIdle && !d.never_ready && now >= d.deadline_ns) finish(die, d);
}

void NandDie::start_read(uint32_t die, NandDieState& d, uint32_t page, uint64_t now) {
    d.op = kReading;
    d.page = page;
    d.start_ns = now;
    d.deadline_ns = now + kTwbNs + cfg_.read_ns();
    d.op_applies = 0;
    d.op_fail = 0;
    d.never_ready = stuck(die, page / cfg_.part.pages_per_block) ? 1 : 0;
}

void NandDie::start_program(uint32_t die, NandDieState& d, uint32_t page, uint32_t col,
                            const uint8_t* data, uint32_t len, uint64_t now) {
    const uint32_t raw = cfg_.raw_page();
    col = std::min(col, raw);
    len = std::min(len, raw - col);
    std::memset(d.data, 0xFF, sizeof d.data);
    std::memcpy(d.data + col, data, len);
    const uint32_t block = page / cfg_.part.pages_per_block;
    d.op = kProgramming;
    d.page = page;
    d.col = col;
    d.len = len;
    d.start_ns = now;
    d.deadline_ns = now + kTwbNs + cfg_.program_ns();
    d.op_fail = block_fails(die, block, NandFaultKind::kProgramFails) ? 1 : 0;
    d.op_applies = d.op_fail ? 0 : 1;
    d.never_ready = stuck(die, block) ? 1 : 0;
}

void NandDie::start_erase(uint32_t die, NandDieState& d, uint32_t block, uint64_t now) {
    d.op = kErasing;
    d.page = block * cfg_.part.pages_per_block;
    d.start_ns = now;
    d.deadline_ns = now + kTwbNs + cfg_.erase_ns();
    d.op_fail = block_fails(die, block, NandFaultKind::kEraseFails) ? 1 : 0;
    d.op_applies = d.op_fail ? 0 : 1;
    d.never_ready = stuck(die, block) ? 1 : 0;
    // Every erase the die runs is a cycle of the block, failing or not.
    array_.count_erase(die, block);
}

void NandDie::reset(uint32_t die, NandDieState& d, uint64_t now) {
    // The datasheets' tRST: 5 us idle or reading, 10 us during a program,
    // 500 us during an erase (the operation is abandoned half done).
    uint64_t t = cfg_.reset_ns();
    if (busy(d, now) && !d.never_ready) {
        if (d.op == kProgramming) t = 2 * cfg_.reset_ns();
        if (d.op == kErasing) t = 100 * cfg_.reset_ns();
        if ((d.op == kProgramming || d.op == kErasing) && d.op_applies)
            leave_half_done(die, d, now);
    } else {
        settle(die, d, now);
    }
    bool whole = false;
    for (const NandFault& f : cfg_.faults)
        if (f.kind == NandFaultKind::kNeverReady && f.whole_device && (f.dies >> die & 1))
            whole = true;
    d.op = kResetting;
    d.fail = 0;
    d.op_fail = 0;
    d.op_applies = 0;
    d.start_ns = now;
    d.deadline_ns = now + kTwbNs + t;
    d.never_ready = whole ? 1 : 0;
}

void NandDie::read_register(uint32_t die, uint32_t page, uint32_t col, uint8_t* out,
                            uint32_t n) const {
    const uint32_t raw = cfg_.raw_page();
    uint32_t have = col < raw ? std::min(n, raw - col) : 0;
    array_.read(die, page, col, out, have);
    std::memset(out + have, 0xFF, n - have);
    for (const NandFault& f : cfg_.faults)
        if (f.kind == NandFaultKind::kBitFlips && (f.dies >> die & 1) && f.page == page &&
            f.byte >= col && f.byte - col < n)
            out[f.byte - col] ^= static_cast<uint8_t>((1u << f.flips) - 1);
}

void NandDie::finish(uint32_t die, NandDieState& d) {
    if (d.op == kProgramming) {
        if (d.op_applies) {
            array_.program(die, d.page, d.col, d.data + d.col, d.len);
            // Partial programs: each area that the program clears bits of.
            const uint32_t pb = cfg_.part.page_bytes;
            bool main = false, spare = false;
            for (uint32_t i = d.col; i < d.col + d.len; ++i)
                if (d.data[i] != 0xFF) (i < pb ? main : spare) = true;
            for (int a = 0; a < 2; ++a) {
                bool in_spare = a == 1;
                if (!(in_spare ? spare : main)) continue;
                array_.count_program(die, d.page, in_spare);
                uint32_t limit = in_spare ? cfg_.part.nop_spare : cfg_.part.nop_main;
                if (array_.programs(die, d.page, in_spare) == limit + 1)
                    trace("nand: page " + std::to_string(d.page) + " of die " +
                          std::to_string(die) + " (" + cfg_.part.part + ") programmed " +
                          std::to_string(limit + 1) + " times in its " +
                          (in_spare ? "spare" : "data") + " area since its block was erased: " +
                          "the datasheet allows " + std::to_string(limit) + " (NOP)");
            }
        }
        d.fail = d.op_fail;
    } else if (d.op == kErasing) {
        if (d.op_applies) {
            uint32_t block = d.page / cfg_.part.pages_per_block;
            array_.erase(die, block);
            array_.clear_programs(die, block);
        }
        d.fail = d.op_fail;
    }
    d.op = kIdle;
}

void NandDie::leave_half_done(uint32_t die, NandDieState& d, uint64_t now) {
    uint64_t span = d.deadline_ns - d.start_ns;
    uint64_t elapsed = now > d.start_ns ? now - d.start_ns : 0;
    // Progress in 1/65536ths, kept away from the ends so that a cut always
    // shows both finished and unfinished cells.
    uint32_t done =
        static_cast<uint32_t>(std::min<uint64_t>(elapsed * 65536 / (span ? span : 1), 65536));
    done = std::clamp<uint32_t>(done, 2048, 65536 - 2048);
    uint64_t seed = d.start_ns ^ (uint64_t(die) << 62);
    const uint32_t raw = cfg_.raw_page();
    std::vector<uint8_t> page(raw);
    if (d.op == kErasing) {
        // Erase pulses move cells to one at different times.
        for (uint32_t p = d.page; p < d.page + cfg_.part.pages_per_block; ++p) {
            array_.read(die, p, 0, page.data(), raw);
            for (uint32_t i = 0; i < raw; ++i) {
                uint32_t h = mix32(seed + uint64_t(p) * raw + i);
                if ((h & 0xFFFF) < done)
                    page[i] = 0xFF;
                else
                    page[i] = static_cast<uint8_t>(page[i] | (h >> 16));
            }
            array_.write(die, p, 0, page.data(), raw);
        }
        array_.clear_programs(die, d.page / cfg_.part.pages_per_block);
    } else {
        // The register's bytes are programmed in order: those before the cut
        // point are done, the one at it has some of its bits cleared.
        uint32_t cut = static_cast<uint32_t>(uint64_t(d.len) * done / 65536);
        array_.program(die, d.page, d.col, d.data + d.col, cut);
        if (cut < d.len) {
            uint8_t old;
            array_.read(die, d.page, d.col + cut, &old, 1);
            uint8_t clearing = static_cast<uint8_t>(old & ~d.data[d.col + cut]);
            uint8_t some = static_cast<uint8_t>(clearing & mix32(seed + cut));
            uint8_t now_value = static_cast<uint8_t>(old & ~some);
            array_.write(die, d.page, d.col + cut, &now_value, 1);
        }
    }
}

void NandDie::power_cut(uint32_t die, NandDieState& d, uint64_t now) {
    if ((d.op == kProgramming || d.op == kErasing) && !d.never_ready) {
        if (now >= d.deadline_ns)
            finish(die, d);
        else if (d.op_applies)
            leave_half_done(die, d, now);
    }
    std::memset(&d, 0, sizeof d);
}

// ---------------------------------------------------------------------------
// The module's production
// ---------------------------------------------------------------------------

NandTablePage nand_relocation_table(const NandConfig& cfg) {
    const uint32_t count = cfg.block_count();
    const uint32_t reserve = count / 50;
    const uint32_t lowest = count - reserve;
    const uint32_t page = cfg.part.page_bytes;
    NandTablePage t;
    // The last page of block 0 as the flash library reads it: on a pair,
    // block 0 holds its data in 8-bit form on the low-lane device.
    t.offset = (cfg.part.lanes == 2 ? cfg.block_size() / 2 : cfg.block_size()) - page;
    t.bytes.assign(page, 0xFF);
    t.bytes[0] = 0x4E;  // magic 0x524E, "NR"
    t.bytes[1] = 0x52;
    std::vector<uint32_t> bad = cfg.factory_bad_blocks();
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Bad spares first, as void pairs naming them: no relocation takes them.
    for (auto it = bad.rbegin(); it != bad.rend(); ++it)
        if (*it >= lowest) pairs.push_back({0, *it});
    // Each bad block relocated to the highest good spare not yet taken, in
    // descending order, as the relocation layer picks them.
    size_t logical = 0, bad_spares = 0;
    for (uint32_t b : bad) (b < lowest ? logical : bad_spares)++;
    if (logical > reserve - bad_spares)
        throw ConfigError(std::to_string(logical) + " bad blocks below the spare blocks (" +
                          std::to_string(lowest) + " on) are more than the " +
                          std::to_string(reserve - bad_spares) + " good ones of the " +
                          std::to_string(reserve) + " spares can replace");
    uint32_t candidate = count - 1;
    for (uint32_t b : bad) {
        if (b >= lowest) continue;
        while (cfg.factory_bad_block(candidate)) --candidate;
        pairs.push_back({b, candidate});
        --candidate;
    }
    // Room for the pairs and the end marker after the magic.
    if (4 + 4 * (pairs.size() + 1) > page)
        throw ConfigError(std::to_string(pairs.size()) +
                          " relocation pairs do not fit the relocation table page of " +
                          std::to_string(page) + " bytes");
    for (size_t k = 0; k < pairs.size(); ++k) {
        uint8_t* p = t.bytes.data() + 4 + 4 * k;
        p[0] = static_cast<uint8_t>(pairs[k].first);
        p[1] = static_cast<uint8_t>(pairs[k].first >> 8);
        p[2] = static_cast<uint8_t>(pairs[k].second);
        p[3] = static_cast<uint8_t>(pairs[k].second >> 8);
    }
    return t;
}

void nand_lay_out(const std::filesystem::path& module_dir, const NandConfig& cfg) {
    namespace fs = std::filesystem;
    NandTablePage table = nand_relocation_table(cfg);
    // A new module's devices come erased: new files, all holes.
    std::error_code ec;
    fs::remove(module_dir / kNandImageFile, ec);
    fs::remove(module_dir / kNandCountsFile, ec);
    NandArray array(module_dir, cfg);
    // Initial invalid blocks: the marker byte of the first two pages' spare
    // areas is not 0xFF (written 0 here).
    const uint8_t zero = 0;
    for (uint32_t die = 0; die < cfg.dies(); ++die)
        for (uint32_t b = 1; b < cfg.part.blocks; ++b)
            if (cfg.factory_bad(die, b))
                for (uint32_t p = 0; p < 2; ++p)
                    array.program(die, b * cfg.part.pages_per_block + p,
                                  cfg.part.page_bytes + cfg.part.bad_marker, &zero, 1);
    // The relocation table page, written raw (no ECC in its spare area).
    NandControllerPage cp = cfg.controller_page(table.offset);
    array.program(cp.die, cp.die_page, 0, table.bytes.data(),
                  static_cast<uint32_t>(table.bytes.size()));
}

}  // namespace sim::devices
