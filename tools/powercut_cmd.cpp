// tessaro powercut DIR [--at N | [--sweep] [--every K] [--seed S]] [--jobs N] [--list]
//                  -- PROGRAM ARGS...
//
// The program runs once on a working copy of the module without a cut: that
// run counts the bus accesses since power-on and logs the number of every
// write a device decodes (each command and data word the program gives the
// flash). Each chosen point then starts from the module as it was (only the
// files a run changed are put back, window by window), runs the program with
// the power cut at that access, powers the module on and checks:
//   - the cut fell (the program ended with the power-cut status);
//   - the flash contents outside the blocks the uncut run changes are the
//     same as before (bootloader, configuration block, registry copy, other
//     regions);
//   - on NAND, the flash library still builds its block map after the cut,
//     the relocation table names no block twice, and every logical block
//     outside those the uncut run changes reads as before (wherever the
//     table now places it);
//   - a second run of the same program then ends as the uncut run did and
//     leaves the module (flash, registry, files; not the logs) exactly as the
//     uncut run left it: the update completes and its image is in place.
// The working copies (one per job) sit beside the module and are removed at
// the end; the module itself is never changed.
#include "powercut_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/host_file.h"
#include "core/module.h"
#include "core/wstr.h"
#include "devices/hardware.h"
#include "flash/flash.h"
#include "flash_verify.h"
#include "host_tool.h"
#include "os/host_process.h"
#include "os/paths.h"
#include "powercut_nand.h"

