// Test support: fresh modules in temporary directories, and host programs
// started on them as the module would start them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "module/module.h"

namespace tessaro_test {

// A new empty directory under the system's temporary folder.
std::filesystem::path make_temp_dir(std::string_view tag);

// Every case gets a new default module, attached to the test process; the
// process-ending calls (a restart) throw sim::os::ProcessEnded instead.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Lays the module out again with another processor or flash and attaches it.
    void recreate(const sim::ModuleSpec& spec);
    sim::Module& mod() { return sim::module(); }
    // A file of the module's log/ folder, "" if missing.
    std::string log(std::string_view name) const;

    std::filesystem::path dir;
};

// A host program of the build (tessaro, the programs, the test programs).
std::string bin(std::string_view name);

struct RunResult {
    int status = -1;  // exit status; 128 + signal if it was killed
    std::string out;
    std::string err;
};
// Runs a command to its end, feeding `input` to its standard input.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace tessaro_test
