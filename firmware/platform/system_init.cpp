// SystemInit: the vector table is in flash, at the start of the image; point VTOR at it so the
// table is used wherever the boot configuration mapped address 0.
#include "platform/device.h"

extern "C" void SystemInit() {
    SCB->VTOR = FLASH_BASE;
}
