#pragma once
// The chip's DMA request wiring: the ADC drives DMAMUX request 5; the DMAMUX drives the DMA's
// channel requests and hands the DMA's acknowledges back to the requesting peripheral.
#include "soc/adc.h"
#include "soc/dma.h"
#include "soc/dmamux.h"

namespace sim {

inline void connect_dma_requests(DmaMux& mux, Dma& dma) {
    mux.on_channel_request([&dma](int channel, bool level) { dma.request(channel, level); });
    dma.on_acknowledge([&mux](int channel, bool last) { mux.acknowledge(channel, last); });
}

inline void connect_dma_requests(Adc& adc, DmaMux& mux) {
    adc.on_dma_request([&mux](bool level) { mux.set_request(kDmaRequestAdc, level); });
    mux.on_acknowledge(kDmaRequestAdc, [&adc](bool last) { adc.dma_acknowledge(last); });
}

}  // namespace sim
