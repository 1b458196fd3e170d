// Processor identification: the product number from the main ID register.
#include "hw/cpu.h"

#include "support/module_fixture.h"

namespace {

using tessaro_test::ModuleTest;

TEST_F(ModuleTest, ProductNumberIsBits9To4OfTheMainId) {
    struct Case {
        const char* cpu;
        unsigned product;
    };
    const Case cases[] = {
        {"pxa270", CPU_PRODUCT_PXA27X},
        {"pxa320", CPU_PRODUCT_PXA320},
        {"pxa300", CPU_PRODUCT_PXA300},
        {"pxa310", 9},
        // Bits 9..4 = 0x11 whatever implementer, architecture, revision and
        // stepping say.
        {"0x00000110", 17},
        {"0xFFFFFD1F", 17},
        {"0x6905411F", 17},
        {"0x69056000", 0},
        {"0x690563F0", 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        sim::ModuleSpec desc;
        desc.main_id = sim::parse_cpu(c.cpu);
        recreate(desc);
        EXPECT_EQ(GetCpuProduct(), c.product);
        EXPECT_EQ(CpuReadMainId(), desc.main_id);
        EXPECT_EQ(GetCpuProduct(), c.product);  // no side effects: the same again
    }
}

}  // namespace
