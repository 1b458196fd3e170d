// The kernel's HAL I/O controls, answered from the module's profile.
#include <cstring>
#include <fstream>
#include <vector>

#include "core/faults.h"
#include "core/runtime.h"
#include "hw/ioctl.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

class Kernel : public tessaro_test::ModuleTest {
protected:
    void set(const std::string& key, const std::string& value) {
        mod().update_profile([&](sim::Profile& p) { p.set(key, value); });
    }
    std::string get(const std::string& key) { return mod().profile().get(key); }
    std::string last_process_line() const {
        std::string all = log("processes.log");
        if (all.empty()) return "";
        all.pop_back();
        auto nl = all.rfind('\n');
        std::string line = nl == std::string::npos ? all : all.substr(nl + 1);
        return line.substr(line.find(' ') + 1);
    }
};

std::vector<uint8_t> le_words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// ---------------------------------------------------------------------------
// IOCTL_OEM_GET_CONFIG
// ---------------------------------------------------------------------------

struct GetCase {
    const char* name;
    DWORD selector;
    const char* value;  // profile value of config.<selector>, or null to keep
    DWORD size;         // request's (and output's) buffer size
    BOOL result;
    DWORD error;                 // when it fails
    std::vector<uint8_t> bytes;  // delivered when it succeeds
};

TEST_F(Kernel, GetConfigAnswersFromTheProfile) {
    const GetCase cases[] = {
        {"boot settings",
         0,
         "0123456789abcdef",
         8,
         TRUE,
         0,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"flash layout", 5, "0x80000,0x1400000,0x40000,1,2,3", 24, TRUE, 0,
         le_words({0x80000, 0x1400000, 0x40000, 1, 2, 3})},
        {"options", 12, "0x800000", 4, TRUE, 0, le_words({0x800000})},
        {"bigger buffer", 12, "7", 16, TRUE, 0, le_words({7})},
        {"unanswered options", 12, "unanswered", 4, FALSE, ERROR_NOT_SUPPORTED, {}},
        {"unanswered boot settings", 0, "unanswered", 8, FALSE, ERROR_NOT_SUPPORTED, {}},
        {"unanswered layout", 5, "unanswered", 24, FALSE, ERROR_NOT_SUPPORTED, {}},
        {"buffer too small", 5, "1,2,3,4,5,6", 20, FALSE, ERROR_INSUFFICIENT_BUFFER, {}},
        {"unknown selector", 7, nullptr, 64, FALSE, ERROR_NOT_SUPPORTED, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) set("config." + std::to_string(c.selector), c.value);
        std::vector<uint8_t> buf(c.size + 8, 0xEE);
        ConfigRequest req = {c.selector, buf.data(), c.size};
        DWORD returned = 0;
        SetLastError(0);
        BOOL ok =
            KernelIoControl(IOCTL_OEM_GET_CONFIG, &req, sizeof req, buf.data(), c.size, &returned);
        EXPECT_EQ(ok, c.result);
        if (c.result) {
            EXPECT_EQ(returned, c.bytes.size());
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buf.begin()));
            for (size_t i = c.bytes.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(returned, 0u);
            for (auto b : buf) EXPECT_EQ(b, 0xEE);
        }
    }
}

TEST_F(Kernel, GetConfigRefusesABadRequest) {
    uint8_t buf[24];
    std::memset(buf, 0xEE, sizeof buf);
    ConfigRequest good = {5, buf, sizeof buf};
    ConfigRequest no_buffer = {5, nullptr, sizeof buf};
    struct Case {
        const char* name;
        void* in;
        DWORD in_size;
    } cases[] = {
        {"no input", nullptr, sizeof(ConfigRequest)},
        {"short input", &good, sizeof(ConfigRequest) - 1},
        {"no setting buffer", &no_buffer, sizeof(ConfigRequest)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD returned = 0;
        EXPECT_FALSE(
            KernelIoControl(IOCTL_OEM_GET_CONFIG, c.in, c.in_size, buf, sizeof buf, &returned));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(returned, 0u);
        for (auto b : buf) EXPECT_EQ(b, 0xEE);
    }
    // No returned-count pointer: still delivered.
    EXPECT_TRUE(
        KernelIoControl(IOCTL_OEM_GET_CONFIG, &good, sizeof good, buf, sizeof buf, nullptr));
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[2], 0x08);  // 0x80000, the default OS image offset
}

// ---------------------------------------------------------------------------
// IOCTL_OEM_SET_CONFIG
// ---------------------------------------------------------------------------

TEST_F(Kernel, SetConfigIsKeptInTheProfile) {
    set("config.12", "unanswered");
    auto word = le_words({0x800001});
    ConfigRequest req = {CONFIG_OPTIONS, word.data(), 4};
    DWORD returned = 0;
    EXPECT_TRUE(KernelIoControl(IOCTL_OEM_SET_CONFIG, &req, sizeof req, word.data(), 4, &returned));
    // Another process (a fresh read of the module) sees it.
    EXPECT_EQ(sim::Module(dir).profile().get("config.12"), "0x00800001");

    uint8_t boot[8] = {1, 2, 3, 4, 5, 6, 7, 0xFF};
    ConfigRequest req0 = {CONFIG_BOOT_SETTINGS, boot, 8};
    EXPECT_TRUE(KernelIoControl(IOCTL_OEM_SET_CONFIG, &req0, sizeof req0, boot, 8, &returned));
    EXPECT_EQ(get("config.0"), "01020304050607ff");

    uint8_t back[8] = {};
    ConfigRequest read = {CONFIG_BOOT_SETTINGS, back, 8};
    returned = 0;
    EXPECT_TRUE(KernelIoControl(IOCTL_OEM_GET_CONFIG, &read, sizeof read, back, 8, &returned));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(std::memcmp(back, boot, 8), 0);
}

