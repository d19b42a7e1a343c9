#pragma once
// The variable the converter's results end up in: the DMA channel copies every conversion
// here, and the loop then overwrites it with the value it shows. It has static storage, so the
// DMA destination stays valid for the whole run.
#include <cstdint>

extern volatile std::uint16_t myAdcData;
