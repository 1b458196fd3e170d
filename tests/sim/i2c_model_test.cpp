// The I2C unit model and the clock chip on its bus, driven from outside
// through the physical bus as a program drives them: byte transfers and
// their status bits in virtual time, acknowledges, faults, the clock and
// pin conditions, and the chip's BCD registers, flag and battery.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/vclock.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "devices/pxa_i2c.h"
#include "devices/rtc_ds1307.h"
#include "support/module_fixture.h"

namespace {

using namespace sim::devices;
using Regs = std::array<uint8_t, kRtcTimeRegisters>;

constexpr uint32_t kCken = 0x41300004;     // PXA27x CKEN
constexpr uint32_t kGafr3U = 0x40E00070;   // PXA27x GAFR3_U: pins 112..127
constexpr uint32_t kD0ckenB = 0x41340010;  // PXA3xx D0CKEN_B
constexpr uint32_t kMfpr32 = 0x40E10414;   // PXA3xx MFPR of pad 32
constexpr uint32_t kMfpr33 = 0x40E10418;
constexpr uint32_t kEnabled = ICR_IUE | ICR_SCLE;
constexpr uint32_t kDone = ISR_ITE | ISR_IRF;

uint64_t now() { return sim::os::vclock_now_ns(); }

// What a driver's set-up does: unit reset, clock on, pins to the I2C
// function, unit enabled.
void set_up_pxa27x() {
    bus_write32(kI2cIcr, ICR_UR);
    bus_write32(kCken, bus_read32(kCken) | 1u << 14);
    bus_write32(kGafr3U, (bus_read32(kGafr3U) & ~0x3C00u) | 0x1400u);
    bus_write32(kI2cIcr, kEnabled);
}

void set_up_pxa3xx(bool pins) {
    bus_write32(kI2cIcr, ICR_UR);
    bus_write32(kD0ckenB, bus_read32(kD0ckenB) | 1u << 4);
    if (pins) {
        bus_write32(kMfpr32, (bus_read32(kMfpr32) & ~7u) | 1);
        bus_write32(kMfpr33, (bus_read32(kMfpr33) & ~7u) | 1);
    }
    bus_write32(kI2cIcr, kEnabled);
}

class I2c : public tessaro_test::ModuleTest {
protected:
    void use(const char* cpu) {
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu(cpu);
        recreate(desc);
    }

    // One byte: IDBR (for a byte sent), ICR with TB and `bits`, then polls
    // ISR as the module's programs do (1 ms between polls, `polls` at most).
    // Returns the status that showed ITE or IRF (cleared by writing it
    // back), or 0 when neither came.
    uint32_t byte(uint32_t bits, uint8_t data = 0, int polls = 20) {
        if (!(bits & ICR_ACKNAK) || (bits & ICR_START)) bus_write32(kI2cIdbr, data);
        bus_write32(kI2cIcr, kEnabled | ICR_TB | bits);
        for (int i = 0; i < polls; ++i) {
            uint32_t s = bus_read32(kI2cIsr);
            if (s & kDone) {
                bus_write32(kI2cIsr, s);
                return s;
            }
            sim::os::vclock_advance_ms(1);
        }
        return 0;
    }
    uint8_t received() { return static_cast<uint8_t>(bus_read32(kI2cIdbr)); }

    // Register writes and reads of the chip as byte transfers.
    bool write_regs(uint8_t first, const std::vector<uint8_t>& bytes) {
        if (!(byte(ICR_START, kRtcAddress << 1) & ISR_ITE)) return false;
        if (!byte(0, first)) return false;
        for (size_t i = 0; i < bytes.size(); ++i)
            if (!byte(i + 1 == bytes.size() ? ICR_STOP : 0, bytes[i])) return false;
        bus_write32(kI2cIcr, kEnabled);
        return true;
    }
    bool read_regs(uint8_t first, uint8_t* out, size_t n) {
        if (!byte(ICR_START, kRtcAddress << 1) || !byte(0, first)) return false;
        if (!byte(ICR_START, kRtcAddress << 1 | 1)) return false;
        for (size_t i = 0; i < n; ++i) {
            bool last = i + 1 == n;
            if (!(byte(last ? ICR_ACKNAK | ICR_STOP : 0) & ISR_IRF)) return false;
            out[i] = received();
        }
        bus_write32(kI2cIcr, kEnabled);
        return true;
    }

