// File mappings: memory shared between the processes of the module.
//
// CreateFileMappingW(INVALID_HANDLE_VALUE, ..., size, name) makes or opens
// named shared memory, backed by run/map-<name> (names encoded as in
// named_objects.h). The memory is zero when the mapping is created, lasts
// while some process has it open (a handle or a view), and a power-on, which
// clears run/, ends it. Without a name the mapping is memory of this process
// alone. Mapping a file of the module's file system is not supported.
//
// MapViewOfFile maps the mapping from a page-aligned offset; every view of a
// mapping in a process shares one host mapping, so two views of the same
// offset return the same address (each still needs its UnmapViewOfFile).
#include "mapping.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "../core/faults.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/shared_file.h"
#include "../core/wstr.h"
#include "handles.h"
#include "named_objects.h"

namespace sim::os {

namespace {

constexpr size_t kPageSize = 0x1000;
constexpr size_t kMaxMapping = 256u << 20;  // the module's RAM bounds a mapping
constexpr DWORD kSecCommit = 0x08000000;    // SEC_COMMIT: the default, accepted

class FileMapping : public Object {
public:
    ~FileMapping() override {
        if (shared_.base) unmap_shared(shared_);
        ::operator delete(local_, std::align_val_t(kPageSize));
    }

    // Named: run/map-<name>; false with the last error set.
    bool open_named(const std::u16string& name, size_t size, bool& existed);
    bool open_local(size_t size);

    uint8_t* base() const { return base_; }
    size_t size() const { return size_; }
    const std::string& subject() const { return subject_; }

private:
    std::string subject_;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    void* local_ = nullptr;
    SharedMapping shared_;
    ObjectPresence presence_;
};

bool FileMapping::open_named(const std::u16string& name, size_t size, bool& existed) {
    subject_ = to_utf8(name);
    auto file = object_file("map-", name);
    if (!file) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Alone with the name: what an earlier holder left belongs to memory that
    // no longer exists; the mapping starts again from zero.
    auto discard = [&] {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
    };
    if (!presence_.join(*file, discard, existed)) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    // An existing mapping keeps its size; a larger request grows it (with zeros).
    std::error_code ec;
    auto have = std::filesystem::file_size(*file, ec);
    if (!ec && have > size && have <= kMaxMapping) size = static_cast<size_t>(have);
    shared_ = map_shared_file(*file, size);
    if (!shared_.base) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (shared_.created) existed = false;
    base_ = static_cast<uint8_t*>(shared_.base);
    size_ = size;
    return true;
}

bool FileMapping::open_local(size_t size) {
    size_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
    // Aligned new: the Windows C runtime has no aligned_alloc.
    local_ = ::operator new(rounded, std::align_val_t(kPageSize), std::nothrow);
    if (!local_) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::memset(local_, 0, rounded);
    base_ = static_cast<uint8_t*>(local_);
    size_ = size;
    return true;
}

struct Mappings {
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<FileMapping>> by_name;
    // Each view holds its mapping: address -> the mapping, once per view.
    std::multimap<uintptr_t, std::shared_ptr<FileMapping>> views;
};

Mappings& mappings() {
    static Mappings* m = new Mappings;  // threads may outlive static destruction
    return *m;
}

}  // namespace

void mappings_reset() {
    std::multimap<uintptr_t, std::shared_ptr<FileMapping>> views;
    {
        Mappings& m = mappings();
        std::lock_guard<std::mutex> guard(m.lock);
        views.swap(m.views);
        m.by_name.clear();
    }
}

namespace {
const bool mappings_reset_registered = register_process_reset(ResetStage::mappings, mappings_reset);
}  // namespace

}  // namespace sim::os

using namespace sim::os;

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName) {
    if (DWORD e = fault_check("CreateFileMappingW", lpName)) {
        SetLastError(e);
        return nullptr;
    }
    DWORD access = flProtect & ~kSecCommit;
    if (access != PAGE_READWRITE && access != PAGE_READONLY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hFile != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (dwMaximumSizeLow == 0 && dwMaximumSizeHigh == 0) {
        // Memory without a file needs its size.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwMaximumSizeHigh != 0 || dwMaximumSizeLow > kMaxMapping) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t size = dwMaximumSizeLow;
    std::u16string name(sim::wview(lpName));
    if (name.empty()) {
        auto fm = std::make_shared<FileMapping>();
        if (!fm->open_local(size)) return nullptr;
        HANDLE h = handle_new(fm);
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    Mappings& m = mappings();
    std::lock_guard<std::mutex> guard(m.lock);
    if (auto existing = m.by_name[name].lock()) {
        HANDLE h = handle_new(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto fm = std::make_shared<FileMapping>();
    bool existed = false;
    bool ok = sim::module_attached() ? fm->open_named(name, size, existed) : fm->open_local(size);
    if (!ok) {
        m.by_name.erase(name);
        return nullptr;
    }
    m.by_name[name] = fm;
    HANDLE h = handle_new(fm);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                            DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            DWORD dwNumberOfBytesToMap) {
    auto fm = handle_get_as<FileMapping>(hFileMappingObject);
    if (!fm) return nullptr;
    if (DWORD e = fault_check("MapViewOfFile", fm->subject())) {
        SetLastError(e);
        return nullptr;
    }
    if ((dwDesiredAccess & ~static_cast<DWORD>(FILE_MAP_ALL_ACCESS)) ||
        !(dwDesiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) ||
        dwFileOffsetHigh != 0 || (dwFileOffsetLow & (kPageSize - 1)) ||
        dwFileOffsetLow >= fm->size() || dwNumberOfBytesToMap > fm->size() - dwFileOffsetLow) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint8_t* p = fm->base() + dwFileOffsetLow;
    Mappings& m = mappings();
    std::lock_guard<std::mutex> guard(m.lock);
    m.views.emplace(reinterpret_cast<uintptr_t>(p), fm);
    return p;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    if (DWORD e = fault_check("UnmapViewOfFile")) {
        SetLastError(e);
        return FALSE;
    }
    std::shared_ptr<FileMapping> dropped;  // released outside the lock
    Mappings& m = mappings();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.views.find(reinterpret_cast<uintptr_t>(lpBaseAddress));
    if (it == m.views.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    dropped = std::move(it->second);
    m.views.erase(it);
    return TRUE;
}
