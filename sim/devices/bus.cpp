#include "bus.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "../module/module.h"
#include "../os/vclock.h"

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

}  // namespace

uint32_t bus_read32(uint32_t phys) {
    os::vclock_advance_ns(kBusAccessNs);
    // Device models decode here.
    report_undecoded("read", phys, 0);
    return 0;
}

void bus_write32(uint32_t phys, uint32_t value) {
    os::vclock_advance_ns(kBusAccessNs);
    // Device models decode here.
    report_undecoded("write", phys, value);
}

void bus_reset() {
    std::lock_guard<std::mutex> guard(lock);
    reported.clear();
}

}  // namespace sim::devices
