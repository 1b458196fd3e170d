// The failure-injection API itself: a fault can only be set for a call whose
// service checks for it, so that a misspelt name cannot make a test pass on a
// fault that never fires.
#include "core/faults.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

class Faults : public ::testing::Test {
protected:
    void TearDown() override { sim::os::faults_reset(); }
};

TEST_F(Faults, AnUnknownCallNameIsRefusedByName) {
    struct Case {
        const char* what;
        const char* call;
    };
    const Case cases[] = {
        {"misspelt", "CreatFileW"},         {"other letter case", "createfilew"},
        {"without the W", "CreateFile"},    {"narrow variant, not simulated", "CreateFileA"},
        {"trailing space", "CreateFileW "}, {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            sim::os::fault_inject(c.call, ERROR_ACCESS_DENIED, -1);
            ADD_FAILURE() << "\"" << c.call << "\" was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + std::string(c.call) + "\""),
                      std::string::npos)
                << e.what();
        }
        // Nothing was recorded: the call it was meant for goes on.
        EXPECT_EQ(sim::os::fault_check("CreateFileW", "\\boot.bin"), 0u);
    }
}

TEST_F(Faults, AKnownCallNameFiresForItsCallOnly) {
    sim::os::fault_inject("CreateFileW", ERROR_ACCESS_DENIED, 1, "boot");
    EXPECT_EQ(sim::os::fault_check("DeleteFileW", "\\boot.bin"), 0u);
    EXPECT_EQ(sim::os::fault_check("CreateFileW", "\\other.bin"), 0u);
    EXPECT_EQ(sim::os::fault_check("CreateFileW", "\\boot.bin"),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(sim::os::fault_check("CreateFileW", "\\boot.bin"), 0u)
        << "the fault was for one call";
}

// A service that checks a call missing from the list is a simulator bug: it
// stops at its first check, not only when a test injects a fault.
TEST_F(Faults, AServiceCheckingAnUnlistedCallStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sim::os::fault_check("NoSuchCallW"), "\"NoSuchCallW\"");
}

}  // namespace
