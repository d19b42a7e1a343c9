#include "common/system_clock.h"

#include "platform/device.h"

namespace {
// Two wait states (64 MHz needs them), prefetch off, instruction cache on, the unnamed bit 10
// kept at its reset value 1, debugger access kept on.
constexpr std::uint32_t flash_acr =
    (2U << FLASH_ACR_LATENCY_Pos) | FLASH_ACR_ICEN | (1U << 10) | FLASH_ACR_DBG_SWEN;
static_assert(flash_acr == 0x00040602U);

// PLLRCLK = HSI16 / M(1) x N(8) / R(2) = 64 MHz; the P and Q outputs stay off.
constexpr std::uint32_t pll_config = (2U << RCC_PLLCFGR_PLLSRC_Pos) | (0U << RCC_PLLCFGR_PLLM_Pos) |
                                     (8U << RCC_PLLCFGR_PLLN_Pos) | RCC_PLLCFGR_PLLREN |
                                     (1U << RCC_PLLCFGR_PLLR_Pos);
static_assert(pll_config == 0x30000802U);

// SYSCLK from PLLRCLK, AHB and APB undivided, no clock output. The SWS bits carry the PLL
// value too; they are read-only, so writing them has no effect.
constexpr std::uint32_t clock_config = RCC_CFGR_SW_PLL | RCC_CFGR_SWS_PLL;
static_assert(clock_config == 0x00000012U);
}  // namespace

void system_clock_init() {
    // The wait states come before the faster clock.
    FLASH->ACR = flash_acr;
    // Written whole while the PLL is still off.
    RCC->PLLCFGR = pll_config;
    RCC->CR |= RCC_CR_PLLON;
    // No wait for PLLRDY: the clock controller carries out a switch to a source that is not
    // ready yet once it is ready, and the core runs on at 16 MHz until then.
    RCC->CFGR = clock_config;
}
