// The NAND controller backend against the simulated data flash controller
// and its NAND devices: identification and the configuration each device
// gets, the command and address words on the bus, the 8-bit block 0 of the
// pairs, whole-page programming, the results of pages that fail, the spare
// area, and the bounded status polls. Contents are checked in the devices'
// cells (the contents file), not through the backend's own reads; what the
// backend puts on the bus is seen with the bus watch.
#include "flash/nandctl.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/profile.h"
#include "devices/bus.h"
#include "devices/nand_chip.h"
#include "flash/flash.h"
#include "hw/gpio.h"
#include "support/module_fixture.h"

namespace {

using sim::devices::BusAccess;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<DWORD>;

constexpr uint32_t kBase = 0x43100000;
constexpr uint32_t NDCR = 0x00, NDTR0CS0 = 0x04, NDTR1CS0 = 0x0C, NDSR = 0x14, NDDB = 0x40,
                   NDCB0 = 0x48;
constexpr uint32_t SPARE_EN = 1u << 31, ECC_EN = 1u << 30, ND_RUN = 1u << 28, DWIDTH_C = 1u << 27;

// Distinct words, so that a word landing at the wrong offset shows.
Words pattern(size_t bytes, uint32_t seed = 1) {
    Words w(bytes / 4);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<DWORD>(seed * 0x01000193u + i * 0x9E3779B1u);
    return w;
}
Bytes bytes_of(const Words& w, size_t from = 0, size_t n = SIZE_MAX) {
    Bytes b;
    for (DWORD v : w)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    n = std::min(n, b.size() - from);
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from),
                 b.begin() + static_cast<ptrdiff_t>(from + n));
}
bool all_ff(const Bytes& b) {
    for (uint8_t x : b)
        if (x != 0xFF) return false;
    return true;
}

// The three command-buffer words of every command, in order.
using Command = std::array<uint32_t, 3>;
std::vector<Command> commands(const std::vector<BusAccess>& seen) {
    std::vector<Command> out;
    std::vector<uint32_t> words;
    for (const BusAccess& a : seen) {
        if (!a.write || a.phys != kBase + NDCB0) continue;
        words.push_back(a.value);
        if (words.size() == 3) {
            out.push_back({words[0], words[1], words[2]});
            words.clear();
        }
    }
    return out;
}
// NDCR as it was when each command was written: the last write before it.
std::vector<uint32_t> control_at_commands(const std::vector<BusAccess>& seen, uint32_t ndcr) {
    std::vector<uint32_t> out;
    size_t words = 0;
    for (const BusAccess& a : seen) {
        if (!a.write) continue;
        if (a.phys == kBase + 0x00) ndcr = a.value;
        if (a.phys == kBase + 0x48 && words++ % 3 == 0) out.push_back(ndcr);
    }
    return out;
}
size_t count(const std::vector<BusAccess>& seen, bool write, uint32_t reg) {
    size_t n = 0;
    for (const BusAccess& a : seen) n += a.write == write && a.phys == kBase + reg;
    return n;
}

struct Device {
    uint32_t id;
    DWORD type, clock, ndcr, ndtr0, ndtr1;
    DWORD page, block, blocks;
    bool pair;
};
const Device kDevices[] = {
    {0x75EC, 1, 104, 0x080A1FFF, 0x00080B0B, 0x06240061, 1024, 0x8000, 2048, true},
    {0x76EC, 2, 104, 0x080C1FFF, 0x00080B0B, 0x06240061, 1024, 0x8000, 4096, true},
    {0xD3EC, 3, 104, 0x018DDFFF, 0x0002090A, 0x082C0061, 2048, 0x20000, 8192, false},
    {0xF1EC, 4, 156, 0x010DDFFF, 0x0003090B, 0x0F4E0091, 2048, 0x20000, 1024, false},
    {0xDCAD, 5, 104, 0x010CDFFF, 0x0002090A, 0x0A340061, 2048, 0x20000, 8192, false},
};
const Device& device(uint32_t id) {
    for (const Device& d : kDevices)
        if (d.id == id) return d;
    throw std::logic_error("not a device of the table");
}

class NandCtlTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        reset_library();
    }
    void TearDown() override {
        reset_library();
        ModuleTest::TearDown();
    }
    static void reset_library() {
        FlashResetForTest();
        NandControllerResetForTest();
    }

    // A new module with this NAND device, its controller's device table
    // changed by `change` (faults, overrides), seen from a new process.
    void use(uint32_t id, const std::function<void(toml::table&)>& change = {},
             const char* cpu = "pxa320") {
        sim::ModuleSpec spec;
        spec.main_id = sim::parse_cpu(cpu);
        spec.flash_kind = "nand";
        spec.flash_id = id;
        recreate(spec);
        if (change)
            mod().update_profile([&](sim::Profile& p) {
                for (toml::node& n : *p.table()["device"].as_array()) {
                    toml::table* t = n.as_table();
                    if (t && (*t)["model"].value<std::string>() == "pxa3xx-dfc") change(*t);
                }
            });
        next_process();
        cfg_ = sim::devices::nand_config_of(mod().profile());
        ASSERT_TRUE(cfg_);
    }
    // The test process as another process of the module: the backend's
    // globals start again.
    void next_process() {
        sim::detach_module();
        sim::attach_module(dir);
        reset_library();
    }
    void init(uint32_t id, const std::function<void(toml::table&)>& change = {}) {
        use(id, change);
        ASSERT_EQ(NandInit(1), 0);
    }
    static std::function<void(toml::table&)> fault(toml::table f) {
        return [f](toml::table& t) {
            if (!t.contains("fault")) t.insert("fault", toml::array{});
            t["fault"].as_array()->push_back(f);
        };
    }

    static uint32_t reg(uint32_t o) { return sim::devices::bus_read32(kBase + o); }
    static void reg(uint32_t o, uint32_t v) { sim::devices::bus_write32(kBase + o, v); }
    static std::vector<BusAccess> watch(const std::function<void()>& run) {
        sim::devices::bus_watch_start(kBase, kBase + 0xFFF);
        run();
        return sim::devices::bus_watch_take();
    }

    // A die page's bytes from `col` on, straight from the contents file.
    Bytes cells(uint32_t die, uint32_t page, uint32_t col, uint32_t n) const {
        sim::devices::NandArray a(dir, *cfg_);
        Bytes out(n);
        a.read(die, page, col, out.data(), n);
        return out;
    }
    uint32_t die_page_bytes() const { return cfg_->part.page_bytes; }

    std::unique_ptr<sim::devices::NandConfig> cfg_;
};

// ---------------------------------------------------------------------------
// Identification and configuration
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, EachIdentifierSelectsItsDeviceTimingsAndControlWord) {
    for (const Device& d : kDevices) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << d.id);
        init(d.id);
        EXPECT_EQ(NandDeviceType, d.type);
        EXPECT_EQ(NandClockMHz, d.clock);
        EXPECT_EQ(reg(NDCR), d.ndcr);
        EXPECT_EQ(reg(NDTR0CS0), d.ndtr0);
        EXPECT_EQ(reg(NDTR1CS0), d.ndtr1);
        EXPECT_EQ(NandPageSize(), d.page);
        EXPECT_EQ(NandBlockSize(), d.block);
        EXPECT_EQ(NandBlockCount(), d.blocks);
        DWORD id = 0;
        EXPECT_EQ(NandReadId(&id), 0);
        EXPECT_EQ(id & 0xFFFF, d.id);
        // The pairs need GPIO 73 a plain output driven high; the others
        // leave it alone.
        if (d.pair) {
            EXPECT_EQ(GpioGetFunction(73), 0u);
        }
        EXPECT_EQ(GpioGetDirection(73), d.pair ? 1u : 0u);
        if (d.pair) {
            EXPECT_EQ(GpioGetLevel(73), 1u);
        }
        GpioRelease();
    }
}

TEST_F(NandCtlTest, ReadIdReturnsTheFirstIdentifierWordMakerByteFirst) {
    struct Case {
        uint32_t id;
        DWORD word;  // RD_ID_CNT bytes of the identified device
    };
    const Case cases[] = {{0x75EC, 0x000075EC},
                          {0x76EC, 0x3F5A76EC},
                          {0xD3EC, 0x9551D3EC},
                          {0xF1EC, 0x9500F1EC},
                          {0xDCAD, 0x9510DCAD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.id);
        init(c.id);
        DWORD id = 0;
        EXPECT_EQ(NandReadId(&id), 0);
        EXPECT_EQ(id, c.word);
        // Read ID, then the second word read and dropped.
        std::vector<BusAccess> seen = watch([&] { NandReadId(&id); });
        ASSERT_EQ(commands(seen).size(), 1u);
        EXPECT_EQ(commands(seen)[0], (Command{0x00610090, 0, 0}));
        EXPECT_EQ(count(seen, false, NDDB), 2u);
    }
}

TEST_F(NandCtlTest, OnlyTheLowHalfOfTheIdentifierWordCounts) {
    // An earlier process left RD_ID_CNT at 4: the word read holds the third
    // and fourth identifier bytes as well.
    struct Case {
        uint32_t id;
        int64_t id_bytes;
        DWORD type;
    };
    const Case cases[] = {
        {0x75EC, 0xBDA575EC, 1}, {0x75EC, 0x123475EC, 1}, {0xD3EC, 0xFFFFD3EC, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id_bytes);
        use(c.id, [&](toml::table& t) { t.insert_or_assign("id-bytes", c.id_bytes); });
        reg(NDCR, (device(c.id).ndcr & ~0x70000u) | 0x40000);
        reg(NDTR0CS0, device(c.id).ndtr0);
        reg(NDTR1CS0, device(c.id).ndtr1);
        EXPECT_EQ(NandInit(0), 0);
        EXPECT_EQ(NandDeviceType, c.type);
        DWORD id = 0;
        EXPECT_EQ(NandReadId(&id), 0);
        EXPECT_EQ(id, static_cast<DWORD>(c.id_bytes));
    }
}

