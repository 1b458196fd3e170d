// The whole loop with real processes: the built clockmate restores the
// system time at start-up and registers; every later change of the system
// time makes the platform start clockmate again ("AppRunAfterTimeChange"),
// which waits for the I2C mutex and writes the new time to the clock.
// Processes run in real time: the test waits for their lines in the debug
// log with a bounded poll.
#include <chrono>
#include <filesystem>
#include <thread>

#include "clockmate_fixture.h"
#include "core/module.h"

namespace {

using namespace clockmate_test;
namespace fs = std::filesystem;

constexpr const char* kRestored = "RTC Time restored\r\n";
constexpr const char* kSet = "RTC Time set\r\n";

class LoopTest : public ClockmateTest {
protected:
    // The module's own clockmate, as its start-up would run it.
    tessaro_test::RunResult boot_run() {
        return tessaro_test::run({tessaro_test::bin("clockmate"), "--module", dir.string()});
    }

    // Waits, in real time and at most 30 s, until the debug log holds `text`
    // `times` times; the log as it then is.
    std::string wait_for_log(const std::string& text, int times) {
        std::string now;
        for (int i = 0; i < 3000; ++i) {
            now = log("debug.log");
            int found = 0;
            for (size_t at = now.find(text); at != std::string::npos; at = now.find(text, at + 1))
                ++found;
            if (found >= times) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return now;
    }

    // Returns once no run holds the I2C mutex any more (the runs started by
    // the platform have done their bus work).
    static void wait_for_runs() {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"I2C");
        ASSERT_NE(m, nullptr);
        DWORD r = WaitForSingleObject(m, INFINITE);
        EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) << r;
        ReleaseMutex(m);
        CloseHandle(m);
    }

    static std::string clock_minute() {
        SYSTEMTIME t;
        RtcRegs r = sim::devices::rtc_read_registers();
        BYTE regs[8] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
        RtcDecode(regs, &t);
        return show(t).substr(0, 16);
    }
    static std::string system_minute() {
        SYSTEMTIME now;
        GetSystemTime(&now);
        return show(now).substr(0, 16);
    }
    static std::string registrations() {
        std::string out;
        for (const auto& r : sim::os::notifications_list())
            out += std::to_string(r.event) + " " + sim::to_utf8(r.application) + "\n";
        return out;
    }
};

TEST_F(LoopTest, BootRestoresRegistersAndTimeChangesReachTheClock) {
    const RtcRegs t1 = {0x05, 0x04, 0x03, 0x04, 0x02, 0x01, 0x30, 0x00};  // 2030-01-02 03:04:05
    sim::devices::rtc_write_registers(t1);

    // First start-up: the time comes from the clock; clockmate registers
    // itself. Nothing was registered when it set the time, so no second run.
    auto first = boot_run();
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(log("debug.log"), kRestored);
    EXPECT_EQ(system_minute(), "2030-01-02 03:04");
    EXPECT_EQ(registrations(), "1 \\Windows\\clockmate.exe\n");

    // Someone sets the system time: the platform starts clockmate, which
    // writes it to the clock.
    SYSTEMTIME t2 = make_time(2041, 7, 8, 9, 10, 11, 1);
    ASSERT_TRUE(SetSystemTime(&t2));
    std::string after = wait_for_log(kSet, 1);
    EXPECT_EQ(after, std::string(kRestored) + kSet);
    EXPECT_EQ(clock_minute(), "2041-07-08 09:10");

    // Next start-up: the time restored from the clock is itself a change of
    // the system time, so the platform starts a StoreMode run while the
    // RestoreMode run still holds the I2C mutex; it writes the time back once
    // the mutex is free. No second registration.
    sim::devices::rtc_write_registers(t1);
    auto second = boot_run();
    EXPECT_EQ(second.status, 1) << second.err;
    after = wait_for_log(kSet, 2);
    EXPECT_EQ(after, std::string(kRestored) + kSet + kRestored + kSet);
    EXPECT_EQ(system_minute(), "2030-01-02 03:04");
    EXPECT_EQ(clock_minute(), "2030-01-02 03:04");
    EXPECT_EQ(registrations(), "1 \\Windows\\clockmate.exe\n");
    wait_for_runs();
}

// The StoreMode run started by a time change blocks on the I2C mutex while
// another process holds it, and writes the clock only once it is released.
TEST_F(LoopTest, StoreRunWaitsForTheI2cMutex) {
    sim::devices::rtc_write_registers({0x25, 0x59, 0x23, 0x07, 0x31, 0x12, 0x69, 0x00});
    std::vector<WCHAR> path;
    for (char16_t c : std::u16string(u"\\Windows\\clockmate.exe")) path.push_back(c);
    path.push_back(0);
    ASSERT_TRUE(CeRunAppAtEvent(path.data(), NOTIFICATION_EVENT_TIME_CHANGE));

    tessaro_test::Background holder(
        {tessaro_test::bin("mutex_holder"), "--module", dir.string(), "I2C", "holder", "release"});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.wait_for_file(dir / "holder.held")) << "mutex_holder did not take the mutex";

    SYSTEMTIME t = make_time(2033, 3, 3, 3, 33, 33, 4);
    ASSERT_TRUE(SetSystemTime(&t));
    // The platform's run has had time to start and reach the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(log("debug.log"), "") << "wrote the clock while another held the I2C mutex";
    EXPECT_EQ(clock_minute(), "2069-12-31 23:59");

    sim::write_file_atomic(dir / "holder.go", "go\n");
    EXPECT_EQ(holder.join(), 0);
    EXPECT_EQ(wait_for_log(kSet, 1), kSet);
    EXPECT_EQ(clock_minute(), "2033-03-03 03:33");
    wait_for_runs();
}

}  // namespace
