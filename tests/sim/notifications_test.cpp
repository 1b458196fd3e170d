// User notifications: registrations at events kept by the module, the
// handle list and the copy of one notification with their sizes and errors,
// and the platform starting the registered programs after SetSystemTime.
#include "os/notifications.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/faults.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

class Notifications : public tessaro_test::ModuleTest {
protected:
    static BOOL run_at(std::u16string app, LONG event) {
        return CeRunAppAtEvent(app.data(), event);
    }

    static std::vector<HANDLE> handles() {
        HANDLE h[32];
        DWORD n = 0;
        EXPECT_TRUE(CeGetUserNotificationHandles(h, 32, &n));
        return std::vector<HANDLE>(h, h + n);
    }

    // The application path of a notification, "" when it cannot be copied.
    static std::u16string application(HANDLE h) {
        alignas(8) BYTE buf[4096];
        DWORD needed = 0;
        if (!CeGetUserNotification(h, sizeof buf, &needed, buf)) return u"";
        auto* header = reinterpret_cast<CE_NOTIFICATION_INFO_HEADER*>(buf);
        return header->pcent->lpszApplication;
    }

    static std::vector<std::u16string> applications() {
        std::vector<std::u16string> out;
        for (HANDLE h : handles()) out.push_back(application(h));
        return out;
    }

    void put(const std::string& rel, const std::string& data) {
        fs::path p = dir / "fs" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

    // A process of its own on the same module.
    void next_process() {
        sim::detach_module();
        sim::attach_module(dir);
    }

    // Polls the debug log in real time (started programs run beside the
    // test), bounded.
    bool debug_log_gets(const std::string& text) const {
        for (int i = 0; i < 2000; ++i) {
            if (log("debug.log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

const std::u16string kClockmate = u"\\Windows\\clockmate.exe";

TEST_F(Notifications, RegistrationsAreKeptByTheModuleAcrossProcessesAndPowerOn) {
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_TIME_CHANGE));
    next_process();
    EXPECT_EQ(applications(), std::vector<std::u16string>{kClockmate});
    sim::detach_module();
    sim::Module(dir).power_on();
    sim::attach_module(dir);
    EXPECT_EQ(applications(), std::vector<std::u16string>{kClockmate});
    ASSERT_EQ(sim::os::notifications_list().size(), 1u);
    EXPECT_EQ(sim::os::notifications_list()[0].event, NOTIFICATION_EVENT_TIME_CHANGE);
}

TEST_F(Notifications, EachCallAddsOneAndEventNoneRemovesTheApplicationsAll) {
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_TIME_CHANGE));
    ASSERT_TRUE(run_at(u"\\Windows\\other.exe", NOTIFICATION_EVENT_TZ_CHANGE));
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_WAKEUP));
    EXPECT_EQ(applications(),
              (std::vector<std::u16string>{kClockmate, u"\\Windows\\other.exe", kClockmate}));
    // The path compared without regard to letter case.
    ASSERT_TRUE(run_at(u"\\WINDOWS\\ClockMate.EXE", NOTIFICATION_EVENT_NONE));
    EXPECT_EQ(applications(), std::vector<std::u16string>{u"\\Windows\\other.exe"});
    // Removing what is not there is no error.
    EXPECT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_NONE));
}

