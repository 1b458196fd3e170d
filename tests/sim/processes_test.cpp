// CreateProcessW and GetModuleFileNameW on a module.
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/faults.h"
#include "core/runtime.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

class Processes : public tessaro_test::ModuleTest {
protected:
    // A file of the module's file system, written on the host side.
    void put(const std::string& rel, const std::string& data) {
        fs::path p = dir / "fs" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    // The lines of processes.log without their time stamps.
    std::vector<std::string> started() const {
        std::vector<std::string> out;
        std::istringstream in(log("processes.log"));
        for (std::string line; std::getline(in, line);) {
            auto blank = line.find(' ');
            out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return out;
    }
    // Polls the debug log in real time (the program runs beside the test)
    // until it holds `text`; bounded so a failure cannot hang the suite.
    bool debug_log_gets(const std::string& text) const {
        for (int i = 0; i < 2000; ++i) {
            if (log("debug.log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for a process handle in real time, bounded; true once it ended.
    static bool ended(HANDLE h) {
        for (int i = 0; i < 2000; ++i) {
            if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// ---------------------------------------------------------------------------
// Files that are not programs of the simulator: recorded, nothing runs.
// ---------------------------------------------------------------------------

TEST_F(Processes, RecordsAPlainFileWithItsCommandLine) {
    put("Windows/plain.exe", "MZ not really\n");
    struct Case {
        const char16_t* cmdline;
        const char* line;
    } cases[] = {
        {nullptr, "\"\\Windows\\plain.exe\""},
        {u"", "\"\\Windows\\plain.exe\" \"\""},  // given, though empty
        {u"AppRunAfterTimeChange", "\"\\Windows\\plain.exe\" \"AppRunAfterTimeChange\""},
        {u" two  words ", "\"\\Windows\\plain.exe\" \" two  words \""},
    };
    for (auto& c : cases) {
        std::u16string buf = c.cmdline ? c.cmdline : u"";
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessW(u"\\Windows\\plain.exe", c.cmdline ? buf.data() : nullptr,
                                   nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
            << c.line;
        ASSERT_FALSE(started().empty());
        EXPECT_EQ(started().back(), c.line);
        // A recorded file has nothing to wait for.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(pi.hThread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(pi.hProcess));
        EXPECT_TRUE(CloseHandle(pi.hThread));
        EXPECT_FALSE(CloseHandle(pi.hProcess));
    }
    EXPECT_EQ(started().size(), 4u);
    // Each record carries the virtual time: "<seconds>.<microseconds> ".
    EXPECT_EQ(log("processes.log").rfind("0.000000 \"", 0), 0u) << log("processes.log");
}

TEST_F(Processes, FindsImagesWithoutRegardToCaseAndBareNamesInWindows) {
    put("Windows/Tool.exe", "x");
    put("root.exe", "x");
    EXPECT_TRUE(CreateProcessW(u"\\WINDOWS\\tool.EXE", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, nullptr, nullptr));
    EXPECT_TRUE(CreateProcessW(u"tool.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               nullptr, nullptr));
    EXPECT_TRUE(CreateProcessW(u"root.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               nullptr, nullptr));
    std::vector<std::string> want = {"\"\\WINDOWS\\tool.EXE\"", "\"\\Windows\\tool.exe\"",
                                     "\"\\root.exe\""};
    EXPECT_EQ(started(), want);
}

TEST_F(Processes, RefusesWhatCannotStartAndRecordsNothing) {
    put("Windows/folder/inner.exe", "x");
    put("Windows/unknown.exe", "#!tessaro no_such_program\n");
    put("Windows/upper.exe", "#!tessaro Echo_Program\n");
    put("Windows/escape.exe", "#!tessaro ../echo_program\n");
    put("Windows/tool.exe", "#!tessaro tessaro\n");
    put("Windows/empty.exe", "#!tessaro\n");
    struct Case {
        const char16_t* image;
        DWORD error;
    } cases[] = {
        {u"\\Windows\\missing.exe", ERROR_FILE_NOT_FOUND},
        {u"missing.exe", ERROR_FILE_NOT_FOUND},
        {u"\\NoFolder\\x.exe", ERROR_PATH_NOT_FOUND},
        {u"\\Windows\\folder", ERROR_ACCESS_DENIED},
        {u"\\Windows\\..\\..\\x.exe", ERROR_ACCESS_DENIED},
        {u"", ERROR_INVALID_PARAMETER},
        {nullptr, ERROR_INVALID_PARAMETER},
        // A marker that names no program of the simulator: not an executable.
        {u"\\Windows\\unknown.exe", 193},
        {u"\\Windows\\upper.exe", 193},
        {u"\\Windows\\escape.exe", 193},
        {u"\\Windows\\tool.exe", 193},
        {u"\\Windows\\empty.exe", 193},
    };
    for (auto& c : cases) {
        PROCESS_INFORMATION pi = {};
        SetLastError(0);
        EXPECT_FALSE(CreateProcessW(c.image, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    nullptr, &pi));
        EXPECT_EQ(GetLastError(), c.error) << (c.image ? sim::to_utf8(c.image) : "(null)");
        EXPECT_EQ(pi.hProcess, nullptr);
    }
    EXPECT_EQ(log("processes.log"), "");
}

TEST_F(Processes, InjectedFailureNamesTheImage) {
    put("Windows/a.exe", "x");
    put("Windows/b.exe", "x");
    sim::os::fault_inject("CreateProcessW", ERROR_OUTOFMEMORY, 1, "\\b.exe");
    EXPECT_TRUE(CreateProcessW(u"\\Windows\\a.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, nullptr, nullptr));
    EXPECT_FALSE(CreateProcessW(u"\\Windows\\b.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
    EXPECT_TRUE(CreateProcessW(u"\\Windows\\b.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, nullptr, nullptr));
    EXPECT_EQ(started().size(), 2u);
}

// ---------------------------------------------------------------------------
// "#!tessaro PROGRAM": the program really runs on the module.
// ---------------------------------------------------------------------------

TEST_F(Processes, StartsTheMarkedProgramWithItsPathAndCommandLine) {
    put("Windows/echo.exe", "#!tessaro echo_program\r\nanything after the first line\n");
    std::u16string cmdline = u"one  two \"three\"";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(u"\\Windows\\echo.exe", cmdline.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, nullptr, &pi));
    EXPECT_TRUE(
        debug_log_gets("echo_program exe=[\\Windows\\echo.exe] cmdline=[one  two \"three\"]\r\n"))
        << log("debug.log");
    EXPECT_TRUE(ended(pi.hProcess));
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
#ifndef _WIN32
    // Detached: the program is no child of the caller, so it never lingers
    // as the caller's zombie.
    int status;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pi.dwProcessId), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
    EXPECT_TRUE(CloseHandle(pi.hProcess));
    EXPECT_TRUE(CloseHandle(pi.hThread));
    std::vector<std::string> want = {"\"\\Windows\\echo.exe\" \"one  two \"three\"\""};
    EXPECT_EQ(started(), want);
}

TEST_F(Processes, WaitOnARunningProgramEndsWithIt) {
    put("Windows/echo.exe", "#!tessaro echo_program\n");
    std::u16string cmdline = u"hold";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(u"\\Windows\\echo.exe", cmdline.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, nullptr, &pi));
    ASSERT_TRUE(debug_log_gets("cmdline=[hold]")) << log("debug.log");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    put("release", "");
    // The program gives up holding on its own after 20 s, so this ends.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(log("debug.log").find("echo_program released\r\n"), std::string::npos);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST_F(Processes, StartedProgramOutlivesClosedHandles) {
    put("Windows/echo.exe", "#!tessaro echo_program\n");
    std::u16string cmdline = u"late";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(u"\\Windows\\echo.exe", cmdline.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_TRUE(debug_log_gets("cmdline=[late]\r\n")) << log("debug.log");
}

// ---------------------------------------------------------------------------
// GetModuleFileNameW
// ---------------------------------------------------------------------------

TEST_F(Processes, ModuleFileNameIsTruncatedAndTerminated) {
    sim::os::process_info().exe_path = u"\\Windows\\prog.exe";  // 17 characters
    struct Case {
        DWORD size;
        DWORD result;
        const char16_t* text;
    } cases[] = {
        {260, 17, u"\\Windows\\prog.exe"},
        {18, 17, u"\\Windows\\prog.exe"},
        {17, 16, u"\\Windows\\prog.ex"},
        {2, 1, u"\\"},
        {1, 0, u""},
    };
    for (auto& c : cases) {
        std::vector<WCHAR> buf(c.size + 4, u'#');
        EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), c.size), c.result) << c.size;
        EXPECT_EQ(std::u16string(buf.data()), c.text) << c.size;
        for (size_t i = c.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], u'#') << c.size;
    }
    WCHAR untouched[2] = {u'#', u'#'};
    EXPECT_EQ(GetModuleFileNameW(nullptr, untouched, 0), 0u);
    EXPECT_EQ(untouched[0], u'#');

    WCHAR buf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(sim::os::program_instance(), buf, MAX_PATH), 17u);
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), buf, MAX_PATH), 0u);
}

TEST_F(Processes, ModuleFileNameDefaultsToTheProgramInWindows) {
    sim::os::process_info().program = "clockmate";
    sim::os::process_info().exe_path.clear();
    WCHAR buf[MAX_PATH];
    ASSERT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), 22u);
    EXPECT_EQ(std::u16string(buf), u"\\Windows\\clockmate.exe");
}

}  // namespace
