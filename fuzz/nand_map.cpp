// The NAND relocation layer over a fuzzed RelocationTable page: the
// BlockMap NandMapInit builds from it, and the spares PickSpareBlock hands
// out when erases and programs fail, over a fake controller (fake_nand.h)
// with faults by physical block.
//
// An input is a device, a table page (magic or none, pairs, end marker or a
// page full of pairs), faults, and operations on logical blocks: erases,
// page writes, reads, an erase of block 0 and power cycles (the map built
// again from the table in flash). After every step:
//   - the map gives block 0 itself and every other logical block a
//     physical block of the device other than 0, no physical block to two
//     logical ones, and a block other than itself only from the spares;
//   - a block the map moved lands on a spare that no pair of the table had
//     named and that no other logical block was using;
//   - the library only voids pairs and appends pairs of a logical block
//     and a spare; an erase of block 0 that succeeds keeps the table page;
//   - an erase or write that succeeds did not land on a block that fails
//     every such operation;
//   - every logical block reads what was last written to it (or erased)
//     unless an operation on it failed since, or a power cycle moved it
//     back; a read that fails is one of a block with read faults.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

// clang-format off
#include "ce.h"
// clang-format on
#include "fake_nand.h"
#include "flash/backend.h"
#include "flash/flash.h"
#include "flash/nand.h"
#include "fuzz_module.h"

// The checks' own loops are left out of the coverage where the compiler
// can: they cost most of a run and say nothing about the code under test.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NO_COVERAGE
#endif

namespace {

using fuzz::NandFault;

constexpr size_t kMaxOps = 48;
constexpr size_t kMaxFaults = 8;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t word() {
        uint16_t lo = byte();
        return uint16_t(lo | byte() << 8);
    }
    bool more(size_t k) const { return n >= k; }
};

// A 16-bit block number of the table or a fault: its top two bits pick
// how the rest reads, so that the fuzzer reaches the spares, the low
// blocks and the numbers past the device alike.
uint16_t block_number(uint16_t v, uint32_t count) {
    uint32_t low = v & 0xFF, rest = v & 0x3FFF;
    switch (v >> 14) {
    case 0: return uint16_t(rest);
    case 1: return uint16_t(count - 1 - std::min(low, count - 1));
    case 2: return uint16_t(low);
    default: return uint16_t(0xFFFF - low);
    }
}

// A logical block of the data area: 2 and up (blocks 0 and 1 hold the boot
// area, where reads and writes follow their own rules).
uint32_t data_block(uint16_t v, uint32_t logical) {
    uint32_t span = logical - 2;
    switch (v >> 14) {
    case 0: return 2 + (v & 0x3F) % span;
    case 1: return logical - 1 - (v & 0xFF) % span;
    default: return 2 + (v & 0x3FFF) % span;
    }
}

struct Map {
    HANDLE handle = nullptr;
    DWORD* view = nullptr;
    void open() {
        if (view) return;
        handle = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, NAND_MAP_BYTES,
                                    NAND_MAP_NAME);
        FUZZ_CHECK(handle != nullptr);
        view = static_cast<DWORD*>(MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        FUZZ_CHECK(view != nullptr);
    }
    // As after a power-on: no process holds the memory, so it is zero.
    void clear() { std::memset(view, 0, NAND_MAP_BYTES); }
    bool tagged() const { return view[0] == NAND_MAP_TAG; }
    uint16_t entry(uint32_t i) const { return reinterpret_cast<const uint16_t*>(view + 1)[i]; }
    std::vector<uint16_t> entries(uint32_t n) const {
        std::vector<uint16_t> e(n);
        for (uint32_t i = 0; i < n; ++i) e[i] = entry(i);
        return e;
    }
};

Map shared;

struct Pair {
    uint16_t from, to;
    bool operator==(const Pair& o) const { return from == o.from && to == o.to; }
};

