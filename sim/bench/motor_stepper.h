#pragma once
// Steps a motor on the event queue: the H-bridge in front of it, the encoder on its output shaft.
//
// The motor advances on a fixed grid of sub-steps, and every change of the bridge's mode (each
// PWM edge) splits the sub-step in which it falls, so the terminal voltage follows the pads'
// levels to the picosecond whatever the sub-step. At each grid point the stepper commits the
// motor's state and predicts the next one with the bridge as it stands; the encoder follows
// that prediction as a straight segment, so its edges fall at the times the shaft crosses each
// count. A bridge change inside the sub-step replaces the rest of the prediction.
//
// A motor at rest with nothing driving it (bridge off or braking) sleeps: no events until the
// bridge changes again.
#include <cstdint>

#include "bench/h_bridge.h"
#include "bench/motor.h"
#include "bench/quadrature_encoder.h"
#include "soc/scheduler.h"
#include "soc/time.h"

namespace sim::bench {

class MotorStepper {
public:
    // 10 us: a tenth of the 101 us PWM period of the motor controller, and short against the
    // default motor's electrical (0.25 ms) and mechanical (0.2 s) time constants.
    static constexpr Picos kDefaultStep = 10 * kPicosPerMicro;

    MotorStepper(Scheduler& scheduler, HBridge& bridge, DcMotor& motor,
                 QuadratureEncoder& encoder, Picos sub_step = kDefaultStep);
    MotorStepper(const MotorStepper&) = delete;
    MotorStepper& operator=(const MotorStepper&) = delete;

    // New parameters for the motor or the bridge, in force from now.
    void set_motor_params(const MotorParams& params);
    void set_bridge_params(const BridgeParams& params);

    // The motor as it is now (the committed state advanced to now).
    DcMotor state_now() const;
    bool sleeping() const { return !step_event_.pending(); }
    std::uint64_t steps() const { return steps_; }

private:
    void commit_to_now();
    void resume();
    void predict();
    void bridge_changed();
    void step();
    bool restful() const;

    Scheduler& scheduler_;
    HBridge& bridge_;
    DcMotor& motor_;  // the committed state, at committed_at_
    QuadratureEncoder& encoder_;
    Picos step_;
    Terminals terminals_;  // in force since committed_at_
    Picos committed_at_ = 0;
    DcMotor predicted_;  // at next_at_
    Picos next_at_ = 0;
    std::uint64_t steps_ = 0;
    Event step_event_;
};

}  // namespace sim::bench
