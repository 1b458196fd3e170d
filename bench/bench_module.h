// The main of a benchmark program: its benchmarks run on a default module
// (PXA270, NOR 0x0018) made in a temporary folder and attached to the
// process, removed afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/module.h"
#include "devices/hardware.h"

namespace tessaro_bench {

inline int run_on_default_module(int argc, char** argv, const std::string& tag) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
    sim::devices::create_module(dir, sim::ModuleSpec{}, true);
    sim::attach_module(dir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sim::detach_module();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace tessaro_bench
