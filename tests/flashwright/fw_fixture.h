// Shared by Flashwright's end-to-end tests: the real program run on a fresh
// NOR module with a UI script, BIN files put into the module's file system,
// the transcript's lines, the flash image and the processes log.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flash/nor_fixture.h"
#include "support/module_fixture.h"

namespace fw_test {

using nor_test::Bytes;
using nor_test::pattern;

struct Record {
    uint32_t address;
    Bytes data;
    int checksum_delta = 0;  // added to the true byte sum
};

inline void put(std::string& s, uint32_t w) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
}

inline uint32_t sum_of(const Bytes& d) {
    uint32_t s = 0;
    for (uint8_t c : d) s += c;
    return s;
}

// A BIN file: header, the records, the end record.
inline std::string bin_image(uint32_t start, uint32_t length, const std::vector<Record>& records,
                             bool end_record = true) {
    std::string s = "B000FF\n";
    put(s, start);
    put(s, length);
    for (const Record& r : records) {
        put(s, r.address);
        put(s, static_cast<uint32_t>(r.data.size()));
        put(s, sum_of(r.data) + static_cast<uint32_t>(r.checksum_delta));
        s.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    }
    if (end_record) {
        put(s, 0);
        put(s, start);
        put(s, 0);
    }
    return s;
}

struct FwRun {
    int status = -1;
    std::string out;  // the transcript
    std::string err;
    std::vector<std::string> lines;
    bool has(const std::string& line) const {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
    // A line that begins with the prefix.
    bool has_prefix(const std::string& prefix) const {
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    // Index of the first line equal to `line`, or -1.
    int index(const std::string& line) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    }
};

inline const char* kResetBox =
    "box \"RESET\" \"To finish the update reset the system.\\n Reset now?\" 0x4 -> ";
inline const char* kAbortedBoxPrefix = "box \"WARNING\" \"The update was aborted.";

class FlashwrightTest : public nor_test::NorTest {
protected:
    // Runs flashwright on the module with the script; `command_line` is the
    // program's whole command line (one argument, blanks kept).
    FwRun flashwright(const std::string& command_line, const std::string& script = "") {
        std::string script_file = (dir / "ui-script.txt").string();
        std::ofstream(script_file, std::ios::binary) << script;
        std::vector<std::string> argv = {
            tessaro_test::bin("flashwright"), "--module", dir.string(), "--ui", script_file, "--"};
        if (!command_line.empty()) argv.push_back(command_line);
        tessaro_test::RunResult r = tessaro_test::run(argv);
        FwRun out;
        out.status = r.status;
        out.out = r.out;
        out.err = r.err;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) out.lines.push_back(line);
        return out;
    }

    // A file in the module's file system (host path under fs/).
    void put_file(const std::string& name, const std::string& bytes) {
        std::ofstream(mod().fs_root() / name, std::ios::binary) << bytes;
    }

    void set(const std::string& key, const std::string& value) {
        mod().update_profile([&](sim::Profile& p) { p.set(key, value); });
    }

    // The lines of processes.log: (virtual seconds, what).
    std::vector<std::pair<double, std::string>> processes() const {
        std::vector<std::pair<double, std::string>> out;
        std::istringstream in(log("processes.log"));
        for (std::string line; std::getline(in, line);) {
            size_t blank = line.find(' ');
            out.emplace_back(std::stod(line.substr(0, blank)), line.substr(blank + 1));
        }
        return out;
    }
    // The restart lines of processes.log.
    std::vector<std::pair<double, std::string>> restarts() const {
        std::vector<std::pair<double, std::string>> out;
        for (auto& p : processes())
            if (p.second.rfind("restart", 0) == 0) out.push_back(p);
        return out;
    }

    bool holds(uint32_t offset, const Bytes& bytes) const {
        return peek(offset, static_cast<uint32_t>(bytes.size())) == bytes;
    }
};

}  // namespace fw_test
