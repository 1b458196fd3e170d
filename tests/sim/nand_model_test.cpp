// The PXA3xx data flash controller and its NAND devices, driven over the bus
// as a controller driver drives them: NDCR, the timing registers, command
// words through NDCB0, data through NDDB, status bits in NDSR; the cells'
// physics, ECC, the pair's byte lanes, chip select 1, virtual time, the
// profile's faults and power cuts.
#include "devices/nand_chip.h"

#include <sys/stat.h>

#include <fstream>

#include "core/vclock.h"
#include "devices/bus.h"
#include "devices/hardware.h"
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
const Part kD3EC = {0xD3EC, 0x018DDFFF, 0x0002090A, 0x082C0061, 0x000D3000, 0x022D1080,
                     0x024BD060};
const Part kF1EC = {0xF1EC, 0x010DDFFF, 0x0003090B, 0x0F4E0091, 0x000C3000, 0x022C1080,
                     0x024AD060};
const Part kDCAD = {0xDCAD, 0x010CDFFF, 0x0002090A, 0x0A340061, 0x000D3000, 0x022D1080,
                     0x024BD060};
const Part k75EC = {0x75EC, 0x080A1FFF, 0x00080B0B, 0x06240061, 0x00030000, 0x022B1080,
                     0x024AD060};
const Part k76EC = {0x76EC, 0x080C1FFF, 0x00080B0B, 0x06240061, 0x00040000, 0x022C1080,
                     0x024BD060};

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
[[maybe_unused]] uint32_t small_ndcb1_(uint32_t off) { return small_ndcb1(off); }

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
    uint64_t disk_bytes() {
        struct stat st {};
        ::stat((dir / "nand.img").c_str(), &st);
        return uint64_t(st.st_blocks) * 512;
    }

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
        {&k75EC, 2, 0x000075EC, 0}, {&k75EC, 4, 0xBDA575EC, 0},
        {&k76EC, 4, 0x3F5A76EC, 0}, {&kD3EC, 5, 0x9551D3EC, 0x58},
        {&kD3EC, 2, 0x0000D3EC, 0}, {&kF1EC, 5, 0x9500F1EC, 0x40},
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

}  // namespace
