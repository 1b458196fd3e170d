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

#include "device.h"

namespace sim {
class Profile;
struct ModuleSpec;
}

namespace sim::devices {

// Exit status of a process whose bus access the power cut fell on.
inline constexpr int kPowerCutExitCode = 99;

class Hardware {
public:
    // The attached module's hardware, built on first use.
    static Hardware& get();
    // The hardware if this process has built it already, else null: the
    // bus's fast path.
    static Hardware* built();
    // Builds the device models of a profile without attaching state; throws
    // ConfigError (the module tool checks profiles with it).
    static std::vector<std::unique_ptr<Device>> build_devices(const Profile& profile);

    ~Hardware();

    // The device decoding `phys` (and the offset in it), or null.
    Device* decode(uint32_t phys, uint32_t& offset) {
        Device* d = last_.load(std::memory_order_relaxed);
        if (d && phys - d->base() < d->size()) {
            offset = phys - d->base();
            return d;
        }
        return decode_slow(phys, offset);
    }
    void lock();
    void unlock();
    uint64_t access_ns() const { return access_ns_; }

    // Counts one bus access; the one the power cut falls on does not return.
    void count_access() {
        if (accesses_->fetch_add(1, std::memory_order_relaxed) + 1 == power_cut_at_) cut_power();
    }
    // Bus accesses since power-on, by every process of the module.
    uint64_t accesses() const { return accesses_->load(std::memory_order_relaxed); }

    // The first device of a model, for tests and the module tool; null if none.
    Device* find(const std::string& model) const;
    const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    // Every device back to its power-on state (under the bus lock).
    void power_on_reset();

private:
    Hardware();
    Device* decode_slow(uint32_t phys, uint32_t& offset);
    [[noreturn]] void cut_power();

    struct Shared;
    std::vector<std::unique_ptr<Device>> devices_;  // sorted by base
    std::atomic<Device*> last_{nullptr};  // the last device decoded, by any thread
    Shared* shared_ = nullptr;
    size_t shared_size_ = 0;
    uint64_t access_ns_ = 100;
    std::atomic<uint64_t>* accesses_ = nullptr;  // in the shared state
    uint64_t power_cut_at_ = 0;                  // 0: never (the count starts at 1)
};

// Lays out a new module (Module::create) with the files of its devices'
// contents; throws ModuleError.
void create_module(const std::filesystem::path& dir, const ModuleSpec& desc, bool force);

// Drops this process's view of the hardware (the module was detached).
void hardware_reset();

}  // namespace sim::devices
