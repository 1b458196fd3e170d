// The storage manager's flash-disk store and the module's network shares.
#include <fstream>
#include <string>

#include "ce.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

class StorageTest : public tessaro_test::ModuleTest {
protected:
    void set(const char* key, const std::string& value) {
        mod().update_profile([&](sim::Profile& p) { p.set(key, value); });
    }
    void spit(const fs::path& p, const std::string& data) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    // A share with a program in it: net/Server/Share/Tools/app.exe.
    void make_share() { spit(dir / "net" / "Server" / "Share" / "Tools" / "app.exe", "MZ"); }
};

HANDLE open_store(const WCHAR* name) {
    // As OpenStore opens a store: no access, no sharing, disposition 0.
    return CreateFileW(name, 0, 0, nullptr, 0, 0, nullptr);
}

TEST_F(StorageTest, TheFlashDiskStoreExistsWhenTheModuleHasOne) {
    HANDLE h = open_store(u"\\StoreMgr\\DSK0:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    h = open_store(u"\\storemgr\\dsk0:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));

    const WCHAR* missing[] = {u"\\StoreMgr\\DSK1:", u"\\StoreMgr\\DSK0", u"\\StoreMgr\\",
                              u"\\StoreMgr\\DSK0:x"};
    for (const WCHAR* name : missing) {
        SCOPED_TRACE(sim::to_utf8(name));
        EXPECT_EQ(open_store(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }

    set("flash-disk", "no");
    EXPECT_EQ(open_store(u"\\StoreMgr\\DSK0:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Each call that takes a path, on one network path: its error, or 0.
struct Calls {
    DWORD create_file, attributes, find, create_process;
};

Calls try_calls(const WCHAR* program, const WCHAR* folder_pattern) {
    Calls c{};
    HANDLE h =
        CreateFileW(program, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    c.create_file = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    c.attributes = GetFileAttributesW(program) == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(folder_pattern, &fd);
    c.find = f == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (f != INVALID_HANDLE_VALUE) FindClose(f);
    PROCESS_INFORMATION pi;
    c.create_process =
        CreateProcessW(program, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)
            ? 0
            : GetLastError();
    return c;
}

void expect_calls(const Calls& c, DWORD error) {
    EXPECT_EQ(c.create_file, error);
    EXPECT_EQ(c.attributes, error);
    EXPECT_EQ(c.find, error);
    EXPECT_EQ(c.create_process, error);
}

TEST_F(StorageTest, NetworkPathsWaitForTheNetwork) {
    make_share();
    set("network", "down");
    expect_calls(try_calls(u"\\\\Server\\Share\\Tools\\app.exe", u"\\\\Server\\Share\\Tools\\*"),
                 ERROR_NO_NETWORK);
    // Nothing was started.
    EXPECT_EQ(log("processes.log").find("app.exe"), std::string::npos);

    set("network", "ready");
    expect_calls(
        try_calls(u"\\\\SERVER\\share\\TOOLS\\APP.EXE", u"\\\\server\\SHARE\\tools\\*.exe"), 0);
}

TEST_F(StorageTest, TheNetworkComesUpAfterItsTimeOfVirtualTime) {
    make_share();
    DWORD now = GetTickCount();
    set("network", "ready-after:" + std::to_string(now + 2500));
    const WCHAR* app = u"\\\\Server\\Share\\Tools\\app.exe";
    EXPECT_EQ(GetFileAttributesW(app), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_NETWORK));
    Sleep(2499);
    EXPECT_EQ(GetFileAttributesW(app), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_NETWORK));
    Sleep(1);
    EXPECT_EQ(GetFileAttributesW(app), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(StorageTest, AProgramOnAShareStartsAndIsListedAsNamed) {
    make_share();
    WCHAR args[] = u"/s -x";
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(u"\\\\server\\share\\tools\\APP.exe", args, nullptr, nullptr, FALSE,
                               0, nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ASSERT_TRUE(CreateProcessW(u"\\\\server\\share\\tools\\app.exe", nullptr, nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, nullptr, &pi));
    std::string ps = log("processes.log");
    EXPECT_NE(ps.find(" \"\\\\server\\share\\tools\\APP.exe\" \"/s -x\"\n"), std::string::npos)
        << ps;
    EXPECT_NE(ps.find(" \"\\\\server\\share\\tools\\app.exe\"\n"), std::string::npos) << ps;
}

TEST_F(StorageTest, FilesWrittenToAShareLandInItsFolder) {
    make_share();
    HANDLE h = CreateFileW(u"\\\\SERVER\\SHARE\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hi", 2, &n, nullptr));
    CloseHandle(h);
    EXPECT_TRUE(fs::is_regular_file(dir / "net" / "Server" / "Share" / "new.txt"));
    EXPECT_TRUE(CreateDirectoryW(u"\\\\server\\share\\Sub", nullptr));
    EXPECT_TRUE(fs::is_directory(dir / "net" / "Server" / "Share" / "Sub"));
}

TEST_F(StorageTest, NetworkPathsThatNameNoShareAreRefused) {
    if (!tessaro_test::host_makes_links(dir)) GTEST_SKIP() << "this host makes no symbolic links";
    make_share();
    fs::create_symlink(dir / "fs", dir / "net" / "Server" / "Share" / "link");
    spit(dir / "net" / "Server" / "file", "x");
    struct Case {
        const WCHAR* path;
        DWORD error;
    };
    const Case cases[] = {
        {u"\\\\Other\\Share\\app.exe", 53},   // no such server
        {u"\\\\Server\\Other\\app.exe", 67},  // no such share
        {u"\\\\Server\\file\\app.exe", 67},   // a file is no share
        {u"\\\\Server", ERROR_BAD_PATHNAME},
        {u"\\\\Server\\", ERROR_BAD_PATHNAME},
        {u"\\\\\\Server\\Share", ERROR_BAD_PATHNAME},
        {u"\\\\Server\\Share\\..\\..\\fs", ERROR_ACCESS_DENIED},
        {u"\\\\Server\\Share\\link\\Windows", ERROR_ACCESS_DENIED},
        {u"\\\\Server\\Share\\a*b", ERROR_INVALID_NAME},
        {u"\\\\Server\\Share\\Missing\\app.exe", ERROR_PATH_NOT_FOUND},
        {u"\\\\Server\\Share\\Tools\\none.exe", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // No net/ folder at all: no server is reachable.
    fs::remove_all(dir / "net");
    EXPECT_EQ(GetFileAttributesW(u"\\\\Server\\Share\\Tools\\app.exe"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), 53u);
}

}  // namespace
