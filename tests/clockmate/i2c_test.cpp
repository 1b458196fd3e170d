// clockmate's I2C master against the simulated I2C unit and clock chip: the
// set-up of unit, clock and pins on each processor, the byte sequences of a
// register read and write as the chip sees them, and every way a transfer
// fails — a bit that never comes, a byte nobody acknowledges, a unit that
// could not be mapped.
#include "clockmate_fixture.h"
#include "devices/bus.h"

namespace {

using namespace clockmate_test;
using sim::devices::bus_read32;
using sim::devices::kI2cIcr;
using sim::devices::kI2cIsar;

const RtcRegs kEndOf2069 = {0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00};

TEST_F(ClockmateTest, InitSetsUpUnitClockAndPinsOnEachProcessor) {
    struct Case {
        const char* cpu;
        unsigned scl, sda;
        bool pin_functions_readable;  // the PXA300 gets the PXA27x layout, which it has not
    };
    const Case cases[] = {
        {"pxa270", 117, 118, true},
        {"pxa320", 32, 33, true},
        {"pxa300", 32, 33, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        use_cpu(c.cpu);
        I2cInit();
        EXPECT_EQ(bus_read32(kI2cIcr), 0x60u) << "IUE and SCLE, out of reset, standard speed";
        EXPECT_EQ(bus_read32(kI2cIsar), 0x12u);
        EXPECT_EQ(ClockIsEnabled(CLOCK_UNIT_I2C), 1u);
        if (c.pin_functions_readable) {
            EXPECT_EQ(GpioGetFunction(c.scl), 1u);
            EXPECT_EQ(GpioGetFunction(c.sda), 1u);
        }
        EXPECT_EQ(GpioGetDirection(c.scl), 1u);
        EXPECT_EQ(GpioGetDirection(c.sda), 1u);

        // And the clock chip answers over it.
        sim::devices::rtc_write_registers(kEndOf2069);
        SYSTEMTIME t;
        ASSERT_TRUE(RtcGetTime(&t));
        EXPECT_EQ(show(t), "2069-12-31 23:59:25 dow 6");
        release_helpers();
    }
}

TEST_F(ClockmateTest, RegisterReadAsTheChipSeesIt) {
    I2cInit();
    sim::devices::rtc_write_registers(kEndOf2069);
    sim::devices::i2c_log_start();
    BYTE got[8] = {};
    ASSERT_TRUE(I2cReadRegisters(RTC_ADDRESS, got, 0, 8));
    EXPECT_EQ(bus_log(), read_sequence(kEndOf2069));
    EXPECT_EQ(hex(RtcRegs{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7]}),
              hex(kEndOf2069));
    EXPECT_EQ(bus_read32(kI2cIcr) & 0x7u, 0u) << "START, STOP and ACKNAK clear after a transfer";
}

TEST_F(ClockmateTest, RegisterWriteAsTheChipSeesIt) {
    I2cInit();
    ASSERT_NE(sim::devices::rtc_read_registers()[1] & 0x80, 0)
        << "a new chip reports no valid time";
    sim::devices::i2c_log_start();
    SYSTEMTIME leap = make_time(2024, 2, 29, 10, 7, 5, 4);
    ASSERT_TRUE(RtcSetTime(&leap));
    const RtcRegs sent = {0x05, 0x07, 0x10, 0x05, 0x29, 0x02, 0x24, 0x00};
    EXPECT_EQ(bus_log(), write_sequence(sent));
    EXPECT_EQ(hex(sim::devices::rtc_read_registers()), hex(sent)) << "flag cleared, time stored";
    EXPECT_EQ(bus_read32(kI2cIcr) & 0x7u, 0u);

    SYSTEMTIME back;
    ASSERT_TRUE(RtcGetTime(&back));
    EXPECT_EQ(show(back), "2024-02-29 10:07:05 dow 4");
}

// The chip's reading of a year the window does not hold: 2075 is stored as
// 75 and comes back as 1975.
TEST_F(ClockmateTest, YearOutsideTheWindowComesBackACenturyEarly) {
    I2cInit();
    SYSTEMTIME t = make_time(2075, 6, 30, 8, 15, 0, 0);
    ASSERT_TRUE(RtcSetTime(&t));
    EXPECT_EQ(sim::devices::rtc_read_registers()[6], 0x75);
    SYSTEMTIME back;
    ASSERT_TRUE(RtcGetTime(&back));
    EXPECT_EQ(show(back), "1975-06-30 08:15:00 dow 0");
}

// Each failure: the transfer reports it, the bus shows how far it got, and
// the time it took is that of the wait that gave up (polls 1 ms apart).
TEST_F(ClockmateTest, TransfersFailWhenTheBusOrTheDeviceDoesNotAnswer) {
    struct Case {
        const char* id;
        sim::devices::RtcFault fault;
        unsigned address;
        std::string write_bus;  // what the bus saw of a failed write transfer
        std::string read_bus;   // ... and of a failed read
        DWORD min_ms, max_ms;   // virtual time the failed transfer took
        bool needs_reset;       // the next transfer works only after I2cInit
    };
    const Case cases[] = {
        // A byte nobody acknowledges: ITE comes with ACKNAK and BED at once.
        {"clock absent", sim::devices::RtcFault::absent, RTC_ADDRESS, "S\nA D0 nak\n",
         "S\nA D1 nak\n", 0, 5, false},
        {"nobody at 0x50", sim::devices::RtcFault::none, 0x50, "S\nA A0 nak\n", "S\nA A1 nak\n", 0,
         5, false},
        // The address byte never ends: 20 polls of ITE 1 ms apart, then the
        // unit is left with the byte on the bus until the next run resets it.
        {"stuck bus", sim::devices::RtcFault::stuck, RTC_ADDRESS, "", "", 20, 21, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(kEndOf2069);
        sim::devices::rtc_set_fault(c.fault);
        I2cInit();
        BYTE regs[8] = {};

        struct Call {
            const char* name;
            std::function<BOOL()> run;
            std::string bus;
        };
        const Call calls[] = {
            {"I2cReadRegisters", [&] { return I2cReadRegisters(c.address, regs, 0, 8); },
             c.write_bus},
            {"I2cWriteRegisters", [&] { return I2cWriteRegisters(c.address, regs, 0, 8); },
             c.write_bus},
            {"I2cRead", [&] { return I2cRead(c.address, regs, 8, TRUE); }, c.read_bus},
            {"I2cWrite", [&] { return I2cWrite(c.address, regs, 8, TRUE); }, c.write_bus},
            {"RtcGetTime",
             [&] {
                 SYSTEMTIME t;
                 return RtcGetTime(&t);
             },
             c.address == RTC_ADDRESS ? c.write_bus : ""},
        };
        for (const Call& call : calls) {
            if (c.address != RTC_ADDRESS && call.bus.empty()) continue;
            SCOPED_TRACE(call.name);
            sim::devices::i2c_log_start();
            DWORD before = GetTickCount();
            EXPECT_FALSE(call.run());
            DWORD took = GetTickCount() - before;
            std::string bus = bus_log();
            // A START after a failed transfer is a repeated START on the bus.
            if (bus.rfind("Sr\n", 0) == 0) bus = "S\n" + bus.substr(3);
            EXPECT_EQ(bus, call.bus);
            EXPECT_GE(took, c.min_ms);
            EXPECT_LE(took, c.max_ms);
        }
        EXPECT_EQ(hex(sim::devices::rtc_read_registers()).substr(0, 8), "25 59 23")
            << "nothing reached the clock";

        // Once the clock answers again, the next transfer starts over with a
        // START and works (after a stuck bus, once a new run reset the unit).
        sim::devices::rtc_set_fault(sim::devices::RtcFault::none);
        if (c.needs_reset) {
            release_helpers();
            I2cInit();
        }
        SYSTEMTIME t;
        ASSERT_TRUE(RtcGetTime(&t));
        EXPECT_EQ(show(t), "2069-12-31 23:59:25 dow 6");
    }
}

// Each wait's budget of polls, 1 ms apart, is its time-out in virtual time:
// a bit that never comes costs n ms (the bus accesses add microseconds), not
// more — the unit model's fast-forward of polling loops leaves a loop that
// sleeps alone.
TEST_F(ClockmateTest, WaitThatGivesUpTakesItsPollsInMilliseconds) {
    struct Case {
        const char* id;
        BOOL (*wait)(unsigned);
        unsigned polls;
    };
    const Case cases[] = {
        {"ITE after START and address", I2cWaitTransmitEmpty, 20},
        {"IRF after a received byte", I2cWaitReceiveFull, 60},
        {"ITE after a sent byte", I2cWaitTransmitEmpty, 250},
        {"no polls", I2cWaitTransmitEmpty, 0},
    };
    I2cInit();
    sim::devices::rtc_set_fault(sim::devices::RtcFault::stuck);
    BYTE address = 0;
    // A byte that never ends is left on the bus.
    ASSERT_FALSE(I2cWrite(RTC_ADDRESS, &address, 1, TRUE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        DWORD before = GetTickCount();
        EXPECT_FALSE(c.wait(c.polls));
        DWORD took = GetTickCount() - before;
        EXPECT_GE(took, c.polls);
        EXPECT_LE(took, c.polls + 1);
    }
}

TEST_F(ClockmateTest, UnmappedUnitFailsEveryTransferWithoutTouchingIt) {
    sim::os::fault_inject("VirtualCopy", ERROR_NOT_ENOUGH_MEMORY, -1, "0x40301000");
    const DWORD icr_before = bus_read32(kI2cIcr);
    I2cInit();
    sim::devices::i2c_log_start();
    DWORD before = GetTickCount();
    BYTE regs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SYSTEMTIME t = make_time(2024, 1, 1, 0, 0, 0, 1);
    EXPECT_FALSE(I2cWaitTransmitEmpty(10));
    EXPECT_FALSE(I2cWaitReceiveFull(10));
    EXPECT_FALSE(I2cWrite(RTC_ADDRESS, regs, 8, TRUE));
    EXPECT_FALSE(I2cRead(RTC_ADDRESS, regs, 8, TRUE));
    EXPECT_FALSE(I2cReadRegisters(RTC_ADDRESS, regs, 0, 8));
    EXPECT_FALSE(I2cWriteRegisters(RTC_ADDRESS, regs, 0, 8));
    EXPECT_FALSE(RtcGetTime(&t));
    EXPECT_FALSE(RtcSetTime(&t));
    EXPECT_EQ(GetTickCount() - before, 0u) << "no polling of a unit that is not there";
    EXPECT_EQ(bus_log(), "");
    EXPECT_EQ(bus_read32(kI2cIcr), icr_before);
    EXPECT_EQ(show(t), "2024-01-01 00:00:00 dow 1") << "a failed read leaves the time alone";
}

TEST_F(ClockmateTest, ArgumentsThatCannotBeTransferredAreRefusedBeforeTheBus) {
    I2cInit();
    sim::devices::i2c_log_start();
    BYTE byte = 0;
    EXPECT_FALSE(I2cRead(RTC_ADDRESS, &byte, 0, TRUE)) << "a read of no byte cannot be ended";
    EXPECT_FALSE(I2cRead(RTC_ADDRESS, nullptr, 1, TRUE));
    EXPECT_FALSE(I2cWrite(RTC_ADDRESS, nullptr, 1, TRUE));
    EXPECT_FALSE(I2cReadRegisters(RTC_ADDRESS, nullptr, 0, 8));
    EXPECT_FALSE(I2cWriteRegisters(RTC_ADDRESS, nullptr, 0, 8));
    EXPECT_FALSE(RtcGetTime(nullptr));
    EXPECT_FALSE(RtcSetTime(nullptr));
    EXPECT_EQ(bus_log(), "");
}

}  // namespace
