// 32 MB programmed and read back through the NAND controller backend, on a
// fresh PXA320 module with a 0xD3EC device (2048-byte pages, 128 KB blocks)
// and on one with a 0x75EC pair (1024-byte controller pages, 32 KB blocks),
// each in a temporary directory. Programming is done as the flash library
// does it: per block an erase, then the block's pages with ECC and spare
// transfer on; the reads have both off.
//
// Figures per phase (program = erase + program; read):
//   - host wall seconds and MB/s: what a test or a user of the simulator
//     waits;
//   - virtual device time against the datasheet bound, as a ratio: the
//     bound is the sum of the devices' typical tBERS and tPROG (program) or
//     tR (read) and of the command, address and data cycles at the timings
//     the backend programmed (NDTR0CS0);
//   - the same with the processor's own bus time for the NDDB words added
//     to the bound (the module's bus access time per word): a page command
//     moves the page between the device and the controller's buffer, and
//     the processor drains or fills that buffer before or after, so the two
//     do not overlap. What remains is the status polls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/profile.h"
#include "core/vclock.h"
#include "devices/bus.h"
#include "devices/hardware.h"
#include "devices/nand_chip.h"
#include "flash/flash.h"
#include "flash/nandctl.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kBytes = 0x2000000;  // 32 MB
constexpr uint32_t kController = 0x43100000;