TEST_F(Kernel, SetConfigRefusesUnknownSettingsAndWrongSizes) {
    std::string before = sim::read_file(mod().profile_file());
    uint8_t buf[24] = {9, 9, 9, 9};
    struct Case {
        const char* name;
        DWORD selector, size;
        DWORD error;
    } cases[] = {
        {"unknown selector", 3, 4, ERROR_NOT_SUPPORTED},
        {"options too long", CONFIG_OPTIONS, 8, ERROR_INVALID_PARAMETER},
        {"layout too short", CONFIG_FLASH_LAYOUT, 20, ERROR_INVALID_PARAMETER},
        {"boot settings too short", CONFIG_BOOT_SETTINGS, 4, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigRequest req = {c.selector, buf, c.size};
        EXPECT_FALSE(KernelIoControl(IOCTL_OEM_SET_CONFIG, &req, sizeof req, buf, c.size, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(KernelIoControl(IOCTL_OEM_SET_CONFIG, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(sim::read_file(mod().profile_file()), before);
}

// ---------------------------------------------------------------------------
// IOCTL_OEM_GET_IMAGE_VERSION
// ---------------------------------------------------------------------------

TEST_F(Kernel, ImageVersionFillsTwelveBytesWhateverTheSize) {
    set("image-version", "2,5,0x00030001");
    uint8_t rec[16];
    std::memset(rec, 0xEE, sizeof rec);
    // As the callers do: output size 0, no returned-count pointer.
    EXPECT_TRUE(KernelIoControl(IOCTL_OEM_GET_IMAGE_VERSION, nullptr, 0, rec, 0, nullptr));
    auto want = le_words({2, 5, 0x00030001});
    EXPECT_TRUE(std::equal(want.begin(), want.end(), rec));
    for (int i = 12; i < 16; ++i) EXPECT_EQ(rec[i], 0xEE);

    DWORD returned = 0;
    EXPECT_TRUE(KernelIoControl(IOCTL_OEM_GET_IMAGE_VERSION, nullptr, 0, rec, 12, &returned));
    EXPECT_EQ(returned, 12u);
    EXPECT_FALSE(KernelIoControl(IOCTL_OEM_GET_IMAGE_VERSION, nullptr, 0, nullptr, 12, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---------------------------------------------------------------------------
// IOCTL_OEM_CLEAR_REGISTRY
// ---------------------------------------------------------------------------

TEST_F(Kernel, ClearRegistryRemovesTheCopyInFlashUnlessMadeToFail) {
    struct Case {
        const char* state;
        bool copy_before;
        BOOL result;
        bool copy_after;
    } cases[] = {
        {"ok", true, TRUE, false},
        {"ok", false, TRUE, false},
        {"fail", true, FALSE, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.copy_before ? " with copy" : " without copy"));
        set("clear-registry", c.state);
        fs::remove(mod().registry_flash_file());
        if (c.copy_before) std::ofstream(mod().registry_flash_file()) << "REGEDIT4\n";
        std::ofstream(mod().registry_file()) << "REGEDIT4\n";
        EXPECT_EQ(KernelIoControl(IOCTL_OEM_CLEAR_REGISTRY, nullptr, 0, nullptr, 0, nullptr),
                  c.result);
        EXPECT_EQ(fs::exists(mod().registry_flash_file()), c.copy_after);
        EXPECT_TRUE(fs::exists(mod().registry_file()));  // the live registry stays
    }
}

// ---------------------------------------------------------------------------
// IOCTL_HAL_REBOOT and SetCleanRebootFlag
// ---------------------------------------------------------------------------

TEST_F(Kernel, RestartIsRecordedWarmAndEndsTheProcess) {
    try {
        KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
        ADD_FAILURE() << "the restart came back";
    } catch (const sim::os::ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(last_process_line(), "restart warm");
}

TEST_F(Kernel, RestartAfterCleanRebootFlagIsCold) {
    SetCleanRebootFlag();
    EXPECT_THROW(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr),
                 sim::os::ProcessEnded);
    EXPECT_EQ(last_process_line(), "restart cold");
    // The flag belongs to the process: a new one restarts warm again.
    sim::detach_module();
    sim::attach_module(dir);
    EXPECT_THROW(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr),
                 sim::os::ProcessEnded);
    EXPECT_EQ(last_process_line(), "restart warm");
}

// ---------------------------------------------------------------------------
// Everything else
// ---------------------------------------------------------------------------

TEST_F(Kernel, UnknownCodesAndInjectedFailuresAreRefused) {
    uint8_t buf[64] = {};
    DWORD returned = 0;
    for (DWORD code : {DWORD{0}, DWORD{CTL_CODE(FILE_DEVICE_HAL, 0x900, METHOD_BUFFERED, 0)},
                       DWORD{IOCTL_HAL_REBOOT + 4}}) {
        SetLastError(0);
        EXPECT_FALSE(KernelIoControl(code, buf, sizeof buf, buf, sizeof buf, &returned)) << code;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << code;
    }
    EXPECT_EQ(returned, 0u);

    sim::os::fault_inject("KernelIoControl", ERROR_GEN_FAILURE, 1, "IOCTL_OEM_GET_CONFIG");
    ConfigRequest req = {12, buf, 4};
    EXPECT_FALSE(KernelIoControl(IOCTL_OEM_GET_CONFIG, &req, sizeof req, buf, 4, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(KernelIoControl(IOCTL_OEM_GET_CONFIG, &req, sizeof req, buf, 4, &returned));
    EXPECT_EQ(returned, 4u);
}

}  // namespace
