#include "vclock.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "module.h"
#include "process_state.h"
#include "shared_file.h"

namespace sim::os {

namespace {

constexpr uint64_t kMagic = 0x4B434F4C43534554ull;  // "TESCLOCK"

std::mutex lock;
SharedMapping mapping;
ClockPage local_page;  // no module attached: a clock of this process alone

}  // namespace

ClockPage& detail::map_clock_page() {
    std::lock_guard<std::mutex> guard(lock);
    if (ClockPage* p = mapped_clock_page.load(std::memory_order_relaxed)) return *p;
    if (!module_attached()) return local_page;
    mapping = map_shared_file(module().run_dir() / "clock", sizeof(ClockPage));
    if (!mapping.base) {
        std::fprintf(stderr, "tessaro: cannot map the module's clock in %s\n",
                     module().run_dir().string().c_str());
        std::abort();
    }
    auto* p = static_cast<ClockPage*>(mapping.base);
    if (mapping.created) p->magic = kMagic;
    mapped_clock_page.store(p, std::memory_order_release);
    return *p;
}

void vclock_detach() {
    std::lock_guard<std::mutex> guard(lock);
    if (detail::mapped_clock_page.load(std::memory_order_relaxed)) unmap_shared(mapping);
    mapping = {};
    detail::mapped_clock_page.store(nullptr, std::memory_order_release);
    local_page.now_ns = 0;
    local_page.systime_base = 0;
}

namespace {
const bool vclock_detach_registered = register_process_reset(ResetStage::clock, vclock_detach);
}  // namespace

}  // namespace sim::os
