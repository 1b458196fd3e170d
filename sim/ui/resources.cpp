// Resource table over compiled .res images.
//
// A .res file is a run of entries, each DWORD aligned: DataSize, HeaderSize,
// TYPE and NAME (0xFFFF then a 16-bit ordinal, or a null-terminated UTF-16
// string), padding to a DWORD, DataVersion, MemoryFlags, LanguageId, Version,
// Characteristics, then the data. The first entry is the empty one that marks
// a 32-bit resource file.
#include "resources.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/faults.h"
#include "core/runtime.h"
#include "core/wstr.h"

namespace sim::ui {

namespace {

struct Resource {
    bool type_is_id = true;
    WORD type_id = 0;
    std::u16string type_name;
    bool name_is_id = true;
    WORD name_id = 0;
    std::u16string name;
    WORD language = 0;
    const unsigned char* data = nullptr;
    DWORD size = 0;
};

struct Table {
    std::mutex m;
    std::vector<std::unique_ptr<Resource>> entries;
};

Table& table() {
    static Table t;
    return t;
}

uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads a name-or-ordinal field at p within [p, end); advances p.
bool read_name(const unsigned char*& p, const unsigned char* end, bool& is_id, WORD& id,
               std::u16string& name) {
    if (end - p < 2) return false;
    if (get16(p) == 0xFFFF) {
        if (end - p < 4) return false;
        is_id = true;
        id = get16(p + 2);
        p += 4;
        return true;
    }
    is_id = false;
    name.clear();
    for (;;) {
        if (end - p < 2) return false;
        char16_t c = get16(p);
        p += 2;
        if (!c) return true;
        name.push_back(c);
    }
}

// A name or type argument of FindResourceW against an entry's field.
bool name_matches(LPCWSTR want, bool is_id, WORD id, const std::u16string& name) {
    if (IS_INTRESOURCE(want))
        return is_id && id == static_cast<WORD>(reinterpret_cast<uintptr_t>(want));
    std::u16string_view w(want);
    if (!w.empty() && w[0] == u'#') {
        // "#101" names the integer resource 101.
        unsigned long v = 0;
        if (w.size() < 2 || w.size() > 6) return false;
        for (char16_t c : w.substr(1)) {
            if (c < u'0' || c > u'9') return false;
            v = v * 10 + (c - u'0');
        }
        return is_id && v <= 0xFFFF && id == v;
    }
    return !is_id && equal_nocase(w, name);
}

Resource* find_entry(const void* handle) {
    for (auto& e : table().entries)
        if (e.get() == handle) return e.get();
    return nullptr;
}

bool module_ok(HMODULE h) { return !h || h == os::program_instance(); }

}  // namespace

bool register_resources(const unsigned char* res, size_t size, const char* name) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.m);
    const unsigned char* end = res + size;
    size_t off = 0;
    while (off + 8 <= size) {
        const unsigned char* p = res + off;
        uint32_t data_size = get32(p);
        uint32_t header_size = get32(p + 4);
        if (header_size < 32 || header_size > size - off || data_size > size - off - header_size) {
            std::fprintf(stderr, "resources %s: entry at offset %zu runs past the end\n", name,
                         off);
            break;
        }
        const unsigned char* q = p + 8;
        const unsigned char* hend = p + header_size;
        auto e = std::make_unique<Resource>();
        if (!read_name(q, hend, e->type_is_id, e->type_id, e->type_name) ||
            !read_name(q, hend, e->name_is_id, e->name_id, e->name)) {
            std::fprintf(stderr, "resources %s: bad header at offset %zu\n", name, off);
            break;
        }
        size_t qoff = static_cast<size_t>(q - res);
        qoff = (qoff + 3) & ~size_t(3);
        // DataVersion (4), MemoryFlags (2), LanguageId (2), Version (4), Characteristics (4).
        if (qoff + 16 > off + header_size) {
            std::fprintf(stderr, "resources %s: short header at offset %zu\n", name, off);
            break;
        }
        e->language = get16(res + qoff + 6);
        e->data = p + header_size;
        e->size = data_size;
        bool empty_marker = e->type_is_id && e->type_id == 0 && data_size == 0;
        if (!empty_marker) t.entries.push_back(std::move(e));
        off = (off + header_size + data_size + 3) & ~size_t(3);
    }
    (void)end;
    return true;
}

bool resource_containing(const void* p, int& id, size_t& bytes_left) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.m);
    auto* b = static_cast<const unsigned char*>(p);
    for (auto& e : t.entries) {
        if (b >= e->data && b < e->data + e->size) {
            id = e->name_is_id ? e->name_id : 0;
            bytes_left = static_cast<size_t>(e->data + e->size - b);
            return true;
        }
    }
    return false;
}

size_t resource_count(LPCWSTR type) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.m);
    size_t n = 0;
    for (auto& e : t.entries)
        if (name_matches(type, e->type_is_id, e->type_id, e->type_name)) ++n;
    return n;
}

}  // namespace sim::ui

using sim::ui::find_entry;

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    std::string subject = IS_INTRESOURCE(lpName)
                              ? std::to_string(reinterpret_cast<uintptr_t>(lpName))
                              : (lpName ? sim::to_utf8(lpName) : std::string());
    if (DWORD e = sim::os::fault_check("FindResourceW", subject)) {
        SetLastError(e);
        return nullptr;
    }
    if (!sim::ui::module_ok(hModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpName || !lpType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& t = sim::ui::table();
    std::lock_guard<std::mutex> guard(t.m);
    bool type_seen = false;
    for (auto& e : t.entries) {
        if (!sim::ui::name_matches(lpType, e->type_is_id, e->type_id, e->type_name)) continue;
        type_seen = true;
        if (sim::ui::name_matches(lpName, e->name_is_id, e->name_id, e->name))
            return reinterpret_cast<HRSRC>(e.get());
    }
    SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// On Windows CE the loaded resource is the address of its data, and
// LockResource gives that address back.
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    if (DWORD e = sim::os::fault_check("LoadResource")) {
        SetLastError(e);
        return nullptr;
    }
    auto& t = sim::ui::table();
    std::lock_guard<std::mutex> guard(t.m);
    auto* r = find_entry(hResInfo);
    if (!sim::ui::module_ok(hModule) || !r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<unsigned char*>(r->data);
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    auto& t = sim::ui::table();
    std::lock_guard<std::mutex> guard(t.m);
    auto* r = find_entry(hResInfo);
    if (!sim::ui::module_ok(hModule) || !r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return r->size;
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }
