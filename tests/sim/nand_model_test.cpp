// The PXA3xx data flash controller and its NAND devices, driven over the bus
// as a controller driver drives them: NDCR, the timing registers, command
// words through NDCB0, data through NDDB, status bits in NDSR; the cells'
// physics, ECC, the pair's byte lanes, chip select 1, virtual time, the
// profile's faults and power cuts.
#include <algorithm>
#include <fstream>

#include "core/runtime.h"
#include "core/vclock.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "devices/nand_chip.h"
#include "support/module_fixture.h"

namespace {

using sim::devices::bus_read32;
using sim::devices::bus_write32;

constexpr uint32_t kBase = 0x43100000;
constexpr uint32_t NDCR = 0x00, NDTR0CS0 = 0x04, NDTR1CS0 = 0x0C, NDSR = 0x14, NDDB = 0x40,
                   NDCB0 = 0x48;

constexpr uint32_t SPARE_EN = 1u << 31, ECC_EN = 1u << 30, DMA_EN = 1u << 29, ND_RUN = 1u << 28;
constexpr uint32_t DWIDTH_C = 1u << 27;

constexpr uint32_t RDY = 1u << 11, CS0_CMDD = 1u << 8, CS1_CMDD = 1u << 7, CS0_BBD = 1u << 6,
                   CS1_BBD = 1u << 5, DBERR = 1u << 4, SBERR = 1u << 3, WRDREQ = 1u << 2,
                   RDDREQ = 1u << 1, WRCMDREQ = 1u << 0;
constexpr uint32_t DONE = CS0_CMDD | CS1_CMDD | CS0_BBD | CS1_BBD | DBERR;

// The control and timing words a driver programs for each part (ECC and
// spare off, every interrupt masked), and its command words.
struct Part {
    uint32_t id;
    uint32_t ndcr, ndtr0, ndtr1;
    uint32_t read, program, erase;  // NDCB0 words
};
const Part kD3EC = {0xD3EC, 0x018DDFFF, 0x0002090A, 0x082C0061, 0x000D3000, 0x022D1080, 0x024BD060};
const Part kF1EC = {0xF1EC, 0x010DDFFF, 0x0003090B, 0x0F4E0091, 0x000C3000, 0x022C1080, 0x024AD060};
const Part kDCAD = {0xDCAD, 0x010CDFFF, 0x0002090A, 0x0A340061, 0x000D3000, 0x022D1080, 0x024BD060};
const Part k75EC = {0x75EC, 0x080A1FFF, 0x00080B0B, 0x06240061, 0x00030000, 0x022B1080, 0x024AD060};
const Part k76EC = {0x76EC, 0x080C1FFF, 0x00080B0B, 0x06240061, 0x00040000, 0x022C1080, 0x024BD060};

uint32_t reg(uint32_t o) { return bus_read32(kBase + o); }
void reg(uint32_t o, uint32_t v) { bus_write32(kBase + o, v); }

// NDSR once a bit of `mask` is set, 0 when none is within `limit` reads.
uint32_t wait(uint32_t mask, uint32_t limit = 200000) {
    for (uint32_t i = 0; i < limit; ++i) {
        uint32_t s = reg(NDSR);
        if (s & mask) return s;
    }
    return 0;
}

// Clears the status, sets ND_RUN and writes the command when it is asked for.
bool issue(uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0) {
    reg(NDSR, 0xFFFFFFFF);
    reg(NDCR, reg(NDCR) | ND_RUN);
    if (!wait(WRCMDREQ)) return false;
    reg(NDCB0, w0);
    reg(NDCB0, w1);
    reg(NDCB0, w2);
    return true;
}

// Large-page row and column (types 3, 4, 5); small-page (types 1, 2).
uint32_t large_ndcb1(uint32_t off) { return (off & 0x7FF) | ((off >> 11) << 16); }
uint32_t small_ndcb1(uint32_t off) { return ((off >> 1) & 0x1FFFF00) | (off & 0xFF); }

struct Result {
    std::vector<uint8_t> data;
    uint32_t status = 0;  // NDSR at the end
};

class NandModelTest : public tessaro_test::ModuleTest {
protected:
    // A PXA320 module with this part, its device table changed by `extra`,
    // the controller set up as a driver does.
    void use(const Part& s, const std::function<void(toml::table&)>& extra = {}) {
        part_ = s;
        cfg_.reset();
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu("pxa320");
        desc.flash_kind = "nand";
        desc.flash_id = s.id;
        recreate(desc);
        if (extra)
            mod().update_profile([&](sim::Profile& p) {
                for (auto& d : *p.table()["device"].as_array())
                    if (d.as_table()->get("model")->value<std::string>() == "pxa3xx-dfc")
                        extra(*d.as_table());
            });
        next_process();
        configure(s.ndcr);
    }
    void next_process() {
        sim::detach_module();
        sim::attach_module(dir);
    }
    void power_on() {
        sim::detach_module();
        sim::Module(dir).power_on();
        sim::attach_module(dir);
    }
    void configure(uint32_t ndcr) {
        reg(NDCR, ndcr);
        reg(NDTR0CS0, part_.ndtr0);
        reg(NDTR1CS0, part_.ndtr1);
    }
    const sim::devices::NandConfig& cfg() {
        if (!cfg_) cfg_ = sim::devices::nand_config_of(mod().profile());
        return *cfg_;
    }

