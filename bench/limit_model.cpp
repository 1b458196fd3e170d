// The device-model limit of the update benchmark (bench_update): what a bus
// access costs the host with the least a simulator must do for it.
//
//   limit_model BIN ACCESSES
//
// Plays the buffered programming of the BIN file's record data (write to
// buffer, status, count, 16 data words, confirm, status polls) as register
// accesses through one window to a minimal model of a NOR pair behind a
// virtual call: a window check, a virtual clock, a command state machine,
// programming by AND into memory, busy until a deadline with the polling
// loop skipped after two identical busy reads. It stops after ACCESSES
// accesses (the update's count, so both do the same number), starting the
// data again if it runs out. No lock, no shared state, no faults, no
// power cuts: the floor under any model of the same accesses.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kAccessNs = 100;
constexpr uint64_t kProgramNs = 218000;  // 16 words on a 28F128J3 pair
constexpr uint32_t kReady = 0x00800080;

uint64_t now_ns = 0;

class Device {
public:
    virtual ~Device() = default;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
};

class MiniNor : public Device {
public:
    explicit MiniNor(size_t size) : cells_(size / 4, 0xFFFFFFFFu) {}

    uint32_t read32(uint32_t offset) override {
        if (status_mode_) {
            if (now_ns >= deadline_) return kReady;
            if (++busy_reads_ >= 2) now_ns = deadline_;
            return 0;
        }
        return cells_[offset / 4];
    }
    void write32(uint32_t offset, uint32_t value) override {
        uint32_t w = offset / 4;
        if (now_ns < deadline_) return;  // busy: writes are ignored
        switch (pending_) {
        case 1:  // the count
            left_ = (value & 0xFF) + 1;
            pending_ = 2;
            return;
        case 2:  // a data word
            cells_[w % cells_.size()] &= value;
            if (--left_ == 0) pending_ = 3;
            return;
        case 3:  // the confirm
            pending_ = 0;
            deadline_ = now_ns + kProgramNs;
            busy_reads_ = 0;
            return;
        }
        if ((value & 0xFF) == 0xE8) {
            pending_ = 1;
            status_mode_ = true;
        } else if ((value & 0xFF) == 0xFF) {
            status_mode_ = false;
        }
    }

private:
    std::vector<uint32_t> cells_;
    bool status_mode_ = false;
    int pending_ = 0;
    uint32_t left_ = 0;
    uint32_t busy_reads_ = 0;
    uint64_t deadline_ = 0;
};

struct Window {
    uintptr_t start, end;
    uint32_t phys;
};
Window window;
Device* device;
uint64_t accesses = 0;

[[gnu::noinline]] uint32_t Read32(volatile void* reg) {
    uintptr_t a = reinterpret_cast<uintptr_t>(reg);
    if (a - window.start >= window.end - window.start) std::abort();
    ++accesses;
    now_ns += kAccessNs;
    return device->read32(window.phys + static_cast<uint32_t>(a - window.start));
}

[[gnu::noinline]] void Write32(volatile void* reg, uint32_t value) {
    uintptr_t a = reinterpret_cast<uintptr_t>(reg);
    if (a - window.start >= window.end - window.start) std::abort();
    ++accesses;
    now_ns += kAccessNs;
    device->write32(window.phys + static_cast<uint32_t>(a - window.start), value);
}

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: limit_model BIN ACCESSES\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 15) {
        std::fprintf(stderr, "limit_model: cannot read %s\n", argv[1]);
        return 2;
    }
    auto* bin =
        static_cast<const uint8_t*>(::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    if (bin == MAP_FAILED) return 2;
    uint64_t want = std::strtoull(argv[2], nullptr, 0);
    size_t size = st.st_size;

    // The data of every record, as the programming meets it.
    struct Span {
        const uint8_t* data;
        uint32_t size;
    };
    std::vector<Span> spans;
    for (size_t at = 15; at + 12 <= size;) {
        uint32_t address = le32(bin + at), length = le32(bin + at + 4), sum = le32(bin + at + 8);
        if ((address == 0 && sum == 0) || length > size - at - 12) break;
        spans.push_back({bin + at + 12, length & ~63u});
        at += 12 + length;
    }

    constexpr uint32_t kFlashBytes = 0x2000000;
    MiniNor nor(kFlashBytes);
    std::vector<uint32_t> host_window(kFlashBytes / 4);  // never touched: addresses only
    window = {reinterpret_cast<uintptr_t>(host_window.data()),
              reinterpret_cast<uintptr_t>(host_window.data() + host_window.size()), 0};
    device = &nor;
    volatile uint32_t* flash = host_window.data();

    auto t0 = std::chrono::steady_clock::now();
    uint32_t where = 0;
    while (accesses < want && !spans.empty()) {
        for (const Span& s : spans) {
            for (uint32_t chunk = 0; chunk < s.size && accesses < want; chunk += 64) {
                volatile uint32_t* block = flash + (where / 4);
                Write32(block, 0x00E800E8);
                Read32(block);
                Write32(block, 0x000F000F);
                for (uint32_t i = 0; i < 16; ++i) Write32(block + i, le32(s.data + chunk + 4 * i));
                Write32(block, 0x00D000D0);
                while ((Read32(block) & kReady) != kReady) {
                }
                where = (where + 64) % kFlashBytes;
            }
        }
    }
    Write32(flash, 0x00FF00FF);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("limit_model: %llu accesses in %.3f s, %.2f ns each, virtual %.3f s\n",
                static_cast<unsigned long long>(accesses), seconds, seconds * 1e9 / accesses,
                now_ns / 1e9);
    return 0;
}