TEST_F(NandCtlTest, AnUnknownIdentifierFailsAndLeavesTheGenericConfiguration) {
    use(0xD3EC, [](toml::table& t) { t.insert_or_assign("id-bytes", int64_t{0x9551D398}); });
    EXPECT_EQ(NandInit(1), 1);
    EXPECT_EQ(NandDeviceType, 0u);
    EXPECT_EQ(NandClockMHz, 104u);
    EXPECT_EQ(reg(NDCR) & ~ND_RUN, 0x080A1FFFu);  // the failed read ID left it running
    EXPECT_EQ(reg(NDTR0CS0), 0x003F3F3Fu);
    EXPECT_EQ(reg(NDTR1CS0), 0x081F00AAu);
    // Page and erase operations are refused before identification.
    DWORD buf[4] = {};
    EXPECT_EQ(NandRead(buf, 0x20000, 16), NAND_TIMEOUT);
    EXPECT_EQ(NandProgram(buf, 0x20000, 16), NAND_TIMEOUT);
    EXPECT_EQ(NandEraseBlock(0x20000), NAND_TIMEOUT);
}

TEST_F(NandCtlTest, ReinitialiseSetsUpTheControllerFromScratch) {
    // Generic timings and control, a reset, read ID, then the device's.
    use(0xD3EC);
    std::vector<BusAccess> seen = watch([] { ASSERT_EQ(NandInit(1), 0); });
    std::vector<uint32_t> timing, control;
    for (const BusAccess& a : seen) {
        if (a.write && (a.phys == kBase + NDTR0CS0 || a.phys == kBase + NDTR1CS0))
            timing.push_back(a.value);
        if (a.write && a.phys == kBase + NDCR && !(a.value & ND_RUN)) control.push_back(a.value);
    }
    EXPECT_EQ(timing, (std::vector<uint32_t>{0x003F3F3F, 0x081F00AA, 0x0002090A, 0x082C0061}));
    EXPECT_EQ(control, (std::vector<uint32_t>{0x080A1FFF, 0x018DDFFF}));
    std::vector<Command> cmds = commands(seen);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (Command{0x00A000FF, 0, 0}));  // reset
    EXPECT_EQ(cmds[1], (Command{0x00610090, 0, 0}));  // read ID
}

TEST_F(NandCtlTest, WithoutReinitialiseOnlyCommandsTouchTheController) {
    for (const Device& d : kDevices) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << d.id);
        init(d.id);
        next_process();
        std::vector<BusAccess> seen = watch([] { ASSERT_EQ(NandInit(0), 0); });
        EXPECT_EQ(NandDeviceType, d.type);
        EXPECT_EQ(NandClockMHz, d.clock);
        for (const BusAccess& a : seen) {
            if (!a.write) continue;
            uint32_t r = a.phys - kBase;
            EXPECT_TRUE(r == NDSR || r == NDCB0 || (r == NDCR && a.value == (d.ndcr | ND_RUN)))
                << std::hex << "write of 0x" << a.value << " to 0x" << r;
        }
        EXPECT_EQ(commands(seen), (std::vector<Command>{{0x00610090, 0, 0}}));
        EXPECT_EQ(reg(NDTR0CS0), d.ndtr0);
        EXPECT_EQ(reg(NDTR1CS0), d.ndtr1);
    }
}

TEST_F(NandCtlTest, NoControllerMakesInitFailAfterBoundedWaits) {
    use(0xD3EC);
    mod().update_profile([](sim::Profile& p) {
        toml::array* devices = p.table()["device"].as_array();
        for (size_t i = devices->size(); i-- > 0;) {
            toml::table* t = (*devices)[i].as_table();
            if (t && (*t)["model"].value<std::string>() == "pxa3xx-dfc")
                devices->erase(devices->begin() + static_cast<ptrdiff_t>(i));
        }
    });
    next_process();
    EXPECT_EQ(NandInit(1), 1);
    EXPECT_EQ(NandDeviceType, 0u);
}

