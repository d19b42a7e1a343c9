#pragma once
// The sampling demonstration's bench: a potentiometer across the analog supply with its wiper
// on PA1, probes on the PWM output PA8 and the indicator PB8, and a terminal on PB6/PB7.
//
//   3.3 V -- 10 kohm track -- GND, wiper -> PA1 (analog)
//   PA8 -> probe (duty, frequency)      PB8 -> probe (pulse count and width)
//   PB7 (USART1_RX) <- serial peer -> PB6 (USART1_TX)
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_settings.h"
#include "bench/potentiometer.h"
#include "bench/pwm_probe.h"
#include "bench/serial_peer.h"

namespace sim::bench {

class SampletapBench : public Bench {
public:
    explicit SampletapBench(Chip& chip);

    std::string_view program() const override { return "sampletap"; }
    std::vector<SettingInfo> settings() const override { return table_.infos(); }
    bool set(std::string_view key, std::string_view value, std::string& error) override {
        return table_.set(key, value, error);
    }
    std::vector<Reading> status() const override;
    SerialPeer& serial() override { return peer_; }

    const Potentiometer& potentiometer() const { return pot_; }
    const PwmProbe& pwm_probe() const { return pwm_; }
    const PwmProbe& indicator_probe() const { return indicator_; }

private:
    Potentiometer pot_;
    PwmProbe pwm_;
    PwmProbe indicator_;
    SerialPeer peer_;
    SettingTable table_;
};

}  // namespace sim::bench
