#pragma once

// Raises SYSCLK, HCLK and PCLK from HSI16 (16 MHz) to 64 MHz through the PLL.
void system_clock_init();
