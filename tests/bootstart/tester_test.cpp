// ExtractTester on a NOR module, in the test process: the gate of
// configuration setting 12, the record chain, the files it writes, the
// erase that makes a delivery one-shot, the start of the last ".exe", and
// the records it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "bootstart.h"
#include "devices/nor_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kArea = 0x13C0000;
constexpr uint32_t kAreaLength = 0x40000;

void put_word(Bytes& b, uint32_t w) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// One record as the area holds it; `name` is the raw 32-byte field's text
// (a NUL follows unless it fills the field), `length` the header's length.
Bytes record(const std::string& name, const std::string& data, uint32_t length) {
    Bytes b = {'T', 'E', 'S', 'T'};
    Bytes field(32, 0);
    std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 32), field.begin());
    b.insert(b.end(), field.begin(), field.end());
    put_word(b, length);
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0xA5);  // padding that must not reach the file
    return b;
}
Bytes record(const std::string& name, const std::string& data) {
    return record(name, data, static_cast<uint32_t>(data.size()));
}
Bytes chain(std::initializer_list<Bytes> records) {
    Bytes out;
    for (auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

class TesterTest : public boot_test::BootTest {
protected:
    void SetUp() override {
        BootTest::SetUp();
        set("config.12", "0x800000");
    }

    // Writes bytes at the start of the tester area, as a bench programmer.
    void load_area(const Bytes& bytes) {
        std::fstream f(dir / sim::devices::kNorImageFile,
                       std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(f) << "no flash image";
        f.seekp(kArea);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.flush());
    }
    Bytes area() const {
        Bytes b(kAreaLength);
        std::ifstream f(dir / sim::devices::kNorImageFile, std::ios::binary);
        f.seekg(kArea);
        f.read(reinterpret_cast<char*>(b.data()), kAreaLength);
        return b;
    }
    bool area_erased() const {
        for (uint8_t v : area())
            if (v != 0xFF) return false;
        return true;
    }
};

TEST_F(TesterTest, WritesEveryFileErasesTheAreaAndStartsTheLastExe) {
    load_area(chain({record("\\first.exe", "MZ1"), record("\\notes.txt", "some notes"),
                     record("\\second.exe", "MZ22")}));
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\n"
              "Found \\first.exe\r\n"
              "Found \\notes.txt\r\n"
              "Found \\second.exe\r\n"
              "Launching \\second.exe\r\n");
    EXPECT_EQ(file("first.exe"), "MZ1");
    EXPECT_EQ(file("notes.txt"), "some notes");
    EXPECT_EQ(file("second.exe"), "MZ22");
    EXPECT_TRUE(area_erased());
    EXPECT_EQ(started(), "\"\\second.exe\"\n");  // no command line

    // One-shot: the next start finds the area empty.
    ExtractTester();
    EXPECT_EQ(log("debug.log").substr(log("debug.log").rfind("Looking")),
              "Looking for TessaroTester...\r\nERROR No Exe found to Launch!\r\n");
}

TEST_F(TesterTest, SuffixTestIgnoresCaseAndNeedsFourCharacters) {
    load_area(chain({record("\\TESTPROG.EXE", "MZ"), record("exe", "x")}));
    // "exe" is shorter than ".exe": a data file, not the program (written
    // as \exe, since a name without a backslash is taken from the root).
    ExtractTester();
    std::string debug = log("debug.log");
    EXPECT_NE(debug.find("Found \\TESTPROG.EXE\r\nFound exe\r\n"), std::string::npos) << debug;
    EXPECT_EQ(file("TESTPROG.EXE"), "MZ");
}

TEST_F(TesterTest, LengthsZeroAndFiveAreLaidOutAndWrittenExactly) {
    // 5 bytes occupy 40 + 8; 0 bytes 40: the headers after them are found
    // only if both advances are right, and no padding reaches a file.
    Bytes five = record("\\five.bin", "hello");
    Bytes zero = record("\\zero.bin", "");
    ASSERT_EQ(five.size(), 48u);
    ASSERT_EQ(zero.size(), 40u);
    load_area(chain({five, zero, record("\\t.exe", "abc")}));
    ExtractTester();
    EXPECT_EQ(file("five.bin"), "hello");
    EXPECT_EQ(file("zero.bin"), "");
    EXPECT_EQ(file("t.exe"), "abc");
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\five.bin\r\nFound \\zero.bin\r\n"
              "Found \\t.exe\r\nLaunching \\t.exe\r\n");
}

TEST_F(TesterTest, RecordThatFillsTheAreaExactlyIsTaken) {
    std::string data(kAreaLength - 40, 'D');
    load_area(record("\\big.exe", data));
    ExtractTester();
    EXPECT_EQ(file("big.exe"), data);
    EXPECT_EQ(started(), "\"\\big.exe\"\n");
}

TEST_F(TesterTest, ErasedAreaReportsNoExeAtEveryStartAndErasesNothing) {
    for (int start = 0; start < 2; ++start) ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nERROR No Exe found to Launch!\r\n"
              "Looking for TessaroTester...\r\nERROR No Exe found to Launch!\r\n");
    EXPECT_EQ(started(), "");
}