// A module with this NAND device in a temporary folder, attached to the
// process while the object lives.
class ScopedModule {
public:
    explicit ScopedModule(uint32_t id) {
        dir_ = fs::temp_directory_path() /
               ("tessaro-bench-nand-" + std::to_string(::getpid()) + "-" + std::to_string(id));
        sim::ModuleSpec spec;
        spec.main_id = sim::parse_cpu("pxa320");
        spec.flash_kind = "nand";
        spec.flash_id = id;
        sim::devices::create_module(dir_, spec, true);
        sim::attach_module(dir_);
    }
    ~ScopedModule() {
        sim::detach_module();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ScopedModule(const ScopedModule&) = delete;
    ScopedModule& operator=(const ScopedModule&) = delete;

private:
    fs::path dir_;
};

std::vector<DWORD> make_data() {
    std::vector<DWORD> data(kBytes / 4);
    std::mt19937 rng(13);
    for (DWORD& w : data) w = rng();
    return data;
}

// The datasheet bound of each phase, and the processor's NDDB accesses,
// in seconds.
struct Bound {
    double program = 0;
    double read = 0;
    double program_bus = 0;
    double read_bus = 0;
};

// `page` and `spare`: the bytes the processor moves per controller page
// (the spare bytes with ECC and spare on).
Bound datasheet_bound(const sim::devices::NandConfig& cfg, DWORD blocks, DWORD pages, DWORD page,
                      DWORD spare) {
    const sim::devices::NandPart& p = cfg.part;
    const uint32_t t0 = sim::devices::bus_read32(kController + 0x04);  // NDTR0CS0
    auto field = [](uint32_t reg, int shift) { return (reg >> shift & 7) + 1; };
    const double cycle_ns = 1000.0 / cfg.clock_mhz;
    const double write_ns = (field(t0, 8) + field(t0, 11)) * cycle_ns;  // tWP + tWH
    const double read_ns = (field(t0, 0) + field(t0, 3)) * cycle_ns;    // tRP + tRH
    const uint32_t page_address = p.column_cycles + p.row_cycles;
    const uint32_t read_commands = p.page_bytes > 512 ? 2 : 1;  // 0x00 (and 0x30)
    // Each cycle moves one byte of every lane: data cycles are a device's
    // bytes. A program sends the whole spare area too (ECC and spare on).
    double erase = blocks * ((2 + p.row_cycles) * write_ns + cfg.erase_ns());
    double program =
        pages * ((2 + page_address + p.page_bytes + p.spare_bytes) * write_ns + cfg.program_ns());
    double read = pages * ((read_commands + page_address) * write_ns + cfg.read_ns() +
                           p.page_bytes * read_ns);
    // The words the processor moves through NDDB: page and spare (program),
    // page alone (read), each a bus access.
    const double word_ns = double(sim::devices::kBusAccessNs);
    const double program_words = pages * (page + spare) / 4.0;
    const double read_words = pages * page / 4.0;
    return Bound{(erase + program) / 1e9, read / 1e9, program_words * word_ns / 1e9,
                 read_words * word_ns / 1e9};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NandProgramAndRead32MB(benchmark::State& state, uint32_t id) {
    ScopedModule module(id);
    NandControllerResetForTest();
    std::unique_ptr<sim::devices::NandConfig> cfg =
        sim::devices::nand_config_of(sim::module().profile());
    if (!cfg || NandInit(1) != 0) {
        state.SkipWithError("the NAND device does not initialise");
        return;
    }
    const DWORD block = NandBlockSize();
    const DWORD start = block;  // past block 0 and its relocation table
    if (start + kBytes > block * NandBlockCount()) {
        state.SkipWithError("the device is smaller than 32 MB");
        return;
    }
    const std::vector<DWORD> data = make_data();
    std::vector<DWORD> back(data.size());
    NandSetEcc(1);
    NandSetSpare(1);
    const DWORD spare = NandSpareSize();
    NandSetEcc(0);
    NandSetSpare(0);
    const Bound bound =
        datasheet_bound(*cfg, kBytes / block, kBytes / NandPageSize(), NandPageSize(), spare);

    double program_host = 0, read_host = 0, program_virtual = 0, read_virtual = 0;
    for (auto _ : state) {
        auto h0 = std::chrono::steady_clock::now();
        uint64_t v0 = sim::os::vclock_now_ns();
        for (DWORD at = 0; at < kBytes; at += block) {
            NandResult r = NandEraseBlock(start + at);
            NandSetEcc(1);
            NandSetSpare(1);
            r |= NandProgram(&data[at / 4], start + at, block);
            NandSetEcc(0);
            NandSetSpare(0);
            if (r != 0) {
                state.SkipWithError("an erase or program failed");
                return;
            }
        }
        program_virtual = (sim::os::vclock_now_ns() - v0) / 1e9;
        program_host = seconds_since(h0);

        h0 = std::chrono::steady_clock::now();
        v0 = sim::os::vclock_now_ns();
        for (DWORD at = 0; at < kBytes; at += block) {
            if (NandRead(&back[at / 4], start + at, block) != 0) {
                state.SkipWithError("a read failed");
                return;
            }
        }
        read_virtual = (sim::os::vclock_now_ns() - v0) / 1e9;
        read_host = seconds_since(h0);
        if (back != data) state.SkipWithError("the data did not come back");
    }
    const double mb = kBytes / 1048576.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kBytes);
    state.counters["program_host_s"] = program_host;
    state.counters["program_MBps"] = mb / program_host;
    state.counters["program_virtual_s"] = program_virtual;
    state.counters["program_bound_s"] = bound.program;
    state.counters["program_ratio"] = program_virtual / bound.program;
    state.counters["program_ratio_with_bus"] =
        program_virtual / (bound.program + bound.program_bus);
    state.counters["read_host_s"] = read_host;
    state.counters["read_MBps"] = mb / read_host;
    state.counters["read_virtual_s"] = read_virtual;
    state.counters["read_bound_s"] = bound.read;
    state.counters["read_ratio"] = read_virtual / bound.read;
    state.counters["read_ratio_with_bus"] = read_virtual / (bound.read + bound.read_bus);
}
BENCHMARK_CAPTURE(BM_NandProgramAndRead32MB, 0xD3EC, 0xD3EC)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_NandProgramAndRead32MB, 0x75EC, 0x75EC)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same 32 MB as an update writes it, through FlashOps: the erase range
// block by block through the map, the data in Flashwright's 16 KB chunks, and
// the read back through the map. The bound is the controller walk's.
void BM_NandUpdate32MBThroughFlashOps(benchmark::State& state, uint32_t id) {
    ScopedModule module(id);
    FlashResetForTest();
    std::unique_ptr<sim::devices::NandConfig> cfg =
        sim::devices::nand_config_of(sim::module().profile());
    if (!cfg || FlashInit() != FLASH_KIND_NAND) {
        state.SkipWithError("the NAND flash does not initialise");
        return;
    }
    const DWORD block = NandBlockSize();
    const DWORD start = 0x80000;  // where OS images go, past the boot area
    if (start + kBytes > FlashSize) {
        state.SkipWithError("the device is smaller than 32 MB");
        return;
    }
    const std::vector<DWORD> data = make_data();
    std::vector<DWORD> back(data.size());
    NandSetEcc(1);
    NandSetSpare(1);
    const DWORD spare = NandSpareSize();
    NandSetEcc(0);
    NandSetSpare(0);
    const Bound bound =
        datasheet_bound(*cfg, kBytes / block, kBytes / NandPageSize(), NandPageSize(), spare);

    double update_host = 0, read_host = 0, update_virtual = 0, read_virtual = 0;
    for (auto _ : state) {
        auto h0 = std::chrono::steady_clock::now();
        uint64_t v0 = sim::os::vclock_now_ns();
        if (!FlashErase(start, kBytes)) {
            state.SkipWithError("the erase failed");
            return;
        }
        for (DWORD at = 0; at < kBytes; at += 0x4000) {
            if (!FlashWrite(&data[at / 4], start + at, 0x4000)) {
                state.SkipWithError("a write failed");
                return;
            }
        }
        update_virtual = (sim::os::vclock_now_ns() - v0) / 1e9;
        update_host = seconds_since(h0);

        h0 = std::chrono::steady_clock::now();
        v0 = sim::os::vclock_now_ns();
        if (!FlashRead(back.data(), start, kBytes)) {
            state.SkipWithError("the read failed");
            return;
        }
        read_virtual = (sim::os::vclock_now_ns() - v0) / 1e9;
        read_host = seconds_since(h0);
        if (back != data) state.SkipWithError("the data did not come back");
    }
    const double mb = kBytes / 1048576.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kBytes);
    state.counters["update_host_s"] = update_host;
    state.counters["update_MBps"] = mb / update_host;
    state.counters["update_virtual_s"] = update_virtual;
    state.counters["update_bound_s"] = bound.program;
    state.counters["update_ratio"] = update_virtual / bound.program;
    state.counters["update_ratio_with_bus"] = update_virtual / (bound.program + bound.program_bus);
    state.counters["read_host_s"] = read_host;
    state.counters["read_MBps"] = mb / read_host;
    state.counters["read_virtual_s"] = read_virtual;
    state.counters["read_ratio"] = read_virtual / bound.read;
    state.counters["read_ratio_with_bus"] = read_virtual / (bound.read + bound.read_bus);
    FlashResetForTest();
}
BENCHMARK_CAPTURE(BM_NandUpdate32MBThroughFlashOps, 0xD3EC, 0xD3EC)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_NandUpdate32MBThroughFlashOps, 0x75EC, 0x75EC)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
