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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "devices/hardware.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "core/module.h"
#include "nor_workload.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kImageSize = 0x4000000;
constexpr uint32_t kPxa270 = 0x69054117;

std::vector<uint8_t> load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // In one read: a stream iterator takes half a minute over 64 MB in the
    // sanitizer build, the limit of a step of the QEMU runs.
    std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return data;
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
    std::vector<uint8_t> image = load(file);
    if (image.size() != kImageSize) {
        std::cerr << file << ": " << image.size() << " bytes, not " << kImageSize << "\n";
        return 1;
    }
    unsigned bad = 0;
    for (uint32_t o = 0; o < kImageSize; ++o) {
        uint8_t want = 0xFF;
        if (o >= NOR_WORKLOAD_BASE && o < NOR_WORKLOAD_BASE + length)
            want = NorWorkloadExpected(NOR_WORKLOAD_BASE, length, o);
        if (image[o] != want && bad++ < 10)
            std::fprintf(stderr, "offset 0x%08X: 0x%02X, expected 0x%02X\n", o, image[o], want);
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
    std::vector<uint8_t> x = load(a), y = load(b);
    if (x.size() != y.size()) {
        std::printf("0 passed, 1 failed (%zu vs %zu bytes)\n", x.size(), y.size());
        return 1;
    }
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) {
            std::printf("first difference at 0x%08zX: 0x%02X vs 0x%02X\n0 passed, 1 failed\n", i,
                        x[i], y[i]);
            return 1;
        }
    }
    std::printf("1 passed, 0 failed (%zu bytes identical)\n", x.size());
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