TEST_F(TesterTest, ChainWithoutExeKeepsTheAreaForTheNextStart) {
    Bytes delivery = record("\\data.bin", "payload");
    load_area(delivery);
    ExtractTester();
    EXPECT_EQ(file("data.bin"), "payload");
    EXPECT_EQ(
        log("debug.log"),
        "Looking for TessaroTester...\r\nFound \\data.bin\r\nERROR No Exe found to Launch!\r\n");
    EXPECT_TRUE(std::equal(delivery.begin(), delivery.end(), area().begin()));
}

TEST_F(TesterTest, FailingEraseKeepsFilesStartsNothingAndExtractsAgainNextTime) {
    mod().update_profile([](sim::Profile& p) {
        for (toml::node& n : *p.table()["device"].as_array()) {
            toml::table* t = n.as_table();
            if ((*t)["model"].value<std::string>() != "nor-pair") continue;
            toml::table fault;
            fault.insert("block", static_cast<int64_t>(kArea));
            fault.insert("kind", "erase-fails");
            t->insert("fault", toml::array{std::move(fault)});
        }
    });
    Bytes delivery = chain({record("\\lib.dll", "L"), record("\\run.exe", "R")});
    load_area(delivery);
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\lib.dll\r\nFound \\run.exe\r\n"
              "ERROR Erasing Flash\r\n");
    EXPECT_EQ(file("lib.dll"), "L");
    EXPECT_EQ(file("run.exe"), "R");
    EXPECT_EQ(started(), "");
    EXPECT_TRUE(std::equal(delivery.begin(), delivery.end(), area().begin()));

    // The next start (a new process) writes the same files again.
    std::filesystem::remove(dir / "fs" / "lib.dll");
    FlashResetForTest();
    ExtractTester();
    EXPECT_EQ(file("lib.dll"), "L");
    EXPECT_EQ(started(), "");
}

struct GateCase {
    const char* id;
    const char* setting;
    bool extracts;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.id; }

