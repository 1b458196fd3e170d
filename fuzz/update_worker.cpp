// Flashwright's update worker as a whole, unattended, over a fake flash that
// logs every erase and program: one BIN file from the fuzzer, the worker run
// on a NOR and on a NAND flash, and its flash operations checked against
// what the image asks for. A file that is not a whole good image is refused
// before the flash is touched; a good one erases its span and programs every
// record at its address in 16 KB chunks, in file order (on NAND the first
// 256 KB collected and programmed last, up to 0x3F800); a refused operation
// stops the update with nothing after it.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_flash.h"
#include "flashwright/flashwright.h"
#include "fuzz_module.h"
#include "ui/ui.h"

namespace {

constexpr uint32_t kFlashSize = 0x2000000;    // a 32 MB part
constexpr uint32_t kOsImageOffset = 0x80000;  // the kernel of a new module does not say

uint32_t word_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Record {
    uint32_t address;
    const uint8_t* data;
    uint32_t length;
};

// The image as the bytes hold it; false for a file the worker must refuse.
bool read_image(const uint8_t* data, size_t size, uint32_t& start, uint32_t& length,
                std::vector<Record>& records) {
    if (size < 15 || std::memcmp(data, "B000FF\n", 7) != 0) return false;
    start = word_at(data + 7);
    length = word_at(data + 11);
    size_t pos = 15;
    for (;;) {
        if (size - pos < 12) return false;
        uint32_t address = word_at(data + pos), n = word_at(data + pos + 4),
                 checksum = word_at(data + pos + 8);
        pos += 12;
        if (address == 0 && checksum == 0) return true;
        if (n > size - pos) return false;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum += data[pos + i];
        if (sum != checksum) return false;
        records.push_back({address, data + pos, n});
        pos += n;
    }
}

uint32_t placed_start(uint32_t start) {
    if ((start >= 0xBCA00000u && start <= 0xBFFFFFFEu) ||
        (start >= 0x9CA00000u && start <= 0x9FFFFFFFu))
        return 0;
    if ((start >= 0x80000000u && start <= 0x9C9FFFFFu) ||
        (start >= 0xA0000000u && start <= 0xBC9FFFFFu))
        return kOsImageOffset;
    return start;
}

struct Expected {
    std::vector<fuzz::FlashOp> writes;  // the programs outside the NAND boot area, in order
    std::vector<uint8_t> boot;          // NAND: what the boot area receives
    bool boot_used = false;
};

Expected expected_writes(DWORD kind, uint32_t delta, const std::vector<Record>& records) {
    Expected e;
    e.boot.assign(BOOT_AREA_SIZE, 0xFF);
    for (const Record& r : records) {
        uint32_t offset = r.address + delta;
        for (uint32_t done = 0; done < r.length;) {
            uint32_t n = std::min<uint32_t>(CHUNK_SIZE, r.length - done);
            const uint8_t* p = r.data + done;
            uint32_t at = offset + done;
            uint32_t direct = 0;
            if (kind == FLASH_KIND_NAND && at < BOOT_AREA_SIZE) {
                uint32_t below = std::min<uint32_t>(BOOT_AREA_SIZE - at, n);
                std::memcpy(e.boot.data() + at, p, below);
                e.boot_used = true;
                direct = below;
            }
            if (direct < n)
                e.writes.push_back({fuzz::FlashOp::write, at + direct, n - direct, false,
                                    std::vector<uint8_t>(p + direct, p + n)});
            done += n;
        }
    }
    return e;
}

void run_worker(DWORD kind, const uint8_t* data, size_t size) {
    fuzz::FakeFlash& flash = fuzz::fake_flash_install(kind, kFlashSize, false);
    sim::ui::configure(sim::ui::FrontEnd::None);
    QuietMode = 1;
    AbortRequested = 0;
    std::memcpy(ImagePath, u"\\image.bin", sizeof(u"\\image.bin"));
    DWORD result = UpdateWorker(nullptr);
    std::string transcript = sim::ui::captured_transcript();

    uint32_t start = 0, length = 0;
    std::vector<Record> records;
    if (!read_image(data, size, start, length, records)) {
        FUZZ_CHECK_MSG(flash.ops.empty(), "a refused file touched the flash");
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK_MSG(transcript.find("box ") != std::string::npos, "refused without a box");
        return;
    }
    uint32_t image_start = placed_start(start);
    uint32_t delta = image_start - start;
    // An image that cannot fit is refused before the erase: a record outside
    // the declared span or past the flash, or a span whose blocks pass the
    // flash's end.
    bool fits = true;
    uint64_t span_end = uint64_t(image_start) + length;
    uint64_t block = flash.block ? flash.block : 1;
    uint64_t extent_end = (span_end + block - 1) / block * block;
    if (extent_end > kFlashSize) fits = false;
    // A span that starts at the flash's end, even an empty one, starts in no
    // block: the erase has no block size to round it to.
    if (image_start >= kFlashSize) fits = false;
    for (const Record& r : records) {
        if (r.length == 0) continue;
        uint64_t at = uint32_t(r.address + delta);
        if (at < image_start || at + r.length > span_end || at + r.length > kFlashSize)
            fits = false;
    }
    if (!fits) {
        FUZZ_CHECK_MSG(flash.ops.empty(), "an image that cannot fit touched the flash");
        FUZZ_CHECK(result == 0);
        return;
    }
    FUZZ_CHECK_MSG(!flash.ops.empty(), "a good image erased nothing");
    const fuzz::FlashOp& erase = flash.ops[0];
    FUZZ_CHECK(erase.kind == fuzz::FlashOp::erase);
    FUZZ_CHECK_MSG(erase.offset == image_start && erase.length == length,
                   "erased " + std::to_string(erase.offset) + "+" + std::to_string(erase.length));
    if (erase.refused) {
        FUZZ_CHECK(flash.ops.size() == 1 && result == 0);
        return;
    }
    Expected want = expected_writes(kind, delta, records);
    size_t k = 1;
    for (const fuzz::FlashOp& w : want.writes) {
        FUZZ_CHECK_MSG(k < flash.ops.size(), "a record's chunk was not programmed");
        const fuzz::FlashOp& got = flash.ops[k++];
        FUZZ_CHECK(got.kind == fuzz::FlashOp::write);
        FUZZ_CHECK_MSG(got.offset == w.offset && got.length == w.length && got.bytes == w.bytes,
                       "programmed " + std::to_string(got.offset) + "+" +
                           std::to_string(got.length) + " in place of " + std::to_string(w.offset) +
                           "+" + std::to_string(w.length));
        if (got.refused) {
            FUZZ_CHECK_MSG(k == flash.ops.size(), "the update went on after a refused program");
            FUZZ_CHECK(result == 0);
            return;
        }
    }
    // NAND: the boot area last, in block portions, up to 0x3F800.
    if (want.boot_used) {
        uint32_t at = 0;
        while (k < flash.ops.size()) {
            const fuzz::FlashOp& got = flash.ops[k++];
            FUZZ_CHECK(got.kind == fuzz::FlashOp::write && !got.refused);
            FUZZ_CHECK(got.offset == at && got.length <= flash.block);
            FUZZ_CHECK(std::memcmp(got.bytes.data(), want.boot.data() + at, got.length) == 0);
            at += got.length;
        }
        FUZZ_CHECK_MSG(at == BOOT_AREA_PROGRAMMED,
                       "boot area programmed up to " + std::to_string(at));
    }
    FUZZ_CHECK_MSG(k == flash.ops.size(), "more flash operations than the image asks for");
    FUZZ_CHECK_MSG(result == 1, "a good image did not end in success: " + transcript);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    {
        std::ofstream out(mod.fs_root() / "image.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    run_worker(FLASH_KIND_NOR, data, size);
    run_worker(FLASH_KIND_NAND, data, size);
    return 0;
}
