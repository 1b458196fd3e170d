#include "device.h"

#include <cstdio>

#include "../core/text.h"

namespace sim::devices {

namespace {}  // namespace

DeviceSpec::DeviceSpec(const toml::table& table, int index) : table_(table) {
    std::string where = "device " + std::to_string(index);
    auto model = table["model"].value<std::string>();
    if (!model || model->empty()) throw ConfigError(where + ": parameter 'model' is missing");
    model_ = *model;
    auto base = table["base"].value_exact<int64_t>();
    if (!base || *base < 0 || *base > 0xFFFFFFFFll)
        throw ConfigError(where + " (" + model_ + "): parameter 'base' must be a 32-bit address");
    if (*base & 3)
        throw ConfigError(where + " (" + model_ + "): parameter 'base' must be 32-bit aligned");
    base_ = static_cast<uint32_t>(*base);
    label_ = where + " (" + model_ + " at " + hex(base_) + ")";
}

void DeviceSpec::fail(const char* key, const std::string& why) const {
    throw ConfigError(label_ + ": parameter '" + key + "' " + why);
}

uint32_t DeviceSpec::word(const char* key, uint32_t fallback, uint32_t min, uint32_t max) const {
    const toml::node* n = table_.get(key);
    if (!n) return fallback;
    auto v = n->value_exact<int64_t>();
    if (!v) fail(key, "must be a number");
    if (*v < static_cast<int64_t>(min) || *v > static_cast<int64_t>(max))
        fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    return static_cast<uint32_t>(*v);
}

bool DeviceSpec::flag(const char* key, bool fallback) const {
    const toml::node* n = table_.get(key);
    if (!n) return fallback;
    auto v = n->value<bool>();
    if (!v) fail(key, "must be true or false");
    return *v;
}

std::string DeviceSpec::text(const char* key, const std::string& fallback) const {
    const toml::node* n = table_.get(key);
    if (!n) return fallback;
    auto v = n->value<std::string>();
    if (!v) fail(key, "must be a string");
    return *v;
}

}  // namespace sim::devices
