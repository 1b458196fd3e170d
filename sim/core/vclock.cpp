#include "vclock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "module.h"
#include "process_state.h"
#include "shared_file.h"

namespace sim::os {

namespace {

constexpr uint64_t kMagic = 0x4B434F4C43534554ull;  // "TESCLOCK"

std::mutex lock;
SharedMapping mapping;
ClockPage local_page;  // no module attached: a clock of this process alone
bool is_program = false;
std::atomic<double> pace_factor{0.0};

// A thread that has been held up for a while (waiting for input, blocked on
// an object) may not bank that time: at most this much of the host's time
// counts as already caught up.
constexpr uint64_t kPaceSlackNs = 20000000;  // 20 ms
// Held only once this far ahead of the host, so that the many small steps of
// bus accesses are held together, not each.
constexpr uint64_t kPaceGrainNs = 1000000;  // 1 ms

uint64_t steady_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t host_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// TESSARO_IDLE_TIME as milliseconds, or nothing: the host's time counts.
std::optional<uint64_t> fixed_idle_ms() {
    const char* env = std::getenv("TESSARO_IDLE_TIME");
    if (!env || !*env) return std::nullopt;
    std::string text = env;
    bool digits = text.size() <= 12;  // up to some 30 years: no overflow in ns
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits)
        throw IdleTimeError("TESSARO_IDLE_TIME \"" + text +
                            "\": expected a number of milliseconds (0: no idle time)");
    return std::stoull(text);
}

}  // namespace

ClockPage& detail::map_clock_page() {
    std::lock_guard<std::mutex> guard(lock);
    if (ClockPage* p = mapped_clock_page.load(std::memory_order_relaxed)) return *p;
    if (!module_attached()) return local_page;
    mapping = map_shared_file(module().run_dir() / "clock", sizeof(ClockPage));
    if (!mapping.base)
        throw ModuleError("cannot map the module's clock in " + module().run_dir().string());
    auto* p = static_cast<ClockPage*>(mapping.base);
    if (mapping.created) p->magic = kMagic;
    mapped_clock_page.store(p, std::memory_order_release);
    return *p;
}

uint64_t vclock_program_started() {
    std::optional<uint64_t> fixed = fixed_idle_ms();
    ClockPage& p = clock_page();
    is_program = true;
    const uint64_t host = host_now_ns();
    uint64_t seen = p.seen_host_ns.load();
    uint64_t add = 0;
    if (fixed) {
        add = *fixed * 1000000ull;
    } else if (seen != 0 && host > seen) {
        // The host time since then that the clock did not move with.
        uint64_t idle = host - seen;
        uint64_t moved = p.now_ns.load() - p.seen_now_ns.load();
        add = idle > moved ? std::min<uint64_t>(idle - moved, kIdleCatchUpMaxMs * 1000000ull) : 0;
    }
    // Two programs starting together catch up once: the one that takes the
    // stamp adds the time.
    if (!p.seen_host_ns.compare_exchange_strong(seen, host)) add = fixed ? add : 0;
    if (add) vclock_advance_ns(add);
    p.seen_now_ns.store(p.now_ns.load());
    return add;
}

void vclock_program_ended() {
    if (!is_program) return;
    ClockPage& p = clock_page();
    p.seen_now_ns.store(p.now_ns.load());
    p.seen_host_ns.store(host_now_ns());
}

void detail::pace_hold(uint64_t ns) {
    double factor = pace_factor.load(std::memory_order_relaxed);
    if (factor <= 0) return;
    // When this thread's work so far is due on the host's steady clock.
    thread_local uint64_t due_ns = 0;
    const uint64_t now = steady_now_ns();
    const uint64_t floor = now > kPaceSlackNs ? now - kPaceSlackNs : 0;
    if (due_ns < floor) due_ns = floor;
    double real = static_cast<double>(ns) / factor;
    // Beyond a year of host time for one step is no pace anybody watches.
    due_ns += real < 3.2e16 ? static_cast<uint64_t>(real) : static_cast<uint64_t>(3.2e16);
    if (due_ns > now + kPaceGrainNs)
        std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - now));
}

void vclock_set_pace(double factor) {
    pace_factor.store(factor > 0 ? factor : 0.0);
    detail::paced.store(factor > 0);
}

double vclock_pace() { return pace_factor.load(); }

double parse_pace(const std::string& text) {
    const std::string wanted = "\"" + text +
                               "\": expected a number of times real time from 0.001 to 1000000 "
                               "(1: as fast as the module runs; larger: faster)";
    // Plain decimal numbers only: no hex, exponents, signs, inf or nan.
    bool plain = !text.empty() && text.size() <= 16 && text.front() != '.' && text.back() != '.';
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            plain = false;
    }
    if (!plain || dots > 1) throw std::invalid_argument(wanted);
    double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v) || v < kMinPace || v > kMaxPace) throw std::invalid_argument(wanted);
    return v;
}

void vclock_detach() {
    std::lock_guard<std::mutex> guard(lock);
    if (detail::mapped_clock_page.load(std::memory_order_relaxed)) unmap_shared(mapping);
    mapping = {};
    detail::mapped_clock_page.store(nullptr, std::memory_order_release);
    local_page.now_ns = 0;
    local_page.systime_base = 0;
    local_page.seen_host_ns = 0;
    local_page.seen_now_ns = 0;
    is_program = false;
    vclock_set_pace(0);
}

namespace {
const bool vclock_detach_registered = register_process_reset(ResetStage::clock, vclock_detach);
}  // namespace

}  // namespace sim::os
