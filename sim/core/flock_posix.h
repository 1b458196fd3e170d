// Lock files of the module's named objects: an open file of run/ held with
// flock(2) (flock_posix.cpp), or on Windows with LockFileEx on a byte far past
// the file's contents (flock_win32.cpp), so that the record in the file stays
// readable while it is locked.
//
// flock locks belong to the open file (not to the thread or the descriptor
// number), so a process holds a lock with one LockFile, and the kernel drops
// it when the process ends, however it ends. Every descriptor is opened
// close-on-exec: a program the process starts must not inherit its locks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sim::os {

// This process's id on the host; it names a lock's holder in lock records.
unsigned host_process_id();

class LockFile {
public:
    LockFile() = default;
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens (creating if missing) the file; false with errno set on failure.
    bool open(const std::filesystem::path& file);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Non-blocking attempt; false when another open file holds a conflicting
    // lock (or on an error).
    bool try_lock(bool exclusive);
    // Blocks until the lock is granted; false only on an error.
    bool lock(bool exclusive);
    void unlock();

    // The file's whole contents ("" when empty or unreadable).
    std::string read_all() const;
    // Replaces the contents; false on an error.
    bool replace(std::string_view text);

private:
    int fd_ = -1;
    // What this open file holds: 0, 's' or 'x'. Win32 locks do not convert in
    // place as flock's do, so the Win32 side needs to know what to release.
    char held_ = 0;
};

}  // namespace sim::os
