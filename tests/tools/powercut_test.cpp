// tessaro powercut, end to end: a Flashwright update on a factory module with
// the power cut at every write it makes to the flash; each cut must leave the
// flash outside the update as it was and let a second update complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/module_fixture.h"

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

}  // namespace
