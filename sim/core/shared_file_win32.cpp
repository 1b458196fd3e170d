// Win32 side of the shared memory between a module's processes: the file in
// run/ mapped with a file mapping object, so that every process that maps
// it sees one copy of its bytes.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "shared_file.h"
#include "win32_errno.h"

namespace sim::os {

SharedMapping map_shared_file(const std::filesystem::path& file, size_t size) {
    SharedMapping m;
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = host::errno_from_win32(::GetLastError());
        return m;
    }
    // OPEN_ALWAYS says ERROR_ALREADY_EXISTS when the file was there.
    m.created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    // Growing the file is serialised so that two processes opening it at once
    // agree on its size; growth fills with zeros. The lock byte lies past
    // every size a mapping asks for.
    OVERLAPPED lock_at = {};
    lock_at.OffsetHigh = 0x7FFFFFFF;
    ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_at);
    LARGE_INTEGER now;
    bool ok = ::GetFileSizeEx(h, &now) != 0;
    if (ok && static_cast<uint64_t>(now.QuadPart) < size) {
        FILE_END_OF_FILE_INFO eof;
        eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        ok = ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
    }
    ::UnlockFileEx(h, 0, 1, 0, &lock_at);
    if (!ok) {
        errno = host::errno_from_win32(::GetLastError());
        ::CloseHandle(h);
        return m;
    }
    uint64_t size64 = size;
    HANDLE mapping =
        ::CreateFileMappingW(h, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                             static_cast<DWORD>(size64), nullptr);
    ::CloseHandle(h);  // the mapping keeps the file open
    if (!mapping) {
        errno = host::errno_from_win32(::GetLastError());
        return m;
    }
    void* p = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    ::CloseHandle(mapping);  // and the view keeps the mapping
    if (!p) {
        errno = host::errno_from_win32(::GetLastError());
        return m;
    }
    m.base = p;
    m.size = size;
    return m;
}

void unmap_shared(const SharedMapping& m) {
    if (m.base) ::UnmapViewOfFile(m.base);
}

}  // namespace sim::os

// The bytes are zeroed in the mapping; the file keeps its storage (a file
// mapping cannot punch holes into the file behind it), so a NAND module's
// image grows with what was ever written, as a file without sparse support
// would.
void sim::os::discard_shared(const SharedMapping& m, size_t offset, size_t length) {
    if (!m.base || offset >= m.size) return;
    if (length > m.size - offset) length = m.size - offset;
    std::memset(static_cast<unsigned char*>(m.base) + offset, 0, length);
}
