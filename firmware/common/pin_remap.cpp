#include "common/pin_remap.h"

#include "platform/device.h"

void pin_remap_init() {
    RCC->APBENR2 |= RCC_APBENR2_SYSCFGEN;
    SYSCFG->CFGR1 |= SYSCFG_CFGR1_PA11_RMP;  // the PA11 pad operates as PA9
    SYSCFG->CFGR1 |= SYSCFG_CFGR1_PA12_RMP;  // the PA12 pad operates as PA10
}