// The table page's pairs before its end marker (or the page's end).
std::vector<Pair> table_pairs(const fuzz::FakeNand& nand, bool* magic) {
    std::vector<uint8_t> page(nand.table_bytes);
    nand.peek(nand.table_offset, page.data(), nand.table_bytes);
    *magic = page[0] == 0x4E && page[1] == 0x52;
    std::vector<Pair> pairs;
    for (size_t at = 4; at + 4 <= page.size(); at += 4) {
        Pair p{uint16_t(page[at] | page[at + 1] << 8), uint16_t(page[at + 2] | page[at + 3] << 8)};
        if (p.from == NAND_PAIR_END) break;
        pairs.push_back(p);
    }
    return pairs;
}

// What the test knows a logical block holds: per page the seed of the
// pattern written into bytes [from, to) of it, or -1 erased. Blocks not in
// the model read erased; an unknown block is not checked.
struct PageModel {
    int seed = -1;
    uint32_t from = 0, to = 0;
};
struct BlockModel {
    bool known = true;
    std::vector<PageModel> pages;
};

struct Run {
    fuzz::FakeNand& nand;
    uint32_t count, logical, bs, ps;
    std::map<uint32_t, BlockModel> model;
    std::vector<uint16_t> entries;  // the map after the last step
    std::vector<Pair> pairs;        // the table after the last step
    bool block0_faults;             // the table page itself may fail

    BlockModel& block(uint32_t b) {
        BlockModel& m = model[b];
        if (m.pages.empty()) m.pages.assign(bs / ps, PageModel{});
        return m;
    }
    void forget(uint32_t b) { block(b).known = false; }

    static uint8_t pattern(int seed, uint32_t page, uint32_t i) {
        return uint8_t(seed * 37 + page * 11 + i * 7 + (i >> 8) * 3 + 1);
    }
    // A page as the model has it.
    FUZZ_NO_COVERAGE static void expected(const PageModel& m, uint32_t page, uint8_t* out,
                                          uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            out[i] = m.seed < 0 || i < m.from || i >= m.to ? 0xFF : pattern(m.seed, page, i);
    }

    // The map's structure, and where it moved blocks since the last step.
    FUZZ_NO_COVERAGE void check_map() {
        FUZZ_CHECK(shared.tagged());
        std::vector<uint16_t> now = shared.entries(count);
        FUZZ_CHECK(now[0] == 0);
        std::vector<int> owner(count, -1);
        std::set<uint16_t> named;
        for (const Pair& p : pairs) named.insert(p.to);
        for (uint32_t i = 0; i < logical; ++i) {
            uint16_t e = now[i];
            FUZZ_CHECK_MSG(e < count, "logical block maps past the device");
            FUZZ_CHECK_MSG(i == 0 || e != 0, "a logical block maps to block 0");
            FUZZ_CHECK_MSG(e == i || e >= logical, "a block maps onto another's place");
            FUZZ_CHECK_MSG(owner[e] < 0, "two logical blocks map to one physical block");
            owner[e] = int(i);
            if (!entries.empty() && e != entries[i]) {
                // A new spare: one that no pair named and no block used.
                FUZZ_CHECK_MSG(e >= logical, "a block was moved to a block that is not a spare");
                FUZZ_CHECK_MSG(!named.count(e), "a spare was handed out a second time");
                for (uint32_t j = 0; j < logical; ++j)
                    FUZZ_CHECK_MSG(j == i || entries[j] != e, "a spare in use was handed out");
            }
        }
        entries = now;
    }

