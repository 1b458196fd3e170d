#include "i2c_target.h"

#include <algorithm>
#include <cstdio>

#include "models.h"

namespace sim::devices {

namespace {

// The 7-bit addresses a target may have: 0x00..0x07 (general call, start
// byte, CBUS, high-speed master codes) and 0x78..0x7F (10-bit addressing)
// are reserved on an I2C bus.
constexpr int64_t kFirstAddress = 0x08;
constexpr int64_t kLastAddress = 0x77;

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

// The module's board when the profile lists no targets: its real-time clock.
toml::array board_targets() {
    toml::table rtc;
    rtc.insert_or_assign("model", "ds1307");
    rtc.insert_or_assign("address", 0x68);
    return toml::array{std::move(rtc)};
}

}  // namespace

I2cTargetSpec::I2cTargetSpec(const toml::table& table, const DeviceSpec& unit, int index)
    : table_(table) {
    std::string where = unit.label() + ", target " + std::to_string(index);
    const toml::node* model = table.get("model");
    if (!model) throw ConfigError(where + ": parameter 'model' is missing");
    auto name = model->value<std::string>();
    if (!name || name->empty())
        throw ConfigError(where + ": parameter 'model' must be the name of an I2C target model");
    model_ = *name;
    where += " (" + model_;
    const toml::node* address = table.get("address");
    if (!address) throw ConfigError(where + "): parameter 'address' is missing");
    auto a = address->value<int64_t>();
    if (!a || *a < kFirstAddress || *a > kLastAddress)
        throw ConfigError(where +
                          "): parameter 'address' must be a 7-bit address from 0x08 to "
                          "0x77 (0x00-0x07 and 0x78-0x7F are reserved on the bus)");
    address_ = static_cast<uint8_t>(*a);
    label_ = where + " at " + hex2(address_) + ")";
}

void I2cTargetSpec::fail(const char* key, const std::string& why) const {
    throw ConfigError(label_ + ": parameter '" + key + "' " + why);
}

void I2cTargetSpec::only(std::initializer_list<const char*> keys) const {
    for (auto&& [key, node] : table_) {
        (void)node;
        std::string k(key.str());
        if (k == "model" || k == "address") continue;
        if (std::none_of(keys.begin(), keys.end(), [&](const char* p) { return k == p; }))
            fail(k.c_str(), "is not a parameter of " + model_);
    }
}

std::vector<std::unique_ptr<I2cTarget>> build_i2c_targets(const DeviceSpec& unit) {
    static const toml::array board = board_targets();
    const toml::array* list = &board;
    if (const toml::node* n = unit.table().get("target")) {
        list = n->as_array();
        if (!list) unit.fail("target", "must be a list of [[device.target]] tables");
    }
    std::vector<std::unique_ptr<I2cTarget>> targets;
    int index = 0;
    for (const toml::node& node : *list) {
        ++index;
        const toml::table* table = node.as_table();
        if (!table) unit.fail("target", "(target " + std::to_string(index) + ") is not a table");
        I2cTargetSpec spec(*table, unit, index);
        auto& all = i2c_target_models();
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const I2cTargetModel& m) { return spec.model() == m.name; });
        if (it == all.end()) {
            std::string known;
            for (const I2cTargetModel& m : all)
                known += (known.empty() ? "" : ", ") + std::string(m.name);
            spec.fail("model", "names no I2C target model (there are: " + known + ")");
        }
        for (size_t i = 0; i < targets.size(); ++i)
            if (targets[i]->address() == spec.address())
                spec.fail("address", "is taken by target " + std::to_string(i + 1) + " (" +
                                         targets[i]->model() + ")");
        targets.push_back(it->make(spec));
    }
    return targets;
}

}  // namespace sim::devices
