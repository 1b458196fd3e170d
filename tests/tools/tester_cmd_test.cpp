// tessaro tester pack/list: the records it lays into the flash image, what
// list shows, the input it refuses, and a delivery that bootstart takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "devices/nor_pair.h"
#include "json_check.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;

// Flash offset where the record chain starts. The area behind it is 0x40000 bytes long, so it ends
// at 0x1400000; the expected texts below spell these addresses out and must change together with
// this constant.
constexpr uint32_t kArea = 0x13C0000;

class TesterCmdTest : public tessaro_test::ToolModuleTest {
protected:
    // The base SetUp has to run first, because dir is copied from the mod it leaves behind.
    void SetUp() override {
        ToolModuleTest::SetUp();
        dir = mod;
    }
    // Writes data under root and returns the path for a command line. The temporary stream is
    // closed at the end of its statement, so the bytes are on disk before the tool runs. The
    // file's name matters: a pack argument without "=" makes the record name from it, as five.bin
    // becomes \five.bin.
    std::string host_file(const std::string& name, const std::string& data) {
        std::ofstream(root / name, std::ios::binary) << data;
        return (root / name).string();
    }
    // Puts the program, "tester" and the module directory in front of the words, so a test passes
    // only the action and its arguments.
    tessaro_test::RunResult tessaro(std::vector<std::string> words) {
        words.insert(words.begin(), {bin("tessaro"), "tester", dir.string()});
        return run(words);
    }
    std::string area(size_t length) const {
        return tessaro_test::flash_bytes(dir, kArea, static_cast<uint32_t>(length));
    }
    // The whole flash image file. Tests use flash offsets such as kArea directly as indexes into
    // this string.
    std::string image() const { return tessaro_test::slurp(dir / sim::devices::kNorImageFile); }

    std::filesystem::path dir;
};

// Builds the 40 bytes that open a record independently of the tool: the tag, the name filled with
// zeros to 32 bytes, then the length as four bytes, lowest first. A length of 5 gives 05 00 00 00.
// The name may have at most 32 characters; beyond that the unsigned subtraction wraps.
std::string header(const std::string& name, uint32_t length) {
    std::string h = "TEST" + name + std::string(32 - name.size(), '\0');
    for (int i = 0; i < 4; ++i) h += static_cast<char>(length >> (8 * i));
    return h;
}

