// tessaro time and tessaro rtc, run as the host tool on a module: the
// system time, the clock chip's registers and faults, and bad input that
// ends with one error line and changes nothing.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "ce.h"
#include "devices/rtc_ds1307.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::RunResult;

// The cases act through the tool's arguments, exit status and two output streams, and some then
// read the same state in this process through the simulator or system calls. That catches a tool
// that only reports a change without making it on the module.
class TimeCmd : public tessaro_test::ModuleTest {
protected:
    // The list is taken by value, so putting the program's path in front leaves the caller's
    // arguments as they were.
    RunResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), bin("tessaro"));
        return tessaro_test::run(args);
    }
    // For runs that must succeed: status 0 and nothing on the error stream. The checks are not
    // fatal, so a failed run still returns its output and the case goes on.
    std::string ok(std::vector<std::string> args) {
        RunResult r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    std::string m() const { return dir.string(); }
};

// Registers 0 to 6 are two-digit decimal fields shown in hex: seconds, minutes, hours, weekday,
// day, month, year. Bit 7 of register 1 is the not-valid flag, so 80 on the new module means
// minute 0 with the flag set.
TEST_F(TimeCmd, RtcGetShowsRegistersTimeAndFault) {
    EXPECT_EQ(
        ok({"rtc", m(), "get"}),
        "registers 00 80 00 01 01 01 00 00\n"
        "time      not valid (flag set in register 1); the counters hold 2000-01-01 00:00:00\n"
        "fault     none\n");
    ok({"rtc", m(), "set", "2024-02-29 10:07:05"});
    // Thursday: register 3 is 4 + 1; the flag cleared.
    EXPECT_EQ(ok({"rtc", m(), "get"}),
              "registers 05 07 10 05 29 02 24 00\n"
              "time      2024-02-29 10:07:05\n"
              "fault     none\n");
    // The chip the programs reach over the bus holds the same.
    EXPECT_EQ(sim::devices::rtc_read_registers(),
              (std::array<uint8_t, 8>{0x05, 0x07, 0x10, 0x05, 0x29, 0x02, 0x24, 0x00}));
}

// Values are hex with or without 0x, and may come as separate arguments or as one split at spaces
// or commas. D9 is minute 59 plus the flag 80. Year 69 reads as 2069 and 70 as 1970. Nothing
// checks the date: 1999-02-29 did not exist, yet it is stored and shown.
TEST_F(TimeCmd, RtcSetRegsWritesTheEightRegistersAsGiven) {
    struct Case {
        std::vector<std::string> regs;
        std::string out;
    } cases[] = {
        {{"25", "59", "23", "07", "31", "12", "69", "00"},
         "registers 25 59 23 07 31 12 69 00\ntime      2069-12-31 23:59:25\n"},
        {{"0x25 0xD9 0x23 0x07 0x31 0x12 0x70 0x93"},
         "registers 25 D9 23 07 31 12 70 93\n"
         "time      not valid (flag set in register 1); the counters hold 1970-12-31 23:59:25\n"},
        {{"5,7,10,5,29,2,99,0"},
         "registers 05 07 10 05 29 02 99 00\ntime      1999-02-29 10:07:05\n"},
    };
    // The cases share one chip, so each write must replace all that the one before left, including
    // the flag the second case sets.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"rtc", m(), "set", "--regs"};
        args.insert(args.end(), c.regs.begin(), c.regs.end());
        ok(args);
        EXPECT_EQ(ok({"rtc", m(), "get"}), c.out + "fault     none\n");
    }
}

TEST_F(TimeCmd, RtcFaultsAreTheChipsUntilCleared) {
    ok({"rtc", m(), "set", "2024-02-29 10:07:05"});
    // Each fault replaces the one before. The get must exit with 0 even while the chip is absent
    // or stuck, since it reports the fault instead of failing on it.
    for (const char* f : {"absent", "stuck", "none"}) {
        ok({"rtc", m(), "fault", f});
        std::string out = ok({"rtc", m(), "get"});
        EXPECT_NE(out.find("fault     " + std::string(f) + "\n"), std::string::npos) << out;
    }
    ok({"rtc", m(), "fault", "stuck"});
    EXPECT_EQ(sim::devices::rtc_fault(), sim::devices::RtcFault::stuck);
    // Setting the flag turns minute 07 into 87 and leaves the other registers alone, even on a
    // stuck chip.
    ok({"rtc", m(), "flag", "on"});
    std::string out = ok({"rtc", m(), "get"});
    EXPECT_NE(out.find("registers 05 87 10"), std::string::npos) << out;
    EXPECT_NE(out.find("not valid"), std::string::npos) << out;
    EXPECT_NE(out.find("fault     stuck"), std::string::npos) << "flag leaves the fault" << out;
}

// The time-not-valid flag is the chip's state: no fault clears it, "flag
// off" does, as the next time written would.
TEST_F(TimeCmd, RtcFlagIsTheChipsStateNotAFault) {
    ok({"rtc", m(), "set", "2024-02-29 10:07:05"});
    ok({"rtc", m(), "flag", "on"});
    ok({"rtc", m(), "fault", "none"});
    EXPECT_NE(ok({"rtc", m(), "get"}).find("registers 05 87 10"), std::string::npos);
    // Only bit 7 goes, 87 back to 07, so the time set before is valid again without being written
    // anew.
    ok({"rtc", m(), "flag", "off"});
    EXPECT_EQ(ok({"rtc", m(), "get"}),
              "registers 05 07 10 05 29 02 24 00\ntime      2024-02-29 10:07:05\nfault     none\n");
}