    // A page transfer of `bytes` host bytes.
    Result read(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t bytes) {
        Result r;
        if (!issue(w0, w1, w2) || !wait(RDDREQ)) return r;
        for (uint32_t i = 0; i < bytes; i += 4) {
            uint32_t v = reg(NDDB);
            for (int k = 0; k < 4; ++k) r.data.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
        if (wait(RDY)) r.status = wait(DONE);
        return r;
    }
    uint32_t program(uint32_t w0, uint32_t w1, uint32_t w2, const std::vector<uint8_t>& data) {
        if (!issue(w0, w1, w2) || !wait(WRDREQ)) return 0;
        for (size_t i = 0; i < data.size(); i += 4) {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) v |= uint32_t(data[i + k]) << (8 * k);
            reg(NDDB, v);
        }
        return wait(RDY) ? wait(DONE) : 0;
    }
    uint32_t erase(uint32_t w0, uint32_t w1) {
        if (!issue(w0, w1)) return 0;
        return wait(RDY) ? wait(DONE) : 0;
    }
    // The part's page at a large-page controller offset.
    Result read_large(uint32_t off, uint32_t bytes, uint32_t cs = 0) {
        return read(part_.read | cs << 24, large_ndcb1(off), off >> 27 & 0xF, bytes);
    }
    uint32_t program_large(uint32_t off, const std::vector<uint8_t>& data, uint32_t cs = 0) {
        return program(part_.program | cs << 24, large_ndcb1(off), off >> 27 & 0xF, data);
    }
    uint32_t erase_large(uint32_t off, uint32_t cs = 0) {
        return erase(part_.erase | cs << 24, off >> 11);
    }
    // Bytes of a die's page straight from the contents file.
    std::vector<uint8_t> cells(uint32_t die, uint32_t page, uint32_t col, uint32_t n) {
        sim::devices::NandArray a(dir, cfg());
        std::vector<uint8_t> out(n);
        a.read(die, page, col, out.data(), n);
        return out;
    }
    uint64_t disk_bytes() { return tessaro_test::file_disk_bytes(dir / "nand.img"); }

    Part part_{};
    std::unique_ptr<sim::devices::NandConfig> cfg_;
};

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// ---------------------------------------------------------------------------
// Identification
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, ReadIdDeliversTheCountedBytesMakerFirst) {
    struct Case {
        const Part* part;
        uint32_t count;  // RD_ID_CNT
        uint32_t word0, word1;
    };
    const Case cases[] = {
        {&k75EC, 2, 0x000075EC, 0},    {&k75EC, 4, 0xBDA575EC, 0}, {&k76EC, 4, 0x3F5A76EC, 0},
        {&kD3EC, 5, 0x9551D3EC, 0x58}, {&kD3EC, 2, 0x0000D3EC, 0}, {&kF1EC, 5, 0x9500F1EC, 0x40},
        {&kDCAD, 4, 0x9510DCAD, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.part->id << " count " << c.count);
        use(*c.part);
        configure((c.part->ndcr & ~0x70000u) | c.count << 16);
        ASSERT_TRUE(issue(0x00610090));
        ASSERT_NE(wait(RDDREQ), 0u);
        EXPECT_EQ(reg(NDDB), c.word0);
        EXPECT_EQ(reg(NDDB), c.word1);
        EXPECT_EQ(wait(DONE) & DONE, CS0_CMDD);
    }
}

// ---------------------------------------------------------------------------
// Cells: programming only clears bits, erase sets the block
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, ProgramClearsBitsOfDataAndSpareAndEraseSetsTheBlock) {
    use(kD3EC);
    configure(kD3EC.ndcr | SPARE_EN);  // page and all 64 spare bytes through NDDB
    std::vector<uint8_t> a = pattern(2112, 1), b = pattern(2112, 77);
    const uint32_t off = 0x20000 * 5 + 0x800 * 3;  // block 5, page 3
    // Requests stay set until cleared, as every status bit does.
    EXPECT_EQ(program_large(off, a), WRCMDREQ | WRDREQ | RDY | CS0_CMDD);
    EXPECT_EQ(program_large(off, b) & DONE, CS0_CMDD);
    Result r = read_large(off, 2112);
    ASSERT_EQ(r.data.size(), 2112u);
    for (uint32_t i = 0; i < 2112; ++i) ASSERT_EQ(r.data[i], a[i] & b[i]) << i;
    EXPECT_EQ(r.status & DONE, CS0_CMDD);
    EXPECT_EQ(cells(0, 5 * 64 + 3, 0, 2112), r.data);
    // The pages around it are untouched; erase takes the whole block.
    EXPECT_EQ(cells(0, 5 * 64 + 2, 0, 2112), std::vector<uint8_t>(2112, 0xFF));
    EXPECT_EQ(program_large(0x20000 * 6, a) & DONE, CS0_CMDD);
    EXPECT_EQ(erase_large(0x20000 * 5 + 0x800 * 17) & DONE, CS0_CMDD);  // any page of it
    EXPECT_EQ(read_large(off, 2112).data, std::vector<uint8_t>(2112, 0xFF));
    EXPECT_EQ(cells(0, 6 * 64, 0, 2112), a);
}

TEST_F(NandModelTest, ContentsAreSparseAndAnEraseGivesTheDiskSpaceBack) {
    use(kD3EC);
    // A fresh 1 GB module holds the relocation table page, nothing else.
    EXPECT_EQ(std::filesystem::file_size(dir / "nand.img"), 8192ull * 64 * 2112);
    EXPECT_LT(disk_bytes(), 64u * 1024);
    uint64_t fresh = disk_bytes();
    configure(kD3EC.ndcr | SPARE_EN);
    for (uint32_t p = 0; p < 64; ++p) program_large(0x20000 * 9 + 0x800 * p, pattern(2112, 3));
    EXPECT_GE(disk_bytes(), fresh + 64 * 2048);
    erase_large(0x20000 * 9);
    EXPECT_LE(disk_bytes(), fresh + 2 * 4096);  // at most the ragged ends of the block
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, StatusBitsFollowTheCommandAndClearWhenWrittenAsOnes) {
    use(kD3EC);
    EXPECT_EQ(reg(NDSR), 0u);
    reg(NDCR, kD3EC.ndcr | ND_RUN);
    EXPECT_EQ(reg(NDSR), WRCMDREQ);
    reg(NDSR, WRCMDREQ);
    EXPECT_EQ(reg(NDSR), 0u);
    reg(NDCR, kD3EC.ndcr | ND_RUN);  // asked again while it waits for a command
    EXPECT_EQ(reg(NDSR), WRCMDREQ);
    reg(NDCB0, 0x00A000FF);  // reset
    reg(NDCB0, 0);
    reg(NDCB0, 0);
    uint32_t s = wait(RDY);
    EXPECT_EQ(s & RDY, RDY);
    s = wait(CS0_CMDD);
    // Done, and with ND_RUN still set the controller asks for the next one.
    EXPECT_EQ(s, WRCMDREQ | RDY | CS0_CMDD);
    reg(NDSR, RDY | 0xFFFF0000);  // only the ones written clear
    EXPECT_EQ(reg(NDSR), WRCMDREQ | CS0_CMDD);
    // A read: RDY when the device is ready, RDDREQ, then done after the data.
    ASSERT_TRUE(issue(kD3EC.read, large_ndcb1(0x40000), 0));
    s = wait(RDDREQ);
    EXPECT_EQ(s, WRCMDREQ | RDY | RDDREQ);
    for (int i = 0; i < 512; ++i) reg(NDDB);
    EXPECT_EQ(wait(DONE), WRCMDREQ | RDY | RDDREQ | CS0_CMDD);
    // Clearing ND_RUN: no more requests.
    reg(NDCR, kD3EC.ndcr);
    reg(NDSR, 0xFFFFFFFF);
    EXPECT_EQ(reg(NDSR), 0u);
}

