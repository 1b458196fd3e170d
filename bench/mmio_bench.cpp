// The register access path: MmioRead32/MmioWrite32 through a register window
// to a device on the bus, the hot path of every flash operation.
//
// Runs on a fresh default (PXA27x) module in a temporary directory. Reported
// per host second; the virtual time of one access is the profile's
// bus-access-ns (100 ns by default) whatever the host does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_module.h"
#include "core/module.h"
#include "hw/regmap.h"
#include "mmio.h"

namespace {

constexpr unsigned kCken = 0x41300004;  // PXA27x clock enables: a decoded register

void BM_ReadOneWindow(benchmark::State& state) {
    volatile DWORD* reg = MapRegisterPage(kCken);
    for (auto _ : state) benchmark::DoNotOptimize(MmioRead32(reg));
    state.SetItemsProcessed(state.iterations());
    UnmapRegisters(reg);
}
BENCHMARK(BM_ReadOneWindow);

void BM_WriteOneWindow(benchmark::State& state) {
    volatile DWORD* reg = MapRegisterPage(kCken);
    DWORD v = MmioRead32(reg);
    for (auto _ : state) MmioWrite32(reg, v);
    state.SetItemsProcessed(state.iterations());
    UnmapRegisters(reg);
}
BENCHMARK(BM_WriteOneWindow);

// Many windows mapped (as a program with flash, GPIO, clock and I2C windows
// and more has), each access on another one: the lookup cannot use the
// last window.
void BM_ReadAcrossWindows(benchmark::State& state) {
    std::vector<volatile DWORD*> regs;
    for (int i = 0; i < state.range(0); ++i) regs.push_back(MapRegisterPage(kCken));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MmioRead32(regs[i]));
        if (++i == regs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    for (auto* r : regs) UnmapRegisters(r);
}
BENCHMARK(BM_ReadAcrossWindows)->Arg(16)->Arg(256)->Arg(4096);

// An address no device decodes: the bus answers 0 (reported once).
void BM_ReadUndecoded(benchmark::State& state) {
    volatile DWORD* reg = MapRegisterPage(0x48000000);
    for (auto _ : state) benchmark::DoNotOptimize(MmioRead32(reg));
    state.SetItemsProcessed(state.iterations());
    UnmapRegisters(reg);
}
BENCHMARK(BM_ReadUndecoded);

}  // namespace

int main(int argc, char** argv) {
    return tessaro_bench::run_on_default_module(argc, argv, "tessaro-bench");
}
