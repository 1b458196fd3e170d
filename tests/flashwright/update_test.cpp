// Flashwright's image update end to end: the real program on a fresh NOR
// module, unattended (/u) and from the main dialog (with a UI script, or
// typed at a pseudo-terminal where a case must act while a question waits),
// judged by the transcript and by what the flash holds afterwards.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "fw_fixture.h"

using fw_test::bin_image;
using fw_test::Bytes;
using fw_test::pattern;
using fw_test::Record;
using fw_test::FwRun;

#ifndef _WIN32
extern char** environ;
#endif

namespace {

class Update : public fw_test::FlashwrightTest {
protected:
    // Flash at the OS image place holds this before every case, so that
    // "untouched" can be told from "erased".
    void fill_image_area() { poke(0x80000, Bytes(0x80000, 0x00)); }
    bool image_area_untouched() const { return peek(0x80000, 0x80000) == Bytes(0x80000, 0x00); }

    // An OS image of two records: 40,000 bytes at the start, 100 bytes 68 KB on.
    std::string os_image() const {
        return bin_image(0x80001000, 0x20000,
                         {{0x80001000, pattern(40000, 1)}, {0x80012000, pattern(100, 2)}});
    }
    void expect_os_image_at(uint32_t q) const {
        EXPECT_TRUE(holds(q, pattern(40000, 1)));
        EXPECT_TRUE(holds(q + 0x11000, pattern(100, 2)));
        EXPECT_TRUE(image_blank(q + 40000, 0x11000 - 40000));  // erased between records
    }
};

TEST_F(Update, UnattendedOsImageGoesToTheKernelsImageOffset) {
    struct Case {
        const char* setting5;
        uint32_t q;
    };
    const Case cases[] = {
        {"0x100000,0x1400000,0x40000,0,0,0", 0x100000},
        {"unanswered", 0x80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting5);
        set("config.5", c.setting5);
        put_file("os.bin", os_image());
        FwRun r = flashwright("/u \\os.bin");
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_FALSE(r.lines.empty()) << r.err;
        EXPECT_EQ(r.lines.front(), "dialog 102 \"Updating IMAGE\"");
        char image_text[80];
        std::snprintf(image_text, sizeof image_text,
                      "text 1005 \"Image: %.8x  Len: 00020000(131072)\"", c.q);
        EXPECT_TRUE(r.has(image_text)) << r.out;
        char section_text[80];
        std::snprintf(section_text, sizeof section_text,
                      "text 1004 \"Section: %.8x  Len: 00009c40(40000)\"", c.q);
        EXPECT_TRUE(r.has(section_text)) << r.out;
        EXPECT_TRUE(r.has("range 1002 0 39"));   // the 40,000-byte record
        EXPECT_TRUE(r.has("range 1003 0 128"));  // the whole image
        EXPECT_TRUE(r.has("pos 1002 39"));       // the last position of a range is kept
        EXPECT_FALSE(r.has_prefix("box "));      // quiet: no reset question
        EXPECT_EQ(r.lines.back(), "end 102 0");
        expect_os_image_at(c.q);
        EXPECT_TRUE(restarts().empty());
    }
}

TEST_F(Update, EachStartAddressRowPlacesTheImage) {
    struct Case {
        uint32_t start, record, offset;
    };
    const Case cases[] = {
        {0xBCA00000, 0xBCA01000, 0x1000},   // boot area image from offset 0
        {0xBCA40000, 0xBCA40000, 0x0},
        {0x9CA00000, 0x9CA02000, 0x2000},   // the cached view of the same range
        {0x00040000, 0x00041000, 0x41000},  // a flash offset as it comes
        {0xA0000000, 0xA0004000, 0x84000},  // uncached OS image: setting 5's offset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start);
        Bytes data = pattern(3000, static_cast<uint8_t>(c.offset >> 12));
        put_file("img.bin", bin_image(c.start, 0x8000, {{c.record, data}}));
        FwRun r = flashwright("/u \\img.bin");
        EXPECT_EQ(r.lines.back(), "end 102 0") << r.out;
        EXPECT_FALSE(r.has_prefix("box ")) << r.out;
        EXPECT_TRUE(holds(c.offset, data));
    }
}

TEST_F(Update, InteractiveUpdateAsksForTheFileAndOffersTheReset) {
    put_file("os.bin", os_image());
    FwRun no = flashwright("", "press 1002\nfile \\os.bin\nanswer NO\npress 2\n");
    // The file dialog starts in "\\"; the reset question comes before the
    // progress dialog ends, and the main dialog stays open after it.
    const std::vector<std::string> order = {
        "dialog 101 \"Flashwright 2.4\"", "press 1002", "open-file \"\\\\\" -> \"\\\\os.bin\"",
        "dialog 102 \"Updating IMAGE\"", std::string(fw_test::kResetBox) + "NO", "end 102 0",
        "press 2", "end 101 0"};
    int last = -1;
    for (const std::string& line : order) {
        int at = no.index(line);
        EXPECT_GT(at, last) << line << "\n" << no.out;
        last = at;
    }
    expect_os_image_at(0x80000);
    EXPECT_TRUE(restarts().empty());

    // The file is asked for again: the path was emptied after the update.
    FwRun yes = flashwright("", "press 1002\nfile \\os.bin\nanswer YES\n");
    EXPECT_TRUE(yes.has(std::string(fw_test::kResetBox) + "YES")) << yes.out;
    auto r = restarts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second, "restart cold");
}

