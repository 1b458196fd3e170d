// tessaro mount, unmount, shift and boot's start-up options, end to end.
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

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
    std::string volumes() { return slurp(fs::path(mod) / "volumes"); }
    std::string get(const std::string& key) { return ok({"get", mod, key}).out; }
};

TEST_F(StartupCmd, MountCreatesTheFolderAndUnmountTakesItAway) {
    fs::path fs_root = fs::path(mod) / "fs";
    fs::create_directories(fs_root / "Existing");
    std::ofstream(fs_root / "Existing" / "keep.txt") << "kept";

    // Nothing runs on the module: nobody hears it, and the tool says so.
    EXPECT_NE(ok({"mount", mod, "\\Storage Card"}).out.find("no program on the module listens"),
              std::string::npos);
    ok({"mount", mod, "\\existing\\"});
    EXPECT_TRUE(fs::is_directory(fs_root / "Storage Card"));
    EXPECT_EQ(slurp(fs_root / "Existing" / "keep.txt"), "kept");
    // Listed in the order of mounting, spelled as the folders are.
    EXPECT_EQ(volumes(), "\\Storage Card\n\\Existing\n");

    ok({"unmount", mod, "\\STORAGE CARD"});
    EXPECT_EQ(volumes(), "\\Existing\n");
    EXPECT_FALSE(fs::exists(fs_root / "Storage Card"));
    EXPECT_TRUE(fs::is_directory(fs::path(mod) / "cards" / "Storage Card"));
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
    // A card kept aside whose place holds files now; one kept aside under
    // the name of a mounted card (put there by hand).
    spit(fs::path(mod) / "cards" / "Kept" / "on card.txt", "card");
    spit(fs_root / "Kept" / "on module.txt", "module");
    spit(fs::path(mod) / "cards" / "Card" / "other.txt", "other");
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
        {{"mount", mod, "\\Kept"}, "is kept aside, and a folder with files"},
        {{"unmount", mod, "\\Card"}, "is kept aside already"},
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
    ok({"boot", mod, "--mount", "\\Storage Card", "--shift", "--mount", "\\USB Disk", "--mount",
        "\\old card"});
    // A card left in its slot stays there across the power-on.
    EXPECT_EQ(volumes(), "\\Old Card\n\\Storage Card\n\\USB Disk\n");
    EXPECT_TRUE(fs::is_directory(fs::path(mod) / "fs" / "USB Disk"));
    EXPECT_EQ(get("shift"), "down\n");
    std::string ps = slurp(fs::path(mod) / "log" / "processes.log");
    EXPECT_NE(ps.find(" power-on\n"), std::string::npos) << ps;

    // Without --shift the key stays as it was left.
    ok({"boot", mod});
    EXPECT_EQ(get("shift"), "down\n");
    EXPECT_EQ(volumes(), "\\Old Card\n\\Storage Card\n\\USB Disk\n");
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

// Everything under a folder, as snapshot() pictures it.
std::map<std::string, std::string> tree(const fs::path& folder) { return snapshot(folder); }

TEST_F(StartupCmd, ACardKeepsEveryFileThroughUnmountMountAndPowerCycles) {
    fs::path card = fs::path(mod) / "fs" / "Storage Card";
    fs::path kept = fs::path(mod) / "cards" / "Storage Card";
    ok({"mount", mod, "\\Storage Card"});
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 + (i >> 8));
    spit(card / "AutoCopy" / "Windows" / "a.dll", binary);
    spit(card / "notes.txt", "line 1\r\nline 2\r\n");
    spit(card / "empty.dat", "");
    fs::create_directories(card / "Empty Folder");
    const auto before = tree(card);
    ASSERT_FALSE(before.empty());

    // Out of its slot: nothing of it is left in the file system.
    ok({"unmount", mod, "\\storage card"});
    EXPECT_FALSE(fs::exists(card));
    EXPECT_EQ(tree(kept), before);
    // Power cycles while it is out leave it out, and whole.
    ok({"boot", mod, "--until-idle"});
    ok({"halt", mod});
    EXPECT_EQ(volumes(), "");
    EXPECT_FALSE(fs::exists(card));
    EXPECT_EQ(tree(kept), before);

    // Back in, as it was taken out (spelled as it was, too).
    EXPECT_NE(ok({"mount", mod, "\\STORAGE CARD"}).out.find("is back"), std::string::npos);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(tree(card), before);
    EXPECT_EQ(volumes(), "\\Storage Card\n");
    // Left in its slot across power-ons, still whole.
    ok({"boot", mod, "--until-idle"});
    ok({"halt", mod});
    ok({"boot", mod, "--until-idle"});
    EXPECT_EQ(volumes(), "\\Storage Card\n");
    auto after = tree(card);
    // bootstart copied the card's AutoCopy tree; the card itself is unchanged.
    EXPECT_EQ(after, before);
    EXPECT_EQ(slurp(fs::path(mod) / "fs" / "Windows" / "a.dll"), binary);

    // An empty folder made in its place while it was out gives way to it.
    ok({"unmount", mod, "\\Storage Card"});
    fs::create_directories(card);
    ok({"mount", mod, "\\Storage Card"});
    EXPECT_EQ(tree(card), before);
}

// How often processes.log shows `image` started.
size_t starts(const std::string& mod, const std::string& image) {
    std::string ps = slurp(fs::path(mod) / "log" / "processes.log");
    size_t n = 0;
    for (size_t at = ps.find(" " + image + "\n"); at != std::string::npos;
         at = ps.find(" " + image + "\n", at + 1))
        ++n;
    return n;
}

TEST_F(StartupCmd, AMountedCardIsAnnouncedAtStartUpAndARemovalStartsNothing) {
    if (!fs::exists(bin("bootstart"))) GTEST_SKIP() << "bootstart is not built";
    const std::string app = "\"\\Card\\AutoRun\\app.exe\"";
    spit(fs::path(mod) / "fs" / "Card" / "AutoRun" / "app.exe", "not a program");
    ok({"mount", mod, "\\Card"});
    // At every power-on bootstart finds the card in its slot.
    ok({"boot", mod, "--until-idle"});
    EXPECT_EQ(starts(mod, app), 1u);
    ok({"boot", mod, "--until-idle"});
    EXPECT_EQ(starts(mod, app), 2u);
    // Taken out, it is not there at the next power-on.
    ok({"unmount", mod, "\\Card"});
    ok({"boot", mod, "--until-idle"});
    EXPECT_EQ(starts(mod, app), 2u);

    // Taken out while bootstart runs: the removal finds nothing to copy or start.
    ok({"mount", mod, "\\Card"});
    spit(fs::path(mod) / "fs" / "Mark" / "AutoRun" / "mark.exe", "not a program");
    ok({"boot", mod});
    // Announced at start-up (bounded real-time poll): bootstart listens now.
    for (int i = 0; i < 2000 && starts(mod, app) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(starts(mod, app), 3u);
    // Heard: no word from the tool.
    EXPECT_EQ(ok({"unmount", mod, "\\Card"}).out, "");
    // bootstart handles announcements in order: once the mark's program has
    // started, the removal before it has been handled (bounded real-time poll).
    EXPECT_EQ(ok({"mount", mod, "\\Mark"}).out, "");
    const std::string mark = "\"\\Mark\\AutoRun\\mark.exe\"";
    for (int i = 0; i < 2000 && starts(mod, mark) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(starts(mod, mark), 1u);
    EXPECT_EQ(starts(mod, app), 3u);
}

}  // namespace
