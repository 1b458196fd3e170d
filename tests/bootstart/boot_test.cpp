// bootstart as a whole: the start-up sequence (tester, flash disk, the
// volumes the module announces), the Shift key, removals, the flash disk's
// conditions, and the real program started by `tessaro boot`.
#include <gtest/gtest.h>

#include <string>

#include "boot_fixture.h"
#include "bootstart.h"
#include "devices/nor_pair.h"
#include "os/devnotify.h"
#include "os/registry.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;

using boot_test::kFlashDiskReg;

class StartupTest : public boot_test::FlashDiskTest {
protected:
    // A queue with a notification request, as bootstart makes them.
    HANDLE open_queue() {
        MSGQUEUEOPTIONS o = {sizeof(MSGQUEUEOPTIONS), 0, 0, BOOT_MESSAGE_BYTES, TRUE};
        HANDLE q = CreateMsgQueue(nullptr, &o);
        EXPECT_NE(q, nullptr);
        request_ = RequestDeviceNotifications(&FATFS_MOUNT_GUID, q, TRUE);
        EXPECT_NE(request_, nullptr);
        return q;
    }
    void close_queue(HANDLE q) {
        StopDeviceNotifications(request_);
        CloseMsgQueue(q);
    }
    void mount(const char16_t* folder) { ASSERT_EQ(sim::os::volume_mount(folder).error, 0u); }
    void unmount(const char16_t* folder) { ASSERT_EQ(sim::os::volume_unmount(folder).error, 0u); }
    HANDLE request_ = nullptr;
};

TEST_F(StartupTest, RunsTesterThenFlashDiskThenTheAnnouncedVolumesAndEnds) {
    set("config.12", "0x800000");
    std::ofstream img(dir / sim::devices::kNorImageFile,
                      std::ios::binary | std::ios::in | std::ios::out);
    img.seekp(0x13C0000);
    const char rec[44] = {'T', 'E', 'S', 'T', '\\', 't', '.', 'e', 'x', 'e', 0};
    img.write(rec, 36);
    img.write("\x03\0\0\0MZ!\0", 8);
    img.close();
    mount(u"\\Card");

    sim::os::set_end_idle_waits(true);  // the module ends the wait once all is handled
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<WCHAR*>(u""), 0), 0);
    EXPECT_EQ(debug(), "Looking for TessaroTester...\r\nFound \\t.exe\r\nLaunching \\t.exe\r\n");
    EXPECT_EQ(started(),
              "\"\\t.exe\"\n"
              "\"\\Flash Disk\\AutoRun\\disk.exe\"\n"
              "\"\\Card\\AutoRun\\card.exe\"\n");
}

TEST_F(StartupTest, QueueThatCannotBeCreatedEndsAfterTheTester) {
    sim::os::fault_inject("CreateMsgQueue", ERROR_OUTOFMEMORY);
    mount(u"\\Card");
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<WCHAR*>(u""), 0), 0);
    EXPECT_EQ(started(), "");  // not even the flash disk
}

TEST_F(StartupTest, ShiftHeldDropsMessagesAndReleasingItBringsNoneBack) {
    HANDLE q = open_queue();
    set("shift", "held");
    mount(u"\\Card");
    DrainNotifications(q);
    set("shift", "up");
    DrainNotifications(q);  // the message read while Shift was held is gone
    EXPECT_EQ(started(), "");

    put("Card2/AutoRun/two.exe", "2");
    mount(u"\\Card2");
    DrainNotifications(q);
    EXPECT_EQ(started(), "\"\\Card2\\AutoRun\\two.exe\"\n");
    close_queue(q);
}

