// A full update of a NOR module's flash through FlashOps: erase 32 MB and
// program a 32 MB image, on a fresh default module (PXA270 with a 28F128J3
// pair, device 0x0018) in a temporary directory.
//
// Two figures:
//   - host wall seconds (and MB/s of image programmed): what a test or a
//     user of the simulator waits;
//   - virtual device time against the physical limit, the sum of the chips'
//     typical times for the same work (every block erase, every write-buffer
//     program), as a ratio. The erase's 100 ms sleeps between status reads
//     put the erase's ratio above 1 by design; programming polls without
//     sleeping and pays the bus time of its accesses only.
//
// The flash is filled (as a programmer on the bench would) before each run,
// so that every block needs its erase.
//
// The same update as Flashwright programs an image, in 16 KB chunks, without
// and with the read-back of each chunk (BM_UpdateInChunks32MB/read_back:0
// and :1): what the check of every programmed byte costs in host time and in
// device time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "bench_module.h"
#include "core/module.h"
#include "core/vclock.h"
#include "devices/nor_pair.h"
#include "flash/flash.h"
#include "flashwright/flashwright.h"
#include "hw/cpu.h"
#include "mmio.h"

namespace {

namespace fs = std::filesystem;
using sim::devices::NorConfig;

constexpr DWORD kImageBytes = 0x2000000;  // 32 MB: the whole 0x0018 pair
constexpr DWORD kChunkBytes = 64;         // one write-buffer program per 64 bytes

std::vector<uint8_t> make_image() {
    std::vector<uint8_t> image(kImageBytes);
    std::mt19937 rng(4);
    for (size_t i = 0; i < image.size(); i += 4) {
        uint32_t v = rng();
        for (int k = 0; k < 4; ++k) image[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return image;
}

// Every cell programmed to 0: no block reads blank.
void fill_flash() {
    std::fstream io(sim::module().dir() / sim::devices::kNorImageFile,
                    std::ios::binary | std::ios::in | std::ios::out);
    std::vector<char> zeros(1 << 20, 0);
    for (DWORD at = 0; at < kImageBytes; at += zeros.size()) io.write(zeros.data(), zeros.size());
}

void BM_EraseAndProgram32MB(benchmark::State& state) {
    std::unique_ptr<NorConfig> cfg = sim::devices::nor_config_of(sim::module().profile());
    if (!cfg || FlashInit() != 1 || FlashSize < kImageBytes) {
        state.SkipWithError("not a NOR module with 32 MB of flash");
        return;
    }
    const std::vector<uint8_t> image = make_image();

    // The physical limit: typical times of the chips for this work.
    double erase_limit = 0;
    for (uint32_t b = 0; b < cfg->block_count(); ++b) erase_limit += cfg->erase_ns(b) / 1e9;
    uint32_t chunk_words = kChunkBytes / 4;  // per chip: one word of each per bus word
    double program_limit =
        double(kImageBytes / kChunkBytes) * cfg->buffer_program_ns(chunk_words) / 1e9;

    double erase_virtual = 0, program_virtual = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill_flash();
        state.ResumeTiming();

        uint64_t t0 = sim::os::vclock_now_ns();
        BOOL erased = FlashErase(0, kImageBytes);
        uint64_t t1 = sim::os::vclock_now_ns();
        BOOL written = FlashWrite(image.data(), 0, kImageBytes);
        uint64_t t2 = sim::os::vclock_now_ns();
        if (!erased || !written) {
            state.SkipWithError("FlashErase or FlashWrite failed");
            return;
        }
        erase_virtual = (t1 - t0) / 1e9;
        program_virtual = (t2 - t1) / 1e9;

        state.PauseTiming();
        uint32_t last = 0;
        if (FlashRead(&last, kImageBytes - 4, 4) != 1 ||
            std::memcmp(&last, image.data() + kImageBytes - 4, 4) != 0)
            state.SkipWithError("the image did not arrive");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    state.counters["erase_virtual_s"] = erase_virtual;
    state.counters["erase_limit_s"] = erase_limit;
    state.counters["erase_ratio"] = erase_virtual / erase_limit;
    state.counters["program_virtual_s"] = program_virtual;
    state.counters["program_limit_s"] = program_limit;
    state.counters["program_ratio"] = program_virtual / program_limit;
    state.counters["virtual_s"] = erase_virtual + program_virtual;
    state.counters["limit_s"] = erase_limit + program_limit;
    state.counters["ratio"] = (erase_virtual + program_virtual) / (erase_limit + program_limit);
}
BENCHMARK(BM_EraseAndProgram32MB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_UpdateInChunks32MB(benchmark::State& state) {
    const bool read_back = state.range(0) != 0;
    if (FlashInit() != 1 || FlashSize < kImageBytes) {
        state.SkipWithError("not a NOR module with 32 MB of flash");
        return;
    }
    const std::vector<uint8_t> image = make_image();
    double erase_virtual = 0, program_virtual = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill_flash();
        state.ResumeTiming();

        uint64_t t0 = sim::os::vclock_now_ns();
        BOOL ok = FlashErase(0, kImageBytes);
        uint64_t t1 = sim::os::vclock_now_ns();
        for (DWORD at = 0; ok && at < kImageBytes; at += CHUNK_SIZE) {
            if (read_back) {
                WriteFault fault;
                ok = PlaceChunk(image.data() + at, at, CHUNK_SIZE, &fault);
            } else {
                ok = FlashWrite(image.data() + at, at, CHUNK_SIZE);
            }
        }
        uint64_t t2 = sim::os::vclock_now_ns();
        if (!ok) {
            state.SkipWithError("the update failed");
            return;
        }
        erase_virtual = (t1 - t0) / 1e9;
        program_virtual = (t2 - t1) / 1e9;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    state.counters["erase_virtual_s"] = erase_virtual;
    state.counters["program_virtual_s"] = program_virtual;
    state.counters["virtual_s"] = erase_virtual + program_virtual;
}
BENCHMARK(BM_UpdateInChunks32MB)
    ->ArgName("read_back")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tessaro_bench::run_on_default_module(argc, argv, "tessaro-bench-flash");
}
