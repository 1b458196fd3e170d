// Device notifications: the volumes already mounted, arrivals and removals
// announced by other processes, the end of the request, the module ending an
// idle wait.
#include "os/devnotify.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "ce.h"
#include "core/faults.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::bin;

namespace {

const GUID kFatfsMount = {
    0x169E1941, 0x04CE, 0x4690, {0x97, 0xAC, 0x77, 0x61, 0x87, 0xEB, 0x67, 0xCC}};

struct Notice {
    bool ok = false;
    DWORD bytes = 0;
    GUID guid{};
    DWORD reserved = 1;
    BOOL attached = -1;
    int cb_name = -1;
    std::u16string name;
};

class DevNotifyTest : public tessaro_test::ModuleTest {
protected:
    // The launcher's queue and request.
    void listen(BOOL all = TRUE) {
        MSGQUEUEOPTIONS o = {sizeof(MSGQUEUEOPTIONS), 0, 0, 96, TRUE};
        queue = CreateMsgQueue(nullptr, &o);
        ASSERT_NE(queue, nullptr);
        request = RequestDeviceNotifications(&kFatfsMount, queue, all);
        ASSERT_NE(request, nullptr);
    }
    Notice next(DWORD timeout = 1) {
        BYTE buf[96];
        Notice n;
        DWORD flags = 0;
        n.ok = ReadMsgQueue(queue, buf, sizeof buf, &n.bytes, timeout, &flags) != FALSE;
        if (!n.ok) return n;
        std::memcpy(&n.guid, buf, sizeof n.guid);
        std::memcpy(&n.reserved, buf + 16, 4);
        std::memcpy(&n.attached, buf + 20, 4);
        std::memcpy(&n.cb_name, buf + 24, 4);
        const char16_t* name = reinterpret_cast<const char16_t*>(buf + 28);
        n.name.assign(name, std::char_traits<char16_t>::length(name));
        return n;
    }
    void expect(const Notice& n, const std::u16string& name, bool attached) {
        ASSERT_TRUE(n.ok) << "no message for " << sim::to_utf8(name);
        EXPECT_EQ(std::memcmp(&n.guid, &kFatfsMount, sizeof(GUID)), 0);
        EXPECT_EQ(n.reserved, 0u);
        EXPECT_EQ(n.attached, attached ? TRUE : FALSE);
        EXPECT_EQ(sim::to_utf8(n.name), sim::to_utf8(name));
        EXPECT_EQ(n.cb_name, static_cast<int>(2 * (name.size() + 1)));
        EXPECT_EQ(n.bytes, 28 + 2 * (name.size() + 1));
    }
    // `tessaro COMMAND DIR FOLDER`, another process.
    tessaro_test::RunResult tessaro(const std::string& command, const std::string& folder) {
        return tessaro_test::run({bin("tessaro"), command, dir.string(), folder});
    }
    HANDLE queue = nullptr, request = nullptr;
};

TEST_F(DevNotifyTest, VolumesMountedBeforeTheRequestComeFirstWhenAllAreAsked) {
    ASSERT_EQ(sim::os::volume_mount(u"\\Storage Card").error, 0u);
    ASSERT_EQ(sim::os::volume_mount(u"\\USB Disk").error, 0u);
    listen(TRUE);
    expect(next(), u"\\Storage Card", true);
    expect(next(), u"\\USB Disk", true);
    EXPECT_FALSE(next().ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));

    // Without fAll only what happens from now on.
    HANDLE first_queue = queue;
    listen(FALSE);
    EXPECT_FALSE(next().ok);
    ASSERT_EQ(sim::os::volume_unmount(u"\\usb disk").error, 0u);
    expect(next(), u"\\USB Disk", false);
    queue = first_queue;
    expect(next(), u"\\USB Disk", false);
}