class TesterGateTest : public TesterTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(TesterGateTest, OnlyBit23OfAnAnsweredSettingExtracts) {
    set("config.12", GetParam().setting);
    load_area(record("\\t.exe", "x"));
    ExtractTester();
    if (GetParam().extracts) {
        EXPECT_EQ(file("t.exe"), "x");
        EXPECT_TRUE(area_erased());
    } else {
        EXPECT_EQ(log("debug.log"), "");  // silent
        EXPECT_EQ(file("t.exe"), "<missing>");
        EXPECT_FALSE(area_erased());
        EXPECT_EQ(started(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TesterGateTest,
                         ::testing::Values(GateCase{"Zero", "0", false},
                                           GateCase{"BitsBelow23", "0x7FFFFF", false},
                                           GateCase{"AllButBit23", "0xFF7FFFFF", false},
                                           GateCase{"Unanswered", "unanswered", false},
                                           GateCase{"Bit23Alone", "0x800000", true},
                                           GateCase{"AllBits", "0xFFFFFFFF", true}),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(TesterTest, UnansweredIoctlIsSilentEvenWhenTheCallFails) {
    sim::os::fault_inject("KernelIoControl", ERROR_GEN_FAILURE, -1, "IOCTL_OEM_GET_CONFIG");
    load_area(record("\\t.exe", "x"));
    ExtractTester();
    EXPECT_EQ(log("debug.log"), "");
    EXPECT_FALSE(area_erased());
}

// Records the extraction refuses: it ends with an "ERROR" line before
// anything is written for that record; the records before it stay written
// and nothing is erased or started.
struct BadRecordCase {
    const char* id;
    Bytes bad;
    const char* message;
};

void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.id; }

class TesterBadRecordTest : public TesterTest,
                            public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(TesterBadRecordTest, EndsTheExtractionBeforeWritingIt) {
    Bytes first = record("\\good.exe", "good");
    Bytes delivery = chain({first, GetParam().bad, record("\\after.exe", "after")});
    load_area(delivery);
    ExtractTester();
    EXPECT_EQ(
        log("debug.log"),
        std::string("Looking for TessaroTester...\r\nFound \\good.exe\r\n") + GetParam().message);
    EXPECT_EQ(file("good.exe"), "good");
    EXPECT_EQ(file("after.exe"), "<missing>");
    EXPECT_TRUE(std::equal(delivery.begin(), delivery.end(), area().begin()));
    EXPECT_EQ(started(), "");
    // Nothing was created under any part of the bad name.
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "fs"))
        entries += e.path().filename() != "Windows";
    EXPECT_EQ(entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(Records, TesterBadRecordTest,
                         ::testing::Values(BadRecordCase{
                             "NameWithoutNul", record(std::string(32, 'N'), "n"),
                             "ERROR Record at 0x013C002C has a name without an end\r\n"}),
                         [](const auto& info) { return std::string(info.param.id); });

// The walk follows the chain, not the area: a record may run on past the
// area's end and the next header may lie beyond it. Only the area is erased.
TEST_F(TesterTest, ChainIsFollowedPastTheEndOfTheArea) {
    std::string fill(kAreaLength - 40 - 60, 'F');  // ends 60 bytes short of the area's end
    std::string over(100, 'O');                    // runs 40 bytes past it
    Bytes tail = record("\\x.exe", "X");           // header wholly beyond the area
    load_area(chain({record("\\fill.bin", fill), record("\\over.bin", over), tail}));
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\fill.bin\r\nFound \\over.bin\r\n"
              "Found \\x.exe\r\nLaunching \\x.exe\r\n");
    EXPECT_EQ(file("fill.bin"), fill);
    EXPECT_EQ(file("over.bin"), over);
    EXPECT_EQ(file("x.exe"), "X");
    EXPECT_TRUE(area_erased());
    EXPECT_EQ(started(), "\"\\x.exe\"\n");
}

// A length whose data would pass the end of the flash is a data read that
// fails: the file stays as created, nothing after it is written, nothing is
// erased or started (a buffer of that size would fail with another message).
TEST_F(TesterTest, DataPastTheEndOfTheFlashIsAFailedRead) {
    const uint32_t flash_end = 0x2000000;  // two 16 MB chips
    const uint32_t at = kArea + 44;        // after the first record
    for (uint32_t length : {flash_end - (at + 40) + 1, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        FlashResetForTest();
        std::filesystem::remove(dir / "fs" / "good.exe");
        std::filesystem::remove(dir / "fs" / "huge.bin");
        std::filesystem::remove(dir / "log" / "debug.log");
        Bytes delivery = chain({record("\\good.exe", "good"), record("\\huge.bin", "", length),
                                record("\\after.exe", "after")});
        load_area(delivery);
        ExtractTester();
        EXPECT_EQ(log("debug.log"),
                  "Looking for TessaroTester...\r\nFound \\good.exe\r\nFound \\huge.bin\r\n"
                  "ERROR Reading Data from Flash\r\n");
        EXPECT_EQ(file("good.exe"), "good");
        EXPECT_EQ(file("huge.bin"), "");
        EXPECT_EQ(file("after.exe"), "<missing>");
        EXPECT_TRUE(std::equal(delivery.begin(), delivery.end(), area().begin()));
        EXPECT_EQ(started(), "");
    }
}

TEST_F(TesterTest, BufferThatCannotBeAllocatedEndsBeforeTheFileIsCreated) {
    load_area(chain({record("\\a.bin", std::string(0x1234, 'a')), record("\\t.exe", "t")}));
    sim::os::fault_inject("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, "0x1234");
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\a.bin\r\n"
              "ERROR Cannot Allocate 4660 Bytes for \\a.bin\r\n");
    EXPECT_EQ(file("a.bin"), "<missing>");
    EXPECT_FALSE(area_erased());
}

TEST_F(TesterTest, FileThatCannotBeCreatedEndsTheExtraction) {
    load_area(chain({record("\\NoFolder\\x.exe", "x"), record("\\t.exe", "t")}));
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\NoFolder\\x.exe\r\n"
              "ERROR Creating \\NoFolder\\x.exe File\r\n");
    EXPECT_EQ(file("t.exe"), "<missing>");
    EXPECT_FALSE(area_erased());
}

TEST_F(TesterTest, FileThatCannotBeWrittenEndsTheExtraction) {
    load_area(chain({record("\\w.exe", "data"), record("\\t.exe", "t")}));
    sim::os::fault_inject("WriteFile", ERROR_DISK_FULL);
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\w.exe\r\nERROR Writing to File\r\n");
    EXPECT_EQ(file("w.exe"), "");  // left as created
    EXPECT_FALSE(area_erased());
    EXPECT_EQ(started(), "");
}

TEST_F(TesterTest, FailingStartIsReportedAfterTheErase) {
    load_area(record("\\t.exe", "t"));
    sim::os::fault_inject("CreateProcessW", ERROR_OUTOFMEMORY);
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nFound \\t.exe\r\nLaunching \\t.exe\r\n"
              "ERROR Creating Process\r\n");
    EXPECT_TRUE(area_erased());
}

TEST_F(TesterTest, AreaBeyondASmallFlashCannotBeRead) {
    FlashResetForTest();
    recreate(sim::ModuleSpec{0x69054117, "nor", 0x0017});  // 2 x 8 MB: ends at 0x1000000
    set("config.12", "0x800000");
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nERROR Reading Header from Flash\r\n");
}

TEST_F(TesterTest, FlashLibraryThatCannotStartIsReported) {
    // No chips answer on the boot chip select: the NOR identification fails.
    mod().update_profile([](sim::Profile& p) {
        toml::array* devices = p.table()["device"].as_array();
        for (size_t i = devices->size(); i-- > 0;)
            if ((*(*devices)[i].as_table())["model"].value<std::string>() == "nor-pair")
                devices->erase(devices->begin() + static_cast<ptrdiff_t>(i));
    });
    load_area(record("\\t.exe", "t"));
    ExtractTester();
    EXPECT_EQ(log("debug.log"),
              "Looking for TessaroTester...\r\nCannot Initialize Flash Library\r\n");
}

}  // namespace
