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
ClockPage* page = nullptr;
ClockPage local_page;  // no module attached: a clock of this process alone

}  // namespace

ClockPage& clock_page() {
    ClockPage* p = __atomic_load_n(&page, __ATOMIC_ACQUIRE);
    if (p) return *p;
    std::lock_guard<std::mutex> guard(lock);
    if (page) return *page;
    if (!module_attached()) return local_page;
    mapping = map_shared_file(module().run_dir() / "clock", sizeof(ClockPage));
    if (!mapping.base) {
        std::fprintf(stderr, "tessaro: cannot map the module's clock in %s\n",
                     module().run_dir().c_str());
        std::abort();
    }
    p = static_cast<ClockPage*>(mapping.base);
    if (mapping.created) p->magic = kMagic;
    __atomic_store_n(&page, p, __ATOMIC_RELEASE);
    return *p;
}

uint64_t vclock_now_ns() { return clock_page().now_ns.load(std::memory_order_relaxed); }

void vclock_advance_ns(uint64_t ns) {
    clock_page().now_ns.fetch_add(ns, std::memory_order_relaxed);
}

void vclock_detach() {
    std::lock_guard<std::mutex> guard(lock);
    if (page) unmap_shared(mapping);
    mapping = {};
    __atomic_store_n(&page, static_cast<ClockPage*>(nullptr), __ATOMIC_RELEASE);
    local_page.now_ns = 0;
    local_page.systime_base = 0;
}

namespace {
const bool vclock_detach_registered = register_process_reset(ResetStage::clock, vclock_detach);
}  // namespace

}  // namespace sim::os