// ---------------------------------------------------------------------------
// Command words and address encoding
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, CommandAndAddressWordsOnTheBus) {
    enum Op { kRead, kProgram, kErase };
    struct Case {
        uint32_t id;
        Op op;
        DWORD offset;
        Command words;
    };
    const Case cases[] = {
        // Small pages (a pair): the controller offset halved, then the
        // column in bits 7..0 and the page in bits 23..8.
        {0x75EC, kRead, 0x8000, {0x00030000, 0x2000, 0}},
        {0x75EC, kProgram, 0x8000, {0x022B1080, 0x2000, 0}},
        {0x75EC, kErase, 0x8000, {0x024AD060, 0x20, 0}},
        {0x75EC, kRead, 0x8C10, {0x00030000, 0x2300, 0}},      // page 3 of block 1
        {0x75EC, kErase, 0x3FFF800, {0x024AD060, 0xFFFE, 0}},  // a page of the last block
        {0x76EC, kRead, 0x8000, {0x00040000, 0x2000, 0}},
        {0x76EC, kRead, 0x7FFFC00, {0x00040000, 0x1FFFF00, 0}},
        {0x76EC, kErase, 0x8000, {0x024BD060, 0x20, 0}},
        {0x76EC, kErase, 0x7FF8000, {0x024BD060, 0x1FFE0, 0}},
        // Large pages: column in bits 15..0, row from bit 16, its top bits
        // in NDCB2 on the five-cycle parts.
        {0xD3EC, kRead, 0x800, {0x000D3000, 0x10000, 0}},
        {0xD3EC, kProgram, 0x20000, {0x022D1080, 0x400000, 0}},
        {0xD3EC, kErase, 0x20000, {0x024BD060, 0x40, 0}},
        {0xD3EC, kRead, 0x3FFFF800, {0x000D3000, 0xFFFF0000, 7}},
        {0xD3EC, kErase, 0x3FFE0000, {0x024BD060, 0x7FFC0, 0}},
        {0xF1EC, kRead, 0x800, {0x000C3000, 0x10000, 0}},
        {0xF1EC, kProgram, 0x7FFF800, {0x022C1080, 0xFFFF0000, 0}},
        {0xF1EC, kErase, 0x20000, {0x024AD060, 0x40, 0}},
        // Two chips: from 0x20000000 on chip select 1, rows from 0 again.
        {0xDCAD, kRead, 0x1FFFF800, {0x000D3000, 0xFFFF0000, 3}},
        {0xDCAD, kRead, 0x20000000, {0x010D3000, 0, 0}},
        {0xDCAD, kProgram, 0x20000800, {0x032D1080, 0x10000, 0}},
        {0xDCAD, kErase, 0x1FFE0000, {0x024BD060, 0x3FFC0, 0}},
        {0xDCAD, kErase, 0x20000000, {0x034BD060, 0, 0}},
        {0xDCAD, kErase, 0x3FFE0000, {0x034BD060, 0x3FFC0, 0}},
    };
    uint32_t current = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "device 0x" << c.id << " op " << c.op << " at 0x" << c.offset);
        if (c.id != current) {
            init(c.id);
            current = c.id;
        }
        DWORD buf[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        NandResult r = 0;
        std::vector<BusAccess> seen = watch([&] {
            if (c.op == kRead) r = NandRead(buf, c.offset, 4);
            if (c.op == kProgram) r = NandProgram(buf, c.offset, 4);
            if (c.op == kErase) r = NandEraseBlock(c.offset);
        });
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(commands(seen), (std::vector<Command>{c.words}));
    }
}

TEST_F(NandCtlTest, AddressesReachTheCellsTheyName) {
    struct Case {
        uint32_t id;
        DWORD offset;  // controller offset, page aligned
        uint32_t die;  // where its first bytes land
        uint32_t page;
        bool lanes;  // interleaved over the two dies of a pair
    };
    const Case cases[] = {
        {0x75EC, 0x8000, 0, 32, true},        // block 1 of the pair: device page 32
        {0x75EC, 0x3FFFC00, 0, 65535, true},  // the last page
        {0x76EC, 0x10400, 0, 65, true},
        {0xD3EC, 0x3FFFF800, 0, 524287, false},
        {0xF1EC, 0x20800, 0, 65, false},
        {0xDCAD, 0x1FFFF800, 0, 262143, false},  // last page of chip select 0
        {0xDCAD, 0x20000000, 1, 0, false},       // first of chip select 1
        {0xDCAD, 0x3FFFF800, 1, 262143, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.id << " at 0x" << c.offset);
        init(c.id);
        Words data = pattern(NandPageSize(), c.offset);
        ASSERT_EQ(NandProgram(data.data(), c.offset, NandPageSize()), 0u);
        Bytes want = bytes_of(data);
        uint32_t pb = die_page_bytes();
        if (c.lanes) {
            Bytes low, high;
            for (size_t i = 0; i < want.size(); i += 2) {
                low.push_back(want[i]);
                high.push_back(want[i + 1]);
            }
            EXPECT_EQ(cells(c.die, c.page, 0, pb), low);
            EXPECT_EQ(cells(c.die + 1, c.page, 0, pb), high);
        } else {
            EXPECT_EQ(cells(c.die, c.page, 0, pb), want);
        }
        Words back(data.size(), 0);
        EXPECT_EQ(NandRead(back.data(), c.offset, NandPageSize()), 0u);
        EXPECT_EQ(back, data);
    }
}

