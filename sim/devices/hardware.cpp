#include "hardware.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "../core/module.h"
#include "../core/runtime.h"
#include "../core/shared_file.h"
#include "bus_lock.h"
#include "models.h"

namespace sim::devices {

namespace {

constexpr uint64_t kMagic = 0x5748534F52415353ull;  // "SSAROSHW"
constexpr size_t kAlign = 64;

size_t align_up(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

std::mutex instance_lock;
std::atomic<Hardware*> instance{nullptr};  // read without the lock on every access

// FNV-1a over the device list: processes that built different hardware from
// different profiles must not share one state.
uint64_t layout_hash(const std::vector<std::unique_ptr<Device>>& devices) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<const unsigned char*>(p)[i];
            h *= 0x100000001b3ull;
        }
    };
    for (auto& d : devices) {
        mix(d->model().data(), d->model().size());
        uint32_t base = d->base();
        size_t size = d->state_size();
        mix(&base, sizeof base);
        mix(&size, sizeof size);
    }
    return h;
}

}  // namespace

struct Hardware::Shared {
    std::atomic<uint64_t> magic;  // set last by the process that creates the state
    uint64_t layout;
    BusLockStorage lock;
    std::atomic<uint64_t> accesses;  // bus accesses since power-on
};

std::vector<std::unique_ptr<Device>> Hardware::build_devices(const Profile& profile) {
    std::vector<std::unique_ptr<Device>> devices;
    const toml::array* list = profile.table()["device"].as_array();
    if (!list) return devices;
    int index = 0;
    for (const toml::node& node : *list) {
        ++index;
        const toml::table* table = node.as_table();
        if (!table) throw ConfigError("device " + std::to_string(index) + ": not a table");
        DeviceSpec desc(*table, index);
        auto& all = models();
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const Model& m) { return desc.model() == m.name; });
        if (it == all.end()) throw ConfigError(desc.label() + ": no such device model");
        devices.push_back(it->make(desc));
    }
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a->base() < b->base(); });
    for (size_t i = 1; i < devices.size(); ++i) {
        const Device& a = *devices[i - 1];
        if (devices[i]->base() - a.base() < a.size())
            throw ConfigError("devices " + a.model() + " and " + devices[i]->model() +
                              " decode overlapping addresses");
    }
    return devices;
}

Hardware::Hardware() {
    Profile profile = module().profile();
    devices_ = build_devices(profile);
    access_ns_ = profile.bus_access_ns();
    power_cut_at_ = static_cast<uint64_t>(
        profile.table()["power-cut-at"].value_exact<int64_t>().value_or(0));

    size_t size = align_up(sizeof(Shared));
    std::vector<size_t> offsets;
    for (auto& d : devices_) {
        offsets.push_back(size);
        size += align_up(std::max<size_t>(d->state_size(), 1));
    }
    os::SharedMapping m = os::map_shared_file(module().run_dir() / "hw", size);
    if (!m.base) throw ConfigError("cannot map the module's hardware state in run/");
    shared_ = static_cast<Shared*>(m.base);
    shared_size_ = size;
    accesses_ = &shared_->accesses;
    auto* bytes = static_cast<unsigned char*>(m.base);
    for (size_t i = 0; i < devices_.size(); ++i) devices_[i]->attach_state(bytes + offsets[i]);

    uint64_t layout = layout_hash(devices_) ^ sizeof(Shared);
    if (m.created) {
        // First process since power-on: the devices come up in reset.
        bus_lock_init(shared_->lock);
        shared_->layout = layout;
        for (auto& d : devices_) d->reset();
        shared_->magic.store(kMagic, std::memory_order_release);
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (shared_->magic.load(std::memory_order_acquire) != kMagic) {
            if (std::chrono::steady_clock::now() > deadline)
                throw ConfigError("the module's hardware state in run/ is not initialised");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (shared_->layout != layout)
            throw ConfigError(
                "the module's devices changed since it was powered on; power it on again "
                "(tessaro boot)");
    }
}

Hardware::~Hardware() { os::unmap_shared({shared_, shared_size_, false}); }

Hardware* Hardware::built() { return instance.load(std::memory_order_acquire); }

Hardware& Hardware::get() {
    Hardware* hw = instance.load(std::memory_order_acquire);
    if (hw) return *hw;
    std::lock_guard<std::mutex> guard(instance_lock);
    hw = instance.load(std::memory_order_relaxed);
    if (!hw) {
        hw = new Hardware();
        instance.store(hw, std::memory_order_release);
    }
    return *hw;
}

Device* Hardware::decode_slow(uint32_t phys, uint32_t& offset) {
    auto it = std::upper_bound(devices_.begin(), devices_.end(), phys,
                               [](uint32_t a, const auto& d) { return a < d->base(); });
    if (it == devices_.begin()) return nullptr;
    Device* d = (--it)->get();
    if (phys - d->base() >= d->size()) return nullptr;
    last_.store(d, std::memory_order_relaxed);
    offset = phys - d->base();
    return d;
}

void Hardware::lock() { bus_lock(shared_->lock); }
void Hardware::unlock() { bus_unlock(shared_->lock); }

Device* Hardware::find(const std::string& model) const {
    for (auto& d : devices_)
        if (d->model() == model) return d.get();
    return nullptr;
}

void Hardware::cut_power() {
    lock();
    for (auto& d : devices_) d->power_cut();
    unlock();
    module().record_process("power cut at bus access " + std::to_string(power_cut_at_));
    os::end_process(kPowerCutExitCode);
}

void Hardware::power_on_reset() {
    lock();
    for (auto& d : devices_) d->reset();
    unlock();
}

void create_module(const std::filesystem::path& dir, const ModuleSpec& desc, bool force) {
    Module::create(dir, desc, force);
    try {
        for (auto& d : Hardware::build_devices(Module(dir).profile())) d->lay_out(dir);
    } catch (const ConfigError& e) {
        throw ModuleError(e.what());
    }
}

void hardware_reset() {
    std::lock_guard<std::mutex> guard(instance_lock);
    delete instance.exchange(nullptr);
}

}  // namespace sim::devices
