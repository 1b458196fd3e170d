// The NOR chip pair at physical 0, driven over the bus as the flash driver
// drives it: command words, status bits, identifier and query modes, locks,
// busy time on the virtual clock, the profile's faults and power cuts.
#include <filesystem>
#include <fstream>

#include "core/runtime.h"
#include "core/vclock.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "devices/nor_pair.h"
#include "support/module_fixture.h"

namespace {

using sim::devices::bus_read32;
using sim::devices::bus_write32;

// Command words with the same byte for both chips.
constexpr uint32_t READ_ARRAY = 0x00FF00FF;
constexpr uint32_t READ_ID = 0x00900090;
constexpr uint32_t READ_QUERY = 0x00980098;
constexpr uint32_t READ_STATUS = 0x00700070;
constexpr uint32_t CLEAR_STATUS = 0x00500050;
constexpr uint32_t ERASE = 0x00200020;
constexpr uint32_t CONFIRM = 0x00D000D0;
constexpr uint32_t PROGRAM = 0x00400040;
constexpr uint32_t WRITE_TO_BUFFER = 0x00E800E8;
constexpr uint32_t LOCK_SETUP = 0x00600060;
constexpr uint32_t LOCK = 0x00010001;

// Status words of both chips.
constexpr uint32_t READY = 0x00800080;
constexpr uint32_t SEQUENCE_ERROR = 0x00B000B0;  // ready, bits 5 and 4

uint32_t both(uint32_t half) { return half | half << 16; }

class NorModelTest : public tessaro_test::ModuleTest {
protected:
    // A module with the pair of `id`, its device table changed by `extra`.
    void use(uint32_t id, const std::function<void(toml::table&)>& extra = {}) {
        sim::ModuleSpec desc;
        desc.flash_id = id;
        recreate(desc);
        if (extra)
            mod().update_profile([&](sim::Profile& p) {
                auto* dev = p.table()["device"].as_array();
                for (auto& d : *dev)
                    if (d.as_table()->get("model")->value<std::string>() == "nor-pair")
                        extra(*d.as_table());
            });
        next_process();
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
    const sim::devices::NorConfig& nor() {
        if (!cfg_) cfg_ = sim::devices::nor_config_of(mod().profile());
        return *cfg_;
    }

    // Polls the status until both chips are ready (bounded), like the driver.
    uint32_t wait(uint32_t at) {
        uint32_t s = 0;
        for (int i = 0; i < 100000; ++i) {
            s = bus_read32(at);
            if ((s & READY) == READY) break;
        }
        return s;
    }
    uint32_t erase(uint32_t at) {
        bus_write32(at, ERASE);
        bus_write32(at, CONFIRM);
        uint32_t s = wait(at);
        bus_write32(at, READ_ARRAY);
        return s;
    }
    uint32_t program(uint32_t at, uint32_t value) {
        bus_write32(at, PROGRAM);
        bus_write32(at, value);
        uint32_t s = wait(at);
        bus_write32(at, READ_ARRAY);
        return s;
    }
    uint32_t buffer_program(uint32_t at, const std::vector<uint32_t>& words) {
        bus_write32(at, WRITE_TO_BUFFER);
        wait(at);
        uint32_t n = static_cast<uint32_t>(words.size()) - 1;
        bus_write32(at, n | n << 16);
        for (size_t i = 0; i < words.size(); ++i) bus_write32(at + 4 * uint32_t(i), words[i]);
        bus_write32(at, CONFIRM);
        uint32_t s = wait(at);
        bus_write32(at, READ_ARRAY);
        return s;
    }
    uint32_t lock_status(uint32_t block) {
        bus_write32(block, READ_ID);
        uint32_t s = bus_read32(block + 8);
        bus_write32(block, READ_ARRAY);
        return s;
    }
    void lock_command(uint32_t block, uint32_t second) {
        bus_write32(block, LOCK_SETUP);
        bus_write32(block, second);
        bus_write32(block, READ_ARRAY);
    }
    // Bus words straight from the image file.
    uint32_t image_word(uint32_t offset) { return tessaro_test::flash_word(dir, offset); }
    void fill_image(uint32_t offset, uint32_t bytes, uint32_t word) {
        std::fstream out(dir / "flash.img", std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(offset);
        for (uint32_t i = 0; i < bytes; i += 4) out.write(reinterpret_cast<const char*>(&word), 4);
    }

    std::unique_ptr<sim::devices::NorConfig> cfg_;
};

// ---------------------------------------------------------------------------
// Identification and query
// ---------------------------------------------------------------------------

TEST_F(NorModelTest, EachFamilyIdentifiesItselfAndDescribesItsGeometry) {
    struct Case {
        uint32_t id;
        uint32_t size_exponent;  // query word 0x27: bus byte 0x9C
        uint32_t buffer_exponent;
        uint32_t regions;
        uint32_t pair_size;
    };
    const Case cases[] = {
        {0x0017, 0x17, 5, 1, 0x1000000}, {0x0018, 0x18, 5, 1, 0x2000000},
        {0x0019, 0x19, 5, 1, 0x4000000}, {0x8801, 0x17, 6, 1, 0x1000000},
        {0x8803, 0x19, 6, 1, 0x4000000}, {0x881A, 0x17, 6, 2, 0x1000000},
        {0x891C, 0x19, 6, 2, 0x4000000}, {0x8922, 0x19, 6, 2, 0x4000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
        use(c.id);
        EXPECT_EQ(std::filesystem::file_size(dir / "flash.img"), c.pair_size);
        bus_write32(0, READ_ID);
        EXPECT_EQ(bus_read32(0), 0x00890089u);
        EXPECT_EQ(bus_read32(4), both(c.id));
        bus_write32(0, READ_QUERY);
        EXPECT_EQ(bus_read32(0x40), both('Q'));
        EXPECT_EQ(bus_read32(0x44), both('R'));
        EXPECT_EQ(bus_read32(0x48), both('Y'));
        EXPECT_EQ(bus_read32(0x9C), both(c.size_exponent));
        EXPECT_EQ(bus_read32(0xA8), both(c.buffer_exponent));
        EXPECT_EQ(bus_read32(0xB0), both(c.regions));
        // Last region: the 128 KB blocks (0x200 x 256 bytes) filling the chip.
        uint32_t r = 0xB4 + 16 * (c.regions - 1);
        uint32_t main_blocks = (1u << c.size_exponent) / 0x20000 - (c.regions == 2 ? 1 : 0);
        EXPECT_EQ(bus_read32(r) | bus_read32(r + 4) << 8, both(main_blocks - 1));
        EXPECT_EQ(bus_read32(r + 8) | bus_read32(r + 12) << 8, both(0x200));
        if (c.regions == 2) {  // four 32 KB parameter blocks first
            EXPECT_EQ(bus_read32(0xB4), both(3));
            EXPECT_EQ(bus_read32(0xBC), both(0x80));
        }
        bus_write32(0, READ_ARRAY);
        EXPECT_EQ(bus_read32(0), 0xFFFFFFFFu);
    }
}

TEST_F(NorModelTest, QueryTimesFollowTheProfilesTimings) {
    use(0x0018, [](toml::table& t) {
        t.insert_or_assign("word-program-us", 1000);
        t.insert_or_assign("buffer-program-us", 100);
        t.insert_or_assign("block-erase-ms", 3000);
    });
    bus_write32(0, READ_QUERY);
    EXPECT_EQ(bus_read32(0x1F * 4), both(10));  // 2^10 us >= 1000 us
    EXPECT_EQ(bus_read32(0x20 * 4), both(7));
    EXPECT_EQ(bus_read32(0x21 * 4), both(12));
    // The time is what the chip takes, too.
    uint64_t t0 = sim::os::vclock_now_ns();
    EXPECT_EQ(program(0x100, 0), READY);
    EXPECT_GE(sim::os::vclock_now_ns() - t0, 1000000u);
    EXPECT_LT(sim::os::vclock_now_ns() - t0, 1010000u);
}

TEST_F(NorModelTest, TheTwoChipsFollowTheirOwnCommands) {
    use(0x0018);
    // Low chip to read query, high chip to read identifier.
    bus_write32(0, 0x00900098);
    EXPECT_EQ(bus_read32(0x40), 0x00000051u);  // 'Q' | word 0x10 of the identifiers
    EXPECT_EQ(bus_read32(4) >> 16, 0x0018u);   // device id from the high chip
    EXPECT_EQ(bus_read32(0x9C), 0x00000018u);  // size exponent from the low chip
    // Program only the low chip; the high one reads its array throughout.
    bus_write32(0, 0x00FF0040);
    bus_write32(0x200, 0x12345678);
    EXPECT_EQ(wait(0x200) & 0xFFFF, 0x80u);
    bus_write32(0, READ_ARRAY);
    EXPECT_EQ(bus_read32(0x200), 0xFFFF5678u);
    EXPECT_EQ(image_word(0x200), 0xFFFF5678u);
}

// ---------------------------------------------------------------------------
// Programming, erasing, status
// ---------------------------------------------------------------------------

TEST_F(NorModelTest, ProgrammingOnlyClearsBitsAndEraseSetsTheBlock) {
    use(0x0018);
    EXPECT_EQ(program(0x40010, 0xFF00FF00), READY);
    EXPECT_EQ(program(0x40010, 0x0F0F0F0F), READY);
    EXPECT_EQ(bus_read32(0x40010), 0x0F000F00u);
    EXPECT_EQ(program(0x7FFFC, 0), READY);          // last word of the block
    EXPECT_EQ(program(0x80000, 0), READY);          // first word of the next
    EXPECT_EQ(erase(0x40000 + 0x1234 * 4), READY);  // any address in the block
    EXPECT_EQ(bus_read32(0x40010), 0xFFFFFFFFu);
    EXPECT_EQ(bus_read32(0x7FFFC), 0xFFFFFFFFu);
    EXPECT_EQ(bus_read32(0x80000), 0u);
}

TEST_F(NorModelTest, ChipsAreBusyUntilTheDeadlineOnTheVirtualClock) {
    use(0x0018);  // block erase 1 s
    bus_write32(0x40000, ERASE);
    bus_write32(0x40000, CONFIRM);
    uint64_t t0 = sim::os::vclock_now_ns();
    EXPECT_EQ(bus_read32(0x40000), 0u);  // both busy, no error
    sim::os::vclock_advance_ns(20000);   // not a polling loop: nothing skipped
    EXPECT_EQ(bus_read32(0x80000), 0u);  // status at every address
    sim::os::vclock_advance_ms(998);
    EXPECT_EQ(bus_read32(0x40000), 0u);
    bus_write32(0x40000, READ_ARRAY);  // ignored while busy
    EXPECT_EQ(bus_read32(0x40000), 0u);
    sim::os::vclock_advance_ms(2);
    EXPECT_EQ(bus_read32(0x40000), READY);
    EXPECT_GE(sim::os::vclock_now_ns() - t0, 1000000000u);
}

TEST_F(NorModelTest, TightPollingIsFastForwardedToTheDeadline) {
    use(0x0018);
    for (uint32_t blocks : {1u, 3u}) {
        SCOPED_TRACE(blocks);
        uint64_t t0 = sim::os::vclock_now_ns();
        int reads = 0;
        for (uint32_t b = 0; b < blocks; ++b) {
            bus_write32(0x40000 * (b + 1), ERASE);
            bus_write32(0x40000 * (b + 1), CONFIRM);
            while ((bus_read32(0) & READY) != READY) ++reads;
        }
        uint64_t took = sim::os::vclock_now_ns() - t0;
        EXPECT_LE(reads, int(2 * blocks));  // the second busy read skips to the end
        EXPECT_GE(took, blocks * 1000000000ull);
        EXPECT_LT(took, blocks * 1000000000ull + 10000);
    }
}

TEST_F(NorModelTest, ErrorBitsStayUntilClearStatus) {
    use(0x0018);
    bus_write32(0, ERASE);
    bus_write32(0, READ_ARRAY);  // not the confirm: command-sequence error
    EXPECT_EQ(bus_read32(0), SEQUENCE_ERROR);
    bus_write32(0, READ_ARRAY);
    EXPECT_EQ(bus_read32(0), 0xFFFFFFFFu);              // reads the array again
    EXPECT_EQ(program(0x100, 0x1234), SEQUENCE_ERROR);  // still set, and it programs
    EXPECT_EQ(bus_read32(0x100), 0x1234u);
    bus_write32(0, CLEAR_STATUS);
    bus_write32(0, READ_STATUS);
    EXPECT_EQ(bus_read32(0), READY);
    // Each chip keeps its own bits.
    bus_write32(0, 0x00FF0020);
    bus_write32(0, 0x00FF00FF);
    bus_write32(0, READ_STATUS);
    EXPECT_EQ(bus_read32(0), 0x008000B0u);
}

TEST_F(NorModelTest, BufferedProgrammingChecksCountWindowAndConfirm) {
    use(0x0018);  // 32-byte buffer: 16 words, a 64-byte window on the bus
    std::vector<uint32_t> words(16);
    for (uint32_t i = 0; i < 16; ++i) words[i] = 0x11110000u + i;
    EXPECT_EQ(buffer_program(0x40040, words), READY);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(bus_read32(0x40040 + 4 * i), words[i]);

    struct Case {
        const char* what;
        uint32_t at;     // the command and the first data word
        uint32_t count;  // N-1 as written
        std::vector<uint32_t> data_at;
        uint32_t confirm;
    };
    const Case cases[] = {
        {"count above the buffer", 0x80000, 16, {}, CONFIRM},
        {"word outside the window", 0x80000, 1, {0x80000, 0x80040}, CONFIRM},
        {"window not from the first word", 0x80038, 1, {0x80038, 0x8003C + 4}, CONFIRM},
        {"word in another block", 0x80000, 0, {0xC0000}, CONFIRM},
        {"missing confirm", 0x80000, 1, {0x80000, 0x80004}, READ_ARRAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus_write32(c.at, WRITE_TO_BUFFER);
        EXPECT_EQ(bus_read32(c.at), READY);  // buffer available
        bus_write32(c.at, both(c.count));
        for (uint32_t a : c.data_at) bus_write32(a, 0);
        bus_write32(c.at, c.confirm);
        EXPECT_EQ(bus_read32(c.at), SEQUENCE_ERROR);
        bus_write32(c.at, CLEAR_STATUS);
        bus_write32(c.at, READ_ARRAY);
        for (uint32_t a : c.data_at) EXPECT_EQ(bus_read32(a), 0xFFFFFFFFu) << std::hex << a;
    }
}

TEST_F(NorModelTest, BufferedProgramTakesTheBuffersTime) {
    use(0x8802);  // K3: 64-byte buffer, 300 us for a full one; locked at power-on
    lock_command(0x40000, CONFIRM);
    std::vector<uint32_t> full(32, 0), half(16, 0);
    uint64_t t0 = sim::os::vclock_now_ns();
    EXPECT_EQ(buffer_program(0x40000, full), READY);
    uint64_t t1 = sim::os::vclock_now_ns();
    EXPECT_EQ(buffer_program(0x40080, half), READY);
    uint64_t t2 = sim::os::vclock_now_ns();
    EXPECT_NEAR(double(t1 - t0), 300000.0, 10000.0);
    EXPECT_NEAR(double(t2 - t1), 150000.0, 10000.0);
    EXPECT_EQ(nor().buffer_program_ns(16), 150000u);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

TEST_F(NorModelTest, LockedBlocksRefuseProgramAndErase) {
    use(0x8802);  // locked at power-on
    EXPECT_EQ(lock_status(0x40000), 0x00010001u);
    EXPECT_EQ(program(0x40000, 0), 0x00920092u);  // ready, program error, locked
    bus_write32(0, CLEAR_STATUS);
    EXPECT_EQ(erase(0x40000), 0x00A200A2u);  // ready, erase error, locked
    bus_write32(0, CLEAR_STATUS);
    EXPECT_EQ(bus_read32(0x40000), 0xFFFFFFFFu);
    lock_command(0x40000, CONFIRM);  // unlock this block only
    EXPECT_EQ(lock_status(0x40000), 0u);
    EXPECT_EQ(lock_status(0x80000), 0x00010001u);
    EXPECT_EQ(program(0x40000, 0x12345678), READY);
    lock_command(0x40000, LOCK);
    EXPECT_EQ(lock_status(0x40000), 0x00010001u);
    // Locking one chip only.
    lock_command(0xC0000, CONFIRM);
    lock_command(0xC0000, 0x00D00001);  // low chip locks, high chip unlocks
    EXPECT_EQ(lock_status(0xC0000), 0x00000001u);
    EXPECT_EQ(program(0xC0000, 0), 0x00800092u);
    EXPECT_EQ(bus_read32(0xC0000), 0x0000FFFFu);
}

TEST_F(NorModelTest, J3UnlockClearsEveryBlocksLockBit) {
    use(0x0018);  // new J3 chips are unlocked
    EXPECT_EQ(lock_status(0), 0u);
    lock_command(0, LOCK);
    lock_command(0x40000, LOCK);
    EXPECT_EQ(lock_status(0), 0x00010001u);
    lock_command(0x1FC0000, CONFIRM);  // "Clear Block Lock-Bits": all of them
    EXPECT_EQ(lock_status(0), 0u);
    EXPECT_EQ(lock_status(0x40000), 0u);
    // Overridable: per-block unlock.
    use(0x0018, [](toml::table& t) { t.insert_or_assign("unlock-clears-all", false); });
    lock_command(0, LOCK);
    lock_command(0x40000, LOCK);
    lock_command(0x40000, CONFIRM);
    EXPECT_EQ(lock_status(0), 0x00010001u);
    EXPECT_EQ(lock_status(0x40000), 0u);
}

TEST_F(NorModelTest, PowerOnLockStateFollowsTheFamily) {
    struct Case {
        uint32_t id;
        uint32_t after_power_on;  // lock status of a block locked and one unlocked before
        uint32_t unlocked_before;
    };
    const Case cases[] = {
        {0x0018, 0x00010001, 0},           // J3: non-volatile bits kept
        {0x8801, 0x00010001, 0x00010001},  // K3: all locked at power-on
        {0x881B, 0x00010001, 0x00010001},  // P30: all locked at power-on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        use(c.id, [](toml::table& t) { t.insert_or_assign("unlock-clears-all", false); });
        lock_command(0x80000, CONFIRM);
        lock_command(0x40000, CONFIRM);
        lock_command(0x40000, LOCK);
        EXPECT_EQ(lock_status(0x40000), 0x00010001u);
        EXPECT_EQ(lock_status(0x80000), 0u);
        power_on();
        EXPECT_EQ(lock_status(0x40000), c.after_power_on);
        EXPECT_EQ(lock_status(0x80000), c.unlocked_before);
        EXPECT_EQ(std::filesystem::exists(dir / "flash.locks"), c.id == 0x0018);
    }
}

TEST_F(NorModelTest, Variant3HasFourParameterBlocksAtTheBottom) {
    use(0x881B);
    EXPECT_EQ(nor().block_count(), 4u + 127u);
    for (uint32_t b : {0u, 0x10000u, 0x20000u, 0x30000u, 0x40000u}) lock_command(b, CONFIRM);
    for (uint32_t at : {0x0FFFCu, 0x10000u, 0x1FFFCu, 0x20000u, 0x40000u}) program(at, 0);
    // Identifier codes at word 2 of each parameter block too.
    EXPECT_EQ(lock_status(0x30000), 0u);
    uint64_t t0 = sim::os::vclock_now_ns();
    EXPECT_EQ(erase(0x10000), READY);
    uint64_t param = sim::os::vclock_now_ns() - t0;
    EXPECT_EQ(bus_read32(0x0FFFC), 0u);
    EXPECT_EQ(bus_read32(0x10000), 0xFFFFFFFFu);
    EXPECT_EQ(bus_read32(0x1FFFC), 0xFFFFFFFFu);
    EXPECT_EQ(bus_read32(0x20000), 0u);
    t0 = sim::os::vclock_now_ns();
    EXPECT_EQ(erase(0x40000), READY);
    uint64_t main = sim::os::vclock_now_ns() - t0;
    EXPECT_EQ(bus_read32(0x40000), 0xFFFFFFFFu);
    EXPECT_NEAR(double(param), 400e6, 1e5);
    EXPECT_NEAR(double(main), 1200e6, 1e5);
    // Each parameter block has its own lock bit.
    lock_command(0x20000, LOCK);
    EXPECT_EQ(lock_status(0x20000), 0x00010001u);
    EXPECT_EQ(lock_status(0x10000), 0u);
    EXPECT_EQ(lock_status(0x40000), 0u);
    EXPECT_EQ(lock_status(0x80000), 0x00010001u);
}

// ---------------------------------------------------------------------------
// Faults and voltage
// ---------------------------------------------------------------------------

TEST_F(NorModelTest, ProfileFaultsActOnTheirBlockAndChip) {
    struct Case {
        const char* kind;
        const char* chip;
        bool erase;         // the operation tried: erase, else program 0
        uint32_t status;    // after the operation (0: never ready)
        uint32_t contents;  // the block's first word afterwards
    };
    const Case cases[] = {
        {"erase-fails", "both", true, 0x00A000A0, 0},
        {"erase-fails", "high", true, 0x00A00080, 0x0000FFFF},
        {"program-fails", "both", false, 0x00900090, 0xFFFFFFFF},
        {"program-fails", "low", false, 0x00800090, 0x0000FFFF},
        {"program-does-not-stick", "both", false, READY, 0xFFFFFFFF},
        {"lock-stuck", "both", false, 0x00920092, 0xFFFFFFFF},
        {"never-ready", "both", true, 0, 0},
        {"never-ready", "low", false, 0x00800000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.chip);
        use(0x0018, [&](toml::table& t) {
            toml::table f;
            f.insert_or_assign("block", 0x40000 + 0x1000);  // any offset in the block
            f.insert_or_assign("kind", c.kind);
            f.insert_or_assign("chip", c.chip);
            t.insert_or_assign("fault", toml::array{f});
        });
        // The neighbours work.
        EXPECT_EQ(program(0x80000, 0), READY);
        EXPECT_EQ(program(0x3FFFC, 0), READY);
        if (c.erase && std::string(c.kind) != "never-ready") {
            EXPECT_EQ(program(0x40000, 0), READY);
        }
        if (std::string(c.kind) == "lock-stuck") {
            lock_command(0x40000, CONFIRM);
            EXPECT_EQ(lock_status(0x40000), 0x00010001u);
        }
        bus_write32(0x40000, c.erase ? ERASE : PROGRAM);
        bus_write32(0x40000, c.erase ? CONFIRM : 0);
        uint32_t s = 0;
        for (int i = 0; i < 2000 && (s & READY) != READY; ++i) s = bus_read32(0x40000);
        EXPECT_EQ(s, c.status);
        if (c.status == 0) continue;  // still busy: the array cannot be read
        bus_write32(0x40000, CLEAR_STATUS);
        bus_write32(0x40000, READ_ARRAY);
        EXPECT_EQ(bus_read32(0x40000), c.contents);
    }
}

TEST_F(NorModelTest, AChipThatNeverEndsCostsAMillisecondPerPoll) {
    use(0x0018, [](toml::table& t) {
        toml::table f;
        f.insert_or_assign("block", 0);
        f.insert_or_assign("kind", "never-ready");
        t.insert_or_assign("fault", toml::array{f});
    });
    bus_write32(0, ERASE);
    bus_write32(0, CONFIRM);
    uint64_t t0 = sim::os::vclock_now_ns();
    for (int i = 0; i < 10002; ++i) ASSERT_EQ(bus_read32(0), 0u);
    uint64_t took = sim::os::vclock_now_ns() - t0;
    // One read at bus speed, then a millisecond for each further one.
    EXPECT_GE(took, 10001ull * 1000000);
    EXPECT_LT(took, 10003ull * 1000000);
    // Power-on ends it.
    power_on();
    bus_write32(0, READ_STATUS);
    EXPECT_EQ(bus_read32(0), READY);
}

TEST_F(NorModelTest, LowVoltageFailsProgramAndErase) {
    use(0x0018, [](toml::table& t) { t.insert_or_assign("voltage-low", true); });
    EXPECT_EQ(program(0x100, 0), 0x00980098u);
    bus_write32(0, CLEAR_STATUS);
    EXPECT_EQ(erase(0), 0x00A800A8u);
    bus_write32(0, CLEAR_STATUS);
    std::vector<uint32_t> words(4, 0);
    EXPECT_EQ(buffer_program(0x200, words), 0x00980098u);
    bus_write32(0, CLEAR_STATUS);
    bus_write32(0, READ_ARRAY);
    EXPECT_EQ(bus_read32(0x100), 0xFFFFFFFFu);
    EXPECT_EQ(bus_read32(0x200), 0xFFFFFFFFu);
}

TEST_F(NorModelTest, BadDeviceParametersAreNamed) {
    struct Case {
        const char* what;
        std::function<void(toml::table&)> change;
        const char* message;
    };
    auto with_fault = [](toml::table f) {
        return [f](toml::table& t) { t.insert_or_assign("fault", toml::array{f}); };
    };
    toml::table bad_kind{{"block", 0}, {"kind", "melts"}};
    toml::table outside{{"block", 0x2000000}, {"kind", "erase-fails"}};
    toml::table bad_chip{{"block", 0}, {"kind", "erase-fails"}, {"chip", "middle"}};
    toml::table no_block{{"kind", "erase-fails"}};
    toml::table extra{{"block", 0}, {"kind", "erase-fails"}, {"count", 2}};
    const Case cases[] = {
        {"unknown parameter", [](toml::table& t) { t.insert_or_assign("word-program", 5); },
         "parameter 'word-program' is not a parameter of nor-pair"},
        {"bad time", [](toml::table& t) { t.insert_or_assign("block-erase-ms", 0); },
         "parameter 'block-erase-ms' must be between 1"},
        {"buffer size", [](toml::table& t) { t.insert_or_assign("write-buffer-bytes", 24); },
         "'write-buffer-bytes' must be a power of two"},
        {"base", [](toml::table& t) { t.insert_or_assign("base", 0x1000); }, "'base' must be 0"},
        {"fault kind", with_fault(bad_kind), "kind \"melts\" is not one of"},
        {"fault outside", with_fault(outside), "block 0x02000000 is outside the flash"},
        {"fault chip", with_fault(bad_chip), "chip \"middle\""},
        {"fault block missing", with_fault(no_block), "needs 'block'"},
        {"fault key", with_fault(extra), "unknown key 'count'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile p = mod().profile();
        for (auto& d : *p.table()["device"].as_array())
            if (d.as_table()->get("model")->value<std::string>() == "nor-pair")
                c.change(*d.as_table());
        try {
            sim::devices::Hardware::build_devices(p);
            ADD_FAILURE() << "accepted";
        } catch (const sim::devices::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("(nor-pair at 0x"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------
// Contents across processes and power-on; power cuts
// ---------------------------------------------------------------------------

TEST_F(NorModelTest, AnImageOrLockFileOfAnotherSizeStopsTheProgramAndIsKept) {
    // A new module has both files; one missing or of another size holds
    // nothing of these chips: the program stops at its first bus access with
    // one line naming the file and the size it must have, and the file stays
    // as it was.
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* file;
        intmax_t size;     // -1: missing
        const char* line;  // after the module's folder
    };
    const Case cases[] = {
        {"image missing", "flash.img", -1,
         "flash.img is missing: the module's NOR chips need 33554432 bytes (0x2000000) there"},
        {"image short", "flash.img", 0x1F00000,
         "flash.img holds 32505856 bytes: the module's NOR chips need 33554432 bytes (0x2000000)"},
        {"image long", "flash.img", 0x2000004,
         "flash.img holds 33554436 bytes: the module's NOR chips need 33554432 bytes (0x2000000)"},
        {"lock bits missing", "flash.locks", -1,
         "flash.locks is missing: the chips' lock bits need 1024 bytes (0x400) there"},
        {"lock bits short", "flash.locks", 64,
         "flash.locks holds 64 bytes: the chips' lock bits need 1024 bytes (0x400)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(0x0018);  // a J3 pair: lock bits kept in their file
        fs::path file = dir / c.file;
        if (c.size < 0) {
            fs::remove(file);
        } else {
            fs::resize_file(file, static_cast<uintmax_t>(c.size));
        }
        next_process();
        testing::internal::CaptureStderr();
        EXPECT_THROW(sim::devices::bus_read32(0), sim::os::ProcessEnded);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "tessaro: module hardware: nor-pair: " + (dir / c.line).string() + "\n");
        EXPECT_EQ(fs::exists(file), c.size >= 0);
        if (c.size >= 0) {
            EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(c.size));
        }
    }
}

TEST_F(NorModelTest, ContentsLiveInTheImageAcrossProcessesAndPowerOn) {
    use(0x0018);
    fill_image(0x1000, 8, 0xA5A5A5A5);  // a bench programmer wrote it
    EXPECT_EQ(bus_read32(0x1000), 0xA5A5A5A5u);
    EXPECT_EQ(program(0x1004, 0x12345678), READY);
    next_process();
    EXPECT_EQ(bus_read32(0x1004), 0x00240420u);  // 0xA5A5A5A5 AND 0x12345678
    power_on();
    EXPECT_EQ(bus_read32(0x1004), 0x00240420u);
    EXPECT_EQ(image_word(0x1004), 0x00240420u);
    // An erase another process started ends for whoever looks next.
    bus_write32(0, ERASE);
    bus_write32(0, CONFIRM);
    next_process();
    sim::os::vclock_advance_ms(1000);
    bus_write32(0, READ_ARRAY);
    EXPECT_EQ(bus_read32(0x1004), 0xFFFFFFFFu);
}

TEST_F(NorModelTest, APowerCutInTheMiddleOfAnEraseLeavesAHalfErasedBlock) {
    use(0x0018);
    fill_image(0x40000, 0x40000, 0x5A5A5A5A);
    fill_image(0x80000, 4, 0x5A5A5A5A);
    // Accesses 1 and 2 start the erase; then one status read per 100 ms.
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "7"); });
    next_process();
    bus_write32(0x40000, ERASE);
    bus_write32(0x40000, CONFIRM);
    try {
        for (int i = 0; i < 20; ++i) {
            sim::os::vclock_advance_ms(100);
            ASSERT_EQ(bus_read32(0x40000), 0u) << "read " << i;
        }
        FAIL() << "no power cut";
    } catch (const sim::os::ProcessEnded& e) {
        EXPECT_EQ(e.code, sim::devices::kPowerCutExitCode);
    }
    EXPECT_NE(log("processes.log").find("power cut at bus access 7"), std::string::npos);
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "0"); });
    power_on();
    size_t ones = 0, zeros = 0, old = 0, other = 0;
    for (uint32_t a = 0x40000; a < 0x80000; a += 4) {
        uint32_t w = bus_read32(a);
        for (uint32_t half : {w & 0xFFFF, w >> 16}) {
            if (half == 0xFFFF)
                ++ones;
            else if (half == 0)
                ++zeros;
            else if (half == 0x5A5A)
                ++old;
            else
                ++other;
        }
    }
    EXPECT_GT(ones, 1000u);                       // some 40% erased ...
    EXPECT_GT(zeros, 1000u);                      // ... some pre-programmed to zero
    EXPECT_GT(other, 1000u);                      // ... and partly erased ones
    EXPECT_LT(old, 1000u);                        // a partly erased word may read as before
    EXPECT_EQ(bus_read32(0x80000), 0x5A5A5A5Au);  // the next block is untouched
    EXPECT_EQ(erase(0x40000), READY);             // and erasing again mends it
    EXPECT_EQ(bus_read32(0x40000 + 0x2000), 0xFFFFFFFFu);
}

TEST_F(NorModelTest, APowerCutInTheMiddleOfABufferedProgramLeavesItPartlyProgrammed) {
    use(0x0018);  // 16 words: 218 us
    // 0xE8, status, count, 16 data words, confirm: the cut falls on access 21.
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "21"); });
    next_process();
    bus_write32(0x40000, WRITE_TO_BUFFER);
    EXPECT_EQ(bus_read32(0x40000), READY);
    bus_write32(0x40000, both(15));
    for (uint32_t i = 0; i < 16; ++i) bus_write32(0x40000 + 4 * i, 0);
    bus_write32(0x40000, CONFIRM);
    sim::os::vclock_advance_ns(109000);  // half way
    EXPECT_THROW(bus_read32(0x40000), sim::os::ProcessEnded);
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "0"); });
    power_on();
    int done = 0, untouched = 0, partly = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t w = bus_read32(0x40000 + 4 * i);
        for (uint32_t half : {w & 0xFFFF, w >> 16}) {
            if (half == 0)
                ++done;
            else if (half == 0xFFFF)
                ++untouched;
            else
                ++partly;
        }
        // Programmed in order: nothing programmed after an untouched word.
        if (i > 0 && (bus_read32(0x40000 + 4 * (i - 1)) & 0xFFFF) == 0xFFFF) {
            EXPECT_EQ(w & 0xFFFF, 0xFFFFu) << i;
        }
    }
    EXPECT_GE(done, 12);
    EXPECT_GE(untouched, 12);
    EXPECT_LE(partly, 2);
}

TEST_F(NorModelTest, APowerCutWithNothingInFlightChangesNoContents) {
    use(0x0018);
    EXPECT_EQ(program(0x40, 0x1234), READY);
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "3"); });
    power_on();  // the count starts at power-on
    bus_read32(0);
    bus_read32(0);
    EXPECT_THROW(bus_write32(0x44, 0), sim::os::ProcessEnded);  // never happens
    mod().update_profile([](sim::Profile& p) { p.set("power-cut-at", "0"); });
    power_on();
    EXPECT_EQ(bus_read32(0x40), 0x1234u);
    EXPECT_EQ(bus_read32(0x44), 0xFFFFFFFFu);
}

}  // namespace
