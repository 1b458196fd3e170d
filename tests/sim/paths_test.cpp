// Module paths: resolved under fs/ from the root without regard to letter
// case, never leaving it.
#include "os/paths.h"

#include <fstream>
#include <string>

#include "core/wstr.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

class Paths : public tessaro_test::ModuleTest {
protected:
    fs::path host(const std::string& rel) { return mod().fs_root() / rel; }
    void put(const std::string& rel) {
        fs::create_directories(host(rel).parent_path());
        std::ofstream(host(rel)) << "x";
    }
};

struct Found {
    const WCHAR* path;
    const char* host;  // relative to fs/, in the host's spelling
    bool exists;
};

TEST_F(Paths, LookupIgnoresLetterCase) {
    put("Windows/Foo.exe");
    put("Flash Disk/AutoRun/Setup.lnk");
    put("\xC3\x84rger/x.txt");  // "Ärger"
    const Found cases[] = {
        {u"\\WINDOWS\\foo.EXE", "Windows/Foo.exe", true},
        {u"\\windows\\Foo.exe", "Windows/Foo.exe", true},
        {u"\\Windows\\\\Foo.exe\\", "Windows/Foo.exe", true},  // doubled and trailing backslash
        {u"\\flash disk\\AUTORUN\\setup.LNK", "Flash Disk/AutoRun/Setup.lnk", true},
        {u"\\\u00e4RGER\\X.TXT", "\xC3\x84rger/x.txt", true},
        {u"\\Windows", "Windows", true},
        // A new name in an existing folder: the folder's spelling, the name as given.
        {u"\\WINDOWS\\New.TXT", "Windows/New.TXT", false},
        // No current folder: a path without a leading backslash is taken from the root.
        {u"flash disk\\AutoRun\\SETUP.lnk", "Flash Disk/AutoRun/Setup.lnk", true},
        {u"Flash Disk", "Flash Disk", true},
        {u"windows\\\\foo.exe\\", "Windows/Foo.exe", true},
        {u"new.txt", "new.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        sim::os::ResolvedPath r = sim::os::resolve_path(c.path);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.host, host(c.host));
        EXPECT_EQ(r.exists, c.exists);
        EXPECT_TRUE(r.parent_exists);
    }
    sim::os::ResolvedPath root = sim::os::resolve_path(u"\\");
    EXPECT_EQ(root.error, 0u);
    EXPECT_TRUE(root.exists);
    EXPECT_EQ(root.host, mod().fs_root());
}

TEST_F(Paths, TheExactSpellingWinsOverAnotherCase) {
    put("Data/a.txt");
    put("Data/A.TXT");
    EXPECT_EQ(sim::os::resolve_path(u"\\Data\\A.TXT").host, host("Data/A.TXT"));
    EXPECT_EQ(sim::os::resolve_path(u"\\Data\\a.txt").host, host("Data/a.txt"));
}

struct Refused {
    const WCHAR* path;
    DWORD error;
};

TEST_F(Paths, EscapesAreRefusedNeverFollowed) {
    if (!tessaro_test::host_makes_links(dir)) GTEST_SKIP() << "this host makes no symbolic links";
    put("Windows/inside.txt");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret.txt") << "s";
    fs::create_directory_symlink(dir / "outside", host("Out"));
    fs::create_symlink(dir / "outside" / "secret.txt", host("Windows/secret.txt"));
    // Even a link that stays inside fs/ is no entry of the module.
    fs::create_symlink(host("Windows/inside.txt"), host("Windows/alias.txt"));
    const Refused cases[] = {
        {u"\\..\\module.toml", ERROR_ACCESS_DENIED},
        {u"\\Windows\\..\\..\\module.toml", ERROR_ACCESS_DENIED},
        {u"\\Windows\\..", ERROR_ACCESS_DENIED},
        {u"\\Windows\\.\\inside.txt", ERROR_ACCESS_DENIED},
        {u"\\Out\\secret.txt", ERROR_ACCESS_DENIED},
        {u"\\OUT", ERROR_ACCESS_DENIED},
        {u"\\out\\new.txt", ERROR_ACCESS_DENIED},
        {u"\\Windows\\secret.txt", ERROR_ACCESS_DENIED},
        {u"\\Windows\\ALIAS.txt", ERROR_ACCESS_DENIED},
        // Taken from the root, the same paths are refused the same way.
        {u"..\\module.toml", ERROR_ACCESS_DENIED},
        {u"..", ERROR_ACCESS_DENIED},
        {u"Windows\\..\\..\\module.toml", ERROR_ACCESS_DENIED},
        {u".\\Windows", ERROR_ACCESS_DENIED},
        {u"Out\\secret.txt", ERROR_ACCESS_DENIED},
        {u"windows\\alias.txt", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_EQ(sim::os::resolve_path(c.path).error, c.error);
    }
    // Through the file API: nothing outside is read, made or removed.
    EXPECT_EQ(
        CreateFileW(u"\\Out\\secret.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW(u"\\Out\\made", nullptr));
    EXPECT_FALSE(DeleteFileW(u"\\Windows\\secret.txt"));
    EXPECT_FALSE(CopyFileW(u"\\Windows\\inside.txt", u"\\..\\copied.txt", FALSE));
    EXPECT_TRUE(fs::exists(dir / "outside" / "secret.txt"));
    EXPECT_FALSE(fs::exists(dir / "outside" / "made"));
    EXPECT_FALSE(fs::exists(dir / "copied.txt"));
}

TEST_F(Paths, BadNamesAndMissingFolders) {
    put("Windows/file.txt");
    const std::u16string long_name = u"\\" + std::u16string(256, u'a');
    const std::u16string longest = u"\\" + std::u16string(255, u'a');
    const Refused cases[] = {
        {u"\\Windows\\a*b", ERROR_INVALID_NAME},
        {u"\\Windows\\a?b", ERROR_INVALID_NAME},
        {u"\\Win*\\file.txt", ERROR_INVALID_NAME},
        {u"\\Windows\\a<b", ERROR_INVALID_NAME},
        {u"\\Windows\\a>b", ERROR_INVALID_NAME},
        {u"\\Windows\\a|b", ERROR_INVALID_NAME},
        {u"\\Windows\\a\"b", ERROR_INVALID_NAME},
        {u"\\Windows\\a:b", ERROR_INVALID_NAME},
        {u"\\Windows\\a/b", ERROR_INVALID_NAME},
        {u"\\Windows\\a\tb", ERROR_INVALID_NAME},
        {long_name.c_str(), ERROR_INVALID_NAME},
        {u"Windows\\a*b", ERROR_INVALID_NAME},
        {u"ab:c", ERROR_INVALID_NAME},
        {u"C:\\Windows\\file.txt", ERROR_PATH_NOT_FOUND},  // no drive letters
        {u"c:", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
        {u"Missing\\file.txt", ERROR_PATH_NOT_FOUND},
        {u"Windows\\file.txt\\below", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\file.txt", ERROR_BAD_NETPATH},  // no such server on the network
        {u"\\\\server", ERROR_BAD_PATHNAME},                  // a network path, not "\\server"
        {u"\\Missing\\file.txt", ERROR_PATH_NOT_FOUND},
        {u"\\Windows\\file.txt\\below", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::to_utf8(c.path));
        EXPECT_EQ(sim::os::resolve_path(c.path).error, c.error);
    }
    EXPECT_EQ(sim::os::resolve_path(static_cast<const WCHAR*>(nullptr)).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A NUL inside a counted path is no terminator.
    EXPECT_EQ(sim::os::resolve_path(std::u16string_view(u"\\Windows\0x", 10)).error,
              static_cast<DWORD>(ERROR_INVALID_NAME));
    sim::os::ResolvedPath r = sim::os::resolve_path(longest.c_str());
    EXPECT_EQ(r.error, 0u);
    EXPECT_FALSE(r.exists);
    sim::os::ResolvedPath missing = sim::os::resolve_path(u"\\Missing\\file.txt");
    EXPECT_FALSE(missing.parent_exists);
    EXPECT_FALSE(missing.exists);
}

}  // namespace
