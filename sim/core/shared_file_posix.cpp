#include "shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::os {

SharedMapping map_shared_file(const std::filesystem::path& file, size_t size) {
    SharedMapping m;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        m.created = true;
    } else {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return m;
    }
    // Growing the file is serialised so that two processes opening it at once
    // agree on its size; growth fills with zeros.
    ::flock(fd, LOCK_EX);
    struct stat st;
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < size) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            return m;
        }
    }
    ::flock(fd, LOCK_UN);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return m;
    m.base = p;
    m.size = size;
    return m;
}

void unmap_shared(const SharedMapping& m) {
    if (m.base) ::munmap(m.base, m.size);
}

}  // namespace sim::os
