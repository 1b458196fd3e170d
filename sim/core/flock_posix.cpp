#include "flock_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim::os {

unsigned host_process_id() { return static_cast<unsigned>(::getpid()); }

LockFile::~LockFile() { close(); }

bool LockFile::open(const std::filesystem::path& file) {
    close();
    do {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ >= 0;
}

void LockFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LockFile::try_lock(bool exclusive) {
    if (fd_ < 0) return false;
    int rc;
    do {
        rc = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool LockFile::lock(bool exclusive) {
    if (fd_ < 0) return false;
    int rc;
    do {
        rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void LockFile::unlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

std::string LockFile::read_all() const {
    std::string out;
    if (fd_ < 0) return out;
    char buf[256];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
        if (out.size() > 4096) break;  // records are a line; never read a stray big file whole
    }
    return out;
}

bool LockFile::replace(std::string_view text) {
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace sim::os
