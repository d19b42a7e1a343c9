#pragma once
// The resistance meter's bench: a divider from the 3.3 V analog supply through the 9950 ohm
// reference to PA1 and a resistor under test from PA1 to ground, and a terminal on the two
// serial pads (the meter only sends).
//
//   3.3 V -- 9950 ohm --+-- PA1 (analog)
//                       R (settable while running: "r", 0 = short, "open")
//                      GND
//   PA12 pad (PA10, USART1_RX) <- serial peer -> PA11 pad (PA9, USART1_TX)
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_settings.h"
#include "bench/divider.h"
#include "bench/serial_peer.h"

namespace sim::bench {

class OhmtrackBench : public Bench {
public:
    static constexpr double kDefaultResistor = 4700.0;

    explicit OhmtrackBench(Chip& chip);

    std::string_view program() const override { return "ohmtrack"; }
    std::vector<SettingInfo> settings() const override { return table_.infos(); }
    bool set(std::string_view key, std::string_view value, std::string& error) override {
        return table_.set(key, value, error);
    }
    std::vector<Reading> status() const override;
    SerialPeer& serial() override { return peer_; }

    const Divider& divider() const { return divider_; }

private:
    Divider divider_;
    SerialPeer peer_;
    SettingTable table_;
};

}  // namespace sim::bench