TEST_F(NandCtlTest, EveryDeviceWorksOnEveryPxa3xx) {
    for (const char* cpu : {"pxa320", "pxa300", "pxa310"}) {
        for (const Device& d : kDevices) {
            SCOPED_TRACE(testing::Message() << cpu << std::hex << " device 0x" << d.id);
            use(d.id, {}, cpu);
            ASSERT_EQ(NandInit(1), 0);
            // Three pages from the middle of one into block 2, across pages.
            DWORD at = 2 * d.block + d.page / 2;
            Words data = pattern(2 * d.page, d.id);
            ASSERT_EQ(NandEraseBlock(2 * d.block), 0u);
            EXPECT_EQ(NandProgram(data.data(), at, 2 * d.page), 0u);
            Words back(data.size(), 0);
            EXPECT_EQ(NandRead(back.data(), at, 2 * d.page), 0u);
            EXPECT_EQ(back, data);
            // The page before `at` was passed over as 0xFF.
            Words before(d.page / 8, 0);
            EXPECT_EQ(NandRead(before.data(), 2 * d.block, d.page / 2), 0u);
            EXPECT_EQ(before, Words(before.size(), 0xFFFFFFFF));
            // Erased again, it reads blank.
            EXPECT_EQ(NandEraseBlock(2 * d.block + 0x100), 0u);  // any offset in the block
            EXPECT_EQ(NandRead(back.data(), at, 2 * d.page), 0u);
            EXPECT_EQ(back, Words(back.size(), 0xFFFFFFFF));
            // The model reports every use it does not expect (a timing below
            // the datasheet's minimum, another geometry or address cycle
            // count, NDDB outside a transfer, a command while busy): none.
            EXPECT_EQ(log("trace.log").find("pxa3xx-dfc"), std::string::npos) << log("trace.log");
        }
    }
}

// ---------------------------------------------------------------------------
// Block 0 of a pair
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, Block0OfAPairMovesHalfABlockInEightBitForm) {
    for (uint32_t id : {0x75ECu, 0x76ECu}) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << id);
        init(id);
        // The module came with the relocation table page in block 0.
        ASSERT_EQ(NandEraseBlock(0), 0u);
        const DWORD before = reg(NDCR);
        Words data = pattern(0x8000, id);
        NandResult r = 0;
        std::vector<BusAccess> seen = watch([&] { r = NandProgram(data.data(), 0, 0x8000); });
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(reg(NDCR), before);
        // 32 pages of 512 bytes (spare off), each command with DWIDTH_C clear.
        EXPECT_EQ(commands(seen).size(), 32u);
        EXPECT_EQ(count(seen, true, NDDB), 0x4000u / 4);
        for (uint32_t ndcr : control_at_commands(seen, before))
            EXPECT_EQ(ndcr, (before & ~DWIDTH_C) | ND_RUN);
        // The low-lane chip's block 0 holds the first half, in order; the
        // high lane's is untouched.
        Bytes want = bytes_of(data);
        for (uint32_t p = 0; p < 32; ++p) {
            EXPECT_EQ(cells(0, p, 0, 512),
                      Bytes(want.begin() + p * 512, want.begin() + p * 512 + 512))
                << "page " << p;
            EXPECT_TRUE(all_ff(cells(1, p, 0, 528))) << "page " << p;
        }
        // The read moves the same half and leaves the rest of the buffer.
        Words back(data.size(), 0xA5A5A5A5);
        EXPECT_EQ(NandRead(back.data(), 0, 0x8000), 0u);
        EXPECT_EQ(reg(NDCR), before);
        EXPECT_EQ(Words(back.begin(), back.begin() + 0x1000),
                  Words(data.begin(), data.begin() + 0x1000));
        EXPECT_EQ(Words(back.begin() + 0x1000, back.end()), Words(0x1000, 0xA5A5A5A5));
        // The relocation table's page: the last of the 8-bit block. The
        // erase takes block 0 of both chips.
        EXPECT_EQ(NandEraseBlock(0), 0u);
        EXPECT_TRUE(all_ff(cells(0, 0, 0, 528)));
        Words table = pattern(512, 7);
        EXPECT_EQ(NandProgram(table.data(), 0x3E00, 512), 0u);
        EXPECT_EQ(cells(0, 31, 0, 512), bytes_of(table));
        EXPECT_EQ(log("trace.log").find("pxa3xx-dfc"), std::string::npos) << log("trace.log");
    }
}

TEST_F(NandCtlTest, Block0OfAPairRefusesWhatEndsBeyondIt) {
    struct Case {
        DWORD offset, length;
        NandResult result;
    };
    const Case cases[] = {
        {0x7C00, 0x800, NAND_TIMEOUT}, {0, 0x8004, NAND_TIMEOUT}, {0x4000, 0x4004, NAND_TIMEOUT},
        {0x7FFC, 8, NAND_TIMEOUT},     {0x7C00, 0x400, 0},        {0, 0x8003, 0},
    };
    init(0x75EC);
    const DWORD before = reg(NDCR);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.offset << " + 0x" << c.length);
        Words buf(0x2100, 0xFFFFFFFF);
        NandResult rr = 0, rp = 0;
        std::vector<BusAccess> seen = watch([&] {
            rr = NandRead(buf.data(), c.offset, c.length);
            rp = NandProgram(buf.data(), c.offset, c.length);
        });
        EXPECT_EQ(rr, c.result);
        EXPECT_EQ(rp, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(seen.empty()) << seen.size() << " register accesses";
        }
        EXPECT_EQ(reg(NDCR), before);
    }
}