TEST_F(DevNotifyTest, AnotherProcessAnnouncesArrivalAndRemovalToAWaitingReader) {
    listen();
    std::atomic<DWORD> woke{0xDEAD};
    std::thread reader([&] { woke = WaitForSingleObject(queue, INFINITE); });
    auto r = tessaro("mount", "\\Storage Card");
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(woke.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    expect(next(), u"\\Storage Card", true);
    EXPECT_TRUE(fs::is_directory(dir / "fs" / "Storage Card"));

    r = tessaro("unmount", "\\STORAGE CARD");
    ASSERT_EQ(r.status, 0) << r.err;
    expect(next(), u"\\Storage Card", false);  // named as it was mounted
    // The card took its folder with it, kept aside in the module directory.
    EXPECT_FALSE(fs::exists(dir / "fs" / "Storage Card"));
    EXPECT_TRUE(fs::is_directory(dir / "cards" / "Storage Card"));
    EXPECT_TRUE(sim::os::mounted_volumes().empty());
}

TEST_F(DevNotifyTest, AProgramOnTheModuleHearsAVolumeMountedWhileItWaits) {
    std::thread program([&] {
        tessaro_test::run({bin("tessaro"), "run", dir.string(), "notify_reader"});
    });
    // The program is listening once its spool exists (bounded real-time poll).
    bool listening = false;
    for (int i = 0; i < 2000 && !listening; ++i) {
        std::error_code ec;
        listening =
            fs::exists(dir / "run" / "notify", ec) && !fs::is_empty(dir / "run" / "notify", ec);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listening);
    EXPECT_EQ(tessaro("mount", "\\Card").status, 0);
    EXPECT_EQ(tessaro("unmount", "\\Card").status, 0);
    sim::os::set_end_idle_waits(true);
    program.join();
    EXPECT_EQ(log("debug.log"),
              "notify_reader listening\r\n"
              "notify_reader volume=[\\Card] attached=1 cbName=12\r\n"
              "notify_reader volume=[\\Card] attached=0 cbName=12\r\n"
              "notify_reader wait ended 128\r\n");
    // Its request ended with it.
    EXPECT_TRUE(fs::is_empty(dir / "run" / "notify"));
}

TEST_F(DevNotifyTest, TheModuleEndsAnIdleEndlessWait) {
    ASSERT_EQ(sim::os::volume_mount(u"\\Card").error, 0u);
    listen();
    sim::os::set_end_idle_waits(true);
    // A message waits: the wait is satisfied as usual.
    EXPECT_EQ(WaitForSingleObject(queue, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    expect(next(), u"\\Card", true);
    // Nothing left, nothing on its way.
    EXPECT_EQ(WaitForSingleObject(queue, INFINITE), static_cast<DWORD>(WAIT_ABANDONED));
    BYTE buf[96];
    DWORD n = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(queue, buf, sizeof buf, &n, INFINITE, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // Timed waits keep their own time-out.
    EXPECT_EQ(WaitForSingleObject(queue, 5), static_cast<DWORD>(WAIT_TIMEOUT));

    sim::os::set_end_idle_waits(false);
    std::atomic<DWORD> woke{0xDEAD};
    std::thread reader([&] { woke = WaitForSingleObject(queue, INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woke.load(), 0xDEADu);  // no flag: the wait goes on
    ASSERT_EQ(sim::os::volume_unmount(u"\\Card").error, 0u);
    reader.join();
    EXPECT_EQ(woke.load(), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(DevNotifyTest, AStoppedRequestKeepsWhatItHadAndHearsNothingMore) {
    listen(FALSE);
    ASSERT_EQ(sim::os::volume_mount(u"\\A").error, 0u);
    ASSERT_TRUE(StopDeviceNotifications(request));
    EXPECT_FALSE(StopDeviceNotifications(request));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_EQ(sim::os::volume_mount(u"\\B").error, 0u);
    expect(next(), u"\\A", true);
    EXPECT_FALSE(next().ok);
    EXPECT_TRUE(fs::is_empty(dir / "run" / "notify"));
}

TEST_F(DevNotifyTest, MessagesTheQueueCannotHoldAreDropped) {
    MSGQUEUEOPTIONS o = {sizeof(MSGQUEUEOPTIONS), 0, 0, 96, TRUE};
    queue = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(queue, nullptr);
    ASSERT_NE(RequestDeviceNotifications(&kFatfsMount, queue, FALSE), nullptr);
    // 28 + 2 * 34 = 96 bytes fits; one character more does not.
    std::u16string fits = u"\\" + std::u16string(32, u'f');
    std::u16string too_long = u"\\" + std::u16string(33, u'x');
    ASSERT_EQ(sim::os::volume_mount(too_long).error, 0u);
    ASSERT_EQ(sim::os::volume_mount(fits).error, 0u);
    expect(next(), fits, true);
    EXPECT_FALSE(next().ok);
    EXPECT_EQ(log("trace.log"),
              "msgqueue: a 98-byte message does not fit a queue of 96-byte messages: dropped\n");
}

TEST_F(DevNotifyTest, ARequestOfAProcessThatEndedIsCleanedUp) {
    // A spool whose owner lock nobody holds: its process has gone.
    fs::path stale = dir / "run" / "notify" / "999999-0";
    fs::create_directories(stale);
    std::ofstream(stale / "owner.lock").put('\0');
    ASSERT_EQ(sim::os::volume_mount(u"\\Card").error, 0u);
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(DevNotifyTest, RequestsAreChecked) {
    MSGQUEUEOPTIONS o = {sizeof(MSGQUEUEOPTIONS), 0, 0, 96, TRUE};
    queue = CreateMsgQueue(nullptr, &o);
    EXPECT_EQ(RequestDeviceNotifications(nullptr, queue, TRUE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RequestDeviceNotifications(&kFatfsMount, reinterpret_cast<HANDLE>(0x4321), TRUE),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    sim::os::fault_inject("RequestDeviceNotifications", ERROR_OUTOFMEMORY);
    EXPECT_EQ(RequestDeviceNotifications(&kFatfsMount, queue, TRUE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));

    // Another class: a request that hears nothing of the module's volumes.
    GUID other = kFatfsMount;
    other.Data1 ^= 1;
    HANDLE h = RequestDeviceNotifications(&other, queue, TRUE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(sim::os::volume_mount(u"\\Card").error, 0u);
    EXPECT_FALSE(next().ok);
    EXPECT_TRUE(StopDeviceNotifications(h));
}

TEST_F(DevNotifyTest, MountAndUnmountRefuseWhatIsNoVolume) {
    std::ofstream(dir / "fs" / "file.txt") << "x";
    ASSERT_EQ(sim::os::volume_mount(u"\\Card").error, 0u);
    struct Case {
        bool mount;
        std::u16string folder;
        DWORD error;
    };
    const Case cases[] = {
        {true, u"\\file.txt", ERROR_DIRECTORY},  {true, u"\\\\server\\share", ERROR_BAD_PATHNAME},
        {true, u"\\", ERROR_ACCESS_DENIED},      {true, u"\\..\\x", ERROR_ACCESS_DENIED},
        {true, u"", ERROR_PATH_NOT_FOUND},       {true, u"\\Missing\\Card", ERROR_PATH_NOT_FOUND},
        {true, u"\\CARD", ERROR_ALREADY_EXISTS}, {false, u"\\Other", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.folder));
        auto r = c.mount ? sim::os::volume_mount(c.folder) : sim::os::volume_unmount(c.folder);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(sim::os::mounted_volumes(), std::vector<std::u16string>{u"\\Card"});
    EXPECT_FALSE(fs::exists(dir / "fs" / "Missing"));
}

}  // namespace
