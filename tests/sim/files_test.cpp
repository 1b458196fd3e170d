// The file API of the simulated OS over the module's fs/ folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/faults.h"
#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

// A host file's modification time in seconds since 1970, as the host's own
// stat call reports it; -1 if it cannot be read.
int64_t host_mtime_seconds(const fs::path& p) {
#ifdef _WIN32
    struct _stat64 st;
    return ::_wstat64(p.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
#else
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
#endif
}

class Files : public tessaro_test::ModuleTest {
protected:
    fs::path host(const std::string& rel) { return mod().fs_root() / rel; }
    void put(const std::string& rel, const std::string& data) {
        fs::create_directories(host(rel).parent_path());
        std::ofstream(host(rel), std::ios::binary) << data;
    }
    std::string get(const std::string& rel) {
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    HANDLE open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition) {
        return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    // Opens, expecting success; closed by the fixture's detach if a test stops early.
    HANDLE must_open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition) {
        HANDLE h = open(path, access, share, disposition);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << sim::to_utf8(path) << " error " << GetLastError();
        return h;
    }
    std::string read_all(HANDLE h) {
        std::string out;
        char buf[7];  // small on purpose: several reads
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }
    bool write(HANDLE h, const std::string& data) {
        DWORD n = 0;
        return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
               n == data.size();
    }
};

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE;

// --------------------------------------------------------------------------
// Creation dispositions
// --------------------------------------------------------------------------

struct DispositionCase {
    const char* label;
    bool exists;
    DWORD access;
    DWORD disposition;
    DWORD error;        // 0: opens
    DWORD last_error;   // after success
    const char* after;  // the file's contents afterwards; null: no file
};

TEST_F(Files, CreationDispositions) {
    const DispositionCase cases[] = {
        {"create new, missing", false, RW, CREATE_NEW, 0, 0, ""},
        {"create new, present", true, RW, CREATE_NEW, ERROR_FILE_EXISTS, 0, "old"},
        {"create always, missing", false, RW, CREATE_ALWAYS, 0, 0, ""},
        {"create always, present", true, RW, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS, ""},
        {"create always, read only access", true, GENERIC_READ, CREATE_ALWAYS, 0,
         ERROR_ALREADY_EXISTS, ""},
        {"open existing, missing", false, RW, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"open existing, present", true, GENERIC_READ, OPEN_EXISTING, 0, 0, "old"},
        {"open existing, query only", true, 0, OPEN_EXISTING, 0, 0, "old"},
        {"open always, missing", false, RW, OPEN_ALWAYS, 0, 0, ""},
        {"open always, present", true, RW, OPEN_ALWAYS, 0, ERROR_ALREADY_EXISTS, "old"},
        {"truncate existing, present", true, GENERIC_WRITE, TRUNCATE_EXISTING, 0, 0, ""},
        {"truncate existing, missing", false, GENERIC_WRITE, TRUNCATE_EXISTING,
         ERROR_FILE_NOT_FOUND, 0, nullptr},
        {"truncate existing without write", true, GENERIC_READ, TRUNCATE_EXISTING,
         ERROR_INVALID_PARAMETER, 0, "old"},
        {"disposition 0", true, RW, 0, ERROR_INVALID_PARAMETER, 0, "old"},
        {"disposition 6", false, RW, 6, ERROR_INVALID_PARAMETER, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(host("Temp"));
        fs::create_directories(host("Temp"));
        if (c.exists) put("Temp/f.txt", "old");
        SetLastError(12345);
        HANDLE h = open(u"\\TEMP\\f.txt", c.access, 0, c.disposition);
        if (c.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_EQ(GetLastError(), c.last_error);
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.after) {
            EXPECT_EQ(get("Temp/f.txt"), c.after);
        } else {
            EXPECT_FALSE(fs::exists(host("Temp/f.txt")));
        }
    }
}

TEST_F(Files, PathErrorsOfCreateFile) {
    fs::create_directories(host("Windows/Sub"));
    put("Windows/plain.txt", "x");
    struct Case {
        const WCHAR* path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {u"\\Missing\\f.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"\\Missing\\f.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"\\Windows\\plain.txt\\f.txt", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"\\Windows\\Sub", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"\\Windows", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {u"\\", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"Missing\\f.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"windows\\sub", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\plain.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"Windows\\..\\..\\module.toml", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"\\Windows\\..\\..\\module.toml", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"\\Windows\\a*b", CREATE_ALWAYS, ERROR_INVALID_NAME},
        {u"\\StoreMgr\\DSK1:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"\\storemgr\\DSK1:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_EQ(open(c.path, GENERIC_READ, 0, c.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(open(nullptr, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --------------------------------------------------------------------------
// Share modes
// --------------------------------------------------------------------------

struct ShareCase {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
};

TEST_F(Files, ShareModesAcrossHandles) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    const ShareCase cases[] = {
        {R, 0, R, SR, false},        // the first shares nothing
        {R, SR, R, SR, true},        // two readers that share reading
        {R, SR, W, SR | SW, false},  // the first does not share writing
        {R, SR | SW, W, SR, true},   // but this one does
        {R, SR | SW, R, SW, false},  // the second does not share the first's reading
        {W, SR, R, SR, false},       // the second does not share the first's writing
        {W, SR, R, SR | SW, true},  {RW, SR | SW, RW, SR | SW, true}, {RW, SR, RW, SR | SW, false},
        {0, 0, RW, 0, true},  // query-only handles take part in no check
        {RW, 0, 0, 0, true},
    };
    put("data.bin", "0123456789");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first_access << "/" << c.first_share
                                        << " then " << c.second_access << "/" << c.second_share);
        HANDLE first = must_open(u"\\data.bin", c.first_access, c.first_share, OPEN_EXISTING);
        HANDLE second = open(u"\\DATA.BIN", c.second_access, c.second_share, OPEN_EXISTING);
        if (c.second_opens) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(second);
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        CloseHandle(first);
    }
    // Closing the handle lifts its restriction.
    HANDLE h = must_open(u"\\data.bin", RW, 0, OPEN_EXISTING);
    EXPECT_EQ(open(u"\\data.bin", GENERIC_READ, SHARE_ALL, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    CloseHandle(h);
    h = must_open(u"\\data.bin", GENERIC_READ, SHARE_ALL, OPEN_EXISTING);
    CloseHandle(h);
}

TEST_F(Files, ARefusedCreateAlwaysDoesNotTruncate) {
    put("keep.txt", "precious");
    HANDLE h = must_open(u"\\keep.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(open(u"\\keep.txt", GENERIC_WRITE, SHARE_ALL, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read_all(h), "precious");
    CloseHandle(h);
    EXPECT_EQ(get("keep.txt"), "precious");
}

// --------------------------------------------------------------------------
// Reading, writing, seeking
// --------------------------------------------------------------------------

TEST_F(Files, ReadWriteAndSeek) {
    HANDLE h = must_open(u"\\log.txt", RW, 0, CREATE_ALWAYS);
    ASSERT_TRUE(write(h, "hello world"));
    EXPECT_EQ(GetFileSize(h, nullptr), 11u);

    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_EQ(read_all(h), "hello world");
    // At the end: success with nothing read.
    char c = 0;
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    ASSERT_TRUE(write(h, "WORLD!"));
    EXPECT_EQ(SetFilePointer(h, -12, nullptr, FILE_CURRENT), 0u);
    EXPECT_EQ(read_all(h), "hello WORLD!");
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_CURRENT), 5u);

    // Before the start: refused, the position stays.
    EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Past the end: writing there fills the gap with zeros.
    EXPECT_EQ(SetFilePointer(h, 14, nullptr, FILE_BEGIN), 14u);
    ASSERT_TRUE(write(h, "x"));
    EXPECT_EQ(get("log.txt"), std::string("hello WORLD!\0\0x", 15));

    // 64-bit positions through the high part.
    LONG high = 0;
    EXPECT_EQ(SetFilePointer(h, 3, &high, FILE_BEGIN), 3u);
    EXPECT_EQ(high, 0);
    high = -1;  // together with the low part: -1
    EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_END), 14u);
    EXPECT_EQ(high, 0);
    DWORD size_high = 77;
    EXPECT_EQ(GetFileSize(h, &size_high), 15u);
    EXPECT_EQ(size_high, 0u);
    CloseHandle(h);
}

TEST_F(Files, HandlesKeepTheirOwnPositionAndAccess) {
    put("two.txt", "abcdef");
    HANDLE reader = must_open(u"\\two.txt", GENERIC_READ, SHARE_ALL, OPEN_EXISTING);
    HANDLE writer = must_open(u"\\two.txt", GENERIC_WRITE, SHARE_ALL, OPEN_EXISTING);
    char buf[3];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(reader, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abc");
    ASSERT_TRUE(write(writer, "XY"));  // at the writer's own position 0
    ASSERT_TRUE(ReadFile(reader, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "def");
    EXPECT_EQ(get("two.txt"), "XYcdef");

    EXPECT_FALSE(WriteFile(reader, "z", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ReadFile(writer, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE query = must_open(u"\\two.txt", 0, SHARE_ALL, OPEN_EXISTING);
    EXPECT_FALSE(ReadFile(query, buf, 1, &n, nullptr));
    EXPECT_EQ(GetFileSize(query, nullptr), 6u) << "a query handle still tells the size";
    for (HANDLE h : {reader, writer, query}) EXPECT_TRUE(CloseHandle(h));

    // A closed or foreign handle.
    EXPECT_FALSE(ReadFile(reader, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(reader));
    EXPECT_EQ(GetFileSize(reinterpret_cast<HANDLE>(0x99), nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, ReadOnlyFilesRefuseWritingAndDeleting) {
    put("ro.txt", "fixed");
    fs::permissions(host("ro.txt"), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(GetFileAttributesW(u"\\ro.txt"),
              DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(open(u"\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(open(u"\\ro.txt", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE h = must_open(u"\\ro.txt", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_EQ(read_all(h), "fixed");
    CloseHandle(h);
    EXPECT_EQ(get("ro.txt"), "fixed");
    fs::permissions(host("ro.txt"), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Files, TimesAndAttributes) {
    put("Windows/t.txt", "abc");
    int64_t mtime = host_mtime_seconds(host("Windows/t.txt"));
    ASSERT_GE(mtime, 0);
    HANDLE h = must_open(u"\\windows\\T.txt", GENERIC_READ, 0, OPEN_EXISTING);
    FILETIME created{}, accessed{}, written{};
    ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
    auto as_unix_seconds = [](const FILETIME& ft) {
        uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        return int64_t(t / 10000000ull) - 11644473600ll;
    };
    EXPECT_EQ(as_unix_seconds(written), mtime);
    // The creation time is the birth time or the modification time: never later.
    EXPECT_LE(as_unix_seconds(created), as_unix_seconds(written));
    EXPECT_GT(as_unix_seconds(created), mtime - 600);
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, nullptr));
    CloseHandle(h);

    EXPECT_EQ(GetFileAttributesW(u"\\WINDOWS\\t.TXT"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(u"\\Windows"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"\\Windows\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"\\None\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// --------------------------------------------------------------------------
// Searches
// --------------------------------------------------------------------------

std::vector<std::string> find_all(const WCHAR* pattern, DWORD* error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    do names.push_back(sim::to_utf8(fd.cFileName));
    while (FindNextFileW(h, &fd));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return names;
}

struct FindCase {
    const WCHAR* pattern;
    std::vector<std::string> names;  // in the order returned
    DWORD error;                     // of the failing call: first (empty) or next
};

TEST_F(Files, FindPatterns) {
    put("AutoRun/Setup.EXE", "1");
    put("AutoRun/readme", "22");
    put("AutoRun/notes.txt", "333");
    put("AutoRun/a.b.c", "");
    put("AutoRun/x1.lnk", "");
    put("AutoRun/x22.lnk", "");
    fs::create_directories(host("AutoRun/Sub.dir"));
    const FindCase cases[] = {
        {u"\\AutoRun\\*",
         {"a.b.c", "notes.txt", "readme", "Setup.EXE", "Sub.dir", "x1.lnk", "x22.lnk"},
         ERROR_NO_MORE_FILES},
        {u"\\autorun\\*.*",
         {"a.b.c", "notes.txt", "readme", "Setup.EXE", "Sub.dir", "x1.lnk", "x22.lnk"},
         ERROR_NO_MORE_FILES},
        {u"\\AUTORUN\\*.exe", {"Setup.EXE"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\SETUP.exe", {"Setup.EXE"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\x?.lnk", {"x1.lnk"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\x*.LNK", {"x1.lnk", "x22.lnk"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\README.*", {"readme"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\*.c", {"a.b.c"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\*t*", {"notes.txt", "Setup.EXE"}, ERROR_NO_MORE_FILES},
        {u"\\AutoRun\\?", {}, ERROR_FILE_NOT_FOUND},
        {u"\\AutoRun\\*.bin", {}, ERROR_FILE_NOT_FOUND},
        {u"\\AutoRun\\", {}, ERROR_FILE_NOT_FOUND},
        {u"\\AutoRun\\Sub.dir\\*", {}, ERROR_FILE_NOT_FOUND},
        {u"\\NoSuch\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"\\AutoRun\\readme\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"\\*\\*", {}, ERROR_INVALID_NAME},
        {u"\\*", {"AutoRun", "Windows"}, ERROR_NO_MORE_FILES},
        // Without a backslash before it, the name is looked for in the root.
        {u"*", {"AutoRun", "Windows"}, ERROR_NO_MORE_FILES},
        {u"autorun", {"AutoRun"}, ERROR_NO_MORE_FILES},
        {u"*.exe", {}, ERROR_FILE_NOT_FOUND},
        {u"AutoRun\\x*.lnk", {"x1.lnk", "x22.lnk"}, ERROR_NO_MORE_FILES},
        {u"NoSuch\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"..\\*", {}, ERROR_ACCESS_DENIED},
        {u"", {}, ERROR_PATH_NOT_FOUND},
        {u"\\\\Server", {}, ERROR_BAD_PATHNAME},  // a network path, not \Server in the root
        {u"\\\\Server\\*", {}, ERROR_BAD_PATHNAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.pattern));
        DWORD error = 0;
        EXPECT_EQ(find_all(c.pattern, &error), c.names);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Files, FindRecordsDescribeTheEntries) {
    put("Data/big.bin", std::string(1000, 'x'));
    fs::create_directories(host("Data/Folder"));
    WIN32_FIND_DATAW fd;
    std::memset(&fd, 0xCC, sizeof fd);
    HANDLE h = FindFirstFileW(u"\\Data\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::to_utf8(fd.cFileName), "big.bin");
    EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(fd.nFileSizeLow, 1000u);
    EXPECT_EQ(fd.nFileSizeHigh, 0u);
    EXPECT_NE(fd.ftLastWriteTime.dwHighDateTime, 0u);
    ASSERT_TRUE(FindNextFileW(h, &fd));
    EXPECT_EQ(sim::to_utf8(fd.cFileName), "Folder");
    EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_FALSE(FindNextFileW(h, &fd)) << "stays at the end";
    // A search handle is no file handle, and the other way round.
    DWORD n = 0;
    char c;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE file = must_open(u"\\Data\\big.bin", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_FALSE(FindClose(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(FindClose(h));
    EXPECT_FALSE(FindClose(h));
}

TEST_F(Files, FindSkipsLinksOutOfTheModule) {
    if (!tessaro_test::host_makes_links(dir)) GTEST_SKIP() << "this host makes no symbolic links";
    put("Links/real.txt", "r");
    fs::create_symlink("/etc", host("Links/etc"));
    fs::create_symlink("/etc/passwd", host("Links/passwd"));
    DWORD error = 0;
    EXPECT_EQ(find_all(u"\\Links\\*", &error), std::vector<std::string>{"real.txt"});
    EXPECT_EQ(find_all(u"\\Links\\etc\\*", &error), std::vector<std::string>{});
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// --------------------------------------------------------------------------
// Folders, copies, deletion
// --------------------------------------------------------------------------

TEST_F(Files, CreateAndRemoveDirectories) {
    EXPECT_TRUE(CreateDirectoryW(u"\\Flash Disk", nullptr));
    EXPECT_TRUE(fs::is_directory(host("Flash Disk")));
    EXPECT_TRUE(CreateDirectoryW(u"\\flash disk\\AutoCopy", nullptr));
    EXPECT_TRUE(fs::is_directory(host("Flash Disk/AutoCopy")));
    struct Case {
        const WCHAR* path;
        DWORD error;
    } create_errors[] = {
        {u"\\FLASH DISK", ERROR_ALREADY_EXISTS},
        {u"\\Windows", ERROR_ALREADY_EXISTS},
        {u"\\", ERROR_ALREADY_EXISTS},
        {u"\\a\\b", ERROR_PATH_NOT_FOUND},
        {u"\\Flash Disk\\<x>", ERROR_INVALID_NAME},
    };
    for (const auto& c : create_errors) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_FALSE(CreateDirectoryW(c.path, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    put("Flash Disk/file.txt", "f");
    Case remove_errors[] = {
        {u"\\Flash Disk", ERROR_DIR_NOT_EMPTY},
        {u"\\Flash Disk\\file.txt", ERROR_DIRECTORY},
        {u"\\Flash Disk\\none", ERROR_FILE_NOT_FOUND},
        {u"\\none\\none", ERROR_PATH_NOT_FOUND},
        {u"\\", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : remove_errors) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_FALSE(RemoveDirectoryW(c.path));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(RemoveDirectoryW(u"\\FLASH DISK\\autocopy"));
    EXPECT_FALSE(fs::exists(host("Flash Disk/AutoCopy")));
}

TEST_F(Files, CopyFile) {
    put("src.bin", std::string("\0\1\2binary", 9));
    EXPECT_TRUE(CopyFileW(u"\\SRC.bin", u"\\Windows\\copy.bin", TRUE));
    EXPECT_EQ(get("Windows/copy.bin"), std::string("\0\1\2binary", 9));
    put("src.bin", "newer");
    EXPECT_FALSE(CopyFileW(u"\\src.bin", u"\\windows\\COPY.BIN", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(CopyFileW(u"\\src.bin", u"\\windows\\COPY.BIN", FALSE));
    EXPECT_EQ(get("Windows/copy.bin"), "newer") << "replaced under its existing name";
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(host("Windows")))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names.count("copy.bin"), 1u);
    EXPECT_EQ(names.count("COPY.BIN"), 0u);

    struct Case {
        const WCHAR* from;
        const WCHAR* to;
        DWORD error;
    } errors[] = {
        {u"\\none.bin", u"\\x.bin", ERROR_FILE_NOT_FOUND},
        {u"\\none\\a.bin", u"\\x.bin", ERROR_PATH_NOT_FOUND},
        {u"\\src.bin", u"\\none\\x.bin", ERROR_PATH_NOT_FOUND},
        {u"\\Windows", u"\\x.bin", ERROR_ACCESS_DENIED},
        {u"\\src.bin", u"\\Windows", ERROR_ACCESS_DENIED},
        {u"\\src.bin", u"\\SRC.BIN", ERROR_SHARING_VIOLATION},
        {u"\\src.bin", u"\\..\\x.bin", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(sim::to_utf8(c.from) + " -> " + sim::to_utf8(c.to));
        EXPECT_FALSE(CopyFileW(c.from, c.to, FALSE));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(get("src.bin"), "newer");
}

// Names may be as long as the file system takes (255 bytes): such a file
// copies to a name as long, new or replaced.
TEST_F(Files, CopyFileOfTheLongestName) {
    const std::string name(255, 'n');
    put(name, "long");
    std::u16string from = u"\\" + std::u16string(name.begin(), name.end());
    std::u16string to = u"\\Windows\\" + std::u16string(name.begin(), name.end());
    EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << GetLastError();
    EXPECT_EQ(get("Windows/" + name), "long");
    put(name, "longer");
    EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << GetLastError();
    EXPECT_EQ(get("Windows/" + name), "longer");
}

TEST_F(Files, CopyFileRespectsOpenHandles) {
    put("src.bin", "data");
    put("dst.bin", "old");
    struct Case {
        const WCHAR* path;
        DWORD access, share;
        bool copies;
    } cases[] = {
        {u"\\src.bin", GENERIC_WRITE, 0, false},               // source being written, unshared
        {u"\\src.bin", GENERIC_WRITE, FILE_SHARE_READ, true},  // written but shared for reading
        {u"\\src.bin", GENERIC_READ, 0, true},                 // only read
        {u"\\dst.bin", GENERIC_READ, SHARE_ALL, false},        // the target is open
        {u"\\dst.bin", 0, SHARE_ALL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path) + " " + std::to_string(c.access) + "/" +
                     std::to_string(c.share));
        put("dst.bin", "old");
        HANDLE h = must_open(c.path, c.access, c.share, OPEN_EXISTING);
        BOOL ok = CopyFileW(u"\\src.bin", u"\\dst.bin", FALSE);
        EXPECT_EQ(ok, c.copies ? TRUE : FALSE);
        if (!c.copies) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        EXPECT_EQ(get("dst.bin"), c.copies ? "data" : "old");
        CloseHandle(h);
    }
    // Nothing half-written is left beside the target.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(mod().fs_root()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Windows", "dst.bin", "src.bin"}));
}

TEST_F(Files, DeleteFile) {
    put("Temp/a.txt", "a");
    EXPECT_TRUE(DeleteFileW(u"\\TEMP\\A.TXT"));
    EXPECT_FALSE(fs::exists(host("Temp/a.txt")));
    struct Case {
        const WCHAR* path;
        DWORD error;
    } errors[] = {
        {u"\\Temp\\a.txt", ERROR_FILE_NOT_FOUND},
        {u"\\None\\a.txt", ERROR_PATH_NOT_FOUND},
        {u"\\Temp", ERROR_ACCESS_DENIED},
        {u"\\Temp\\..\\..\\module.toml", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_FALSE(DeleteFileW(c.path));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(fs::exists(dir / "module.toml"));
    put("Temp/open.txt", "o");
    HANDLE h = must_open(u"\\Temp\\open.txt", GENERIC_READ, SHARE_ALL, OPEN_EXISTING);
    EXPECT_FALSE(DeleteFileW(u"\\temp\\open.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileW(u"\\temp\\open.txt"));
}

// --------------------------------------------------------------------------
// Paths without a leading backslash
// --------------------------------------------------------------------------

// The OS has no current folder: every call takes such a path from the root,
// and a store of the storage manager is no exception.
TEST_F(Files, PathsWithoutALeadingBackslashAreTakenFromTheRoot) {
    put("Hard Disk/AutoRun/setup.exe", "MZ");
    HANDLE h = must_open(u"hard disk\\autorun\\new.txt", GENERIC_WRITE, 0, CREATE_NEW);
    EXPECT_TRUE(write(h, "made"));
    CloseHandle(h);
    EXPECT_EQ(get("Hard Disk/AutoRun/new.txt"), "made");
    h = must_open(u"Hard Disk\\AutoRun\\setup.exe", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(read_all(h), "MZ");
    CloseHandle(h);

    EXPECT_EQ(GetFileAttributesW(u"Hard Disk"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"Hard Disk\\AutoRun\\setup.exe"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(CreateDirectoryW(u"Hard Disk\\AutoCopy", nullptr));
    EXPECT_TRUE(fs::is_directory(host("Hard Disk/AutoCopy")));
    EXPECT_TRUE(CopyFileW(u"Hard Disk\\AutoRun\\setup.exe", u"Hard Disk\\AutoCopy\\c.exe", TRUE));
    EXPECT_EQ(get("Hard Disk/AutoCopy/c.exe"), "MZ");
    EXPECT_TRUE(CopyFileW(u"\\Hard Disk\\AutoCopy\\c.exe", u"c.exe", TRUE));
    EXPECT_EQ(get("c.exe"), "MZ");
    EXPECT_TRUE(DeleteFileW(u"Hard Disk\\AutoCopy\\C.EXE"));
    EXPECT_TRUE(RemoveDirectoryW(u"hard disk\\autocopy"));
    EXPECT_FALSE(fs::exists(host("Hard Disk/AutoCopy")));

    h = CreateFileW(u"StoreMgr\\DSK0:", 0, 0, nullptr, 0, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(u"Hard Disk\\AutoRun\\setup.exe", nullptr, nullptr, nullptr, FALSE,
                               0, nullptr, nullptr, nullptr, &pi))
        << GetLastError();
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_FALSE(CreateProcessW(u"Hard Disk\\None\\setup.exe", nullptr, nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// An empty path names nothing, and a path taken from the root leaves it no
// more than one that begins with a backslash.
TEST_F(Files, EmptyAndEscapingPathsStayRefusedByEveryCall) {
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret.txt") << "s";
    put("Windows/a.txt", "a");
    struct Case {
        const WCHAR* path;
        DWORD error;
    } cases[] = {
        {u"", ERROR_PATH_NOT_FOUND},
        {u"..\\outside\\secret.txt", ERROR_ACCESS_DENIED},
        {u"Windows\\..\\..\\outside\\secret.txt", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_EQ(open(c.path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(open(c.path, RW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(CreateDirectoryW(c.path, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(RemoveDirectoryW(c.path));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(DeleteFileW(c.path));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(CopyFileW(c.path, u"\\copy.txt", FALSE));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(CopyFileW(u"\\Windows\\a.txt", c.path, FALSE));
        EXPECT_EQ(GetLastError(), c.error);
        PROCESS_INFORMATION pi;
        EXPECT_FALSE(CreateProcessW(c.path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    nullptr, &pi));
    }
    EXPECT_EQ(std::ifstream(dir / "outside" / "secret.txt").get(), 's');
    EXPECT_FALSE(fs::exists(host("copy.txt")));
}

// --------------------------------------------------------------------------
// Failure injection
// --------------------------------------------------------------------------

TEST_F(Files, InjectedFaultsFailTheCallWithTheirError) {
    put("Windows/boot.bin", "b");
    put("Windows/other.bin", "o");
    using sim::os::fault_inject;
    fault_inject("CreateFileW", ERROR_ACCESS_DENIED, 1, "\\boot.bin");
    EXPECT_NE(open(u"\\Windows\\other.bin", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE)
        << "another path is not affected";
    EXPECT_EQ(open(u"\\Windows\\BOOT.bin", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE h = must_open(u"\\Windows\\boot.bin", RW, 0, OPEN_EXISTING);  // once only
    // The subject is the path from the root, however the program spells it.
    fault_inject("CreateFileW", ERROR_ACCESS_DENIED, 1, "\\windows\\boot.bin");
    EXPECT_EQ(open(u"Windows\\boot.bin", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    fault_inject("ReadFile", ERROR_GEN_FAILURE, 1, "boot");
    char c;
    DWORD n = 5;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(n, 0u);
    fault_inject("WriteFile", ERROR_DISK_FULL, -1);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr)) << "until reset";
    EXPECT_EQ(get("Windows/boot.bin"), "b");
    CloseHandle(h);

    struct Case {
        const char* call;
        std::function<bool()> fails;
    } calls[] = {
        {"FindFirstFileW",
         [] {
             WIN32_FIND_DATAW fd;
             return FindFirstFileW(u"\\Windows\\*", &fd) == INVALID_HANDLE_VALUE;
         }},
        {"CopyFileW", [] { return !CopyFileW(u"\\Windows\\boot.bin", u"\\c.bin", FALSE); }},
        {"DeleteFileW", [] { return !DeleteFileW(u"\\Windows\\other.bin"); }},
        {"CreateDirectoryW", [] { return !CreateDirectoryW(u"\\NewDir", nullptr); }},
        {"RemoveDirectoryW", [] { return !RemoveDirectoryW(u"\\Windows"); }},
        {"GetFileAttributesW",
         [] { return GetFileAttributesW(u"\\Windows") == INVALID_FILE_ATTRIBUTES; }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        fault_inject(c.call, ERROR_WRITE_PROTECT, 1);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    }
    EXPECT_TRUE(fs::exists(host("Windows/other.bin")));
    EXPECT_FALSE(fs::exists(host("c.bin")));
    EXPECT_FALSE(fs::exists(host("NewDir")));
}

}  // namespace
