// A 30 MB OS image update through the real Flashwright (`/u`, unattended) on
// a factory module, side by side with the limit programs on the same data:
//
//   - the update: host wall seconds of the flashwright process, from start
//     to exit; its bus accesses, host ns per access, and virtual seconds;
//   - limit_copy: the same bytes checked, erased and copied through the
//     mapped flash file, no device between;
//   - limit_model: as many accesses as the update made, through a window to
//     a minimal NOR model;
//   - `limit ratio X`: the update's host time over the two limits' sum.
//
// Each figure is the median of --runs runs (5) after one warm-up; the three
// programs take turns, so that a busy machine slows all of them alike.
//
//   bench_update [--runs N] [--record DIR | --check DIR]
//
// --record keeps what the update leaves (virtual time at its end, the flash
// image, the UI transcript and the module's logs) in DIR; --check compares a
// run's with them and fails on the first difference: a change to the host
// side must leave all of them the same to the byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/vclock.h"
#include "devices/hardware.h"
#include "devices/nor_pair.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kImageStart = 0x80001000;
constexpr uint32_t kRecordBytes = 0x500000;  // six records of 5 MB: 30 MB
constexpr int kRecords = 6;

fs::path bin_dir;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_update: %s\n", what.c_str());
    std::exit(1);
}

