// Win32 side of the lock files: LockFileEx on one byte far past the file's
// contents (Win32 locks keep other handles from reading what they cover, and
// the record in the file must stay readable). As with flock, the lock belongs
// to the open file: another handle conflicts with it, even in this process,
// and the system drops it when the handle is closed or the process ends.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "flock_posix.h"
#include "win32_errno.h"

namespace sim::os {

namespace {

constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool lock_byte(HANDLE h, bool exclusive, bool wait) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    DWORD flags =
        (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return ::LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}

void unlock_byte(HANDLE h) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(h, 0, 1, 0, &at);
}

}  // namespace

unsigned host_process_id() { return static_cast<unsigned>(::GetCurrentProcessId()); }

LockFile::~LockFile() { close(); }

bool LockFile::open(const std::filesystem::path& file) {
    close();
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = host::errno_from_win32(::GetLastError());
        return false;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd_ < 0) ::CloseHandle(h);
    return fd_ >= 0;
}

void LockFile::close() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    held_ = 0;
}

// A held lock changes kind as flock's does: a shared lock may be laid over
// this handle's own exclusive one, and the first unlock then drops the
// exclusive one; from shared to exclusive the shared lock goes first (flock
// does not convert that way atomically either).
bool LockFile::try_lock(bool exclusive) {
    if (fd_ < 0) return false;
    HANDLE h = handle_of(fd_);
    char want = exclusive ? 'x' : 's';
    if (held_ == want) return true;
    if (held_ == 's') {
        unlock_byte(h);
        held_ = 0;
    }
    if (!lock_byte(h, exclusive, false)) return false;
    if (held_ == 'x') unlock_byte(h);
    held_ = want;
    return true;
}

bool LockFile::lock(bool exclusive) {
    if (fd_ < 0) return false;
    HANDLE h = handle_of(fd_);
    char want = exclusive ? 'x' : 's';
    if (held_ == want) return true;
    if (held_ == 's') {
        unlock_byte(h);
        held_ = 0;
    }
    if (!lock_byte(h, exclusive, true)) return false;
    if (held_ == 'x') unlock_byte(h);
    held_ = want;
    return true;
}

void LockFile::unlock() {
    if (fd_ >= 0 && held_) unlock_byte(handle_of(fd_));
    held_ = 0;
}

std::string LockFile::read_all() const {
    std::string out;
    if (fd_ < 0) return out;
    HANDLE h = handle_of(fd_);
    char buf[256];
    uint64_t at = 0;
    for (;;) {
        OVERLAPPED pos = {};
        pos.Offset = static_cast<DWORD>(at);
        DWORD got = 0;
        if (!::ReadFile(h, buf, sizeof buf, &got, &pos) || got == 0) break;
        out.append(buf, got);
        at += got;
        if (out.size() > 4096) break;  // records are a line; never read a stray big file whole
    }
    return out;
}

bool LockFile::replace(std::string_view text) {
    if (fd_ < 0) return false;
    HANDLE h = handle_of(fd_);
    FILE_END_OF_FILE_INFO eof = {};
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return false;
    size_t done = 0;
    while (done < text.size()) {
        OVERLAPPED pos = {};
        pos.Offset = static_cast<DWORD>(done);
        DWORD put = 0;
        if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &put,
                         &pos) ||
            put == 0)
            return false;
        done += put;
    }
    return true;
}

}  // namespace sim::os
