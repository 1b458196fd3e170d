// Local heap, register windows on the stub bus, and file mappings.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ce.h"
#include "core/faults.h"
#include "core/runtime.h"
#include "core/vclock.h"
#include "devices/bus.h"
#include "mmio.h"
#include "os/register_windows.h"
#include "support/module_fixture.h"

namespace fs = std::filesystem;

namespace {

using tessaro_test::ModuleTest;

constexpr DWORD kWindowFlags = PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READWRITE;  // 0x604

LPVOID phys_src(uint32_t phys) {
    return reinterpret_cast<LPVOID>(static_cast<uintptr_t>(phys >> 8));
}

volatile void* at(LPVOID base, size_t offset) {
    return static_cast<volatile uint8_t*>(base) + offset;
}

// The lines of the module's trace.log.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// --- Local heap -------------------------------------------------------------------

using LocalHeapTest = ModuleTest;

TEST_F(LocalHeapTest, ZeroInitAndFree) {
    // Dirty the heap first so that zero-filling has something to clear.
    for (int i = 0; i < 8; ++i) {
        void* p = LocalAlloc(LMEM_FIXED, 4096);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xA5, 4096);
        EXPECT_EQ(LocalFree(p), nullptr);
    }
    auto* z = static_cast<unsigned char*>(LocalAlloc(LPTR, 4096));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0) << i;
    EXPECT_EQ(LocalFree(z), nullptr);

    void* empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(LocalFree(empty), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST_F(LocalHeapTest, FreeingTwiceOrAForeignPointerIsRefused) {
    void* p = LocalAlloc(LPTR, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LocalFree(p), nullptr);
    SetLastError(0);
    EXPECT_EQ(LocalFree(p), p);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int local = 0;
    EXPECT_EQ(LocalFree(&local), static_cast<HLOCAL>(&local));
}

TEST_F(LocalHeapTest, BadRequestsAndInjectedFailures) {
    struct Case {
        UINT flags;
        UINT bytes;
        DWORD error;
    };
    const Case cases[] = {
        {0x0002 /* LMEM_MOVEABLE */, 16, ERROR_INVALID_PARAMETER},
        {LPTR | 0x1000, 16, ERROR_INVALID_PARAMETER},
        {LPTR, 0xFFFFFFF0u, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        SetLastError(0);
        EXPECT_EQ(LocalAlloc(c.flags, c.bytes), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    sim::os::fault_inject("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, "0x4004");
    void* other = LocalAlloc(LPTR, 100);  // another size: not the injected one
    EXPECT_NE(other, nullptr);
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LPTR, 0x4004), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    void* again = LocalAlloc(LPTR, 0x4004);
    EXPECT_NE(again, nullptr);
    LocalFree(other);
    LocalFree(again);
}

// --- Register windows -------------------------------------------------------------

// Windows onto a module without devices: every access is an undecoded one,
// which the bus reports in trace.log, so the test sees where it went.
class WindowTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        mod().update_profile(
            [](sim::Profile& p) { p.table().insert_or_assign("device", toml::array{}); });
    }
};

TEST_F(WindowTest, ReservationsAreWholeAllocationUnits) {
    LPVOID a = VirtualAlloc(NULL, 4096, MEM_RESERVE, PAGE_NOACCESS);
    LPVOID b = VirtualAlloc(NULL, 0x10001, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) & 0xFFFF, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) & 0xFFFF, 0u);
    // Rounded up to 64 KB: the last page of a 4 KB reservation still takes a window.
    EXPECT_TRUE(
        VirtualCopy(const_cast<void*>(at(a, 0xF000)), phys_src(0x40000000), 0x1000, kWindowFlags));
    EXPECT_FALSE(
        VirtualCopy(const_cast<void*>(at(a, 0x10000)), phys_src(0x40000000), 0x1000, kWindowFlags));
    // Two pages of b's 128 KB.
    EXPECT_TRUE(
        VirtualCopy(const_cast<void*>(at(b, 0x1F000)), phys_src(0x41000000), 0x1000, kWindowFlags));
    EXPECT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(b, 0, MEM_RELEASE));
}