    // The table in flash: earlier pairs only voided, new ones a logical
    // block and a spare that no earlier pair named.
    void check_table() {
        bool magic = false;
        std::vector<Pair> now = table_pairs(nand, &magic);
        if (block0_faults) {
            pairs = now;
            return;
        }
        FUZZ_CHECK_MSG(magic, "the table page lost its magic");
        FUZZ_CHECK(now.size() >= pairs.size());
        std::set<uint16_t> named;
        for (size_t k = 0; k < now.size(); ++k) {
            if (k < pairs.size()) {
                FUZZ_CHECK_MSG(now[k].to == pairs[k].to, "a pair's spare was changed");
                FUZZ_CHECK_MSG(now[k].from == pairs[k].from || now[k].from == NAND_PAIR_VOID,
                               "a pair was changed other than voided");
            } else {
                FUZZ_CHECK_MSG(now[k].from != NAND_PAIR_VOID || k + 1 < now.size(),
                               "a void pair was appended");
                FUZZ_CHECK(now[k].from < logical);
                FUZZ_CHECK_MSG(now[k].to >= logical && now[k].to < count,
                               "a pair names a block that is not a spare");
                FUZZ_CHECK_MSG(!named.count(now[k].to), "a pair names a spare a second time");
            }
            named.insert(now[k].to);
        }
        pairs = now;
    }

    bool read_faults(uint32_t b) const {
        uint32_t phys = entries[b];
        for (const NandFault& f : nand.faults)
            if (f.block == phys &&
                (f.kind == NandFault::read_fails || f.kind == NandFault::read_ecc))
                return true;
        return false;
    }

    // Block b reads as the model says (when it is known).
    void check_block(uint32_t b) {
        auto it = model.find(b);
        if (it != model.end() && !it->second.known) return;
        std::vector<uint8_t> got(bs);
        if (!FlashRead(got.data(), b * bs, bs)) {
            FUZZ_CHECK_MSG(read_faults(b), "a read of a good block failed");
            return;
        }
        std::vector<uint8_t> want(ps);
        for (uint32_t p = 0; p < bs / ps; ++p) {
            static const std::vector<uint8_t> blank(4096, 0xFF);
            const uint8_t* page = blank.data();
            if (it != model.end() && it->second.pages[p].seed >= 0) {
                expected(it->second.pages[p], b * (bs / ps) + p, want.data(), ps);
                page = want.data();
            }
            if (std::memcmp(&got[p * ps], page, ps) != 0) {
                if (read_faults(b)) return;  // a read error the ECC missed
                FUZZ_CHECK_MSG(false, "a block lost its data");
            }
        }
    }
    void check_all_blocks() {
        for (auto& m : model) check_block(m.first);
    }

    // The map first: it is judged against the table before the step.
    void after_step() {
        check_map();
        check_table();
    }

    void erase(uint32_t b) {
        uint32_t phys = entries[b];
        bool ok = FlashErase(b * bs, bs) != 0;
        after_step();
        if (ok) {
            FUZZ_CHECK_MSG(!nand.always(NandFault::erase_times, entries[b]) &&
                               !nand.always(NandFault::erase_bad, entries[b]),
                           "an erase succeeded on a block that fails every erase");
            BlockModel& m = block(b);
            m.known = true;
            std::fill(m.pages.begin(), m.pages.end(), PageModel{});
        } else {
            forget(b);
        }
        (void)phys;
    }

