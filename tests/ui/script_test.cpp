// UI scripts and the transcript's text form: parsing, patterns, quoting, and
// a program run's options (--ui FILE, --transcript FILE).
#include "ui/script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ce.h"
#include "core/runtime.h"
#include "support/module_fixture.h"
#include "ui/transcript.h"
#include "ui/ui.h"

namespace {

using sim::ui::ScriptAction;

TEST(UiScript, ParsesEveryActionForm) {
    auto a = sim::ui::parse_script(
        "# comment\n"
        "press 1002\r\n"
        "\n"
        "  answer YES  \n"
        "file \\Hard Disk\\os image.bin\n"
        "file cancel\n"
        "file \"cancel\"\n"
        "wait 1004 Erasing*\n"
        "wait 1005 \"Image: *  Len: \\\"x\\\"\"\n"
        "press 2",
        "t");
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0].kind, ScriptAction::Press);
    EXPECT_EQ(a[0].id, 1002);
    EXPECT_EQ(a[0].line, 2);
    EXPECT_EQ(a[1].kind, ScriptAction::Answer);
    EXPECT_EQ(a[1].answer, IDYES);
    EXPECT_EQ(a[2].kind, ScriptAction::File);
    EXPECT_EQ(a[2].text, u"\\Hard Disk\\os image.bin");  // blanks kept, no quoting needed
    EXPECT_TRUE(a[3].cancel);
    EXPECT_FALSE(a[4].cancel);
    EXPECT_EQ(a[4].text, u"cancel");
    EXPECT_EQ(a[5].kind, ScriptAction::Wait);
    EXPECT_EQ(a[5].id, 1004);
    EXPECT_EQ(a[5].text, u"Erasing*");
    EXPECT_EQ(a[6].text, u"Image: *  Len: \"x\"");
    EXPECT_EQ(a[7].id, 2);
    EXPECT_EQ(a[7].line, 10);
}

TEST(UiScript, BadLinesAreRefusedWithTheirLineNumber) {
    const char* bad[] = {"press",       "press x",      "press 70000", "press -1",
                         "answer",      "answer maybe", "answer yes",  "file",
                         "file \"open", "wait 1004",    "wait x y",    "wait 1004 \"a\\q\"",
                         "jump 3",      "PRESS 2"};
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        try {
            sim::ui::parse_script(std::string("press 1\n\n") + line + "\n", "s.ui");
            ADD_FAILURE() << "accepted";
        } catch (const sim::ui::ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("s.ui line 3: ", 0), 0u) << e.what();
        }
    }
}

TEST(UiScript, GlobsMatchWholeTexts) {
    struct Row {
        const char16_t* glob;
        const char16_t* text;
        bool match;
    };
    const Row rows[] = {
        {u"Erasing*", u"Erasing Flash Sector at 00080000", true},
        {u"Erasing*", u"done", false},
        {u"*done", u"done", true},
        {u"Section: ????????  Len*", u"Section: 00001000  Len: 00009c40(40000)", true},
        {u"Section: ????????  Len*", u"Section: 0001000  Len: 1", false},
        {u"*0*0*", u"10", false},
        {u"*0*0*", u"1000", true},
        {u"", u"", true},
        {u"", u"x", false},
        {u"*", u"", true},
        {u"a*b*c", u"aXbYbZc", true},
        {u"a*b*c", u"aXbYbZ", false},
        {u"*", u"*?", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.glob, r.glob + std::char_traits<char16_t>::length(r.glob)));
        EXPECT_EQ(sim::ui::glob_match(r.glob, r.text), r.match);
    }
}

TEST(UiTranscript, QuotingEscapesAndRoundTrips) {
    struct Row {
        std::u16string text;
        std::string quoted;
    };
    const Row rows[] = {
        {u"Flashwright 2.4", "\"Flashwright 2.4\""},
        {u"", "\"\""},
        {u"\\nk.bin", "\"\\\\nk.bin\""},
        {u"say \"hi\"", "\"say \\\"hi\\\"\""},
        {u"To finish the update reset the system.\n Reset now?",
         "\"To finish the update reset the system.\\n Reset now?\""},
        {u"a\rb\tc", "\"a\\rb\\tc\""},
        {std::u16string(u"x\x01y\x7f", 4), "\"x\\x01y\\x7f\""},
        {u"caf\u00e9 \u20ac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.quoted);
        EXPECT_EQ(sim::ui::quote(r.text), r.quoted);
        std::u16string back;
        ASSERT_TRUE(sim::ui::unquote(r.quoted, back));
        EXPECT_EQ(back, r.text);
    }
    std::u16string out;
    for (const char* bad :
         {"", "\"", "x\"", "\"a\\\"", "\"a\"b\"", "\"\\q\"", "\"\\x4\"", "\"\\xzz\""})
        EXPECT_FALSE(sim::ui::unquote(bad, out)) << bad;
}

// A run's options: the script and the transcript come from --ui and
// --transcript; a bad one ends the run with exit code 2 before any window.
class ProgramOptions : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        saved = sim::os::process_info();
        sim::ui::ui_reset();
    }
    void TearDown() override {
        sim::ui::ui_reset();
        sim::os::process_info() = saved;
        ModuleTest::TearDown();
    }
    std::string write(const std::string& name, const std::string& text) {
        std::filesystem::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    sim::os::ProcessInfo saved;
};

