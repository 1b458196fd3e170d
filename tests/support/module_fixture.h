// Test support: fresh modules in temporary directories, and host programs
// started on them as the module would start them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"

namespace tessaro_test {

// A new empty directory under the system's temporary folder.
std::filesystem::path make_temp_dir(std::string_view tag);

// Every case gets a new default module, attached to the test process; the
// process-ending calls (a restart) throw sim::os::ProcessEnded instead.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Lays the module out again with another processor or flash and attaches it.
    void recreate(const sim::ModuleSpec& desc);
    sim::Module& mod() { return sim::module(); }
    // A file of the module's log/ folder, "" if missing.
    std::string log(std::string_view name) const;

    std::filesystem::path dir;
};

// Sets an environment variable of the test process (and so of the programs
// it starts) unless it is set already; set_env sets it whatever it was
// (nullptr: removes it).
void set_env_default(const char* name, const char* value);
void set_env(const char* name, const char* value);

// The exit status of a program that was killed (SIGKILL, or ended by
// TerminateProcess with the same number).
inline constexpr int kKilledStatus = 128 + 9;
// Whether the host process `pid` still runs; ending it outright.
bool process_alive(int pid);
void kill_process(int pid);

// The bytes a host file takes on disk (less than its size where the host
// keeps holes), 0 when it cannot be asked.
uint64_t file_disk_bytes(const std::filesystem::path& file);

// Whether the host keeps holes in files (space given back when a range is
// zeroed or left unwritten). Windows files here are never sparse.
#ifdef _WIN32
inline constexpr bool kHostKeepsHoles = false;
#else
inline constexpr bool kHostKeepsHoles = true;
#endif

// `pages` pages of fresh memory of which the last one is inaccessible, so
// that a read past the others faults; freed with free_guarded.
char* map_guarded(size_t pages, size_t& page_size);
void free_guarded(char* base, size_t pages, size_t page_size);

// A file read window by window: `each(offset, bytes)` for every window of
// `window` bytes that may hold data (the last one shorter; the holes of a
// sparse file skipped unread). Its size, or nothing when it cannot be opened.
std::optional<uint64_t> read_windows(const std::filesystem::path& file, size_t window,
                                     const std::function<void(uint64_t, std::string_view)>& each);

// The host can make symbolic links in `dir` (Windows may refuse them to a
// user without the right, and Wine makes none); always true on POSIX.
bool host_makes_links(const std::filesystem::path& dir);

// A host program of the build (tessaro, the programs, the test programs).
std::string bin(std::string_view name);

struct RunResult {
    int status = -1;  // exit status; 128 + signal if it was killed
    std::string out;
    std::string err;
};
// Runs a command to its end, feeding `input` to its standard input.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {});
// The module tool of the build with these arguments.
RunResult tessaro(std::vector<std::string> args);

// A host file's bytes ("" if missing), and a host file written whole (its
// folders made as needed).
std::string slurp(const std::filesystem::path& file);
// `n` bytes of a module's flash image file (flash.img) from `offset`; bytes
// past its end read as zero.
std::string flash_bytes(const std::filesystem::path& module_dir, uint32_t offset, uint32_t n);
// The little-endian bus word at `offset` of the flash image file.
uint32_t flash_word(const std::filesystem::path& module_dir, uint32_t offset);
void spit(const std::filesystem::path& file, const std::string& data);

// Every file under a folder (relative path → bytes, a digest for files over
// 64 KB; folders "<dir>"): "changes nothing" is this picture before and after. Empty lock files,
// made by taking a lock, are no change. A missing folder gives an empty picture.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// The module tool's tests: every case gets a module `mod` made by `tessaro
// init` in its own folder `root`, not attached to the test process; what it
// started is halted at the end, and the folder removed unless the case failed.
class ToolModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("tool");
        mod = (root / "mod").string();
        RunResult r = tessaro({"init", mod});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        tessaro({"halt", mod});  // nothing of a test keeps running
        std::error_code ec;
        if (!HasFailure()) std::filesystem::remove_all(root, ec);
    }
    // A command that must succeed without a word on standard error.
    RunResult ok(std::vector<std::string> args) {
        RunResult r = tessaro(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << args[0];
        return r;
    }

    std::filesystem::path root;
    std::string mod;
};

// A command running beside the test (a second process on the module). The
// destructor kills it if it still runs.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    // Its standard output into `output` (made or emptied), standard error
    // to the null device.
    Background(const std::vector<std::string>& argv, const std::filesystem::path& output);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits in real time (at most `seconds`) until `file` exists; false if
    // it did not appear, also when the command ended first.
    bool wait_for_file(const std::filesystem::path& file, int seconds = 20);
    void kill();
    // Waits for the end: exit status, 128 + signal if killed.
    int join();

private:
    int pid_ = -1;
    int status_ = 0;
};

}  // namespace tessaro_test