    // n pages from page p of block b, into pages the model has erased
    // (the cells take a program once between erases), less `lead` bytes at
    // the start (whole words) and `trim` at the end; may run on into the
    // next block.
    void write(uint32_t b, uint32_t p, uint32_t n, uint32_t lead, uint32_t trim, int seed) {
        uint32_t per = bs / ps;
        p %= per;
        std::vector<uint8_t> buf;
        std::vector<std::pair<uint32_t, uint32_t>> pages;  // block, page
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t blk = b + (p + k) / per, pg = (p + k) % per;
            if (blk >= logical) return;
            BlockModel& m = block(blk);
            if (!m.known || m.pages[pg].seed >= 0) return;
            pages.push_back({blk, pg});
            buf.resize(buf.size() + ps);
            PageModel whole{seed, 0, ps};
            expected(whole, blk * per + pg, &buf[buf.size() - ps], ps);
        }
        if (pages.empty()) return;
        // The caller's buffer is word-aligned, whatever the offset.
        std::vector<uint8_t> data(buf.begin() + lead, buf.end() - trim);
        bool ok = FlashWrite(data.data(), b * bs + p * ps + lead, uint32_t(data.size())) != 0;
        after_step();
        for (size_t k = 0; k < pages.size(); ++k) {
            const auto& pg = pages[k];
            if (ok) {
                FUZZ_CHECK_MSG(!nand.always(NandFault::program_times, entries[pg.first]) &&
                                   !nand.always(NandFault::program_bad, entries[pg.first]),
                               "a write succeeded on a block that fails every program");
                PageModel& m = block(pg.first).pages[pg.second];
                m.seed = seed;
                m.from = k == 0 ? lead : 0;
                m.to = k + 1 == pages.size() ? ps - trim : ps;
            } else {
                forget(pg.first);
            }
        }
    }

    // A write past FlashSize, into the spares' space, is refused and
    // changes no logical block.
    void write_refused(uint32_t b, uint8_t arg) {
        std::vector<uint8_t> buf(ps, uint8_t(arg));
        uint32_t at = logical * bs + (b % (count - logical)) * bs + (arg & 0x3F) % (bs / ps) * ps;
        FUZZ_CHECK_MSG(FlashWrite(buf.data(), at, ps) == 0, "a write past FlashSize was taken");
        after_step();
        check_all_blocks();
    }

    // A few bytes from inside a word near the end of block b (into the
    // next block, when there is one) read as the model says.
    void check_bytes(uint32_t b, uint8_t arg) {
        uint32_t at = (b + 1) * bs - 4 * (arg & 7) - 1 - (arg >> 3) % 3;
        uint32_t n = 1 + (arg >> 3 & 7) * 3;
        if (b + 1 >= logical) n = std::min(n, (b + 1) * bs - at);
        std::vector<uint8_t> got(n);
        if (!FlashRead(got.data(), at, n)) return;  // checked by check_block
        std::vector<uint8_t> page(ps);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t a = at + i, blk = a / bs, pg = a % bs / ps;
            auto it = model.find(blk);
            if (it != model.end() && !it->second.known) continue;
            PageModel erased;
            expected(it == model.end() ? erased : it->second.pages[pg], blk * (bs / ps) + pg,
                     page.data(), ps);
            if (got[i] != page[a % ps] && !read_faults(blk))
                FUZZ_CHECK_MSG(false, "a read from inside a word gave other bytes");
        }
    }

    void erase_block0() {
        std::vector<uint8_t> before(nand.table_bytes), after(nand.table_bytes);
        nand.peek(nand.table_offset, before.data(), nand.table_bytes);
        bool ok = FlashErase(0, bs) != 0;
        nand.peek(nand.table_offset, after.data(), nand.table_bytes);
        if (ok) FUZZ_CHECK_MSG(before == after, "an erase of block 0 lost the table page");
        after_step();
    }

    // Power off and on: the map is built again from the table in flash.
    // Blocks it translates differently now read what their old place holds.
    void power_cycle() {
        std::vector<uint16_t> before = entries;
        shared.clear();
        bool magic = false;
        table_pairs(nand, &magic);
        int ready = NandUse();
        if (!magic) {
            FUZZ_CHECK(ready == 0 && block0_faults);
            entries.clear();
            return;
        }
        if (ready == 0) {
            FUZZ_CHECK_MSG(block0_faults, "a readable table page was not taken");
            entries.clear();
            return;
        }
        entries.clear();
        check_map();
        for (uint32_t i = 0; i < logical; ++i)
            if (entries[i] != before[i]) forget(i);
        check_all_blocks();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint16_t kIds[] = {0x75EC, 0x76EC, 0xD3EC, 0xF1EC, 0xDCAD};
    fuzz::module();
    shared.open();
    Reader in{data, size};
    fuzz::FakeNand& nand = fuzz::fake_nand_install(kIds[in.byte() % 5]);
    const uint32_t count = nand.blocks;
    const uint32_t logical = count - count / 50;

    // The table page.
    uint8_t flags = in.byte();
    std::vector<uint8_t> page(nand.table_bytes, 0xFF);
    if (!(flags & 1)) {
        page[0] = 0x4E;
        page[1] = 0x52;
    } else {
        page[0] = in.byte();
        page[1] = in.byte();
    }
    page[2] = in.byte();
    page[3] = in.byte();
    size_t slots = (nand.table_bytes - 4) / 4;
    size_t npairs = std::min<size_t>(in.byte(), slots);
    size_t k = 0;
    for (; k < npairs && in.more(4); ++k) {
        uint16_t from = block_number(in.word(), count), to = block_number(in.word(), count);
        std::memcpy(&page[4 + 4 * k], &from, 2);
        std::memcpy(&page[6 + 4 * k], &to, 2);
    }
    // A page without an end marker: void pairs to its end.
    if (flags & 2)
        for (; k < slots; ++k) {
            uint16_t from = 0, to = uint16_t(0xFFFE - k);
            std::memcpy(&page[4 + 4 * k], &from, 2);
            std::memcpy(&page[6 + 4 * k], &to, 2);
        }
    nand.poke(nand.table_offset, page.data(), uint32_t(page.size()));

    size_t nfaults = std::min<size_t>(in.byte(), kMaxFaults);
    bool block0_faults = false;
    for (size_t f = 0; f < nfaults && in.more(4); ++f) {
        NandFault fault;
        fault.kind = NandFault::Kind(in.byte() % NandFault::kinds);
        fault.block = block_number(in.word(), count);
        uint8_t times = in.byte();
        fault.times = times % 4;
        fault.after = times >> 2 & 7;
        if (fault.block == 0) block0_faults = true;
        nand.faults.push_back(fault);
    }

    shared.clear();
    int ready = NandUse();
    if (!(page[0] == 0x4E && page[1] == 0x52)) {
        FUZZ_CHECK_MSG(ready == 0, "a table page without its magic was taken");
        FUZZ_CHECK(!shared.tagged());
        return 0;
    }
    if (ready == 0) {
        // Only a table page that cannot be read fails it.
        FUZZ_CHECK_MSG(block0_faults, "a readable table page was not taken");
        return 0;
    }
    FUZZ_CHECK(FlashSize == nand.block_bytes * logical);

    Run run{nand, count, logical, nand.block_bytes, nand.page_bytes, {}, {}, {}, block0_faults};
    bool magic = false;
    run.pairs = table_pairs(nand, &magic);
    run.check_map();

    for (size_t op = 0; op < kMaxOps && in.more(4); ++op) {
        uint8_t kind = in.byte();
        uint32_t b = data_block(in.word(), logical);
        uint8_t arg = in.byte();
        if (run.entries.empty()) break;  // the table was lost with block 0
        switch (kind % 8) {
        case 0:
        case 1: run.erase(b); break;
        case 2:
        case 3:
            // The kind's upper bits shape the write: whole words off its
            // start (and, with the top bit of arg, a few bytes more), bytes
            // off its end.
            run.write(b, arg, 1 + (arg >> 5) % 4,
                      (kind >> 3 & 7) * (run.ps / 8) + (arg & 0x80 ? 1 + (kind >> 6) % 3 : 0),
                      kind >> 6, int(op));
            break;
        case 4:
            if (arg & 0x80)
                run.write_refused(b, arg);
            else if (arg & 0x40)
                run.check_bytes(b, arg);
            else
                run.check_block(b);
            break;
        case 5: run.erase_block0(); break;
        case 6: run.power_cycle(); break;
        default: {
            // A fault arrives later in the run, on the block b uses now or
            // on block 0.
            if (nand.faults.size() >= kMaxFaults) break;
            NandFault fault;
            fault.kind = NandFault::Kind(arg % NandFault::kinds);
            fault.block = arg & 8 ? 0 : run.entries[b];
            fault.times = (arg >> 4) % 4;
            fault.after = arg >> 6;
            if (fault.block == 0) run.block0_faults = true;
            nand.faults.push_back(fault);
            break;
        }
        }
    }
    if (!run.entries.empty()) {
        run.check_all_blocks();
        run.power_cycle();
    }
    return 0;
}