    static std::vector<std::string> bus_log() {
        std::vector<std::string> out;
        for (const I2cEvent& e : i2c_log_take()) out.push_back(describe(e));
        return out;
    }

    void power_on() {
        sim::detach_module();
        sim::Module(dir).power_on();
        sim::attach_module(dir);
    }

    // The pxa-i2c table of a profile.
    static toml::table& unit_table(sim::Profile& p) {
        for (toml::node& n : *p.table()["device"].as_array())
            if (n.as_table() && (*n.as_table())["model"].value<std::string>() == "pxa-i2c")
                return *n.as_table();
        throw std::runtime_error("no pxa-i2c in the profile");
    }
    // The unit's target list: `targets`, or none at all (the key removed).
    void set_targets(std::optional<toml::array> targets) {
        mod().update_profile([&](sim::Profile& p) {
            toml::table& t = unit_table(p);
            if (targets)
                t.insert_or_assign("target", *targets);
            else
                t.erase("target");
        });
    }
    static toml::table target(const char* model, int64_t address) {
        toml::table t;
        t.insert_or_assign("model", model);
        t.insert_or_assign("address", address);
        return t;
    }

    // START, an address byte for writing and STOP: whether anybody
    // acknowledged, as the status bits tell it.
    bool acknowledged(uint8_t address) {
        uint32_t s = byte(ICR_START | ICR_STOP, static_cast<uint8_t>(address << 1));
        EXPECT_TRUE(s & ISR_ITE);
        EXPECT_EQ((s & ISR_ACKNAK) != 0, (s & ISR_BED) != 0)
            << "a missing acknowledge is a bus error";
        return !(s & ISR_ACKNAK);
    }
    bool write_at(uint8_t address, uint8_t reg, uint8_t value) {
        if (!(byte(ICR_START, static_cast<uint8_t>(address << 1)) & ISR_ITE)) return false;
        uint32_t a = byte(0, reg), b = byte(ICR_STOP, value);
        return !((a | b) & ISR_ACKNAK);
    }
    int read_at(uint8_t address, uint8_t reg) {
        if (!byte(ICR_START, static_cast<uint8_t>(address << 1)) || !byte(0, reg) ||
            !byte(ICR_START, static_cast<uint8_t>(address << 1 | 1)) ||
            !(byte(ICR_ACKNAK | ICR_STOP) & ISR_IRF))
            return -1;
        return received();
    }
};

// ---------------------------------------------------------------------------
// Transfers on the bus
// ---------------------------------------------------------------------------

TEST_F(I2c, RegisterWriteAndReadAreTheChipsByteSequence) {
    set_up_pxa27x();
    i2c_log_start();
    ASSERT_TRUE(write_regs(0, {0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00}));
    EXPECT_EQ(bus_log(), (std::vector<std::string>{"S", "A D0 ack", "W 00 ack", "W 25 ack",
                                                   "W 59 ack", "W 23 ack", "W 07 ack", "W 31 ack",
                                                   "W 12 ack", "W 69 ack", "W 00 ack", "P"}));
    i2c_log_start();
    uint8_t got[8] = {};
    ASSERT_TRUE(read_regs(0, got, 8));
    EXPECT_EQ(bus_log(),
              (std::vector<std::string>{"S", "A D0 ack", "W 00 ack", "Sr", "A D1 ack", "R 25 ack",
                                        "R 59 ack", "R 23 ack", "R 07 ack", "R 31 ack", "R 12 ack",
                                        "R 69 ack", "R 00 nak", "P"}));
    // Under a second has passed: the time read is the time written.
    EXPECT_EQ(Regs({got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7]}),
              Regs({0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00}));
    EXPECT_EQ(rtc_read_registers()[1], 0x59);  // the flag of the first power-up cleared
    // After the STOP the unit holds no bus: no busy, no receive mode.
    EXPECT_EQ(bus_read32(kI2cIsr) & (ISR_UB | ISR_RWM), 0u);
}

