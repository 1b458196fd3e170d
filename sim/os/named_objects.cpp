#include "named_objects.h"

#include <cstdio>

#include "../core/module.h"

namespace sim::os {

namespace {

// File names are at most 255 bytes; leave room for the prefix and ".open".
constexpr size_t kMaxEncoded = 200;

bool plain(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'_' || c == u'-';
}

}  // namespace

std::string encode_object_name(std::u16string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char16_t c : name) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

std::optional<std::filesystem::path> object_file(std::string_view prefix,
                                                 std::u16string_view name) {
    std::string encoded = encode_object_name(name);
    if (encoded.size() > kMaxEncoded) return std::nullopt;
    return module().run_dir() / (std::string(prefix) + encoded);
}

bool ObjectPresence::join(const std::filesystem::path& file, const std::function<void()>& on_new,
                          bool& existed) {
    std::filesystem::path open_file = file;
    open_file += ".open";
    if (!lock_.open(open_file)) return false;
    if (lock_.try_lock(true)) {
        existed = false;
        if (on_new) on_new();
    } else {
        existed = true;
    }
    // From exclusive down to shared, or a wait while another process is in
    // its own join (it holds the lock exclusively only for that moment).
    if (!lock_.lock(false)) {
        lock_.close();
        return false;
    }
    return true;
}

}  // namespace sim::os
