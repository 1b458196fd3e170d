// The module's registry: the Reg* calls of the OS over a REGEDIT4 text file.
//
// The live registry is the module's registry.reg. Each process keeps a parsed
// copy and parses the file again whenever another process has replaced it. Every change is written
// back at once: under the module-wide registry lock the process re-reads the file if needed,
// applies the change and replaces the file atomically, so two processes never lose each other's
// changes. RegFlushKey copies the live registry to the copy "in flash" (registry-flash.reg), the
// one a power-on restores.
//
// Not modelled: volatile keys (the OS keeps none either), key security and
// the access mask (every handle may read and write), class names, value and
// key enumeration, change notification. Deliberate deviations: names that
// the text form cannot hold (control characters, unpaired surrogates) are
// refused with ERROR_INVALID_PARAMETER; a handle whose key was deleted and
// created again refers to the new key.
//
// The OS's limits hold for the text as for the calls: a key or value name
// has at most 255 characters and keys nest at most 16 deep below a root.
#include "registry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "../core/faults.h"
#include "../core/host_file.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/wstr.h"

namespace sim::os {

namespace {

// --------------------------------------------------------------------------
// The tree
// --------------------------------------------------------------------------

struct Value {
    std::u16string name;  // as created; "" is the key's default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;  // as created
    // Both maps are keyed by the folded name: lookups ignore letter case and
    // iteration gives the sorted order of the text form.
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;
    std::map<std::u16string, Value> values;
};

constexpr int kRoots = 4;
constexpr size_t kMaxNameChars = 255;
constexpr size_t kMaxKeyDepth = 16;  // nested subkeys below a root
const char* const kRootNames[kRoots] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                        "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

struct Tree {
    Key roots[kRoots];
    void clear() {
        for (auto& r : roots) {
            r.subkeys.clear();
            r.values.clear();
        }
    }
};

using KeyPath = std::vector<std::u16string>;

Key* find_key(Tree& tree, int root, const KeyPath& path) {
    Key* k = &tree.roots[root];
    for (auto& part : path) {
        auto it = k->subkeys.find(fold_case(part));
        if (it == k->subkeys.end()) return nullptr;
        k = it->second.get();
    }
    return k;
}

// Creates the missing keys of `path`; `created` says whether the last was new.
Key* make_key(Tree& tree, int root, const KeyPath& path, bool* created = nullptr) {
    Key* k = &tree.roots[root];
    bool made = false;
    for (auto& part : path) {
        auto& slot = k->subkeys[fold_case(part)];
        made = !slot;
        if (!slot) {
            slot = std::make_unique<Key>();
            slot->name = part;
        }
        k = slot.get();
    }
    if (created) *created = made;
    return k;
}

bool delete_key(Tree& tree, int root, const KeyPath& path) {
    if (path.empty()) return false;
    KeyPath parent_path(path.begin(), path.end() - 1);
    Key* parent = find_key(tree, root, parent_path);
    return parent && parent->subkeys.erase(fold_case(path.back())) > 0;
}

// Names the text form can carry: no control characters (they would break the
// line structure) and no unpaired surrogates (UTF-8 cannot hold them).
bool representable(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::vector<BYTE> utf16le_bytes(std::u16string_view s) {
    std::vector<BYTE> out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

// --------------------------------------------------------------------------
// The text form (REGEDIT4 conventions)
// --------------------------------------------------------------------------

// One change read from a text: applied only once the whole text is known good.
struct Op {
    enum Kind { kKey, kDeleteKey, kValue, kDeleteValue } kind = kKey;
    int root = 0;
    KeyPath path;
    Value value;  // kValue: the value; kDeleteValue: its name
};

struct ParseError {
    std::string what;
};

int root_index(std::string_view name) {
    static const struct {
        const char* name;
        int index;
    } names[] = {{"HKEY_CLASSES_ROOT", 0},  {"HKCR", 0}, {"HKEY_CURRENT_USER", 1}, {"HKCU", 1},
                 {"HKEY_LOCAL_MACHINE", 2}, {"HKLM", 2}, {"HKEY_USERS", 3},        {"HKU", 3}};
    for (auto& n : names) {
        if (equal_nocase(from_utf8(n.name), from_utf8(name))) return n.index;
    }
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What may follow a complete value or key: nothing, or a comment.
void expect_end(std::string_view rest) {
    rest = trim(rest);
    if (!rest.empty() && rest.front() != ';')
        throw ParseError{"unexpected text after the value: \"" + std::string(rest) + "\""};
}

// A quoted string with \\ and \" escapes; `s` starts at the opening quote.
// Returns the text and moves `s` past the closing quote.
std::u16string parse_quoted(std::string_view& s) {
    std::string out;
    size_t i = 1;
    for (;; ++i) {
        if (i >= s.size()) throw ParseError{"string without its closing quote"};
        char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= s.size()) throw ParseError{"string without its closing quote"};
            char e = s[++i];
            if (e != '\\' && e != '"')
                throw ParseError{std::string("unknown escape \\") + e + " in a string"};
            out += e;
        } else {
            out += c;
        }
    }
    s.remove_prefix(i + 1);
    return from_utf8(out);
}

std::vector<BYTE> parse_hex_bytes(std::string_view s) {
    std::vector<BYTE> out;
    s = trim(s);
    if (auto semi = s.find(';'); semi != std::string_view::npos) s = trim(s.substr(0, semi));
    if (s.empty()) return out;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && is_blank(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && hex_digit(s[i]) >= 0) ++i;
        size_t len = i - start;
        while (i < s.size() && is_blank(s[i])) ++i;
        bool end = i >= s.size();
        if (len == 0 && end && !out.empty()) break;  // a trailing comma
        if (len == 0 || len > 2 || (!end && s[i] != ','))
            throw ParseError{"bad hex byte list \"" + std::string(s) + "\""};
        int v = hex_digit(s[start]);
        if (len == 2) v = v * 16 + hex_digit(s[start + 1]);
        out.push_back(static_cast<BYTE>(v));
        if (end) break;
        ++i;  // the comma
    }
    return out;
}

Value parse_value_data(std::string_view s) {
    Value v;
    if (!s.empty() && s.front() == '"') {
        std::u16string text = parse_quoted(s);
        expect_end(s);
        v.type = REG_SZ;
        v.data = utf16le_bytes(text);
        v.data.push_back(0);
        v.data.push_back(0);
        return v;
    }
    if (starts_with_nocase(s, "dword:")) {
        std::string_view digits = trim(s.substr(6));
        std::string_view rest;
        size_t n = 0;
        while (n < digits.size() && hex_digit(digits[n]) >= 0) ++n;
        rest = digits.substr(n);
        digits = digits.substr(0, n);
        if (digits.empty() || digits.size() > 8)
            throw ParseError{"bad dword value \"" + std::string(trim(s.substr(6))) +
                             "\" (1 to 8 hex digits)"};
        expect_end(rest);
        uint32_t x = 0;
        for (char c : digits) x = x * 16 + static_cast<uint32_t>(hex_digit(c));
        v.type = REG_DWORD;
        for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<BYTE>(x >> (8 * i)));
        return v;
    }
    if (starts_with_nocase(s, "hex:")) {
        v.type = REG_BINARY;
        v.data = parse_hex_bytes(s.substr(4));
        return v;
    }
    if (starts_with_nocase(s, "hex(")) {
        size_t close = s.find("):");
        std::string_view digits = s.substr(4, close == std::string_view::npos ? 0 : close - 4);
        bool ok = close != std::string_view::npos && !digits.empty() && digits.size() <= 8;
        uint32_t type = 0;
        for (char c : digits) {
            if (hex_digit(c) < 0)
                ok = false;
            else
                type = type * 16 + static_cast<uint32_t>(hex_digit(c));
        }
        if (!ok) throw ParseError{"bad value type in \"" + std::string(s.substr(0, 12)) + "\""};
        v.type = type;
        v.data = parse_hex_bytes(s.substr(close + 2));
        return v;
    }
    if (starts_with_nocase(s, "multi_sz:")) {
        // The platform .reg files' own spelling of REG_MULTI_SZ.
        std::string_view rest = trim(s.substr(9));
        v.type = REG_MULTI_SZ;
        while (!rest.empty() && rest.front() == '"') {
            std::u16string item = parse_quoted(rest);
            auto bytes = utf16le_bytes(item);
            v.data.insert(v.data.end(), bytes.begin(), bytes.end());
            v.data.push_back(0);
            v.data.push_back(0);
            rest = trim(rest);
            if (rest.empty() || rest.front() != ',') break;
            rest = trim(rest.substr(1));
        }
        expect_end(rest);
        v.data.push_back(0);
        v.data.push_back(0);
        return v;
    }
    throw ParseError{"unknown value data \"" + std::string(s.substr(0, 20)) +
                     "\" (expected \"text\", dword:, hex:, hex(N): or -)"};
}

// The text between a key line's brackets. Blanks around the root's name are
// dropped; the key names after it are taken as they are, blanks at their
// ends included (the export writes a name that ends in a blank that way).
KeyPath parse_key_path(std::string_view s, int& root) {
    KeyPath path;
    size_t slash = s.find('\\');
    std::string_view root_name = trim(s.substr(0, slash));
    root = root_index(root_name);
    if (root < 0) throw ParseError{"unknown root key \"" + std::string(root_name) + "\""};
    if (slash == std::string_view::npos) return path;
    std::string_view rest = s.substr(slash + 1);
    while (!rest.empty()) {
        size_t next = rest.find('\\');
        std::string_view part = rest.substr(0, next);
        bool last = next == std::string_view::npos || next + 1 == rest.size();
        if (part.empty()) throw ParseError{"empty key name in \"" + std::string(s) + "\""};
        if (path.size() == kMaxKeyDepth)
            throw ParseError{"key nested deeper than 16 levels (the registry's limit)"};
        std::u16string name = from_utf8(part);
        if (name.size() > kMaxNameChars) throw ParseError{"key name longer than 255 characters"};
        if (!representable(name))
            throw ParseError{"control character in key name \"" + std::string(part) + "\""};
        path.push_back(std::move(name));
        if (last) break;
        rest = rest.substr(next + 1);
    }
    return path;
}

// Parses a whole text into the changes it makes; throws sim::ModuleError
// naming the first line that is wrong.
std::vector<Op> parse_text(std::string_view text) {
    std::vector<Op> ops;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    int line_no = 0;
    bool seen_content = false;
    bool in_key = false;  // a [key] line came and was not a deletion
    int root = 0;
    KeyPath path;
    auto next_line = [&](std::string_view& line) {
        if (pos >= text.size()) return false;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        return true;
    };
    std::string_view raw;
    while (next_line(raw)) {
        int start_line = line_no;
        std::string_view line = trim(raw);
        try {
            if (line.empty() || line.front() == ';') continue;
            if (!seen_content) {
                seen_content = true;
                if (line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00")
                    continue;  // the header; platform files often leave it out
            }
            if (line.front() == '[') {
                size_t close = line.rfind(']');
                if (close == std::string_view::npos)
                    throw ParseError{"key line without its closing ]"};
                expect_end(line.substr(close + 1));
                std::string_view inner = line.substr(1, close - 1);
                bool del = !inner.empty() && inner.front() == '-';
                if (del) inner.remove_prefix(1);
                Op op;
                op.kind = del ? Op::kDeleteKey : Op::kKey;
                op.path = parse_key_path(inner, op.root);
                if (del && op.path.empty()) throw ParseError{"a root key cannot be deleted"};
                root = op.root;
                path = op.path;
                in_key = !del;
                ops.push_back(std::move(op));
                continue;
            }
            if (line.front() != '"' && line.front() != '@')
                throw ParseError{"expected a [key], a \"name\"=value or @=value line"};
            // A value may go on over lines that end with a backslash.
            std::string joined(line);
            while (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                std::string_view more;
                if (!next_line(more)) break;
                joined += std::string(trim(more));
            }
            if (!in_key) throw ParseError{"a value line before any [key] line"};
            std::string_view s = joined;
            Op op;
            op.kind = Op::kValue;
            op.root = root;
            op.path = path;
            std::u16string name;
            if (s.front() == '@') {
                s.remove_prefix(1);
            } else {
                name = parse_quoted(s);
                if (!representable(name)) throw ParseError{"control character in a value name"};
                if (name.size() > kMaxNameChars)
                    throw ParseError{"value name longer than 255 characters"};
            }
            s = trim(s);
            if (s.empty() || s.front() != '=') throw ParseError{"expected = after the value name"};
            s = trim(s.substr(1));
            if (!s.empty() && s.front() == '-') {
                expect_end(s.substr(1));
                op.kind = Op::kDeleteValue;
                op.value.name = name;
            } else {
                op.value = parse_value_data(s);
                op.value.name = name;
            }
            ops.push_back(std::move(op));
        } catch (const ParseError& e) {
            throw ModuleError("line " + std::to_string(start_line) + ": " + e.what);
        }
    }
    return ops;
}

void apply_ops(Tree& tree, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        switch (op.kind) {
        case Op::kKey: make_key(tree, op.root, op.path); break;
        case Op::kDeleteKey: delete_key(tree, op.root, op.path); break;
        case Op::kValue: {
            Key* k = make_key(tree, op.root, op.path);
            k->values[fold_case(op.value.name)] = op.value;
            break;
        }
        case Op::kDeleteValue: {
            Key* k = find_key(tree, op.root, op.path);
            if (k) k->values.erase(fold_case(op.value.name));
            break;
        }
        }
    }
}

std::string quote(std::u16string_view s) {
    std::string out = "\"";
    for (char c : to_utf8(s)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The text of a REG_SZ value when it is one terminated string that reads
// back to the same bytes; otherwise it is written as hex(1).
std::optional<std::u16string> plain_string(const std::vector<BYTE>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
    std::u16string s;
    for (size_t i = 0; i + 2 < data.size(); i += 2)
        s += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return std::nullopt;
    if (!representable(s)) return std::nullopt;
    return s;
}

void write_hex(std::string& out, size_t prefix_len, const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789abcdef";
    size_t col = prefix_len;
    for (size_t i = 0; i < data.size(); ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
        col += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++col;
            if (col > 76) {  // regedit's wrapping: continue on an indented line
                out += "\\\n  ";
                col = 2;
            }
        }
    }
}

void write_value(std::string& out, const Value& v) {
    std::string line = v.name.empty() ? "@" : quote(v.name);
    line += '=';
    if (v.type == REG_SZ) {
        if (auto s = plain_string(v.data)) {
            out += line + quote(*s) + "\n";
            return;
        }
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t x = static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
                     (static_cast<uint32_t>(v.data[2]) << 16) |
                     (static_cast<uint32_t>(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        out += line + buf + "\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        line += buf;
    }
    out += line;
    write_hex(out, line.size(), v.data);
    out += "\n";
}

// A root's keys in the order of the text form: each key, its values, then
// its subkeys in turn. Walked with a list of keys still to write, not by
// recursion, so no tree can exhaust the stack.
void write_root(std::string& out, const Key& root, const std::string& root_name) {
    if (!root.values.empty()) {
        out += "\n[" + root_name + "]\n";
        for (auto& [folded, v] : root.values) write_value(out, v);
    }
    std::vector<std::pair<const Key*, std::string>> pending;
    auto push_subkeys = [&](const Key& key, const std::string& path) {
        for (auto it = key.subkeys.rbegin(); it != key.subkeys.rend(); ++it)
            pending.emplace_back(it->second.get(), path + "\\" + to_utf8(it->second->name));
    };
    push_subkeys(root, root_name);
    while (!pending.empty()) {
        const Key* key = pending.back().first;
        std::string path = std::move(pending.back().second);
        pending.pop_back();
        out += "\n[" + path + "]\n";
        for (auto& [folded, v] : key->values) write_value(out, v);
        push_subkeys(*key, path);
    }
}

std::string to_text(const Tree& tree) {
    std::string out = "REGEDIT4\n";
    for (int r = 0; r < kRoots; ++r) write_root(out, tree.roots[r], kRootNames[r]);
    return out;
}

// --------------------------------------------------------------------------
// The live registry of this process
// --------------------------------------------------------------------------

struct OpenKey {
    int root;
    KeyPath path;
};

struct Live {
    std::mutex lock;
    Tree tree;
    bool loaded = false;
    std::string text;     // the file's text the tree was parsed from
    bool exists = false;  // registry.reg existed then
    std::string broken;   // why registry.reg could not be read ("" when fine)
    std::unordered_map<uintptr_t, OpenKey> open;
    uintptr_t next_handle = 0x40000000;
};

Live& live() {
    static Live* l = new Live;  // lives until the process ends
    return *l;
}

std::filesystem::path lock_file() { return module().dir() / "registry.lock"; }

// Brings the parsed copy up to date with registry.reg. The file is read on
// every call and compared with the text last parsed: a replacement by another
// process can keep the size, the time stamp (coarse on the host) and even the
// inode number, so nothing short of the contents tells reliably. Registry
// files are a few kilobytes. Call with live().lock.
bool refresh(Live& l) {
    auto file = module().registry_file();
    std::string text;
    bool exists = false;
    if (!host::read_whole(file, text, exists)) {
        l.loaded = false;
        l.broken = "cannot read " + file.string();
        return false;
    }
    if (l.loaded && exists == l.exists && text == l.text) return l.broken.empty();
    l.tree.clear();
    try {
        apply_ops(l.tree, parse_text(text));
        l.broken.clear();
    } catch (const ModuleError& e) {
        // Keep the file as it is (nothing is lost); calls fail until it is
        // repaired or a power-on restores the flash copy.
        l.tree.clear();
        l.broken = file.string() + " is corrupt: " + e.what();
    }
    l.text = std::move(text);
    l.exists = exists;
    l.loaded = true;
    return l.broken.empty();
}

// Writes the parsed copy back to registry.reg. Call with live().lock and the
// module's registry lock held.
bool write_back(Live& l) {
    auto file = module().registry_file();
    std::string text = to_text(l.tree);
    try {
        write_file_atomic(file, text);
    } catch (const ModuleError&) {
        l.loaded = false;  // the file still holds the old registry: read it again
        return false;
    }
    l.text = std::move(text);
    l.exists = true;
    return true;
}

// Runs a change under both locks against an up-to-date copy and writes it back.
// `change` returns the call's result and says whether anything changed.
template <class F>
LONG mutate(F change) {
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    host::Lock file_lock(lock_file());
    if (!file_lock.held()) return ERROR_REGISTRY_IO_FAILED;
    if (!refresh(l)) return ERROR_REGISTRY_IO_FAILED;
    bool changed = false;
    LONG rc = change(l, changed);
    if (changed && !write_back(l)) return ERROR_REGISTRY_IO_FAILED;
    return rc;
}

// The key an HKEY names. Call with live().lock.
LONG handle_key(Live& l, HKEY h, OpenKey& out) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v >= reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) &&
        v <= reinterpret_cast<uintptr_t>(HKEY_USERS)) {
        out.root = static_cast<int>(v - reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT));
        out.path.clear();
        return ERROR_SUCCESS;
    }
    auto it = l.open.find(v);
    if (it == l.open.end()) return ERROR_INVALID_HANDLE;
    out = it->second;
    return ERROR_SUCCESS;
}