TEST_F(Update, AnImageMadeByTheBinToolIsWrittenAsMade) {
    Bytes data = pattern(20000, 9);
    std::string host_data = (dir / "record.dat").string();
    std::ofstream(host_data, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::string host_image = (mod().fs_root() / "made.bin").string();
    tessaro_test::RunResult made =
        tessaro_test::run({tessaro_test::bin("tessaro"), "bin", "make", host_image, "--start",
                           "0xBCA00000", "--length", "0x8000", "--record",
                           "0xBCA02000:" + host_data, "--entry", "0xBCA01000"});
    ASSERT_EQ(made.status, 0) << made.err;
    FwRun r = flashwright("/u \\made.bin");
    EXPECT_FALSE(r.has_prefix("box ")) << r.out;
    EXPECT_TRUE(holds(0x2000, data));
}

TEST_F(Update, TheNextUpdateFromTheSameDialogAsksForAFileAgain) {
    put_file("a.bin", bin_image(0x40000, 4, {{0x40000, pattern(4, 1)}}));
    put_file("b.bin", bin_image(0x80000, 4, {{0x80000, pattern(4, 2)}}));  // another block
    FwRun r = flashwright("", "press 1002\nfile \\a.bin\nanswer NO\npress 1002\nfile \\b.bin\n"
                            "answer NO\n");
    int opens = 0;
    for (const std::string& l : r.lines) opens += l.rfind("open-file ", 0) == 0;
    EXPECT_EQ(opens, 2) << r.out;
    EXPECT_TRUE(holds(0x40000, pattern(4, 1)));
    EXPECT_TRUE(holds(0x80000, pattern(4, 2)));
}

TEST_F(Update, CancellingTheFileDialogTouchesNothing) {
    fill_image_area();
    FwRun r = flashwright("", "press 1002\nfile cancel\npress 2\n");
    EXPECT_TRUE(r.has_prefix("open-file ")) << r.out;
    EXPECT_TRUE(r.has("end 102 0"));
    EXPECT_FALSE(r.has_prefix("text "));
    EXPECT_FALSE(r.has_prefix("box "));
    EXPECT_EQ(r.lines.back(), "end 101 0");
    EXPECT_TRUE(image_area_untouched());
}

TEST_F(Update, BrokenFilesAreRefusedBeforeAnythingIsErased) {
    const std::string good = os_image();
    std::string bad_sig = good;
    bad_sig[0] = 'b';
    const std::string bad_crc = bin_image(
        0x80001000, 0x20000, {{0x80001000, pattern(40000, 1)}, {0x80012000, pattern(100, 2), 1}});
    struct Case {
        const char* name;
        const char* file;      // nullptr: no file
        std::string bytes;
        std::string command_line;
        std::string box;
    };
    const std::string eof = "box \"ERROR\" \"Unexpected end of file!\" 0x0 -> OK";
    const Case cases[] = {
        {"missing file", nullptr, "", "/u \\none.bin",
         "box \"ERROR\" \"Cannot Open Image File \\\\none.bin\" 0x0 -> OK"},
        {"quoted path keeps its quotes", "os.bin", good, "/u \"\\os.bin\"",
         "box \"ERROR\" \"Cannot Open Image File \\\"\\\\os.bin\\\"\" 0x0 -> OK"},
        {"not a BIN file", "os.bin", bad_sig, "/u \\os.bin",
         "box \"ERRER\" \"Not a WinCE Binary Image file!\" 0x0 -> OK"},
        {"short signature", "os.bin", "B000", "/u \\os.bin",
         "box \"ERRER\" \"Not a WinCE Binary Image file!\" 0x0 -> OK"},
        {"ends in the header", "os.bin", good.substr(0, 12), "/u \\os.bin", eof},
        {"ends in a record header", "os.bin", good.substr(0, 20), "/u \\os.bin", eof},
        {"ends in the first record's data", "os.bin", good.substr(0, 30000), "/u \\os.bin", eof},
        {"ends in the last record's data", "os.bin", good.substr(0, good.size() - 20),
         "/u \\os.bin", eof},
        {"no end record", "os.bin", good.substr(0, good.size() - 12), "/u \\os.bin", eof},
        {"checksum of the last record wrong", "os.bin", bad_crc, "/u \\os.bin",
         "box \"ERROR\" \"BAD CRC, Image File seems to be corrupt. Don't reboot Now! Try "
         "updating with another file\" 0x0 -> OK"},
    };
    fill_image_area();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(mod().fs_root() / "os.bin", ec);
        if (c.file) put_file(c.file, c.bytes);
        FwRun r = flashwright(c.command_line);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has(c.box)) << r.out;
        // No erase, no record.
        EXPECT_FALSE(r.has_prefix("text 1004 \"Erasing")) << r.out;
        EXPECT_FALSE(r.has_prefix("text 1004 \"Section")) << r.out;
        EXPECT_EQ(r.lines.back(), "end 102 0");
        EXPECT_TRUE(image_area_untouched());
    }
}