TEST_F(Notifications, HandlesAreStablePerNotificationAndNameIt) {
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_TIME_CHANGE));
    ASSERT_TRUE(run_at(u"\\a.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    std::vector<HANDLE> first = handles();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0], first[1]);
    ASSERT_TRUE(run_at(u"\\b.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    std::vector<HANDLE> second = handles();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], first[1]);
    alignas(8) BYTE buf[512];
    DWORD needed;
    ASSERT_TRUE(CeGetUserNotification(second[2], sizeof buf, &needed, buf));
    EXPECT_EQ(reinterpret_cast<CE_NOTIFICATION_INFO_HEADER*>(buf)->hNotification, second[2]);
}

TEST_F(Notifications, HandleListTooSmallReportsTheCountNeeded) {
    for (const char16_t* app : {u"\\a.exe", u"\\b.exe", u"\\c.exe"})
        ASSERT_TRUE(run_at(app, NOTIFICATION_EVENT_TIME_CHANGE));
    struct Case {
        const char* what;
        DWORD room;
        bool with_array;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"room for all", 3, true, TRUE, ERROR_SUCCESS},
        {"one short", 2, true, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {"size query", 0, false, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {"room without an array", 3, false, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h[4] = {};
        DWORD needed = 77;
        SetLastError(0);
        EXPECT_EQ(CeGetUserNotificationHandles(c.with_array ? h : nullptr, c.room, &needed), c.ok);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error != ERROR_INVALID_PARAMETER) {
            EXPECT_EQ(needed, 3u);
        }
        if (!c.ok) {
            EXPECT_EQ(h[0], nullptr) << "nothing written to a list too small";
        }
    }
    HANDLE h[4];
    SetLastError(0);
    EXPECT_FALSE(CeGetUserNotificationHandles(h, 4, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Notifications, CopyHoldsHeaderTriggerAndPathInsideTheCallersBuffer) {
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_TIME_CHANGE));
    HANDLE h = handles().at(0);
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(CeGetUserNotification(h, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    size_t min = sizeof(CE_NOTIFICATION_INFO_HEADER) + sizeof(CE_NOTIFICATION_TRIGGER) +
                 (kClockmate.size() + 1) * sizeof(WCHAR);
    ASSERT_GE(needed, min);
    ASSERT_LT(needed, min + 16);

    // One byte short: refused, the size again, the buffer untouched.
    std::vector<BYTE> small(needed - 1, 0xAA);
    DWORD again = 0;
    SetLastError(0);
    EXPECT_FALSE(CeGetUserNotification(h, needed - 1, &again, small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(again, needed);
    EXPECT_EQ(std::count(small.begin(), small.end(), 0xAA), static_cast<long>(small.size()));

    // Exactly the size, at an odd address: every pointer inside it.
    std::vector<BYTE> storage(needed + 2, 0xAA);
    BYTE* buf = storage.data() + 1;
    ASSERT_TRUE(CeGetUserNotification(h, needed, &again, buf));
    EXPECT_EQ(storage.back(), 0xAA) << "nothing past the size";
    CE_NOTIFICATION_INFO_HEADER header;
    std::memcpy(&header, buf, sizeof header);
    EXPECT_EQ(header.hNotification, h);
    EXPECT_EQ(header.pceun, nullptr);
    auto inside = [&](const void* p, size_t n) {
        auto* b = static_cast<const BYTE*>(p);
        return b >= buf && b + n <= buf + needed;
    };
    ASSERT_TRUE(inside(header.pcent, sizeof(CE_NOTIFICATION_TRIGGER)));
    CE_NOTIFICATION_TRIGGER trigger;
    std::memcpy(&trigger, header.pcent, sizeof trigger);
    EXPECT_EQ(trigger.dwSize, sizeof(CE_NOTIFICATION_TRIGGER));
    EXPECT_EQ(trigger.dwType, static_cast<DWORD>(CNT_EVENT));
    EXPECT_EQ(trigger.dwEvent, static_cast<DWORD>(NOTIFICATION_EVENT_TIME_CHANGE));
    EXPECT_EQ(trigger.lpszArguments, nullptr);
    ASSERT_TRUE(inside(trigger.lpszApplication, (kClockmate.size() + 1) * sizeof(WCHAR)));
    std::u16string path(kClockmate.size(), 0);
    std::memcpy(path.data(), trigger.lpszApplication, path.size() * sizeof(WCHAR));
    EXPECT_EQ(path, kClockmate);
}

TEST_F(Notifications, BadArgumentsAndGoneNotificationsFail) {
    std::u16string empty;
    std::u16string too_long(MAX_PATH, u'a');
    std::u16string line_break = u"\n\\x.exe";
    std::u16string surrogate = u"\\x\xD800.exe";
    struct Case {
        const char* what;
        WCHAR* app;
        LONG event;
    } cases[] = {
        {"no path", nullptr, NOTIFICATION_EVENT_TIME_CHANGE},
        {"empty path", empty.data(), NOTIFICATION_EVENT_TIME_CHANGE},
        {"path too long", too_long.data(), NOTIFICATION_EVENT_TIME_CHANGE},
        {"unknown event", const_cast<WCHAR*>(kClockmate.c_str()), 99},
        {"negative event", const_cast<WCHAR*>(kClockmate.c_str()), -1},
        // Paths the database file cannot hold: no file has such a name.
        {"line break", line_break.data(), NOTIFICATION_EVENT_TIME_CHANGE},
        {"lone surrogate", surrogate.data(), NOTIFICATION_EVENT_TIME_CHANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(CeRunAppAtEvent(c.app, c.event));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(handles().empty());

    BYTE buf[512];
    DWORD needed;
    SetLastError(0);
    EXPECT_FALSE(CeGetUserNotification(reinterpret_cast<HANDLE>(0x1234), sizeof buf, &needed, buf));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_TIME_CHANGE));
    HANDLE h = handles().at(0);
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_NONE));
    SetLastError(0);
    EXPECT_FALSE(CeGetUserNotification(h, sizeof buf, &needed, buf));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Notifications, InjectedFaultsAndAnUnreadableDatabaseChangeNothing) {
    ASSERT_TRUE(run_at(kClockmate, NOTIFICATION_EVENT_TIME_CHANGE));
    sim::os::fault_inject("CeRunAppAtEvent", ERROR_OUTOFMEMORY, 1, "other");
    EXPECT_FALSE(run_at(u"\\other.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
    sim::os::fault_inject("CeGetUserNotificationHandles", ERROR_GEN_FAILURE);
    HANDLE h[4];
    DWORD n;
    EXPECT_FALSE(CeGetUserNotificationHandles(h, 4, &n));
    EXPECT_EQ(applications(), std::vector<std::u16string>{kClockmate});

    // A database that is not one is neither used nor overwritten.
    std::ofstream(dir / "notifications.toml") << "this is [not toml\n";
    SetLastError(0);
    EXPECT_FALSE(run_at(u"\\x.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_FALSE(CeGetUserNotificationHandles(h, 4, &n));
    std::ifstream in(dir / "notifications.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "this is [not toml\n");
}

// Ids are never reused, so a file that holds one twice is not a database:
// the handles of the two registrations could not be told apart (each query
// of the one id would give either's event).
TEST_F(Notifications, ADatabaseWithAnIdTwiceIsNotOne) {
    const std::string text =
        "next-id = 3\n"
        "[[notification]]\napplication = \"\\\\a.exe\"\nevent = 1\nid = 2\n"
        "[[notification]]\napplication = \"\\\\b.exe\"\nevent = 7\nid = 2\n";
    std::ofstream(dir / "notifications.toml") << text;
    HANDLE h[4];
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(CeGetUserNotificationHandles(h, 4, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_FALSE(run_at(u"\\x.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    std::ifstream in(dir / "notifications.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text);
}

// Ids and events are integers: a float is no database, however large.
TEST_F(Notifications, ADatabaseWithAFloatForANumberIsNotOne) {
    for (const char* text :
         {"next-id = 4.2e100\n", "next-id = 3.0\n",
          "next-id = 3\n[[notification]]\napplication = \"a\"\nevent = 1.0\nid = 1\n"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir / "notifications.toml") << text;
        HANDLE h[4];
        DWORD n = 0;
        EXPECT_FALSE(CeGetUserNotificationHandles(h, 4, &n));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    }
}

// A path with a control character in the file (written by hand): no file
// has such a name, and written back the file would not read the same.
TEST_F(Notifications, ADatabaseWithAControlCharacterInAPathIsNotOne) {
    std::ofstream(dir / "notifications.toml")
        << "next-id = 2\n[[notification]]\napplication = \"\\nx.exe\"\nevent = 1\nid = 1\n";
    HANDLE h[4];
    DWORD n = 0;
    EXPECT_FALSE(CeGetUserNotificationHandles(h, 4, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(Notifications, SetSystemTimeStartsTheProgramsRegisteredForTheTimeChange) {
    put("Windows/echo.exe", "#!tessaro echo_program\n");
    put("Windows/tz.exe", "#!tessaro echo_program\n");
    ASSERT_TRUE(run_at(u"\\Windows\\missing.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    ASSERT_TRUE(run_at(u"\\Windows\\echo.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    ASSERT_TRUE(run_at(u"\\Windows\\tz.exe", NOTIFICATION_EVENT_TZ_CHANGE));

    SYSTEMTIME bad = {2024, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(SetSystemTime(&bad));
    EXPECT_EQ(log("processes.log"), "") << "a refused time is no change";

    SYSTEMTIME st = {2024, 2, 4, 29, 10, 7, 5, 0};
    SetLastError(0);
    ASSERT_TRUE(SetSystemTime(&st));
    EXPECT_EQ(GetLastError(), 0u) << "a program that could not start is no error of the call";
    EXPECT_TRUE(debug_log_gets(
        "echo_program exe=[\\Windows\\echo.exe] cmdline=[AppRunAfterTimeChange]\r\n"))
        << log("debug.log");
    std::string started = log("processes.log");
    EXPECT_NE(started.find("\"\\Windows\\echo.exe\" \"AppRunAfterTimeChange\""), std::string::npos)
        << started;
    EXPECT_EQ(started.find("tz.exe"), std::string::npos) << "not registered for this event";
    EXPECT_EQ(started.find("missing.exe"), std::string::npos);
}

}  // namespace
