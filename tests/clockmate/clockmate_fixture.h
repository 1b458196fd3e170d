// Shared by clockmate's tests: a module per case with the processor chosen,
// the process-wide state of the hardware helpers and of the I2C master
// dropped around each case (it outlives a module in one test process), the
// clock chip set and read directly, and the I2C bus log in one line per event.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "clockmate/i2c.h"
#include "clockmate/rtc.h"
#include "core/faults.h"
#include "core/profile.h"
#include "core/runtime.h"
#include "core/wstr.h"
#include "devices/pxa_i2c.h"
#include "devices/rtc_ds1307.h"
#include "hw/clock.h"
#include "hw/gpio.h"
#include "os/notifications.h"
#include "support/module_fixture.h"

namespace clockmate_test {

using RtcRegs = std::array<uint8_t, 8>;

inline std::string hex(const RtcRegs& r) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < r.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", r[i]);
        out += buf;
    }
    return out;
}

// "2024-02-29 10:07:05 dow 4"; the year in hex when it is the not-valid mark.
inline std::string show(const SYSTEMTIME& t) {
    char buf[64];
    if (t.wYear == 0xFFFF)
        std::snprintf(buf, sizeof buf, "FFFF-%02u-%02u %02u:%02u:%02u dow %u", t.wMonth, t.wDay,
                      t.wHour, t.wMinute, t.wSecond, t.wDayOfWeek);
    else
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u dow %u", t.wYear, t.wMonth,
                      t.wDay, t.wHour, t.wMinute, t.wSecond, t.wDayOfWeek);
    return buf;
}

inline SYSTEMTIME make_time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD dow) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDayOfWeek = dow;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    return t;
}

// The bus events since i2c_log_start(), one per line.
inline std::string bus_log() {
    std::string out;
    for (const auto& e : sim::devices::i2c_log_take()) out += sim::devices::describe(e) + "\n";
    return out;
}

// The bus as a device sees a register read or write of the clock chip.
inline std::string read_sequence(const RtcRegs& regs) {
    std::string out = "S\nA D0 ack\nW 00 ack\nSr\nA D1 ack\n";
    char buf[16];
    for (size_t i = 0; i < regs.size(); ++i) {
        std::snprintf(buf, sizeof buf, "R %02X %s\n", regs[i], i + 1 < regs.size() ? "ack" : "nak");
        out += buf;
    }
    return out + "P\n";
}
inline std::string write_sequence(const RtcRegs& regs) {
    std::string out = "S\nA D0 ack\nW 00 ack\n";
    char buf[16];
    for (uint8_t b : regs) {
        std::snprintf(buf, sizeof buf, "W %02X ack\n", b);
        out += buf;
    }
    return out + "P\n";
}

class ClockmateTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        release_helpers();
        sim::os::process_info().exe_path = exe_path();
    }
    void TearDown() override {
        sim::devices::i2c_log_take();
        release_helpers();
        ModuleTest::TearDown();
    }

    // A fresh module with this processor ("pxa270", "pxa320", "pxa300").
    void use_cpu(const std::string& cpu) {
        release_helpers();
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu(cpu);
        recreate(desc);
    }

    // The program's own path in these in-process runs: no file of the module,
    // so the platform's start of it after a time change runs nothing.
    static std::u16string exe_path() { return u"\\Windows\\ClockmateUnderTest.exe"; }

    static void release_helpers() {
        I2cTestReset();
        GpioRelease();
        ClockRelease();
    }
};

}  // namespace clockmate_test
