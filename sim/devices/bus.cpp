#include "bus.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/runtime.h"
#include "../core/vclock.h"
#include "hardware.h"

namespace sim::devices {

namespace {

std::mutex lock;
std::unordered_set<uint32_t> reported;

void report_undecoded(const char* what, uint32_t phys, uint32_t value) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!reported.insert(phys).second) return;
    }
    if (!module_attached()) return;
    char line[96];
    if (what[0] == 'r')
        std::snprintf(line, sizeof line, "bus: read of undecoded address 0x%08X (reads 0)\n",
                      static_cast<unsigned>(phys));
    else
        std::snprintf(line, sizeof line,
                      "bus: write of 0x%08X to undecoded address 0x%08X (ignored)\n",
                      static_cast<unsigned>(value), static_cast<unsigned>(phys));
    module().append_log("trace.log", line);
}

// The hardware of the attached module; a profile whose devices cannot be
// built stops the process: no program can run on hardware that is not there.
Hardware* hardware() {
    if (Hardware* hw = Hardware::built()) return hw;
    if (!module_attached()) return nullptr;
    try {
        return &Hardware::get();
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "tessaro: module hardware: %s\n", e.what());
        std::fflush(stderr);
        os::end_process(1);
    } catch (const ModuleError& e) {
        std::fprintf(stderr, "tessaro: module hardware: %s\n", e.what());
        std::fflush(stderr);
        os::end_process(1);
    }
}

using detail::BusCycle;

// The write log of a power-cut sweep: with TESSARO_BUS_WRITES naming a file,
// the number (since power-on) of every write a device decodes is appended to
// it, one a line with the physical address and the value written, so that
// the sweep can cut the power at each command the program gives the flash
// and tell the commands apart. The log sends every access down the slow path.
std::FILE* open_write_log() {
    const char* path = std::getenv("TESSARO_BUS_WRITES");
    std::FILE* f = path && *path ? std::fopen(path, "a") : nullptr;
    if (f) detail::bus_watching.store(true, std::memory_order_relaxed);
    return f;
}
std::FILE* const write_log = open_write_log();

using detail::bus_watching;

struct Watch {
    std::mutex lock;
    uint32_t first = 1, last = 0;  // nothing until a watch starts (the write log watches)
    std::vector<BusAccess> seen;
};

Watch& watch() {
    static Watch w;
    return w;
}

void watch_note(bool write, uint32_t phys, uint32_t value) {
    Watch& w = watch();
    std::lock_guard<std::mutex> guard(w.lock);
    if (bus_watching.load(std::memory_order_relaxed) && phys >= w.first && phys <= w.last)
        w.seen.push_back(BusAccess{write, phys, value});
}

}  // namespace

// An access with no hardware built yet (the first of the process), one
// that no device decodes, or one with a watch on. Counted and timed as
// every access is; the power cut can fall on it.
uint32_t detail::bus_read32_slow(uint32_t phys) {
    Hardware* hw = hardware();
    uint32_t offset;
    Device* d = hw ? hw->decode(phys, offset) : nullptr;
    uint32_t value = 0;
    if (!hw) {
        os::vclock_advance_ns(kBusAccessNs);
    } else {
        BusCycle cycle(*hw);
        os::vclock_advance_ns(hw->access_ns());
        if (d) value = d->read32(offset);
    }
    if (!d) report_undecoded("read", phys, 0);
    if (bus_watching.load(std::memory_order_relaxed)) watch_note(false, phys, value);
    return value;
}

void detail::bus_write32_slow(uint32_t phys, uint32_t value) {
    if (bus_watching.load(std::memory_order_relaxed)) watch_note(true, phys, value);
    Hardware* hw = hardware();
    uint32_t offset;
    Device* d = hw ? hw->decode(phys, offset) : nullptr;
    if (!hw) {
        os::vclock_advance_ns(kBusAccessNs);
    } else {
        BusCycle cycle(*hw);
        os::vclock_advance_ns(hw->access_ns());
        if (d) d->write32(offset, value);
        if (d && write_log) {
            std::fprintf(write_log, "%llu 0x%08X 0x%08X\n",
                         static_cast<unsigned long long>(hw->accesses()), phys, value);
            std::fflush(write_log);
        }
    }
    if (!d) report_undecoded("write", phys, value);
}

void bus_watch_start(uint32_t first, uint32_t last) {
    Watch& w = watch();
    std::lock_guard<std::mutex> guard(w.lock);
    w.first = first;
    w.last = last;
    w.seen.clear();
    bus_watching.store(true, std::memory_order_relaxed);
}

std::vector<BusAccess> bus_watch_take() {
    Watch& w = watch();
    std::lock_guard<std::mutex> guard(w.lock);
    bus_watching.store(false, std::memory_order_relaxed);
    std::vector<BusAccess> out;
    out.swap(w.seen);
    return out;
}

void bus_reset() {
    {
        std::lock_guard<std::mutex> guard(lock);
        reported.clear();
    }
    bus_watch_take();
    if (write_log) bus_watching.store(true, std::memory_order_relaxed);
    hardware_reset();
}

namespace {
const bool bus_reset_registered = os::register_process_reset(os::ResetStage::bus, bus_reset);
}  // namespace

}  // namespace sim::devices