TEST_F(I2c, ByteStatusComesOnlyAfterItsBusTime) {
    set_up_pxa27x();
    struct Case {
        const char* what;
        uint32_t fm;
        uint64_t byte_ns;
    } cases[] = {{"standard mode", 0, kI2cByteNs}, {"fast mode", ICR_FM, kI2cFastByteNs}};
    unsigned pointer = 0;  // the chip's register pointer: each read advances it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Address byte: ITE.
        bus_write32(kI2cIdbr, kRtcAddress << 1 | 1);
        bus_write32(kI2cIcr, kEnabled | c.fm | ICR_TB | ICR_START);
        uint64_t started = now();
        EXPECT_EQ(bus_read32(kI2cIsr) & kDone, 0u);
        EXPECT_TRUE(bus_read32(kI2cIcr) & ICR_TB) << "TB stays set while the byte is on the bus";
        sim::os::vclock_advance_ns(c.byte_ns - (now() - started) - 200);
        EXPECT_EQ(bus_read32(kI2cIsr) & kDone, 0u) << "just before the byte's end";
        sim::os::vclock_advance_ns(200);
        uint32_t s = bus_read32(kI2cIsr);
        EXPECT_EQ(s & (kDone | ISR_ACKNAK | ISR_BED), ISR_ITE);
        EXPECT_TRUE(s & ISR_RWM);
        EXPECT_FALSE(bus_read32(kI2cIcr) & ICR_TB);
        bus_write32(kI2cIsr, ISR_ITE);
        // A received byte: IRF, the byte in IDBR.
        bus_write32(kI2cIcr, kEnabled | c.fm | ICR_TB | ICR_ACKNAK | ICR_STOP);
        started = now();
        EXPECT_EQ(bus_read32(kI2cIsr) & kDone, 0u);
        sim::os::vclock_advance_ns(c.byte_ns - (now() - started) - 200);
        EXPECT_EQ(bus_read32(kI2cIsr) & kDone, 0u);
        sim::os::vclock_advance_ns(200);
        EXPECT_EQ(bus_read32(kI2cIsr) & kDone, ISR_IRF);
        EXPECT_EQ(received(), rtc_read_registers()[pointer++]);
        bus_write32(kI2cIsr, ISR_IRF);
    }
}

TEST_F(I2c, APollingLoopWithoutSleepGetsToTheBytesEnd) {
    set_up_pxa27x();
    bus_write32(kI2cIdbr, kRtcAddress << 1);
    bus_write32(kI2cIcr, kEnabled | ICR_TB | ICR_START);
    uint64_t deadline = now() + kI2cByteNs;
    int reads = 0;
    uint32_t s = 0;
    while (!(s & ISR_ITE) && reads < 100) s = bus_read32(kI2cIsr), ++reads;
    EXPECT_TRUE(s & ISR_ITE);
    EXPECT_LE(reads, 10);
    // The clock moved on to the byte's end, not past it (the read costs its
    // access time).
    EXPECT_GE(now(), deadline);
    EXPECT_LE(now(), deadline + 1000);
}

// A program that sleeps 1 ms between polls spends its time itself: a byte
// that never ends costs it its polls in milliseconds and no more (the
// fast-forward is for loops that do not sleep). Then a loop without sleep on
// the same byte is still moved on.
TEST_F(I2c, APollingLoopThatSleepsIsNotMovedOn) {
    set_up_pxa27x();
    rtc_set_fault(RtcFault::stuck);
    bus_write32(kI2cIdbr, kRtcAddress << 1);
    bus_write32(kI2cIcr, kEnabled | ICR_TB | ICR_START);
    for (int polls : {20, 60, 250}) {
        SCOPED_TRACE(polls);
        uint64_t before = now();
        for (int i = 0; i < polls; ++i) {
            EXPECT_EQ(bus_read32(kI2cIsr) & kDone, 0u);
            sim::os::vclock_advance_ms(1);
        }
        uint64_t took = now() - before;
        EXPECT_GE(took, polls * 1000000ull);
        EXPECT_LT(took, polls * 1000000ull + 1000000ull)
            << "polls " << polls << ": " << took << " ns";
    }
    uint64_t before = now();
    for (int i = 0; i < 20; ++i) bus_read32(kI2cIsr);
    EXPECT_GE(now() - before, 10u * 1000000u);
}

