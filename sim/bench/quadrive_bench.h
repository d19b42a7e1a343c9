#pragma once
// The motor controller's bench: its two PWM pads into an H-bridge, the bridge into a DC gear
// motor, a quadrature encoder on the motor's output shaft, and a terminal on the single serial
// wire.
//
//   PA12 pad (PA10, TIM1_CH3) -> bridge input cw    PA15 <- encoder A
//   PA11 pad (PA9,  TIM1_CH2) -> bridge input ccw   PA1  <- encoder B (19 400 counts/rev)
//   PB7 <-> serial peer (weak driver: the chip's transmitter wins during its swapped reply)
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_settings.h"
#include "bench/bridge_input_feed.h"
#include "bench/encoder_count_feed.h"
#include "bench/h_bridge.h"
#include "bench/motor.h"
#include "bench/motor_stepper.h"
#include "bench/pwm_probe.h"
#include "bench/quadrature_encoder.h"
#include "bench/serial_peer.h"

namespace sim::bench {

class QuadriveBench : public Bench {
public:
    static constexpr double kCountsPerRev = 19'400.0;

    explicit QuadriveBench(Chip& chip);
    ~QuadriveBench() override;

    std::string_view program() const override { return "quadrive"; }
    std::vector<SettingInfo> settings() const override { return table_.infos(); }
    bool set(std::string_view key, std::string_view value, std::string& error) override {
        return table_.set(key, value, error);
    }
    std::vector<Reading> status() const override;
    SerialPeer& serial() override { return peer_; }

    // The models, for tests and for benches built on this one.
    DcMotor motor_now() const { return stepper_.state_now(); }
    const HBridge& bridge() const { return bridge_; }
    const QuadratureEncoder& encoder() const {
        stepper_.catch_up();
        return encoder_;
    }
    const MotorStepper& stepper() const { return stepper_; }
    // The motor's sub-step from now on (MotorStepper::kChosenStep: chosen by accuracy), for
    // comparisons.
    void set_motor_step(Picos step) { stepper_.set_fixed_step(step); }
    // Whether TIM2 computes its count from the shaft's angle now (no event per edge).
    bool encoder_lazy() const;
    // Whether TIM1 hands the bridge its PWM edges when asked (no event per edge).
    bool pwm_computed() const;
    const PwmProbe& cw_probe() const { return cw_probe_; }
    const PwmProbe& ccw_probe() const { return ccw_probe_; }

private:
    void motor_param(double MotorParams::*field, double value);

    Chip& chip_;
    HBridge bridge_;
    DcMotor motor_;
    QuadratureEncoder encoder_;
    MotorStepper stepper_;
    PwmProbe cw_probe_;
    PwmProbe ccw_probe_;
    SerialPeer peer_;
    EncoderCountFeed feed_;
    BridgeInputFeed pwm_feed_;
    SettingTable table_;
};

}  // namespace sim::bench
