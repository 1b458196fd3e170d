#include "open_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "../core/flock_posix.h"
#include "../core/module.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

// --------------------------------------------------------------------------
// This process's holder
// --------------------------------------------------------------------------

// The lock that keeps this process's records in force. A new one is made
// for each module the process attaches to, and again when a power-on has
// cleared run/ under it.
struct Holder {
    std::mutex m;
    fs::path dir;  // run/open-files it was made in
    fs::path file;
    std::string token;  // "" when there is none
    LockFile lock;
};

Holder& holder() {
    static Holder* h = new Holder;  // lives until the process ends
    return *h;
}

fs::path holder_file(const fs::path& dir, const std::string& token) {
    return dir / ("holder-" + token);
}

std::string new_token() {
    std::random_device rd;
    uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u-%016llx", host_process_id(),
                  static_cast<unsigned long long>(r));
    return buf;
}

// The token of this process's holder in `dir`, made if needed; "" when its
// file cannot be made or locked. Call with the holder's mutex.
const std::string& own_token(Holder& h, const fs::path& dir) {
    std::error_code ec;
    if (!h.token.empty() && h.dir == dir && fs::exists(h.file, ec)) return h.token;
    h.lock.close();
    h.token.clear();
    std::string token = new_token();
    fs::path file = holder_file(dir, token);
    if (h.lock.open(file) && h.lock.try_lock(true)) {
        h.dir = dir;
        h.file = file;
        h.token = token;
    } else {
        h.lock.close();
    }
    return h.token;
}

bool is_own(const fs::path& dir, const std::string& token) {
    Holder& h = holder();
    std::lock_guard<std::mutex> guard(h.m);
    return !h.token.empty() && h.dir == dir && h.token == token;
}

std::atomic<uint64_t> next_serial{1};

// --------------------------------------------------------------------------
// Table files
// --------------------------------------------------------------------------

// Keys are host paths; module names hold no control characters, but a host
// name might: escape them and '%' so that a key is one line.
std::string escape_key(const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
        if (c < 0x20 || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool hex_digit(char c, unsigned& v) {
    if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
        v = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
    else
        return false;
    return true;
}

std::string unescape_key(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned hi = 0, lo = 0;
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1], hi) &&
            hex_digit(text[i + 2], lo)) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// FNV-1a: a hash that every build and process computes alike.
std::string hash_name(const std::string& key) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

bool valid_token(const std::string& t) {
    if (t.empty() || t.size() > 40) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

// The key of a host path: relative to the module directory where it is
// under it (fs/... or net/...), else the whole path.
std::string key_of(const fs::path& host) {
    fs::path rel = host.lexically_normal().lexically_relative(module().dir().lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return host.lexically_normal().generic_string();
    return rel.generic_string();
}

DWORD errno_error(int err) { return host::error_from_errno(err ? err : EIO); }

}  // namespace

OpenFileTable::OpenFileTable(const fs::path& host) {
    fs::path dir = module().run_dir() / "open-files";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error_ = errno_error(ec.value());
        return;
    }
    load(dir, key_of(host));
}

OpenFileTable::OpenFileTable(const OpenRecordId& id) { load(id.table.parent_path(), id.key); }

void OpenFileTable::load(const fs::path& dir, std::string key) {
    dir_ = dir;
    key_ = std::move(key);
    std::string name = hash_name(key_);
    table_ = dir_ / name;
    errno = 0;
    lock_ = std::make_unique<host::Lock>(dir_ / (name + ".lock"));
    if (!lock_->held()) {
        error_ = errno_error(errno);
        return;
    }
    std::string data;
    bool exists = false;
    if (!host::read_whole(table_, data, exists)) {
        error_ = errno_error(errno);
        return;
    }
    std::istringstream in(data);
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        Line line;
        unsigned long long serial = 0;
        unsigned long access = 0, share = 0;
        std::string rest;
        if (!(fields >> line.holder >> serial >> access >> share) || !std::getline(fields, rest) ||
            !valid_token(line.holder) || serial == 0 || rest.size() < 2 || rest[0] != ' ') {
            dirty_ = true;  // a damaged line: dropped on the next write
            continue;
        }
        line.serial = serial;
        line.entry.access = static_cast<DWORD>(access);
        line.entry.share = static_cast<DWORD>(share);
        line.key = unescape_key(rest.substr(1));
        lines_.push_back(std::move(line));
    }
}

