// Shared by the flash library's tests on a NOR module: a fresh module per
// case with the library's globals cleared (they outlive a module inside one
// test process), the chip pair's [[device]] table to configure before the
// first bus access, and the flash image file to set up and inspect the
// contents without going through the backend under test.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/profile.h"
#include "core/vclock.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "flash/nor.h"
#include "support/module_fixture.h"

namespace nor_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kPxa270 = 0x69054117;

class NorTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        FlashResetForTest();
    }
    void TearDown() override {
        FlashResetForTest();
        ModuleTest::TearDown();
    }

    // A new module with another chip pair (device identifier).
    void use_device(uint32_t id) {
        FlashResetForTest();
        recreate(sim::ModuleSpec{kPxa270, "nor", id});
    }

    // Changes the nor-pair's [[device]] table. The hardware is built from the
    // profile at the first bus access, so call this before FlashInit.
    void configure(const std::function<void(toml::table&)>& change) {
        mod().update_profile([&](sim::Profile& p) {
            toml::array* devices = p.table()["device"].as_array();
            ASSERT_NE(devices, nullptr);
            for (toml::node& n : *devices) {
                toml::table* t = n.as_table();
                if (t && (*t)["model"].value<std::string>() == "nor-pair") change(*t);
            }
        });
    }
    void set_param(const char* key, int64_t value) {
        configure([&](toml::table& t) { t.insert_or_assign(key, value); });
    }
    void set_flag(const char* key, bool value) {
        configure([&](toml::table& t) { t.insert_or_assign(key, value); });
    }
    void add_fault(uint32_t block, const std::string& kind, const std::string& chip = "both") {
        configure([&](toml::table& t) {
            if (!t.contains("fault")) t.insert("fault", toml::array{});
            toml::table f;
            f.insert("block", static_cast<int64_t>(block));
            f.insert("kind", kind);
            f.insert("chip", chip);
            t["fault"].as_array()->push_back(std::move(f));
        });
    }
    // A clean module without the chip pair: the boot chip select reads 0.
    void remove_nor() {
        mod().update_profile([](sim::Profile& p) {
            toml::array* devices = p.table()["device"].as_array();
            for (size_t i = devices->size(); i-- > 0;) {
                toml::table* t = (*devices)[i].as_table();
                if (t && (*t)["model"].value<std::string>() == "nor-pair")
                    devices->erase(devices->begin() + static_cast<ptrdiff_t>(i));
            }
        });
    }

    void init() {
        ASSERT_EQ(FlashInit(), 1);
        ASSERT_NE(FlashSize, 0u);
    }

    // The flash image as the chips hold it (bus word at o = bytes o..o+3).
    std::string image_file() const { return (dir / sim::devices::kNorImageFile).string(); }
    // The image is laid out with the module, the size of its chips.
    void prepare_image() {
        std::unique_ptr<sim::devices::NorConfig> nor = sim::devices::nor_config_of(mod().profile());
        ASSERT_NE(nor, nullptr) << "no nor-pair";
        ASSERT_EQ(sim::devices::nor_check_image(dir, *nor), "");
    }
    // The chips' files laid out again, as a new module has them, after a
    // change of their size in the device table.
    void lay_out_again() {
        std::unique_ptr<sim::devices::NorConfig> nor = sim::devices::nor_config_of(mod().profile());
        ASSERT_NE(nor, nullptr) << "no nor-pair";
        ASSERT_EQ(sim::devices::nor_lay_out_image(dir, *nor), "");
    }
    Bytes peek(uint32_t offset, uint32_t length) const {
        Bytes out(length);
        std::ifstream in(image_file(), std::ios::binary);
        in.seekg(offset);
        in.read(reinterpret_cast<char*>(out.data()), length);
        EXPECT_TRUE(in.good()) << "image shorter than " << offset + length;
        return out;
    }
    // Sets bytes of the image as a programmer on the bench would.
    void poke(uint32_t offset, const Bytes& bytes) {
        prepare_image();
        std::fstream io(image_file(), std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(offset);
        io.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(io.good());
    }
    void poke_word(uint32_t offset, uint32_t word) {
        poke(offset, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
    }
    uint32_t image_word(uint32_t offset) const {
        Bytes b = peek(offset, 4);
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    bool image_blank(uint32_t offset, uint32_t length) const {
        Bytes b = peek(offset, length);
        for (uint8_t x : b)
            if (x != 0xFF) return false;
        return true;
    }

    static uint64_t now_ns() { return sim::os::vclock_now_ns(); }
};

// Distinct bytes, so that a byte landing at the wrong offset shows.
inline Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return b;
}

inline constexpr uint64_t kMs = 1000000;

}  // namespace nor_test