TEST_F(NandCtlTest, Block0OfAPairRestoresTheControlWordAfterAFailure) {
    init(0x75EC, fault(toml::table{{"kind", "never-ready"}, {"block", 0}, {"lane", "low"}}));
    const DWORD before = reg(NDCR);
    Words data = pattern(1024);
    EXPECT_EQ(NandProgram(data.data(), 0, 1024), NAND_TIMEOUT);
    EXPECT_EQ(reg(NDCR), before);
    EXPECT_EQ(NandRead(data.data(), 0, 1024) & NAND_TIMEOUT, NAND_TIMEOUT);
    EXPECT_EQ(reg(NDCR), before);
}

// ---------------------------------------------------------------------------
// Whole pages
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, AShortProgramIsPaddedWithOnesToTheWholePage) {
    struct Case {
        bool spare;
        DWORD spare_bytes;
    };
    for (const Case& c : {Case{false, 0}, Case{true, 64}}) {
        SCOPED_TRACE(c.spare ? "spare on" : "spare off");
        init(0xD3EC);
        NandSetSpare(c.spare);
        const DWORD data[2] = {0x04030201, 0x08070605};
        NandResult r = 0;
        std::vector<BusAccess> seen = watch([&] { r = NandProgram(data, 0x20004, 8); });
        NandSetSpare(0);
        EXPECT_EQ(r, 0u);
        std::vector<uint32_t> sent;
        for (const BusAccess& a : seen)
            if (a.write && a.phys == kBase + NDDB) sent.push_back(a.value);
        std::vector<uint32_t> want((2048 + c.spare_bytes) / 4, 0xFFFFFFFF);
        want[1] = data[0];
        want[2] = data[1];
        EXPECT_EQ(sent, want);
        Bytes page = cells(0, 64, 0, 2112);
        EXPECT_TRUE(all_ff(Bytes(page.begin(), page.begin() + 4)));
        EXPECT_EQ(Bytes(page.begin() + 4, page.begin() + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_TRUE(all_ff(Bytes(page.begin() + 12, page.end())));
    }
}

TEST_F(NandCtlTest, ReadsAndProgramsOfAnyWordRange) {
    // Ranges at the edges of pages: lead, tail, exact pages, several.
    struct Case {
        DWORD offset, length;
        size_t commands;
    };
    const Case cases[] = {
        {0x40000, 4, 1},     {0x407FC, 4, 1},      {0x407FC, 8, 2},      {0x40000, 0x800, 1},
        {0x40000, 0x804, 2}, {0x40010, 0x1800, 4}, {0x40000, 0x2000, 4}, {0x40004, 7, 1},
    };
    init(0xD3EC);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.offset << " + 0x" << c.length);
        ASSERT_EQ(NandEraseBlock(0x40000), 0u);
        Words data = pattern(c.length + 4, c.offset);
        data.back() = 0x5A5A5A5A;  // past the whole words: never moved
        std::vector<BusAccess> seen =
            watch([&] { EXPECT_EQ(NandProgram(data.data(), c.offset, c.length), 0u); });
        EXPECT_EQ(commands(seen).size(), c.commands);
        const DWORD length = c.length & ~3u;
        // In the cells: the data in place, ones around it.
        Bytes want = bytes_of(data, 0, length);
        for (DWORD at = 0x40000; at < 0x43000; at += 0x800) {
            Bytes page = cells(0, at / 0x800, 0, 2048);
            for (DWORD i = 0; i < 2048; ++i) {
                DWORD o = at + i;
                uint8_t expect = o >= c.offset && o < c.offset + length ? want[o - c.offset] : 0xFF;
                if (page[i] != expect) {
                    ADD_FAILURE() << std::hex << "byte at 0x" << o;
                    break;
                }
            }
        }
        Words back(data.size(), 0x5A5A5A5A);
        seen = watch([&] { EXPECT_EQ(NandRead(back.data(), c.offset, c.length), 0u); });
        EXPECT_EQ(commands(seen).size(), c.commands);
        EXPECT_EQ(back, data);
    }
}

// ---------------------------------------------------------------------------
// Results of failing pages
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, AnUncorrectablePageInTheMiddleStillDeliversEveryPage) {
    struct Case {
        int64_t flips;
        NandResult result;
    };
    for (const Case& c : {Case{1, 0}, Case{2, NAND_ECC_ERROR}}) {
        SCOPED_TRACE(testing::Message() << c.flips << " bits flipped");
        // Byte 10 of the middle page of three reads with bits flipped.
        init(0xD3EC,
             fault(toml::table{
                 {"kind", "bit-flips"}, {"page", 0x40800}, {"byte", 10}, {"flips", c.flips}}));
        Words data = pattern(0x1800, 3);
        NandSetEcc(1);
        NandSetSpare(1);
        ASSERT_EQ(NandProgram(data.data(), 0x40000, 0x1800), 0u);
        NandSetSpare(0);
        Words back(data.size(), 0xA5A5A5A5);
        std::vector<BusAccess> seen =
            watch([&] { EXPECT_EQ(NandRead(back.data(), 0x40000, 0x1800), c.result); });
        NandSetEcc(0);
        EXPECT_EQ(commands(seen).size(), 3u);
        Words want = data;
        if (c.flips == 2) want[0x800 / 4 + 2] ^= 0x00030000;  // delivered as read
        EXPECT_EQ(back, want);
    }
}

