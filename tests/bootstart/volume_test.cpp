// bootstart's handling of one volume, in the test process: AutoCopy,
// AutoRun programs and shortcuts, the command-line split, LaunchProgram's
// errors and network retries, and paths too long for their buffers.
#include <gtest/gtest.h>

#include <string>

#include "boot_fixture.h"
#include "bootstart.h"
#include "core/vclock.h"

namespace {

using boot_test::BootTest;

std::u16string w(const std::string& s) { return sim::from_utf8(s); }

class VolumeTest : public BootTest {
protected:
    void process(const std::string& root) { ProcessVolume(w(root).c_str()); }
};

TEST_F(VolumeTest, AutoCopyOverwritesCreatesEmptyFoldersAndKeepsTheTreeBelowTheRoot) {
    put("Windows/x.dll", "old");
    put("Card/AutoCopy/Windows/x.dll", "new");
    put("Card/AutoCopy/top.txt", "top");
    put("Card/AutoCopy/Deep/Er/f.txt", "deep");
    mkdir("Card/AutoCopy/Sub");
    process("\\Card");
    EXPECT_EQ(file("Windows/x.dll"), "new");
    EXPECT_EQ(file("top.txt"), "top");
    EXPECT_EQ(file("Deep/Er/f.txt"), "deep");
    EXPECT_TRUE(std::filesystem::is_directory(host("Sub")));
    EXPECT_TRUE(std::filesystem::is_empty(host("Sub")));
    EXPECT_FALSE(std::filesystem::exists(host("AutoCopy")));  // the folder itself is not recreated
    EXPECT_EQ(file("Card/AutoCopy/Windows/x.dll"), "new");    // the source stays
    EXPECT_EQ(debug(), "");
}

TEST_F(VolumeTest, VolumeWithoutItsFoldersDoesNothing) {
    mkdir("Card");
    process("\\Card");
    process("\\Gone");  // a removed volume: its folder is no longer found
    EXPECT_EQ(debug(), "");
    EXPECT_EQ(started(), "");
}

TEST_F(VolumeTest, ProgramsStartBeforeShortcutsAndAfterTheCopy) {
    put("Card/AutoCopy/lib.dll", "L");
    put("Card/AutoRun/a.lnk", "16#\\Card\\AutoRun\\z.exe");  // sorts first, starts last
    put("Card/AutoRun/z.exe", "Z");
    put("Card/AutoRun/m.exe", "M");
    mkdir("Card/AutoRun/tool.exe");  // a folder: skipped
    put("Card/AutoRun/readme.txt", "neither");
    process("\\Card");
    EXPECT_EQ(started(),
              "\"\\Card\\AutoRun\\m.exe\"\n"
              "\"\\Card\\AutoRun\\z.exe\"\n"
              "\"\\Card\\AutoRun\\z.exe\"\n");
    EXPECT_EQ(file("lib.dll"), "L");
    EXPECT_EQ(debug(), "");
}

TEST_F(VolumeTest, FileNamedToolExeStartsWithNoCommandLine) {
    put("Card/AutoRun/tool.exe", "T");
    process("\\Card");
    EXPECT_EQ(started(), "\"\\Card\\AutoRun\\tool.exe\"\n");
}

// One shortcut's text, and what starts (the process list) and what is
// reported.
struct ShortcutCase {
    const char* id;
    std::string text;
    const char* started;
    const char* debug;
};

void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.id; }