BOOL CALLBACK close_on_cancel(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && LOWORD(w) == IDCANCEL) EndDialog(h, 0);
    if (msg == WM_COMMAND && LOWORD(w) == 1005) MessageBoxW(h, u"Warm?", u"RESET", MB_YESNO);
    return TRUE;
}

TEST_F(ProgramOptions, ScriptAndTranscriptFilesDriveTheRun) {
    auto& info = sim::os::process_info();
    info.ui_script = write("run.ui", "press 1005\nanswer NO\n");
    info.transcript = (dir / "out.txt").string();
    InitCommonControls();
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_DIALOG);
    auto* t = static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(nullptr, r)));
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, t, nullptr, close_on_cancel, 0), 0);
    sim::ui::ui_reset();  // closes the transcript
    EXPECT_EQ(sim::read_file(dir / "out.txt"),
              "dialog 101 \"Flashwright\"\n"
              "press 1005\n"
              "box \"RESET\" \"Warm?\" 0x4 -> NO\n"
              "press 2\n"
              "end 101 0\n");
}

TEST_F(ProgramOptions, BadOptionsEndTheRunWithCode2) {
    struct Row {
        const char* what;
        std::string script;
        std::string transcript;
        std::string front_end = "";
    };
    const Row rows[] = {
        {"bad script", write("bad.ui", "press 1\nfrobnicate\n"), ""},
        {"missing script", (dir / "none.ui").string(), ""},
        {"unwritable transcript", "", (dir / "no" / "such" / "t.txt").string()},
        {"a script for nobody", write("ok.ui", "press 1\n"), "", "none"},
        {"a script for the terminal", write("ok.ui", "press 1\n"), "", "terminal"},
#ifndef _WIN32
        {"no desktop's windows here", "", "", "win32"},
#endif
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sim::ui::ui_reset();
        sim::os::process_info().ui_script = r.script;
        sim::os::process_info().transcript = r.transcript;
        sim::os::process_info().ui_front_end = r.front_end;
        try {
            InitCommonControls();
            ADD_FAILURE() << "the run went on";
        } catch (const sim::os::ProcessEnded& e) {
            EXPECT_EQ(e.code, 2);
        }
    }
}

}  // namespace

namespace {

TEST(UiProgramArgs, UiAndTranscriptOptionsComeBeforeTheCommandLine) {
    auto a = sim::os::parse_program_args(
        "flashwright", {"--ui", "-", "--transcript", "out.txt", "/u", "\\nk.bin", "--ui"});
    EXPECT_EQ(a.info.ui_script, "-");
    EXPECT_EQ(a.info.transcript, "out.txt");
    EXPECT_EQ(a.info.cmdline, u"/u \\nk.bin --ui");
    EXPECT_THROW(sim::os::parse_program_args("flashwright", {"--transcript"}),
                 std::invalid_argument);
    auto b = sim::os::parse_program_args("flashwright", {"--", "--transcript", "x"});
    EXPECT_TRUE(b.info.transcript.empty());
    EXPECT_EQ(b.info.cmdline, u"--transcript x");
}

TEST(UiProgramArgs, UiNamesAFrontEndOrAScript) {
    struct Case {
        std::vector<std::string> args;
        const char* front_end;
        const char* script;
    };
    const Case cases[] = {
        {{"--ui", "win32"}, "win32", ""},
        {{"--ui", "none"}, "none", ""},
        {{"--ui", "terminal"}, "terminal", ""},
        {{"--ui", "./win32"}, "", "./win32"},
        {{"--ui", "s.txt"}, "", "s.txt"},
        {{"--ui-script", "s.txt"}, "", "s.txt"},
        {{"--ui", "win32", "--ui-script", "-"}, "win32", "-"},
        {{"--ui-script", "none"}, "", "none"},
    };
    for (const Case& c : cases) {
        auto a = sim::os::parse_program_args("flashwright", c.args);
        EXPECT_EQ(a.info.ui_front_end, c.front_end) << c.args.back();
        EXPECT_EQ(a.info.ui_script, c.script) << c.args.back();
        EXPECT_TRUE(a.info.cmdline.empty());
    }
    EXPECT_THROW(sim::os::parse_program_args("flashwright", {"--ui-script"}),
                 std::invalid_argument);
}

TEST(UiProgramArgs, UnknownOptionsBeforeTheCommandLineAreRefused) {
    // A misspelt option must not become the command line of a run on the
    // wrong module.
    const std::vector<std::string> refused[] = {
        {"--ui", "ui.txt", "--moduel", "other"},
        {"-m", "other"},
        {"--module=x", "--frobnicate"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        try {
            sim::os::parse_program_args("flashwright", args);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("usage: flashwright"), std::string::npos)
                << e.what();
        }
    }
    // After the first word of the command line, or after --, anything goes.
    EXPECT_EQ(sim::os::parse_program_args("flashwright", {"/u", "--moduel"}).info.cmdline,
              u"/u --moduel");
    EXPECT_EQ(sim::os::parse_program_args("flashwright", {"--", "-m"}).info.cmdline, u"-m");
    auto h = sim::os::parse_program_args("bootstart", {"--help"});
    EXPECT_TRUE(h.help);
    EXPECT_TRUE(sim::os::parse_program_args("clockmate", {"--version"}).version);
}

}  // namespace
