// Host file system access under the module's files and registry: open files
// with positioned I/O, entry information with birth times, whole-file reads
// and a module-wide lock. POSIX in host_file_posix.cpp, Win32 in
// host_file_win32.cpp (which is why this header declares no OS type: the
// Win32 side includes the host's own windows.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sim::os::host {

// What the file API needs to know of one host entry. Times are FILETIME
// values: 100 ns units since 1 January 1601.
struct Info {
    bool is_dir = false;
    bool is_link = false;
    bool read_only = false;  // the owner may not write it: FILE_ATTRIBUTE_READONLY
    uint64_t size = 0;
    uint64_t dev = 0, ino = 0;
    uint64_t creation = 0;  // birth time where the host keeps one, else modification
    uint64_t access = 0;
    uint64_t write = 0;
};

// lstat-style: a link is described, never followed. 0 or the errno.
int stat_entry(const std::filesystem::path& p, Info& info);

// The entry `p` names, as its folder spells it: a host whose file system
// ignores letter case finds "A.TXT" for "a.txt". Links are not followed.
// False when there is no such entry.
bool stored_name(const std::filesystem::path& p, std::filesystem::path& name);

// The OS error (a DWORD) for a failed host call. `missing` is the error for
// ENOENT (ERROR_FILE_NOT_FOUND, 2, or ERROR_PATH_NOT_FOUND depending on what
// was asked). In host_file.cpp, the same on every host.
uint32_t error_from_errno(int err, uint32_t missing = 2);

// An open host file. Reads and writes take their own offset, so handles to
// one file never share a position and threads need no common lock.
class File {
public:
    File() = default;
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file (create = false) or makes a new one that must
    // not exist yet (create = true). Links are refused. 0 or the errno.
    int open(const std::filesystem::path& p, bool create, bool writable);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Bytes moved, or -1 with the errno in `err`.
    int64_t read_at(uint64_t offset, void* buf, size_t n, int& err);
    int64_t write_at(uint64_t offset, const void* buf, size_t n, int& err);
    int truncate(uint64_t size);  // 0 or the errno
    int info(Info& info) const;   // 0 or the errno

private:
    int fd_ = -1;
};

// Appends `text` to a file (created if missing) in one write, as a log
// line of several processes must be. 0, or the errno when it could not be
// opened (ENOENT: its folder is missing).
int append_file(const std::filesystem::path& p, std::string_view text);

// Copies `from` over `to` (made, or replaced with the same bytes). 0 or
// the errno.
int copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file. A missing file gives true with empty data and
// `exists` false; false on any other failure.
bool read_whole(const std::filesystem::path& p, std::string& data, bool& exists);

// An exclusive flock on a lock file, held until the guard goes; released by
// the kernel if the process dies holding it.
class Lock {
public:
    explicit Lock(const std::filesystem::path& file);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace sim::os::host
