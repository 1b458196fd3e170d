#include "profile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <sstream>

#include "text.h"

namespace sim {

namespace {

constexpr int64_t kFormat = 1;  // the profile's "tessaro" format number

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

toml::value<int64_t> hex_node(uint32_t v) {
    toml::value<int64_t> node(static_cast<int64_t>(v));
    node.flags(toml::value_flags::format_as_hexadecimal);
    return node;
}

[[noreturn]] void bad(std::string_view key, std::string_view value, std::string_view expected) {
    throw ModuleError("bad value \"" + std::string(value) + "\" for " + std::string(key) +
                      ": expected " + std::string(expected));
}

uint32_t word_of(const toml::node& n) {
    // Integers only: a float is no word, and toml++'s conversion of one
    // casts it before it checks its range.
    auto v = n.value_exact<int64_t>();
    if (!v || *v < 0 || *v > 0xFFFFFFFFll) throw ModuleError("not a 32-bit word");
    return static_cast<uint32_t>(*v);
}

// One key of the profile: how `tessaro set` reads it, how `get` shows it.
struct KeyDef {
    const char* name;
    bool settable;
    const char* expected;
    std::function<void(toml::table&, std::string_view key, std::string_view value)> set;
    std::function<std::string(const toml::node&)> format;
};

// Stores a value at the key's place: "config.5" is [config] "5".
template <class Node>
void put(toml::table& t, std::string_view key, Node&& node) {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) {
        t.insert_or_assign(key, std::forward<Node>(node));
        return;
    }
    auto sub = std::string(key.substr(0, dot));
    if (!t[sub].is_table()) t.insert_or_assign(sub, toml::table{});
    t[sub].as_table()->insert_or_assign(key.substr(dot + 1), std::forward<Node>(node));
}

const toml::node* find(const toml::table& t, std::string_view key) {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return t.get(key);
    auto sub = t.get_as<toml::table>(key.substr(0, dot));
    return sub ? sub->get(key.substr(dot + 1)) : nullptr;
}

KeyDef choice_key(const char* name, const char* a, const char* b) {
    std::string expected = std::string(a) + " or " + b;
    return KeyDef{name, true, "",
                  [a, b, expected](toml::table& t, std::string_view key, std::string_view value) {
                      std::string v = lower(std::string(trim(value)));
                      if (v != a && v != b) bad(key, value, expected);
                      put(t, key, v);
                  },
                  [a, b](const toml::node& n) {
                      auto v = n.value<std::string>();
                      if (!v || (*v != a && *v != b)) throw ModuleError("not a known state");
                      return *v;
                  }};
}

bool sixteen_hex_digits(const std::string& v) {
    return v.size() == 16 && std::all_of(v.begin(), v.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// A kernel configuration setting: its words or "unanswered".
KeyDef config_key(const char* name, size_t words) {
    return KeyDef{name, true, "",
                  [words](toml::table& t, std::string_view key, std::string_view value) {
                      std::string v(trim(value));
                      if (lower(v) == "unanswered") {
                          put(t, key, std::string("unanswered"));
                          return;
                      }
                      if (words == 0) {  // setting 0: 8 opaque bytes as 16 hex digits
                          if (!sixteen_hex_digits(v))
                              bad(key, value, "16 hex digits or unanswered");
                          put(t, key, lower(v));
                          return;
                      }
                      std::vector<uint32_t> list;
                      std::stringstream ss(v);
                      std::string item;
                      while (std::getline(ss, item, ',')) {
                          auto w = parse_word(item);
                          if (!w)
                              bad(key, value,
                                  words == 1 ? "a word or unanswered"
                                             : "six comma-separated words or unanswered");
                          list.push_back(*w);
                      }
                      if (list.size() != words)
                          bad(key, value,
                              words == 1 ? "a word or unanswered"
                                         : "six comma-separated words or unanswered");
                      if (words == 1) {
                          put(t, key, hex_node(list[0]));
                          return;
                      }
                      toml::array arr;
                      for (auto w : list) arr.push_back(hex_node(w));
                      put(t, key, std::move(arr));
                  },
                  [words](const toml::node& n) -> std::string {
                      if (auto s = n.value<std::string>()) {
                          if (*s == "unanswered") return *s;
                          // Setting 0 as set writes it: its digits in lower case.
                          if (words == 0 && sixteen_hex_digits(*s)) return lower(*s);
                          throw ModuleError("not a setting");
                      }
                      if (words == 1) return hex(word_of(n));
                      auto arr = n.as_array();
                      if (!arr || arr->size() != words) throw ModuleError("not a setting");
                      std::string out;
                      for (auto& e : *arr) out += (out.empty() ? "" : ",") + hex(word_of(e));
                      return out;
                  }};
}

const std::vector<KeyDef>& key_table() {
    static const std::vector<KeyDef> keys = {
        {"cpu", false, "", nullptr, [](const toml::node& n) { return hex(word_of(n)); }},
        {"flash", false, "", nullptr,
         [](const toml::node& n) {
             auto v = n.value<std::string>();
             if (!v) throw ModuleError("not a flash device");
             ModuleSpec s;
             parse_flash(*v, s);
             return *v;
         }},
        config_key("config.0", 0),
        config_key("config.5", 6),
        config_key("config.12", 1),
        {"image-version", true, "",
         [](toml::table& t, std::string_view key, std::string_view value) {
             std::vector<uint32_t> list;
             std::stringstream ss{std::string(value)};
             std::string item;
             while (std::getline(ss, item, ',')) {
                 auto w = parse_word(item);
                 if (!w) bad(key, value, "kind,major,minor-and-build");
                 list.push_back(*w);
             }
             if (list.size() != 3) bad(key, value, "kind,major,minor-and-build");
             toml::array arr;
             for (auto w : list) arr.push_back(hex_node(w));
             put(t, key, std::move(arr));
         },
         [](const toml::node& n) {
             auto arr = n.as_array();
             if (!arr || arr->size() != 3) throw ModuleError("not kind,major,minor");
             std::string out;
             for (auto& e : *arr) out += (out.empty() ? "" : ",") + hex(word_of(e));
             return out;
         }},
        {"bus-access-ns", true, "",
         [](toml::table& t, std::string_view key, std::string_view value) {
             auto w = parse_word(value);
             if (!w || *w == 0 || *w > 1000000) bad(key, value, "nanoseconds, 1 to 1000000");
             put(t, key, static_cast<int64_t>(*w));
         },
         [](const toml::node& n) {
             uint32_t w = word_of(n);
             if (w == 0 || w > 1000000) throw ModuleError("not 1 to 1000000 ns");
             return std::to_string(w);
         }},
        // The bus access (counted from 1 since power-on, across the module's
        // processes) that the power cut falls on; 0: none.
        {"power-cut-at", true, "",
         [](toml::table& t, std::string_view key, std::string_view value) {
             auto w = parse_word(value);
             if (!w) bad(key, value, "a bus access number, 0 for no power cut");
             put(t, key, static_cast<int64_t>(*w));
         },
         [](const toml::node& n) { return std::to_string(word_of(n)); }},
        // The Shift key: down or up ("held", the older word, is down).
        {"shift", true, "",
         [](toml::table& t, std::string_view key, std::string_view value) {
             std::string v = lower(std::string(trim(value)));
             if (v == "held") v = "down";
             if (v != "down" && v != "up") bad(key, value, "down or up (held: down)");
             put(t, key, v);
         },
         [](const toml::node& n) {
             auto v = n.value<std::string>();
             if (v && (*v == "down" || *v == "held")) return std::string("down");
             if (v && *v == "up") return *v;
             throw ModuleError("not down or up");
         }},
        choice_key("clear-registry", "ok", "fail"),
        // The storage manager's store "DSK0:" (the module's flash disk).
        choice_key("flash-disk", "yes", "no"),
        // The module's network: ready, down, or ready once N ms of virtual
        // time have passed since power-on.
        {"network", true, "",
         [](toml::table& t, std::string_view key, std::string_view value) {
             std::string v = lower(std::string(trim(value)));
             if (v != "ready" && v != "down") {
                 static const std::string after = "ready-after:";
                 std::optional<uint32_t> ms;
                 if (v.compare(0, after.size(), after) == 0)
                     ms = parse_word(v.substr(after.size()));
                 if (!ms) bad(key, value, "ready, down or ready-after:MS");
                 v = after + std::to_string(*ms);
             }
             put(t, key, v);
         },
         [](const toml::node& n) {
             auto v = n.value<std::string>();
             static const std::string after = "ready-after:";
             if (v && (*v == "ready" || *v == "down")) return *v;
             // The time as set writes it ("ready-after:0500" is 500 ms).
             if (v && v->compare(0, after.size(), after) == 0)
                 if (auto ms = parse_word(v->substr(after.size())))
                     return after + std::to_string(*ms);
             throw ModuleError("not ready, down or ready-after:MS");
         }},
    };
    return keys;
}

const KeyDef& key_def(std::string_view key) {
    for (auto& k : key_table())
        if (key == k.name) return k;
    throw ModuleError("unknown key \"" + std::string(key) + "\"");
}

}  // namespace

std::optional<uint32_t> parse_word(std::string_view text) {
    std::string s(trim(text));
    if (s.empty()) return std::nullopt;
    int base = 10;
    size_t i = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

uint32_t parse_cpu(std::string_view text) {
    std::string s = lower(std::string(trim(text)));
    // Main ID registers as the processors report them (XScale core, ARM
    // implementer 0x69): product number in bits 9..4.
    if (s == "pxa270") return 0x69054117;  // product 0x11
    if (s == "pxa320") return 0x69056825;  // product 0x02
    if (s == "pxa300") return 0x69056886;  // product 0x08
    if (s == "pxa310") return 0x69056892;  // product 0x09
    if (s.rfind("0x", 0) == 0) {
        if (auto v = parse_word(s)) return *v;
    }
    throw ModuleError("bad processor \"" + std::string(text) +
                      "\": expected pxa270, pxa300, pxa310, pxa320 or 0xMAINID");
}

void parse_flash(std::string_view text, ModuleSpec& desc) {
    std::string s = lower(std::string(trim(text)));
    auto colon = s.find(':');
    std::string kind = colon == std::string::npos ? "" : s.substr(0, colon);
    std::optional<uint32_t> id;
    if (colon != std::string::npos && s.compare(colon + 1, 2, "0x") == 0)
        id = parse_word(s.substr(colon + 1));
    if ((kind != "nor" && kind != "nand") || !id || *id > 0xFFFF)
        throw ModuleError("bad flash \"" + std::string(text) +
                          "\": expected nor:0xID or nand:0xID");
    desc.flash_kind = kind;
    desc.flash_id = *id;
}

ModuleSpec with_default_flash(ModuleSpec desc) {
    if (desc.flash_kind.empty()) {
        bool nor = is_pxa27x(desc.main_id);
        desc.flash_kind = nor ? "nor" : "nand";
        if (desc.flash_id == 0) desc.flash_id = nor ? 0x0018 : 0xD3EC;
    }
    return desc;
}

Profile Profile::defaults(const ModuleSpec& spec) {
    const ModuleSpec desc = with_default_flash(spec);
    Profile p;
    p.table_.insert_or_assign("tessaro", kFormat);
    p.table_.insert_or_assign("cpu", hex_node(desc.main_id));
    p.table_.insert_or_assign("flash", desc.flash_kind + ":" + hex(desc.flash_id, 4));
    p.set("config.0", "0000000000000000");
    // OS images at 0x80000; one 256 KB registry copy at 0x1400000.
    p.set("config.5", "0x80000,0x1400000,0x40000,0,0,0");
    p.set("config.12", "0");
    p.set("image-version", "1,5,0");
    p.set("shift", "up");
    p.set("clear-registry", "ok");
    p.set("flash-disk", "yes");
    p.set("network", "ready");
    p.set("bus-access-ns", "100");
    p.set("power-cut-at", "0");
    // The on-chip peripherals of the processor, at their physical addresses.
    auto device = [](const char* model, uint32_t base) {
        toml::table t;
        t.insert_or_assign("model", model);
        t.insert_or_assign("base", hex_node(base));
        return t;
    };
    toml::array devices;
    if (desc.flash_kind == "nor") {
        // The NOR chip pair on the boot chip select (sim/devices/nor_pair.h).
        toml::table nor = device("nor-pair", 0);
        nor.insert_or_assign("device-id", hex_node(desc.flash_id));
        devices.push_back(std::move(nor));
    }
    if (is_pxa27x(desc.main_id)) {
        devices.push_back(device("pxa27x-gpio", 0x40E00000));
        devices.push_back(device("pxa27x-clock", 0x41300000));
    } else {  // PXA3xx
        devices.push_back(device("pxa3xx-gpio", 0x40E00000));
        devices.push_back(device("pxa3xx-mfp", 0x40E10000));
        devices.push_back(device("pxa3xx-clock", 0x41340000));
    }
    if (desc.flash_kind == "nand") {
        // The data flash controller with its NAND devices
        // (sim/devices/pxa3xx_dfc.h).
        toml::table dfc = device("pxa3xx-dfc", 0x43100000);
        dfc.insert_or_assign("device-id", hex_node(desc.flash_id));
        if (!desc.bad_blocks.empty()) {
            toml::array bad;
            for (uint32_t b : desc.bad_blocks) bad.push_back(static_cast<int64_t>(b));
            dfc.insert_or_assign("bad-blocks", std::move(bad));
        }
        devices.push_back(std::move(dfc));
    }
    // The I2C unit, with the board's real-time clock chip on its bus at
    // 0x68 (pxa_i2c.h, i2c_target.h).
    toml::table i2c = device("pxa-i2c", 0x40301680);
    toml::table rtc;
    rtc.insert_or_assign("model", "ds1307");
    rtc.insert_or_assign("address", hex_node(0x68));
    i2c.insert_or_assign("target", toml::array{std::move(rtc)});
    devices.push_back(std::move(i2c));
    p.table_.insert_or_assign("device", std::move(devices));
    return p;
}

Profile Profile::parse(std::string_view text, std::string_view source) {
    Profile p;
    try {
        p.table_ = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << source << ": not a module profile: " << e.description() << " (line "
            << e.source().begin.line << ")";
        throw ModuleError(msg.str());
    }
    if (p.table_["tessaro"].value_exact<int64_t>() != kFormat)
        throw ModuleError(std::string(source) + ": not a module profile (no \"tessaro = 1\")");
    for (auto& k : key_table()) {
        const toml::node* n = find(p.table_, k.name);
        if (!n && k.settable) {
            // A key newer than the module: it takes the value a new module gets.
            static const Profile fresh = defaults(ModuleSpec{});
            p.set(k.name, fresh.get(k.name));
            n = find(p.table_, k.name);
        }
        if (!n) throw ModuleError(std::string(source) + ": " + k.name + " is missing");
        try {
            k.format(*n);
        } catch (const ModuleError& e) {
            throw ModuleError(std::string(source) + ": " + k.name + ": " + e.what());
        }
    }
    // The hardware is the device models' to check (when it is built); that
    // there is a list of it is the profile's. A module without any device
    // says so with an empty list.
    if (!p.table_["device"].is_array())
        throw ModuleError(std::string(source) +
                          ": no [[device]] tables: the module's hardware is missing "
                          "(device = [] for a module without any)");
    return p;
}

std::string Profile::dump() const {
    std::ostringstream out;
    out << "# Tessaro simulated module\n" << table_ << "\n";
    return out.str();
}

std::string Profile::get(std::string_view key) const {
    const KeyDef& k = key_def(key);
    const toml::node* n = find(table_, key);
    if (!n) throw ModuleError(std::string(key) + " is missing from the profile");
    return k.format(*n);
}

void Profile::set(std::string_view key, std::string_view value) {
    const KeyDef& k = key_def(key);
    if (!k.settable) throw ModuleError(std::string(key) + " is fixed when the module is created");
    k.set(table_, key, value);
}

std::vector<std::string> Profile::keys() {
    std::vector<std::string> out;
    for (auto& k : key_table()) out.push_back(k.name);
    return out;
}

uint32_t Profile::cpu_main_id() const { return word_of(*find(table_, "cpu")); }

std::string Profile::flash_kind() const {
    ModuleSpec s;
    parse_flash(*table_["flash"].value<std::string>(), s);
    return s.flash_kind;
}

uint32_t Profile::flash_device_id() const {
    ModuleSpec s;
    parse_flash(*table_["flash"].value<std::string>(), s);
    return s.flash_id;
}

std::optional<std::vector<uint8_t>> Profile::config_setting(uint32_t selector) const {
    if (selector != 0 && selector != 5 && selector != 12) return std::nullopt;
    std::string key = "config." + std::to_string(selector);
    const toml::node* n = find(table_, key);
    if (!n) return std::nullopt;
    std::vector<uint8_t> bytes;
    if (auto s = n->value<std::string>()) {
        if (*s == "unanswered" || selector != 0 || !sixteen_hex_digits(*s)) return std::nullopt;
        for (size_t i = 0; i + 1 < s->size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(s->substr(i, 2), nullptr, 16)));
        return bytes;
    }
    auto push = [&bytes](uint32_t w) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    if (auto arr = n->as_array()) {
        for (auto& e : *arr) push(word_of(e));
    } else {
        push(word_of(*n));
    }
    return bytes;
}

bool Profile::set_config_setting(uint32_t selector, const std::vector<uint8_t>& bytes) {
    size_t size = selector == 0 ? 8 : selector == 5 ? 24 : selector == 12 ? 4 : 0;
    if (size == 0 || bytes.size() != size) return false;
    std::string value;
    char buf[16];
    if (selector == 0) {
        for (auto b : bytes) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            value += buf;
        }
    } else {
        for (size_t i = 0; i < size; i += 4) {
            uint32_t w = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                         static_cast<uint32_t>(bytes[i + 3]) << 24;
            value += (value.empty() ? "" : ",") + hex(w);
        }
    }
    set("config." + std::to_string(selector), value);
    return true;
}

std::array<uint32_t, 3> Profile::image_version() const {
    auto arr = find(table_, "image-version")->as_array();
    return {word_of((*arr)[0]), word_of((*arr)[1]), word_of((*arr)[2])};
}

uint32_t Profile::bus_access_ns() const { return word_of(*find(table_, "bus-access-ns")); }

bool Profile::shift_held() const {
    auto v = table_["shift"].value<std::string>();
    return v == "down" || v == "held";
}

bool Profile::clear_registry_ok() const {
    return table_["clear-registry"].value<std::string>() == "ok";
}

bool Profile::flash_disk() const { return table_["flash-disk"].value<std::string>() == "yes"; }

std::optional<uint32_t> Profile::network_ready_after_ms() const {
    auto v = table_["network"].value<std::string>();
    if (!v || *v == "down") return std::nullopt;
    if (*v == "ready") return 0;
    return parse_word(v->substr(v->find(':') + 1));
}

}  // namespace sim
