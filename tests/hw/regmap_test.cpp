// Register mapping: which physical addresses the returned pointers reach,
// how much is mapped, and that failures release what was reserved.
#include "hw/regmap.h"

#include "core/faults.h"
#include "os/register_windows.h"
#include "support/module_fixture.h"

namespace {

using tessaro_test::ModuleTest;

// The physical address a process pointer reaches, or -1 outside every window.
int64_t phys_of(volatile const void* p) {
    sim::os::Window w;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (!sim::os::find_window(a, w)) return -1;
    return w.phys + static_cast<int64_t>(a - w.start);
}

volatile const BYTE* bytes(volatile const DWORD* p) {
    return reinterpret_cast<volatile const BYTE*>(p);
}

class RegmapTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        reservations = sim::os::reservation_count();
    }
    size_t reservations = 0;
};

TEST_F(RegmapTest, RegisterPageKeepsTheWordOffsetAndMapsTwoPages) {
    struct Case {
        unsigned phys;
        unsigned page_offset;  // of the returned pointer
    };
    const Case cases[] = {
        {0x40301680, 0x680},                       // the I2C unit's IBMR
        {0x40301683, 0x680},                       // low two bits dropped: registers are words
        {0x40301681, 0x680}, {0x00000000, 0x000},  // the boot flash's first page: the page itself
        {0x40E0010C, 0x10C}, {0x41300FFC, 0xFFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phys);
        volatile DWORD* reg = MapRegisterPage(c.phys);
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(reg) & 0xFFF, c.page_offset);
        EXPECT_EQ(phys_of(reg), static_cast<int64_t>(c.phys & ~3u));
        sim::os::Window w;
        ASSERT_TRUE(sim::os::find_window(reinterpret_cast<uintptr_t>(reg), w));
        EXPECT_FALSE(w.cached) << "device registers are mapped uncached";
        // Two pages from the register's page: the next page is mapped, the
        // one after it is not.
        volatile const BYTE* page = bytes(reg) - c.page_offset;
        EXPECT_EQ(phys_of(page + 0x1FFC), static_cast<int64_t>((c.phys & ~0xFFFu) + 0x1FFC));
        EXPECT_EQ(phys_of(page + 0x2000), -1);
        EXPECT_TRUE(UnmapRegisters(reg));
        EXPECT_EQ(phys_of(reg), -1);
    }
    EXPECT_EQ(sim::os::reservation_count(), reservations);
}

TEST_F(RegmapTest, TheTopPageOfTheAddressSpaceMapsAlone) {
    volatile DWORD* reg = MapRegisterPage(0xFFFFF010);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(phys_of(reg), 0xFFFFF010);
    EXPECT_EQ(phys_of(bytes(reg) - 0x10 + 0xFFC), 0xFFFFFFFC);
    EXPECT_TRUE(UnmapRegisters(reg));
}

TEST_F(RegmapTest, PhysicalRangeMapsTheWholePagesItTouches) {
    struct Case {
        unsigned phys, size;
        unsigned first_page, pages;
    };
    const Case cases[] = {
        {0x1800, 0x1000, 0x1000, 2},  // crosses into a second page
        {0x1000, 0x1000, 0x1000, 1},
        {0x1FFF, 0x0002, 0x1000, 2},              // two bytes across a page boundary
        {0x1803, 0x0004, 0x1000, 1},              // returned pointer drops the low bits
        {0x0000, 0x4000000, 0x0000, 0x4000},      // 64 MB: two 32 MB chunks
        {0x100000, 0x2000001, 0x100000, 0x2001},  // just over one chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.phys << "+" << c.size);
        volatile DWORD* p = MapPhysicalRange(c.phys, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(phys_of(p), static_cast<int64_t>(c.phys & ~3u));
        volatile const BYTE* base = bytes(p) - (c.phys & 0xFFC);
        EXPECT_EQ(phys_of(base), c.first_page);
        EXPECT_EQ(phys_of(base + c.pages * 0x1000 - 4),
                  static_cast<int64_t>(c.first_page) + c.pages * 0x1000 - 4);
        EXPECT_EQ(phys_of(base + c.pages * 0x1000), -1);
        EXPECT_TRUE(UnmapRegisters(p));
    }
    EXPECT_EQ(sim::os::reservation_count(), reservations);
    EXPECT_EQ(sim::os::window_count(), 0u);
}

TEST_F(RegmapTest, AFailedSecondChunkReleasesTheFirst) {
    sim::os::fault_inject("VirtualCopy", ERROR_NOT_ENOUGH_MEMORY, 1, "0x02000000");
    EXPECT_EQ(MapPhysicalRange(0, 0x4000000), nullptr);
    EXPECT_EQ(sim::os::reservation_count(), reservations);
    EXPECT_EQ(sim::os::window_count(), 0u);
    // Nothing is left over that a later mapping would trip on.
    volatile DWORD* p = MapPhysicalRange(0, 0x4000000);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(UnmapRegisters(p));
}

TEST_F(RegmapTest, FailuresGiveNullAndReleaseTheReservation) {
    sim::os::fault_inject("VirtualCopy", ERROR_NOT_ENOUGH_MEMORY, 1, "0x40301000");
    EXPECT_EQ(MapRegisterPage(0x40301680), nullptr);
    EXPECT_EQ(sim::os::reservation_count(), reservations);

    sim::os::fault_inject("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(MapRegisterPage(0x40301680), nullptr);
    sim::os::fault_inject("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(MapPhysicalRange(0x1000, 0x1000), nullptr);

    // Nothing to map, or a range that runs past the 32-bit physical space
    // (its page count would wrap round to a short mapping): refused.
    EXPECT_EQ(MapPhysicalRange(0x1000, 0), nullptr);
    EXPECT_EQ(MapPhysicalRange(0xFFFFF000, 0x2000), nullptr);
    EXPECT_EQ(MapPhysicalRange(0x1000, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(sim::os::reservation_count(), reservations);
}

TEST_F(RegmapTest, UnmapTakesAnyAddressOfTheFirstPage) {
    volatile DWORD* p = MapPhysicalRange(0x2000, 0x3000);
    ASSERT_NE(p, nullptr);
    volatile DWORD* inside = reinterpret_cast<volatile DWORD*>(const_cast<BYTE*>(bytes(p)) + 0x7F0);
    EXPECT_TRUE(UnmapRegisters(inside));
    EXPECT_EQ(phys_of(p), -1);
    EXPECT_FALSE(UnmapRegisters(p));  // already released
    EXPECT_EQ(sim::os::reservation_count(), reservations);
}

}  // namespace
