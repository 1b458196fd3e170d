// Host side of the bare-metal NOR checks: flash image files for QEMU's virt
// machine, the same workload on a simulated module, and image comparison.
//
//   nor_image blank FILE               64 MB of erased flash (0xFF)
//   nor_image check FILE LENGTH        the image holds what the workload wrote
//                                      at its base, and is erased elsewhere
//   nor_image sim OUT LENGTH           the workload on a simulated PXA270
//                                      module with a 2 x 32 MB pair (device
//                                      0x0019); its flash image copied to OUT;
//                                      prints the wall seconds it took
//   nor_image compare A B              byte-identical images
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/module.h"
#include "devices/hardware.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "nor_workload.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kImageSize = 0x4000000;
constexpr uint32_t kPxa270 = 0x69054117;

// Images are read and compared a block at a time: a byte at a time, two
// 64 MB files take seconds under the sanitizers.
constexpr size_t kBlock = 0x100000;

std::ifstream open_image(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return in;
}

uint64_t size_of(const fs::path& file) {
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    if (ec) throw std::runtime_error("cannot read " + file.string() + ": " + ec.message());
    return size;
}

// Reads the next block (shorter at the end of the file) into `block`.
size_t read_block(std::ifstream& in, std::vector<uint8_t>& block) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return static_cast<size_t>(in.gcount());
}

uint32_t parse_length(const char* text) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != 0 || v == 0 || v % 0x40000 != 0 ||
        v > kImageSize - NOR_WORKLOAD_BASE)
        throw std::runtime_error(std::string("bad length: ") + text +
                                 " (whole 256 KB blocks that fit above the base)");
    return static_cast<uint32_t>(v);
}

int blank(const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(0x100000, '\xFF');
    for (uint32_t i = 0; i < kImageSize / block.size(); ++i) out.write(block.data(), block.size());
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return 0;
}

int check(const fs::path& file, uint32_t length) {
    uint64_t size = size_of(file);
    if (size != kImageSize) {
        std::cerr << file << ": " << size << " bytes, not " << kImageSize << "\n";
        return 1;
    }
    std::ifstream in = open_image(file);
    std::vector<uint8_t> block(kBlock), want(kBlock);
    unsigned bad = 0;
    for (uint32_t at = 0; at < kImageSize; at += kBlock) {
        if (read_block(in, block) != kBlock)
            throw std::runtime_error("cannot read " + file.string());
        std::memset(want.data(), 0xFF, kBlock);
        uint32_t first = std::max(at, NOR_WORKLOAD_BASE);
        uint32_t end = std::min(at + static_cast<uint32_t>(kBlock), NOR_WORKLOAD_BASE + length);
        for (uint32_t o = first; o < end; ++o)
            want[o - at] = NorWorkloadExpected(NOR_WORKLOAD_BASE, length, o);
        if (std::memcmp(block.data(), want.data(), kBlock) == 0) continue;
        for (uint32_t i = 0; i < kBlock; ++i) {
            if (block[i] != want[i] && bad++ < 10)
                std::fprintf(stderr, "offset 0x%08X: 0x%02X, expected 0x%02X\n", at + i, block[i],
                             want[i]);
        }
    }
    std::printf("%u passed, %u failed\n", kImageSize - bad, bad);
    return bad == 0 ? 0 : 1;
}

int sim_run(const fs::path& out, uint32_t length) {
    fs::path dir = fs::temp_directory_path() / ("tessaro-nor-image-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    sim::devices::create_module(dir, sim::ModuleSpec{kPxa270, "nor", 0x0019}, true);
    sim::attach_module(dir);
    auto t0 = std::chrono::steady_clock::now();
    int ok = FlashInit() == FLASH_KIND_NOR && FlashSize == kImageSize &&
             NorWorkloadRun(NOR_WORKLOAD_BASE, length);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sim::detach_module();
    std::error_code ec;
    fs::copy_file(dir / sim::devices::kNorImageFile, out, fs::copy_options::overwrite_existing, ec);
    fs::remove_all(dir);
    if (ec) throw std::runtime_error("cannot copy the module's flash image: " + ec.message());
    std::printf("simulator: %u bytes erased and programmed in %.3f s wall: %s\n", length, seconds,
                ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

int compare(const fs::path& a, const fs::path& b) {
    uint64_t x_size = size_of(a), y_size = size_of(b);
    if (x_size != y_size) {
        std::printf("0 passed, 1 failed (%llu vs %llu bytes)\n",
                    static_cast<unsigned long long>(x_size),
                    static_cast<unsigned long long>(y_size));
        return 1;
    }
    std::ifstream x_in = open_image(a), y_in = open_image(b);
    std::vector<uint8_t> x(kBlock), y(kBlock);
    for (uint64_t at = 0; at < x_size; at += kBlock) {
        size_t n = read_block(x_in, x);
        if (n == 0 || read_block(y_in, y) != n)
            throw std::runtime_error("cannot read " + a.string() + " or " + b.string());
        if (std::memcmp(x.data(), y.data(), n) == 0) continue;
        size_t i = 0;
        while (x[i] == y[i]) ++i;
        std::printf("first difference at 0x%08llX: 0x%02X vs 0x%02X\n0 passed, 1 failed\n",
                    static_cast<unsigned long long>(at + i), x[i], y[i]);
        return 1;
    }
    std::printf("1 passed, 0 failed (%llu bytes identical)\n",
                static_cast<unsigned long long>(x_size));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "blank" && argc == 3) return blank(argv[2]);
        if (cmd == "check" && argc == 4) return check(argv[2], parse_length(argv[3]));
        if (cmd == "sim" && argc == 4) return sim_run(argv[2], parse_length(argv[3]));
        if (cmd == "compare" && argc == 4) return compare(argv[2], argv[3]);
        std::cerr << "usage: nor_image blank FILE | check FILE LENGTH | sim OUT LENGTH | "
                     "compare A B\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "nor_image: " << e.what() << "\n";
        return 2;
    }
}
