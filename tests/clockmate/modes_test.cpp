// clockmate's WinMain run in the test process: the two jobs and their
// messages (log/debug.log holds exactly what the program wrote), the
// time-change registration made once, and the failures of the clock, the
// notification list and the I2C mutex.
#include <thread>

#include "clockmate/clockmate.h"
#include "clockmate_fixture.h"
#include "devices/bus.h"

namespace {

using namespace clockmate_test;
using sim::devices::RtcFault;

const RtcRegs kEndOf2069 = {0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00};
const SYSTEMTIME kSystemTime = make_time(2031, 5, 6, 7, 8, 9, 2);

class ModesTest : public ClockmateTest {
protected:
    int run(const char16_t* cmdline) {
        std::u16string text = cmdline ? cmdline : u"";
        std::vector<WCHAR> buffer(text.begin(), text.end());
        buffer.push_back(0);
        return WinMain(nullptr, nullptr, cmdline ? buffer.data() : nullptr, 1);
    }
    int restore() { return run(u""); }
    int store() { return run(u"AppRunAfterTimeChange"); }

    static void set_system_time(const SYSTEMTIME& t) { ASSERT_TRUE(SetSystemTime(&t)); }
    // System time to the minute: it runs on while the program works.
    static std::string system_minute() {
        SYSTEMTIME now;
        GetSystemTime(&now);
        return show(now).substr(0, 16);
    }
    // The registrations, "event path" one per line.
    static std::string registrations() {
        std::string out;
        for (const auto& r : sim::os::notifications_list())
            out += std::to_string(r.event) + " " + sim::to_utf8(r.application) + "\n";
        return out;
    }
    static std::string own() { return "1 " + sim::to_utf8(exe_path()) + "\n"; }
    static void register_app(const std::u16string& path,
                             LONG event = NOTIFICATION_EVENT_TIME_CHANGE) {
        std::vector<WCHAR> p(path.begin(), path.end());
        p.push_back(0);
        ASSERT_TRUE(CeRunAppAtEvent(p.data(), event));
    }
};

TEST_F(ModesTest, RestoreModeSetsTheSystemTimeAndRegisters) {
    sim::devices::rtc_write_registers(kEndOf2069);
    set_system_time(kSystemTime);
    EXPECT_EQ(restore(), 1);
    EXPECT_EQ(log("debug.log"), "RTC Time restored\r\n");
    EXPECT_EQ(system_minute(), "2069-12-31 23:59");
    SYSTEMTIME now;
    GetSystemTime(&now);
    EXPECT_EQ(now.wSecond, 25) << "restored to the second";
    EXPECT_EQ(registrations(), own());
}

TEST_F(ModesTest, StoreModeWritesTheSystemTimeToTheClock) {
    set_system_time(make_time(2024, 2, 29, 10, 7, 5, 4));
    EXPECT_EQ(store(), 1);
    EXPECT_EQ(log("debug.log"), "RTC Time set\r\n");
    EXPECT_EQ(hex(sim::devices::rtc_read_registers()), "05 07 10 05 29 02 24 00");
    EXPECT_EQ(registrations(), "") << "StoreMode neither checks nor makes the registration";
}

// Both jobs on each processor the modules carry (I2C on pins 117/118 of the
// PXA27x, 32/33 of the PXA3xx).
TEST_F(ModesTest, BothJobsOnEachProcessor) {
    for (const char* cpu : {"pxa270", "pxa320", "pxa300", "pxa310"}) {
        SCOPED_TRACE(cpu);
        use_cpu(cpu);
        sim::devices::rtc_write_registers(kEndOf2069);
        EXPECT_EQ(restore(), 1);
        EXPECT_EQ(system_minute(), "2069-12-31 23:59");
        release_helpers();
        set_system_time(kSystemTime);
        EXPECT_EQ(store(), 1);
        EXPECT_EQ(hex(sim::devices::rtc_read_registers()), "09 08 07 03 06 05 31 00");
        EXPECT_EQ(log("debug.log"), "RTC Time restored\r\nRTC Time set\r\n");
    }
}

// Only the exact keyword writes the clock; anything else reads it.
TEST_F(ModesTest, CommandLineChoosesTheJob) {
    struct Case {
        const char16_t* cmdline;
        bool store;
    };
    const Case cases[] = {
        {u"AppRunAfterTimeChange", true},
        {u"apprunaftertimechange", false},
        {u"APPRUNAFTERTIMECHANGE", false},
        {u"AppRunAfterTimeChange ", false},
        {u" AppRunAfterTimeChange", false},
        {u"AppRunAfterTimeChangeX", false},
        {u"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline ? sim::to_utf8(c.cmdline) : "(null)");
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(kEndOf2069);
        set_system_time(kSystemTime);
        EXPECT_EQ(run(c.cmdline), 1);
        if (c.store) {
            EXPECT_EQ(log("debug.log"), "RTC Time set\r\n");
            EXPECT_EQ(hex(sim::devices::rtc_read_registers()), "09 08 07 03 06 05 31 00");
        } else {
            EXPECT_EQ(log("debug.log"), "RTC Time restored\r\n");
            EXPECT_EQ(system_minute(), "2069-12-31 23:59");
        }
    }
}

// A clock without a valid time: the system time stays, the registration is
// made, so that the next time set on the module reaches the clock.
TEST_F(ModesTest, ClockWithoutValidTimeLeavesSystemTimeAndRegisters) {
    sim::devices::rtc_write_registers(kEndOf2069);
    sim::devices::rtc_set_flag(true);
    set_system_time(kSystemTime);
    EXPECT_EQ(restore(), 1);
    EXPECT_EQ(log("debug.log"), "Invalid time on External RTC, please set a valid time\r\n");
    EXPECT_EQ(system_minute(), "2031-05-06 07:08");
    EXPECT_EQ(registrations(), own());
}

// Registers that decode to no date the system takes (the digits are not
// checked when decoded), or a time the OS refuses for its own reasons: the
// system time is not set, so it is not reported restored. The clock holds no
// valid time, as with its flag set: the system time stays and the
// registration is made.
TEST_F(ModesTest, ClockTimeTheSystemRefusesIsAnInvalidTime) {
    struct Case {
        const char* id;
        RtcRegs regs;
        bool os_refuses;  // SetSystemTime fails whatever the time
    };
    const Case cases[] = {
        {"month register 0x1F (month 25)", {0x25, 0x59, 0x23, 0x07, 0x31, 0x1F, 0x69, 0x00}, false},
        {"month 0", {0x25, 0x59, 0x23, 0x07, 0x31, 0x00, 0x69, 0x00}, false},
        {"day 0", {0x25, 0x59, 0x23, 0x07, 0x00, 0x12, 0x69, 0x00}, false},
        {"30 February", {0x25, 0x59, 0x23, 0x07, 0x30, 0x02, 0x23, 0x00}, false},
        {"29 February of a common year", {0x00, 0x00, 0x12, 0x01, 0x29, 0x02, 0x23, 0x00}, false},
        {"hour 24", {0x25, 0x59, 0x24, 0x07, 0x31, 0x12, 0x69, 0x00}, false},
        {"minute 60", {0x25, 0x60, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00}, false},
        {"second units nibble 0xA (second 60)",
         {0x5A, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00},
         false},
        {"a valid time the OS refuses", kEndOf2069, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(c.regs);
        set_system_time(kSystemTime);
        if (c.os_refuses) sim::os::fault_inject("SetSystemTime", ERROR_INVALID_PARAMETER, -1);
        EXPECT_EQ(restore(), 1);
        sim::os::faults_reset();
        EXPECT_EQ(log("debug.log"), "Invalid time on External RTC, please set a valid time\r\n");
        EXPECT_EQ(system_minute(), "2031-05-06 07:08");
        EXPECT_EQ(registrations(), own());
        EXPECT_EQ(hex(sim::devices::rtc_read_registers()).substr(0, 17), hex(c.regs).substr(0, 17))
            << "the clock is only read";
    }
}

// A clock that cannot be reached: no time set, no registration; a write
// that went nowhere is an error (a byte nobody acknowledged fails).
TEST_F(ModesTest, ClockNotReachable) {
    struct Case {
        RtcFault fault;
        bool store;
        const char* message;
    };
    const Case cases[] = {
        {RtcFault::stuck, false, "No external RTC found\r\n"},
        {RtcFault::stuck, true, "Error while setting RTC time\r\n"},
        {RtcFault::absent, false, "No external RTC found\r\n"},
        {RtcFault::absent, true, "Error while setting RTC time\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::devices::rtc_fault_name(c.fault)) +
                     (c.store ? " StoreMode" : " RestoreMode"));
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(kEndOf2069);
        sim::devices::rtc_set_fault(c.fault);
        set_system_time(kSystemTime);
        EXPECT_EQ(c.store ? store() : restore(), 1);
        EXPECT_EQ(log("debug.log"), c.message);
        EXPECT_EQ(system_minute(), "2031-05-06 07:08");
        EXPECT_EQ(registrations(), "");
        sim::devices::rtc_set_fault(RtcFault::none);
        EXPECT_EQ(hex(sim::devices::rtc_read_registers()).substr(0, 8), "25 59 23")
            << "the clock was not written";
    }
}

// The registration is looked for by path, letter case ignored, whatever the
// event of the notification that names it.
TEST_F(ModesTest, RegistrationIsMadeOnce) {
    struct Case {
        const char* id;
        std::vector<std::pair<std::u16string, LONG>> before;
        bool adds;
    };
    const std::u16string upper = u"\\WINDOWS\\CLOCKMATEUNDERTEST.EXE";
    const Case cases[] = {
        {"none yet", {}, true},
        {"own path", {{exe_path(), NOTIFICATION_EVENT_TIME_CHANGE}}, false},
        {"own path in other letter case", {{upper, NOTIFICATION_EVENT_TIME_CHANGE}}, false},
        {"own path at another event", {{exe_path(), NOTIFICATION_EVENT_WAKEUP}}, false},
        {"other programs only",
         {{u"\\Windows\\other.exe", 1}, {u"\\Windows\\ClockmateUnderTest.exe.bak", 1}},
         true},
        {"own path after others", {{u"\\Windows\\other.exe", 1}, {exe_path(), 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(kEndOf2069);
        for (const auto& [path, event] : c.before) register_app(path, event);
        size_t count = sim::os::notifications_list().size();
        EXPECT_EQ(restore(), 1);
        EXPECT_EQ(sim::os::notifications_list().size(), count + (c.adds ? 1 : 0));
        if (c.adds) {
            EXPECT_EQ(sim::to_utf8(sim::os::notifications_list().back().application),
                      sim::to_utf8(exe_path()));
        }
    }
}

TEST_F(ModesTest, SecondRestoreRunAddsNoRegistration) {
    sim::devices::rtc_write_registers(kEndOf2069);
    EXPECT_EQ(restore(), 1);
    release_helpers();
    EXPECT_EQ(restore(), 1);
    EXPECT_EQ(log("debug.log"), "RTC Time restored\r\nRTC Time restored\r\n");
    EXPECT_EQ(registrations(), own());
}

// The own path is what gets registered, so it has to be whole: a path longer
// than MAX_PATH - 1 characters comes back cut and would name another program.
// Then nothing is registered; a path of exactly MAX_PATH - 1 fits.
TEST_F(ModesTest, OwnPathThatDoesNotFitIsNotRegistered) {
    const std::u16string dir = u"\\Windows\\";
    struct Case {
        size_t length;  // characters of the own path
        bool registers;
    };
    const Case cases[] = {{MAX_PATH - 2, true},  {MAX_PATH - 1, true}, {MAX_PATH, false},
                          {MAX_PATH + 1, false}, {300, false},         {1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        release_helpers();
        recreate(sim::ModuleSpec{});
        std::u16string path = dir + std::u16string(c.length - dir.size() - 4, u'c') + u".exe";
        ASSERT_EQ(path.size(), c.length);
        sim::os::process_info().exe_path = path;
        sim::devices::rtc_write_registers(kEndOf2069);
        EXPECT_EQ(restore(), 1);
        if (c.registers) {
            EXPECT_EQ(log("debug.log"), "RTC Time restored\r\n");
            EXPECT_EQ(registrations(), "1 " + sim::to_utf8(path) + "\n");
        } else {
            EXPECT_EQ(log("debug.log"),
                      "RTC Time restored\r\n"
                      "clockmate: own path unknown, not registered for time changes\r\n");
            EXPECT_EQ(registrations(), "");
        }
        EXPECT_EQ(system_minute(), "2069-12-31 23:59") << "the time is restored all the same";
    }
}

// More notifications than the first list holds: the list is asked for again
// with the room the platform reports, so a registration further down is
// still found.
TEST_F(ModesTest, RegistrationFoundBeyondTheFirstSixteen) {
    sim::devices::rtc_write_registers(kEndOf2069);
    for (int i = 0; i < 40; ++i)
        register_app(u"\\Windows\\app" + sim::from_utf8(std::to_string(i)) + u".exe");
    EXPECT_EQ(restore(), 1);
    ASSERT_EQ(sim::os::notifications_list().size(), 41u);
    release_helpers();
    EXPECT_EQ(restore(), 1);
    EXPECT_EQ(sim::os::notifications_list().size(), 41u) << "the 41st notification is the own one";
}

// A list that cannot be had: registered all the same (a duplicate costs one
// more StoreMode run, a missing one every later time change), and the run
// ends.
TEST_F(ModesTest, ListThatCannotBeHadStillRegisters) {
    struct Case {
        const char* id;
        const char* call;
        int others;
        size_t after;  // registrations after the run
    };
    const Case cases[] = {
        {"list refused", "CeGetUserNotificationHandles", 0, 1},
        {"list refused while registered", "CeGetUserNotificationHandles", -1, 2},
        {"no memory for a larger list", "LocalAlloc", 20, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        release_helpers();
        recreate(sim::ModuleSpec{});
        sim::devices::rtc_write_registers(kEndOf2069);
        if (c.others < 0) register_app(exe_path());
        for (int i = 0; i < c.others; ++i)
            register_app(u"\\Windows\\app" + sim::from_utf8(std::to_string(i)) + u".exe");
        sim::os::fault_inject(c.call, ERROR_NOT_ENOUGH_MEMORY, -1);
        EXPECT_EQ(restore(), 1);
        sim::os::faults_reset();
        EXPECT_EQ(log("debug.log"), "RTC Time restored\r\n");
        EXPECT_EQ(sim::os::notifications_list().size(), c.after);
        EXPECT_EQ(sim::to_utf8(sim::os::notifications_list().back().application),
                  sim::to_utf8(exe_path()));
    }
}

// A notification that cannot be copied is passed over; the rest are looked at.
TEST_F(ModesTest, NotificationThatCannotBeCopiedIsPassedOver) {
    sim::devices::rtc_write_registers(kEndOf2069);
    register_app(u"\\Windows\\other.exe");
    register_app(exe_path());
    sim::os::fault_inject("CeGetUserNotification", ERROR_GEN_FAILURE, 1);
    EXPECT_EQ(restore(), 1);
    EXPECT_EQ(sim::os::notifications_list().size(), 2u);
}

// Without the I2C mutex the program does not touch the bus: one debug line,
// nothing else.
TEST_F(ModesTest, NoMutexNoBusAccess) {
    struct Case {
        const char* call;
        const char* message;
    };
    const Case cases[] = {
        {"CreateMutexW", "clockmate: cannot create the I2C mutex\r\n"},
        {"WaitForSingleObject", "clockmate: cannot wait for the I2C mutex\r\n"},
    };
    for (const Case& c : cases) {
        for (bool store_mode : {false, true}) {
            SCOPED_TRACE(std::string(c.call) + (store_mode ? " StoreMode" : " RestoreMode"));
            release_helpers();
            recreate(sim::ModuleSpec{});
            sim::devices::rtc_write_registers(kEndOf2069);
            set_system_time(kSystemTime);
            const DWORD icr = sim::devices::bus_read32(sim::devices::kI2cIcr);
            sim::os::fault_inject(c.call, ERROR_ACCESS_DENIED, -1, "I2C");
            sim::devices::i2c_log_start();
            EXPECT_EQ(store_mode ? store() : restore(), 1);
            sim::os::faults_reset();
            EXPECT_EQ(log("debug.log"), c.message);
            EXPECT_EQ(bus_log(), "");
            EXPECT_EQ(sim::devices::bus_read32(sim::devices::kI2cIcr), icr) << "unit not set up";
            EXPECT_EQ(system_minute(), "2031-05-06 07:08");
            EXPECT_EQ(hex(sim::devices::rtc_read_registers()).substr(0, 8), "25 59 23");
            EXPECT_EQ(registrations(), "");
        }
    }
}

// The mutex is released on every path: a second run in the same process
// (another thread of the module could not take it otherwise) gets it.
TEST_F(ModesTest, MutexIsReleasedOnEveryPath) {
    sim::devices::rtc_set_fault(RtcFault::absent);
    EXPECT_EQ(restore(), 1);
    EXPECT_EQ(store(), 1);
    HANDLE m = CreateMutexW(nullptr, FALSE, u"I2C");
    ASSERT_NE(m, nullptr);
    DWORD got = WAIT_FAILED;
    std::thread other([&] {
        got = WaitForSingleObject(m, 0);
        if (got == WAIT_OBJECT_0) ReleaseMutex(m);
    });
    other.join();
    EXPECT_EQ(got, static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(m);
}

}  // namespace
