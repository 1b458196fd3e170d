// The byte-moving baseline of the update benchmark (bench_update): what an
// update of a BIN image costs the host when nothing but its bytes move.
//
//   limit_copy BIN FLASH OFFSET
//
// Maps the BIN file and the flash image file, checks every record's byte sum
// (an updater checks the file before it erases anything), fills the image's
// range of the flash with ones (the erase) and copies each record to its
// place (the programming): the same bytes an update reads and writes,
// through a mapped file as the simulated flash is, with no device between.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Mapped {
    uint8_t* base = nullptr;
    size_t size = 0;
};

Mapped map_file(const char* path, bool writable) {
    Mapped m;
    int fd = ::open(path, writable ? O_RDWR : O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return m;
    void* p = ::mmap(nullptr, st.st_size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                     fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return m;
    m.base = static_cast<uint8_t*>(p);
    m.size = st.st_size;
    return m;
}

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: limit_copy BIN FLASH OFFSET\n");
        return 2;
    }
    Mapped bin = map_file(argv[1], false), flash = map_file(argv[2], true);
    uint32_t offset = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    if (!bin.base || !flash.base || bin.size < 15) {
        std::fprintf(stderr, "limit_copy: cannot map %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    uint32_t start = le32(bin.base + 7), length = le32(bin.base + 11);
    if (offset + uint64_t(length) > flash.size) {
        std::fprintf(stderr, "limit_copy: the image does not fit the flash\n");
        return 1;
    }
    // The check pass, then the erase and the programming.
    size_t records = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) std::memset(flash.base + offset, 0xFF, length);
        for (size_t at = 15; at + 12 <= bin.size;) {
            uint32_t address = le32(bin.base + at), size = le32(bin.base + at + 4);
            uint32_t sum = le32(bin.base + at + 8);
            if (address == 0 && sum == 0) break;
            const uint8_t* data = bin.base + at + 12;
            if (size > bin.size - at - 12 || address < start ||
                address - start + uint64_t(size) > length) {
                std::fprintf(stderr, "limit_copy: a record outside the file or the image\n");
                return 1;
            }
            if (pass == 0) {
                uint32_t s = 0;
                for (uint32_t i = 0; i < size; ++i) s += data[i];
                if (s != sum) {
                    std::fprintf(stderr, "limit_copy: a record's sum is wrong\n");
                    return 1;
                }
                ++records;
            } else {
                std::memcpy(flash.base + offset + (address - start), data, size);
            }
            at += 12 + size;
        }
    }
    std::printf("limit_copy: %zu records, %u bytes\n", records, static_cast<unsigned>(length));
    return 0;
}
