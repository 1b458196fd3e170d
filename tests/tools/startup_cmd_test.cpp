// tessaro mount, unmount, shift and boot's start-up options, end to end.
#include <fstream>
#include <map>
#include <sstream>

#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::bin;
using tessaro_test::RunResult;
using tessaro_test::slurp;
using tessaro_test::snapshot;
using tessaro_test::spit;
using tessaro_test::tessaro;

namespace {

class StartupCmd : public tessaro_test::ToolModuleTest {
protected:
    std::string volumes() { return slurp(fs::path(mod) / "run" / "volumes"); }
    std::string get(const std::string& key) { return ok({"get", mod, key}).out; }
};

TEST_F(StartupCmd, MountCreatesTheFolderAndUnmountLeavesIt) {
    fs::path fs_root = fs::path(mod) / "fs";
    fs::create_directories(fs_root / "Existing");
    std::ofstream(fs_root / "Existing" / "keep.txt") << "kept";

    ok({"mount", mod, "\\Storage Card"});
    ok({"mount", mod, "\\existing\\"});
    EXPECT_TRUE(fs::is_directory(fs_root / "Storage Card"));
    EXPECT_EQ(slurp(fs_root / "Existing" / "keep.txt"), "kept");
    // Listed in the order of mounting, spelled as the folders are.
    EXPECT_EQ(volumes(), "\\Storage Card\n\\Existing\n");

    ok({"unmount", mod, "\\STORAGE CARD"});
    EXPECT_EQ(volumes(), "\\Existing\n");
    EXPECT_TRUE(fs::is_directory(fs_root / "Storage Card"));
    // A volume whose folder has gone can still be taken away.
    fs::remove_all(fs_root / "Existing");
    ok({"unmount", mod, "\\Existing"});
    EXPECT_EQ(volumes(), "");
}

TEST_F(StartupCmd, ShiftHoldsTheKeyAndLetsItUp) {
    ok({"shift", mod, "down"});
    EXPECT_EQ(get("shift"), "down\n");
    ok({"shift", mod, "up"});
    EXPECT_EQ(get("shift"), "up\n");
}

TEST_F(StartupCmd, BadInputIsOneLineAndChangesNothing) {
    fs::path fs_root = fs::path(mod) / "fs";
    std::ofstream(fs_root / "file.txt") << "x";
    ok({"mount", mod, "\\Card"});
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::string missing = (root / "none").string();
    const Case cases[] = {
        {{"mount", mod, ""}, "empty module path"},
        {{"mount", mod, "\\\\server\\share"}, "network path"},
        {{"mount", mod, "\\"}, "root folder"},
        {{"mount", mod, "\\file.txt"}, "is a file"},
        {{"mount", mod, "\\Missing\\Card"}, "its parent must exist"},
        {{"mount", mod, "\\..\\Card"}, "leaves the module"},
        {{"mount", mod, "\\a*b"}, "bad name"},
        {{"mount", mod, "\\CARD"}, "mounted already"},
        {{"mount", missing, "\\Card"}, "no module"},
        {{"mount", mod}, "CEFOLDER"},
        {{"unmount", mod, "\\Other"}, "is not mounted"},
        {{"shift", mod, "sideways"}, "expected down or up"},
        {{"shift", mod, "held"}, "expected down or up"},
        {{"shift", mod}, "STATE"},
        {{"boot", mod, "--mount", ""}, "empty module path"},
        {{"boot", mod, "--mount", "\\file.txt"}, "is a file"},
        {{"boot", mod, "--mount", "\\New", "--mount", "\\NEW"}, "named twice"},
        {{"boot", mod, "--mount", "\\New", "--shift", "--mount", "\\Missing\\x"},
         "parent must exist"},
        {{"boot", mod, "--mount"}, "--mount"},
        {{"boot", mod, "--shfit"}, "--shfit"},
    };
    auto before = snapshot(mod);
    for (const auto& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = tessaro(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.rfind("tessaro: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(snapshot(mod), before);
}

TEST_F(StartupCmd, BootMountsTheVolumesAndHoldsShiftBeforeStarting) {
    ok({"mount", mod, "\\Old Card"});
    ok({"boot", mod, "--mount", "\\Storage Card", "--shift", "--mount", "\\USB Disk"});
    // A power-on forgets what was mounted before it.
    EXPECT_EQ(volumes(), "\\Storage Card\n\\USB Disk\n");
    EXPECT_TRUE(fs::is_directory(fs::path(mod) / "fs" / "USB Disk"));
    EXPECT_EQ(get("shift"), "down\n");
    std::string ps = slurp(fs::path(mod) / "log" / "processes.log");
    EXPECT_NE(ps.find(" power-on\n"), std::string::npos) << ps;

    // Without --shift the key stays as it was left.
    ok({"boot", mod});
    EXPECT_EQ(get("shift"), "down\n");
    EXPECT_EQ(volumes(), "");
}

TEST_F(StartupCmd, BootUntilIdleReturnsOnceBootstartHasEnded) {
    ok({"boot", mod, "--until-idle", "--mount", "\\Storage Card"});
    // The module's waits are ordinary again afterwards.
    EXPECT_FALSE(fs::exists(fs::path(mod) / "run" / "until-idle"));
    std::ifstream probe(bin("bootstart"));
    if (!probe) GTEST_SKIP() << "bootstart is not built";
    std::string ps = slurp(fs::path(mod) / "log" / "processes.log");
    EXPECT_NE(ps.find(" \"\\Windows\\bootstart.exe\"\n"), std::string::npos) << ps;
    // bootstart took its exit path: its notification request has ended.
    fs::path spools = fs::path(mod) / "run" / "notify";
    EXPECT_TRUE(!fs::exists(spools) || fs::is_empty(spools));
}

}  // namespace
