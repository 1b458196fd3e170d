// Files and folders of the module: the OS's file API over the host folder fs/.
//
// Paths are resolved by paths.cpp (case-insensitive, never leaving fs/),
// always from the root: the OS has no current folder, so "Hard Disk\x" is
// "\Hard Disk\x".
// Open files are kernel objects of the handle table; each handle has its own
// file position, as on the OS.
//
// Share modes are system-wide, as on the OS: every handle of every process
// attached to the module is in the module's record of open files
// (open_files.h, under run/), keyed by the file's resolved host path, and
// each open checks and records itself there under one lock. A process that
// ends, however it ends, stops counting. Query-only opens (no GENERIC_READ
// or GENERIC_WRITE) take part in no sharing check, as on the OS; like any
// handle they keep the file from being deleted or copied over.
//
// Not modelled: overlapped I/O (the OS has none), file attributes other than
// folder, archive and read-only (the host's owner write bit), SetFileTime,
// file sizes beyond what the host offers. Devices: "\StoreMgr\..." names a
// store of the storage manager (see open_storage_manager_store). Network
// paths ("\\SERVER\SHARE\...") are served by paths.cpp from the module's
// net/ folder once its network is ready.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "../core/faults.h"
#include "../core/host_file.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/wstr.h"
#include "handles.h"
#include "last_error.h"
#include "open_files.h"
#include "paths.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

constexpr bool wants_data(DWORD access) { return (access & (GENERIC_READ | GENERIC_WRITE)) != 0; }

HANDLE fail_handle(DWORD error) { return fail(error, INVALID_HANDLE_VALUE); }
BOOL fail_bool(DWORD error) { return fail(error, FALSE); }

void set_filetime(FILETIME* ft, uint64_t t) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

DWORD attributes_of(const host::Info& info) {
    if (info.is_dir)
        return FILE_ATTRIBUTE_DIRECTORY | (info.read_only ? FILE_ATTRIBUTE_READONLY : 0);
    return FILE_ATTRIBUTE_ARCHIVE | (info.read_only ? FILE_ATTRIBUTE_READONLY : 0);
}

// --------------------------------------------------------------------------
// Open files and their share modes
// --------------------------------------------------------------------------

class FileObject : public Object {
public:
    std::u16string path;  // the module path it was opened by
    host::File file;
    DWORD access = 0;  // GENERIC_READ / GENERIC_WRITE
    DWORD share = 0;   // FILE_SHARE_READ / FILE_SHARE_WRITE
    std::mutex pos_lock;
    uint64_t pos = 0;

    ~FileObject() override { close(); }

    // Called when the handle closes and again when the object goes.
    bool close() override {
        std::lock_guard<std::mutex> guard(close_lock_);
        open_record_remove(record);
        file.close();
        return true;
    }

    OpenRecordId record;  // its line in the module's record of open files

private:
    std::mutex close_lock_;
};

