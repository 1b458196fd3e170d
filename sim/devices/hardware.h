// The module's hardware as one process sees it: the device models the
// profile attaches, their state in the module's shared hardware state
// (run/hw, mapped by every process of the module), and the bus lock.
//
// Built on the first bus access of a process from the profile's [[device]]
// tables; a bad table stops the process with the error naming the device
// and parameter. A power-on (the module's run/ cleared) gives every device
// its reset state when the state is next created.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace sim {
class Profile;
}

namespace sim::devices {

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

    // The first device of a model, for tests and the module tool; null if none.
    Device* find(const std::string& model) const;
    const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    // Every device back to its power-on state (under the bus lock).
    void power_on_reset();

private:
    Hardware();
    Device* decode_slow(uint32_t phys, uint32_t& offset);

    struct Shared;
    std::vector<std::unique_ptr<Device>> devices_;  // sorted by base
    std::atomic<Device*> last_{nullptr};  // the last device decoded, by any thread
    Shared* shared_ = nullptr;
    size_t shared_size_ = 0;
    uint64_t access_ns_ = 100;
};

// Drops this process's view of the hardware (the module was detached).
void hardware_reset();

}  // namespace sim::devices
