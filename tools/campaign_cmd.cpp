// tessaro campaign DIR IMAGE.bin [--endurance N] [--fail-ppm P] [--seed S]
//                  [--updates N]
//
// A bad-block campaign on a NAND module: the device's blocks are set to wear
// out after N erase cycles, and P per million of them (chosen by the seed) to
// fail every erase and program from now on, as blocks that go bad in the
// field do. Flashwright then updates the module with the image again and
// again (unattended, "/u"), each update checked:
//   - it either verifies exactly (the flash holds every record) or ends with
//     Flashwright's error box; a run that reports neither, or that reports
//     success over a flash that does not verify, is a fault;
//   - no logical block outside the image's span changes (the bootloader, the
//     configuration block, the registry copy, other regions), whatever the
//     relocations did, and the relocation table stays sound;
//   - after a failed update the module still powers on to what it held: the
//     flash library builds its block map, and every block outside the span
//     is intact.
// The campaign ends at the first update that fails (the reserve used up, or
// no good spare left), or after --updates. It changes the module: run it on
// one made for it.
#include "campaign_cmd.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/profile.h"
#include "flash/flash.h"
#include "flash_verify.h"
#include "flashwright.h"
#include "os/host_process.h"
#include "powercut_cmd.h"
#include "powercut_nand.h"

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tessaro_tool {

namespace {

namespace fs = std::filesystem;

struct Options {
    std::string dir, image;
    uint32_t endurance = 20, ppm = 5000, seed = 1;
    uint32_t updates = 10000;
};

std::runtime_error fail(const std::string& what) { return std::runtime_error(what); }

uint32_t word_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The flash range the image's span is erased in, as Flashwright places it.
void image_span(const fs::path& dir, const fs::path& image, uint32_t& first, uint32_t& end) {
    std::ifstream f(image, std::ios::binary);
    if (!f) throw fail("campaign: cannot read " + image.string());
    std::vector<uint8_t> head(15);
    f.read(reinterpret_cast<char*>(head.data()), 15);
    if (f.gcount() != 15 || std::string(head.begin(), head.begin() + 7) != "B000FF\n")
        throw fail("campaign: " + image.string() + " is not a BIN image (no B000FF header)");
    uint32_t q = 0x80000;  // the OS image offset when setting 5 is not there
    auto s5 = sim::Module(dir).profile().config_setting(5);
    if (s5 && s5->size() >= 4) q = word_at(*s5, 0);
    const uint32_t start = word_at(head, 7), length = word_at(head, 11);
    first = start + ImageAddressDelta(start, ImagePlacement(start) == IMAGE_AT_OS ? q : 0);
    end = first + length;
}

// The verify of `tessaro flash DIR verify`, its lines kept off the screen.
bool verifies(const fs::path& dir, const fs::path& image) {
    std::fflush(stdout);
    int saved = ::dup(1);
#ifdef _WIN32
    int null = ::_open("NUL", 0x0001);
#else
    int null = ::open("/dev/null", O_WRONLY);
#endif
    if (null >= 0) ::dup2(null, 1);
    int status = 1;
    try {
        status = flash_verify(dir.string(), image.string());
    } catch (const std::exception&) {
        status = 1;
    }
    std::fflush(stdout);
    if (saved >= 0) ::dup2(saved, 1);
    if (saved >= 0) ::close(saved);
    if (null >= 0) ::close(null);
    sim::detach_module();
    FlashResetForTest();
    return status == 0;
}

// The NAND device's failure settings in the module's profile.
void set_failures(sim::Profile& p, const Options& o) {
    {
        toml::array* devices = p.table()["device"].as_array();
        if (!devices) return;
        for (toml::node& d : *devices) {
            toml::table* t = d.as_table();
            if (!t || t->get_as<std::string>("model") == nullptr ||
                t->get_as<std::string>("model")->get() != "pxa3xx-dfc")
                continue;
            t->insert_or_assign("endurance", int64_t(o.endurance));
            t->insert_or_assign("bad-block-ppm", int64_t(o.ppm));
            t->insert_or_assign("bad-block-seed", int64_t(o.seed));
        }
    }
}

std::string last_box(const std::string& transcript) {
    size_t at = transcript.rfind("box \"");
    if (at == std::string::npos) return "";
    size_t eol = transcript.find('\n', at);
    return transcript.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
}

int cmd_campaign(const Options& o) {
    fs::path dir = fs::absolute(o.dir).lexically_normal();
    sim::Module m(dir);  // refuses what is no module
    auto cfg = nand_of(dir);
    if (!cfg) throw fail("campaign: the module's flash is NOR: bad-block campaigns are for NAND");
    if (o.endurance == 0) throw fail("campaign: --endurance must be at least 1");
    if (o.ppm > 500000) throw fail("campaign: --fail-ppm must be at most 500000");
    auto exe = sim::os::host::find_program("flashwright");
    if (!exe) throw fail("campaign: flashwright is not built");
    uint32_t first = 0, end = 0;
    image_span(dir, o.image, first, end);
    const uint32_t bs = cfg->block_size();
    std::set<uint32_t> span;
    for (uint32_t b = first / bs; end > first && b <= (end - 1) / bs; ++b) span.insert(b);

    // The settings are checked on a copy first: a module they do not fit
    // (more failing blocks than spares) stays as it was.
    sim::Profile trial = m.profile();
    set_failures(trial, o);
    cfg = sim::devices::nand_config_of(trial);
    m.update_profile([&](sim::Profile& p) { set_failures(p, o); });
    fs::copy_file(o.image, dir / "fs" / "campaign.bin", fs::copy_options::overwrite_existing);
    m.power_on();
    std::printf(
        "campaign: %s, %u blocks of 0x%X bytes, %u spares; blocks wear out after %u erases, %u "
        "per million fail (seed %u); the image spans blocks %u-%u\n",
        cfg->part.part, cfg->block_count(), bs, cfg->block_count() / 50, o.endurance, o.ppm, o.seed,
        first / bs, end > first ? (end - 1) / bs : first / bs);
    std::fflush(stdout);

    NandPicture held = nand_picture(*cfg, dir);
    const uint32_t spares_at_start = held.spares_used;
    uint32_t done = 0, verified = 0, faults = 0;
    std::string ended = "the update limit reached";
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 1; i <= o.updates; ++i) {
        fs::path console = dir / "log" / "console.log";
        std::error_code ec;
        fs::remove(console, ec);
        int status = run_on_module(*exe, dir, {"/u", "\\campaign.bin"});
        std::ifstream c(console, std::ios::binary);
        std::string transcript((std::istreambuf_iterator<char>(c)), {});
        ++done;
        NandPicture now = nand_picture(*cfg, dir);
        std::vector<std::string> wrong;
        if (!now.problems.empty()) wrong.push_back(now.problems.front());
        std::string outside = compare_nand(held, now, span, bs);
        if (!outside.empty() && now.problems.empty())
            wrong.push_back(outside + ", outside the image's span");
        std::string box = last_box(transcript);
        bool error_box = box.rfind("box \"ERROR\"", 0) == 0;
        bool claimed = box.empty() && transcript.find("end 102 0") != std::string::npos;
        const char* outcome;
        if (claimed && verifies(dir, o.image)) {
            outcome = "verified";
            ++verified;
        } else if (claimed) {
            outcome = "reported success";
            wrong.push_back("Flashwright reported success but the flash does not verify");
        } else if (error_box) {
            outcome = "error box";
        } else {
            outcome = "ended otherwise";
            wrong.push_back("Flashwright ended with " + std::to_string(status) +
                            (box.empty() ? ", no error box" : ", its last box " + box));
        }
        std::printf("update %u: %s; %u relocations in force, %u of %u spares used%s%s\n", i,
                    outcome, now.pairs, now.spares_used, now.reserve, error_box ? ": " : "",
                    error_box ? box.c_str() : "");
        for (auto& w : wrong) std::printf("update %u: FAULT: %s\n", i, w.c_str());
        std::fflush(stdout);
        faults += static_cast<uint32_t>(wrong.size());
        if (!claimed) {
            // What the module holds after the failure: it powers on, the
            // flash library builds its map, and nothing outside is lost.
            m.power_on();
            std::string why = nand_map_init_fails(dir);
            if (!why.empty()) {
                std::printf("update %u: FAULT: after a power-on: %s\n", i, why.c_str());
                ++faults;
            }
            m.power_on();
            ended = std::string("update ") + std::to_string(i) + " failed (" + outcome + ", " +
                    std::to_string(now.reserve - now.spares_used) + " spares left unused)";
            held = now;
            break;
        }
        held = now;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "campaign: %u updates, %u verified, %u relocations made (spares %u -> %u of %u), %u "
        "faults; ended: %s (%.1f s)\n",
        done, verified, held.spares_used - spares_at_start, spares_at_start, held.spares_used,
        held.reserve, faults, ended.c_str(), secs);
    return faults == 0 ? 0 : 1;
}

}  // namespace

void add_campaign_command(CLI::App& app, std::function<int()>& action) {
    static Options o;
    auto* c = app.add_subcommand(
        "campaign",
        "Update a NAND module with a BIN image again and again while its blocks fail at random "
        "and wear out, until the spare reserve is used up; checks every update (changes the "
        "module: use one made for it)");
    c->add_option("DIR", o.dir, "module directory (NAND)")->required();
    c->add_option("IMAGE", o.image, "the BIN image (host file)")->required();
    c->add_option("--endurance", o.endurance, "erase cycles a block survives (default 20)");
    c->add_option("--fail-ppm", o.ppm,
                  "blocks per million that fail every erase and program (default 5000)");
    c->add_option("--seed", o.seed, "chooses the failing blocks (default 1)");
    c->add_option("--updates", o.updates, "at most this many updates (default 10000)");
    c->callback([&] { action = [] { return cmd_campaign(o); }; });
}

}  // namespace tessaro_tool