TEST_F(TesterCmdTest, PackLaysOutRecordsPaddedToWordsThenErasedFlash) {
    std::string five = host_file("five.bin", "hello");
    std::string prog = host_file("prog", "MZ");
    auto r = tessaro({"pack", five, prog + "=\\Windows\\Tester.exe"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 40 + 5 + 3 makes 48 bytes for the first record and 40 + 2 + 2 makes 44 for the second. The
    // length field holds the unpadded size, so the zeros show up only between records, and the 8
    // bytes after them must read as erased flash.
    std::string expect = header("\\five.bin", 5) + "hello" + std::string(3, '\0') +
                         header("\\Windows\\Tester.exe", 2) + "MZ" + std::string(2, '\0');
    EXPECT_EQ(area(expect.size() + 8), expect + std::string(8, '\xFF'));
}

TEST_F(TesterCmdTest, PackReplacesTheWholeAreaAndNothingElse) {
    std::string big = host_file("big", std::string(1000, 'b'));
    ASSERT_EQ(tessaro({"pack", big + "=\\a.exe"}).status, 0);
    std::string before = image();
    std::string small = host_file("s", "s");
    ASSERT_EQ(tessaro({"pack", small + "=\\b.exe"}).status, 0);
    std::string after = image();
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(after.substr(0, kArea), before.substr(0, kArea));
    // 0x40000 is the length of the area, so this compares everything behind it, as the check above
    // compares everything before it.
    EXPECT_EQ(after.substr(kArea + 0x40000), before.substr(kArea + 0x40000));
    // The second delivery is 40 + 1 + 3 = 44 bytes, while the first one reached to byte 1040.
    // Anything left of the first would show up here as 'b'.
    EXPECT_EQ(after.substr(kArea + 44, 1000), std::string(1000, '\xFF'));
}

TEST_F(TesterCmdTest, ListShowsTheChainAndTheProgramBootstartStarts) {
    ASSERT_EQ(run({bin("tessaro"), "set", dir.string(), "config.12=0x800000"}).status, 0);
    // Each offset in the listing follows from the record before it: 40 + 1 padded to 4 gives 44
    // (0x2C), then 40 + 5 padded to 8 gives 48, so the third starts at 0x5C and the total is 132.
    // Two names end in .exe; the later one is expected as the program started, which also shows
    // that the ending matches in upper case and that an empty file counts.
    ASSERT_EQ(tessaro({"pack", host_file("a.exe", "1"), host_file("data", "12345") + "=\\d.txt",
                       host_file("B.EXE", "")})
                  .status,
              0);
    auto r = tessaro({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "offset        length  name\n"
              "0x013C0000         1  \\a.exe\n"
              "0x013C002C         5  \\d.txt\n"
              "0x013C005C         0  \\B.EXE\n"
              "3 records, 132 of 262144 bytes; bootstart starts \\B.EXE\n");
}

// bootstart follows a chain past the area's end; so does the list.
TEST_F(TesterCmdTest, ListOfAChainThatFillsTheArea) {
    ASSERT_EQ(run({bin("tessaro"), "set", dir.string(), "config.12=0x800000"}).status, 0);
    // 40 header bytes and 262104 data bytes make exactly 262144, so the area has no erased bytes
    // left to end the chain. The next header is looked for at 0x01400000.
    ASSERT_EQ(
        tessaro({"pack", host_file("fill", std::string(0x40000 - 40, 'f')) + "=\\f.exe"}).status,
        0);
    auto r = tessaro({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "offset        length  name\n"
              "0x013C0000    262104  \\f.exe\n"
              "-- the end of the area, 0x01400000: bootstart reads on into the flash beyond --\n"
              "the chain ends at 0x01400000, beyond the area: no \"TEST\" tag there (FF FF FF "
              "FF)\n"
              "1 record, 262144 of 262144 bytes; bootstart starts \\f.exe\n");
}

// Chains that reach the end of the area or of the flash, laid into the
// flash by hand: what list says bootstart will do, and what bootstart then
// does at a start that asks for the tester.
struct Chain {
    const char* id;
    std::vector<std::pair<uint32_t, std::string>> bytes;  // flash offset, contents
    // Each entry is searched for with a line break added, so it must match up to the end of its
    // line.
    std::vector<std::string> listed;                      // lines list must show
    const char* debug;                                    // a line bootstart prints
    // Null means that the boot must launch nothing at all, not just that this program is absent.
    const char* started;                                  // the program it starts, or null
};

// GoogleTest prints a failing parameter through this, which gives the short id in place of a dump
// of the object's raw bytes.
void PrintTo(const Chain& c, std::ostream* os) { *os << c.id; }

// A complete record: header, data, and zeros up to a multiple of four. Five bytes of data get 3
// zeros; the outer remainder turns the 4 that a multiple of four would give into 0.
std::string record(const std::string& name, const std::string& data) {
    return header(name, static_cast<uint32_t>(data.size())) + data +
           std::string((4 - data.size() % 4) % 4, '\0');
}

// A record that fills the area to its last byte.
const std::string kFill = record("\\fill.dat", std::string(0x40000 - 40, 'f'));

// WithParamInterface adds only the parameter, since the fixture already brings in the GoogleTest
// base class.
class TesterChainTest : public TesterCmdTest, public ::testing::WithParamInterface<Chain> {};

TEST_P(TesterChainTest, ListSaysWhatBootstartDoes) {
    const Chain& c = GetParam();
    // Bootstart looks at the area only while this bit is set, so without it the boot below would
    // never read the chain.
    ASSERT_EQ(run({bin("tessaro"), "set", dir.string(), "config.12=0x800000"}).status, 0);
    int n = 0;
    for (const auto& [offset, data] : c.bytes) {
        std::string file = host_file("part" + std::to_string(n++), data);
        // The parts go in one after another, and a later load must leave the earlier ones
        // standing: \rest.dat is loaded 44 bytes behind \a.exe and can be listed only if that
        // first record is still whole.
        auto r = run({bin("tessaro"), "flash", dir.string(), "load", sim::hex(offset), file});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Both listings have to come before the boot, because bootstart erases the area once it has
    // taken a delivery.
    auto listed = tessaro({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const std::string& line : c.listed)
        EXPECT_NE(listed.out.find(line + "\n"), std::string::npos) << line << "\n" << listed.out;
    auto json = tessaro({"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    json_check::Value parsed;
    try {
        parsed = json_check::parse(json.out);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << json.out;
    }
    const json_check::Value& starts = parsed["starts"];
    // The kind is checked separately because the comparison below turns an empty str into "-", the
    // same mark it uses for a chain that starts nothing.
    EXPECT_TRUE(starts.kind == json_check::Value::String || starts.kind == json_check::Value::Null)
        << json.out;
    EXPECT_EQ(starts.str.empty() ? "-" : starts.str, std::string(c.started ? c.started : "-"))
        << json.out;

    auto r = run({bin("tessaro"), "boot", dir.string(), "--until-idle"});
    // The boot command succeeds for the broken chains too; what bootstart made of them shows only
    // in the logs.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string debug = tessaro_test::slurp(dir / "log" / "debug.log");
    EXPECT_NE(debug.find(c.debug), std::string::npos) << debug;
    std::string ps = tessaro_test::slurp(dir / "log" / "processes.log");
    if (c.started) {
        EXPECT_NE(debug.find("Launching " + std::string(c.started)), std::string::npos) << debug;
        EXPECT_NE(ps.find(" \"" + std::string(c.started) + "\"\n"), std::string::npos) << ps;
    } else {
        // A program that was read completely must not run either if the chain fails later: in
        // HeaderPastTheFlash \a.exe is a whole record, and still no launch is allowed.
        EXPECT_EQ(debug.find("Launching"), std::string::npos) << debug;
    }
    // Whatever lay beyond the area is still there: bootstart erases the area only.
    for (const auto& [offset, data] : c.bytes) {
        // Parts inside the area are skipped, as they may have been erased. Of the chains below
        // only ProgramBeyondTheArea has a part at or past 0x1400000.
        if (offset >= kArea + 0x40000) {
            EXPECT_EQ(tessaro_test::flash_bytes(dir, offset, 4), "TEST");
        }
    }
}

// The sizes are picked to hit one limit each. 0xFFFFFF00 added to 0x013C0028 would wrap in 32 bits
// and look like an address inside the flash, so the end has to be computed wider. The length of
// \rest.dat, 12844956, puts the next header at 0x01FFFFF0, where 16 bytes remain for its 40.
// NameWithoutAnEnd fills all 32 name bytes, leaving no room for a terminating zero.
INSTANTIATE_TEST_SUITE_P(
    Ends, TesterChainTest,
    ::testing::Values(
        Chain{"ProgramBeyondTheArea",
              {{kArea, kFill}, {kArea + 0x40000, record("\\b.exe", "MZ")}},
              {"-- the end of the area, 0x01400000: bootstart reads on into the flash beyond --",
               "0x01400000         2  \\b.exe",
               "2 records, 262144 of 262144 bytes; bootstart starts \\b.exe; it erases only the "
               "area, so the 1 record beyond it stays in the flash"},
              "Found \\b.exe",
              "\\b.exe"},
        Chain{"DataPastTheFlash",
              {{kArea, header("\\a.exe", 0xFFFFFF00)}},
              {"0x013C0000  4294967040  \\a.exe  (runs past the end of the area)",
               "the data of \\a.exe (4294967040 bytes from 0x013C0028) passes the end of the "
               "flash (0x02000000): bootstart creates the file empty, cannot read the data "
               "(\"ERROR Reading Data from Flash\") and stops"},
              "ERROR Reading Data from Flash",
              nullptr},
        Chain{"HeaderPastTheFlash",
              {{kArea, record("\\a.exe", "MZ")},
               {kArea + 44, header("\\rest.dat", 0x2000000 - 0x13C0000 - 44 - 40 - 16)}},
              {"0x013C002C  12844956  \\rest.dat  (runs past the end of the area)",
               "the next header, at 0x01FFFFF0, passes the end of the flash (0x02000000): "
               "bootstart cannot read it (\"ERROR Reading Header from Flash\") and stops"},
              "ERROR Reading Header from Flash",
              nullptr},
        Chain{"NameWithoutAnEnd",
              {{kArea, "TEST" + std::string(32, 'n') + std::string(4, '\0')}},
              {"bad record at 0x013C0000: its name has no end in its 32 bytes; bootstart stops "
               "there"},
              "has a name without an end",
              nullptr},
        Chain{"NoFolderForAFile",
              {{kArea, record("\\NoSuch\\a.exe", "1")}},
              {"bootstart cannot create \\NoSuch\\a.exe (\"ERROR Creating \\NoSuch\\a.exe "
               "File\") and stops there: its folder does not exist on the module now"},
              "ERROR Creating \\NoSuch\\a.exe File",
              nullptr}),
    [](const auto& info) { return std::string(info.param.id); });

// The note goes to stderr while the status stays 0. It depends on the packed bytes alone:
// config.12 is not set here, and the note is still expected.
TEST_F(TesterCmdTest, PackThatFillsTheAreaSaysWhereTheChainGoesOn) {
    auto r = tessaro({"pack", host_file("fill", std::string(0x40000 - 40, 'f')) + "=\\f.exe"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "tessaro: note: the records fill the area to its end, so bootstart reads the next "
              "header beyond it; the chain ends at 0x01400000, beyond the area: no \"TEST\" tag "
              "there (FF FF FF FF)\n");
}

// Nothing is packed and config.12 is left as the fixture made it, so list has to report both the
// empty area and the bit that is not set.
TEST_F(TesterCmdTest, ListOfAnErasedArea) {
    auto r = tessaro({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "offset        length  name\nno records: the area holds no delivery\n"
              "(bootstart looks at the area only while bit 0x800000 of config.12 is set; it is "
              "not)\n");
}

TEST_F(TesterCmdTest, PackWithoutAnExeWarnsButWrites) {
    auto r = tessaro({"pack", host_file("d", "x") + "=\\d.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("no record name ends in .exe"), std::string::npos) << r.err;
    // The tag at the start of the area shows that the warning did not stop the write.
    EXPECT_EQ(area(4), "TEST");
}

struct BadPack {
    const char* id;
    std::vector<std::string> words;  // "@x" is a host file of 10 bytes
    const char* error;
    // 1 for input that pack refuses, 2 for a command line with a wrong action or wrong arguments.
    int status;
};

void PrintTo(const BadPack& c, std::ostream* os) { *os << c.id; }

class TesterCmdBadTest : public TesterCmdTest, public ::testing::WithParamInterface<BadPack> {};

TEST_P(TesterCmdBadTest, RefusesAndChangesNothing) {
    std::string file = host_file("x", "0123456789");
    // One byte too many: 40 + 262105 is 262145, against an area of 262144.
    std::string huge = host_file("huge", std::string(0x40000 - 40 + 1, 'h'));
    std::vector<std::string> words;
    for (auto w : GetParam().words) {
        // Only the marker at the start is replaced, and the rest of the word is kept, so
        // "@x=\a.exe" becomes the path of the host file followed by "=\a.exe". The word is a copy,
        // which leaves the shared parameter unchanged.
        if (w.rfind("@x", 0) == 0) w = file + w.substr(2);
        if (w.rfind("@huge", 0) == 0) w = huge + w.substr(5);
        words.push_back(w);
    }
    std::string before = image();
    auto r = tessaro(words);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
    // The first line break must also be the last character. With empty output both sides would be
    // npos and equal, so it is the search above that demands a message.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line: " << r.err;
    // EXPECT_TRUE keeps a failure from printing two whole flash images.
    EXPECT_TRUE(image() == before);
}

// NameTooLong has a backslash and 31 letters, 32 characters in all, one more than fits beside the
// terminating zero. SecondFileOverflows puts a good file first, so a pack that wrote records as it
// went would be caught by the image comparison.
INSTANTIATE_TEST_SUITE_P(
    Input, TesterCmdBadTest,
    ::testing::Values(
        BadPack{"MissingHostFile", {"pack", "/no/such/file"}, "no such host file", 1},
        BadPack{"NameTooLong", {"pack", "@x=\\" + std::string(31, 'n')}, "at most 31 fit", 1},
        BadPack{"NameNotAscii", {"pack", "@x=\\caf\xC3\xA9.exe"}, "not printable ASCII", 1},
        BadPack{"EmptyName", {"pack", "@x="}, "empty record name", 1},
        BadPack{"NameWithSlashes",
                {"pack", "@x=/Windows/a.exe"},
                "no valid module path (bad name); module paths separate names with \"\\\"",
                1},
        BadPack{"NameWithAWildcard", {"pack", "@x=\\a*.exe"}, "no valid module path", 1},
        BadPack{"MoreThanTheArea", {"pack", "@huge=\\h.exe"}, "more than the tester area", 1},
        BadPack{"SecondFileOverflows",
                {"pack", "@x=\\a.exe", "@huge=\\h.exe"},
                "more than the tester area",
                1},
        BadPack{"NoFiles", {"pack"}, "usage", 2},
        BadPack{"ListWithFiles", {"list", "@x"}, "usage", 2},
        BadPack{"UnknownAction", {"unpack"}, "unknown tester action", 2}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(TesterCmdTest, OnNandTheAreaGoesThroughTheBlockMapAndBootstartTakesIt) {
    // Block 0x13C0000 / 0x20000 = 158 relocated: the area's first block is a spare.
    ASSERT_EQ(run({bin("tessaro"), "init", "--force", "--cpu", "pxa320", "--flash", "nand:0xF1EC",
                   "--bad-blocks", "158,", dir.string()})
                  .status,
              0);
    // This has to follow init, which sets the module up again with the NAND flash.
    ASSERT_EQ(run({bin("tessaro"), "set", dir.string(), "config.12=0x800000"}).status, 0);
    auto r = tessaro({"pack", host_file("lib", "LIB") + "=\\Windows\\lib.dll",
                      host_file("TessaroTester.exe", "MZ")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto listed = tessaro({"list"});
    EXPECT_NE(listed.out.find("0x013C0000         3  \\Windows\\lib.dll\n"
                              "0x013C002C         2  \\TessaroTester.exe\n"),
              std::string::npos)
        << listed.out;
    // Not at the physical offset: that block is the factory-marked one.
    auto physical =
        run({bin("tessaro"), "flash", dir.string(), "read", "0x13C0000", "4", "--physical"});
    EXPECT_EQ(physical.out.find("|TEST|"), std::string::npos) << physical.out;
    r = run({bin("tessaro"), "boot", dir.string(), "--until-idle"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream dll(dir / "fs" / "Windows" / "lib.dll");
    // The record holds "LIB" and one padding zero. Comparing the whole file shows that only the
    // recorded length is extracted; a file that was not created reads as empty and fails as well.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dll), {}), "LIB");
    // After a successful boot the area must be empty again, so the same delivery is not found at
    // the next start.
    listed = tessaro({"list"});
    EXPECT_NE(listed.out.find("no records"), std::string::npos) << listed.out;
}

// On NAND the flash ends where the library's logical space does, below the
// spare reserve: data that passes that end fails bootstart's read, though
// the device holds more.
TEST_F(TesterCmdTest, OnNandTheChainEndsWithTheLogicalFlash) {
    ASSERT_EQ(run({bin("tessaro"), "init", "--force", "--cpu", "pxa320", "--flash", "nand:0xF1EC",
                   dir.string()})
                  .status,
              0);
    ASSERT_EQ(run({bin("tessaro"), "set", dir.string(), "config.12=0x800000"}).status, 0);
    // The logical size is taken from the tool's own JSON, so the test does not fix how many blocks
    // are held in reserve.
    auto json = tessaro({"list", "--json"}).out;
    size_t at = json.find("\"flash_size\": ");
    ASSERT_NE(at, std::string::npos) << json;
    // 14 is the length of the searched key with its quotes, colon and space; stoull then reads
    // digits up to the first other character.
    uint64_t size = std::stoull(json.substr(at + 14));
    EXPECT_LT(size, 0x8000000u) << "the logical flash, below the device's 128 MB";
    // The data ends 4 bytes past the logical end.
    uint32_t length = static_cast<uint32_t>(size - kArea - 40 + 4);
    // The header alone is enough: the range it claims is what must fail, whatever bytes lie in the
    // flash behind it.
    std::string file = host_file("h", header("\\a.exe", length));
    ASSERT_EQ(run({bin("tessaro"), "flash", dir.string(), "load", "0x13C0000", file}).status, 0);
    auto listed = tessaro({"list"});
    EXPECT_NE(listed.out.find("passes the end of the flash (" + sim::hex(size) + ")"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("starts nothing"), std::string::npos) << listed.out;
    ASSERT_EQ(run({bin("tessaro"), "boot", dir.string(), "--until-idle"}).status, 0);
    std::string debug = tessaro_test::slurp(dir / "log" / "debug.log");
    EXPECT_NE(debug.find("ERROR Reading Data from Flash"), std::string::npos) << debug;
}

// The same delivery as in the NAND test above, here on the module the fixture provides, and
// followed one step further to the process log.
TEST_F(TesterCmdTest, PackedDeliveryIsExtractedAndStartedAtBoot) {
    ASSERT_EQ(run({bin("tessaro"), "set", dir.string(), "config.12=0x800000"}).status, 0);
    ASSERT_EQ(tessaro({"pack", host_file("lib", "LIB") + "=\\Windows\\lib.dll",
                       host_file("TessaroTester.exe", "MZ")})
                  .status,
              0);
    auto r = run({bin("tessaro"), "boot", dir.string(), "--until-idle"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream dll(dir / "fs" / "Windows" / "lib.dll");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dll), {}), "LIB");
    auto listed = tessaro({"list"});
    EXPECT_NE(listed.out.find("no records"), std::string::npos) << listed.out;
    std::ifstream ps(dir / "log" / "processes.log");
    std::string all(std::istreambuf_iterator<char>(ps), {});
    // The quotes and the line break pin the whole command: the program must have been started
    // under its record name, with nothing after it.
    EXPECT_NE(all.find(" \"\\TessaroTester.exe\"\n"), std::string::npos) << all;
}

}  // namespace