// ---------------------------------------------------------------------------
// ECC
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, EccCorrectsOneBitInAStepAndDetectsTwo) {
    struct Case {
        const char* what;
        uint32_t flips;   // bits flipped on read
        uint32_t byte;    // where, in the controller page (2048 + 64)
        bool ecc;         // the read checks ECC
        uint32_t status;  // SBERR / DBERR
        bool corrected;   // the data comes back as programmed
    };
    const Case cases[] = {
        {"no flip", 0, 0, true, 0, true},
        {"one bit in a step", 1, 300, true, SBERR, true},
        {"one bit in the last step", 1, 2047, true, SBERR, true},
        {"one bit of the code itself", 1, 2048 + 44, true, SBERR, true},
        {"two bits in a step", 2, 700, true, DBERR, false},
        {"one bit, ECC off", 1, 300, false, 0, false},
    };
    std::vector<uint8_t> data = pattern(2048 + 40, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t off = 0x20000 * 3 + 0x800 * 2;
        use(kD3EC, [&](toml::table& t) {
            if (!c.flips) return;
            toml::table f;
            f.insert_or_assign("kind", "bit-flips");
            f.insert_or_assign("page", int64_t(off));
            f.insert_or_assign("byte", int64_t(c.byte));
            f.insert_or_assign("flips", int64_t(c.flips));
            t.insert_or_assign("fault", toml::array{f});
        });
        configure(kD3EC.ndcr | SPARE_EN | ECC_EN);  // 40 of the 64 spare bytes to the host
        ASSERT_EQ(program_large(off, data) & DONE, CS0_CMDD);
        // The code went into spare bytes 40..63; the host's 40 bytes as given.
        std::vector<uint8_t> spare = cells(0, 3 * 64 + 2, 2048, 64);
        EXPECT_EQ(std::vector<uint8_t>(spare.begin(), spare.begin() + 40),
                  std::vector<uint8_t>(data.begin() + 2048, data.end()));
        EXPECT_NE(std::vector<uint8_t>(spare.begin() + 40, spare.end()),
                  std::vector<uint8_t>(24, 0xFF));
        configure(kD3EC.ndcr | SPARE_EN | (c.ecc ? ECC_EN : 0));
        Result r = read_large(off, c.ecc ? 2048 + 40 : 2048 + 64);
        EXPECT_EQ(r.status & (SBERR | DBERR), c.status);
        EXPECT_EQ(r.status & DONE & ~DBERR, CS0_CMDD);
        std::vector<uint8_t> page(r.data.begin(), r.data.begin() + 2048);
        std::vector<uint8_t> want(data.begin(), data.begin() + 2048);
        if (!c.corrected && c.byte < 2048)
            want[c.byte] ^= static_cast<uint8_t>((1u << c.flips) - 1);
        EXPECT_EQ(page, want);
    }
}

TEST_F(NandModelTest, AnErasedPageChecksCleanAndEccOffComputesNothing) {
    use(kD3EC);
    configure(kD3EC.ndcr | SPARE_EN | ECC_EN);
    Result r = read_large(0x20000 * 2, 2048 + 40);
    EXPECT_EQ(r.status & (SBERR | DBERR), 0u);
    EXPECT_EQ(r.data, std::vector<uint8_t>(2088, 0xFF));
    // ECC off: the spare bytes are the host's alone.
    configure(kD3EC.ndcr | SPARE_EN);
    std::vector<uint8_t> data = pattern(2048, 4);
    data.resize(2112, 0xFF);
    ASSERT_EQ(program_large(0x20000 * 2, data) & DONE, CS0_CMDD);
    EXPECT_EQ(cells(0, 2 * 64, 2048, 64), std::vector<uint8_t>(64, 0xFF));
    // Read with ECC on, the missing code makes the page uncorrectable.
    configure(kD3EC.ndcr | SPARE_EN | ECC_EN);
    EXPECT_EQ(read_large(0x20000 * 2, 2088).status & DBERR, DBERR);
    // With spare transfer off, ECC still goes to the spare area.
    configure(kD3EC.ndcr | ECC_EN);
    ASSERT_EQ(program_large(0x20000 * 4, pattern(2048, 5)) & DONE, CS0_CMDD);
    std::vector<uint8_t> spare = cells(0, 4 * 64, 2048, 64);
    EXPECT_EQ(std::vector<uint8_t>(spare.begin(), spare.begin() + 40),
              std::vector<uint8_t>(40, 0xFF));
    EXPECT_NE(std::vector<uint8_t>(spare.begin() + 40, spare.end()),
              std::vector<uint8_t>(24, 0xFF));
    Result back = read_large(0x20000 * 4, 2048);
    EXPECT_EQ(back.status & (SBERR | DBERR), 0u);
    EXPECT_EQ(back.data, pattern(2048, 5));
}

