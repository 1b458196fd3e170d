// tessaro powercut, end to end: a Flashwright update on a factory module with
// the power cut at every write it makes to the flash; each cut must leave the
// flash outside the update as it was and let a second update complete. On
// NAND also the checks of what a cut leaves of the cells: the relocation
// table and every logical block.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "tools/powercut_nand.h"

namespace fs = std::filesystem;
using tessaro_test::RunResult;
using tessaro_test::tessaro;

namespace {

class PowercutTool : public ::testing::Test {
protected:
    void SetUp() override {
        root = tessaro_test::make_temp_dir("powercut");
        dir = root / "mod";
        ASSERT_EQ(tessaro({"init", dir.string(), "--factory"}).status, 0);
        // A small OS image: one record of 256 bytes.
        tessaro_test::spit(root / "k.dat", std::string(256, '\x5A'));
        RunResult r =
            tessaro({"bin", "make", (root / "os.bin").string(), "--start", "0x80001000", "--length",
                     "256", "--record", "0x80001000:" + (root / "k.dat").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tessaro({"put", dir.string(), (root / "os.bin").string(), "\\os.bin"}).status, 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    RunResult powercut(std::vector<std::string> options) {
        std::vector<std::string> args = {"powercut", dir.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--", "flashwright", "/u", "\\os.bin"});
        return tessaro(args);
    }
    std::vector<std::string> points() {
        RunResult r = powercut({"--sweep", "--list"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line;
        std::vector<std::string> out;
        std::getline(in, line);  // what the uncut run did
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    fs::path root, dir;
};

TEST_F(PowercutTool, CutsAcrossASmallNorUpdateHoldAndTheModuleIsLeftAsItWas) {
    auto before = tessaro_test::snapshot(dir);
    // Every 25th access: the erase, the programming and the status polls
    // between them (the sweep of every write is the campaign's, not a test's).
    RunResult r = powercut({"--every", "25", "--jobs", "4"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("(\\d+) points tried, (\\d+) held, 0 failed")))
        << r.out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_GE(std::stoi(m[1]), 20) << "a point every 25 accesses of some 500";
    EXPECT_EQ(tessaro_test::snapshot(dir), before);
    // The working copies went with the sweep.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(root)) entries += e.path().empty() ? 0 : 1;
    EXPECT_EQ(entries, 3u) << "mod, k.dat, os.bin and nothing else";
}

TEST_F(PowercutTool, TheSweepListsEveryWriteAndEvenlySpacedPointsAreAdded) {
    size_t writes = points().size();
    ASSERT_GT(writes, 64u);  // at least the 64 words of the record
    RunResult r = powercut({"--sweep", "--every", "7", "--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_GT(lines - 1, writes);
}

TEST_F(PowercutTool, OnePointReplaysAndAPointPastTheRunFailsByItsNumber) {
    auto listed = points();
    ASSERT_FALSE(listed.empty());
    RunResult one = powercut({"--at", listed[listed.size() / 2]});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_NE(one.out.find("1 points tried, 1 held"), std::string::npos) << one.out;

    RunResult past = powercut({"--at", "100000000"});
    EXPECT_EQ(past.status, 1) << past.out << past.err;
    EXPECT_NE(past.out.find("point 100000000: the cut did not fall"), std::string::npos)
        << past.out;
    EXPECT_NE(past.out.find("1 points tried, 0 held"), std::string::npos) << past.out;
}

TEST_F(PowercutTool, RefusesALineWithoutAProgramOrAPoint) {
    EXPECT_NE(tessaro({"powercut", dir.string(), "--sweep"}).status, 0);
    RunResult r = tessaro({"powercut", dir.string(), "--", "flashwright", "/u", "\\os.bin"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--at N, --sweep, --every K or --list"), std::string::npos) << r.err;
}

// The same on NAND: a pair of 0x75EC (small blocks, a small contents file).
class NandPowercutTool : public PowercutTool {
protected:
    void SetUp() override {
        root = tessaro_test::make_temp_dir("powercut-nand");
        dir = root / "mod";
        ASSERT_EQ(tessaro({"init", dir.string(), "--cpu", "pxa320", "--flash", "nand:0x75EC",
                           "--factory"})
                      .status,
                  0);
        tessaro_test::spit(root / "k.dat", std::string(256, '\x5A'));
        RunResult r =
            tessaro({"bin", "make", (root / "os.bin").string(), "--start", "0x80001000", "--length",
                     "256", "--record", "0x80001000:" + (root / "k.dat").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tessaro({"put", dir.string(), (root / "os.bin").string(), "\\os.bin"}).status, 0);
    }
    // A fault of the NAND device in the module's profile (a [[device.fault]]
    // of the controller's [[device]] table).
    void fault(const std::string& kind, const std::string& block) {
        std::string toml = tessaro_test::slurp(dir / "module.toml");
        const std::string at = "model = 'pxa3xx-dfc'\n";
        size_t p = toml.find(at);
        ASSERT_NE(p, std::string::npos) << toml;
        toml.insert(p + at.size(),
                    "\n[[device.fault]]\nkind = '" + kind + "'\nblock = " + block + "\n");
        tessaro_test::spit(dir / "module.toml", toml);
    }
    void expect_all_held(const RunResult& r, int at_least) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.out, m, std::regex("(\\d+) points tried, (\\d+) held, 0 failed")))
            << r.out << r.err;
        EXPECT_EQ(m[1], m[2]);
        EXPECT_GE(std::stoi(m[1]), at_least) << r.out;
    }
};

TEST_F(NandPowercutTool, CutsAtEveryEraseAndProgramOfASmallUpdateHold) {
    auto before = tessaro_test::snapshot(dir);
    // One erase and one page program: each where it starts, at its last
    // word and while the device works on it.
    RunResult r = powercut({"--commands", "--jobs", "2"});
    expect_all_held(r, 5);
    EXPECT_NE(r.out.find(" 5 erase and program points"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the uncut run's image verifies"), std::string::npos) << r.out;
    EXPECT_EQ(tessaro_test::snapshot(dir), before);
}

TEST_F(NandPowercutTool, CutsAcrossARelocationHold) {
    // The image's block fails its program: the update moves it to a spare
    // (an erase, the table page programmed in place, the page again).
    fault("program-fails", "0x80000");
    RunResult r = powercut({"--commands", "--jobs", "2"});
    expect_all_held(r, 12);
}

// The checks themselves, on the cells of a module: a cell changed outside a
// block the run may change, and table pages that name a block twice.
TEST_F(NandPowercutTool, TheChecksFindAChangedBlockAndABadTable) {
    auto cfg = tessaro_tool::nand_of(dir);
    ASSERT_TRUE(cfg);
    const uint32_t bs = cfg->block_size();
    const auto before = tessaro_tool::nand_picture(*cfg, dir);
    EXPECT_TRUE(before.problems.empty()) << before.problems.front();
    EXPECT_EQ(tessaro_tool::compare_nand(before, before, {}, bs), "");
    EXPECT_EQ(tessaro_tool::nand_map_init_fails(dir), "");

    // The contents file holds each byte complemented: a nonzero byte is a
    // programmed cell (the factory module's flash holds an image there).
    // Logical block 100 maps to die block 100 of both dies.
    const fs::path img = dir / "nand.img";
    auto poke = [&](uint64_t at, const std::string& bytes) {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    auto peek = [&](uint64_t at, size_t n) {
        std::string bytes(n, '\0');
        std::ifstream f(img, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        f.read(bytes.data(), static_cast<std::streamsize>(n));
        return bytes;
    };
    const uint64_t raw = cfg->raw_page(), ppb = cfg->part.pages_per_block;
    const uint64_t cell = cfg->die_raw_bytes() + 100 * ppb * raw + 7;
    const std::string was = peek(cell, 1);
    poke(cell, std::string(1, static_cast<char>(was[0] ^ 0x10)));
    auto now = tessaro_tool::nand_picture(*cfg, dir);
    std::string why = tessaro_tool::compare_nand(before, now, {}, bs);
    EXPECT_NE(why.find("logical block 100 "), std::string::npos) << why;
    EXPECT_EQ(tessaro_tool::compare_nand(before, now, {100}, bs), "");
    poke(cell, was);
    EXPECT_EQ(tessaro_tool::compare_nand(before, tessaro_tool::nand_picture(*cfg, dir), {}, bs),
              "");

    // The table page: the last page of block 0 in its 8-bit form, on the
    // low-lane die (page 31); pairs from word 1 on, from in the low half.
    auto pair = [](uint32_t from, uint32_t to) {
        uint32_t w = ~(from | to << 16);
        return std::string{char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
    };
    const uint64_t table = 31 * raw;
    struct Case {
        std::string pairs, problem;
    } cases[] = {
        {pair(5, 2047) + pair(9, 2046), ""},
        {pair(5, 2047) + pair(5, 2046), "names block 5 twice"},
        {pair(5, 2047) + pair(6, 2047), "hands block 2047 out twice"},
        {pair(5, 2047) + pair(0x7FF5, 2046) + pair(0, 2045), ""},  // outside the device, a void
        {pair(5, 6), "logical blocks 5 and 6 both map to physical block 6"},
    };
    const std::string blank(16, '\0');
    ASSERT_EQ(peek(table + 4, 16), blank) << "a factory module relocates no block";
    for (const Case& c : cases) {
        poke(table + 4, blank);
        poke(table + 4, c.pairs);
        auto p = tessaro_tool::nand_picture(*cfg, dir);
        std::string all;
        for (auto& s : p.problems) all += s + "\n";
        if (c.problem.empty())
            EXPECT_EQ(all, "") << c.pairs.size();
        else
            EXPECT_NE(all.find(c.problem), std::string::npos) << all;
    }
    poke(table, std::string(4, '\0'));  // no magic: the library cannot use the flash
    EXPECT_FALSE(tessaro_tool::nand_picture(*cfg, dir).problems.empty());
    EXPECT_NE(tessaro_tool::nand_map_init_fails(dir), "");
}

// The erase and program commands found in a write log: each command's
// first write, its last and the access after it.
TEST_F(NandPowercutTool, CommandsAreFoundInTheWriteLog) {
    using tessaro_tool::BusWrite;
    const uint32_t dfc = 0x43100000, ndcb0 = dfc + 0x48, nddb = dfc + 0x40;
    // NDCB0 words: CMD_TYPE in bits 23..21 (0 read, 1 program, 2 erase).
    std::vector<BusWrite> nand = {
        {10, ndcb0, 0x00000000}, {11, ndcb0, 0}, {12, ndcb0, 0},  // a read
        {20, nddb, 1},                                            // (no program)
        {30, ndcb0, 0x00400000}, {31, ndcb0, 0}, {32, ndcb0, 0},  // an erase
        {40, ndcb0, 0x00200000}, {41, ndcb0, 0}, {42, ndcb0, 0},  // a program
        {43, nddb, 1},           {44, nddb, 2},  {47, nddb, 3},
        {50, dfc + 0x14, 0xFFF},  // NDSR: not the program's
    };
    EXPECT_EQ(tessaro_tool::command_points(nand, dir), (std::vector<uint64_t>{32, 33, 42, 47, 48}));

    fs::path nor = root / "nor";
    ASSERT_EQ(tessaro({"init", nor.string(), "--factory"}).status, 0);
    auto both = [](uint32_t c) { return c | c << 16; };
    std::vector<BusWrite> log = {
        {1, 0x80000, both(0x20)},  {2, 0x80000, both(0xD0)},   // block erase
        {3, 0x80000, both(0xE8)},  {4, 0x80000, both(1)},      // buffer of 2 words
        {5, 0x80000, both(0xD0)},  {6, 0x80004, both(0x40)},   // data words, then
        {7, 0x80004, both(0xD0)},                              // the confirm
        {8, 0x90000, both(0x40)},  {9, 0x90000, both(0x20)},   // word program
        {10, 0x90000, both(0xFF)}, {12, 0x90000, both(0xD0)},  // read array: none
        {13, dfc, both(0x20)},     {14, dfc, both(0xD0)},      // not the flash
    };
    EXPECT_EQ(tessaro_tool::command_points(log, nor), (std::vector<uint64_t>{2, 3, 7, 8, 9, 10}));
}

}  // namespace
