// bootstart with paths that do not begin with a backslash, as the OS takes
// them from the root: a flash disk whose profile names its folder "Hard Disk"
// (as the platform writes it), and shortcuts naming a program by a path
// such as "calc.exe".
#include <gtest/gtest.h>

#include <string>

#include "boot_fixture.h"
#include "bootstart.h"
#include "os/registry.h"

namespace {

using boot_test::BootTest;

class RootRelativeTest : public BootTest {
protected:
    void SetUp() override {
        BootTest::SetUp();
        set("flash-disk", "yes");
        sim::os::registry_import(
            "REGEDIT4\n\n"
            "[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n"
            "\"Name\"=\"Flash Disk\"\n"
            "\"Folder\"=\"Hard Disk\"\n");
        mkdir("Hard Disk");
    }
};

TEST_F(RootRelativeTest, FlashDiskFolderWithoutBackslashIsHandledFromTheRoot) {
    put("Windows/x.dll", "old");
    put("Hard Disk/AutoCopy/Windows/x.dll", "new");
    mkdir("Hard Disk/AutoCopy/Sub");
    put("Hard Disk/AutoRun/disk.exe", "D");
    put("Hard Disk/AutoRun/calc.lnk", "8#calc.exe");
    put("calc.exe", "C");
    HandleFlashDisk();
    EXPECT_EQ(debug(), "");
    // AutoCopy lands below the root, as for "\Hard Disk".
    EXPECT_EQ(file("Windows/x.dll"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(host("Sub")));
    // The program first, then the shortcut's program, each known by its
    // rooted path (a started program is told this path as its own).
    std::string ps = started();
    size_t disk = ps.find("\"\\Hard Disk\\AutoRun\\disk.exe\"\n");
    size_t calc = ps.find("\"\\calc.exe\"\n");
    EXPECT_NE(disk, std::string::npos) << ps;
    EXPECT_NE(calc, std::string::npos) << ps;
    EXPECT_LT(disk, calc) << ps;
}

// A shortcut on the flash disk whose command line names its program without
// a leading backslash: the program file is looked for from the root.
struct RootedShortcut {
    const char* id;
    const char* text;
    const char* started;
    const char* debug;
};

void PrintTo(const RootedShortcut& c, std::ostream* os) { *os << c.id; }

class RootRelativeShortcutTest : public RootRelativeTest,
                                 public ::testing::WithParamInterface<RootedShortcut> {};

TEST_P(RootRelativeShortcutTest, ProgramIsLookedForFromTheRoot) {
    put("calc.exe", "C");
    put("Windows/only.exe", "W");
    put("Hard Disk/AutoRun/s.lnk", GetParam().text);
    HandleFlashDisk();
    EXPECT_EQ(started(), GetParam().started);
    EXPECT_EQ(debug(), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, RootRelativeShortcutTest,
    ::testing::Values(RootedShortcut{"BareNameInTheRoot", "8#calc.exe", "\"\\calc.exe\"\n", ""},
                      RootedShortcut{"BareNameWithArguments", "8#CALC.EXE /x",
                                     "\"\\CALC.EXE\" \"/x\"\n", ""},
                      // The file test opens "\only.exe": a program only in \Windows is not found.
                      RootedShortcut{"BareNameOnlyInWindows", "8#only.exe", "",
                                     "ERROR: Cannot Access only.exe (Error 2)\r\n"},
                      RootedShortcut{"MissingFolder", "0#None\\calc.exe", "",
                                     "ERROR: Cannot Access None\\calc.exe (Error 3)\r\n"},
                      RootedShortcut{"LeavesTheFileSystem", "0#..\\calc.exe", "",
                                     "ERROR: Cannot Access ..\\calc.exe (Error 5)\r\n"}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