HKEY new_handle(Live& l, OpenKey key) {
    uintptr_t v = l.next_handle;
    l.next_handle += 4;
    l.open.emplace(v, std::move(key));
    return reinterpret_cast<HKEY>(v);
}

// Splits a subkey path. Empty parts (a leading, trailing or doubled
// backslash) are skipped, as the OS's own lookups do.
LONG split_subkey(const WCHAR* subkey, KeyPath& out) {
    out.clear();
    std::u16string_view s = wview(subkey);
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(u'\\', i);
        if (j == std::u16string_view::npos) j = s.size();
        std::u16string_view part = s.substr(i, j - i);
        if (!part.empty()) {
            if (part.size() > kMaxNameChars || !representable(part)) return ERROR_INVALID_PARAMETER;
            out.emplace_back(part);
        }
        i = j + 1;
    }
    return ERROR_SUCCESS;
}

KeyPath joined(const KeyPath& a, const KeyPath& b) {
    KeyPath out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

void registry_import(std::string_view text) {
    std::vector<Op> ops = parse_text(text);  // throws before anything changes
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    host::Lock file_lock(lock_file());
    if (!file_lock.held())
        throw ModuleError("cannot lock the registry of " + module().dir().string());
    if (!refresh(l)) throw ModuleError(l.broken);
    apply_ops(l.tree, ops);
    if (!write_back(l)) throw ModuleError("cannot write " + module().registry_file().string());
}

std::string registry_export() {
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!refresh(l)) throw ModuleError(l.broken);
    return to_text(l.tree);
}