namespace tessaro_tool {

namespace {

namespace fs = std::filesystem;

constexpr size_t kWindow = 1 << 20;  // files are compared and put back by windows of this size

struct Options {
    std::string dir;
    uint64_t at = 0;
    bool sweep = false, list = false, commands = false;
    uint64_t every = 0, seed = 0;
    unsigned jobs = 1;
    uint32_t block = 0x40000;  // the flash erase block: the grain of the span check
};

std::runtime_error fail(const std::string& what) { return std::runtime_error(what); }

// What a run can change: every file of the module but those a power-on
// clears (run/) and the logs, which only grow.
bool restored(const fs::path& rel) {
    auto first = *rel.begin();
    return first != "run" && first != "log";
}
// A NAND module's erase counts (*.counts) count the erases of the cut run
// too: they are put back before each point but not compared after it.
bool compared(const fs::path& rel) { return restored(rel) && rel.extension() != ".counts"; }
bool is_flash(const fs::path& rel) {
    return rel.has_parent_path() == false && rel.extension() == ".img";
}

std::vector<fs::path> files_of(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path rel = fs::relative(it->path(), root);
        if (it->is_directory() && !restored(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

using sim::os::host::File;

// Opens a file to read, or to write (made if missing); 0 or the errno.
int open_file(File& f, const fs::path& p, bool writable = false) {
    int e = f.open(p, false, writable);
    if (e == ENOENT && writable) e = f.open(p, true, true);
    return e;
}

uint64_t size_of(const File& f) {
    sim::os::host::Info info;
    return f.info(info) == 0 ? info.size : 0;
}

size_t read_at(File& f, std::vector<char>& buf, uint64_t off) {
    int err = 0;
    int64_t n = f.read_at(off, buf.data(), buf.size(), err);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Where a file holds data: the rest are holes, which read as zeros (a NAND
// module's contents file is a gigabyte of them, its erased blocks), so a
// window that is a hole in both files compared is equal without a read.
class Extents {
public:
    explicit Extents(const fs::path& file) {
        for (const auto& [data, hole] : data_runs(file, known_)) runs_[data] = hole;
    }
    // [off, off + n) may hold data.
    bool data_in(uint64_t off, uint64_t n) const {
        if (!known_) return true;
        auto it = runs_.upper_bound(off);
        if (it != runs_.begin() && std::prev(it)->second > off) return true;
        return it != runs_.end() && it->first < off + n;
    }

private:
    std::map<uint64_t, uint64_t> runs_;
    bool known_ = false;
};

// Makes `dst` hold what `src` holds, writing only the windows that differ.
void put_back(const fs::path& src, const fs::path& dst) {
    File s, d;
    int e = open_file(s, src);
    if (e == 0) e = open_file(d, dst, true);
    if (e) throw fail("cannot restore " + dst.string() + ": " + std::strerror(e));
    uint64_t size = size_of(s);
    uint64_t dsize = size_of(d);
    const Extents sx(src), dx(dst);
    std::vector<char> a(kWindow), b(kWindow);
    for (uint64_t off = 0; off < size; off += kWindow) {
        uint64_t n = std::min<uint64_t>(kWindow, size - off);
        if (off + n <= dsize && !sx.data_in(off, n) && !dx.data_in(off, n)) continue;
        a.resize(n);
        b.resize(a.size());
        size_t na = read_at(s, a, off);
        size_t nb = read_at(d, b, off);
        if (na == nb && std::memcmp(a.data(), b.data(), na) == 0) continue;
        // Past the end of the copy, zeros need no write: the size set below
        // leaves them a hole (a NAND module's gigabyte of erased cells).
        if (nb == 0 && std::all_of(a.begin(), a.begin() + static_cast<long>(na),
                                   [](char c) { return c == 0; }))
            continue;
        int err = 0;
        if (d.write_at(off, a.data(), na, err) != static_cast<int64_t>(na))
            throw fail("cannot restore " + dst.string() + ": " + std::strerror(err));
    }
    if (int err = d.truncate(size))
        throw fail("cannot restore " + dst.string() + ": " + std::strerror(err));
}

// A file's windows as digests: what the uncut run left, kept without a copy.
std::vector<uint64_t> digests(const fs::path& file) {
    std::vector<uint64_t> out;
    File f;
    if (open_file(f, file) != 0) return out;
    uint64_t size = size_of(f);
    const Extents x(file);
    static const uint64_t zeros =
        std::hash<std::string_view>{}(std::string_view(std::string(kWindow, '\0')));
    std::vector<char> buf(kWindow);
    for (uint64_t off = 0;; off += kWindow) {
        if (off + kWindow <= size && !x.data_in(off, kWindow)) {
            out.push_back(zeros);  // a hole: the digest of the zeros it reads as
            continue;
        }
        buf.resize(kWindow);
        size_t n = read_at(f, buf, off);
        if (n == 0) break;
        out.push_back(std::hash<std::string_view>{}(std::string_view(buf.data(), n)));
        if (n < kWindow) break;
    }
    return out;
}

using State = std::map<fs::path, std::vector<uint64_t>>;

State state_of(const fs::path& root) {
    State s;
    for (auto& rel : files_of(root))
        if (compared(rel)) s[rel] = digests(root / rel);
    return s;
}

// A working copy of the module: the files a run can change are put back from
// the module before each run; mtimes tell which files a run touched.
class Workspace {
public:
    Workspace(const fs::path& origin, const fs::path& dir) : origin_(origin), dir_(dir) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (auto& rel : files_of(origin_)) {
            fs::create_directories((dir_ / rel).parent_path());
            put_back(origin_ / rel, dir_ / rel);
        }
        fs::create_directories(dir_ / "log");
        fs::create_directories(dir_ / "run");
        note_times();
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

    // The module as it was, the power on, the cut set at `at` (0: none).
    void restore(uint64_t at) {
        std::set<fs::path> keep;
        for (auto& rel : files_of(origin_)) {
            keep.insert(rel);
            std::error_code ec;
            auto t = fs::last_write_time(dir_ / rel, ec);
            auto it = times_.find(rel);
            if (ec || it == times_.end() || it->second != t) {
                fs::create_directories((dir_ / rel).parent_path());
                put_back(origin_ / rel, dir_ / rel);
            }
        }
        for (auto& rel : files_of(dir_))
            if (restored(rel) && !keep.count(rel)) fs::remove(dir_ / rel);
        std::error_code ec;
        fs::remove_all(dir_ / "log", ec);
        fs::create_directories(dir_ / "log");
        sim::Module m(dir_);
        m.power_on();
        m.update_profile([&](sim::Profile& p) { p.set("power-cut-at", std::to_string(at)); });
        note_times();
    }
    // Power on after a cut, the cut off again.
    void power_on() {
        sim::Module m(dir_);
        m.update_profile([](sim::Profile& p) { p.set("power-cut-at", "0"); });
        m.power_on();
    }

private:
    void note_times() {
        times_.clear();
        for (auto& rel : files_of(origin_)) {
            std::error_code ec;
            auto t = fs::last_write_time(dir_ / rel, ec);
            if (!ec) times_[rel] = t;
        }
    }
    fs::path origin_, dir_;
    std::map<fs::path, fs::file_time_type> times_;
};

// Runs the program on the module in `dir`; its exit status (or 128 + signal).
int run_program(const fs::path& exe, const fs::path& dir, const std::vector<std::string>& words,
                const std::string& write_log) {
    std::vector<std::string> args = {exe.string(), "--module", dir.string(), "--"};
    args.insert(args.end(), words.begin(), words.end());
    int status = run_to_end(args, {{"TESSARO_BUS_WRITES", write_log}}, dir / "log" / "console.log");
    // Programs the run started (bootstart, a restart) end with its power.
    sim::os::host::end_programs(dir / "run" / "programs", dir);
    return status;
}

// A Flashwright update ("/u FILE") of the run: the image's host file on the
// module in `dir`, if the line names one that is there.
std::optional<fs::path> update_image(const fs::path& exe, const fs::path& dir,
                                     const std::vector<std::string>& words) {
    if (exe.stem() != "flashwright") return std::nullopt;
    auto u = std::find(words.begin(), words.end(), "/u");
    if (u == words.end() || u + 1 == words.end()) return std::nullopt;
    sim::attach_module(dir);
    sim::os::ResolvedPath r = sim::os::resolve_path(sim::from_utf8(*(u + 1)));
    sim::detach_module();
    if (r.error || !r.exists) return std::nullopt;
    return r.host;
}

// `tessaro flash DIR verify IMAGE` on the module, its lines kept off the
// screen (no other thread runs yet).
bool image_verifies(const fs::path& dir, const fs::path& image) {
    std::fflush(stdout);
    int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    int status = 1;
    try {
        status = flash_verify(dir.string(), image.string());
    } catch (const std::exception&) {
    }
    std::fflush(stdout);
    if (saved >= 0) ::dup2(saved, 1), ::close(saved);
    if (null >= 0) ::close(null);
    sim::detach_module();
    FlashResetForTest();
    return status == 0;
}

uint64_t accesses_of(const fs::path& dir) {
    sim::attach_module(dir);
    uint64_t n = sim::devices::Hardware::get().accesses();
    sim::detach_module();
    return n;
}

struct Baseline {
    int status = 0;
    uint64_t accesses = 0;
    std::vector<uint64_t> writes;
    State after;
    // The flash blocks the uncut run changes, by file.
    std::map<fs::path, std::set<uint64_t>> span;
    // The erase and program commands of the run.
    std::vector<uint64_t> commands;
    // On NAND: the module's cells before, and the logical blocks the uncut
    // run changes.
    std::unique_ptr<sim::devices::NandConfig> nand;
    NandPicture nand_before, nand_after;
    std::set<uint32_t> nand_span;
    int verifies = -1;  // a Flashwright update: its image verifies (1) or not (0)
};

// The flash blocks of `dir` that differ from the module's; by file.
std::map<fs::path, std::set<uint64_t>> changed_blocks(const fs::path& origin, const fs::path& dir,
                                                      uint32_t block) {
    std::map<fs::path, std::set<uint64_t>> out;
    for (auto& rel : files_of(origin)) {
        if (!is_flash(rel)) continue;
        File a, b;
        if (open_file(a, origin / rel) != 0 || open_file(b, dir / rel) != 0) {
            out[rel].insert(UINT64_MAX);
            continue;
        }
        const uint64_t size = size_of(a), bsize = size_of(b);
        const Extents ax(origin / rel), bx(dir / rel);
        std::vector<char> x(kWindow), y(kWindow);
        for (uint64_t off = 0; off < size; off += kWindow) {
            if (off + kWindow <= std::min(size, bsize) && !ax.data_in(off, kWindow) &&
                !bx.data_in(off, kWindow))
                continue;
            x.resize(kWindow);
            y.resize(kWindow);
            size_t nx = read_at(a, x, off), ny = read_at(b, y, off);
            if (nx == ny && std::memcmp(x.data(), y.data(), nx) == 0) continue;
            for (size_t k = 0; k < std::max(nx, ny); k += block)
                if (k >= nx || k >= ny ||
                    std::memcmp(x.data() + k, y.data() + k, std::min<size_t>(block, nx - k)) != 0)
                    out[rel].insert(off + k);
        }
    }
    return out;
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

// Runs one point; "" if it held, else what went wrong.
std::string try_point(Workspace& w, const fs::path& origin, const fs::path& exe,
                      const std::vector<std::string>& words, const Baseline& base, uint32_t block,
                      uint64_t at) {
    w.restore(at);
    int st = run_program(exe, w.dir(), words, "");
    if (st != sim::devices::kPowerCutExitCode)
        return "the cut did not fall (the program ended with " + std::to_string(st) + ")";
    w.power_on();
    if (base.nand) {
        std::string why = nand_map_init_fails(w.dir());
        if (why.empty()) {
            why = compare_nand(base.nand_before, nand_picture(*base.nand, w.dir()), base.nand_span,
                               base.nand->block_size());
            if (!why.empty() && why.rfind("logical block", 0) == 0)
                why += " before the cut, outside what the uncut run changes";
        }
        if (!why.empty()) return why;
        w.power_on();  // the check's own attach leaves nothing behind
    }
    for (auto& [rel, blocks] : changed_blocks(origin, w.dir(), block)) {
        const auto it = base.span.find(rel);
        for (uint64_t off : blocks)
            if (it == base.span.end() || !it->second.count(off))
                return rel.string() + ": block at " + hex(off) +
                       " changed, outside what the update writes";
    }
    st = run_program(exe, w.dir(), words, "");
    if (st != base.status)
        return "the second run ended with " + std::to_string(st) + ", the uncut run with " +
               std::to_string(base.status);
    State now = state_of(w.dir());
    if (base.nand) {
        // The cells may differ where a relocation was redone (a spare given
        // up, a torn table entry the library passes over): what counts is
        // what every logical block reads.
        std::string why = compare_nand(base.nand_after, nand_picture(*base.nand, w.dir()), {},
                                       base.nand->block_size());
        if (!why.empty()) return "after the second run: " + why + " after the uncut run";
    }
    for (auto& [rel, d] : base.after) {
        if (base.nand && is_flash(rel)) continue;
        auto it = now.find(rel);
        if (it == now.end()) return "after the second run " + rel.string() + " is missing";
        if (it->second != d) {
            size_t i = 0;
            while (i < d.size() && i < it->second.size() && d[i] == it->second[i]) ++i;
            return "after the second run " + rel.string() + " differs from the uncut run's at " +
                   hex(i * kWindow) + " (1 MB window)";
        }
    }
    for (auto& [rel, d] : now)
        if (!base.after.count(rel)) return "after the second run " + rel.string() + " is new";
    return "";
}

int cmd_powercut(const Options& o, const std::vector<std::string>& program_words) {
    if (program_words.empty()) throw fail("powercut: no program (give it after --)");
    if (o.at && o.sweep) throw fail("powercut: --at and --sweep exclude each other");
    if (o.at && o.every) throw fail("powercut: --at and --every exclude each other");
    if (o.at && o.commands) throw fail("powercut: --at and --commands exclude each other");
    if (!o.at && !o.sweep && !o.every && !o.list && !o.commands)
        throw fail("powercut: give --at N, --sweep, --every K or --list, or --commands");
    if (o.jobs == 0) throw fail("powercut: --jobs must be at least 1");
    if (o.block == 0 || (o.block & (o.block - 1)) || o.block > kWindow)
        throw fail("powercut: --block must be a power of two up to 1 MB");
    fs::path origin = fs::absolute(o.dir).lexically_normal();
    sim::Module check(origin);  // refuses what is no module
    auto exe = sim::os::host::find_program(program_words[0]);
    if (!exe) throw fail("unknown program \"" + program_words[0] + "\"");
    std::vector<std::string> words(program_words.begin() + 1, program_words.end());
    std::string stem = "." + origin.filename().string() + ".powercut-" + std::to_string(::getpid());

    auto t0 = std::chrono::steady_clock::now();
    Baseline base;
    {
        Workspace w(origin, origin.parent_path() / (stem + "-0"));
        w.restore(0);
        fs::path log = w.dir().parent_path() / (stem + ".writes");
        fs::remove(log);
        base.nand = nand_of(origin);
        if (base.nand) base.nand_before = nand_picture(*base.nand, origin);
        base.status = run_program(*exe, w.dir(), words, log.string());
        base.accesses = accesses_of(w.dir());
        std::vector<BusWrite> writes = read_write_log(log);
        for (const BusWrite& b : writes) base.writes.push_back(b.access);
        base.commands = command_points(writes, w.dir());
        fs::remove(log);
        base.after = state_of(w.dir());
        base.span = changed_blocks(origin, w.dir(), o.block);
        if (base.nand) {
            base.nand_after = nand_picture(*base.nand, w.dir());
            base.nand_span = changed_logical_blocks(base.nand_before, base.nand_after);
        }
        // Every point's second run must leave the flash as the uncut run
        // did; for an update that is the image in place.
        if (auto image = o.list ? std::nullopt : update_image(*exe, w.dir(), words))
            base.verifies = image_verifies(w.dir(), *image) ? 1 : 0;
    }
    if (base.status == sim::devices::kPowerCutExitCode)
        throw fail("powercut: the run without a cut was cut (the module's power-cut-at is set?)");

    bool span = false;
    for (auto& [rel, blocks] : base.span) span = span || !blocks.empty();
    if (!span)
        std::printf(
            "powercut: warning: the uncut run changes no flash block (the module holds "
            "what it writes already?): every block a cut leaves changed counts as "
            "outside the update\n");
    std::vector<uint64_t> points;
    if (o.at) {
        points.push_back(o.at);
    } else {
        std::set<uint64_t> set;
        if (o.sweep) set.insert(base.writes.begin(), base.writes.end());
        if (o.commands)
            for (uint64_t p : base.commands)
                if (p <= base.accesses) set.insert(p);
        if (o.every) {
            std::mt19937_64 rng(o.seed);
            for (uint64_t p = 1 + (o.seed ? rng() % o.every : 0); p <= base.accesses; p += o.every)
                set.insert(p);
        }
        points.assign(set.begin(), set.end());
    }
    std::printf(
        "powercut: the uncut run made %llu bus accesses, %zu writes, %zu erase and program "
        "points, ended with %d\n",
        static_cast<unsigned long long>(base.accesses), base.writes.size(), base.commands.size(),
        base.status);
    if (base.verifies == 1)
        std::printf("powercut: the uncut run's image verifies (tessaro flash verify)\n");
    if (base.verifies == 0)
        std::printf(
            "powercut: warning: the uncut run's image does not verify: the second runs are held "
            "to a flash without the image\n");
    if (o.list) {
        for (uint64_t p : points) std::printf("%llu\n", static_cast<unsigned long long>(p));
        return 0;
    }

    std::atomic<size_t> next{0}, held{0}, done{0};
    std::mutex out;
    std::vector<std::string> errors;
    // A long sweep says how far it is, on the error stream, every 10 s.
    auto last_note = std::chrono::steady_clock::now();
    auto progress = [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - last_note < std::chrono::seconds(10)) return;
        last_note = now;
        std::fprintf(stderr, "powercut: %zu of %zu points tried, %zu held\n", done.load(),
                     points.size(), held.load());
    };
    auto worker = [&](unsigned j) {
        try {
            Workspace w(origin, origin.parent_path() / (stem + "-" + std::to_string(j)));
            for (size_t i; (i = next.fetch_add(1)) < points.size();) {
                std::string why = try_point(w, origin, *exe, words, base, o.block, points[i]);
                if (why.empty()) ++held;
                ++done;
                std::lock_guard<std::mutex> g(out);
                progress();
                if (why.empty()) continue;
                std::printf("point %llu: %s\n", static_cast<unsigned long long>(points[i]),
                            why.c_str());
                std::fflush(stdout);
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(out);
            errors.push_back(e.what());
            next = points.size();
        }
    };
    auto t1 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    unsigned jobs =
        std::min<unsigned>(o.jobs, static_cast<unsigned>(std::max<size_t>(points.size(), 1)));
    for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(worker, j);
    for (auto& t : threads) t.join();
    if (!errors.empty()) throw fail("powercut: " + errors.front());
    auto t2 = std::chrono::steady_clock::now();
    double sweep = std::chrono::duration<double>(t2 - t1).count();
    double total = std::chrono::duration<double>(t2 - t0).count();
    size_t tried = points.size();
    std::printf(
        "powercut: %zu points tried, %zu held, %zu failed (%.1f s, %.1f ms a point, %.1f "
        "points/s with %u jobs; %.1f s in all)\n",
        tried, held.load(), tried - held.load(), sweep,
        tried ? 1000.0 * sweep * jobs / static_cast<double>(tried) : 0.0,
        sweep > 0 ? static_cast<double>(tried) / sweep : 0.0, jobs, total);
    return held.load() == tried ? 0 : 1;
}

}  // namespace

int run_on_module(const fs::path& exe, const fs::path& dir, const std::vector<std::string>& words) {
    return run_program(exe, dir, words, "");
}

void add_powercut_command(CLI::App& app, std::function<int()>& action,
                          std::vector<std::string>& program_words) {
    static Options o;
    auto* pc = app.add_subcommand(
        "powercut",
        "Run a program with the power cut at chosen bus accesses and check the module after each "
        "cut; the program and its command line follow --");
    pc->add_option("DIR", o.dir, "module directory")->required();
    pc->add_option("--at", o.at, "cut at this bus access only (replays a failing point)");
    pc->add_flag("--sweep", o.sweep, "cut at every write the program makes to a device");
    pc->add_flag("--commands", o.commands,
                 "cut where each erase and program command of the flash starts, and while it "
                 "runs");
    pc->add_option("--every", o.every, "cut every K accesses (with --sweep: also)");
    pc->add_option("--seed", o.seed, "start the evenly spaced points at a random offset");
    pc->add_option("--jobs", o.jobs, "points run in parallel (default 1)");
    pc->add_flag("--list", o.list, "print the points of the sweep, one a line, and run none");
    pc->add_option("--block", o.block, "flash erase block size (default 0x40000)");
    pc->callback([&] { action = [&] { return cmd_powercut(o, program_words); }; });
}

}  // namespace tessaro_tool