TEST_F(Update, ImagePathLimits) {
    // 259 characters are taken whole (the box shows every one of them) ...
    std::string longest = "\\" + std::string(258, 'p');
    FwRun ok = flashwright("/u " + longest);
    EXPECT_TRUE(ok.has("box \"ERROR\" \"Cannot Open Image File \\\\" + std::string(258, 'p') +
                       "\" 0x0 -> OK"))
        << ok.out;
    // ... one more is refused before any dialog.
    FwRun refused = flashwright("/u " + longest + "q");
    ASSERT_EQ(refused.lines.size(), 1u) << refused.out;
    EXPECT_EQ(refused.lines[0].rfind("box \"ERROR\" \"Image path too long", 0), 0u);
    EXPECT_EQ(refused.status, 1);
}

TEST_F(Update, PathWithBlanksAndEmptyPaths) {
    std::filesystem::create_directories(mod().fs_root() / "Hard Disk");
    put_file("Hard Disk/os image.bin", bin_image(0x40000, 8, {{0x40000, pattern(8, 3)}}));
    FwRun blank = flashwright("/u \\Hard Disk\\os image.bin");
    EXPECT_FALSE(blank.has_prefix("box ")) << blank.out;
    EXPECT_TRUE(holds(0x40000, pattern(8, 3)));

    // "/u" without a path asks for the file, and stays quiet afterwards.
    put_file("b.bin", bin_image(0x60000, 8, {{0x60000, pattern(8, 4)}}));
    for (const char* line : {"/u", "/u "}) {
        SCOPED_TRACE(std::string("\"") + line + "\"");
        FwRun r = flashwright(line, "file \\b.bin\n");
        EXPECT_TRUE(r.has_prefix("open-file ")) << r.out;
        EXPECT_FALSE(r.has_prefix("box ")) << r.out;
        EXPECT_TRUE(holds(0x60000, pattern(8, 4)));
    }
}

TEST_F(Update, ShortImagesStillGetBarRangesOfOne) {
    put_file("s.bin", bin_image(0x40000, 100, {{0x40000, pattern(100, 5)}}));
    FwRun r = flashwright("/u \\s.bin");
    EXPECT_TRUE(r.has("range 1003 0 1")) << r.out;
    EXPECT_TRUE(r.has("range 1002 0 1"));
    EXPECT_FALSE(r.has_prefix("range 1002 0 0"));
    EXPECT_TRUE(r.has("text 1004 \"Erasing Flash Sector at 00040000\"")) << r.out;
    EXPECT_TRUE(holds(0x40000, pattern(100, 5)));
}

