// bootstart's start-up between the tester and the notification loop: the
// pause of 1500 ms that gives the storage manager time to mount the flash
// disk, and the endless wait on the queue, which a notification request that
// failed leaves in place (the queue simply never signals).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "boot_fixture.h"
#include "bootstart.h"
#include "core/vclock.h"
#include "devices/nor_pair.h"
#include "os/devnotify.h"
#include "os/registry.h"

namespace {

constexpr uint64_t kMs = 1000000;

class StartupPauseTest : public boot_test::FlashDiskTest {
protected:
    void mount(const char16_t* folder) { ASSERT_EQ(sim::os::volume_mount(folder).error, 0u); }

    // Each started program's virtual start time, in ns, from log/processes.log
    // ("<seconds>.<microseconds> <what>").
    std::map<std::string, uint64_t> start_times() const {
        std::map<std::string, uint64_t> out;
        std::string all = log("processes.log");
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(at, end - at);
            at = end + 1;
            size_t dot = line.find('.'), space = line.find(' ');
            if (dot == std::string::npos || space == std::string::npos || dot > space) continue;
            uint64_t ns = std::stoull(line.substr(0, dot)) * 1000000000ull +
                          std::stoull(line.substr(dot + 1, space - dot - 1)) * 1000ull;
            out[line.substr(space + 1)] = ns;
        }
        return out;
    }
    // Real-time wait (at most 20 s) until `what` is among the started programs.
    bool wait_started(const std::string& what) {
        for (int i = 0; i < 2000; ++i) {
            if (started().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(StartupPauseTest, FlashDiskIsHandledOnlyAfterAPauseOf1500Ms) {
    // A tester in the flash, so that the pause can be measured from its start.
    set("config.12", "0x800000");
    std::ofstream img(dir / sim::devices::kNorImageFile,
                      std::ios::binary | std::ios::in | std::ios::out);
    img.seekp(TESTER_AREA_OFFSET);
    const char rec[36] = {'T', 'E', 'S', 'T', '\\', 't', '.', 'e', 'x', 'e', 0};
    img.write(rec, sizeof rec);
    img.write("\x03\0\0\0MZ!\0", 8);
    img.close();
    mount(u"\\Card");  // announced when the request is made, handled in the loop

    sim::os::set_end_idle_waits(true);
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<WCHAR*>(u""), 0), 0);
    std::map<std::string, uint64_t> at = start_times();
    const std::string tester = "\"\\t.exe\"", disk = "\"\\Flash Disk\\AutoRun\\disk.exe\"",
                      card = "\"\\Card\\AutoRun\\card.exe\"";
    ASSERT_EQ(at.count(tester), 1u) << log("processes.log");
    ASSERT_EQ(at.count(disk), 1u) << log("processes.log");
    ASSERT_EQ(at.count(card), 1u) << log("processes.log");
    // Between the tester's start and the flash disk's program: the queue, the
    // request, the pause and the disk's look-ups, which cost no device time.
    EXPECT_GE(at[disk] - at[tester], 1500 * kMs);
    EXPECT_LT(at[disk] - at[tester], 1510 * kMs);
    // The card, announced before the pause, waited in the queue until after it.
    EXPECT_GE(at[card], at[disk]);
}

// bootstart on a thread of the test process: the flash disk is handled, then
// it waits on its queue until the module ends the idle wait. A card mounted
// during the wait is handled when the request stands; when the request
// failed nothing is announced, but bootstart waits all the same.
TEST_F(StartupPauseTest, FailedNotificationRequestStillWaitsOnTheQueue) {
    struct Case {
        const char* id;
        bool request_fails;
        std::string started;  // at the end
    };
    const Case cases[] = {
        {"request made", false,
         "\"\\Flash Disk\\AutoRun\\disk.exe\"\n"
         "\"\\Card\\AutoRun\\card.exe\"\n"
         "\"\\Late\\AutoRun\\late.exe\"\n"},
        {"request failed", true, "\"\\Flash Disk\\AutoRun\\disk.exe\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        sim::os::faults_reset();
        FlashResetForTest();
        recreate(sim::ModuleSpec{});
        prepare_flash_disk();
        if (c.request_fails) sim::os::fault_inject("RequestDeviceNotifications", ERROR_OUTOFMEMORY);
        mount(u"\\Card");
        put("Late/AutoRun/late.exe", "L");

        std::atomic<bool> ended{false};
        int result = -1;
        std::thread boot([&] {
            try {
                result = WinMain(nullptr, nullptr, const_cast<WCHAR*>(u""), 0);
            } catch (...) {
                result = -2;
            }
            ended = true;
        });
        // However the case goes, the thread is ended and joined.
        struct Join {
            std::thread& t;
            ~Join() {
                sim::os::set_end_idle_waits(true);
                if (t.joinable()) t.join();
                sim::os::set_end_idle_waits(false);
            }
        } join{boot};

        ASSERT_TRUE(wait_started("disk.exe")) << started();
        mount(u"\\Late");
        if (!c.request_fails) {
            ASSERT_TRUE(wait_started("late.exe")) << started();
        } else {
            // Nothing will come; give a wrongly ended loop time to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_FALSE(ended) << "bootstart left its wait on the queue";

        sim::os::set_end_idle_waits(true);
        boot.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(started(), c.started);
    }
}

}  // namespace