TEST_F(StartupTest, RemovalRunsTheSameSteps) {
    mount(u"\\Card");
    put("Gone/AutoRun/gone.exe", "G");
    mount(u"\\Gone");
    HANDLE q = open_queue();
    DrainNotifications(q);  // the two already mounted
    std::filesystem::remove_all(host("Gone"));
    unmount(u"\\Card");  // the card takes its folder away ...
    EXPECT_FALSE(std::filesystem::exists(host("Card")));
    put("Card/AutoRun/card.exe", "C");  // ... one found in its place: handled again
    unmount(u"\\Gone");                 // its folder has gone: nothing happens
    DrainNotifications(q);
    EXPECT_EQ(started(),
              "\"\\Card\\AutoRun\\card.exe\"\n"
              "\"\\Gone\\AutoRun\\gone.exe\"\n"
              "\"\\Card\\AutoRun\\card.exe\"\n");
    EXPECT_EQ(debug(), "");
    close_queue(q);
}

TEST_F(StartupTest, ShiftHeldAtStartupSkipsTheFlashDisk) {
    set("shift", "held");
    HandleFlashDisk();
    EXPECT_EQ(started(), "");
}

// What the flash-disk step needs: each missing piece makes it do nothing.
struct FlashDiskCase {
    const char* id;
    const char* store;  // flash-disk
    const char* reg;    // imported over the key made in SetUp, or nullptr
    bool folder;
    bool handled;
};

void PrintTo(const FlashDiskCase& c, std::ostream* os) { *os << c.id; }

class FlashDiskTest : public StartupTest, public ::testing::WithParamInterface<FlashDiskCase> {};

TEST_P(FlashDiskTest, HandledOnlyWithStoreKeyValueAndFolder) {
    set("flash-disk", GetParam().store);
    if (GetParam().reg) sim::os::registry_import(GetParam().reg);
    if (!GetParam().folder) std::filesystem::remove_all(host("Flash Disk"));
    HandleFlashDisk();
    EXPECT_EQ(started(), GetParam().handled ? "\"\\Flash Disk\\AutoRun\\disk.exe\"\n" : "");
    EXPECT_EQ(debug(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, FlashDiskTest,
    ::testing::Values(
        FlashDiskCase{"AllThere", "yes", nullptr, true, true},
        FlashDiskCase{"NoStore", "no", nullptr, true, false},
        FlashDiskCase{
            "NoKey", "yes",
            "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n", true,
            false},
        FlashDiskCase{
            "NoValue", "yes",
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n"
            "\"Folder\"=-\n",
            true, false},
        FlashDiskCase{
            "NotAString", "yes",
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n"
            "\"Folder\"=dword:00000001\n",
            true, false},
        FlashDiskCase{"NoFolder", "yes", nullptr, false, false}),
    [](const auto& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------------------
// The real program, started by the module tool
// ---------------------------------------------------------------------------

class BootCommandTest : public StartupTest {
protected:
    void TearDown() override {
        run({bin("tessaro"), "halt", dir.string()});
        StartupTest::TearDown();
    }
    std::vector<std::string> boot(std::vector<std::string> extra) {
        std::vector<std::string> argv = {bin("tessaro"), "boot", dir.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("--until-idle");
        return argv;
    }
};

TEST_F(BootCommandTest, BootStartsBootstartWhichHandlesDiskAndCards) {
    // Power-on restores the registry from its copy in flash.
    sim::write_file_atomic(mod().registry_flash_file(), sim::os::registry_export());
    put("Other/AutoCopy/copied.txt", "copied");
    put("Other/AutoRun/go.lnk", "9#\\Other\\AutoRun\\prog.dat x y");
    put("Other/AutoRun/prog.dat", "P");
    auto r = run(boot({"--mount", "\\Card", "--mount", "\\Other"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(started(),
              "power-on\n"
              "\"\\Windows\\bootstart.exe\"\n"
              "\"\\Flash Disk\\AutoRun\\disk.exe\"\n"
              "\"\\Card\\AutoRun\\card.exe\"\n"
              "\"\\Other\\AutoRun\\prog.dat\" \"x y\"\n");
    EXPECT_EQ(file("copied.txt"), "copied");
    EXPECT_EQ(debug(), "");
}

TEST_F(BootCommandTest, ShiftHeldFromPowerOnHandlesNoVolume) {
    auto r = run(boot({"--mount", "\\Card", "--shift"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(started(), "power-on\n\"\\Windows\\bootstart.exe\"\n");
}

}  // namespace