TEST_F(Update, EmptyRecordAndAddressZeroRecord) {
    // A record of length 0 with checksum 0 is taken; address 0 with a
    // nonzero checksum is data (for 0 + D), not the end.
    put_file("z.bin", bin_image(0x40000, 0x20000,
                                {{0x40000, {}}, {0, pattern(16, 6)}, {0x41000, pattern(16, 7)}}));
    FwRun r = flashwright("/u \\z.bin");
    EXPECT_FALSE(r.has_prefix("box ")) << r.out;
    EXPECT_TRUE(holds(0, pattern(16, 6)));
    EXPECT_TRUE(holds(0x41000, pattern(16, 7)));
}

TEST_F(Update, AFailedProgramIsReportedWithoutAResetQuestion) {
    add_fault(0xC0000, "program-fails");
    put_file("os.bin", bin_image(0x80001000, 0x60000,
                                 {{0x80001000, pattern(1000, 1)}, {0x80041000, pattern(1000, 2)}}));
    FwRun r = flashwright("", "press 1002\nfile \\os.bin\n");
    EXPECT_TRUE(r.has("box \"ERROR\" \"Error writing to Flash!\" 0x0 -> OK")) << r.out;
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    // What was programmed before the failure stays.
    EXPECT_TRUE(holds(0x80000, pattern(1000, 1)));
}

TEST_F(Update, AFailedEraseEndsTheUpdateWithAnError) {
    fill_image_area();
    add_fault(0xC0000, "erase-fails");
    put_file("os.bin", bin_image(0x80001000, 0x60000,
                                 {{0x80001000, pattern(1000, 1)}, {0x80041000, pattern(1000, 2)}}));
    FwRun r = flashwright("", "press 1002\nfile \\os.bin\n");
    EXPECT_TRUE(r.has_prefix("box \"ERROR\" \"Error erasing Flash!")) << r.out;
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    EXPECT_FALSE(r.has_prefix("text 1004 \"Section:"));  // nothing programmed over it
    EXPECT_FALSE(holds(0x80000, pattern(1000, 1)));
    EXPECT_TRUE(peek(0xC0000, 0x40000) == Bytes(0x40000, 0x00));
}

TEST_F(Update, AFlashThatCannotBeInitialisedIsReportedAndLeftAlone) {
    remove_nor();
    put_file("os.bin", os_image());
    FwRun r = flashwright("", "press 1002\nfile \\os.bin\n");
    EXPECT_TRUE(r.has("box \"ERROR\" \"Cannot initialise the flash! Nothing was changed.\" 0x0 -> OK"))
        << r.out;
    EXPECT_FALSE(r.has_prefix("text "));
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    EXPECT_TRUE(r.has("end 102 0"));
}

TEST_F(Update, AbortDuringTheEraseStopsWithAWarning) {
    poke(0x80000, Bytes(0x200000, 0x00));
    put_file("big.bin", bin_image(0x80001000, 0x200000, {{0x80001000, pattern(0x1FF000, 1)}}));
    // Abort at the report before the third 256 KB block.
    FwRun r = flashwright("", "press 1002\nfile \\big.bin\n"
                              "wait 1004 \"Erasing Flash Sector at 00100000\"\npress 2\n");
    EXPECT_TRUE(r.has_prefix(fw_test::kAbortedBoxPrefix)) << r.out;
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    EXPECT_FALSE(r.has_prefix("text 1004 \"Section:"));
    EXPECT_FALSE(holds(0x80000, pattern(4096, 1)));
    // Two blocks were erased, the rest kept.
    EXPECT_TRUE(peek(0x80000, 0x80000) == Bytes(0x80000, 0xFF));
    EXPECT_TRUE(peek(0x100000, 0x180000) == Bytes(0x180000, 0x00));
    EXPECT_TRUE(restarts().empty());
}