// ---------------------------------------------------------------------------
// Bus width, chip selects
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, APairMovesAByteOfEachDeviceAndEightBitModeReachesTheLowOne) {
    for (const Part* p : {&k75EC, &k76EC}) {
        SCOPED_TRACE(testing::Message() << std::hex << p->id);
        use(*p);
        // Block 1 in 16-bit form: controller offset 0x8000 is device offset 0x4000.
        std::vector<uint8_t> data = pattern(1024 + 32, 11);
        configure(p->ndcr | SPARE_EN);
        ASSERT_EQ(program(p->program, small_ndcb1(0x4000), 0, data) & DONE, CS0_CMDD);
        std::vector<uint8_t> low = cells(0, 32, 0, 528), high = cells(1, 32, 0, 528);
        for (uint32_t i = 0; i < 528; ++i) {
            ASSERT_EQ(low[i], data[2 * i]) << i;
            ASSERT_EQ(high[i], data[2 * i + 1]) << i;
        }
        EXPECT_EQ(read(p->read, small_ndcb1(0x4000), 0, 1056).data, data);
        // 8-bit: the low-lane device alone, a 512 + 16 byte page.
        configure((p->ndcr & ~DWIDTH_C) | SPARE_EN);
        EXPECT_EQ(read(p->read, small_ndcb1(0x4000), 0, 528).data, low);
        std::vector<uint8_t> boot = pattern(528, 99);
        ASSERT_EQ(program(p->program, small_ndcb1(0x200), 0, boot) & DONE, CS0_CMDD);
        EXPECT_EQ(cells(0, 1, 0, 528), boot);
        EXPECT_EQ(cells(1, 1, 0, 528), std::vector<uint8_t>(528, 0xFF));
        // Erase in 16-bit form takes the block of both devices.
        configure(p->ndcr);
        ASSERT_EQ(erase(p->erase, 0x4000 >> 9) & DONE, CS0_CMDD);
        EXPECT_EQ(cells(0, 32, 0, 528), std::vector<uint8_t>(528, 0xFF));
        EXPECT_EQ(cells(1, 32, 0, 528), std::vector<uint8_t>(528, 0xFF));
        EXPECT_EQ(cells(0, 1, 0, 528), boot);
    }
}