// Whether a new open with (access, share) may coexist with an open one: each
// side's data access must be allowed by the other side's share mode.
bool share_conflict(const OpenEntry& open, DWORD access, DWORD share) {
    if (!wants_data(access) || !wants_data(open.access)) return false;
    if ((access & GENERIC_READ) && !(open.share & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(open.share & FILE_SHARE_WRITE)) return true;
    if ((open.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
    if ((open.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
    return false;
}

bool any_handle(const OpenEntry&) { return true; }

// An open of this process that lasts for one call (CopyFileW reading its
// source): recorded like a handle, so that no other open takes the file in a
// conflicting mode meanwhile; removed when the guard goes.
class CallOpen {
public:
    CallOpen() = default;
    ~CallOpen() { open_record_remove(id_); }
    CallOpen(const CallOpen&) = delete;
    CallOpen& operator=(const CallOpen&) = delete;
    // Records it in the locked table; 0 or the OS error.
    DWORD record(OpenFileTable& t, const OpenEntry& entry) { return t.record(entry, id_); }

private:
    OpenRecordId id_;
};

// A fault check of a call on a path: the subject is the path as taken from
// the root, so that a fault set for "\boot.bin" also fails "boot.bin".
DWORD path_fault(std::string_view call, const WCHAR* path) {
    if (!path) return fault_check(call, path);
    return fault_check(call, rooted_path(path).c_str());
}

// The store a "\StoreMgr\NAME" path names ("StoreMgr\NAME" too: it is
// taken from the root like any other path), or nothing for another path.
std::optional<std::u16string_view> storage_manager_store(std::u16string_view path) {
    static const std::u16string_view prefix = u"StoreMgr\\";
    if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
    if (path.size() < prefix.size() || !equal_nocase(path.substr(0, prefix.size()), prefix))
        return std::nullopt;
    return path.substr(prefix.size());
}

// An open store of the storage manager. It answers no I/O controls yet: a
// program can learn that the store exists (OpenStore) and close it.
class StoreObject : public Object {};

// The storage manager's stores ("\StoreMgr\DSK0:") open as devices for its
// I/O controls, whatever the access, share mode and disposition (OpenStore
// passes 0 for each). The module's only store is its flash disk, "DSK0:",
// present when the profile says the module has one.
HANDLE open_storage_manager_store(std::u16string_view store, DWORD, DWORD) {
    bool present = false;
    try {
        present = equal_nocase(store, u"DSK0:") && module().profile().flash_disk();
    } catch (const std::exception&) {
        // A profile that cannot be read shows no store.
    }
    if (!present) return fail_handle(ERROR_FILE_NOT_FOUND);
    HANDLE h = handle_new(std::make_shared<StoreObject>());
    SetLastError(ERROR_SUCCESS);
    return h;
}

// --------------------------------------------------------------------------
// Searches
// --------------------------------------------------------------------------

// `*` any run of characters, `?` exactly one; letter case ignored.
bool glob_match(std::u16string_view pattern, std::u16string_view name) {
    size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || fold_case(pattern[p]) == fold_case(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// As on the OS, a pattern ending in ".*" also matches names without an
// extension: "*.*" matches every name, "readme.*" matches "README".
bool pattern_match(std::u16string_view pattern, std::u16string_view name) {
    if (glob_match(pattern, name)) return true;
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
        name.find(u'.') == std::u16string_view::npos)
        return glob_match(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

struct FoundEntry {
    std::u16string name;
    fs::path host;
};

class FindObject : public Object {
public:
    std::u16string pattern;
    std::vector<FoundEntry> entries;
    size_t next = 0;
};

// Fills the record of the next entry that still exists; false at the end.
bool next_entry(FindObject& find, WIN32_FIND_DATAW* data) {
    while (find.next < find.entries.size()) {
        const FoundEntry& e = find.entries[find.next++];
        host::Info info;
        if (host::stat_entry(e.host, info) != 0 || info.is_link) continue;  // gone meanwhile
        std::memset(data, 0, sizeof *data);
        data->dwFileAttributes = attributes_of(info);
        set_filetime(&data->ftCreationTime, info.creation);
        set_filetime(&data->ftLastAccessTime, info.access);
        set_filetime(&data->ftLastWriteTime, info.write);
        data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(info.size & 0xFFFFFFFFu);
        copy_bounded(data->cFileName, MAX_PATH, e.name);
        return true;
    }
    return false;
}

bool valid_pattern_char(char16_t c) {
    return !(c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
             c == u'/');
}

}  // namespace

void files_reset() {
    // handles_reset has closed every file; records left behind by objects a
    // thread still holds stop counting with the process's holder lock.
    open_records_reset();
}

namespace {
const bool files_reset_registered = register_process_reset(ResetStage::files, files_reset);
}  // namespace

}  // namespace sim::os

using namespace sim;
using namespace sim::os;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD, HANDLE) {
    if (DWORD e = path_fault("CreateFileW", lpFileName)) return fail_handle(e);
    if (!lpFileName) return fail_handle(ERROR_INVALID_PARAMETER);
    std::u16string_view name(lpFileName);
    if (auto store = storage_manager_store(name))
        return open_storage_manager_store(*store, dwDesiredAccess, dwShareMode);

    DWORD access = dwDesiredAccess;
    if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE;
    access &= GENERIC_READ | GENERIC_WRITE;
    DWORD share = dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE);
    DWORD disp = dwCreationDisposition;
    if (disp < CREATE_NEW || disp > TRUNCATE_EXISTING) return fail_handle(ERROR_INVALID_PARAMETER);
    if (disp == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))
        return fail_handle(ERROR_INVALID_PARAMETER);

    // The path is looked up and the host file opened before the record is
    // locked; another process may delete or replace the file in between, and
    // then the open starts again on what the path names now.
    for (int attempt = 0;; ++attempt) {
        ResolvedPath r = resolve_path(name);
        if (r.error) return fail_handle(r.error);
        host::Info info;
        bool existed = r.exists && host::stat_entry(r.host, info) == 0;
        if (existed && info.is_dir) return fail_handle(ERROR_ACCESS_DENIED);
        if (existed && disp == CREATE_NEW) return fail_handle(ERROR_FILE_EXISTS);
        if (!existed && (disp == OPEN_EXISTING || disp == TRUNCATE_EXISTING))
            return fail_handle(ERROR_FILE_NOT_FOUND);
        bool truncate = existed && (disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING);
        bool need_write = (access & GENERIC_WRITE) || truncate;
        if (existed && need_write && info.read_only) return fail_handle(ERROR_ACCESS_DENIED);

        auto obj = std::make_shared<FileObject>();
        obj->path = rooted_path(name);
        obj->access = access;
        obj->share = share;
        // The host file is opened for writing whenever it may be, so that the
        // handle's access alone decides what the program may do.
        int err = obj->file.open(r.host, !existed, true);
        if (err == EEXIST) {
            // Made by someone else since the look-up: open it as an existing file.
            if (disp == CREATE_NEW) return fail_handle(ERROR_FILE_EXISTS);
            if (host::stat_entry(r.host, info) != 0 || info.is_dir)
                return fail_handle(ERROR_ACCESS_DENIED);
            existed = true;
            truncate = disp == CREATE_ALWAYS;
            need_write = (access & GENERIC_WRITE) || truncate;
            if (need_write && info.read_only) return fail_handle(ERROR_ACCESS_DENIED);
            err = obj->file.open(r.host, false, true);
        }
        if (err == EACCES && !need_write) err = obj->file.open(r.host, !existed, false);
        if (err) return fail_handle(host::error_from_errno(err, ERROR_PATH_NOT_FOUND));
        host::Info opened;
        if (int e = obj->file.info(opened)) return fail_handle(host::error_from_errno(e));

        // Declared after obj, so that the table's lock is dropped before a
        // failed open's object removes its record.
        OpenFileTable t(r.host);
        if (DWORD e = t.error()) return fail_handle(e);
        host::Info now;
        if (host::stat_entry(r.host, now) != 0 || now.dev != opened.dev || now.ino != opened.ino) {
            if (attempt < 3) continue;
            return fail_handle(ERROR_SHARING_VIOLATION);  // the file keeps being replaced
        }
        if (t.any([&](const OpenEntry& f) { return share_conflict(f, access, share); }))
            return fail_handle(ERROR_SHARING_VIOLATION);  // obj goes: nothing was truncated
        if (DWORD e = t.record({access, share}, obj->record)) return fail_handle(e);
        if (truncate) {
            if (int e = obj->file.truncate(0)) return fail_handle(host::error_from_errno(e));
        }
        HANDLE h = handle_new(obj);
        SetLastError(existed && (disp == CREATE_ALWAYS || disp == OPEN_ALWAYS)
                         ? ERROR_ALREADY_EXISTS
                         : ERROR_SUCCESS);
        return h;
    }
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto f = handle_get_as<FileObject>(hFile);
    if (!f) return FALSE;
    if (DWORD e = fault_check("ReadFile", to_utf8(f->path))) return fail_bool(e);
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead))
        return fail_bool(ERROR_INVALID_PARAMETER);
    if (!(f->access & GENERIC_READ)) return fail_bool(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(f->pos_lock);
    int err = 0;
    int64_t n = f->file.read_at(f->pos, lpBuffer, nNumberOfBytesToRead, err);
    if (n < 0) return fail_bool(host::error_from_errno(err));
    f->pos += static_cast<uint64_t>(n);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto f = handle_get_as<FileObject>(hFile);
    if (!f) return FALSE;
    if (DWORD e = fault_check("WriteFile", to_utf8(f->path))) return fail_bool(e);
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite))
        return fail_bool(ERROR_INVALID_PARAMETER);
    if (!(f->access & GENERIC_WRITE)) return fail_bool(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(f->pos_lock);
    int err = 0;
    int64_t n = f->file.write_at(f->pos, lpBuffer, nNumberOfBytesToWrite, err);
    if (n < 0) return fail_bool(host::error_from_errno(err));
    f->pos += static_cast<uint64_t>(n);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(n);
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    auto f = handle_get_as<FileObject>(hFile);
    if (!f) return INVALID_SET_FILE_POINTER;
    if (DWORD e = fault_check("SetFilePointer", to_utf8(f->path)))
        return fail(e, INVALID_SET_FILE_POINTER);
    // Without the high part the distance is a signed 32-bit value; with it,
    // the two form a signed 64-bit distance.
    int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh)
        distance = static_cast<int64_t>(
            (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<uint32_t>(lDistanceToMove));
    std::lock_guard<std::mutex> guard(f->pos_lock);
    int64_t base = 0;
    switch (dwMoveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<int64_t>(f->pos); break;
    case FILE_END: {
        host::Info info;
        if (int e = f->file.info(info))
            return fail(host::error_from_errno(e), INVALID_SET_FILE_POINTER);
        base = static_cast<int64_t>(info.size);
        break;
    }
    default: return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    }
    int64_t target = base + distance;
    if (target < 0) return fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
    // Without a high part the position must fit in 32 bits to be returned.
    if (!lpDistanceToMoveHigh && target > 0xFFFFFFFELL)
        return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    f->pos = static_cast<uint64_t>(target);
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(f->pos >> 32);
    // A low part of 0xFFFFFFFF is a valid position: the last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(f->pos & 0xFFFFFFFFu);
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto f = handle_get_as<FileObject>(hFile);
    if (!f) return INVALID_FILE_SIZE;
    if (DWORD e = fault_check("GetFileSize", to_utf8(f->path))) return fail(e, INVALID_FILE_SIZE);
    host::Info info;
    if (int e = f->file.info(info)) return fail(host::error_from_errno(e), INVALID_FILE_SIZE);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(info.size & 0xFFFFFFFFu);
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime) {
    auto f = handle_get_as<FileObject>(hFile);
    if (!f) return FALSE;
    if (DWORD e = fault_check("GetFileTime", to_utf8(f->path))) return fail_bool(e);
    host::Info info;
    if (int e = f->file.info(info)) return fail_bool(host::error_from_errno(e));
    set_filetime(lpCreationTime, info.creation);
    set_filetime(lpLastAccessTime, info.access);
    set_filetime(lpLastWriteTime, info.write);
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (DWORD e = path_fault("GetFileAttributesW", lpFileName))
        return fail(e, INVALID_FILE_ATTRIBUTES);
    ResolvedPath r = resolve_path(lpFileName);
    if (r.error) return fail(r.error, INVALID_FILE_ATTRIBUTES);
    host::Info info;
    if (!r.exists) return fail(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    if (int e = host::stat_entry(r.host, info))
        return fail(host::error_from_errno(e), INVALID_FILE_ATTRIBUTES);
    return attributes_of(info);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (DWORD e = path_fault("FindFirstFileW", lpFileName)) return fail_handle(e);
    if (!lpFileName || !lpFindFileData) return fail_handle(ERROR_INVALID_PARAMETER);
    std::u16string_view desc(lpFileName);
    if (desc.empty()) return fail_handle(ERROR_PATH_NOT_FOUND);
    // The folder is what comes before the last backslash; a name without one
    // ("*.exe", "Hard Disk") is looked for in the root.
    size_t slash = desc.rfind(u'\\');
    bool network = desc.size() >= 2 && desc[0] == u'\\' && desc[1] == u'\\';
    if (network && slash < 2) return fail_handle(ERROR_BAD_PATHNAME);  // "\\NAME": no share
    std::u16string folder = u"\\";
    if (slash != std::u16string_view::npos && slash > 0) folder.assign(desc.substr(0, slash));
    std::u16string_view pattern =
        slash == std::u16string_view::npos ? desc : desc.substr(slash + 1);
    for (char16_t c : pattern)
        if (!valid_pattern_char(c)) return fail_handle(ERROR_INVALID_NAME);

    ResolvedPath r = resolve_path(folder);
    if (r.error) return fail_handle(r.error);
    host::Info info;
    if (!r.exists || host::stat_entry(r.host, info) != 0 || !info.is_dir)
        return fail_handle(ERROR_PATH_NOT_FOUND);

    auto find = std::make_shared<FindObject>();
    find->pattern = rooted_path(desc);
    std::error_code ec;
    for (fs::directory_iterator it(r.host, ec), end; !ec && it != end; it.increment(ec)) {
        std::u16string name = from_utf8(it->path().filename().string());
        // Links are no part of the module's file system; names too long for
        // the record cannot be returned whole.
        if (name.size() >= MAX_PATH || it->is_symlink(ec)) continue;
        if (pattern_match(pattern, name)) find->entries.push_back({name, it->path()});
    }
    if (ec) return fail_handle(host::error_from_errno(ec.value(), ERROR_PATH_NOT_FOUND));
    // Directory order on the host is arbitrary; a sorted order keeps runs repeatable.
    std::sort(find->entries.begin(), find->entries.end(),
              [](const FoundEntry& a, const FoundEntry& b) {
                  return fold_case(a.name) < fold_case(b.name);
              });
    if (!next_entry(*find, lpFindFileData)) return fail_handle(ERROR_FILE_NOT_FOUND);
    return handle_new(find);
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto find = handle_get_as<FindObject>(hFindFile);
    if (!find) return FALSE;
    if (DWORD e = fault_check("FindNextFileW", to_utf8(find->pattern))) return fail_bool(e);
    if (!lpFindFileData) return fail_bool(ERROR_INVALID_PARAMETER);
    if (!next_entry(*find, lpFindFileData)) return fail_bool(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    if (!handle_get_as<FindObject>(hFindFile)) return FALSE;
    return handle_close(hFindFile) ? TRUE : FALSE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (DWORD e = path_fault("CreateDirectoryW", lpPathName)) return fail_bool(e);
    ResolvedPath r = resolve_path(lpPathName);
    if (r.error) return fail_bool(r.error);
    if (r.exists) return fail_bool(ERROR_ALREADY_EXISTS);
    std::error_code ec;
    if (!fs::create_directory(r.host, ec)) {
        return fail_bool(ec ? host::error_from_errno(ec.value(), ERROR_PATH_NOT_FOUND)
                            : ERROR_ALREADY_EXISTS);
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    if (DWORD e = path_fault("RemoveDirectoryW", lpPathName)) return fail_bool(e);
    ResolvedPath r = resolve_path(lpPathName);
    if (r.error) return fail_bool(r.error);
    if (!r.exists) return fail_bool(ERROR_FILE_NOT_FOUND);
    host::Info info;
    if (int e = host::stat_entry(r.host, info)) return fail_bool(host::error_from_errno(e));
    if (!info.is_dir) return fail_bool(ERROR_DIRECTORY);
    std::error_code ec;
    if (fs::equivalent(r.host, module().fs_root(), ec)) return fail_bool(ERROR_ACCESS_DENIED);
    if (!fs::is_empty(r.host, ec)) return fail_bool(ERROR_DIR_NOT_EMPTY);
    if (!fs::remove(r.host, ec) || ec) return fail_bool(host::error_from_errno(ec.value()));
    return TRUE;
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    if (DWORD e = path_fault("CopyFileW", lpExistingFileName)) return fail_bool(e);
    if (DWORD e = path_fault("CopyFileW", lpNewFileName)) return fail_bool(e);
    ResolvedPath src = resolve_path(lpExistingFileName);
    if (src.error) return fail_bool(src.error);
    host::Info src_info;
    if (!src.exists || host::stat_entry(src.host, src_info) != 0)
        return fail_bool(ERROR_FILE_NOT_FOUND);
    if (src_info.is_dir) return fail_bool(ERROR_ACCESS_DENIED);
    ResolvedPath dst = resolve_path(lpNewFileName);
    if (dst.error) return fail_bool(dst.error);
    host::Info dst_info;
    bool dst_exists = dst.exists && host::stat_entry(dst.host, dst_info) == 0;
    if (dst_exists && dst_info.is_dir) return fail_bool(ERROR_ACCESS_DENIED);
    if (dst_exists && bFailIfExists) return fail_bool(ERROR_FILE_EXISTS);
    if (dst_exists && dst_info.dev == src_info.dev && dst_info.ino == src_info.ino)
        return fail_bool(ERROR_SHARING_VIOLATION);  // a file cannot be copied onto itself
    if (dst_exists && dst_info.read_only) return fail_bool(ERROR_ACCESS_DENIED);
    // A writer that does not share reading keeps the source from being
    // copied; while the copy runs the source counts as open for reading
    // (sharing both), so no one opens it in a mode that excludes a reader.
    // The target must have no handle open. Each record is locked on its own,
    // so two copies in opposite directions never wait for each other.
    const OpenEntry reader{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE};
    CallOpen reading;
    {
        OpenFileTable t(src.host);
        if (DWORD e = t.error()) return fail_bool(e);
        if (t.any([](const OpenEntry& f) {
                return (f.access & GENERIC_WRITE) && !(f.share & FILE_SHARE_READ);
            }))
            return fail_bool(ERROR_SHARING_VIOLATION);
        if (DWORD e = reading.record(t, reader)) return fail_bool(e);
    }
    if (dst_exists) {
        OpenFileTable t(dst.host);
        if (DWORD e = t.error()) return fail_bool(e);
        if (t.any(any_handle)) return fail_bool(ERROR_SHARING_VIOLATION);
    }
    // Copy to a temporary beside the target, then rename it into place: a
    // failed copy leaves the old target as it was. The temporary's name is
    // its own, not the target's with a suffix: a target name may already be
    // as long as the host allows.
    static std::atomic<unsigned> serial{0};
    fs::path tmp = dst.host.parent_path() /
                   (".~copy" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::error_code ec;
    fs::copy_file(src.host, tmp, fs::copy_options::none, ec);
    if (!ec) fs::last_write_time(tmp, fs::last_write_time(src.host, ec), ec);
    DWORD err = ec ? host::error_from_errno(ec.value()) : 0;
    if (!err) {
        // The target may have been opened during the copy: checked again
        // with the rename under the same lock.
        OpenFileTable t(dst.host);
        err = t.error();
        if (!err && t.any(any_handle)) err = ERROR_SHARING_VIOLATION;
        if (!err) {
            fs::rename(tmp, dst.host, ec);
            if (ec) err = host::error_from_errno(ec.value());
        }
    }
    if (err) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail_bool(err);
    }
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    if (DWORD e = path_fault("DeleteFileW", lpFileName)) return fail_bool(e);
    ResolvedPath r = resolve_path(lpFileName);
    if (r.error) return fail_bool(r.error);
    host::Info info;
    if (!r.exists || host::stat_entry(r.host, info) != 0) return fail_bool(ERROR_FILE_NOT_FOUND);
    if (info.is_dir || info.read_only) return fail_bool(ERROR_ACCESS_DENIED);
    OpenFileTable t(r.host);
    if (DWORD e = t.error()) return fail_bool(e);
    if (t.any(any_handle)) return fail_bool(ERROR_SHARING_VIOLATION);
    std::error_code ec;
    if (!fs::remove(r.host, ec) || ec) return fail_bool(host::error_from_errno(ec.value()));
    return TRUE;
}