TEST_F(NandCtlTest, AFailedProgramStopsTheWalkAfterThatPage) {
    struct Case {
        DWORD offset, length;  // the failing block is 3 (0x60000)
        NandResult result;
        size_t commands;
    };
    const Case cases[] = {
        {0x5F800, 0x1800, NAND_BAD_BLOCK | NAND_TIMEOUT, 2},  // middle page fails
        {0x5F000, 0x1000, 0, 2},                              // block 2 alone
        {0x5F000, 0x1800, NAND_BAD_BLOCK, 3},                 // the last page fails
        {0x60000, 0x800, NAND_BAD_BLOCK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.offset << " + 0x" << c.length);
        init(0xD3EC, fault(toml::table{{"kind", "program-fails"}, {"block", 0x60000}}));
        Words data = pattern(c.length, 9);
        std::vector<BusAccess> seen;
        NandResult r = 0;
        seen = watch([&] { r = NandProgram(data.data(), c.offset, c.length); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(commands(seen).size(), c.commands);
        // Nothing after the failing page was sent: the page after it is blank.
        EXPECT_TRUE(all_ff(cells(0, 0x60800 / 0x800, 0, 2112)));
        // Pages before the failing block hold their data.
        if (c.offset < 0x60000) {
            EXPECT_EQ(cells(0, c.offset / 0x800, 0, 2048), bytes_of(data, 0, 2048));
        }
    }
}

TEST_F(NandCtlTest, EraseResults) {
    init(0xD3EC, [](toml::table& t) {
        fault(toml::table{{"kind", "erase-fails"}, {"block", 0x60000}})(t);
        fault(toml::table{{"kind", "never-ready"}, {"block", 0x80000}})(t);
    });
    EXPECT_EQ(NandEraseBlock(0x40000), 0u);
    EXPECT_EQ(NandEraseBlock(0x60000), NAND_BAD_BLOCK);
    EXPECT_EQ(NandEraseBlock(0x80000), NAND_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Spare area
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, SpareSizesFollowTheSwitches) {
    struct Case {
        uint32_t id;
        DWORD off, spare, both;
    };
    const Case cases[] = {{0x75EC, 0, 32, 16},
                          {0x76EC, 0, 32, 16},
                          {0xD3EC, 0, 64, 40},
                          {0xF1EC, 0, 64, 40},
                          {0xDCAD, 0, 64, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.id);
        init(c.id);
        const DWORD ndcr = reg(NDCR);
        EXPECT_EQ(NandSpareSize(), c.off);
        NandSetSpare(1);
        EXPECT_EQ(NandSpareSize(), c.spare);
        EXPECT_EQ(reg(NDCR), ndcr | SPARE_EN);
        NandSetEcc(1);
        EXPECT_EQ(NandSpareSize(), c.both);
        EXPECT_EQ(reg(NDCR), ndcr | SPARE_EN | ECC_EN);
        NandSetSpare(0);
        EXPECT_EQ(NandSpareSize(), c.off);
        NandSetEcc(0);
        EXPECT_EQ(reg(NDCR), ndcr);
    }
}

TEST_F(NandCtlTest, SpareWriteAndReadMoveTheFirstSpareBytes) {
    struct Case {
        uint32_t id;
        DWORD offset;  // inside the page: the page is what counts
        uint32_t die_page;
    };
    const Case cases[] = {{0xD3EC, 0x20923, 65},
                          {0xF1EC, 0x20800, 65},
                          {0xDCAD, 0x20000800, 1},
                          {0x75EC, 0x8000, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.id);
        init(c.id);
        const DWORD mark[2] = {0x44332211, 0x88776655};
        EXPECT_EQ(NandWriteSpare(mark, c.offset, 8), 0u);
        const uint32_t pb = die_page_bytes();
        const uint32_t die = c.id == 0xDCAD ? 1 : 0;
        if (c.id == 0x75EC) {
            // Controller bytes alternate between the lanes.
            EXPECT_EQ(cells(0, c.die_page, pb, 16),
                      (Bytes{0x11, 0x33, 0x55, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF}));
            EXPECT_EQ(cells(1, c.die_page, pb, 4), (Bytes{0x22, 0x44, 0x66, 0x88}));
        } else {
            Bytes spare = cells(die, c.die_page, pb, 64);
            EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 8),
                      (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
            EXPECT_TRUE(all_ff(Bytes(spare.begin() + 8, spare.end())));
        }
        EXPECT_TRUE(all_ff(cells(die, c.die_page, 0, pb))) << "the data area was programmed";
        DWORD back[2] = {};
        EXPECT_EQ(NandReadSpare(back, c.offset, 8), 0u);
        EXPECT_EQ(back[0], mark[0]);
        EXPECT_EQ(back[1], mark[1]);
        EXPECT_EQ(NandSpareSize(), 0u);
        EXPECT_EQ(reg(NDCR) & SPARE_EN, 0u);
    }
}

TEST_F(NandCtlTest, SpareWriteLeavesEccAsItFoundIt) {
    for (int ecc : {0, 1}) {
        SCOPED_TRACE(ecc ? "ECC on" : "ECC off");
        init(0xD3EC);
        NandSetEcc(ecc);
        const DWORD before = reg(NDCR);
        const DWORD mark[2] = {0, 0x12345678};
        NandResult r = 0;
        std::vector<BusAccess> seen = watch([&] { r = NandWriteSpare(mark, 0x20000, 8); });
        EXPECT_EQ(r, 0u);
        // The spare went out with ECC off, so the controller placed no code.
        std::vector<uint32_t> at = control_at_commands(seen, before);
        ASSERT_EQ(at.size(), 1u);
        EXPECT_EQ(at[0] & (ECC_EN | SPARE_EN), SPARE_EN);
        EXPECT_TRUE(all_ff(cells(0, 64, 2048 + 8, 56)));
        EXPECT_EQ(reg(NDCR) & ~ND_RUN, before);
        NandSetSpare(1);
        EXPECT_EQ(NandSpareSize(), ecc ? 40u : 64u);
        NandSetSpare(0);
    }
}

TEST_F(NandCtlTest, SpareRequestsLongerThanTheSpareAreaAreRefused) {
    // The read keeps ECC as it is; the write switches it off first, so it
    // may move the whole spare area.
    struct Case {
        uint32_t id;
        int ecc;
        DWORD length;
        NandResult read, write;
    };
    const Case cases[] = {
        {0xD3EC, 0, 64, 0, 0},
        {0xD3EC, 0, 67, 0, 0},  // whole words: 64
        {0xD3EC, 0, 68, NAND_TIMEOUT, NAND_TIMEOUT},
        {0xD3EC, 1, 40, 0, 0},
        {0xD3EC, 1, 44, NAND_TIMEOUT, 0},
        {0x75EC, 0, 32, 0, 0},
        {0x75EC, 0, 36, NAND_TIMEOUT, NAND_TIMEOUT},
        {0x75EC, 1, 20, NAND_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.id << std::dec << " ECC "
                                        << c.ecc << ", " << c.length << " bytes");
        init(c.id);
        NandSetEcc(c.ecc);
        const DWORD before = reg(NDCR);
        Words buf(20, 0xFFFFFFFF);
        NandResult read = 0, write = 0;
        std::vector<BusAccess> seen = watch([&] {
            read = NandReadSpare(buf.data(), 0x40000, c.length);
            write = NandWriteSpare(buf.data(), 0x40000, c.length);
        });
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(write, c.write);
        EXPECT_EQ(commands(seen).size(), size_t(c.read == 0) + size_t(c.write == 0));
        // The switches are back as they were, also after a refusal.
        EXPECT_EQ(reg(NDCR) & ~ND_RUN, before);
        EXPECT_EQ(NandSpareSize(), 0u);
        NandSetEcc(0);
    }
}

// ---------------------------------------------------------------------------
// Bounded status polls
// ---------------------------------------------------------------------------

TEST_F(NandCtlTest, ADeviceThatNeverBecomesReadyFailsAfterTheReadBound) {
    // The erase is sent; the wait for RDY gives up after the first read and
    // 1,400,001 more, back to back.
    init(0xD3EC, fault(toml::table{{"kind", "never-ready"}, {"block", 0x80000}}));
    NandResult r = 0;
    std::vector<BusAccess> seen = watch([&] { r = NandEraseBlock(0x80000); });
    EXPECT_EQ(r, NAND_TIMEOUT);
    size_t last_command = 0;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].write && seen[i].phys == kBase + NDCB0) last_command = i;
    size_t polls = 0;
    for (size_t i = last_command + 1; i < seen.size(); ++i) {
        ASSERT_FALSE(seen[i].write);
        ASSERT_EQ(seen[i].phys, kBase + NDSR);
        ++polls;
    }
    EXPECT_EQ(polls, 1400002u);

    // A program and a read of that block fail the same way; the rest of the
    // device still works afterwards.
    Words data = pattern(2048);
    EXPECT_EQ(NandProgram(data.data(), 0x80000, 2048), NAND_TIMEOUT);
    EXPECT_EQ(NandRead(data.data(), 0x80000, 2048), NAND_TIMEOUT);
}

TEST_F(NandCtlTest, AWholeDeviceThatNeverBecomesReadyFailsInit) {
    use(0xD3EC, fault(toml::table{{"kind", "never-ready"}}));
    EXPECT_EQ(NandInit(1), 1);
    EXPECT_EQ(NandDeviceType, 0u);
}

}  // namespace
