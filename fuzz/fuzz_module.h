// What the fuzz targets share: a simulated module of their own, made on first
// use in a temporary folder and removed when the process ends, and the checks
// that turn a wrong result into a fault the fuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"

namespace fuzz {

// The module of this process, attached: laid out with `layout` on the first
// call (later calls return the same module whatever they pass). Programs'
// process endings (a restart) stop the run as a fault: nothing fuzzed here
// may end the process.
sim::Module& module(const sim::ModuleSpec& layout = sim::ModuleSpec{});

// A module of its own for targets that need several kinds (one per NAND
// part, say): laid out with `layout` in the folder `name` beside the first
// one on first use, and attached in place of the module attached now. The
// folders stay until the process ends, so switching back costs an attach.
sim::Module& module_variant(const std::string& name, const sim::ModuleSpec& layout);

// The folder that holds this process's modules (made on first use).
std::filesystem::path sandbox_dir();

// Detaches the module and attaches it again: every per-process state of the
// simulated OS (handles, caches) is dropped, as between two processes.
void reattach();

// Empties the module's file system (fs/) and its network shares (net/).
void clear_files();

// Empties the module's logs (log/): the kernel debug output of one input is
// then the whole file.
void clear_logs();

// An empty folder outside the module, for links that lead out of it.
std::filesystem::path outside_dir();

// Checks that nothing was made beside the module's own folders and files,
// nor in outside_dir(): a path that left fs/ or net/ would have landed there.
void check_nothing_outside();

// A failed check: prints what and where, then aborts (a finding).
[[noreturn]] void fail(const char* file, int line, const std::string& what);

// The input split at each "\n--\n" into parts (hand-written seeds use it to
// give a target several texts at once).
std::vector<std::string_view> split_parts(const uint8_t* data, size_t size);

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, "check failed: " #cond); \
    } while (0)
#define FUZZ_CHECK_MSG(cond, msg)                                                               \
    do {                                                                                        \
        if (!(cond))                                                                            \
            ::fuzz::fail(__FILE__, __LINE__, std::string("check failed: " #cond ": ") + (msg)); \
    } while (0)