// A register window without PAGE_NOCACHE would be served from the cache on
// the module; the simulated bus is not, so the mapping itself is reported.
TEST_F(WindowTest, ACachedRegisterWindowIsReportedInTheTrace) {
    LPVOID a = VirtualAlloc(NULL, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(VirtualCopy(a, phys_src(0x40E00000), 0x1000, kWindowFlags));
    ASSERT_TRUE(VirtualCopy(const_cast<void*>(at(a, 0x1000)), phys_src(0x41300000), 0x1000,
                            PAGE_PHYSICAL | PAGE_READWRITE));
    sim::os::Window w;
    ASSERT_TRUE(sim::os::find_window(reinterpret_cast<uintptr_t>(a), w));
    EXPECT_FALSE(w.cached);
    ASSERT_TRUE(sim::os::find_window(reinterpret_cast<uintptr_t>(at(a, 0x1000)), w));
    EXPECT_TRUE(w.cached);
    EXPECT_EQ(log("trace.log"),
              "memory: VirtualCopy of physical 0x41300000 (4096 bytes) without PAGE_NOCACHE\n");
    EXPECT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
}

TEST_F(WindowTest, AccessesReachTheirPhysicalAddressOnTheBus) {
    // Two windows in one reservation, mapped in chunks as the register
    // mapping does, and a single register page elsewhere.
    LPVOID big = VirtualAlloc(NULL, 0x4000000, MEM_RESERVE, PAGE_NOACCESS);
    LPVOID page = VirtualAlloc(NULL, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(VirtualCopy(big, phys_src(0x00000000), 0x2000000, kWindowFlags));
    ASSERT_TRUE(VirtualCopy(const_cast<void*>(at(big, 0x2000000)), phys_src(0x02000000), 0x2000000,
                            kWindowFlags));
    ASSERT_TRUE(VirtualCopy(page, phys_src(0x40301000), 0x1000, kWindowFlags));

    struct Case {
        LPVOID base;
        size_t offset;
        bool write;
        const char* line;
    };
    const Case cases[] = {
        {page, 0x680, false, "bus: read of undecoded address 0x40301680 (reads 0)"},
        {page, 0xFFC, true, "bus: write of 0x12345678 to undecoded address 0x40301FFC (ignored)"},
        {big, 0, false, "bus: read of undecoded address 0x00000000 (reads 0)"},
        {big, 0x1FFFFFC, false, "bus: read of undecoded address 0x01FFFFFC (reads 0)"},
        {big, 0x2000000, false, "bus: read of undecoded address 0x02000000 (reads 0)"},
        {big, 0x3FFFFFC, true,
         "bus: write of 0x12345678 to undecoded address 0x03FFFFFC (ignored)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        uint64_t before = sim::os::vclock_now_ns();
        if (c.write) {
            MmioWrite32(at(c.base, c.offset), 0x12345678);
        } else {
            EXPECT_EQ(MmioRead32(at(c.base, c.offset)), 0u);
        }
        EXPECT_EQ(sim::os::vclock_now_ns() - before, sim::devices::kBusAccessNs);
        std::vector<std::string> trace = lines(log("trace.log"));
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), c.line);
    }
    // Each undecoded address is reported once.
    size_t count = lines(log("trace.log")).size();
    MmioRead32(at(page, 0x680));
    MmioWrite32(at(page, 0x680), 1);
    EXPECT_EQ(lines(log("trace.log")).size(), count);

    EXPECT_TRUE(VirtualFree(big, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
}

TEST_F(WindowTest, AStrayRegisterPointerEndsTheProcess) {
    LPVOID page = VirtualAlloc(NULL, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(VirtualCopy(page, phys_src(0x41300000), 0x1000, kWindowFlags));
    LPVOID ro = VirtualAlloc(NULL, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(ro, nullptr);
    ASSERT_TRUE(VirtualCopy(ro, phys_src(0x41340000), 0x1000,
                            PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READONLY));
    int host_word = 0;

    struct Case {
        const char* what;
        volatile void* reg;
        bool write;
    };
    const Case cases[] = {
        {"unaligned", at(page, 0x682), false},
        {"unaligned write", at(page, 0x1), true},
        {"reserved but not mapped", at(page, 0x1000), false},
        {"ordinary host memory", &host_word, false},
        {"null", nullptr, true},
        {"write through a read-only window", at(ro, 0x10), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        try {
            if (c.write)
                MmioWrite32(c.reg, 1);
            else
                MmioRead32(c.reg);
            ADD_FAILURE() << "the access went through";
        } catch (const sim::os::ProcessEnded& e) {
            EXPECT_EQ(static_cast<DWORD>(e.code), 0xC0000005u);
        }
        std::string err = testing::internal::GetCapturedStderr();
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p", const_cast<void*>(c.reg));
        EXPECT_NE(err.find(addr), std::string::npos) << err;
    }
    // Reading through a read-only window is fine.
    EXPECT_EQ(MmioRead32(at(ro, 0x10)), 0u);

    // A released window is gone.
    EXPECT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
    testing::internal::CaptureStderr();
    EXPECT_THROW(MmioRead32(at(page, 0x680)), sim::os::ProcessEnded);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(VirtualFree(ro, 0, MEM_RELEASE));
}

TEST_F(WindowTest, BadCopiesAreRefused) {
    LPVOID r = VirtualAlloc(NULL, 0x20000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(
        VirtualCopy(const_cast<void*>(at(r, 0x4000)), phys_src(0x40000000), 0x2000, kWindowFlags));
    int host_word = 0;
    struct Case {
        const char* what;
        void* dest;
        uint32_t phys;
        DWORD size;
        DWORD flags;
    };
    auto in = [&](size_t off) { return const_cast<void*>(at(r, off)); };
    const Case cases[] = {
        {"destination not page aligned", in(0x800), 0x40000000, 0x1000, kWindowFlags},
        {"size not whole pages", in(0x8000), 0x40000000, 0x800, kWindowFlags},
        {"size zero", in(0x8000), 0x40000000, 0, kWindowFlags},
        {"physical address not page aligned", in(0x8000), 0x40000800, 0x1000, kWindowFlags},
        {"past the reservation", in(0x1F000), 0x40000000, 0x2000, kWindowFlags},
        {"outside every reservation", &host_word, 0x40000000, 0x1000, kWindowFlags},
        {"over an existing window", in(0x5000), 0x50000000, 0x1000, kWindowFlags},
        {"straddling an existing window", in(0x3000), 0x50000000, 0x2000, kWindowFlags},
        {"virtual source", in(0x8000), 0x40000000, 0x1000, PAGE_READWRITE | PAGE_NOCACHE},
        {"no access", in(0x8000), 0x40000000, 0x1000, PAGE_PHYSICAL | PAGE_NOACCESS},
        {"past the physical address space", in(0x8000), 0xFFFFF000, 0x2000, kWindowFlags},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(VirtualCopy(c.dest, phys_src(c.phys), c.size, c.flags));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // Right next to the existing window is fine.
    EXPECT_TRUE(VirtualCopy(in(0x6000), phys_src(0x50000000), 0x1000, kWindowFlags));
    EXPECT_TRUE(VirtualCopy(in(0x3000), phys_src(0x50001000), 0x1000, kWindowFlags));

    // Only whole reservations are released.
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(in(0x4000), 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VirtualFree(r, 0x20000, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(r, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    struct AllocCase {
        DWORD size;
        DWORD type;
        DWORD protect;
        DWORD error;
    };
    for (const AllocCase& c :
         {AllocCase{0, MEM_RESERVE, PAGE_NOACCESS, ERROR_INVALID_PARAMETER},
          AllocCase{0x1000, 0, PAGE_NOACCESS, ERROR_INVALID_PARAMETER},
          AllocCase{0x1000, MEM_RESERVE, 0x80, ERROR_INVALID_PARAMETER},
          AllocCase{0x1000, MEM_COMMIT, PAGE_READWRITE, ERROR_NOT_SUPPORTED},
          AllocCase{0x80000000u, MEM_RESERVE, PAGE_NOACCESS, ERROR_NOT_ENOUGH_MEMORY}}) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(NULL, c.size, c.type, c.protect), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(WindowTest, FailingTheSecondChunkOfABigWindow) {
    // 64 MB at physical 0 in two 32 MB chunks; the chunk at 0x02000000 fails.
    sim::os::fault_inject("VirtualCopy", ERROR_NOT_ENOUGH_MEMORY, 1, "0x02000000");
    LPVOID r = VirtualAlloc(NULL, 0x4000000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(VirtualCopy(r, phys_src(0), 0x2000000, kWindowFlags));
    SetLastError(0);
    EXPECT_FALSE(VirtualCopy(const_cast<void*>(at(r, 0x2000000)), phys_src(0x02000000), 0x2000000,
                             kWindowFlags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(MmioRead32(at(r, 0x1000)), 0u);  // the first chunk is mapped
    testing::internal::CaptureStderr();
    EXPECT_THROW(MmioRead32(at(r, 0x2000000)), sim::os::ProcessEnded);
    testing::internal::GetCapturedStderr();
    // Releasing the reservation drops the first chunk too.
    EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    testing::internal::CaptureStderr();
    EXPECT_THROW(MmioRead32(at(r, 0x1000)), sim::os::ProcessEnded);
    testing::internal::GetCapturedStderr();
}

TEST_F(WindowTest, WindowsAreSeenFromEveryThread) {
    LPVOID a = VirtualAlloc(NULL, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_TRUE(VirtualCopy(a, phys_src(0x43100000), 0x1000, kWindowFlags));
    // Another thread reads through it (and caches it) ...
    std::thread([&] { MmioRead32(at(a, 0x10)); }).join();
    // ... the window is released and another one made in its place ...
    EXPECT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    LPVOID b = VirtualAlloc(NULL, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_TRUE(VirtualCopy(b, phys_src(0x40E00000), 0x1000, kWindowFlags));
    // ... and a thread's next access goes to the new physical address.
    std::thread([&] { MmioRead32(at(b, 0x10)); }).join();
    EXPECT_EQ(lines(log("trace.log")).back(),
              "bus: read of undecoded address 0x40E00010 (reads 0)");
    EXPECT_TRUE(VirtualFree(b, 0, MEM_RELEASE));
}

// --- File mappings ----------------------------------------------------------------

// A map_holder process on the test's module.
class MapHolder {
public:
    MapHolder(const fs::path& module, const std::string& name, const std::string& tag,
              const std::string& value)
        : base_(module / tag),
          process_(
              {tessaro_test::bin("map_holder"), "--module", module.string(), name, tag, value}) {}
    // "<create's last error> <first DWORD it found>", once it has stored its value.
    std::string held() {
        fs::path signal = base_.string() + ".held";
        return process_.wait_for_file(signal) ? sim::read_file(signal) : "(no signal)";
    }
    void stop() { process_.kill(); }

private:
    fs::path base_;
    tessaro_test::Background process_;
};

using MappingTest = ModuleTest;

HANDLE create_shared(const WCHAR* name, DWORD size = 0x4004) {
    return CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, name);
}

TEST_F(MappingTest, NamedMemoryIsZeroAtFirstAndSharedByEveryMapping) {
    HANDLE a = create_shared(TEXT("NAND_FLASH_BBMT"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* va = static_cast<uint8_t*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(va, nullptr);
    for (int i = 0; i < 0x4004; ++i) ASSERT_EQ(va[i], 0) << i;
    std::memcpy(va, "BBMT", 4);
    va[0x4003] = 0x5A;

    HANDLE b = create_shared(TEXT("NAND_FLASH_BBMT"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* vb = static_cast<uint8_t*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(std::memcmp(vb, "BBMT", 4), 0);
    EXPECT_EQ(vb[0x4003], 0x5A);
    // A view from an offset inside it.
    auto* vc = static_cast<uint8_t*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0x4000, 4));
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc[3], 0x5A);

    // Another process sees the same memory, and its writes are seen here.
    MapHolder other(dir, "NAND_FLASH_BBMT", "m1", "0C0FFEE0");
    EXPECT_EQ(other.held(), "183 544D4242\n");
    EXPECT_EQ(std::memcmp(va, "\xE0\xFE\x0F\x0C", 4), 0);

    EXPECT_TRUE(UnmapViewOfFile(va));
    EXPECT_TRUE(UnmapViewOfFile(vb));
    EXPECT_TRUE(UnmapViewOfFile(vc));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

TEST_F(MappingTest, AViewKeepsTheMappingAfterItsHandleIsClosed) {
    HANDLE h = create_shared(TEXT("Kept"), 0x1000);
    auto* v = static_cast<volatile DWORD*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    v[10] = 77;  // still mapped
    HANDLE again = create_shared(TEXT("Kept"), 0x1000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* w = static_cast<volatile DWORD*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    EXPECT_EQ(w[10], 77u);
    EXPECT_TRUE(UnmapViewOfFile(const_cast<DWORD*>(v)));
    EXPECT_TRUE(UnmapViewOfFile(const_cast<DWORD*>(w)));
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(const_cast<DWORD*>(w)));  // once per view
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(again);
}

TEST_F(MappingTest, MemoryLastsWhileSomeProcessHoldsIt) {
    {
        MapHolder holder(dir, "Transient", "m2", "11111111");
        EXPECT_EQ(holder.held(), "0 00000000\n");
        // The holder still has it: it is there for us.
        HANDLE h = create_shared(TEXT("Transient"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        auto* v = static_cast<DWORD*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        EXPECT_EQ(v[0], 0x11111111u);
        UnmapViewOfFile(v);
        CloseHandle(h);
    }
    // Nobody holds it any more: it is gone, and comes back new and zero.
    MapHolder second(dir, "Transient", "m3", "22222222");
    EXPECT_EQ(second.held(), "0 00000000\n");
}

TEST_F(MappingTest, PowerOnClearsNamedMemory) {
    MapHolder holder(dir, "NAND_FLASH_BBMT", "m4", "544D4242");
    ASSERT_EQ(holder.held(), "0 00000000\n");
    mod().power_on();
    HANDLE h = create_shared(TEXT("NAND_FLASH_BBMT"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* v = static_cast<DWORD*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0u);
    UnmapViewOfFile(v);
    CloseHandle(h);
}

TEST_F(MappingTest, UnnamedMemoryIsThisMappingAlone) {
    HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 100, NULL);
    HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 100, TEXT(""));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* va = static_cast<uint8_t*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* vb = static_cast<uint8_t*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    EXPECT_NE(va, vb);
    va[99] = 1;
    EXPECT_EQ(vb[99], 0);
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(MappingTest, BadRequestsFail) {
    HANDLE file = reinterpret_cast<HANDLE>(0x1000);  // any real file handle
    struct Case {
        const char* what;
        HANDLE file;
        DWORD protect;
        DWORD high;
        DWORD low;
        DWORD error;
    };
    const Case cases[] = {
        {"a real file", file, PAGE_READWRITE, 0, 0x1000, ERROR_NOT_SUPPORTED},
        {"no size", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, ERROR_INVALID_PARAMETER},
        {"huge", INVALID_HANDLE_VALUE, PAGE_READWRITE, 1, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"bad protection", INVALID_HANDLE_VALUE, PAGE_NOACCESS, 0, 0x1000, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(CreateFileMappingW(c.file, NULL, c.protect, c.high, c.low, TEXT("Bad")), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    std::u16string long_name(300, u'%');
    EXPECT_EQ(create_shared(long_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

    sim::os::fault_inject("CreateFileMappingW", ERROR_NOT_ENOUGH_MEMORY, 1, "BBMT");
    EXPECT_EQ(create_shared(TEXT("NAND_FLASH_BBMT")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    HANDLE h = create_shared(TEXT("NAND_FLASH_BBMT"), 0x3000);
    ASSERT_NE(h, nullptr);
    struct ViewCase {
        const char* what;
        DWORD access;
        DWORD high;
        DWORD offset;
        DWORD bytes;
    };
    const ViewCase views[] = {
        {"offset not page aligned", FILE_MAP_ALL_ACCESS, 0, 0x800, 0},
        {"offset past the end", FILE_MAP_ALL_ACCESS, 0, 0x3000, 0},
        {"more than there is", FILE_MAP_ALL_ACCESS, 0, 0x1000, 0x2001},
        {"high offset", FILE_MAP_ALL_ACCESS, 1, 0, 0},
        {"no access", 0, 0, 0, 0},
    };
    for (const ViewCase& c : views) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(MapViewOfFile(h, c.access, c.high, c.offset, c.bytes), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    sim::os::fault_inject("MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY, 1, "BBMT");
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(MapViewOfFile(reinterpret_cast<HANDLE>(0x4321), FILE_MAP_ALL_ACCESS, 0, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(h);
}

}  // namespace