class ShortcutTest : public VolumeTest, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTest, StartsTheCommandLine) {
    put("Windows/calc.exe", "C");
    put("My Card/app.exe", "A");
    put("Card/AutoRun/s.lnk", GetParam().text);
    process("\\Card");
    EXPECT_EQ(started(), GetParam().started);
    EXPECT_EQ(debug(), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, ShortcutTest,
    ::testing::Values(
        ShortcutCase{"BarePath", "17#\\Windows\\calc.exe", "\"\\Windows\\calc.exe\"\n", ""},
        ShortcutCase{"QuotedPathWithArguments", "24#\"\\My Card\\app.exe\" /s",
                     "\"\\My Card\\app.exe\" \"/s\"\n", ""},
        ShortcutCase{"TextAfterTheClosingQuoteDropped", "0#\"\\My Card\\app.exe\"x -y",
                     "\"\\My Card\\app.exe\" \"-y\"\n", ""},
        ShortcutCase{"OnlyTheFirstBlankSplits", "0#\\Windows\\calc.exe  a  b",
                     "\"\\Windows\\calc.exe\" \" a  b\"\n", ""},
        ShortcutCase{"TrailingBlankGivesNoArguments", "0#\\Windows\\calc.exe ",
                     "\"\\Windows\\calc.exe\"\n", ""},
        ShortcutCase{"UnclosedQuoteRunsToTheEnd", "0#\"\\Windows\\calc.exe",
                     "\"\\Windows\\calc.exe\"\n", ""},
        ShortcutCase{"CountIsIgnored", "999#\\Windows\\calc.exe", "\"\\Windows\\calc.exe\"\n", ""},
        ShortcutCase{"CarriageReturnAndLineFeedStayInThePath", "17#\\Windows\\calc.exe\r\n", "",
                     "ERROR: Cannot Access \\Windows\\calc.exe\r\n (Error 123)\r\n"},
        ShortcutCase{"NoHash", "\\Windows\\calc.exe", "", ""}, ShortcutCase{"Empty", "", "", ""},
        ShortcutCase{"NulBeforeTheHash", std::string("17\0#\\Windows\\calc.exe", 21), "", ""},
        ShortcutCase{"MissingProgram", "10#\\nothere.exe", "",
                     "ERROR: Cannot Access \\nothere.exe (Error 2)\r\n"}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(VolumeTest, ShortcutIsReadToItsFirst255BytesOnly) {
    // '#' and 254 characters of path fit exactly; the rest is never read.
    std::string path = "\\" + std::string(253, 'p');
    put("Card/AutoRun/long.lnk", "#" + path + "TAIL-NEVER-READ");
    process("\\Card");
    EXPECT_EQ(debug(), "ERROR: Cannot Access " + path + " (Error 2)\r\n");
}

TEST_F(VolumeTest, FailedStartIsReportedAndTheNextEntryStarts) {
    put("Card/AutoRun/a.exe", "A");
    put("Card/AutoRun/b.exe", "B");
    sim::os::fault_inject("CreateProcessW", ERROR_OUTOFMEMORY, 1, "a.exe");
    process("\\Card");
    EXPECT_EQ(debug(), "ERROR: Failed Launching \\Card\\AutoRun\\a.exe (Error 14)\r\n");
    EXPECT_EQ(started(), "\"\\Card\\AutoRun\\b.exe\"\n");
}

// ---------------------------------------------------------------------------
// Network shares
// ---------------------------------------------------------------------------

class NetworkTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        std::filesystem::create_directories(dir / "net" / "server" / "share");
        std::ofstream(dir / "net" / "server" / "share" / "tool.exe") << "T";
        put("Card/AutoRun/net.lnk", "0#\\\\server\\share\\tool.exe -q");
    }
    static std::string attempt(const char* end) {
        return std::string("ERROR: Network not ready to Access \\\\server\\share\\tool.exe") + end;
    }
};

TEST_F(NetworkTest, GivesUpAfterFourAttemptsOneSecondApart) {
    set("network", "down");
    uint64_t before = sim::os::vclock_now_ns();
    process("\\Card");
    uint64_t waited_ms = (sim::os::vclock_now_ns() - before) / 1000000;
    std::string retry = attempt(", retrying in 1 second\r\n");
    EXPECT_EQ(debug(), retry + retry + retry + attempt(", giving up\r\n"));
    EXPECT_EQ(started(), "");
    EXPECT_GE(waited_ms, 3000u);  // three sleeps of 1000 ms of virtual time
    EXPECT_LT(waited_ms, 4000u);
}

TEST_F(NetworkTest, StartsWhenTheNetworkComesUpInTime) {
    uint64_t now_ms = sim::os::vclock_now_ns() / 1000000;
    set("network", "ready-after:" + std::to_string(now_ms + 2500));
    process("\\Card");
    std::string retry = attempt(", retrying in 1 second\r\n");
    EXPECT_EQ(debug(), retry + retry + retry);
    EXPECT_EQ(started(), "\"\\\\server\\share\\tool.exe\" \"-q\"\n");
}

TEST_F(NetworkTest, OtherErrorsOfAShareAreNotRetried) {
    put("Card/AutoRun/net.lnk", "0#\\\\server\\share\\missing.exe");
    process("\\Card");
    EXPECT_EQ(debug(), "ERROR: Cannot Access \\\\server\\share\\missing.exe (Error 2)\r\n");
}

// ---------------------------------------------------------------------------
// Paths longer than their buffers
// ---------------------------------------------------------------------------

TEST_F(VolumeTest, TooLongEntriesAreSkippedByNameAndTheRestGoesOn) {
    // "\V\AutoCopy\" + 200 + "\" + 100 is 313 characters: no buffer holds it.
    std::string folder(200, 'f'), name(100, 'n');
    put("V/AutoCopy/" + folder + "/" + name, "far");
    put("V/AutoCopy/" + folder + "/short.txt", "near");
    std::string program(250, 'e');
    put("V/AutoRun/" + program + ".exe", "long");
    put("V/AutoRun/b.exe", "B");
    process("\\V");
    EXPECT_EQ(debug(), "ERROR: Path too long, skipping \\V\\AutoCopy\\" + folder + "\\" + name +
                           "\r\n" + "ERROR: Path too long, skipping \\V\\AutoRun\\" + program +
                           ".exe\r\n");
    EXPECT_EQ(file(folder + "/short.txt"), "near");
    EXPECT_EQ(started(), "\"\\V\\AutoRun\\b.exe\"\n");
}

TEST_F(VolumeTest, TooLongVolumeRootIsRefusedForEachFolder) {
    std::string root = "\\" + std::string(250, 'r');  // + "\AutoCopy" is 260
    process(root);
    EXPECT_EQ(debug(), "ERROR: Path too long, skipping " + root + "\\AutoCopy\r\n" +
                           "ERROR: Path too long, skipping " + root + "\\AutoRun\\*.exe\r\n" +
                           "ERROR: Path too long, skipping " + root + "\\AutoRun\\*.lnk\r\n");
}

TEST_F(VolumeTest, CopyTreeRefusesASourceLongerThanItsBuffer) {
    std::u16string source = u"\\" + std::u16string(300, u's');
    CopyTree(source.c_str(), 1);
    EXPECT_EQ(debug(), "ERROR: Path too long, skipping " + sim::to_utf8(source) + "\r\n");
}

TEST_F(VolumeTest, UnknownAutoRunKindDoesNothing) {
    put("Card/AutoRun/a.exe", "A");
    AutoRunVolume(u"\\Card", 2);
    AutoRunVolume(u"\\Card", -1);
    EXPECT_EQ(started(), "");
}

// ---------------------------------------------------------------------------
// The command-line split on its own
// ---------------------------------------------------------------------------

struct SplitCase {
    const char* id;
    const char16_t* line;
    const char16_t* program;
    const char16_t* arguments;  // nullptr: none at all
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.id; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsInPlace) {
    std::u16string buffer(GetParam().line);
    buffer.resize(MAX_PATH, u'\0');
    WCHAR* program = nullptr;
    WCHAR* arguments = reinterpret_cast<WCHAR*>(1);
    SplitCommandLine(buffer.data(), &program, &arguments);
    EXPECT_EQ(sim::to_utf8(program), sim::to_utf8(GetParam().program));
    if (GetParam().arguments == nullptr)
        EXPECT_EQ(arguments, nullptr);
    else
        EXPECT_EQ(sim::to_utf8(arguments ? arguments : u"<none>"),
                  sim::to_utf8(GetParam().arguments));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SplitTest,
    ::testing::Values(
        SplitCase{"ProgramOnly", u"a.exe", u"a.exe", nullptr},
        SplitCase{"ProgramAndArguments", u"a.exe /x /y", u"a.exe", u"/x /y"},
        SplitCase{"TrailingBlankGivesNoArguments", u"a.exe ", u"a.exe", nullptr},
        SplitCase{"QuotedProgramAndArguments", u"\"\\p q\\a.exe\" -y", u"\\p q\\a.exe", u"-y"},
        SplitCase{"TextAfterTheClosingQuoteDropped", u"\"\\p q\\a.exe\"x -y", u"\\p q\\a.exe",
                  u"-y"},
        SplitCase{"QuotedProgramOnly", u"\"\\p q\\a.exe\"", u"\\p q\\a.exe", nullptr},
        SplitCase{"UnclosedQuoteRunsToTheEnd", u"\"\\p q\\a.exe", u"\\p q\\a.exe", nullptr},
        SplitCase{"EmptyQuotes", u"\"\"", u"", nullptr}, SplitCase{"Empty", u"", u"", nullptr},
        SplitCase{"LeadingBlankGivesAnEmptyProgram", u" lead", u"", u"lead"}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
