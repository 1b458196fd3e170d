// Flashwright's command line, main dialog, registry jobs and restarts, end
// to end: the real program on a fresh module, driven by a UI script, judged
// by its transcript, the registry copy in flash and the processes log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fw_fixture.h"

namespace fs = std::filesystem;
using fw_test::FwRun;

namespace {

class Commands : public fw_test::FlashwrightTest {};

TEST_F(Commands, CommandLineChoosesTheJob) {
    put_file("img.bin", fw_test::bin_image(0x80001000, 16, {{0x80001000, fw_test::pattern(16)}}));
    struct Case {
        const char* command_line;
        bool main_dialog;
    };
    const Case cases[] = {
        {"", true},
        {" /u \\img.bin", true},  // a leading blank: not an option
        {"u \\img.bin", true},
        {"/", false},
        {"/U \\img.bin", false},  // options are lower case only
        {"/x", false},
        {"/F", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("command line \"") + c.command_line + "\"");
        FwRun r = flashwright(c.command_line);
        EXPECT_EQ(r.status, 1) << r.err;
        if (c.main_dialog) {
            ASSERT_FALSE(r.lines.empty());
            EXPECT_EQ(r.lines.front(), "dialog 101 \"Flashwright 2.4\"");
            EXPECT_EQ(r.lines.back(), "end 101 0");  // the script is used up: IDCANCEL
            EXPECT_FALSE(r.has_prefix("dialog 102"));
        } else {
            EXPECT_EQ(r.out, "");  // no window, no box
        }
    }
    EXPECT_TRUE(restarts().empty());
    EXPECT_TRUE(image_blank(0, 0x100000));
}

TEST_F(Commands, MainDialogTakesAnyNumberOfCommandsAndIgnoresUnknownIds) {
    FwRun r = flashwright("",
                          "press 999\npress 0\npress 1001\nanswer OK\npress 65535\npress 1000\n"
                          "answer OK\npress 2\n");
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> want = {
        "dialog 101 \"Flashwright 2.4\"",
        "press 999",
        "press 0",
        "press 1001",
        "box \"Registry\" \"Registry Successfully Saved\" 0x0 -> OK",
        "press 65535",
        "press 1000",
        "box \"Registry\" \"Registry Successfully Cleared\" 0x0 -> OK",
        "press 2",
        "end 101 0",
    };
    EXPECT_EQ(r.lines, want) << r.out;
}

TEST_F(Commands, RegistrySaveAndClear) {
    const fs::path copy = mod().registry_flash_file();
    struct Case {
        const char* command_line;
        const char* clear_registry;
        const char* box;  // "" for none
        bool copy_after;
    };
    const Case cases[] = {
        {"/f", "ok", "box \"Registry\" \"Registry Successfully Saved\" 0x0 -> OK", true},
        {"/fu", "ok", "", true},
        {"/fx", "ok", "box \"Registry\" \"Registry Successfully Saved\" 0x0 -> OK", true},
        {"/c", "ok", "box \"Registry\" \"Registry Successfully Cleared\" 0x0 -> OK", false},
        {"/cu", "ok", "", false},
        {"/cx", "ok", "box \"Registry\" \"Registry Successfully Cleared\" 0x0 -> OK", false},
        {"/c", "fail", "box \"Registry\" \"Registry Clear FAILED!\" 0x0 -> OK", true},
        {"/cu", "fail", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command_line) + " with clear-registry " + c.clear_registry);
        std::error_code ec;
        fs::remove(copy, ec);
        set("clear-registry", "ok");
        if (std::string(c.command_line).rfind("/c", 0) == 0) {
            ASSERT_EQ(flashwright("/fu").status, 1);  // a copy to clear
            ASSERT_TRUE(fs::exists(copy));
        }
        set("clear-registry", c.clear_registry);
        FwRun r = flashwright(c.command_line);
        EXPECT_EQ(r.status, 1);
        if (*c.box) {
            EXPECT_EQ(r.lines, std::vector<std::string>{c.box}) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(fs::exists(copy), c.copy_after);
    }
}

TEST_F(Commands, RestartsAfterTheirDelayInVirtualTime) {
    struct Case {
        const char* command_line;
        const char* what;
        double delay_s;
    };
    const Case cases[] = {
        {"/r", "restart warm", 0},          {"/r5000", "restart warm", 5},
        {"/r 250", "restart warm", 0.25},   {"/rc5000", "restart cold", 5},
        {"/rc", "restart cold", 0},         {"/r-5000", "restart warm", 0},
        {"/rc-1", "restart cold", 0},       {"/rx", "restart warm", 0},
        {"/r12abc", "restart warm", 0.012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        size_t before = restarts().size();
        double start = sim::os::vclock_now_ns() / 1e9;
        FwRun r = flashwright(c.command_line);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);  // the restart ends the program
        auto after = restarts();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().second, c.what);
        // The stamp is the virtual time of the restart: the delay, and less
        // than a second for starting the program.
        EXPECT_GE(after.back().first - start, c.delay_s - 1e-6);
        EXPECT_LT(after.back().first - start, c.delay_s + 1.0);
    }
}

TEST_F(Commands, MainDialogRestarts) {
    FwRun warm = flashwright("", "press 1005\n");
    EXPECT_EQ(warm.lines,
              (std::vector<std::string>{"dialog 101 \"Flashwright 2.4\"", "press 1005"}))
        << warm.out;
    FwRun cold = flashwright("", "press 1003\n");
    EXPECT_TRUE(cold.has("press 1003"));
    EXPECT_EQ(warm.status, 0);
    EXPECT_EQ(cold.status, 0);
    auto r = restarts();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].second, "restart warm");
    EXPECT_EQ(r[1].second, "restart cold");
}

TEST_F(Commands, AFailedRegistrySaveIsReportedUnlessQuiet) {
    // The copy in flash cannot be replaced: a folder with a file stands there.
    fs::create_directories(mod().registry_flash_file());
    std::ofstream(mod().registry_flash_file() / "x") << "x";
    FwRun loud = flashwright("/f");
    EXPECT_EQ(loud.lines,
              std::vector<std::string>{"box \"Registry\" \"Registry Save FAILED!\" 0x0 -> OK"})
        << loud.out;
    EXPECT_EQ(loud.status, 1);
    FwRun quiet = flashwright("/fu");
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.status, 1);
}

}  // namespace
