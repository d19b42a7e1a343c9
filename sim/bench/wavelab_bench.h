#pragma once
// The generator's bench: a function generator (or a wire from PB5) on the meter's input, a
// probe on the generator's output, and a terminal on the two serial pads.
//
//   PA1  <- signal source: square wave, or PB5 looped back, or nothing
//   PB5  -> probe: frequency and duty cycle
//   PA12 pad (PA10, USART1_RX) <- serial peer -> PA11 pad (PA9, USART1_TX)
//
// A setting of the source restarts its wave at that moment with the initial level.
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_settings.h"
#include "bench/pwm_probe.h"
#include "bench/serial_peer.h"
#include "bench/signal_source.h"

namespace sim::bench {

class WavelabBench : public Bench {
public:
    explicit WavelabBench(Chip& chip);

    std::string_view program() const override { return "wavelab"; }
    std::vector<SettingInfo> settings() const override { return table_.infos(); }
    bool set(std::string_view key, std::string_view value, std::string& error) override {
        return table_.set(key, value, error);
    }
    std::vector<Reading> status() const override;
    SerialPeer& serial() override { return peer_; }

    const PwmProbe& probe() const { return probe_; }
    const SignalSource& source() const { return source_; }

private:
    void restart();

    SignalSource source_;
    PwmProbe probe_;
    SerialPeer peer_;
    std::string mode_ = "square";
    double hz_ = 1000.0;
    double duty_percent_ = 25.0;
    bool initial_high_ = false;
    SettingTable table_;
};

}  // namespace sim::bench