TEST_F(NandModelTest, ChipSelectOneReachesTheSecondDevice) {
    use(kDCAD);
    configure(kDCAD.ndcr | SPARE_EN);
    std::vector<uint8_t> data = pattern(2112, 21);
    EXPECT_EQ(program_large(0, data, 1) & DONE, CS1_CMDD);
    EXPECT_EQ(cells(1, 0, 0, 2112), data);
    EXPECT_EQ(cells(0, 63, 0, 2112)[0], 0x4E);  // chip select 0 holds the relocation table
    EXPECT_EQ(read_large(0, 2112, 1).data, data);
    std::vector<uint8_t> table = read_large(0x1F800, 2112, 0).data;
    EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + 4),
              (std::vector<uint8_t>{0x4E, 0x52, 0xFF, 0xFF}));
    EXPECT_EQ(erase_large(0, 1) & DONE, CS1_CMDD);
    EXPECT_EQ(cells(1, 0, 0, 2112), std::vector<uint8_t>(2112, 0xFF));
    // The last page of chip select 0 is its own.
    EXPECT_EQ(program_large(0x1FFFF800, data, 0) & DONE, CS0_CMDD);
    EXPECT_EQ(cells(0, 4096 * 64 - 1, 0, 2112), data);

    // Chip select 1 of a single device: nothing answers.
    use(kD3EC);
    Result r = read_large(0, 2048, 1);
    EXPECT_EQ(r.data, std::vector<uint8_t>(2048, 0xFF));
    EXPECT_NE(log("trace.log").find("chip select 1, which has no device"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// Virtual ns from now until NDSR shows a bit of `mask` (polled back to back).
uint64_t time_until(uint32_t mask) {
    uint64_t t0 = sim::os::vclock_now_ns();
    EXPECT_NE(wait(mask), 0u);
    return sim::os::vclock_now_ns() - t0;
}

TEST_F(NandModelTest, ReadProgramAndEraseTakeTheirCyclesAndTheDevicesTimes) {
    use(kD3EC);  // 104 MHz; tCS 3, tWP + tWH 4, tRP + tRH 5, tR 2093, tWHR 7, tCH 1 clocks
    auto ns = [](uint64_t cycles) { return (cycles * 1000 + 52) / 104; };
    // Read: command, five address cycles and confirm; the programmed tR
    // (20125 ns, above the device's 20 us and its tWB/tRR); 2048 read cycles.
    ASSERT_TRUE(issue(kD3EC.read, large_ndcb1(0x40000), 0));
    uint64_t read = time_until(RDDREQ);
    EXPECT_NEAR(double(read), double(ns(3 + 4 * 7) + ns(2093) + ns(5 * 2048)), 250.0);
    for (int i = 0; i < 512; ++i) reg(NDDB);
    ASSERT_NE(wait(DONE), 0u);
    // Program: WRDREQ after the command and address cycles; after the last
    // word the 2048 write cycles and the confirm, tPROG 200 us, the status read.
    ASSERT_TRUE(issue(kD3EC.program, large_ndcb1(0x40000), 0));
    EXPECT_NEAR(double(time_until(WRDREQ)), double(ns(3 + 4 * 6)), 250.0);
    for (int i = 0; i < 512; ++i) reg(NDDB, 0);
    uint64_t program = time_until(DONE);
    EXPECT_NEAR(double(program), double(ns(4 * 2049) + 100 + 200000 + ns(4 + 7 + 5 + 1)), 250.0);
    // Erase: command, three row cycles, confirm; tBERS 1.5 ms; the status read.
    ASSERT_TRUE(issue(kD3EC.erase, 0x40000 >> 11, 0));
    uint64_t erase = time_until(DONE);
    EXPECT_NEAR(double(erase), double(ns(3 + 4 * 5) + 100 + 1500000 + ns(17)), 250.0);
    // Slower timings take longer: every read cycle twice as long.
    reg(NDTR0CS0, 0x0002090A + (3 << 3) + 2);  // tRH 4+1, tRP 4+1 clocks
    ASSERT_TRUE(issue(kD3EC.read, large_ndcb1(0x40000), 0));
    EXPECT_NEAR(double(time_until(RDDREQ)), double(ns(3 + 4 * 7) + ns(2093) + ns(10 * 2048)),
                250.0);
}

TEST_F(NandModelTest, BackToBackStatusPollsSkipToTheNextEvent) {
    use(kD3EC);
    uint64_t t0 = sim::os::vclock_now_ns();
    int polls = 0;
    ASSERT_TRUE(issue(kD3EC.erase, 0x60000 >> 11, 0));
    while (!(reg(NDSR) & DONE)) ++polls;
    EXPECT_LE(polls, 20);  // not 15000 reads of 100 ns
    EXPECT_GE(sim::os::vclock_now_ns() - t0, 1500000u);
    EXPECT_LT(sim::os::vclock_now_ns() - t0, 1503000u);
    // Polls with time between them see the device finish when it does.
    ASSERT_TRUE(issue(kD3EC.erase, 0x60000 >> 11, 0));
    t0 = sim::os::vclock_now_ns();
    polls = 0;
    while (!(reg(NDSR) & DONE)) {
        ++polls;
        sim::os::vclock_advance_ns(20000);
    }
    EXPECT_NEAR(double(polls), 1500000.0 / 20100, 2.0);
}

// ---------------------------------------------------------------------------
// Faults, wear, partial programs
// ---------------------------------------------------------------------------

toml::table fault(const char* kind, const char* at, int64_t offset,
                  std::vector<std::pair<const char*, int64_t>> more = {}) {
    toml::table f;
    f.insert_or_assign("kind", kind);
    f.insert_or_assign(at, offset);
    for (auto& [k, v] : more) f.insert_or_assign(k, v);
    return f;
}

TEST_F(NandModelTest, ProfileFaultsFailTheirOperationsWithTheBadBlockBit) {
    struct Step {
        char op;  // 'e' erase, 'p' program
        bool fails;
    };
    struct Case {
        const char* what;
        toml::table fault;
        std::vector<Step> steps;  // on block 7
    };
    const uint32_t block = 0x20000 * 7;
    const Case cases[] = {
        {"erase fails",
         fault("erase-fails", "block", block + 0x1234),
         {{'e', true}, {'p', false}, {'e', true}}},
        {"erase fails from the third cycle",
         fault("erase-fails", "block", block, {{"cycle", 3}}),
         {{'e', false}, {'e', false}, {'p', false}, {'e', true}, {'e', true}}},
        {"program fails", fault("program-fails", "block", block), {{'p', true}, {'e', false}}},
        {"program fails from the second cycle",
         fault("program-fails", "block", block, {{"cycle", 2}}),
         {{'p', false}, {'e', false}, {'p', true}}},
        {"wears out after two erases",
         fault("wears-out", "block", block, {{"endurance", 2}}),
         {{'e', false}, {'p', false}, {'e', false}, {'p', true}, {'e', true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(kD3EC, [&](toml::table& t) { t.insert_or_assign("fault", toml::array{c.fault}); });
        int n = 0;
        for (const Step& st : c.steps) {
            SCOPED_TRACE(n++);
            std::vector<uint8_t> data(2048, static_cast<uint8_t>(0xF0 - n));
            uint32_t s = st.op == 'e' ? erase_large(block) : program_large(block + 0x800, data);
            EXPECT_EQ(s & DONE, st.fails ? CS0_BBD : CS0_CMDD);
            // A failed operation leaves the cells as they were.
            if (st.op == 'p' && st.fails) {
                EXPECT_NE(cells(0, 7 * 64 + 1, 0, 1)[0], data[0]);
            }
            // The next block is never affected.
            EXPECT_EQ(erase_large(block + 0x20000) & DONE, CS0_CMDD);
        }
    }
    // The device's endurance wears every block out.
    use(kD3EC, [](toml::table& t) { t.insert_or_assign("endurance", 1); });
    EXPECT_EQ(erase_large(block) & DONE, CS0_CMDD);
    EXPECT_EQ(erase_large(block) & DONE, CS0_BBD);
    EXPECT_EQ(program_large(0x20000 * 8, std::vector<uint8_t>(2048, 0)) & DONE, CS0_CMDD);
}

TEST_F(NandModelTest, OneLaneOfAPairCanFailAlone) {
    use(k75EC, [](toml::table& t) {
        toml::table f = fault("program-fails", "block", 0x8000 * 3);
        f.insert_or_assign("lane", "high");
        t.insert_or_assign("fault", toml::array{f});
    });
    std::vector<uint8_t> data(1024, 0x00);
    EXPECT_EQ(program(k75EC.program, small_ndcb1(0x8000 * 3 / 2), 0, data) & DONE, CS0_BBD);
    EXPECT_EQ(cells(0, 3 * 32, 0, 1)[0], 0x00);  // the low lane programmed
    EXPECT_EQ(cells(1, 3 * 32, 0, 1)[0], 0xFF);  // the high lane did not
}

TEST_F(NandModelTest, ADeviceThatNeverBecomesReadyNeverSetsRdyUntilResetAndPowerOn) {
    use(kD3EC, [](toml::table& t) {
        t.insert_or_assign("fault", toml::array{fault("never-ready", "block", 0x20000 * 5)});
    });
    ASSERT_TRUE(issue(kD3EC.erase, (0x20000 * 5) >> 11, 0));
    uint64_t t0 = sim::os::vclock_now_ns();
    EXPECT_EQ(wait(RDY | DONE, 20000), 0u);
    // No event to skip to: the polls cost their bus time only.
    EXPECT_LT(sim::os::vclock_now_ns() - t0, 20000u * 100 + 1000);
    // The controller waits for the device; clearing ND_RUN drops the command
    // and a reset ends the stuck operation.
    reg(NDCR, kD3EC.ndcr);
    ASSERT_TRUE(issue(0x00A000FF));
    EXPECT_EQ(wait(DONE) & DONE, CS0_CMDD);
    EXPECT_EQ(erase_large(0x20000 * 6) & DONE, CS0_CMDD);

    // Without a block: nothing the device starts ever ends; read ID still answers.
    use(kD3EC, [](toml::table& t) {
        toml::table f;
        f.insert_or_assign("kind", "never-ready");
        t.insert_or_assign("fault", toml::array{f});
    });
    ASSERT_TRUE(issue(0x00610090));
    ASSERT_NE(wait(RDDREQ), 0u);
    EXPECT_EQ(reg(NDDB), 0x9551D3ECu);
    reg(NDDB);
    EXPECT_EQ(wait(DONE) & DONE, CS0_CMDD);
    ASSERT_TRUE(issue(kD3EC.read, large_ndcb1(0x40000), 0));
    EXPECT_EQ(wait(RDDREQ | RDY, 20000), 0u);
    reg(NDCR, kD3EC.ndcr);
    ASSERT_TRUE(issue(0x00A000FF));
    EXPECT_EQ(wait(RDY | DONE, 20000), 0u);
}

TEST_F(NandModelTest, APageProgrammedMoreOftenThanItsNopIsReported) {
    use(kD3EC);  // four partial programs of data and of spare
    configure(kD3EC.ndcr | SPARE_EN);
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> data(2112, 0xFF);
        data[100 * i] = 0x7F;  // a bit of the data area each time
        if (i < 2) data[2048 + i] = 0;
        program_large(0x20000 * 4 + 0x800 * 9, data);
    }
    program_large(0x20000 * 4 + 0x800 * 10, std::vector<uint8_t>(2112, 0xFF));  // programs nothing
    std::string trace = log("trace.log");
    const std::string line =
        "nand: page 265 of die 0 (K9K8G08U0A) programmed 5 times in its data area since its "
        "block was erased: the datasheet allows 4 (NOP)";
    EXPECT_NE(trace.find(line), std::string::npos) << trace;
    EXPECT_EQ(trace.find("spare area"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("page 266"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(line, trace.find(line) + 1), std::string::npos) << "reported once";
    // Erasing the block starts the count again.
    erase_large(0x20000 * 4);
    for (int i = 0; i < 4; ++i)
        program_large(0x20000 * 4 + 0x800 * 9, std::vector<uint8_t>(2112, 0));
    EXPECT_EQ(log("trace.log"), trace);

    // The small-page parts allow one program of the data area and two of the spare.
    use(k75EC);
    configure((k75EC.ndcr & ~DWIDTH_C) | SPARE_EN);
    std::vector<uint8_t> spare_only(528, 0xFF);
    spare_only[520] = 0;
    program(k75EC.program, small_ndcb1(0x400), 0, spare_only);
    program(k75EC.program, small_ndcb1(0x400), 0, spare_only);
    EXPECT_EQ(log("trace.log").find("(K9F5608U0D)"), std::string::npos);
    program(k75EC.program, small_ndcb1(0x400), 0, spare_only);
    std::vector<uint8_t> both(528, 0);
    program(k75EC.program, small_ndcb1(0x400), 0, both);
    program(k75EC.program, small_ndcb1(0x400), 0, both);
    trace = log("trace.log");
    EXPECT_NE(trace.find("page 2 of die 0 (K9F5608U0D) programmed 3 times in its spare area"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("page 2 of die 0 (K9F5608U0D) programmed 2 times in its data area"),
              std::string::npos)
        << trace;
}

// ---------------------------------------------------------------------------
// Power cuts, power-on, other processes
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, APowerCutLeavesAPagePartlyProgrammedAndABlockPartlyErased) {
    use(kD3EC);
    configure(kD3EC.ndcr | SPARE_EN);
    std::vector<uint8_t> zeros(2112, 0);
    for (uint32_t p = 0; p < 64; ++p)
        ASSERT_EQ(program_large(0x20000 * 3 + 0x800 * p, zeros) & DONE, CS0_CMDD);
    // An erase of block 3, the power cut half way.
    ASSERT_TRUE(issue(kD3EC.erase, (0x20000 * 3) >> 11, 0));
    uint64_t cut_at = sim::devices::Hardware::get().accesses() + 2;
    mod().update_profile([&](sim::Profile& p) { p.set("power-cut-at", std::to_string(cut_at)); });
    next_process();
    sim::os::vclock_advance_ns(750000);
    reg(NDCR);
    EXPECT_THROW(reg(NDSR), sim::os::ProcessEnded);
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "0"); });
    power_on();
    size_t erased = 0, programmed = 0, partly = 0;
    for (uint32_t p = 0; p < 64; ++p)
        for (uint8_t b : cells(0, 3 * 64 + p, 0, 2112)) {
            if (b == 0xFF)
                ++erased;
            else if (b == 0)
                ++programmed;
            else
                ++partly;
        }
    EXPECT_GT(erased, 10000u);
    EXPECT_GT(partly, 10000u);
    EXPECT_LT(programmed, 10000u);

    // A program of an erased page, the power cut half way through tPROG.
    configure(kD3EC.ndcr | SPARE_EN);
    ASSERT_EQ(erase_large(0x20000 * 3) & DONE, CS0_CMDD);
    ASSERT_TRUE(issue(kD3EC.program, large_ndcb1(0x20000 * 3), 0));
    ASSERT_NE(wait(WRDREQ), 0u);
    for (int i = 0; i < 528; ++i) reg(NDDB, 0);
    cut_at = sim::devices::Hardware::get().accesses() + 2;
    mod().update_profile([&](sim::Profile& p) { p.set("power-cut-at", std::to_string(cut_at)); });
    next_process();
    sim::os::vclock_advance_ns(180000);
    reg(NDCR);
    EXPECT_THROW(reg(NDSR), sim::os::ProcessEnded);
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "0"); });
    power_on();
    std::vector<uint8_t> page = cells(0, 3 * 64, 0, 2112);
    size_t done = std::count(page.begin(), page.end(), 0);
    size_t untouched = std::count(page.begin(), page.end(), 0xFF);
    EXPECT_GT(done, 200u);
    EXPECT_GT(untouched, 200u);
    EXPECT_GE(done + untouched, 2111u);  // one byte at the cut point partly
    EXPECT_EQ(page[0], 0u);              // programmed in order
    EXPECT_EQ(page[2111], 0xFFu);
}