TEST_F(Update, AbortBeforeTheEraseSaysTheImageIsUnchanged) {
    poke(0x80000, Bytes(0x40000, 0x00));
    put_file("os.bin", os_image());
    FwRun r = flashwright("", "press 1002\nfile \\os.bin\nwait 1005 \"Image:*\"\npress 2\n");
    EXPECT_TRUE(r.has("box \"WARNING\" \"The update was aborted before its flash was erased: the "
                      "image in flash is unchanged.\" 0x0 -> OK"))
        << r.out;
    EXPECT_FALSE(r.has_prefix(fw_test::kAbortedBoxPrefix));
    EXPECT_TRUE(peek(0x80000, 0x40000) == Bytes(0x40000, 0x00));
}

TEST_F(Update, AbortWhileTheFileIsCheckedLeavesTheFlashAlone) {
    poke(0x80000, Bytes(0x40000, 0x00));
    put_file("big.bin", bin_image(0x80001000, 0x200000, {{0x80001000, pattern(0x1FF000, 1)}}));
    FwRun r = flashwright("", "press 1002\nfile \\big.bin\n"
                              "wait 1004 \"Checking Image File...\"\npress 2\n");
    EXPECT_TRUE(r.has("box \"WARNING\" \"The update was aborted before its flash was erased: the "
                      "image in flash is unchanged.\" 0x0 -> OK"))
        << r.out;
    EXPECT_FALSE(r.has_prefix("text 1005 \"Image:")) << r.out;
    EXPECT_TRUE(peek(0x80000, 0x40000) == Bytes(0x40000, 0x00));
}

// A choice the file dialog could not hand over (the path does not fit the
// buffer) leaves no path behind: the next update asks for a file again.
TEST_F(Update, AFailedFileChoiceIsNotTakenForAPathNextTime) {
    std::string folder(200, 'f'), name(100, 'n');
    std::filesystem::create_directories(dir / "fs" / folder);
    std::ofstream(dir / "fs" / folder / (name + ".bin")) << "x";
    put_file("os.bin", os_image());
    FwRun r = flashwright("", "press 1002\nfile \\" + folder + "\\" + name +
                                  ".bin\npress 1002\nfile \\os.bin\nanswer NO\npress 2\n");
    EXPECT_TRUE(r.has_prefix("open-file \"\\\\\" -> too-long ")) << r.out;
    EXPECT_TRUE(r.has("open-file \"\\\\\" -> \"\\\\os.bin\"")) << r.out;
    EXPECT_FALSE(r.has_prefix("box \"ERROR\"")) << r.out;
    EXPECT_TRUE(r.has_prefix(fw_test::kResetBox)) << r.out;
}

TEST_F(Update, AbortInsideARecordStopsWithAWarningNotACrcError) {
    put_file("big.bin", bin_image(0x80001000, 0x200000, {{0x80001000, pattern(0x1FF000, 1)}}));
    FwRun r = flashwright("", "press 1002\nfile \\big.bin\nwait 1004 \"Section: *\"\npress 2\n");
    EXPECT_TRUE(r.has_prefix(fw_test::kAbortedBoxPrefix)) << r.out;
    EXPECT_FALSE(r.has_prefix("box \"ERROR\""));
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    // The record's end was never programmed.
    EXPECT_TRUE(image_blank(0x270000, 0x10000));
}

TEST_F(Update, BootSettingsAreKept) {
    set("config.0", "0102030405060708");
    put_file("os.bin", os_image());
    flashwright("/u \\os.bin");
    EXPECT_EQ(mod().profile().get("config.0"), "0102030405060708");
    flashwright("/u \\none.bin");
    EXPECT_EQ(mod().profile().get("config.0"), "0102030405060708");
}