// Runs a program of bin/ with its output to `out`; its exit status and wall
// seconds from start to exit.
int run(const std::vector<std::string>& args, const fs::path& out, double* seconds = nullptr) {
    std::vector<std::string> full = args;
    full[0] = (bin_dir / args[0]).string();
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail("cannot start " + full[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (seconds)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The BIN file: six records of random bytes, back to back from the start.
std::string make_bin() {
    std::mt19937 rng(30);
    std::string s = "B000FF\n";
    auto put = [&s](uint32_t w) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
    };
    put(kImageStart);
    put(kRecords * kRecordBytes);
    for (int r = 0; r < kRecords; ++r) {
        std::string data(kRecordBytes, 0);
        for (uint32_t i = 0; i < kRecordBytes; i += 4) {
            uint32_t v = rng();
            std::memcpy(&data[i], &v, 4);
        }
        uint32_t sum = 0;
        for (unsigned char c : data) sum += c;
        put(kImageStart + r * kRecordBytes);
        put(kRecordBytes);
        put(sum);
        s += data;
    }
    put(0);
    put(kImageStart);
    put(0);
    return s;
}

struct Update {
    double host_s = 0;
    uint64_t virtual_ns = 0;
    uint64_t accesses = 0;
};

// One update on a fresh copy of the pristine module at `work`/m.
Update update(const fs::path& work) {
    fs::path m = work / "m";
    fs::remove_all(m);
    fs::copy(work / "pristine", m, fs::copy_options::recursive);
    Update u;
    int status = run({"flashwright", "--module", m.string(), "--transcript",
                      (work / "transcript.txt").string(), "--", "/u \\nk.bin"},
                     work / "flashwright.out", &u.host_s);
    // Flashwright ends with 1 whatever happened; the transcript says how.
    std::string t = read_file(work / "transcript.txt");
    if (status != 1 || t.find("end 102 0") == std::string::npos)
        fail("the update failed (" + std::to_string(status) + "): " + t +
             read_file(work / "flashwright.out"));
    sim::attach_module(m);
    u.virtual_ns = sim::os::vclock_now_ns();
    u.accesses = sim::devices::Hardware::get().accesses();
    sim::detach_module();
    return u;
}

// The flash offset the image went to, from the transcript's "Image:" text.
std::string image_offset(const fs::path& work) {
    std::string t = read_file(work / "transcript.txt");
    size_t at = t.find("\"Image: ");
    if (at == std::string::npos) fail("no Image: line in the transcript");
    return "0x" + t.substr(at + 8, 8);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What the update leaves that must not change: name, bytes.
std::vector<std::pair<std::string, std::string>> outcome(const fs::path& work, const Update& u) {
    fs::path m = work / "m";
    std::vector<std::pair<std::string, std::string>> out = {
        {"virtual_ns", std::to_string(u.virtual_ns) + "\n"},
        {"flash.img", read_file(m / sim::devices::kNorImageFile)},
        {"transcript.txt", read_file(work / "transcript.txt")},
    };
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(m / "log")) logs.push_back(e.path());
    std::sort(logs.begin(), logs.end());
    for (const fs::path& p : logs) out.push_back({"log." + p.filename().string(), read_file(p)});
    return out;
}

int record_or_check(const std::string& mode, const fs::path& dir,
                    const std::vector<std::pair<std::string, std::string>>& got) {
    if (mode == "record") {
        fs::create_directories(dir);
        for (auto& [name, bytes] : got) write_file(dir / name, bytes);
        std::printf("recorded %zu outcome files in %s\n", got.size(), dir.c_str());
        return 0;
    }
    size_t expected = 0;
    for (const auto& e : fs::directory_iterator(dir)) expected += e.is_regular_file();
    bool same = expected == got.size();
    if (!same) std::printf("outcome: %zu files recorded, %zu now\n", expected, got.size());
    for (auto& [name, bytes] : got) {
        std::string want = read_file(dir / name);
        if (want == bytes) {
            std::printf("  same: %-26s %zu bytes\n", name.c_str(), bytes.size());
            continue;
        }
        size_t i = 0;
        while (i < want.size() && i < bytes.size() && want[i] == bytes[i]) ++i;
        std::printf("  DIFFERS: %-23s %zu vs %zu bytes, first difference at byte %zu\n",
                    name.c_str(), want.size(), bytes.size(), i);
        same = false;
    }
    std::printf("%s\n",
                same ? "outcome identical to the record" : "outcome DIFFERS from the record");
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string mode;
    fs::path keep;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if ((a == "--record" || a == "--check") && i + 1 < argc) {
            mode = a.substr(2);
            keep = fs::absolute(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_update [--runs N] [--record DIR | --check DIR]\n");
            return 2;
        }
    }
    bin_dir = fs::canonical("/proc/self/exe").parent_path();
    fs::path work =
        fs::temp_directory_path() / ("tessaro-bench-update-" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);

    if (run({"tessaro", "init", (work / "pristine").string(), "--factory"}, work / "init.out") != 0)
        fail("tessaro init failed: " + read_file(work / "init.out"));
    std::string bin = make_bin();
    write_file(work / "pristine" / "fs" / "nk.bin", bin);
    write_file(work / "nk.bin", bin);

    Update first = update(work);  // the warm-up; its outcome is the one kept
    int result = 0;
    if (!mode.empty()) result = record_or_check(mode, keep, outcome(work, first));
    std::string offset = image_offset(work);
    std::string accesses = std::to_string(first.accesses);

    std::vector<double> host, copy, model;
    for (int r = 0; r < runs; ++r) {
        Update u = update(work);
        if (u.virtual_ns != first.virtual_ns || u.accesses != first.accesses)
            fail("a run's virtual time or accesses differ from the first's");
        host.push_back(u.host_s);
        double s;
        if (run({"limit_copy", (work / "nk.bin").string(),
                 (work / "m" / sim::devices::kNorImageFile).string(), offset},
                work / "limit.out", &s) != 0)
            fail("limit_copy: " + read_file(work / "limit.out"));
        copy.push_back(s);
        if (run({"limit_model", (work / "nk.bin").string(), accesses}, work / "limit.out", &s) != 0)
            fail("limit_model: " + read_file(work / "limit.out"));
        model.push_back(s);
    }
    fs::remove_all(work);

    double h = median(host), c = median(copy), m = median(model);
    std::printf("30 MB update, 6 records, Flashwright /u on a factory module; medians of %d runs\n",
                runs);
    std::printf(
        "  update:               %7.3f s host   %6.2f M accesses   %5.1f ns/access   "
        "%.6f s virtual\n",
        h, first.accesses / 1e6, h * 1e9 / first.accesses, first.virtual_ns / 1e9);
    std::printf("  limit_copy:           %7.3f s host   (the bytes through the mapped flash)\n", c);
    std::printf("  limit_model:          %7.3f s host   %6.2f M accesses   %5.1f ns/access\n", m,
                first.accesses / 1e6, m * 1e9 / first.accesses);
    std::printf("  limit (copy + model): %7.3f s host\n", c + m);
    std::printf("limit ratio %.2f\n", h / (c + m));
    return result;
}
