#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "shared_file.h"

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

void discard_shared(const SharedMapping& m, size_t offset, size_t length) {
    if (!m.base || offset >= m.size) return;
    length = std::min(length, m.size - offset);
    auto* p = static_cast<unsigned char*>(m.base);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t first = (offset + page - 1) / page * page;
    size_t last = (offset + length) / page * page;
    if (first >= last) {
        std::memset(p + offset, 0, length);
        return;
    }
    std::memset(p + offset, 0, first - offset);
    std::memset(p + last, 0, offset + length - last);
    // A hole punched through the mapping; where the file system cannot punch
    // one the pages are cleared instead.
    if (::madvise(p + first, last - first, MADV_REMOVE) != 0)
        std::memset(p + first, 0, last - first);
}

}  // namespace sim::os
