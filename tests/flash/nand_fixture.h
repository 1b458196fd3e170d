// Shared by the flash library's tests on a NAND module: a fresh PXA3xx module
// per case with the library's globals cleared, the NAND controller's
// [[device]] table (faults by physical controller offset) to configure before
// the first bus access, the flash contents as the controller addresses them
// (data and spare bytes, program counts) to set up and inspect without the
// code under test, the RelocationTable page, and the shared BlockMap as
// another process sees it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/module.h"
#include "core/profile.h"
#include "devices/nand_chip.h"
#include "flash/flash.h"
#include "flash/nand.h"
#include "support/module_fixture.h"

namespace nand_test {

using Bytes = std::vector<uint8_t>;
using Pair = std::pair<uint16_t, uint16_t>;

// Distinct bytes, so that data landing at the wrong offset shows: the higher
// bytes of the offset take part, so that the pattern does not repeat every
// 256 bytes and data moved by a page or a block differs too.
inline Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8) * 13 + (i >> 16) * 29 + seed * 31 + 1);
    return b;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from),
                 b.begin() + static_cast<ptrdiff_t>(from + n));
}

class NandTest : public tessaro_test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        use_device(0xF1EC);
    }
    void TearDown() override {
        FlashResetForTest();
        ModuleTest::TearDown();
    }

    // A new PXA320 module with this NAND part, as production leaves it (the
    // table page holds its magic and no pairs).
    void use_device(uint32_t id, const char* cpu = "pxa320") {
        FlashResetForTest();
        recreate(sim::ModuleSpec{sim::parse_cpu(cpu), "nand", id});
    }

    // Changes the pxa3xx-dfc's [[device]] table; the hardware is built from
    // the profile at the first bus access, so call this before FlashInit.
    void configure(const std::function<void(toml::table&)>& change) {
        mod().update_profile([&](sim::Profile& p) {
            toml::array* devices = p.table()["device"].as_array();
            ASSERT_NE(devices, nullptr);
            for (toml::node& n : *devices) {
                toml::table* t = n.as_table();
                if (t && (*t)["model"].value<std::string>() == "pxa3xx-dfc") change(*t);
            }
        });
    }
    // A fault of a block, named by its physical controller offset.
    void add_fault(const std::string& kind, uint32_t offset) {
        configure([&](toml::table& t) {
            if (!t.contains("fault")) t.insert("fault", toml::array{});
            toml::table f;
            f.insert("kind", kind);
            f.insert("block", static_cast<int64_t>(offset));
            t["fault"].as_array()->push_back(std::move(f));
        });
    }

    sim::devices::NandConfig config() const {
        auto c = sim::devices::nand_config_of(sim::module().profile());
        EXPECT_NE(c, nullptr);
        return *c;
    }
    uint32_t block_bytes() const { return config().block_size(); }

    // The data bytes [offset, offset + n) as the controller addresses them.
    Bytes peek(uint32_t offset, uint32_t n) const { return cells(offset, n, false, nullptr); }
    // The first n spare bytes of the page that holds the offset.
    Bytes peek_spare(uint32_t offset, uint32_t n) const { return cells(offset, n, true, nullptr); }
    // A bench programmer's write of data or spare bytes (bytes as given).
    void poke(uint32_t offset, const Bytes& b) { cells(offset, uint32_t(b.size()), false, &b); }
    void poke_spare(uint32_t offset, const Bytes& b) {
        cells(offset, uint32_t(b.size()), true, &b);
    }
    bool blank(uint32_t offset, uint32_t n) const { return peek(offset, n) == Bytes(n, 0xFF); }
    // Programs of the data area of the page that holds the offset since its
    // block's erase (the first die of the page).
    uint32_t programs(uint32_t offset) const {
        sim::devices::NandConfig c = config();
        sim::devices::NandArray a(dir, c);
        sim::devices::NandControllerPage p = c.controller_page(offset);
        return a.programs(p.die, p.die_page, false);
    }

    // The RelocationTable page: where it lies and its pairs.
    uint32_t table_offset() const { return sim::devices::nand_relocation_table(config()).offset; }
    uint32_t table_bytes() const {
        return uint32_t(sim::devices::nand_relocation_table(config()).bytes.size());
    }
    Bytes table_page() const { return peek(table_offset(), table_bytes()); }
    // Writes the page: the magic, 16 bits of 0x1234, the pairs, the end
    // marker (unless `end` is false) and 0xFF for the rest.
    void write_table(const std::vector<Pair>& pairs, bool end = true) {
        Bytes page(table_bytes(), 0xFF);
        page[0] = 0x4E;
        page[1] = 0x52;
        page[2] = 0x34;
        page[3] = 0x12;
        for (size_t k = 0; k < pairs.size(); ++k) put_pair(page, k, pairs[k]);
        if (!end) {
            ASSERT_EQ(4 + 4 * pairs.size(), page.size());
        }
        poke(table_offset(), page);
    }
    // The pairs before the end marker, or before the end of the page.
    std::vector<Pair> table_pairs() const {
        Bytes page = table_page();
        std::vector<Pair> out;
        for (size_t at = 4; at + 4 <= page.size(); at += 4) {
            uint16_t from = uint16_t(page[at] | page[at + 1] << 8);
            uint16_t to = uint16_t(page[at + 2] | page[at + 3] << 8);
            if (from == 0xFFFF) break;
            out.push_back({from, to});
        }
        return out;
    }

    // The BlockMap as another process of the module sees it: the shared
    // memory by its name, or none while no process holds it.
    struct MapView {
        uint32_t tag = 0;
        std::vector<uint16_t> entries;  // all 8192
    };
    MapView shared_map() const {
        MapView v;
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, NAND_MAP_BYTES,
                                      NAND_MAP_NAME);
        EXPECT_NE(h, nullptr);
        if (!h) return v;
        const uint8_t* p =
            static_cast<const uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        EXPECT_NE(p, nullptr);
        if (p) {
            v.tag = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
            for (uint32_t i = 0; i < NAND_MAP_ENTRIES; ++i)
                v.entries.push_back(uint16_t(p[4 + 2 * i] | p[5 + 2 * i] << 8));
            UnmapViewOfFile(p);
        }
        CloseHandle(h);
        return v;
    }

    void init() { ASSERT_EQ(FlashInit(), FLASH_KIND_NAND); }

    // Power goes off and on: the shared memory is gone, the flash stays; the
    // test process starts again as a new flash user.
    void power_cycle() {
        FlashResetForTest();
        sim::detach_module();
        sim::Module(dir).power_on();
        sim::attach_module(dir);
    }

    // FlashRead into a buffer of exactly n bytes (a read past it is a fault
    // the sanitizer reports), or nothing when the read fails.
    static bool read(uint32_t offset, uint32_t n, Bytes& out) {
        out.assign(n, 0xA5);
        return FlashRead(out.data(), offset, n) != 0;
    }
    static Bytes read(uint32_t offset, uint32_t n) {
        Bytes b;
        EXPECT_TRUE(read(offset, n, b)) << "FlashRead at 0x" << std::hex << offset;
        return b;
    }
    static bool write(uint32_t offset, const Bytes& b) {
        Bytes copy(b);  // exactly its bytes: nothing may be read past them
        return FlashWrite(copy.data(), offset, uint32_t(copy.size())) != 0;
    }

