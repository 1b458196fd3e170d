#include "hardware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "../core/module.h"
#include "../core/runtime.h"
#include "../core/shared_file.h"
#include "bus_lock.h"
#include "models.h"
#include "nand_chip.h"

namespace sim::devices {

namespace {

constexpr uint64_t kMagic = 0x5748534F52415353ull;  // "SSAROSHW"
constexpr size_t kAlign = 64;

size_t align_up(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

std::mutex instance_lock;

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
        std::string layout = d->layout();
        mix(layout.data(), layout.size());
    }
    return h;
}

}  // namespace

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
    for (auto& d : devices_) ranges_.push_back(Range{d->base(), d->size(), d.get()});
    access_ns_ = profile.bus_access_ns();
    power_cut_at_ =
        static_cast<uint64_t>(profile.table()["power-cut-at"].value_exact<int64_t>().value_or(0));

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

Hardware& Hardware::get() {
    Hardware* hw = instance_.load(std::memory_order_acquire);
    if (hw) return *hw;
    std::lock_guard<std::mutex> guard(instance_lock);
    hw = instance_.load(std::memory_order_relaxed);
    if (!hw) {
        hw = new Hardware();
        instance_.store(hw, std::memory_order_release);
    }
    return *hw;
}

Device* Hardware::decode_slow(uint32_t phys, uint32_t& offset) {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), phys,
                               [](uint32_t a, const Range& r) { return a < r.base; });
    if (it == ranges_.begin()) return nullptr;
    const Range& r = *--it;
    if (phys - r.base >= r.size) return nullptr;
    last_.store(&r, std::memory_order_relaxed);
    offset = phys - r.base;
    return r.device;
}

Device* Hardware::find(const std::string& model) const {
    for (auto& d : devices_)
        if (d->model() == model) return d.get();
    return nullptr;
}

void Hardware::cut_power() {
    for (auto& d : devices_) d->power_cut();
    unlock();
    std::string what = "power cut at bus access " + std::to_string(power_cut_at_);
    module().record_process(what);
    os::set_end_reason(what);
    os::end_process(kPowerCutExitCode);
}

void Hardware::power_on_reset() {
    lock();
    for (auto& d : devices_) d->reset();
    unlock();
}

namespace {

std::string processor_name(uint32_t main_id) {
    switch ((main_id >> 4) & 0x3F) {
    case 17: return "PXA27x";
    case 2: return "PXA320";
    case 8: return "PXA300";
    case 9: return "PXA310";
    default: return "PXA3xx";
    }
}

// The flash a module of this processor can carry: PXA27x modules hold NOR
// on the boot chip select, PXA3xx modules NAND behind the data flash
// controller, one of the parts of nand_chip.h.
void check_flash(const ModuleSpec& desc) {
    char id[8];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(desc.flash_id));
    const std::string cpu = processor_name(desc.main_id);
    if (desc.flash_kind == "nor" && !is_pxa27x(desc.main_id))
        throw ModuleError("NOR flash on a " + cpu +
                          ": PXA3xx modules carry NAND flash behind the data flash controller "
                          "(nand:ID with ID " +
                          nand_part_list() + ")");
    if (desc.flash_kind == "nand" && is_pxa27x(desc.main_id))
        throw ModuleError(
            std::string("NAND flash on a PXA27x: PXA27x modules carry NOR flash "
                        "(nor:ID, or a PXA3xx processor with --cpu)"));
    if (desc.flash_kind == "nand" && !nand_part(desc.flash_id))
        throw ModuleError("unknown NAND device " + std::string(id) + ": the modules carry " +
                          nand_part_list());
    if (desc.flash_kind == "nor" && !desc.bad_blocks.empty())
        throw ModuleError("bad blocks are for NAND flash; this module's flash is NOR");
}

}  // namespace

void create_module(const std::filesystem::path& dir, const ModuleSpec& spec, bool force) {
    const ModuleSpec desc = with_default_flash(spec);
    check_flash(desc);
    // The devices of the new profile are checked before anything is made.
    try {
        Hardware::build_devices(Profile::defaults(desc));
    } catch (const ConfigError& e) {
        throw ModuleError(e.what());
    }
    Module::create(dir, desc, force);
    try {
        for (auto& d : Hardware::build_devices(Module(dir).profile())) d->lay_out(dir);
    } catch (const ConfigError& e) {
        throw ModuleError(e.what());
    }
}

void hardware_reset() {
    std::lock_guard<std::mutex> guard(instance_lock);
    delete Hardware::instance_.exchange(nullptr);
}

}  // namespace sim::devices