TEST_F(TimeCmd, TimeSetIsTheModulesSetSystemTime) {
    ok({"time", m(), "set", "2024-02-29 10:07:05"});
    EXPECT_EQ(ok({"time", m(), "get"}), "2024-02-29 10:07:05\n");
    SYSTEMTIME st;
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wSecond, 5);

    // Like any change of the system time, it starts the programs
    // registered for the time change.
    {
        // The temporary stream closes at the end of this statement, so the program file is
        // complete before it is registered. The registration comes after the first set, so only
        // the second one can start the program.
        std::ofstream(dir / "fs" / "Windows" / "echo.exe") << "#!tessaro echo_program\n";
        std::u16string app = u"\\Windows\\echo.exe";
        ASSERT_TRUE(CeRunAppAtEvent(app.data(), NOTIFICATION_EVENT_TIME_CHANGE));
    }
    ok({"time", m(), "set", "2030-01-02 03:04:05"});
    bool seen = false;
    // The program runs on its own after the tool returns, so its log line is polled for, up to
    // 2000 times 10 ms, about 20 s.
    for (int i = 0; i < 2000 && !seen; ++i) {
        seen = log("debug.log").find("cmdline=[AppRunAfterTimeChange]") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << log("debug.log");
}

TEST_F(TimeCmd, BadInputEndsWithOneLineAndChangesNothing) {
    ok({"rtc", m(), "set", "2024-02-29 10:07:05"});
    ok({"time", m(), "set", "2024-02-29 10:07:05"});
    // The message is a fragment the error line must contain. Registers count from 0, so a bad
    // eighth value is register 7, and 100 is too large for one byte. The chip's two-digit year
    // limits it to 1970 to 2069, while the system time refuses 1600, the year before FILETIME
    // begins.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"rtc", m(), "set", "2024-13-01 00:00:00"}, "no such date"},
        {{"rtc", m(), "set", "2023-02-29 00:00:00"}, "no such date"},
        {{"rtc", m(), "set", "2024-02-29 24:00:00"}, "no such date"},
        {{"rtc", m(), "set", "24-02-29 10:07:05"}, "YYYY-MM-DD hh:mm:ss"},
        {{"rtc", m(), "set", "2024-02-29T10:07:05"}, "YYYY-MM-DD hh:mm:ss"},
        {{"rtc", m(), "set", "2075-01-01 00:00:00"}, "1970 to 2069"},
        {{"rtc", m(), "set"}, "needs a time"},
        {{"rtc", m(), "set", "--regs", "1", "2", "3"}, "8 registers"},
        {{"rtc", m(), "set", "--regs", "1 2 3 4 5 6 7 8 9"}, "8 registers"},
        {{"rtc", m(), "set", "--regs", "1 2 3 4 5 6 7 GG"}, "register 7"},
        {{"rtc", m(), "set", "--regs", "1 2 3 4 5 6 7 100"}, "register 7"},
        {{"rtc", m(), "get", "--regs", "1 2 3 4 5 6 7 8"}, "rtc set only"},
        {{"rtc", m(), "get", "now"}, "takes no value"},
        {{"rtc", m(), "fault", "broken"}, "expected absent, stuck or none"},
        {{"rtc", m(), "fault"}, "expected absent, stuck or none"},
        {{"rtc", m(), "fault", "flag"}, "tessaro rtc DIR flag on|off"},
        {{"rtc", m(), "flag", "set"}, "expected on or off"},
        {{"rtc", m(), "flag"}, "expected on or off"},
        {{"rtc", m(), "wind"}, "expected get, set, fault or flag"},
        {{"time", m(), "set", "yesterday"}, "YYYY-MM-DD hh:mm:ss"},
        {{"time", m(), "set", "1600-12-31 23:59:59"}, "no such date"},
        {{"time", m(), "set"}, "needs a time"},
        {{"time", m(), "get", "2024-02-29 10:07:05"}, "takes no value"},
        {{"time", m(), "rewind"}, "expected get or set"},
        {{"rtc", m() + "/missing", "get"}, "no module"},
        {{"time", m() + "/missing", "get"}, "no module"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        RunResult r = tool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // A search limited to position 0 finds the prefix only at the very start of the error
        // text.
        EXPECT_EQ(r.err.rfind("tessaro: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Both clocks must still hold the times set at the top. The exact seconds can match only
    // because neither clock advances by itself during the runs above.
    EXPECT_EQ(ok({"rtc", m(), "get"}),
              "registers 05 07 10 05 29 02 24 00\ntime      2024-02-29 10:07:05\nfault     none\n");
    EXPECT_EQ(ok({"time", m(), "get"}), "2024-02-29 10:07:05\n");
}

TEST_F(TimeCmd, RtcNeedsAnI2cUnit) {
    // An empty device list leaves the module without any I2C unit through which the clock chip
    // could be reached.
    mod().update_profile(
        [](sim::Profile& p) { p.table().insert_or_assign("device", toml::array{}); });
    // The profile is changed first, then the module is detached, powered on again and attached, so
    // that the power-on already finds the empty device list.
    sim::detach_module();
    sim::Module(dir).power_on();
    sim::attach_module(dir);
    RunResult r = tool({"rtc", m(), "get"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no I2C unit"), std::string::npos) << r.err;
}

}  // namespace
