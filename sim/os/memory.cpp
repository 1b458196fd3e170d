// Memory: the local heap, and the register windows through which the
// module's programs reach the hardware.
//
// Register windows are made the way the module's drivers map physical pages:
// VirtualAlloc(MEM_RESERVE, PAGE_NOACCESS) reserves address space, then
// VirtualCopy(..., PAGE_PHYSICAL) maps physical pages into it. Here the
// reservation is real host address space that stays inaccessible, and each
// VirtualCopy records a window: host range -> physical range. MmioRead32 and
// MmioWrite32 translate a pointer through its window and go to the bus. A
// plain dereference of a window pointer faults, as it should: product code
// reaches registers only through the two accessors (mmio.cpp).
//
// Not modelled: committing memory with VirtualAlloc (MEM_COMMIT), VirtualCopy
// from a virtual source (without PAGE_PHYSICAL), MEM_DECOMMIT, and movable
// local memory (LMEM_MOVEABLE): each fails with an error.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../core/faults.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/text.h"
#include "../devices/bus.h"
#include "mapping.h"
#include "register_windows.h"
#include "vm_posix.h"

namespace sim::os {

namespace {

// ---------------------------------------------------------------------------
// Local heap
// ---------------------------------------------------------------------------

// The module's RAM bounds what a process can hold at once; a request beyond
// it fails as the OS's heap would, instead of exhausting the host.
constexpr size_t kLocalHeapLimit = 256u << 20;

struct LocalHeap {
    std::mutex lock;
    std::unordered_map<void*, size_t> blocks;
    size_t in_use = 0;
};

LocalHeap& local_heap() {
    static LocalHeap* h = new LocalHeap;  // threads may outlive static destruction
    return *h;
}

// ---------------------------------------------------------------------------
// Reservations and register windows
// ---------------------------------------------------------------------------

constexpr size_t kPageSize = 0x1000;
constexpr size_t kAllocationGranularity = 0x10000;  // reservations: 64 KB, as on the OS
constexpr size_t kMaxReservation = 0x40000000;      // 1 GB

struct AddressSpace {
    std::mutex lock;
    std::map<uintptr_t, size_t> reservations;  // base -> size
    std::vector<Window> windows;               // sorted by start, never overlapping
};

AddressSpace& address_space() {
    static AddressSpace* a = new AddressSpace;
    return *a;
}

}  // namespace

bool detail::find_window_slow(uintptr_t addr, Window& out) {
    AddressSpace& as = address_space();
    detail::WindowCache& c = detail::window_cache;
    std::lock_guard<std::mutex> guard(as.lock);
    auto it = std::upper_bound(as.windows.begin(), as.windows.end(), addr,
                               [](uintptr_t a, const Window& w) { return a < w.start; });
    if (it == as.windows.begin()) return false;
    --it;
    if (addr >= it->end) return false;
    c.window = *it;
    c.generation = detail::window_generation.load(std::memory_order_relaxed);
    out = *it;
    return true;
}

size_t reservation_count() {
    AddressSpace& as = address_space();
    std::lock_guard<std::mutex> guard(as.lock);
    return as.reservations.size();
}

size_t window_count() {
    AddressSpace& as = address_space();
    std::lock_guard<std::mutex> guard(as.lock);
    return as.windows.size();
}

namespace {

// Fault subjects: sizes as "0x4004", physical addresses as "0x02000000".
}  // namespace

void memory_reset() {
    {
        LocalHeap& h = local_heap();
        std::lock_guard<std::mutex> guard(h.lock);
        for (auto& [p, n] : h.blocks) std::free(p);
        h.blocks.clear();
        h.in_use = 0;
    }
    {
        AddressSpace& as = address_space();
        std::lock_guard<std::mutex> guard(as.lock);
        for (auto& [base, size] : as.reservations)
            release_address_space(reinterpret_cast<void*>(base), size);
        as.reservations.clear();
        as.windows.clear();
        detail::window_generation.fetch_add(1, std::memory_order_release);
    }
}

namespace {
const bool memory_reset_registered = register_process_reset(ResetStage::memory, memory_reset);
}  // namespace

}  // namespace sim::os

using namespace sim::os;
using sim::hex;

// ---------------------------------------------------------------------------
// Local heap
// ---------------------------------------------------------------------------

