// The control words clockmate's I2C master writes to ICR, write by write,
// for register reads and writes of the clock chip and the short transfers
// the master allows: START with the address byte (ALDIE and STOP cleared),
// each further byte with TB and ALDIE, STOP only with the last byte of a
// transfer that asks for it, ACKNAK on the last byte received, and the
// closing write that leaves START, STOP and ACKNAK clear.
//
// The unit model's own log shows what a device sees, not the control words:
// the bus watch gives every write to ICR.
#include <cstdio>
#include <sstream>

#include "clockmate_fixture.h"
#include "devices/bus.h"

namespace {

using namespace clockmate_test;

void watch_icr() { sim::devices::bus_watch_start(sim::devices::kI2cIcr, sim::devices::kI2cIcr); }

// "69 1068 1060": the ICR writes since watch_icr(), in hex.
std::string take_icr_writes() {
    std::string out;
    char buf[16];
    for (const sim::devices::BusAccess& a : sim::devices::bus_watch_take()) {
        if (!a.write) continue;
        std::snprintf(buf, sizeof buf, "%s%X", out.empty() ? "" : " ",
                      static_cast<unsigned>(a.value));
        out += buf;
    }
    return out;
}

// Expands "1068*7" to seven words "1068", so that a long transfer reads as
// the shape it has.
std::string expand(const std::string& pattern) {
    std::istringstream in(pattern);
    std::string word, out;
    while (in >> word) {
        size_t star = word.find('*');
        int times = star == std::string::npos ? 1 : std::stoi(word.substr(star + 1));
        std::string w = word.substr(0, star);
        for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

class I2cControlTest : public ClockmateTest {
protected:
    void TearDown() override {
        sim::devices::bus_watch_take();
        ClockmateTest::TearDown();
    }
};

// With the unit just set up (ICR = IUE | SCLE = 0x60), the words written:
//   0x69   START and the address byte: (ICR AND NOT (ALDIE | STOP)) | START | TB
//   0x1068 a byte, acknowledged if received: TB | ALDIE, START, STOP and ACKNAK clear
//   0x106A the last byte sent, with STOP
//   0x106E the last byte received, not acknowledged, with STOP
//   0x106C the same without STOP
//   0x1060 the end of a transfer: STOP (and ACKNAK) cleared; TB the unit
//          cleared itself when the byte was done (0x61 after an address
//          byte alone, whose START word cleared ALDIE)
TEST_F(I2cControlTest, EachTransferWritesTheControlWordsOfItsBytes) {
    const BYTE data[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    struct Case {
        const char* id;
        std::function<BOOL(BYTE*)> run;
        const char* icr;  // the ICR writes, expanded by expand()
        const char* bus;  // what the clock chip saw, for orientation
    };
    const Case cases[] = {
        {"RtcGetTime: register 0, then 8 bytes read",
         [](BYTE*) {
             SYSTEMTIME t;
             return RtcGetTime(&t);
         },
         "69 1068 1060  69 1068*7 106E 1060",
         "S A D0 ack W 00 ack Sr A D1 ack R 25 ack R 59 ack R 23 ack R 07 ack R 31 ack R 12 ack "
         "R 69 ack R 00 nak P"},
        {"I2cReadRegisters: register 0, 7 bytes",
         [](BYTE* got) { return I2cReadRegisters(RTC_ADDRESS, got, 0, 7); },
         "69 1068 1060  69 1068*6 106E 1060",
         "S A D0 ack W 00 ack Sr A D1 ack R 25 ack R 59 ack R 23 ack R 07 ack R 31 ack R 12 ack "
         "R 69 nak P"},
        {"I2cReadRegisters: register 6, one byte",
         [](BYTE* got) { return I2cReadRegisters(RTC_ADDRESS, got, 6, 1); },
         "69 1068 1060  69 106E 1060", "S A D0 ack W 06 ack Sr A D1 ack R 69 nak P"},
        {"I2cReadRegisters: no register number, 2 bytes",
         [](BYTE* got) { return I2cReadRegisters(RTC_ADDRESS, got, I2C_NONE, 2); },
         "69 1068 106E 1060", "S A D1 ack R 25 ack R 59 nak P"},
        {"I2cRead: one byte, no STOP",
         [](BYTE* got) { return I2cRead(RTC_ADDRESS, got, 1, FALSE); }, "69 106C 1060",
         "S A D1 ack R 25 nak"},
        {"RtcSetTime: register 0, then 8 bytes written",
         [](BYTE*) {
             SYSTEMTIME t = make_time(2024, 2, 29, 10, 7, 5, 4);
             return RtcSetTime(&t);
         },
         "69 1068 1060  1068*7 106A 1060",
         "S A D0 ack W 00 ack W 05 ack W 07 ack W 10 ack W 05 ack W 29 ack W 02 ack W 24 ack "
         "W 00 ack P"},
        {"I2cWriteRegisters: register 0, 7 bytes",
         [&](BYTE*) { return I2cWriteRegisters(RTC_ADDRESS, data, 0, 7); },
         "69 1068 1060  1068*6 106A 1060",
         "S A D0 ack W 00 ack W 11 ack W 12 ack W 13 ack W 14 ack W 15 ack W 16 ack W 17 ack P"},
        {"I2cWriteRegisters: register 3, one byte",
         [&](BYTE*) { return I2cWriteRegisters(RTC_ADDRESS, data, 3, 1); },
         "69 1068 1060  106A 1060", "S A D0 ack W 03 ack W 11 ack P"},
        {"I2cWriteRegisters: no register number, 2 bytes",
         [&](BYTE*) { return I2cWriteRegisters(RTC_ADDRESS, data, I2C_NONE, 2); },
         "69 1068 106A 1060", "S A D0 ack W 11 ack W 12 ack P"},
        // No byte to send, so no byte carries the STOP: the address (and the
        // register number) go out and the transfer is left open.
        {"I2cWriteRegisters: register 0, no bytes",
         [](BYTE*) { return I2cWriteRegisters(RTC_ADDRESS, nullptr, 0, 0); }, "69 1068 1060  1060",
         "S A D0 ack W 00 ack"},
        {"I2cWrite: address only", [](BYTE*) { return I2cWrite(RTC_ADDRESS, nullptr, 0, TRUE); },
         "69 61", "S A D0 ack"},
        {"I2cWrite: 2 bytes, no STOP", [&](BYTE*) { return I2cWrite(RTC_ADDRESS, data, 2, FALSE); },
         "69 1068 1068 1060", "S A D0 ack W 11 ack W 12 ack"},
    };
    const RtcRegs end_of_2069 = {0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(end_of_2069);
        I2cInit();
        ASSERT_EQ(sim::devices::bus_read32(sim::devices::kI2cIcr), 0x60u);
        BYTE got[8] = {};
        watch_icr();
        sim::devices::i2c_log_start();
        ASSERT_TRUE(c.run(got));
        EXPECT_EQ(take_icr_writes(), expand(c.icr));
        std::string bus = bus_log();
        for (char& ch : bus)
            if (ch == '\n') ch = ' ';
        EXPECT_EQ(bus, std::string(c.bus) + " ");
    }
}

// A transfer that fails stops writing at once: a missing acknowledge of the
// address byte leaves the START word as the last one, with no STOP sent; the
// next transfer begins with a START of its own.
TEST_F(I2cControlTest, FailedTransferEndsAfterItsStartWord) {
    sim::devices::rtc_set_fault(sim::devices::RtcFault::absent);
    I2cInit();
    BYTE got[8] = {};
    watch_icr();
    EXPECT_FALSE(I2cReadRegisters(RTC_ADDRESS, got, 0, 8));
    EXPECT_EQ(take_icr_writes(), "69");

    sim::devices::rtc_set_fault(sim::devices::RtcFault::none);
    watch_icr();
    EXPECT_TRUE(I2cReadRegisters(RTC_ADDRESS, got, 0, 1));
    EXPECT_EQ(take_icr_writes(), "69 1068 1060 69 106E 1060");
}

}  // namespace
