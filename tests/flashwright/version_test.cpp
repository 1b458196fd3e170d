// Flashwright's version report ("BSP Version", command 1004). End to end:
// the real program on a module whose flash is laid out per case with
// `tessaro flash load`, judged by the report box in its transcript. In the
// test process: the pure routines and the failure paths that need an
// injected OS fault or a flash read routine of the test's own.
#include "flashwright/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/faults.h"
#include "core/wstr.h"
#include "flashwright/flashwright.h"
#include "flashwright/region.h"
#include "fw_fixture.h"
#include "ui/transcript.h"

namespace fs = std::filesystem;
using fw_test::FwRun;
using sim::to_utf8;

namespace {

std::string word(uint32_t w) {
    std::string s;
    fw_test::put(s, w);
    return s;
}

// A version marker: start word, kind, major, minor-and-build, end word.
std::string marker(uint32_t kind, uint32_t major, uint32_t minor_build,
                   uint32_t end = VERSION_MARKER_END) {
    return word(VERSION_MARKER_START) + word(kind) + word(major) + word(minor_build) + word(end);
}

// 14 Mar 2006 12:34:56 UTC as a FILETIME (100 ns units since 1601).
constexpr uint64_t kBuildTime = 0x01C64763B32C5800ull;

// The start of a ROM image: "ECEC" at 0x40 with the ROM header's virtual
// address and offset, the 84-byte header at that offset (physfirst such that
// the two agree) and the first table-of-contents entry after it, whose file
// time is the build time.
std::string rom_image(uint64_t toc_time = kBuildTime) {
    const uint32_t header_offset = 0x100;
    const uint32_t physfirst = 0x80000000;
    std::string s(0x40, '\0');
    s += word(ROM_SIGNATURE) + word(physfirst + header_offset) + word(header_offset);
    s.resize(header_offset, '\0');
    std::string header(ROM_HEADER_SIZE, '\0');
    header.replace(8, 4, word(physfirst));
    header.replace(12, 4, word(physfirst + 0x3FFFC));
    s += header;
    std::string toc(32, '\0');
    toc.replace(4, 4, word(static_cast<uint32_t>(toc_time)));
    toc.replace(8, 4, word(static_cast<uint32_t>(toc_time >> 32)));
    s += toc;
    return s;
}

const char* kBanner = "Microsoft Windows CE Ethernet Bootloader ";

class Version : public fw_test::FlashwrightTest {
protected:
    // Lays bytes into the module's flash as a programmer would.
    void load(uint32_t offset, const std::string& bytes) {
        fs::path f = dir / "load.bin";
        tessaro_test::spit(f, bytes);
        char off[16];
        std::snprintf(off, sizeof off, "0x%x", offset);
        tessaro_test::RunResult r =
            tessaro_test::tessaro({"flash", dir.string(), "load", off, f.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void put_fdf() {
        fs::create_directories(mod().fs_root() / "windows");
        put_file("windows/default.fdf", "FDF");
    }

    // The report's lines, or an empty list when the run shows no report.
    static std::vector<std::string> report_of(const FwRun& r) {
        const std::string prefix = "box \"BSP Version\" ";
        const std::string suffix = " 0x0 -> OK";
        for (const std::string& l : r.lines) {
            if (l.compare(0, prefix.size(), prefix) != 0) continue;
            if (l.size() < prefix.size() + suffix.size() ||
                l.compare(l.size() - suffix.size(), suffix.size(), suffix) != 0)
                return {};
            std::u16string text;
            if (!sim::ui::unquote(l.substr(prefix.size(), l.size() - prefix.size() - suffix.size()),
                                  text))
                return {};
            std::string s = to_utf8(text);
            std::vector<std::string> lines;
            size_t from = 0;
            for (size_t at; (at = s.find("\r\n", from)) != std::string::npos; from = at + 2)
                lines.push_back(s.substr(from, at - from));
            lines.push_back(s.substr(from));
            return lines;
        }
        return {};
    }

    FwRun press_bsp_version() { return flashwright("", "press 1004\nanswer OK\npress 2\n"); }

    // The report of one press of "BSP Version".
    std::vector<std::string> report() {
        FwRun r = press_bsp_version();
        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<std::string> lines = report_of(r);
        EXPECT_EQ(lines.size(), 9u) << r.out;
        lines.resize(9);
        return lines;
    }
};

// The bootloader's three lines: ID, Ver, Built.
std::vector<std::string> boot(const std::vector<std::string>& report) {
    return {report[1], report[2], report[3]};
}
std::vector<std::string> image(const std::vector<std::string>& report) {
    return {report[6], report[7], report[8]};
}

TEST_F(Version, ReportReadsLineByLine) {
    load(0, rom_image());
    load(0x2000, marker(1, 1, 0x00030002));
    set("image-version", "1,4,0x00020001");
    std::vector<std::string> r = report();
    const std::vector<std::string> want = {
        "Bootloader (in Flash)",
        "ID:\tTESSARO",
        "Ver:\t1.2 BETA, Build 3",
        "Built:\t14 Mar 2006 12:34:56 (GMT)",
        "",
        "Image (current running)",
        "ID:\tTESSARO",
        "Ver:\t4.1 BETA, Build 2",
        "Built:\tUnknown Date",  // no \windows\default.fdf on a fresh module
    };
    EXPECT_EQ(r, want);
    // The report reads flash and writes nothing.
    EXPECT_TRUE(image_blank(0x40000, 0x1000));
}

TEST_F(Version, BootloaderFromItsMarker) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, std::string>> layout;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"ROM image at 0x8000, release build",
         {{0x8000, rom_image()}, {0x9000, marker(1, 2, 7)}},
         {"ID:\tTESSARO", "Ver:\t2.7 ", "Built:\t14 Mar 2006 12:34:56 (GMT)"}},
        {"a foreign kind shows its version",
         {{0, rom_image()}, {0x3FFEC, marker(5, 3, 1)}},  // the last place below 0x40000
         {"ID:\tUNKNOWN", "Ver:\t3.1 ", "Built:\t14 Mar 2006 12:34:56 (GMT)"}},
        {"a wrong end word is skipped and the scan goes on",
         {{0, rom_image()},
          {0x2000, marker(1, 9, 9, 0x89ABCDEE)},
          {0x2800, marker(1, 8, 8, 0)},
          // The good marker crosses a 4 KB window boundary.
          {0x2FF8, marker(1, 3, 0x00010004)}},
         {"ID:\tTESSARO", "Ver:\t3.4 BETA, Build 1", "Built:\t14 Mar 2006 12:34:56 (GMT)"}},
        {"a marker without a ROM image at 0 or 0x8000",
         {{0x10000, rom_image()}, {0x2000, marker(1, 1, 0x00030002)}},
         {"ID:\tTESSARO", "Ver:\t1.2 BETA, Build 3", "Built:\tUnknown Date"}},
        {"a table-of-contents time the OS cannot convert",
         {{0, rom_image(0xFFFFFFFFFFFFFFFFull)}, {0x2000, marker(1, 1, 0)}},
         {"ID:\tTESSARO", "Ver:\t1.0 ", "Built:\tUnknown Date"}},
        {"a marker at 0x40000 is outside the boot area",
         {{0, rom_image()}, {0x40000, marker(1, 1, 0)}},
         {"ID:\tUNKNOWN", "Ver:\t0.0 ", "Built:\tUnknown Date"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recreate(sim::ModuleSpec{});
        for (const auto& [offset, bytes] : c.layout) load(offset, bytes);
        EXPECT_EQ(boot(report()), c.want);
    }
}

TEST_F(Version, BootloaderFromTheEthernetBanner) {
    struct Case {
        const char* what;
        uint32_t offset;
        std::string text;
        std::vector<std::string> want;
    };
    const std::string b = kBanner;
    const Case cases[] = {
        {"the banner's version and date",
         0x8000,
         b + "1.5 for Quilmar Tessaro Built Mar 14 2006",
         {"ID:\tTESSARO", "Ver:\t1.5 ", "Built:\t14 Mar 2006 0:00:00 (GMT)"}},
        {"a beta build in the minor word",
         0x20000,
         b + "2.196611 for Quilmar Tessaro Built Dec 1 2009\n",
         {"ID:\tTESSARO", "Ver:\t2.3 BETA, Build 3", "Built:\t01 Dec 2009 0:00:00 (GMT)"}},
        {"a false start before the banner",
         0x9000,
         "Microsoft Windows " + b + "1.5 for Quilmar Tessaro Built Jan 2 2007",
         {"ID:\tTESSARO", "Ver:\t1.5 ", "Built:\t02 Jan 2007 0:00:00 (GMT)"}},
        {"a month that is no month name",
         0x8000,
         b + "1.5 for Quilmar Tessaro Built mar 14 2006",
         {"ID:\tTESSARO", "Ver:\t1.5 ", "Built:\tUnknown Date"}},
        {"a month word longer than its buffer",
         0x8000,
         b + "1.5 for Quilmar Tessaro Built " + std::string(300, 'M') + " 14 2006",
         {"ID:\tTESSARO", "Ver:\t1.5 ", "Built:\tUnknown Date"}},
        // The parse reads as far as the text goes, not a fixed prefix of it.
        {"a version after a long run of blanks",
         0x8000,
         b + std::string(300, ' ') + "1.5 for Quilmar Tessaro Built Mar 14 2006",
         {"ID:\tTESSARO", "Ver:\t1.5 ", "Built:\t14 Mar 2006 0:00:00 (GMT)"}},
        {"a text that stops after the version",
         0x8000,
         b + "3.1 for someone else",
         {"ID:\tTESSARO", "Ver:\t3.1 ", "Built:\tUnknown Date"}},
        {"a banner below 0x8000 is not looked for",
         0x7000,
         b + "1.5 for Quilmar Tessaro Built Mar 14 2006",
         {"ID:\tUNKNOWN", "Ver:\t0.0 ", "Built:\tUnknown Date"}},
        // The banner's last byte is the work buffer's last: the version text
        // at 0x28000 lies beyond it and must not be parsed.
        {"a banner ending at the work buffer's end",
         0x28000 - static_cast<uint32_t>(b.size()),
         b + "1.5 for Quilmar Tessaro Built Mar 14 2006",
         {"ID:\tTESSARO", "Ver:\t0.0 ", "Built:\tUnknown Date"}},
        {"a version text cut by the work buffer's end",
         0x28000 - static_cast<uint32_t>(b.size()) - 3,
         b + "4.25 for Quilmar Tessaro Built Mar 14 2006",
         {"ID:\tTESSARO", "Ver:\t4.2 ", "Built:\tUnknown Date"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recreate(sim::ModuleSpec{});
        load(c.offset, c.text);
        EXPECT_EQ(boot(report()), c.want);
    }
}

TEST_F(Version, NothingInFlashIsUnknown) {
    std::vector<std::string> r = report();
    EXPECT_EQ(boot(r),
              (std::vector<std::string>{"ID:\tUNKNOWN", "Ver:\t0.0 ", "Built:\tUnknown Date"}));
}

TEST_F(Version, AFlashThatCannotBeInitialisedIsReportedUnknown) {
    remove_nor();
    std::vector<std::string> r = report();
    EXPECT_EQ(boot(r),
              (std::vector<std::string>{"ID:\tUNKNOWN", "Ver:\t0.0 ", "Built:\tUnknown Date"}));
    // The running image is still reported.
    EXPECT_EQ(image(r)[1], "Ver:\t5.0 ") << "default image-version 1,5,0";
}

TEST_F(Version, RunningImageFromTheKernelAndDefaultFdf) {
    struct Case {
        const char* version;
        const char* id;
        const char* ver;
    };
    const Case cases[] = {
        {"1,5,0", "ID:\tTESSARO", "Ver:\t5.0 "},
        {"1,2,0x00090011", "ID:\tTESSARO", "Ver:\t2.17 BETA, Build 9"},
        {"7,3,1", "ID:\tUNKNOWN", "Ver:\t3.1 "},
        {"1,0xFFFFFFFF,0", "ID:\tTESSARO", "Ver:\t-1.0 "},  // major is signed
    };
    put_fdf();
    // The build date is the creation time of \windows\default.fdf, read here
    // the same way.
    HANDLE f =
        CreateFileW(u"\\windows\\default.fdf", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    FILETIME created;
    ASSERT_TRUE(GetFileTime(f, &created, nullptr, nullptr));
    CloseHandle(f);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&created, &st));
    WCHAR want_date[DATE_TEXT_CHARS];
    FormatBuildDate(&st, want_date);
    const std::string built = "Built:\t" + to_utf8(want_date);
    EXPECT_TRUE(std::regex_match(
        built, std::regex("Built:\t\\d\\d [A-Z][a-z]{2} \\d{4} \\d{1,2}:\\d\\d:\\d\\d \\(GMT\\)")))
        << built;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        set("image-version", c.version);
        EXPECT_EQ(image(report()), (std::vector<std::string>{c.id, c.ver, built}));
    }
}

TEST_F(Version, ReportWaitsForTheFlashLock) {
    load(0x2000, marker(1, 1, 0x00030002));
    // This process stands for an updater: it holds "OnModuleFlash".
    HANDLE lock = CreateMutexW(nullptr, TRUE, u"OnModuleFlash");
    ASSERT_NE(lock, nullptr);
    std::atomic<bool> done{false};
    FwRun r;
    std::thread second([&] {
        r = press_bsp_version();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(done);
    ReleaseMutex(lock);
    CloseHandle(lock);
    second.join();
    std::vector<std::string> lines = report_of(r);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[2], "Ver:\t1.2 BETA, Build 3");
}

// ---- In the test process ------------------------------------------------

TEST(VersionText, MonthFromName) {
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(MonthFromName(months[i]), i + 1) << months[i];
    for (const char* no : {"oct", "OCT", "Oct ", "October", "Oc", "", "Mar\n"})
        EXPECT_EQ(MonthFromName(no), 0) << '"' << no << '"';
}

class VersionInProcess : public Version {};

TEST_F(VersionInProcess, FormatBuildDate) {
    struct Case {
        SYSTEMTIME time;
        const char* want;
    };
    const Case cases[] = {
        {{2006, 3, 0, 14, 0, 0, 0, 0}, "14 Mar 2006 0:00:00 (GMT)"},
        {{2010, 11, 0, 5, 23, 7, 9, 999}, "05 Nov 2010 23:07:09 (GMT)"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "Unknown Date"},      // no marker and no banner
        {{2006, 0, 0, 14, 0, 0, 0, 0}, "Unknown Date"},  // no month name
        {{2006, 2, 0, 30, 0, 0, 0, 0}, "Unknown Date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Guards around the date text's buffer catch a write outside it.
        WCHAR buffer[DATE_TEXT_CHARS + 16];
        for (WCHAR& w : buffer) w = u'#';
        FormatBuildDate(&c.time, buffer + 8);
        EXPECT_EQ(to_utf8(buffer + 8), c.want);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], u'#') << "before the buffer, " << i;
        for (int i = 8 + DATE_TEXT_CHARS; i < DATE_TEXT_CHARS + 16; ++i) EXPECT_EQ(buffer[i], u'#');
    }
}

// A flash whose 0x8000..0x27FFF range ends in the banner.
std::string fake_flash;
BOOL fake_read(void* buffer, DWORD offset, DWORD length) {
    std::string bytes = offset < fake_flash.size() ? fake_flash.substr(offset, length) : "";
    bytes.resize(length, '\xFF');
    std::memcpy(buffer, bytes.data(), length);
    return 1;
}

TEST_F(VersionInProcess, FindFlashStringStopsAtTheWorkBuffersEnd) {
    fake_flash.assign(FLASH_STRING_START + FLASH_STRING_SIZE, '\xFF');
    fake_flash.replace(fake_flash.size() - std::strlen(kBanner), std::strlen(kBanner), kBanner);
    fake_flash += "1.5 for Quilmar Tessaro Built Mar 14 2006";
    FlashRead = fake_read;
    DWORD length = 99;
    HLOCAL work = nullptr;
    const char* after = FindFlashString(kBanner, &length, &work);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(after, static_cast<const char*>(work) + FLASH_STRING_SIZE);
    LocalFree(work);

    VersionRecord record = {};
    WCHAR date[DATE_TEXT_CHARS];
    GetBootloaderVersion(&record, date);
    EXPECT_EQ(record.kind, 1u);
    EXPECT_EQ(record.major, 0u);
    EXPECT_EQ(record.minorAndBuild, 0u);
    EXPECT_EQ(to_utf8(date), "Unknown Date");

    fake_flash.assign(FLASH_STRING_START + FLASH_STRING_SIZE, '\xFF');
    EXPECT_EQ(FindFlashString(kBanner, &length, &work), nullptr);
    EXPECT_EQ(work, nullptr);
}

TEST_F(VersionInProcess, RunningImageDateUnknownWhenDefaultFdfCannotBeRead) {
    struct Case {
        const char* what;
        bool file;
        const char* fault;  // "" for none
    };
    const Case cases[] = {
        {"no file", false, ""},
        {"the file cannot be opened", true, "CreateFileW"},
        {"its time cannot be read", true, "GetFileTime"},
        {"its time cannot be converted", true, "FileTimeToSystemTime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(mod().fs_root() / "windows");
        if (c.file) put_fdf();
        sim::os::faults_reset();
        if (*c.fault) sim::os::fault_inject(c.fault, ERROR_ACCESS_DENIED, 1);
        VersionRecord record = {};
        WCHAR date[DATE_TEXT_CHARS];
        GetRunningImageVersion(&record, date);
        EXPECT_EQ(to_utf8(date), "Unknown Date");
        EXPECT_EQ(record.kind, 1u);
        EXPECT_EQ(record.major, 5u);
    }
    sim::os::faults_reset();
    // And with nothing in the way, the file's date.
    VersionRecord record = {};
    WCHAR date[DATE_TEXT_CHARS];
    GetRunningImageVersion(&record, date);
    EXPECT_NE(to_utf8(date), "Unknown Date");
}

}  // namespace