HLOCAL WINAPI LocalAlloc(UINT uFlags, UINT uBytes) {
    if (DWORD e = fault_check("LocalAlloc", hex(uBytes, 0))) {
        SetLastError(e);
        return nullptr;
    }
    if (uFlags & ~static_cast<UINT>(LMEM_FIXED | LMEM_ZEROINIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LocalHeap& h = local_heap();
    std::lock_guard<std::mutex> guard(h.lock);
    if (uBytes > kLocalHeapLimit - h.in_use) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A zero-byte block is still a distinct block that LocalFree accepts.
    size_t n = uBytes ? uBytes : 1;
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h.blocks.emplace(p, uBytes);
    h.in_use += uBytes;
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (!hMem) return nullptr;
    if (DWORD e = fault_check("LocalFree")) {
        SetLastError(e);
        return hMem;
    }
    LocalHeap& h = local_heap();
    std::lock_guard<std::mutex> guard(h.lock);
    auto it = h.blocks.find(hMem);
    if (it == h.blocks.end()) {
        // Not a block of this heap, or freed already: refused, never freed twice.
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    h.in_use -= it->second;
    h.blocks.erase(it);
    std::free(hMem);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reservations and register windows
// ---------------------------------------------------------------------------

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, DWORD dwSize, DWORD flAllocationType,
                           DWORD flProtect) {
    if (DWORD e = fault_check("VirtualAlloc", hex(dwSize, 0))) {
        SetLastError(e);
        return nullptr;
    }
    if (flAllocationType & ~static_cast<DWORD>(MEM_RESERVE | MEM_COMMIT) ||
        !(flAllocationType & (MEM_RESERVE | MEM_COMMIT)) || dwSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpAddress || flAllocationType != MEM_RESERVE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (flProtect != PAGE_NOACCESS && flProtect != PAGE_READONLY && flProtect != PAGE_READWRITE &&
        flProtect != (PAGE_READWRITE | PAGE_NOCACHE) &&
        flProtect != (PAGE_NOACCESS | PAGE_NOCACHE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwSize > kMaxReservation) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t size =
        (static_cast<size_t>(dwSize) + kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
    void* p = reserve_address_space(size, kAllocationGranularity);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    AddressSpace& as = address_space();
    std::lock_guard<std::mutex> guard(as.lock);
    as.reservations.emplace(reinterpret_cast<uintptr_t>(p), size);
    return p;
}

BOOL WINAPI VirtualCopy(LPVOID lpvDest, LPVOID lpvSrc, DWORD cbSize, DWORD fdwProtect) {
    // PAGE_PHYSICAL: the source is the physical address divided by 256.
    uint64_t phys = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(lpvSrc)) << 8;
    if (DWORD e = fault_check("VirtualCopy", hex(phys))) {
        SetLastError(e);
        return FALSE;
    }
    DWORD access = fdwProtect & ~static_cast<DWORD>(PAGE_PHYSICAL | PAGE_NOCACHE);
    if (!(fdwProtect & PAGE_PHYSICAL) || (access != PAGE_READWRITE && access != PAGE_READONLY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t dest = reinterpret_cast<uintptr_t>(lpvDest);
    if (cbSize == 0 || (dest & (kPageSize - 1)) || (cbSize & (kPageSize - 1)) ||
        (phys & (kPageSize - 1)) || phys + cbSize > 0x100000000ull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    AddressSpace& as = address_space();
    std::lock_guard<std::mutex> guard(as.lock);
    // Inside one reservation...
    auto r = as.reservations.upper_bound(dest);
    if (r == as.reservations.begin()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    --r;
    if (dest + cbSize > r->first + r->second) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // ...and over no window mapped there already.
    bool cached = !(fdwProtect & PAGE_NOCACHE);
    Window w{dest, dest + cbSize, static_cast<uint32_t>(phys), access == PAGE_READWRITE, cached};
    auto at = std::lower_bound(as.windows.begin(), as.windows.end(), w.start,
                               [](const Window& x, uintptr_t a) { return x.start < a; });
    if ((at != as.windows.end() && at->start < w.end) ||
        (at != as.windows.begin() && std::prev(at)->end > w.start)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    as.windows.insert(at, w);
    detail::window_generation.fetch_add(1, std::memory_order_release);
    // On the module a cached mapping of device registers reads stale values
    // and holds writes back; the simulated bus is never cached, so the
    // mistake would go unseen but for this line.
    if (cached && sim::module_attached()) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "memory: VirtualCopy of physical 0x%08X (%u bytes) without PAGE_NOCACHE\n",
                      static_cast<unsigned>(phys), static_cast<unsigned>(cbSize));
        sim::module().append_log("trace.log", line);
    }
    return TRUE;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType) {
    if (DWORD e = fault_check("VirtualFree")) {
        SetLastError(e);
        return FALSE;
    }
    if (dwFreeType == MEM_DECOMMIT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(lpAddress);
    AddressSpace& as = address_space();
    std::lock_guard<std::mutex> guard(as.lock);
    auto r = as.reservations.find(base);
    if (dwFreeType != MEM_RELEASE || dwSize != 0 || r == as.reservations.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t end = base + r->second;
    as.windows.erase(
        std::remove_if(as.windows.begin(), as.windows.end(),
                       [&](const Window& w) { return w.start >= base && w.end <= end; }),
        as.windows.end());
    detail::window_generation.fetch_add(1, std::memory_order_release);
    release_address_space(lpAddress, r->second);
    as.reservations.erase(r);
    return TRUE;
}
