// tessaro bin make / show, end to end with the real tool: images it makes
// are byte-exact BIN files, and show reports each fault of a broken file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/module_fixture.h"

namespace fs = std::filesystem;
using tessaro_test::bin;
using tessaro_test::RunResult;
using tessaro_test::slurp;
using tessaro_test::spit;
using tessaro_test::tessaro;

namespace {

void put(std::string& s, uint32_t w) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
}

uint32_t sum_of(const std::string& d) {
    uint32_t s = 0;
    for (unsigned char c : d) s += c;
    return s;
}

class BinTool : public ::testing::Test {
protected:
    void SetUp() override { dir = tessaro_test::make_temp_dir("bin-tool"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(BinTool, MakeWritesTheExactFormat) {
    std::string a(40000, '\0');
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(0x80 + (i % 97));
    spit(dir / "a.dat", a);
    spit(dir / "b:c.dat", "xyz");  // the file name may hold a colon
    RunResult r = tessaro({"bin", "make", path("img.bin"), "--start", "0x80001000", "--length",
                           "131072", "--record", "0x80001000:" + path("a.dat"), "--record",
                           "2147557376:" + path("b:c.dat"), "--entry", "0x80001234"});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string want = "B000FF\n";
    put(want, 0x80001000);
    put(want, 131072);
    put(want, 0x80001000);
    put(want, 40000);
    put(want, sum_of(a));
    want += a;
    put(want, 2147557376u);
    put(want, 3);
    put(want, sum_of("xyz"));
    want += "xyz";
    put(want, 0);
    put(want, 0x80001234);
    put(want, 0);
    EXPECT_EQ(slurp(dir / "img.bin"), want);

    RunResult show = tessaro({"bin", "show", path("img.bin")});
    EXPECT_EQ(show.status, 0) << show.out;
    EXPECT_NE(show.out.find("image start 0x80001000, length 0x00020000 (131072)"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("record 1: address 0x80001000, length 0x00009C40 (40000)"),
              std::string::npos);
    EXPECT_NE(show.out.find("record 2: address 0x80012000, length 0x00000003 (3), checksum "
                            "0x0000016B, ok"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("end record at offset 40042: entry 0x80001234"), std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("\nok\n"), std::string::npos);
}

TEST_F(BinTool, MakeWithoutRecordsIsHeaderAndEndRecord) {
    ASSERT_EQ(tessaro({"bin", "make", path("e.bin"), "--start", "0", "--length", "0"}).status, 0);
    std::string want = "B000FF\n";
    for (int i = 0; i < 5; ++i) put(want, 0);
    EXPECT_EQ(slurp(dir / "e.bin"), want);
}

TEST_F(BinTool, MakeRefusesBadInputAndWritesNothing) {
    spit(dir / "d.dat", "data");
    spit(dir / "zero.dat", std::string(8, '\0'));
    fs::create_directory(dir / "folder");
    const std::string d = path("d.dat");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"negative start", {"--start", "-1", "--length", "1"}, "bad --start \"-1\""},
        {"start past 4 GB", {"--start", "0x100000000", "--length", "1"}, "bad --start"},
        {"junk length", {"--start", "1", "--length", "12k"}, "bad --length \"12k\""},
        {"bare 0x", {"--start", "0x", "--length", "1"}, "bad --start"},
        {"bad entry", {"--start", "1", "--length", "1", "--entry", "x"}, "bad --entry"},
        {"record without colon",
         {"--start", "1", "--length", "1", "--record", d},
         "expected ADDR:FILE"},
        {"record without file",
         {"--start", "1", "--length", "1", "--record", "0x10:"},
         "expected ADDR:FILE"},
        {"record address junk",
         {"--start", "1", "--length", "1", "--record", "q:" + d},
         "bad --record address"},
        {"missing record file",
         {"--start", "1", "--length", "1", "--record", "0x10:" + path("none")},
         "no such host file"},
        {"record file is a folder",
         {"--start", "1", "--length", "1", "--record", "0x10:" + path("folder")},
         "is not a file"},
        {"data at 0 summing to 0 would end the image",
         {"--start", "0", "--length", "8", "--record", "0:" + path("zero.dat")},
         "would read as the end record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"bin", "make", path("out.bin")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = tessaro(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("tessaro: "), std::string::npos);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.bin"));
    }
    RunResult to_folder = tessaro({"bin", "make", path("folder"), "--start", "1", "--length", "1"});
    EXPECT_EQ(to_folder.status, 1);
    EXPECT_NE(to_folder.err.find("is a folder"), std::string::npos);
    EXPECT_EQ(tessaro({"bin", "make", path("out.bin"), "--length", "1"}).status, 2);
}

TEST_F(BinTool, ShowReportsEachFault) {
    spit(dir / "d.dat", "hello world");
    ASSERT_EQ(tessaro({"bin", "make", path("good.bin"), "--start", "0x1000", "--length", "11",
                       "--record", "0x1000:" + path("d.dat")})
                  .status,
              0);
    const std::string good = slurp(dir / "good.bin");
    std::string bad_sum = good;
    bad_sum[15 + 12] ^= 0x01;  // first data byte
    std::string bad_sig = good;
    bad_sig[0] = 'X';
    std::string short_span = good;
    short_span[11] = 10;  // the length: one byte short of the record
    std::string before_span = good;
    before_span[15 + 1] = 0x0F;  // the record's address: 0x0F00
    struct Case {
        const char* name;
        std::string bytes;
        std::string says;
    };
    const Case cases[] = {
        {"not a BIN file", bad_sig, "not a BIN image"},
        {"empty file", "", "not a BIN image"},
        {"ends in the header", good.substr(0, 10), "ends inside the header (10 of 15 bytes)"},
        {"ends in a record header", good.substr(0, 20),
         "ends inside the header of record 1 (offset 15)"},
        {"ends in record data", good.substr(0, 30), "ends inside record 1: 3 of 11 data bytes"},
        {"no end record", good.substr(0, good.size() - 12), "ends inside the header of record 2"},
        {"bad checksum", bad_sum, "checksum 0x0000045C, BAD (data sums to 0x0000045D)"},
        {"a record past the span's end", short_span,
         "problem: record 1 lies outside the image's span (10 bytes from 0x00001000)"},
        {"a record before the span", before_span,
         "problem: record 1 lies outside the image's span (11 bytes from 0x00001000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir / "t.bin", c.bytes);
        RunResult r = tessaro({"bin", "show", path("t.bin")});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    RunResult missing = tessaro({"bin", "show", path("none.bin")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such host file"), std::string::npos);
}

TEST_F(BinTool, ShowNotesBytesAfterTheEndRecordAsSound) {
    // An updater stops reading at the end record and takes such a file.
    spit(dir / "d.dat", "hello world");
    ASSERT_EQ(tessaro({"bin", "make", path("good.bin"), "--start", "0x1000", "--length", "11",
                       "--record", "0x1000:" + path("d.dat")})
                  .status,
              0);
    spit(dir / "t.bin", slurp(dir / "good.bin") + "zz");
    RunResult r = tessaro({"bin", "show", path("t.bin")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("note: 2 bytes after the end record, which an updater does not read\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nok\n"), std::string::npos) << r.out;
}

}  // namespace
