// tessaro tester pack/list: the records it lays into the flash image, what
// list shows, the input it refuses, and a delivery that bootstart takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/nor_pair.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::bin;
using tessaro_test::run;

constexpr uint32_t kArea = 0x13C0000;

class TesterCmdTest : public tessaro_test::ToolModuleTest {
protected:
    void SetUp() override {
        ToolModuleTest::SetUp();
        dir = mod;
    }
    std::string host_file(const std::string& name, const std::string& data) {
        std::ofstream(root / name, std::ios::binary) << data;
        return (root / name).string();
    }
    tessaro_test::RunResult tessaro(std::vector<std::string> words) {
        words.insert(words.begin(), {bin("tessaro"), "tester", dir.string()});
        return run(words);
    }
    std::string area(size_t length) const {
        return tessaro_test::flash_bytes(dir, kArea, static_cast<uint32_t>(length));
    }
    std::string image() const { return tessaro_test::slurp(dir / sim::devices::kNorImageFile); }

    std::filesystem::path dir;
};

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
    EXPECT_EQ(after.substr(kArea + 0x40000), before.substr(kArea + 0x40000));
    EXPECT_EQ(after.substr(kArea + 44, 1000), std::string(1000, '\xFF'));
}

TEST_F(TesterCmdTest, ListShowsTheChainAndTheProgramBootstartStarts) {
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

// bootstart follows a chain past the area's end; the list says so rather
// than reading its end as the chain's.
TEST_F(TesterCmdTest, ListOfAChainThatFillsTheArea) {
    ASSERT_EQ(
        tessaro({"pack", host_file("fill", std::string(0x40000 - 40, 'f')) + "=\\f.exe"}).status,
        0);
    auto r = tessaro({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "offset        length  name\n"
              "0x013C0000    262104  \\f.exe\n"
              "the chain reaches the end of the area: bootstart reads on into the flash beyond "
              "it, which this list does not show\n"
              "1 record, 262144 of 262144 bytes; bootstart starts \\f.exe\n");
}

TEST_F(TesterCmdTest, ListOfAnErasedArea) {
    auto r = tessaro({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "offset        length  name\nno records: the area holds no delivery\n");
}

TEST_F(TesterCmdTest, PackWithoutAnExeWarnsButWrites) {
    auto r = tessaro({"pack", host_file("d", "x") + "=\\d.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("no record name ends in .exe"), std::string::npos) << r.err;
    EXPECT_EQ(area(4), "TEST");
}

struct BadPack {
    const char* id;
    std::vector<std::string> words;  // "@x" is a host file of 10 bytes
    const char* error;
    int status;
};

void PrintTo(const BadPack& c, std::ostream* os) { *os << c.id; }

class TesterCmdBadTest : public TesterCmdTest, public ::testing::WithParamInterface<BadPack> {};

TEST_P(TesterCmdBadTest, RefusesAndChangesNothing) {
    std::string file = host_file("x", "0123456789");
    std::string huge = host_file("huge", std::string(0x40000 - 40 + 1, 'h'));
    std::vector<std::string> words;
    for (auto w : GetParam().words) {
        if (w.rfind("@x", 0) == 0) w = file + w.substr(2);
        if (w.rfind("@huge", 0) == 0) w = huge + w.substr(5);
        words.push_back(w);
    }
    std::string before = image();
    auto r = tessaro(words);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line: " << r.err;
    EXPECT_TRUE(image() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Input, TesterCmdBadTest,
    ::testing::Values(
        BadPack{"MissingHostFile", {"pack", "/no/such/file"}, "no such host file", 1},
        BadPack{"NameTooLong", {"pack", "@x=\\" + std::string(31, 'n')}, "at most 31 fit", 1},
        BadPack{"NameNotAscii", {"pack", "@x=\\caf\xC3\xA9.exe"}, "not printable ASCII", 1},
        BadPack{"EmptyName", {"pack", "@x="}, "empty record name", 1},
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
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dll), {}), "LIB");
    listed = tessaro({"list"});
    EXPECT_NE(listed.out.find("no records"), std::string::npos) << listed.out;
}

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
    EXPECT_NE(all.find(" \"\\TessaroTester.exe\"\n"), std::string::npos) << all;
}

}  // namespace