TEST_F(NandModelTest, ContentsOutliveTheProcessAndPowerOnButTheRegistersReset) {
    use(kD3EC);
    configure(kD3EC.ndcr | SPARE_EN);
    ASSERT_EQ(program_large(0x20000 * 2, pattern(2112, 8)) & DONE, CS0_CMDD);
    next_process();  // another process sees the controller as it is
    EXPECT_EQ(reg(NDCR), kD3EC.ndcr | SPARE_EN | ND_RUN);
    EXPECT_EQ(read_large(0x20000 * 2, 2112).data, pattern(2112, 8));
    power_on();
    EXPECT_EQ(reg(NDCR), 0u);
    EXPECT_EQ(reg(NDTR0CS0), 0u);
    EXPECT_EQ(reg(NDSR), 0u);
    for (uint32_t unused : {0x18u, 0x1Cu, 0x20u}) EXPECT_EQ(reg(unused), 0u);
    configure(kD3EC.ndcr | SPARE_EN);
    EXPECT_EQ(read_large(0x20000 * 2, 2112).data, pattern(2112, 8));
}

// ---------------------------------------------------------------------------
// What the model reports
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, TimingsBelowTheDatasheetAndUsesNotModelledAreReportedOnce) {
    use(kD3EC);
    reg(NDTR0CS0, 0);           // every field one clock: 9.6 ns
    reg(NDTR1CS0, 0x08000061);  // tR 2049 clocks: 19.7 us
    for (int i = 0; i < 2; ++i) {
        Result r = read_large(0x40000, 2048);
        EXPECT_EQ(r.data.size(), 2048u);  // the model still delivers
    }
    reg(NDCR, kD3EC.ndcr | DMA_EN);
    read_large(0x40000, 2048);
    reg(NDDB);
    std::string t = log("trace.log");
    for (const char* line : {
             "pxa3xx-dfc: NDTR0CS0 0x00000000 gives tCS 9.6 ns at 104 MHz, below the "
             "K9K8G08U0A's minimum of 20 ns",
             "pxa3xx-dfc: NDTR0CS0 0x00000000 gives tWP 9.6 ns at 104 MHz, below the "
             "K9K8G08U0A's minimum of 12 ns",
             "pxa3xx-dfc: NDTR0CS0 0x00000000 gives tRP 9.6 ns at 104 MHz",
             "pxa3xx-dfc: NDTR1CS0 0x08000061 gives tR 19701.9 ns at 104 MHz, below the "
             "K9K8G08U0A's minimum of 20120 ns",
             "ends before the device is ready: the model waits for the device",
             "pxa3xx-dfc: NDCR 0x318DDFFF: DMA_EN (DMA is not modelled)",
             "pxa3xx-dfc: NDDB read outside a transfer (reads 0)",
         }) {
        size_t at = t.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << t;
        if (at != std::string::npos) {
            EXPECT_EQ(t.find(line, at + 1), std::string::npos) << "twice: " << line;
        }
    }
    // A tCH of 9.6 ns is within the part's 5 ns.
    EXPECT_EQ(t.find("tCH"), std::string::npos);
    // A driver's timings for the part give no report.
    use(kD3EC);
    read_large(0x40000, 2048);
    program_large(0x40000, std::vector<uint8_t>(2048, 0));
    erase_large(0x40000);
    EXPECT_EQ(log("trace.log"), "");
}

