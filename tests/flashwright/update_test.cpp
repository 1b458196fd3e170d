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

#include "devices/bus.h"
#include "fw_fixture.h"

using fw_test::bin_image;
using fw_test::Bytes;
using fw_test::FwRun;
using fw_test::pattern;
using fw_test::Record;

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
        {0xBCA00000, 0xBCA01000, 0x1000},  // boot area image from offset 0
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
    const std::vector<std::string> order = {"dialog 101 \"Flashwright 2.4\"",
                                            "press 1002",
                                            "open-file \"\\\\\" -> \"\\\\os.bin\"",
                                            "dialog 102 \"Updating IMAGE\"",
                                            std::string(fw_test::kResetBox) + "NO",
                                            "end 102 0",
                                            "press 2",
                                            "end 101 0"};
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
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(yes.status, 0);  // the restart ends the program
    auto r = restarts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second, "restart cold");
}

TEST_F(Update, AScriptsAnswerForAWarningThatDidNotComeNeverRestartsTheModule) {
    // The script expects the overwrite warning, but the flash holds no image
    // it would protect: its OK meets the reset question, whose default would
    // restart the module. The run stops instead, with the update written.
    put_file("os.bin", os_image());
    FwRun r = flashwright("", "press 1002\nfile \\os.bin\nanswer OK\nanswer NO\npress 2\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("ui script line 3: answer OK: the box \"RESET\" \"To finish the update "
                         "reset the system.\\n Reset now?\" has no OK button (it has YES, NO)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(r.has_prefix("box \"RESET\"")) << r.out;
    EXPECT_TRUE(restarts().empty());
    expect_os_image_at(0x80000);
}

TEST_F(Update, AnOsImageWithARomHeaderIsWarnedAboutOnEveryUpdate) {
    // As make run's demonstration image: record 1 carries the "ECEC" pointer
    // at 0x40 to a ROM header at 0x100 whose physfirst and physlast span the
    // image. Once written, the next update finds it at 0x80000 and warns
    // again, so the same script answers the same questions on every run.
    Bytes first = pattern(0x2000, 3);
    auto word = [&](uint32_t at, uint32_t w) {
        for (int i = 0; i < 4; ++i) first[at + i] = static_cast<uint8_t>(w >> (8 * i));
    };
    word(0x40, 0x43454345);
    word(0x44, 0x80001100);
    word(0x48, 0x100);
    for (uint32_t at = 0x100; at < 0x154; at += 4) word(at, 0);
    word(0x108, 0x80001000);                // physfirst
    word(0x10C, 0x80001000 + 0x80000 - 4);  // physlast
    put_file("nk.bin", bin_image(0x80001000, 0x80000,
                                 {{0x80001000, first}, {0x80071000, pattern(0x1000, 4)}}));
    const std::string script = "press 1002\nfile \\nk.bin\nanswer OK\nanswer NO\npress 2\n";
    const std::string warning =
        "box \"WARNING\" \"This Image will overwrite the following sections:\\nIMAGE\\n\\n\\n"
        "Are you sure you want to continue?\" 0x131 -> OK";
    poke(0x80000, Bytes(0x1000, 0x00));  // something in flash, but no image there yet
    FwRun before = flashwright("", script);
    EXPECT_FALSE(before.has_prefix("box \"WARNING\"")) << before.out;
    EXPECT_EQ(before.status, 3);  // the warning's OK met the reset question
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        FwRun r = flashwright("", script);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.has(warning)) << r.out;
        EXPECT_TRUE(r.has(std::string(fw_test::kResetBox) + "NO")) << r.out;
        EXPECT_TRUE(holds(0x80000, first));
    }
    EXPECT_TRUE(restarts().empty());
}

