/*
 * Drives the SYSCFG model through its register accesses alone, checking that the two pin-remap
 * bits reach their getters and their listener, and that accesses the model does not carry out are
 * logged in Diagnostics.
 */
#include "soc/syscfg.h"

#include <gtest/gtest.h>

namespace {

using sim::Syscfg;

TEST(Syscfg, RemapBitsAndTheirListener) {
    sim::Diagnostics diag;
    Syscfg syscfg(diag);
    int changes = 0;
    syscfg.on_remap_change([&] { ++changes; });
    EXPECT_FALSE(syscfg.pa11_remapped());
    EXPECT_FALSE(syscfg.pa12_remapped());

    syscfg.write(0x00, syscfg.read(0x00, 4) | Syscfg::kPa11Rmp, 4);
    EXPECT_TRUE(syscfg.pa11_remapped());
    EXPECT_FALSE(syscfg.pa12_remapped());
    syscfg.write(0x00, syscfg.read(0x00, 4) | Syscfg::kPa12Rmp, 4);
    EXPECT_TRUE(syscfg.pa12_remapped());
    syscfg.write(0x00, syscfg.read(0x00, 4), 4);  // no change, no call
    EXPECT_EQ(changes, 2);
    // Bits 3 and 4 together: the second read-modify-write kept the bit set by the first.
    EXPECT_EQ(syscfg.read(0x00, 4), 0x18u);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST(Syscfg, UnmodelledFieldsAndRegistersAreReported) {
    sim::Diagnostics diag;
    Syscfg syscfg(diag);
    syscfg.write(0x00, 0x1, 4);  // MEM_MODE: SRAM at address 0 is not modelled
    (void)syscfg.read(0xEC, 4);  // ITLINE27: interrupt line status not modelled
    (void)syscfg.read(0x84, 4);  // no ITLINE1 on this part
    // One entry for each access above, in the order made, so index 0 is the CFGR1 write and index
    // 1 the first read.
    ASSERT_EQ(diag.unimplemented_accesses().size(), 3u);
    EXPECT_NE(diag.unimplemented_accesses()[0].text.find("CFGR1"), std::string::npos);
    EXPECT_NE(diag.unimplemented_accesses()[1].text.find("ITLINE27"), std::string::npos);
    EXPECT_EQ(syscfg.register_name(0x18), "CFGR2");
}

}  // namespace