bool OpenFileTable::alive(const std::string& token) {
    for (const auto& p : probed_)
        if (p.first == token) return p.second;
    bool live = true;
    if (!is_own(dir_, token)) {
        // The holder keeps an exclusive lock while it lives. A shared probe,
        // so that two processes probing the same ended holder both see it
        // as ended.
        fs::path file = holder_file(dir_, token);
        LockFile probe;
        if (probe.open(file) && probe.try_lock(false)) {
            live = false;
            probe.close();
            std::error_code ec;
            fs::remove(file, ec);
        }
    }
    probed_.emplace_back(token, live);
    return live;
}

bool OpenFileTable::any(const std::function<bool(const OpenEntry&)>& pred) {
    if (error_) return false;
    bool found = false;
    for (size_t i = 0; i < lines_.size();) {
        const Line& l = lines_[i];
        if (l.key != key_ || !pred(l.entry)) {
            ++i;
            continue;
        }
        if (alive(l.holder)) {
            found = true;
            ++i;
            continue;
        }
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        dirty_ = true;
    }
    return found;
}

OpenRecordId OpenFileTable::add(const OpenEntry& entry) {
    OpenRecordId id;
    if (error_) return id;
    Holder& h = holder();
    std::string token;
    {
        std::lock_guard<std::mutex> guard(h.m);
        token = own_token(h, dir_);
    }
    if (token.empty()) {
        error_ = errno_error(errno);
        return id;
    }
    Line line;
    line.holder = token;
    line.serial = next_serial.fetch_add(1);
    line.entry = entry;
    line.key = key_;
    id.table = table_;
    id.key = key_;
    id.holder = token;
    id.serial = line.serial;
    lines_.push_back(std::move(line));
    dirty_ = true;
    return id;
}

DWORD OpenFileTable::record(const OpenEntry& entry, OpenRecordId& id) {
    id = add(entry);
    if (DWORD e = commit()) {
        id.serial = 0;
        return e;
    }
    return 0;
}

void OpenFileTable::remove(const OpenRecordId& id) {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].serial == id.serial && lines_[i].holder == id.holder) {
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
            dirty_ = true;
            return;
        }
    }
}

DWORD OpenFileTable::commit() {
    if (error_) return error_;
    if (!dirty_) return 0;
    std::error_code ec;
    if (lines_.empty()) {
        fs::remove(table_, ec);
        if (ec) return errno_error(ec.value());
        dirty_ = false;
        return 0;
    }
    std::string text;
    for (const Line& l : lines_) {
        text += l.holder + " " + std::to_string(l.serial) + " " + std::to_string(l.entry.access) +
                " " + std::to_string(l.entry.share) + " " + escape_key(l.key) + "\n";
    }
    // Only the holder of the table's lock writes it: one name beside it will do.
    fs::path tmp = table_;
    tmp += ".new";
    {
        errno = 0;
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (out) out.flush();
        if (!out) {
            DWORD e = errno_error(errno);
            fs::remove(tmp, ec);
            return e;
        }
    }
    fs::rename(tmp, table_, ec);
    if (ec) {
        DWORD e = errno_error(ec.value());
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return e;
    }
    dirty_ = false;
    return 0;
}

void open_record_remove(OpenRecordId& id) {
    if (id.serial == 0) return;
    try {
        OpenFileTable t(id);
        t.remove(id);
        t.commit();
    } catch (const std::exception&) {
        // Left for the next reader: once this process ends it blocks no one.
    }
    id.serial = 0;
}

void open_records_reset() {
    Holder& h = holder();
    std::lock_guard<std::mutex> guard(h.m);
    if (h.token.empty()) return;
    h.lock.close();
    std::error_code ec;
    fs::remove(h.file, ec);
    h.token.clear();
}

}  // namespace sim::os