private:
    static void put_pair(Bytes& page, size_t k, Pair p) {
        page[4 + 4 * k] = uint8_t(p.first);
        page[5 + 4 * k] = uint8_t(p.first >> 8);
        page[6 + 4 * k] = uint8_t(p.second);
        page[7 + 4 * k] = uint8_t(p.second >> 8);
    }

    // Reads (or writes, when `in` is set) controller bytes page by page: on
    // a pair the controller's byte 2i is the low-lane die's byte i, 2i+1 the
    // high-lane die's, apart from block 0, which holds them in 8-bit form.
    Bytes cells(uint32_t offset, uint32_t n, bool spare, const Bytes* in) const {
        sim::devices::NandConfig c = config();
        sim::devices::NandArray a(dir, c);
        Bytes out(n);
        uint32_t done = 0;
        while (done < n) {
            sim::devices::NandControllerPage p = c.controller_page(offset + done);
            uint32_t at = spare ? p.data_bytes : offset + done - p.offset;
            uint32_t room = spare ? p.spare_bytes : p.data_bytes - (offset + done - p.offset);
            uint32_t k = std::min(room, n - done);
            for (uint32_t i = 0; i < k; ++i) {
                uint32_t pos = at + i;  // in the controller page (data then spare)
                uint32_t die = p.die + pos % p.width;
                uint32_t col =
                    spare ? c.part.page_bytes + (pos - p.data_bytes) / p.width : pos / p.width;
                if (in) {
                    a.write(die, p.die_page, col, &(*in)[done + i], 1);
                } else {
                    a.read(die, p.die_page, col, &out[done + i], 1);
                }
            }
            done += k;
            if (spare) break;
        }
        return out;
    }
};

}  // namespace nand_test
