// The module's hardware as one process sees it: the device models the
// profile attaches, their state in the module's shared hardware state
// (run/hw, mapped by every process of the module), and the bus lock.
//
// Built on the first bus access of a process from the profile's [[device]]
// tables; a bad table stops the process with the error naming the device
// and parameter. A power-on (the module's run/ cleared) gives every device
// its reset state when the state is next created.
//
// Power cut: with the profile's power-cut-at = N (0: none), the Nth bus
// access since power-on, counted across all processes of the module, does
// not happen: every device's power_cut() leaves what it was doing half done,
// the cut is recorded in log/processes.log, and the process ends with
// kPowerCutExitCode (in tests: sim::os::ProcessEnded with that code).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bus_lock.h"
#include "device.h"

namespace sim {
class Profile;
struct ModuleSpec;
}  // namespace sim

namespace sim::devices {

// Exit status of a process whose bus access the power cut fell on.
inline constexpr int kPowerCutExitCode = 99;

class Hardware {
public:
    // The attached module's hardware, built on first use.
    static Hardware& get();
    // The hardware if this process has built it already, else null: the
    // bus's fast path.
    static Hardware* built() { return instance_.load(std::memory_order_acquire); }
    // Builds the device models of a profile without attaching state; throws
    // ConfigError (the module tool checks profiles with it).
    static std::vector<std::unique_ptr<Device>> build_devices(const Profile& profile);

    ~Hardware();

    // The device decoding `phys` (and the offset in it), or null.
    Device* decode(uint32_t phys, uint32_t& offset) {
        const Range* r = last_.load(std::memory_order_relaxed);
        if (r && phys - r->base < r->size) {
            offset = phys - r->base;
            return r->device;
        }
        return decode_slow(phys, offset);
    }
    void lock() { bus_lock(shared_->lock); }
    void unlock() { bus_unlock(shared_->lock); }
    uint64_t access_ns() const { return access_ns_; }

    // Takes the bus lock for one access and counts it; the access the power
    // cut falls on does not return (the lock is released). The count is
    // kept under the lock, so it needs no atomic add of its own.
    void begin_access() {
        lock();
        uint64_t n = shared_->accesses.load(std::memory_order_relaxed) + 1;
        shared_->accesses.store(n, std::memory_order_relaxed);
        if (n == power_cut_at_) cut_power();
    }
    void end_access() { unlock(); }
    // Bus accesses since power-on, by every process of the module.
    uint64_t accesses() const { return shared_->accesses.load(std::memory_order_relaxed); }

    // The first device of a model, for tests and the module tool; null if none.
    Device* find(const std::string& model) const;
    const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    // Every device back to its power-on state (under the bus lock).
    void power_on_reset();

private:
    friend void hardware_reset();
    Hardware();
    Device* decode_slow(uint32_t phys, uint32_t& offset);
    // Under the bus lock: the devices lose power, the lock is released, and
    // the process ends.
    [[noreturn]] void cut_power();

    // The head of the module's shared hardware state; the devices' states
    // follow it.
    struct Shared {
        std::atomic<uint64_t> magic;  // set last by the process that creates the state
        uint64_t layout;
        BusLockStorage lock;
        std::atomic<uint64_t> accesses;  // bus accesses since power-on, written under the lock
    };
    inline static std::atomic<Hardware*> instance_{nullptr};  // read on every access
    // The address range of a device, fixed once the devices are built.
    struct Range {
        uint32_t base;
        uint32_t size;
        Device* device;
    };
    std::vector<std::unique_ptr<Device>> devices_;  // sorted by base
    std::vector<Range> ranges_;                     // the same order
    std::atomic<const Range*> last_{nullptr};       // the last range decoded, by any thread
    Shared* shared_ = nullptr;
    size_t shared_size_ = 0;
    uint64_t access_ns_ = 100;
    uint64_t power_cut_at_ = 0;  // 0: never (the count starts at 1)
};

// Lays out a new module (Module::create) with the files of its devices'
// contents; throws ModuleError.
void create_module(const std::filesystem::path& dir, const ModuleSpec& desc, bool force);

// Drops this process's view of the hardware (the module was detached).
void hardware_reset();

}  // namespace sim::devices