TEST_F(I2c, StatusBitsAreClearedByWritingOnes) {
    sim::devices::rtc_set_fault(RtcFault::absent);
    set_up_pxa27x();
    bus_write32(kI2cIdbr, kRtcAddress << 1);
    bus_write32(kI2cIcr, kEnabled | ICR_TB | ICR_START);
    sim::os::vclock_advance_ms(1);
    uint32_t s = bus_read32(kI2cIsr);
    ASSERT_EQ(s & (ISR_ITE | ISR_BED | ISR_ACKNAK), ISR_ITE | ISR_BED | ISR_ACKNAK);
    struct Step {
        uint32_t write;
        uint32_t left;  // of ITE | BED | UB afterwards
    } steps[] = {
        {0, ISR_ITE | ISR_BED | ISR_UB},                    // zeros clear nothing
        {ISR_UB | ISR_ACKNAK, ISR_ITE | ISR_BED | ISR_UB},  // status bits are read only
        {ISR_ITE, ISR_BED | ISR_UB},
        {ISR_BED, ISR_UB},
    };
    for (const Step& st : steps) {
        bus_write32(kI2cIsr, st.write);
        EXPECT_EQ(bus_read32(kI2cIsr) & (ISR_ITE | ISR_BED | ISR_UB), st.left) << st.write;
    }
}