TEST_F(NandModelTest, ADriverWritingEverNewValuesGetsABoundedTrace) {
    use(kD3EC);
    // Erases whose NDCB2 sets page-count bits, each with another value, and
    // as many control words with DMA_EN: each value is a report of its own
    // until its kind has had 16, then one line says no more are shown.
    for (uint32_t i = 0; i < 100; ++i) {
        reg(NDCR, kD3EC.ndcr | DMA_EN | (i << 16 & 0x00070000));
        erase(part_.erase, 0x40000 >> 11);
        issue(part_.erase, 0x40000 >> 11, 0x100 * (i + 1));
        wait(RDY);
        wait(DONE);
    }
    std::string t = log("trace.log");
    auto count = [&t](const std::string& what) {
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(": page counts and bits above 7..0 are not modelled"), 16u) << t;
    EXPECT_EQ(count("further reports of this kind (ndcb2) are not shown"), 1u) << t;
    EXPECT_LE(count("DMA_EN (DMA is not modelled)"), 16u) << t;
    EXPECT_LT(std::count(t.begin(), t.end(), '\n'), 60) << t;
}

TEST_F(NandModelTest, AControllerSetUpForAnotherPartAddressesOtherCells) {
    use(kD3EC);
    configure(kD3EC.ndcr | SPARE_EN);
    // Four address cycles (the 0xF1EC's) to a part that takes five: the
    // high row byte is missing and reads as 0.
    const uint32_t off = 0x8000000 + 0x800 * 3;  // row 0x10003
    std::vector<uint8_t> data = pattern(2112, 31);
    ASSERT_EQ(program(kF1EC.program, large_ndcb1(off), 0, data) & DONE, CS0_CMDD);
    EXPECT_EQ(cells(0, 3, 0, 2112), data);
    EXPECT_EQ(cells(0, 0x10003, 0, 2112), std::vector<uint8_t>(2112, 0xFF));
    EXPECT_NE(log("trace.log").find("ADDR_CYC 4, but the K9K8G08U0A takes 5 address cycles"),
              std::string::npos);
    // 512-byte pages on a 2048-byte part: the first 512 bytes are the page,
    // the next 16 the "spare".
    configure((kD3EC.ndcr & ~(1u << 24)) | SPARE_EN);
    Result r = read_large(0x800 * 3, 528);
    EXPECT_EQ(r.data, std::vector<uint8_t>(data.begin(), data.begin() + 528));
    EXPECT_NE(log("trace.log").find("PAGE_SZ 512 on the K9K8G08U0A with 2048-byte pages"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// The module as it is made
// ---------------------------------------------------------------------------

TEST_F(NandModelTest, ANewModuleHoldsTheRelocationTableAndItsBadBlocksMarked) {
    struct Case {
        const Part* part;
        std::vector<int64_t> bad;
        uint32_t table_die, table_page;
        std::vector<uint16_t> pairs;  // from, to, ...
    };
    const Case cases[] = {
        {&kD3EC, {}, 0, 63, {}},
        {&kD3EC, {5, 8191, 300}, 0, 63, {0, 8191, 5, 8190, 300, 8189}},
        {&kF1EC, {1023, 1022, 7}, 0, 63, {0, 1023, 0, 1022, 7, 1021}},
        {&kDCAD, {4097, 8100}, 0, 63, {0, 8100, 4097, 8191}},
        {&k75EC, {2, 2047}, 0, 31, {0, 2047, 2, 2046}},
        {&k76EC, {}, 0, 31, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.part->id << " with " << c.bad.size() << " bad blocks");
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu("pxa310");
        desc.flash_kind = "nand";
        desc.flash_id = c.part->id;
        for (int64_t b : c.bad) desc.bad_blocks.push_back(static_cast<uint32_t>(b));
        recreate(desc);
        cfg_.reset();
        std::vector<uint8_t> table =
            cells(c.table_die, c.table_page, 0, 4 + 2 * c.pairs.size() + 4);
        EXPECT_EQ(table[0], 0x4E);
        EXPECT_EQ(table[1], 0x52);
        EXPECT_EQ(table[2] & table[3], 0xFF);
        for (size_t k = 0; k < c.pairs.size(); ++k)
            EXPECT_EQ(table[4 + 2 * k] | table[5 + 2 * k] << 8, c.pairs[k]) << "half-pair " << k;
        EXPECT_EQ(table[4 + 2 * c.pairs.size()] & table[5 + 2 * c.pairs.size()], 0xFF)
            << "end of the list";
        // The marker byte of the first two pages of each bad block, on every
        // device of the block; every other block reads erased there.
        const auto& k = cfg();
        uint32_t marker = k.part.page_bytes + k.part.bad_marker;
        for (int64_t b : c.bad) {
            uint32_t die_block;
            uint32_t dies = k.block_dies(static_cast<uint32_t>(b), die_block);
            for (uint32_t d = 0; d < k.dies(); ++d)
                for (uint32_t p = 0; p < 3; ++p)
                    EXPECT_EQ(cells(d, die_block * k.part.pages_per_block + p, marker, 1)[0],
                              (dies >> d & 1) && p < 2 ? 0x00 : 0xFF)
                        << "block " << b << " die " << d << " page " << p;
        }
        EXPECT_EQ(cells(0, 3 * k.part.pages_per_block, marker, 1)[0], 0xFF);
    }
}

TEST_F(NandModelTest, BadDeviceTablesNameTheParameter) {
    struct Case {
        const char* what;
        std::function<void(toml::table&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"unknown part", [](toml::table& t) { t.insert_or_assign("device-id", 0x1234); },
         "parameter 'device-id' 0x1234 is not a NAND part of the modules"},
        {"unknown key", [](toml::table& t) { t.insert_or_assign("pages", 3); },
         "parameter 'pages' is not a parameter of pxa3xx-dfc"},
        {"elsewhere", [](toml::table& t) { t.insert_or_assign("base", 0x43000000); },
         "parameter 'base' must be 0x43100000"},
        {"block 0 bad", [](toml::table& t) { t.insert_or_assign("bad-blocks", toml::array{0}); },
         "cannot hold block 0"},
        {"bad block out of range",
         [](toml::table& t) { t.insert_or_assign("bad-blocks", toml::array{8192}); },
         "block numbers below 8192"},
        {"too many bad blocks",
         [](toml::table& t) {
             toml::array a;
             for (int b = 1; b <= 200; ++b) a.push_back(b);
             t.insert_or_assign("bad-blocks", a);
         },
         "200 bad blocks below the spare blocks (8029 on) are more than the 163 good ones of "
         "the 163 spares can replace"},
        {"fault without kind",
         [](toml::table& t) { t.insert_or_assign("fault", toml::array{toml::table{}}); },
         "(fault 1) needs 'kind'"},
        {"fault of an unknown kind",
         [](toml::table& t) {
             t.insert_or_assign("fault", toml::array{fault("melts", "block", 0)});
         },
         "kind \"melts\" is not one of"},
        {"fault outside the flash",
         [](toml::table& t) {
             t.insert_or_assign("fault", toml::array{fault("erase-fails", "block", 0x40000000)});
         },
         "block must be a physical controller offset below 0x40000000"},
        {"key the kind does not take",
         [](toml::table& t) {
             t.insert_or_assign("fault",
                                toml::array{fault("erase-fails", "block", 0, {{"flips", 2}})});
         },
         "has a key 'flips' that erase-fails does not take: it takes block, lane, cycle"},
        {"lane on a single device",
         [](toml::table& t) {
             toml::table f = fault("erase-fails", "block", 0);
             f.insert_or_assign("lane", "low");
             t.insert_or_assign("fault", toml::array{f});
         },
         "lane is for the pairs"},
        {"wears-out without endurance",
         [](toml::table& t) {
             t.insert_or_assign("fault", toml::array{fault("wears-out", "block", 0)});
         },
         "wears-out needs 'endurance'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile p =
            sim::Profile::defaults(sim::ModuleSpec{sim::parse_cpu("pxa320"), "nand", 0xD3EC});
        for (auto& d : *p.table()["device"].as_array())
            if (d.as_table()->get("model")->value<std::string>() == "pxa3xx-dfc")
                c.change(*d.as_table());
        try {
            sim::devices::Hardware::build_devices(p);
            ADD_FAILURE() << "accepted";
        } catch (const sim::devices::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
