#include "paths.h"

#include <optional>
#include <vector>

#include "../core/host_file.h"
#include "../core/module.h"
#include "../core/vclock.h"
#include "../core/wstr.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

// Characters the module's file system refuses in a name. "/" is one of them
// here: it is no separator on the module, and the host could not store it.
bool invalid_name_char(char16_t c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'/' ||
           c == u'*' || c == u'?';
}

bool is_link(const fs::path& p) {
    host::Info info;
    return host::stat_entry(p, info) == 0 && info.is_link;
}

bool is_dir(const fs::path& p) {
    host::Info info;
    return host::stat_entry(p, info) == 0 && info.is_dir && !info.is_link;
}

// The entry of `folder` whose name equals `name` without regard to letter
// case: the exact spelling first (the common case needs no scan), then a scan.
std::optional<fs::path> find_entry(const fs::path& folder, const std::string& name,
                                   std::u16string_view wide) {
    fs::path stored;
    if (host::stored_name(folder / name, stored)) return folder / stored;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (equal_nocase(from_utf8(it->path().filename().string()), wide)) return it->path();
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Errors of a share that is not there; the OS's numbers (not in ce.h).

// Splits at backslashes (runs of them count as one) and checks every name.
DWORD split_parts(std::u16string_view path, std::vector<std::u16string_view>& parts) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') ++i;
        size_t start = i;
        while (i < path.size() && path[i] != u'\\') ++i;
        if (i > start) parts.push_back(path.substr(start, i - start));
    }
    for (auto part : parts) {
        if (part == u"." || part == u"..") return ERROR_ACCESS_DENIED;
        for (char16_t c : part)
            if (invalid_name_char(c)) return ERROR_INVALID_NAME;
        if (to_utf8(part).size() > 255) return ERROR_INVALID_NAME;
    }
    return 0;
}

// Walks `parts` down from the folder `host`, which exists. The first
// `fixed` parts must exist as folders, else the walk fails with
// `missing_error[k]`.
ResolvedPath walk(fs::path host, const std::vector<std::u16string_view>& parts, size_t fixed = 0,
                  const DWORD* missing_error = nullptr) {
    ResolvedPath r;
    for (size_t k = 0; k < parts.size(); ++k) {
        bool last = k + 1 == parts.size();
        std::string name = to_utf8(parts[k]);
        auto found = find_entry(host, name, parts[k]);
        if (found && is_link(*found)) {
            r.error = ERROR_ACCESS_DENIED;  // never follow a link out of the tree
            return r;
        }
        if (k < fixed && (!found || !is_dir(*found))) {
            r.error = missing_error[k];
            return r;
        }
        if (!found) {
            r.host = host / name;
            if (!last) {
                for (size_t j = k + 1; j < parts.size(); ++j) r.host /= to_utf8(parts[j]);
                r.error = ERROR_PATH_NOT_FOUND;
                return r;
            }
            r.parent_exists = true;
            return r;
        }
        if (!last && !is_dir(*found)) {
            r.host = *found;
            r.error = ERROR_PATH_NOT_FOUND;
            return r;
        }
        host = *found;
    }
    r.host = host;
    r.exists = true;
    r.parent_exists = true;
    return r;
}

// The module's network: ready as its profile says, counted in virtual time
// from power-on (the clock starts at zero then).
bool network_ready() {
    try {
        auto after = module().profile().network_ready_after_ms();
        if (!after) return false;
        return vclock_now_ns() >= static_cast<uint64_t>(*after) * 1000000ull;
    } catch (const std::exception&) {
        return false;  // a profile that cannot be read has no network
    }
}

// "\\SERVER\SHARE\rest": the share is the folder net/SERVER/SHARE of the
// module directory, looked up without regard to case like the rest.
ResolvedPath resolve_network(std::u16string_view path) {
    ResolvedPath r;
    std::vector<std::u16string_view> parts;
    if ((r.error = split_parts(path.substr(2), parts))) return r;
    if (parts.size() < 2 || path.size() < 3 || path[2] == u'\\') {
        r.error = ERROR_BAD_PATHNAME;  // a share needs a server and a share name
        return r;
    }
    if (!network_ready()) {
        r.error = ERROR_NO_NETWORK;
        return r;
    }
    fs::path net = module().dir() / "net";
    if (!is_dir(net) || is_link(net)) {
        r.error = ERROR_BAD_NETPATH;
        return r;
    }
    static const DWORD missing[2] = {ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME};
    return walk(net, parts, 2, missing);
}

// "C:\..." or "C:": a drive letter. The module has none; such a path names
// no folder of its file system.
bool has_drive_letter(std::u16string_view path) {
    if (path.size() < 2 || path[1] != u':') return false;
    char16_t c = path[0];
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

ResolvedPath resolve_path(std::u16string_view path) {
    ResolvedPath r;
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') return resolve_network(path);
    if (path.empty() || has_drive_letter(path)) {
        r.error = ERROR_PATH_NOT_FOUND;  // no name at all, or a drive the OS does not have
        return r;
    }
    // A path without a leading backslash is taken from the root: the parts
    // are the same either way.
    std::vector<std::u16string_view> parts;
    if ((r.error = split_parts(path, parts))) return r;
    return walk(module().fs_root(), parts);
}

std::u16string rooted_path(std::u16string_view path) {
    if (path.empty() || path[0] == u'\\') return std::u16string(path);
    return u"\\" + std::u16string(path);
}

ResolvedPath resolve_path(const WCHAR* path) {
    if (!path) {
        ResolvedPath r;
        r.error = ERROR_INVALID_PARAMETER;
        return r;
    }
    return resolve_path(std::u16string_view(path));
}

}  // namespace sim::os