TEST_F(I2c, NobodyAcknowledgesAnAbsentChipOrAnotherAddress) {
    set_up_pxa27x();
    struct Case {
        const char* what;
        RtcFault fault;
        uint8_t address;
    } cases[] = {
        {"absent chip", RtcFault::absent, kRtcAddress},
        {"no device at 0x50", RtcFault::none, 0x50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rtc_set_fault(c.fault);
        i2c_log_start();
        // Sent bytes: ITE with ACKNAK and BED.
        uint32_t s = byte(ICR_START, static_cast<uint8_t>(c.address << 1));
        EXPECT_EQ(s & (ISR_ITE | ISR_ACKNAK | ISR_BED), ISR_ITE | ISR_ACKNAK | ISR_BED);
        s = byte(0, 0x00);
        EXPECT_EQ(s & (ISR_ITE | ISR_ACKNAK | ISR_BED), ISR_ITE | ISR_ACKNAK | ISR_BED);
        // A read from nobody: the pull-ups' 0xFF.
        byte(ICR_START, static_cast<uint8_t>(c.address << 1 | 1));
        s = byte(ICR_ACKNAK | ICR_STOP);
        EXPECT_TRUE(s & ISR_IRF);
        EXPECT_EQ(received(), 0xFF);
        std::vector<std::string> want = {
            "S",  "A " + std::string(c.address == 0x50 ? "A0" : "D0") + " nak", "W 00 nak",
            "Sr", "A " + std::string(c.address == 0x50 ? "A1" : "D1") + " nak", "R FF nak",
            "P"};
        EXPECT_EQ(bus_log(), want);
    }
    // The chip's time was not touched by the writes that went nowhere.
    rtc_set_fault(RtcFault::none);
    EXPECT_TRUE(rtc_read_registers()[1] & 0x80);
}

// ---------------------------------------------------------------------------
// Conditions under which the awaited bit never comes
// ---------------------------------------------------------------------------

TEST_F(I2c, AwaitedBitsNeverComeWithoutClockPinsOrAFreeBus) {
    struct Case {
        const char* what;
        const char* cpu;
        std::function<void()> set_up;
        bool works;
    } cases[] = {
        {"PXA27x set up", "pxa270", [] { set_up_pxa27x(); }, true},
        {"PXA27x clock gated", "pxa270",
         [] {
             set_up_pxa27x();
             bus_write32(kCken, bus_read32(kCken) & ~(1u << 14));
         },
         false},
        {"PXA27x pin 118 in function 2", "pxa270",
         [] {
             set_up_pxa27x();
             bus_write32(kGafr3U, (bus_read32(kGafr3U) & ~0x3000u) | 0x2000u);
         },
         false},
        {"PXA27x pins never set", "pxa270",
         [] {
             bus_write32(kCken, bus_read32(kCken) | 1u << 14);
             bus_write32(kI2cIcr, kEnabled);
         },
         false},
        {"PXA27x stuck bus", "pxa270",
         [] {
             set_up_pxa27x();
             rtc_set_fault(RtcFault::stuck);
         },
         false},
        {"PXA320 set up", "pxa320", [] { set_up_pxa3xx(true); }, true},
        {"PXA320 D0CKEN_B bit 4 clear", "pxa320",
         [] {
             set_up_pxa3xx(true);
             bus_write32(kD0ckenB, bus_read32(kD0ckenB) & ~(1u << 4));
         },
         false},
        {"PXA320 pad 33 in function 0", "pxa320",
         [] {
             set_up_pxa3xx(true);
             bus_write32(kMfpr33, bus_read32(kMfpr33) & ~7u);
         },
         false},
        // The PXA300's pads come from its boot loader set for the unit.
        {"PXA300 pads as the boot loader left them", "pxa300", [] { set_up_pxa3xx(false); }, true},
        {"unit held in reset", "pxa270",
         [] {
             set_up_pxa27x();
             bus_write32(kI2cIcr, ICR_UR | kEnabled);
         },
         false},
        {"unit not enabled", "pxa270",
         [] {
             set_up_pxa27x();
             bus_write32(kI2cIcr, ICR_SCLE);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.cpu);
        c.set_up();
        i2c_log_start();
        bus_write32(kI2cIdbr, kRtcAddress << 1);
        uint32_t icr = bus_read32(kI2cIcr) & (ICR_UR | ICR_IUE | ICR_SCLE);
        bus_write32(kI2cIcr, icr | ICR_TB | ICR_START);
        uint32_t s = 0;
        // A loop that polls without sleeping: the clock moves on, the bit
        // comes or not.
        for (int i = 0; i < 300 && !(s & kDone); ++i) s = bus_read32(kI2cIsr);
        EXPECT_EQ((s & ISR_ITE) != 0, c.works);
        if (c.works) {
            EXPECT_EQ(bus_log(), (std::vector<std::string>{"S", "A D0 ack"}));
        } else {
            EXPECT_TRUE(bus_log().empty()) << "nothing reached the bus";
            // ... and time does pass while a program waits for it.
            uint64_t before = now();
            for (int i = 0; i < 20; ++i) bus_read32(kI2cIsr);
            EXPECT_GE(now() - before, 10u * 1000000u);
        }
    }
}

TEST_F(I2c, UnitResetDropsATransferAndTheBus) {
    set_up_pxa27x();
    ASSERT_TRUE(byte(ICR_START, kRtcAddress << 1));
    EXPECT_TRUE(bus_read32(kI2cIsr) & ISR_UB);
    bus_write32(kI2cIcr, ICR_UR);
    EXPECT_EQ(bus_read32(kI2cIsr), 0u);
    bus_write32(kI2cIcr, kEnabled);
    // Without a new START the chip is no longer addressed.
    EXPECT_TRUE(byte(0, 0x00) & ISR_BED);
    // A new transfer works as before.
    uint8_t got[1];
    ASSERT_TRUE(read_regs(1, got, 1));
    EXPECT_EQ(got[0], rtc_read_registers()[1]);
}

// ---------------------------------------------------------------------------
// The clock chip
// ---------------------------------------------------------------------------

TEST_F(I2c, ChipComesUpWithItsFlagSetAndAWriteOfTheTimeClearsIt) {
    Regs first = rtc_read_registers();
    EXPECT_EQ(first, Regs({0x00, 0x80, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}));
    set_up_pxa27x();
    ASSERT_TRUE(write_regs(1, {0x07}));  // the minutes alone
    EXPECT_EQ(rtc_read_registers()[1], 0x07);
    rtc_set_flag(true);
    uint8_t got[2];
    ASSERT_TRUE(read_regs(0, got, 2));
    EXPECT_EQ(got[1], 0x87) << "the flag in bit 7 beside the minutes";
}

TEST_F(I2c, CountersRunThroughTheCalendar) {
    struct Case {
        const char* what;
        Regs before;
        uint64_t seconds;
        Regs after;
    } cases[] = {
        {"31 December 2069 23:59:25 + 35 s",
         {0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x10},
         35,
         {0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x70, 0x10}},
        {"leap day 2024",
         {0x59, 0x59, 0x23, 0x04, 0x28, 0x02, 0x24, 0},
         1,
         {0x00, 0x00, 0x00, 0x05, 0x29, 0x02, 0x24, 0}},
        {"no leap day 2023",
         {0x59, 0x59, 0x23, 0x03, 0x28, 0x02, 0x23, 0},
         1,
         {0x00, 0x00, 0x00, 0x04, 0x01, 0x03, 0x23, 0}},
        {"century 99 to 00",
         {0x59, 0x59, 0x23, 0x06, 0x31, 0x12, 0x99, 0},
         1,
         {0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00, 0}},
        {"a year of days, flag kept",
         {0x00, 0x80, 0x00, 0x01, 0x01, 0x01, 0x00, 0},
         366ull * 86400,
         {0x00, 0x80, 0x00, 0x03, 0x01, 0x01, 0x01, 0}},
        {"day of week 0 does not count",
         {0x00, 0x00, 0x12, 0x00, 0x15, 0x06, 0x24, 0},
         86400,
         {0x00, 0x00, 0x12, 0x00, 0x16, 0x06, 0x24, 0}},
        {"unused bits kept",
         {0x80, 0x00, 0xC0, 0xF9, 0xC1, 0xE1, 0x00, 0},
         86400,
         {0x80, 0x00, 0xC0, 0xFA, 0xC2, 0xE1, 0x00, 0}},
        {"bad BCD stops the counters",
         {0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0},
         100,
         {0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0}},
        {"31 February stops the counters",
         {0x00, 0x00, 0x00, 0x01, 0x31, 0x02, 0x24, 0},
         100,
         {0x00, 0x00, 0x00, 0x01, 0x31, 0x02, 0x24, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rtc_advance(c.before, c.seconds), c.after);
        // The same through the chip on the virtual clock.
        rtc_write_registers(c.before);
        sim::os::vclock_advance_ns(c.seconds * 1000000000ull);
        EXPECT_EQ(rtc_read_registers(), c.after);
    }
}

TEST_F(I2c, PointerWrapsAfterTheLastRamByte) {
    set_up_pxa27x();
    ASSERT_TRUE(write_regs(0x3E, {0xAB, 0xCD, 0x42}));  // 0x3E, 0x3F, then register 0
    uint8_t got[3];
    ASSERT_TRUE(read_regs(0x3E, got, 3));
    EXPECT_EQ(got[0], 0xAB);
    EXPECT_EQ(got[1], 0xCD);
    EXPECT_EQ(got[2], 0x42);
    EXPECT_EQ(rtc_read_registers()[0], 0x42);
}

TEST_F(I2c, TimeRamAndFaultOutliveAPowerOn) {
    set_up_pxa27x();
    ASSERT_TRUE(write_regs(0, {0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00}));
    ASSERT_TRUE(write_regs(0x08, {0x5A}));
    sim::os::vclock_advance_ns(30ull * 1000000000);
    EXPECT_EQ(rtc_read_registers()[0], 0x55);
    power_on();
    EXPECT_LT(now(), 1000000000ull) << "the module's clock starts again";
    sim::os::vclock_advance_ns(10ull * 1000000000);
    Regs r = rtc_read_registers();
    EXPECT_EQ(r, Regs({0x05, 0x00, 0x00, 0x01, 0x01, 0x01, 0x70, 0x00}));
    // The unit itself came up in reset; RAM and fault are the chip's.
    EXPECT_EQ(bus_read32(kI2cIcr), 0u);
    set_up_pxa27x();
    uint8_t ram[1];
    ASSERT_TRUE(read_regs(0x08, ram, 1));
    EXPECT_EQ(ram[0], 0x5A);
    rtc_set_fault(RtcFault::stuck);
    power_on();
    EXPECT_EQ(rtc_fault(), RtcFault::stuck);
}

TEST_F(I2c, AnUnreadableBatteryRecordIsAFirstPowerUp) {
    rtc_write_registers({0x00, 0x30, 0x12, 0x02, 0x01, 0x06, 0x24, 0x00});
    sim::detach_module();
    std::ofstream(dir / "rtc.toml") << "registers = \"12 34\"\n";
    sim::Module(dir).power_on();
    sim::attach_module(dir);
    EXPECT_EQ(rtc_read_registers(), Regs({0x00, 0x80, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}));
}

// ---------------------------------------------------------------------------
// Targets attached by address
// ---------------------------------------------------------------------------

TEST_F(I2c, TargetsAnswerAtTheAddressesTheProfileGivesThem) {
    struct Case {
        const char* what;
        std::optional<toml::array> targets;
        std::vector<uint8_t> answering;  // of 0x50, 0x51, 0x68
    } cases[] = {
        // A module made before targets were declared: the board's clock.
        {"no target list", std::nullopt, {0x68}},
        {"the clock at 0x51", toml::array{target("ds1307", 0x51)}, {0x51}},
        {"two clocks", toml::array{target("ds1307", 0x68), target("ds1307", 0x50)}, {0x50, 0x68}},
        {"no chip on the bus", toml::array{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_targets(c.targets);
        power_on();
        std::string profile = tessaro_test::slurp(dir / "module.toml");
        set_up_pxa27x();
        for (uint8_t address : {0x50, 0x51, 0x68}) {
            bool want = std::count(c.answering.begin(), c.answering.end(), address) != 0;
            EXPECT_EQ(acknowledged(address), want) << std::hex << int(address);
            // A chip that answers is the clock, with the flag of its first
            // power-up in register 1.
            EXPECT_EQ(read_at(address, 1), want ? 0x80 : 0xFF) << std::hex << int(address);
        }
        EXPECT_EQ(tessaro_test::slurp(dir / "module.toml"), profile) << "opened unchanged";
    }
}

TEST_F(I2c, EachTargetHasItsOwnStateAndBattery) {
    set_targets(toml::array{target("ds1307", 0x68), target("ds1307", 0x50)});
    power_on();
    set_up_pxa27x();
    ASSERT_TRUE(write_at(0x68, 0x08, 0x11));
    ASSERT_TRUE(write_at(0x50, 0x08, 0x22));
    // A repeated START to another address: the bytes after it go to that
    // chip, not to the one addressed first.
    ASSERT_TRUE(byte(ICR_START, 0x68 << 1) & ISR_ITE);
    ASSERT_TRUE(byte(0, 0x09));
    ASSERT_EQ(byte(ICR_START, 0x50 << 1) & ISR_ACKNAK, 0u);
    ASSERT_TRUE(byte(0, 0x09));
    ASSERT_EQ(byte(ICR_STOP, 0x33) & ISR_ACKNAK, 0u);
    power_on();
    set_up_pxa27x();
    EXPECT_EQ(read_at(0x68, 0x08), 0x11);
    EXPECT_EQ(read_at(0x50, 0x08), 0x22);
    EXPECT_EQ(read_at(0x68, 0x09), 0x00);
    EXPECT_EQ(read_at(0x50, 0x09), 0x33);
    EXPECT_TRUE(std::filesystem::exists(dir / "rtc.toml"));
    EXPECT_TRUE(std::filesystem::exists(dir / "rtc-0x50.toml"));
    // The tool's helpers reach the first clock of the list.
    rtc_set_fault(RtcFault::absent);
    EXPECT_FALSE(acknowledged(0x68));
    EXPECT_TRUE(acknowledged(0x50));
}

TEST_F(I2c, BadTargetTablesNameTheTargetAndParameter) {
    toml::table text_address = target("ds1307", 0);
    text_address.insert_or_assign("address", "0x68");
    toml::table no_address;
    no_address.insert_or_assign("model", "ds1307");
    toml::table extra = target("ds1307", 0x68);
    extra.insert_or_assign("speed", 400);
    struct Bad {
        const char* what;
        std::function<void(toml::table&)> change;
        const char* message;
    } cases[] = {
        {"unknown model",
         [](toml::table& t) { t.insert_or_assign("target", toml::array{target("ds9999", 0x68)}); },
         "target 1 (ds9999 at 0x68): parameter 'model' names no I2C target model"},
        {"address past 7 bits",
         [](toml::table& t) { t.insert_or_assign("target", toml::array{target("ds1307", 0x80)}); },
         "target 1 (ds1307): parameter 'address' must be a 7-bit address"},
        {"negative address",
         [](toml::table& t) { t.insert_or_assign("target", toml::array{target("ds1307", -1)}); },
         "parameter 'address'"},
        {"reserved address",
         [](toml::table& t) { t.insert_or_assign("target", toml::array{target("ds1307", 0x03)}); },
         "parameter 'address'"},
        {"address as text",
         [&](toml::table& t) { t.insert_or_assign("target", toml::array{text_address}); },
         "parameter 'address'"},
        {"no address",
         [&](toml::table& t) { t.insert_or_assign("target", toml::array{no_address}); },
         "target 1 (ds1307): parameter 'address' is missing"},
        {"two on one address",
         [](toml::table& t) {
             t.insert_or_assign("target",
                                toml::array{target("ds1307", 0x68), target("ds1307", 0x50),
                                            target("ds1307", 0x68)});
         },
         "target 3 (ds1307 at 0x68): parameter 'address' is taken by target 1 (ds1307)"},
        {"a parameter the chip does not have",
         [&](toml::table& t) { t.insert_or_assign("target", toml::array{extra}); },
         "target 1 (ds1307 at 0x68): parameter 'speed' is not a parameter of ds1307"},
        {"not a list", [](toml::table& t) { t.insert_or_assign("target", "ds1307"); },
         "parameter 'target' must be a list"},
        {"not a table", [](toml::table& t) { t.insert_or_assign("target", toml::array{0x68}); },
         "parameter 'target' (target 1) is not a table"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile p = mod().profile();
        c.change(unit_table(p));
        try {
            Hardware::build_devices(p);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("(pxa-i2c at 0x40301680)"), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

TEST_F(I2c, ChangedTargetsNeedAPowerOn) {
    rtc_read_registers();  // the hardware state of this power-on is made
    set_targets(toml::array{target("ds1307", 0x50)});
    sim::detach_module();
    sim::attach_module(dir);
    try {
        Hardware::get();
        ADD_FAILURE() << "a process with other targets shared the state";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("power it on again"), std::string::npos) << e.what();
    }
    power_on();
    set_up_pxa27x();
    EXPECT_TRUE(acknowledged(0x50));
}

TEST_F(I2c, ChipHelpersNeedAnI2cUnit) {
    mod().update_profile(
        [](sim::Profile& p) { p.table().insert_or_assign("device", toml::array{}); });
    power_on();
    EXPECT_THROW(rtc_read_registers(), std::runtime_error);
}

TEST_F(I2c, ChipHelpersNeedAClockOnTheBus) {
    set_targets(toml::array{});
    power_on();
    try {
        rtc_read_registers();
        ADD_FAILURE() << "a clock that is not there answered";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no ds1307"), std::string::npos) << e.what();
    }
}

}  // namespace