TEST_F(Update, ASecondProcessWaitsForTheFlashLock) {
    put_file("os.bin", os_image());
    // This process stands for the first updater: it holds "OnModuleFlash".
    HANDLE lock = CreateMutexW(nullptr, TRUE, u"OnModuleFlash");
    ASSERT_NE(lock, nullptr);
    std::atomic<bool> done{false};
    FwRun r;
    std::thread second([&] {
        r = flashwright("/u \\os.bin");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(done);
    EXPECT_TRUE(image_blank(0x80000, 0x1000));
    ReleaseMutex(lock);
    CloseHandle(lock);
    second.join();
    EXPECT_FALSE(r.has_prefix("box ")) << r.out;
    expect_os_image_at(0x80000);
}


#ifndef _WIN32  // a pseudo-terminal
// Flashwright run for a person at a terminal: its input is a pseudo-terminal
// that the test types into, its terminal output (stderr) and transcript
// (stdout) go to files the test reads while it runs.
class TerminalRun {
public:
    TerminalRun(const std::filesystem::path& module, const std::filesystem::path& out,
                const std::filesystem::path& err)
        : err_(err) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        terminal_ = true;
        termios t{};
        ::tcgetattr(slave, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // what is typed is not read back
        ::tcsetattr(slave, TCSANOW, &t);
        std::string program = tessaro_test::bin("flashwright"), dir = module.string();
        std::vector<char*> argv = {program.data(), const_cast<char*>("--module"), dir.data(),
                                   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, master_);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
    }
    ~TerminalRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            join();
        }
        if (master_ >= 0) ::close(master_);
    }
    // The machine gave a pseudo-terminal (a container may have none).
    bool terminal() const { return terminal_; }
    bool started() const { return pid_ > 0; }
    // Waits until the terminal output holds `text` for the `nth` time (1 for
    // the first); false when the program ended or a minute went by first.
    bool wait_for(const std::string& text, int nth = 1) {
        return wait_for_either(text, nth, "") == 1;
    }
    // 1 when `text` is shown for the `nth` time, 2 when `other` is shown
    // first, 0 when neither came.
    int wait_for_either(const std::string& text, int nth, const std::string& other) {
        for (int i = 0; i < 60000; ++i) {
            std::string shown = tessaro_test::slurp(err_);
            int found = 0;
            for (size_t at = shown.find(text); at != std::string::npos;
                 at = shown.find(text, at + text.size()))
                if (++found == nth) return 1;
            if (!other.empty() && shown.find(other) != std::string::npos) return 2;
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    void type(const std::string& line) {
        std::string s = line + "\n";
        EXPECT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Ends the input (the program sees the end of the terminal) and waits
    // for the program's end: its exit status.
    int finish() {
        ::close(master_);
        master_ = -1;
        return join();
    }

private:
    int join() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::filesystem::path err_;
    int master_ = -1;
    bool terminal_ = false;
    pid_t pid_ = -1;
};

TEST_F(Update, TheFlashLockIsHeldWhileTheResetQuestionIsShown) {
    // The question waits for the person at the terminal; meanwhile this
    // process, a second one on the module, cannot take "OnModuleFlash".
    // Both tries are made without waiting, so no time limit decides them.
    put_file("a.bin", bin_image(0x40000, 4, {{0x40000, pattern(4, 1)}}));
    TerminalRun fw(dir, dir / "transcript.txt", dir / "terminal.txt");
    if (!fw.terminal()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ASSERT_TRUE(fw.started());
    ASSERT_TRUE(fw.wait_for("Type a number or [id]")) << tessaro_test::slurp(dir / "terminal.txt");
    fw.type("1002");
    ASSERT_TRUE(fw.wait_for("File name")) << tessaro_test::slurp(dir / "terminal.txt");
    fw.type("\\a.bin");
    ASSERT_TRUE(fw.wait_for("*** RESET ***")) << tessaro_test::slurp(dir / "terminal.txt");

    HANDLE lock = CreateMutexW(nullptr, FALSE, u"OnModuleFlash");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(holds(0x40000, pattern(4, 1)));  // the image is written by now

    // The progress dialog's thread may be reading the terminal for a press
    // when the worker's question comes up: the line typed for the question
    // goes to the question all the same, never to the dialog as a press.
    fw.type("n");
    int next = fw.wait_for_either("Type a number or [id]", 2, "No such button: n");
    ASSERT_EQ(next, 1) << tessaro_test::slurp(dir / "terminal.txt");
    // Back in the main dialog: the worker has let the lock go.
    EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseMutex(lock);
    CloseHandle(lock);
    EXPECT_EQ(fw.finish(), 1);
    std::string transcript = tessaro_test::slurp(dir / "transcript.txt");
    EXPECT_NE(transcript.find(std::string(fw_test::kResetBox) + "NO"), std::string::npos)
        << transcript;
    EXPECT_TRUE(restarts().empty());
}
#endif

}  // namespace
