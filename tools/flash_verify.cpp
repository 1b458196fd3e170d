// tessaro flash DIR verify IMAGE.bin: reads the flash back as Flashwright
// places that image and compares it record by record. The placement is
// Flashwright's: the same translation rows (its own routine), the OS image
// offset from configuration setting 5, and on NAND the boot area as its
// write rules lay it out; the flash is read through the flash library in
// this process, as a new flash user on the module reads it (on NAND through
// the block map and the boot-area read rules).
#include "flash_verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/module.h"
#include "flash/flash.h"
#include "flashwright.h"

namespace tessaro_tool {
namespace {

uint32_t word_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

std::string hex8(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// Where Flashwright's boot-area write on NAND leaves a byte written at
// offset w (below 0x40000), as a read finds it; false when the rules pass it
// over. Large blocks: 0 ... 0x73FF in block 0; 0x20000 ... 0x3F7FF in block 1,
// read one page lower (the reads skip the table page). Small blocks: block 0
// up to the table page, and from block 1 on the plain translation.
bool boot_read_offset(uint32_t w, uint32_t block, uint32_t& at, uint32_t& run) {
    struct Span {
        uint32_t from, to;
        int shift;  // read offset = w + shift; 0 with to == 0: passed over
        bool kept;
    };
    const Span large[] = {{0, 0x7400, 0, true},
                          {0x7400, 0x20000, 0, false},
                          {0x20000, 0x3F800, -0x800, true},
                          {0x3F800, 0x40000, 0, false}};
    const Span small[] = {{0, 0x3E00, 0, true},
                          {0x3E00, 0x8000, 0, false},
                          {0x8000, 0x3F800, 0, true},
                          {0x3F800, 0x40000, 0, false}};
    const Span* spans = block == 0x20000 ? large : small;
    for (int i = 0; i < 4; ++i) {
        const Span& s = spans[i];
        if (w >= s.from && w < s.to) {
            at = uint32_t(int64_t(w) + s.shift);
            run = s.to - w;
            return s.kept;
        }
    }
    at = w;
    run = 0;
    return false;
}

// FlashRead of [at, at + n) by whole, aligned words.
bool read_flash(uint32_t at, uint32_t n, std::vector<uint8_t>& out) {
    uint32_t first = at & ~3u;
    uint32_t len = (at + n - first + 3) & ~3u;
    std::vector<uint8_t> buf(len);
    for (uint32_t done = 0; done < len;) {
        uint32_t piece = std::min<uint32_t>(len - done, 0x10000);
        if (!FlashRead(buf.data() + done, first + done, piece)) return false;
        done += piece;
    }
    out.assign(buf.begin() + (at - first), buf.begin() + (at - first) + n);
    return true;
}

}  // namespace

int flash_verify(const std::string& dir, const std::string& image) {
    std::ifstream f(image, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + image);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
    if (file.size() < 15 || std::memcmp(file.data(), "B000FF\n", 7) != 0)
        throw std::runtime_error(image + " is not a BIN image (no B000FF header)");

    sim::attach_module(dir);
    uint32_t q = 0x80000;  // the OS image offset when setting 5 is not there
    auto s5 = sim::module().profile().config_setting(5);
    if (s5 && s5->size() >= 4) q = word_at(*s5, 0);
    const uint32_t start = word_at(file, 7);
    const uint32_t delta = ImageAddressDelta(start, ImagePlacement(start) == IMAGE_AT_OS ? q : 0);

    DWORD kind = FlashInit();
    if (kind == FLASH_KIND_NONE)
        throw std::runtime_error("the module's flash cannot be initialised");
    const uint32_t block = FlashBlockSize(0);

    int records = 0, bad = 0;
    for (size_t at = 15;;) {
        if (at + 12 > file.size()) throw std::runtime_error(image + ": unexpected end of file");
        uint32_t address = word_at(file, at), length = word_at(file, at + 4),
                 sum = word_at(file, at + 8);
        at += 12;
        if (address == 0 && sum == 0) break;
        if (length > file.size() - at) throw std::runtime_error(image + ": unexpected end of file");
        const uint8_t* data = file.data() + at;
        at += length;
        const uint32_t offset = address + delta;
        ++records;

        // The record in runs that the flash holds contiguously.
        uint32_t passed_over = 0, differs = 0;
        bool differ = false, unreadable = false;
        for (uint32_t done = 0; done < length && !differ && !unreadable;) {
            uint32_t w = offset + done, read_at = w, run = length - done;
            if (kind == FLASH_KIND_NAND && w < 0x40000) {
                uint32_t span;
                bool kept = boot_read_offset(w, block, read_at, span);
                run = std::min(run, span);
                if (!kept) {
                    passed_over += run;
                    done += run;
                    continue;
                }
            }
            std::vector<uint8_t> got;
            if (!read_flash(read_at, run, got)) {
                unreadable = true;
                differs = w;
                break;
            }
            for (uint32_t k = 0; k < run; ++k)
                if (got[k] != data[done + k]) {
                    differ = true;
                    differs = w + k;
                    break;
                }
            done += run;
        }
        std::string what =
            "record " + std::to_string(records) + " at " + hex8(offset) + ", " +
            (length == 1 ? std::string("1 byte") : std::to_string(length) + " bytes") + ": ";
        if (unreadable) {
            what += "cannot be read at " + hex8(differs);
        } else if (differ) {
            what += "differs at " + hex8(differs);
        } else {
            what += "matches";
        }
        if (passed_over)
            what += " (" + std::to_string(passed_over) +
                    " bytes in the boot area that Flashwright's writes pass over, not compared)";
        std::printf("%s\n", what.c_str());
        if (unreadable || differ) ++bad;
    }
    std::printf("%d of %d records match\n", records - bad, records);
    return bad == 0 ? 0 : 1;
}

}  // namespace tessaro_tool
