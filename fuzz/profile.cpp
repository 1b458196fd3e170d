// The module profile (module.toml) as the tool and the simulator read it: a
// fuzzed text is refused with a ModuleError or read; a profile that was read
// dumps to a text that reads back to the same dump, every key's value reads
// and sets back unchanged, and the typed reads and the device tables either
// give values or refuse with the error they document, never another one.
#include "core/profile.h"

#include <string>

#include "devices/device.h"
#include "devices/hardware.h"
#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    sim::Profile p;
    try {
        p = sim::Profile::parse(text, "module.toml");
    } catch (const sim::ModuleError&) {
        return 0;
    }
    std::string first = p.dump();
    sim::Profile again;
    try {
        again = sim::Profile::parse(first, "dump");
    } catch (const sim::ModuleError& e) {
        fuzz::fail(__FILE__, __LINE__,
                   std::string("the dump does not read back: ") + e.what() + "\n" + first);
    }
    FUZZ_CHECK_MSG(again.dump() == first, first);

    // The keys `set` takes at all (some are fixed when the module is made).
    static const std::vector<std::string> settable = [] {
        std::vector<std::string> keys;
        sim::Profile d = sim::Profile::defaults(sim::ModuleSpec{});
        for (const std::string& key : sim::Profile::keys()) {
            try {
                d.set(key, d.get(key));
                keys.push_back(key);
            } catch (const sim::ModuleError&) {
            }
        }
        return keys;
    }();
    for (const std::string& key : settable) {
        std::string value;
        try {
            value = p.get(key);
        } catch (const sim::ModuleError&) {
            continue;  // a value the key's reader refuses
        }
        sim::Profile q = p;
        try {
            q.set(key, value);
        } catch (const sim::ModuleError& e) {
            fuzz::fail(__FILE__, __LINE__,
                       "get " + key + " gave \"" + value + "\", which set refuses: " + e.what());
        }
        FUZZ_CHECK_MSG(q.get(key) == value, key + " = " + value);
    }

    auto refused = [](auto read) {
        try {
            read();
        } catch (const sim::ModuleError&) {
        }
    };
    refused([&] { p.cpu_main_id(); });
    refused([&] { p.flash_kind(); });
    refused([&] { p.flash_device_id(); });
    for (uint32_t s : {0u, 5u, 12u, 7u}) refused([&] { p.config_setting(s); });
    refused([&] { p.image_version(); });
    refused([&] { p.shift_held(); });
    refused([&] { p.bus_access_ns(); });
    refused([&] { p.clear_registry_ok(); });
    refused([&] { p.flash_disk(); });
    refused([&] { p.network_ready_after_ms(); });
    try {
        sim::devices::Hardware::build_devices(p);
    } catch (const sim::devices::ConfigError&) {
    } catch (const sim::ModuleError&) {
    }
    return 0;
}
