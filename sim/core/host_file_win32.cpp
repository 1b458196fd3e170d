// Win32 side of the host file access. Files are opened with every sharing
// mode, so that other handles may read, write, rename and delete them as a
// POSIX host allows; positioned I/O goes through an OVERLAPPED offset on a
// synchronous handle. Failures are reported as errno values, the way the
// POSIX side reports them, and error_from_errno makes OS errors of them.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "host_file.h"
#include "win32_errno.h"

namespace sim::os::host {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

uint64_t filetime_of(const FILETIME& t) {
    return static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

void fill_from_handle_info(const BY_HANDLE_FILE_INFORMATION& fi, Info& info) {
    info.is_dir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.is_link = (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.read_only = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    info.size = info.is_dir ? 0 : static_cast<uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow;
    info.dev = fi.dwVolumeSerialNumber;
    info.ino = static_cast<uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow;
    info.creation = filetime_of(fi.ftCreationTime);
    info.access = filetime_of(fi.ftLastAccessTime);
    info.write = filetime_of(fi.ftLastWriteTime);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A descriptor of the C runtime for a handle, so that an open file is an int
// on both hosts; closing the descriptor closes the handle.
int descriptor_of(HANDLE h, bool writable) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), writable ? 0 : _O_RDONLY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

// The byte that Lock holds: far past any contents, so that the lock keeps
// no reader or writer of the file out (Win32 locks are mandatory).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Standard input, output and error move bytes as they are, as on a POSIX
// host: the C runtime's text mode would write "\r\n" for every "\n" (a
// transcript or a tool's output would differ between the hosts) and turn
// the bytes of a file written to standard output (`tessaro cat`) into
// others. Set before main() in every program of the build.
[[maybe_unused]] const bool standard_streams_binary = [] {
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
    return true;
}();

}  // namespace

int stat_entry(const std::filesystem::path& p, Info& info) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is described, never followed;
    // FILE_FLAG_BACKUP_SEMANTICS opens folders as well.
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        // Another handle may keep even attribute reads out; the directory
        // entry still tells what the file is.
        WIN32_FILE_ATTRIBUTE_DATA a;
        if (e != ERROR_SHARING_VIOLATION ||
            !::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a))
            return errno_from_win32(e);
        BY_HANDLE_FILE_INFORMATION fi = {};
        fi.dwFileAttributes = a.dwFileAttributes;
        fi.ftCreationTime = a.ftCreationTime;
        fi.ftLastAccessTime = a.ftLastAccessTime;
        fi.ftLastWriteTime = a.ftLastWriteTime;
        fi.nFileSizeHigh = a.nFileSizeHigh;
        fi.nFileSizeLow = a.nFileSizeLow;
        fill_from_handle_info(fi, info);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    BOOL ok = ::GetFileInformationByHandle(h, &fi);
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return errno_from_win32(e);
    fill_from_handle_info(fi, info);
    return 0;
}

bool stored_name(const std::filesystem::path& p, std::filesystem::path& name) {
    // The folder's entry, found by the name as asked: Win32 ignores letter
    // case, and the entry tells the spelling. A link is an entry too.
    WIN32_FIND_DATAW found;
    HANDLE h =
        ::FindFirstFileExW(p.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::FindClose(h);
    name = std::filesystem::path(found.cFileName);
    return true;
}

int File::open(const std::filesystem::path& p, bool create, bool writable) {
    close();
    DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    HANDLE h =
        ::CreateFileW(p.c_str(), access, kShareAll, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        // A folder cannot be opened as a file: the POSIX side says EISDIR.
        DWORD attrs = ::GetFileAttributesW(p.c_str());
        if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
            (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return EISDIR;
        return errno_from_win32(e);
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(h, &fi)) {
        int err = errno_from_win32(::GetLastError());
        ::CloseHandle(h);
        return err;
    }
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        ::CloseHandle(h);
        return ELOOP;
    }
    if (::GetFileType(h) != FILE_TYPE_DISK || (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Devices and pipes are no files of the module.
        ::CloseHandle(h);
        return EACCES;
    }
    fd_ = descriptor_of(h, writable);
    return fd_ >= 0 ? 0 : EMFILE;
}

void File::close() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

int64_t File::read_at(uint64_t offset, void* buf, size_t n, int& err) {
    HANDLE h = handle_of(fd_);
    size_t done = 0;
    while (done < n) {
        OVERLAPPED at = {};
        uint64_t pos = offset + done;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(h, static_cast<char*>(buf) + done, want, &got, &at)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_HANDLE_EOF) break;
            err = errno_from_win32(e);
            return -1;
        }
        if (got == 0) break;  // end of file
        done += got;
    }
    return static_cast<int64_t>(done);
}

int64_t File::write_at(uint64_t offset, const void* buf, size_t n, int& err) {
    HANDLE h = handle_of(fd_);
    size_t done = 0;
    while (done < n) {
        OVERLAPPED at = {};
        uint64_t pos = offset + done;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(h, static_cast<const char*>(buf) + done, want, &put, &at)) {
            err = errno_from_win32(::GetLastError());
            return -1;
        }
        if (put == 0) {
            err = ENOSPC;
            return -1;
        }
        done += put;
    }
    return static_cast<int64_t>(done);
}

int File::truncate(uint64_t size) {
    FILE_END_OF_FILE_INFO eof;
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(fd_), FileEndOfFileInfo, &eof, sizeof eof))
        return errno_from_win32(::GetLastError());
    return 0;
}

int File::info(Info& info) const {
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(handle_of(fd_), &fi))
        return errno_from_win32(::GetLastError());
    fill_from_handle_info(fi, info);
    return 0;
}

// CopyFileW, not std::filesystem::copy_file: the C++ library's copy tells
// files apart by their stat numbers, which on Windows are the same for
// every file of a drive, so it refuses to copy over any existing file.
int copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::CopyFileW(from.c_str(), to.c_str(), FALSE) ? 0 : errno_from_win32(::GetLastError());
}

int append_file(const std::filesystem::path& p, std::string_view text) {
    // FILE_APPEND_DATA alone: every write lands at the end as one piece.
    HANDLE h = ::CreateFileW(p.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return errno_from_win32(::GetLastError());
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD put = 0;
        if (!::WriteFile(h, at, static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), &put,
                         nullptr) ||
            put == 0)
            break;
        at += put;
        left -= put;
    }
    ::CloseHandle(h);
    return 0;
}

bool read_whole(const std::filesystem::path& p, std::string& data, bool& exists) {
    data.clear();
    exists = false;
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    exists = true;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            ::CloseHandle(h);
            return false;
        }
        if (got == 0) break;
        data.append(buf, got);
    }
    ::CloseHandle(h);
    return true;
}

Lock::Lock(const std::filesystem::path& file) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        ::CloseHandle(h);
        return;
    }
    // Closing the handle (or the end of the process) releases the lock.
    fd_ = descriptor_of(h, true);
}

Lock::~Lock() {
    if (fd_ >= 0) ::_close(fd_);
}

}  // namespace sim::os::host
