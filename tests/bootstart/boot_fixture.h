// Shared by bootstart's tests: a fresh module per case, files of its file
// system set up and read from the host side, and the process list without
// its time stamps.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/faults.h"
#include "core/wstr.h"
#include "flash/flash.h"
#include "os/devnotify.h"
#include "os/registry.h"
#include "support/module_fixture.h"

namespace boot_test {

class BootTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        FlashResetForTest();
    }
    void TearDown() override {
        sim::os::faults_reset();
        FlashResetForTest();
        ModuleTest::TearDown();
    }

    void set(const std::string& key, const std::string& value) {
        mod().update_profile([&](sim::Profile& p) { p.set(key, value); });
    }
    // A module path ("Card/AutoRun/a.exe", '/' between names) on the host.
    std::filesystem::path host(const std::string& rel) const { return dir / "fs" / rel; }
    void put(const std::string& rel, const std::string& data) {
        std::filesystem::create_directories(host(rel).parent_path());
        std::ofstream(host(rel), std::ios::binary) << data;
    }
    void mkdir(const std::string& rel) { std::filesystem::create_directories(host(rel)); }
    // A file's contents, or "<missing>".
    std::string file(const std::string& rel) const {
        std::ifstream f(host(rel), std::ios::binary);
        if (!f) return "<missing>";
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // log/processes.log without the time stamps.
    std::string started() const {
        std::string out, all = log("processes.log");
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end - at);
            out += line.substr(line.find(' ') + 1) + "\n";
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }
    std::string debug() const { return log("debug.log"); }
};

inline constexpr const char* kFlashDiskReg =
    "REGEDIT4\n\n"
    "[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\MSFlash]\n"
    "\"Folder\"=\"\\\\Flash Disk\"\n";

// A module with a flash disk whose storage profile names "\Flash Disk", a
// program in the flash disk's AutoRun and one in the AutoRun of "\Card".
class FlashDiskTest : public BootTest {
protected:
    void SetUp() override {
        BootTest::SetUp();
        prepare_flash_disk();
    }
    void TearDown() override {
        sim::os::set_end_idle_waits(false);
        BootTest::TearDown();
    }
    // Again, on a module made afresh by recreate().
    void prepare_flash_disk() {
        set("flash-disk", "yes");
        sim::os::registry_import(kFlashDiskReg);
        put("Flash Disk/AutoRun/disk.exe", "D");
        put("Card/AutoRun/card.exe", "C");
    }
};

}  // namespace boot_test