TEST_F(Update, AnImageMadeByTheBinToolIsWrittenAsMade) {
    Bytes data = pattern(20000, 9);
    std::string host_data = (dir / "record.dat").string();
    std::ofstream(host_data, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::string host_image = (mod().fs_root() / "made.bin").string();
    tessaro_test::RunResult made = tessaro_test::run(
        {tessaro_test::bin("tessaro"), "bin", "make", host_image, "--start", "0xBCA00000",
         "--length", "0x8000", "--record", "0xBCA02000:" + host_data, "--entry", "0xBCA01000"});
    ASSERT_EQ(made.status, 0) << made.err;
    FwRun r = flashwright("/u \\made.bin");
    EXPECT_FALSE(r.has_prefix("box ")) << r.out;
    EXPECT_TRUE(holds(0x2000, data));
}

TEST_F(Update, TheNextUpdateFromTheSameDialogAsksForAFileAgain) {
    put_file("a.bin", bin_image(0x40000, 4, {{0x40000, pattern(4, 1)}}));
    put_file("b.bin", bin_image(0x80000, 4, {{0x80000, pattern(4, 2)}}));  // another block
    FwRun r = flashwright("",
                          "press 1002\nfile \\a.bin\nanswer NO\npress 1002\nfile \\b.bin\n"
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
        const char* file;  // nullptr: no file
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
    // nonzero checksum is data (for 0 + D), not the end. The span holds
    // every record.
    put_file("z.bin", bin_image(0, 0x60000,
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

TEST_F(Update, AProgramThatDoesNotStickIsFoundByTheReadBack) {
    // The chips report every program in the block at 0xC0000 as done but
    // keep their cells; with one chip of the pair the high half of each bus
    // word (bytes 2 and 3) stays erased.
    struct Case {
        const char* chip;
        const char* box;
    };
    const Case cases[] = {
        {"both", "Offset 000c0000 does not read back what was written."},
        {"high", "Offset 000c0002 does not read back what was written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        recreate(sim::ModuleSpec{});
        add_fault(0xC0000, "program-does-not-stick", c.chip);
        put_file("os.bin",
                 bin_image(0x80001000, 0x60000,
                           {{0x80001000, pattern(1000, 1)}, {0x80041000, pattern(1000, 2)}}));
        FwRun r = flashwright("", "press 1002\nfile \\os.bin\n");
        EXPECT_TRUE(
            r.has(std::string("box \"ERROR\" \"Error writing to Flash! ") + c.box + "\" 0x0 -> OK"))
            << r.out;
        EXPECT_FALSE(r.has_prefix("box \"RESET\""));
        EXPECT_EQ(r.lines.back(), "end 101 0");
        EXPECT_TRUE(holds(0x80000, pattern(1000, 1)));  // the record before it arrived
    }
}

TEST_F(Update, OnNandTheBootAreaIsReadBackWithoutAFalseAlarm) {
    // A boot loader image over the whole boot area and the block after it.
    // The boot area is programmed last under the backend's rules for block 0
    // and read back where its read and write views agree; the rest is read
    // back chunk by chunk as it is programmed. Neither may report a
    // difference on any of the parts.
    const Bytes data = pattern(0x48000, 7);
    for (uint32_t id : {0xF1ECu, 0xD3ECu, 0xDCADu, 0x75ECu, 0x76ECu}) {
        SCOPED_TRACE(testing::Message() << std::hex << "NAND 0x" << id);
        FlashResetForTest();
        recreate(sim::ModuleSpec{sim::parse_cpu("pxa320"), "nand", id});
        put_file("boot.bin", bin_image(0xBCA00000, 0x48000, {{0xBCA00000, data}}));
        FwRun r = flashwright("/u \\boot.bin");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.has_prefix("box ")) << r.out;
        EXPECT_EQ(r.lines.back(), "end 102 0");
        // Above the boot area the flash holds the image as it came.
        ASSERT_EQ(FlashInit(), 2);
        Bytes above(0x8000);
        ASSERT_TRUE(FlashRead(above.data(), 0x40000, 0x8000));
        EXPECT_TRUE(above == Bytes(data.begin() + 0x40000, data.end()));
        FlashResetForTest();
    }
}

TEST_F(Update, OnNandAPageThatReadsBackOtherwiseEndsTheUpdate) {
    // Two bits of the first byte of the page at 0x44000 come back flipped
    // from every read (the backend reads without ECC): the read-back of the
    // chunk programmed there names that byte.
    recreate(sim::ModuleSpec{sim::parse_cpu("pxa320"), "nand", 0xF1EC});
    mod().update_profile([](sim::Profile& p) {
        for (toml::node& n : *p.table()["device"].as_array()) {
            toml::table* t = n.as_table();
            if (!t || (*t)["model"].value<std::string>() != "pxa3xx-dfc") continue;
            toml::table f;
            f.insert("kind", "bit-flips");
            f.insert("page", int64_t{0x44000});
            f.insert("flips", int64_t{2});
            t->insert("fault", toml::array{std::move(f)});
        }
    });
    put_file("os.bin", bin_image(0x00040000, 0x8000, {{0x00040000, pattern(0x8000, 9)}}));
    FwRun r = flashwright("/u \\os.bin");
    EXPECT_TRUE(
        r.has("box \"ERROR\" \"Error writing to Flash! Offset 00044000 does not read "
              "back what was written.\" 0x0 -> OK"))
        << r.out;
    EXPECT_EQ(r.lines.back(), "end 102 0");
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
    EXPECT_TRUE(
        r.has("box \"ERROR\" \"Cannot initialise the flash! Nothing was changed.\" 0x0 -> OK"))
        << r.out;
    EXPECT_FALSE(r.has_prefix("text "));
    EXPECT_FALSE(r.has_prefix("box \"RESET\""));
    EXPECT_TRUE(r.has("end 102 0"));
}

TEST_F(Update, AbortDuringTheEraseStopsWithAWarning) {
    poke(0x80000, Bytes(0x200000, 0x00));
    put_file("big.bin", bin_image(0x80001000, 0x200000, {{0x80001000, pattern(0x1FF000, 1)}}));
    // Abort at the report before the third 256 KB block.
    FwRun r = flashwright("",
                          "press 1002\nfile \\big.bin\n"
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
    EXPECT_TRUE(
        r.has("box \"WARNING\" \"The update was aborted before its flash was erased: the "
              "image in flash is unchanged.\" 0x0 -> OK"))
        << r.out;
    EXPECT_FALSE(r.has_prefix(fw_test::kAbortedBoxPrefix));
    EXPECT_TRUE(peek(0x80000, 0x40000) == Bytes(0x40000, 0x00));
}

TEST_F(Update, AbortWhileTheFileIsCheckedLeavesTheFlashAlone) {
    poke(0x80000, Bytes(0x40000, 0x00));
    put_file("big.bin", bin_image(0x80001000, 0x200000, {{0x80001000, pattern(0x1FF000, 1)}}));
    FwRun r = flashwright("",
                          "press 1002\nfile \\big.bin\n"
                          "wait 1004 \"Checking Image File...\"\npress 2\n");
    EXPECT_TRUE(
        r.has("box \"WARNING\" \"The update was aborted before its flash was erased: the "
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

// ---- Images that do not fit -------------------------------------------------
//
// Each is refused by the checking pass: the box names the record (or the
// span), where it would land and the limit it crosses, and the flash keeps
// every byte it held.

class Misfit : public Update {
protected:
    std::string flash() const { return tessaro_test::slurp(image_file()); }
    // The module made again by the module tool, as it leaves the factory.
    void factory(std::vector<std::string> options = {}) {
        sim::detach_module();
        FlashResetForTest();
        std::vector<std::string> args = {"init", dir.string(), "--force", "--factory"};
        args.insert(args.end(), options.begin(), options.end());
        tessaro_test::RunResult made = tessaro_test::tessaro(args);
        sim::attach_module(dir);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static std::string error_box(const std::string& text) {
        return "box \"ERROR\" \"" + text + " Nothing was changed.\" 0x0 -> OK";
    }
};

TEST_F(Misfit, ARecordOrSpanThatDoesNotFitIsRefusedWithTheFlashAsItWas) {
    // OS images (S = 0x80001000) are placed at 0x80000: a record at address a
    // lands at a - 0x7FF81000.
    struct Case {
        const char* name;
        std::string image;
        std::string text;
    };
    const Case cases[] = {
        {"a record past the end of the flash",
         bin_image(0x80001000, 0x20000,
                   {{0x80001000, pattern(0x100, 1)}, {0x82000000, pattern(0x1000, 2)}}),
         "Record 2 (address 82000000, 4096 bytes) lands at flash offset 0207f000 and runs past "
         "the end of the flash at 02000000."},
        {"a record over the boot loader",
         bin_image(0x80001000, 0x20000,
                   {{0x80001000, pattern(0x100, 1)}, {0x7FF82000, pattern(0x1000, 3)}}),
         "Record 2 (address 7ff82000, 4096 bytes) lands at flash offset 00001000, before the "
         "image's start 00080000."},
        {"a declared length of 0", bin_image(0x80001000, 0, {{0x80001000, pattern(16, 4)}}),
         "Record 1 (address 80001000, 16 bytes) lands at flash offset 00080000 and runs past "
         "the image's end 00080000."},
        {"a span too short for its last record",
         bin_image(0x80001000, 0x20000,
                   {{0x80001000, pattern(100, 1)}, {0x80020F00, pattern(0x200, 5)}}),
         "Record 2 (address 80020f00, 512 bytes) lands at flash offset 0009ff00 and runs past "
         "the image's end 000a0000."},
        {"a record that wraps past 4 GB",
         bin_image(0x00040000, 0x1000, {{0xFFFFFFF0, pattern(0x20, 6)}}),
         "Record 1 (address fffffff0, 32 bytes) lands at flash offset fffffff0 and runs past "
         "the end of the flash at 02000000."},
        {"a span past the end of the flash",
         bin_image(0x80001000, 0x2000000, {{0x80001000, pattern(16, 7)}}),
         "The image at flash offset 00080000, 33554432 bytes erased in whole blocks, runs past "
         "the end of the flash at 02000000."},
        {"a span at the end of the flash", bin_image(0x02000000, 4, {}),
         "The image at flash offset 02000000, 4 bytes erased in whole blocks, runs past the end "
         "of the flash at 02000000."},
        {"a span that wraps past 4 GB",
         bin_image(0xFFFF0000, 0x20000, {{0xFFFF0000, pattern(16, 8)}}),
         "The image at flash offset ffff0000, 131072 bytes erased in whole blocks, runs past "
         "the end of the flash at 02000000."},
    };
    poke(0, Bytes(0x100000, 0x00));
    const std::string before = flash();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file("x.bin", c.image);
        FwRun r = flashwright("/u \\x.bin");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has(error_box(c.text))) << r.out;
        EXPECT_FALSE(r.has_prefix("text 1004 \"Erasing")) << r.out;
        EXPECT_FALSE(r.has_prefix("text 1004 \"Section")) << r.out;
        EXPECT_FALSE(r.has_prefix("box \"RESET\""));
        EXPECT_EQ(r.lines.back(), "end 102 0");
        EXPECT_TRUE(flash() == before);
    }
}

TEST_F(Misfit, OnAFactoryModuleTheRefusalComesBeforeTheOverwriteWarning) {
    // The OS image's record over the boot loader would have been programmed
    // over flash that was never erased, under a warning that named "IMAGE"
    // only. In the former layout the region map would also have moved the
    // configuration block: the refusal comes before the map is built.
    struct Case {
        const char* name;
        std::vector<std::string> layout;
        uint32_t q;  // where setting 5 places OS images
    };
    const Case cases[] = {{"factory layout", {}, 0x80000},
                          {"former layout", {"--config-at", "0x88000"}, 0xC8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory(c.layout);
        const std::string before = flash();
        const uint32_t over_boot = 0x80001000 - c.q + 0x1000;  // lands at 0x1000
        put_file("os.bin",
                 bin_image(0x80001000, 0x20000,
                           {{0x80001000, pattern(0x100, 1)}, {over_boot, pattern(0x1000, 2)}}));
        FwRun r = flashwright("", "press 1002\nfile \\os.bin\npress 2\n");
        char text[160];
        std::snprintf(text, sizeof text,
                      "Record 2 (address %.8x, 4096 bytes) lands at flash offset 00001000, before "
                      "the image's start %.8x.",
                      over_boot, c.q);
        EXPECT_TRUE(r.has(error_box(text))) << r.out;
        EXPECT_FALSE(r.has_prefix("box \"WARNING\"")) << r.out;
        EXPECT_FALSE(r.has_prefix("box \"RESET\""));
        EXPECT_TRUE(flash() == before);
    }
}

TEST_F(Misfit, AnImageThatEndsAtTheParameterBlocksEndKeepsTheConfigurationBlock) {
    // A P30 pair: 64 KB blocks up to 0x40000, where the configuration block
    // begins. A boot loader image from 0x10000 of 0x30000 bytes erases up to
    // 0x40000 only.
    use_device(0x881A);
    poke(0, Bytes(0x80000, 0x00));
    poke_word(0x40000, 0xCF014000);
    Bytes data = pattern(0x100, 9);
    put_file("boot.bin", bin_image(0x00010000, 0x30000, {{0x00010000, data}}));
    FwRun r = flashwright("/u \\boot.bin");
    EXPECT_FALSE(r.has_prefix("box ")) << r.out;
    EXPECT_TRUE(holds(0x10000, data));
    EXPECT_TRUE(image_blank(0x10100, 0x30000 - 0x100));
    EXPECT_EQ(image_word(0x40000), 0xCF014000u);
    EXPECT_EQ(peek(0x40004, 0x3FFFC), Bytes(0x3FFFC, 0x00));
    EXPECT_EQ(peek(0, 0x10000), Bytes(0x10000, 0x00));
}

TEST_F(Update, AnEraseLeftRunningByAKilledUpdaterEndsWhileTheModuleStandsIdle) {
    // The chips as a Flashwright killed during its erase leaves them: a
    // block erase (one second) under way, nobody on the bus since. The
    // chips ignore commands while busy; the next update's start-up waits for
    // them to be ready before it identifies them, and a module that stood
    // idle two seconds has the erase over before the update starts.
    fill_image_area();
    put_file("os.bin", os_image());
    sim::devices::bus_write32(0x80000, 0x00200020);  // block erase, both chips
    sim::devices::bus_write32(0x80000, 0x00D000D0);  // confirm
    struct Case {
        const char* idle_ms;
        bool works;
    };
    const Case cases[] = {{"0", true}, {"2000", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("idle ") + c.idle_ms + " ms");
        tessaro_test::set_env("TESSARO_IDLE_TIME", c.idle_ms);
        FwRun r = flashwright("/u \\os.bin");
        tessaro_test::set_env("TESSARO_IDLE_TIME", "0");
        EXPECT_EQ(
            r.has("box \"ERROR\" \"Cannot initialise the flash! Nothing was changed.\" 0x0 -> OK"),
            !c.works)
            << r.out;
        EXPECT_EQ(r.lines.back(), "end 102 0");
        if (c.works) expect_os_image_at(0x80000);
    }
}

#ifndef _WIN32  // a pseudo-terminal
// Flashwright run for a person at a terminal: its input is a pseudo-terminal
// that the test types into, its terminal output (stderr) and transcript
// (stdout) go to files the test reads while it runs.
class TerminalRun {
public:
    // `words`: the program's options and command line after --module DIR.
    TerminalRun(const std::filesystem::path& module, const std::filesystem::path& out,
                const std::filesystem::path& err, std::vector<std::string> words = {})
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
        std::vector<char*> argv = {program.data(), const_cast<char*>("--module"), dir.data()};
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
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
    // Lines typed in one go, as a person typing ahead does: "a\nb".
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

// Flashwright with its input, transcript and terminal output all on one
// pseudo-terminal, as a person starts it: everything the terminal showed,
// once the program has ended. Empty with `no_terminal` set when the machine
// gives no pseudo-terminal.
std::string shown_at_a_terminal(const std::filesystem::path& module,
                                const std::string& command_line, bool& no_terminal,
                                std::vector<std::string> options = {}) {
    no_terminal = true;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "";
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return "";
    no_terminal = false;
    std::string program = tessaro_test::bin("flashwright"), dir = module.string(),
                line = command_line;
    std::vector<char*> argv = {program.data(), const_cast<char*>("--module"), dir.data()};
    for (std::string& o : options) argv.push_back(o.data());
    for (char* w : {const_cast<char*>("--"), line.data(), static_cast<char*>(nullptr)})
        argv.push_back(w);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    std::string out;
    if (spawned == 0) {
        // Read until the program's end closes the terminal's last other end.
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, n);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    return out;
}

TEST_F(Update, AtATerminalTheEndedProgressDialogIsNotDrawnAgain) {
    put_file("s.bin", bin_image(0x40000, 0x8000, {{0x40000, pattern(0x8000, 5)}}));
    bool no_terminal = false;
    // The transcript kept on the screen, between the views it draws.
    std::string shown = shown_at_a_terminal(dir, "/u \\s.bin", no_terminal, {"--transcript", "-"});
    if (no_terminal) GTEST_SKIP() << "no pseudo-terminal on this machine";
    size_t end = shown.find("end 102 0");
    ASSERT_NE(end, std::string::npos) << shown;
    // The dialog's last view stays above the end's line, and nothing of it
    // comes after that line.
    size_t last_view = shown.rfind("== Updating IMAGE ==");
    ASSERT_NE(last_view, std::string::npos) << shown;
    EXPECT_LT(last_view, end) << shown;
    EXPECT_NE(shown.find("[########################################] 32/32", last_view),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Abort", end), std::string::npos) << shown;
    EXPECT_TRUE(holds(0x40000, pattern(0x8000, 5)));
}

TEST_F(Update, AtATerminalTheTranscriptGoesToANewFileOfTheModule) {
    put_file("s.bin", bin_image(0x40000, 0x8000, {{0x40000, pattern(0x8000, 5)}}));
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        bool no_terminal = false;
        std::string shown = shown_at_a_terminal(dir, "/u \\s.bin", no_terminal);
        if (no_terminal) GTEST_SKIP() << "no pseudo-terminal on this machine";
        std::string name = "transcript-flashwright-" + std::to_string(n) + ".txt";
        EXPECT_NE(shown.find("the UI transcript goes to "), std::string::npos) << shown;
        EXPECT_NE(shown.find(name), std::string::npos) << shown;
        // The screen shows the dialog, the file its events.
        EXPECT_NE(shown.find("== Updating IMAGE =="), std::string::npos) << shown;
        EXPECT_EQ(shown.find("end 102 0"), std::string::npos) << shown;
        std::string transcript = tessaro_test::slurp(dir / "log" / name);
        EXPECT_NE(transcript.find("dialog 102 \"Updating IMAGE\""), std::string::npos)
            << transcript;
        EXPECT_NE(transcript.find("end 102 0"), std::string::npos) << transcript;
    }
    EXPECT_TRUE(holds(0x40000, pattern(0x8000, 5)));
}

TEST_F(Update, LinesTypedBeforeAQuestionAppearsAnswerNothing) {
    // A person types ahead: the file name together with the menu's choice,
    // then a 1 together with the file name. Neither answers what comes
    // after: the file prompt waits for its own name, the 1 neither presses
    // a button of the progress dialog nor answers "Reset now?".
    put_file("a.bin", bin_image(0x40000, 4, {{0x40000, pattern(4, 1)}}));
    TerminalRun fw(dir, dir / "transcript.txt", dir / "terminal.txt");
    if (!fw.terminal()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ASSERT_TRUE(fw.started());
    auto shown = [&] { return tessaro_test::slurp(dir / "terminal.txt"); };
    ASSERT_TRUE(fw.wait_for("Type a number or [id]")) << shown();
    fw.type("1002\n\\a.bin");
    ASSERT_TRUE(fw.wait_for("File name")) << shown();
    fw.type("\\a.bin\n1");
    ASSERT_TRUE(fw.wait_for("*** RESET ***")) << shown();
    fw.type("n");
    ASSERT_TRUE(fw.wait_for("Type a number or [id]", 2)) << shown();
    EXPECT_EQ(fw.finish(), 1);
    std::string transcript = tessaro_test::slurp(dir / "transcript.txt");
    // One choice of the file, made after its prompt; no press but the two.
    EXPECT_NE(transcript.find("open-file \"\\\\\" -> \"\\\\a.bin\""), std::string::npos)
        << transcript;
    EXPECT_EQ(transcript.find("press 2\n"), transcript.rfind("press 2\n")) << transcript;
    EXPECT_EQ(transcript.find("press 2\nend 101"), transcript.find("press 2\n")) << transcript;
    EXPECT_NE(transcript.find(std::string(fw_test::kResetBox) + "NO"), std::string::npos)
        << transcript;
    EXPECT_TRUE(holds(0x40000, pattern(4, 1)));
    EXPECT_TRUE(restarts().empty());
}

TEST_F(Update, AnAbortTypedDuringTheProgressStopsTheUpdate) {
    // Paced so that the update takes the module's time: two seconds, in
    // which the person sees the progress and types 2 (Abort's id) or its
    // name. The worker polls between blocks and between chunks of a record.
    put_file("big.bin", bin_image(0x40000, 0x40000, {{0x40000, pattern(0x40000, 3)}}));
    for (const char* key : {"2", "Abort"}) {
        SCOPED_TRACE(key);
        TerminalRun fw(dir, dir / "transcript.txt", dir / "terminal.txt",
                       {"--pace", "1", "--", "/u", "\\big.bin"});
        if (!fw.terminal()) GTEST_SKIP() << "no pseudo-terminal on this machine";
        ASSERT_TRUE(fw.started());
        auto shown = [&] { return tessaro_test::slurp(dir / "terminal.txt"); };
        ASSERT_TRUE(fw.wait_for("[2] Abort")) << shown();
        fw.type(key);
        ASSERT_TRUE(fw.wait_for("*** WARNING ***")) << shown();
        fw.type("");
        EXPECT_EQ(fw.finish(), 1);
        std::string transcript = tessaro_test::slurp(dir / "transcript.txt");
        EXPECT_NE(transcript.find("press 2\n"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("box \"WARNING\" \"The update was aborted"), std::string::npos)
            << transcript;
        EXPECT_NE(transcript.rfind("end 102 0"), std::string::npos) << transcript;
        EXPECT_FALSE(holds(0x40000, pattern(0x40000, 3)));
    }
    EXPECT_TRUE(restarts().empty());
}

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

namespace {

// tessaro flash DIR verify after an update on NOR: every record matches;
// a changed byte in the flash is named by its offset and fails the check.
TEST_F(Update, VerifyComparesTheFlashWithTheImageAsItWasPlaced) {
    put_file("os.bin", os_image());
    FwRun r = flashwright("/u \\os.bin");
    ASSERT_EQ(r.status, 1) << r.err;
    auto verify = [&] {
        return tessaro_test::run({tessaro_test::bin("tessaro"), "flash", dir.string(), "verify",
                                  (mod().fs_root() / "os.bin").string()});
    };
    tessaro_test::RunResult ok = verify();
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out,
              "record 1 at 0x00080000, 40000 bytes: matches\n"
              "record 2 at 0x00091000, 100 bytes: matches\n"
              "2 of 2 records match\n");
    poke(0x91000 + 7, Bytes{0x00});
    tessaro_test::RunResult bad = verify();
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_EQ(bad.out,
              "record 1 at 0x00080000, 40000 bytes: matches\n"
              "record 2 at 0x00091000, 100 bytes: differs at 0x00091007\n"
              "1 of 2 records match\n");
}

}  // namespace
