#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_file.h"

namespace sim::os::host {

namespace {

// FILETIME counts 100 ns units from 1601-01-01; the host counts from 1970.
constexpr int64_t kUnixEpochAsFiletime = 116444736000000000LL;

uint64_t filetime_of(int64_t sec, int64_t nsec) {
    int64_t t = sec * 10000000LL + nsec / 100 + kUnixEpochAsFiletime;
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

void fill_from_stat(const struct stat& st, Info& info) {
    info.is_dir = S_ISDIR(st.st_mode);
    info.is_link = S_ISLNK(st.st_mode);
    info.read_only = (st.st_mode & S_IWUSR) == 0;
    info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    info.dev = static_cast<uint64_t>(st.st_dev);
    info.ino = static_cast<uint64_t>(st.st_ino);
    info.access = filetime_of(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    info.write = filetime_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    info.creation = info.write;
}

// The birth time, where the host file system records one (statx, Linux 4.11
// and glibc 2.28 on); otherwise the creation time stays the modification time.
void fill_birth_time(int dirfd, const char* path, int flags, Info& info) {
#if defined(STATX_BTIME)
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        info.creation = filetime_of(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#else
    (void)dirfd;
    (void)path;
    (void)flags;
    (void)info;
#endif
}

}  // namespace

int stat_entry(const std::filesystem::path& p, Info& info) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return errno;
    fill_from_stat(st, info);
    fill_birth_time(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, info);
    return 0;
}

bool stored_name(const std::filesystem::path& p, std::filesystem::path& name) {
    // Letter case counts here: an entry that is there is spelt as asked.
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return false;
    name = p.filename();
    return true;
}

int File::open(const std::filesystem::path& p, bool create, bool writable) {
    close();
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (create) flags |= O_CREAT | O_EXCL;
    int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        // Devices, pipes and sockets are no files of the module.
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    }
    fd_ = fd;
    return 0;
}

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int64_t File::read_at(uint64_t offset, void* buf, size_t n, int& err) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::pread(fd_, static_cast<char*>(buf) + done, n - done,
                            static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            err = errno;
            return -1;
        }
        if (k == 0) break;  // end of file
        done += static_cast<size_t>(k);
    }
    return static_cast<int64_t>(done);
}

int64_t File::write_at(uint64_t offset, const void* buf, size_t n, int& err) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done,
                             static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            err = k < 0 ? errno : ENOSPC;
            return -1;
        }
        done += static_cast<size_t>(k);
    }
    return static_cast<int64_t>(done);
}

int File::truncate(uint64_t size) {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int File::info(Info& info) const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    fill_from_stat(st, info);
    fill_birth_time(fd_, "", AT_EMPTY_PATH, info);
    return 0;
}

int copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? ec.value() : 0;
}

int append_file(const std::filesystem::path& p, std::string_view text) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}

bool read_whole(const std::filesystem::path& p, std::string& data, bool& exists) {
    data.clear();
    exists = false;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    exists = true;
    char buf[65536];
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            ::close(fd);
            return false;
        }
        if (k == 0) break;
        data.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    return true;
}

Lock::Lock(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sim::os::host