void registry_reset() {
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    l.tree.clear();
    l.loaded = false;
    l.text.clear();
    l.exists = false;
    l.broken.clear();
    l.open.clear();
}

namespace {
const bool registry_reset_registered = register_process_reset(ResetStage::registry, registry_reset);

// Whether a power-on may restore a copy of the registry: "" or why not.
std::string copy_error(std::string_view text) {
    try {
        parse_text(text);
        return "";
    } catch (const ModuleError& e) {
        return e.what();
    }
}
const bool registry_copy_check_set = set_registry_copy_check(copy_error);
}  // namespace

}  // namespace sim::os

using namespace sim;
using namespace sim::os;

LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    if (phkResult) *phkResult = nullptr;
    if (DWORD e = fault_check("RegOpenKeyExW", lpSubKey)) return static_cast<LONG>(e);
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    KeyPath sub;
    if (LONG rc = split_subkey(lpSubKey, sub)) return rc;
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    OpenKey base;
    if (LONG rc = handle_key(l, hKey, base)) return rc;
    if (!refresh(l)) return ERROR_REGISTRY_IO_FAILED;
    if (!find_key(l.tree, base.root, base.path)) return ERROR_KEY_DELETED;
    KeyPath path = joined(base.path, sub);
    if (!find_key(l.tree, base.root, path)) return ERROR_FILE_NOT_FOUND;
    *phkResult = new_handle(l, OpenKey{base.root, path});
    return ERROR_SUCCESS;
}

LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                            LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (phkResult) *phkResult = nullptr;
    if (DWORD e = fault_check("RegCreateKeyExW", lpSubKey)) return static_cast<LONG>(e);
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    KeyPath sub;
    if (LONG rc = split_subkey(lpSubKey, sub)) return rc;
    OpenKey result;
    bool created = false;
    LONG rc = mutate([&](Live& l, bool& changed) -> LONG {
        OpenKey base;
        if (LONG rc = handle_key(l, hKey, base)) return rc;
        if (!find_key(l.tree, base.root, base.path)) return ERROR_KEY_DELETED;
        result = OpenKey{base.root, joined(base.path, sub)};
        if (result.path.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
        make_key(l.tree, base.root, result.path, &created);
        changed = created;
        return ERROR_SUCCESS;
    });
    // The handle only once the new key is safely in the file.
    if (rc != ERROR_SUCCESS) return rc;
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    *phkResult = new_handle(l, std::move(result));
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData) {
    if (DWORD e = fault_check("RegQueryValueExW", lpValueName)) return static_cast<LONG>(e);
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    OpenKey key;
    if (LONG rc = handle_key(l, hKey, key)) return rc;
    if (!refresh(l)) return ERROR_REGISTRY_IO_FAILED;
    Key* k = find_key(l.tree, key.root, key.path);
    if (!k) return ERROR_KEY_DELETED;
    auto it = k->values.find(fold_case(wview(lpValueName)));
    if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& v = it->second;
    DWORD size = static_cast<DWORD>(v.data.size());
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    if (!lpData) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                           DWORD cbData) {
    if (DWORD e = fault_check("RegSetValueExW", lpValueName)) return static_cast<LONG>(e);
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::u16string name(wview(lpValueName));
    if (name.size() > kMaxNameChars || !representable(name)) return ERROR_INVALID_PARAMETER;
    return mutate([&](Live& l, bool& changed) -> LONG {
        OpenKey key;
        if (LONG rc = handle_key(l, hKey, key)) return rc;
        Key* k = find_key(l.tree, key.root, key.path);
        if (!k) return ERROR_KEY_DELETED;
        Value& v = k->values[fold_case(name)];
        if (v.name.empty()) v.name = name;  // a value keeps the spelling it was created with
        v.type = dwType;
        v.data.assign(lpData, lpData + cbData);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (DWORD e = fault_check("RegDeleteValueW", lpValueName)) return static_cast<LONG>(e);
    return mutate([&](Live& l, bool& changed) -> LONG {
        OpenKey key;
        if (LONG rc = handle_key(l, hKey, key)) return rc;
        Key* k = find_key(l.tree, key.root, key.path);
        if (!k) return ERROR_KEY_DELETED;
        changed = k->values.erase(fold_case(wview(lpValueName))) > 0;
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// Deletes the key with every key below it, as the OS's RegDeleteKey does.
LONG WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (DWORD e = fault_check("RegDeleteKeyW", lpSubKey)) return static_cast<LONG>(e);
    KeyPath sub;
    if (LONG rc = split_subkey(lpSubKey, sub)) return rc;
    if (sub.empty()) return ERROR_INVALID_PARAMETER;
    return mutate([&](Live& l, bool& changed) -> LONG {
        OpenKey base;
        if (LONG rc = handle_key(l, hKey, base)) return rc;
        if (!find_key(l.tree, base.root, base.path)) return ERROR_KEY_DELETED;
        changed = delete_key(l.tree, base.root, joined(base.path, sub));
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    Live& l = live();
    std::lock_guard<std::mutex> guard(l.lock);
    OpenKey key;
    if (LONG rc = handle_key(l, hKey, key)) return rc;
    l.open.erase(reinterpret_cast<uintptr_t>(hKey));  // a root stays open
    return ERROR_SUCCESS;
}

// Saves the whole registry, whichever key is named, to its copy in flash.
LONG WINAPI RegFlushKey(HKEY hKey) {
    if (DWORD e = fault_check("RegFlushKey")) return static_cast<LONG>(e);
    {
        Live& l = live();
        std::lock_guard<std::mutex> guard(l.lock);
        OpenKey key;
        if (LONG rc = handle_key(l, hKey, key)) return rc;
    }
    return mutate([&](Live& l, bool&) -> LONG {
        try {
            write_file_atomic(module().registry_flash_file(), to_text(l.tree));
        } catch (const ModuleError&) {
            return ERROR_REGISTRY_IO_FAILED;
        }
        return ERROR_SUCCESS;
    });
}
