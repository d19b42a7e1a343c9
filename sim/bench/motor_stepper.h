#pragma once
// Steps a motor on the event queue: the H-bridge in front of it, the encoder on its output shaft.
//
// The motor advances on a grid of sub-steps (by default as long as accuracy allows, see
// chosen_step), and every change of the bridge's mode (each PWM edge) splits the sub-step in
// which it falls, so the terminal voltage follows the pads' levels to the picosecond whatever
// the sub-step. At each grid point the stepper commits the motor's state and predicts the next
// one with the bridge as it stands; the encoder follows that prediction as a straight segment,
// so its edges fall at the times the shaft crosses each count. A bridge change inside the
// sub-step replaces the rest of the prediction.
//
// A motor at rest with nothing driving it (bridge off or braking) sleeps: no events until the
// bridge changes again.
//
// Lazily (set_lazy: the encoder's edges are not events either), the grid points are not events:
// the stepper passes them when its state is asked for or the bridge changes, with the same
// arithmetic in the same order, so the motor and the encoder's segments are the same at every
// picosecond as with the events. The bridge's changes may then come late too (computed PWM
// edges, bench/bridge_input_feed.h): each is taken at its own time, before the grid points
// after it.
#include <cstdint>
#include <functional>

#include "base/scheduler.h"
#include "base/time.h"
#include "bench/h_bridge.h"
#include "bench/motor.h"
#include "bench/quadrature_encoder.h"

namespace sim::bench {

class MotorStepper {
public:
    // The sub-step chosen by accuracy (chosen_step), again whenever the parameters change: the
    // default.
    static constexpr Picos kChosenStep = 0;
    // A fixed grid of 10 us, a tenth of the motor controller's 101 us PWM period, for
    // comparisons: what the bench used before the chosen step, about four times as many
    // sub-steps for the same held speed.
    static constexpr Picos kGridStep = 10 * kPicosPerMicro;

    MotorStepper(Scheduler& scheduler, HBridge& bridge, DcMotor& motor, QuadratureEncoder& encoder,
                 Picos sub_step = kChosenStep);

    // The longest sub-step for which the encoder's straight segments stay within a thousandth
    // of a count of the shaft's path at the motor's greatest acceleration (twice the stall
    // current, a reversal at full speed, and friction over the total inertia: a chord departs
    // from a parabola by accel step^2 / 8), in whole microseconds from 1 to 100. The motor's
    // own integration is exact over a sub-step but for the speed it holds for the armature,
    // whose error is smaller still. 39 us for the default motor and bridge.
    Picos chosen_step() const;
    Picos step() const { return step_; }
    // A fixed sub-step from now on, or kChosenStep.
    void set_fixed_step(Picos step);
    MotorStepper(const MotorStepper&) = delete;
    MotorStepper& operator=(const MotorStepper&) = delete;

    // New parameters for the motor or the bridge, in force from now.
    void set_motor_params(const MotorParams& params);
    void set_bridge_params(const BridgeParams& params);

    // The motor as it is now (the committed state advanced to now).
    DcMotor state_now() const;
    bool sleeping() const { return !stepping_; }
    std::uint64_t steps() const { return steps_; }

    // Grid points as events (false) or passed when asked for (true).
    void set_lazy(bool lazy);
    bool lazy() const { return lazy_; }
    // Lazily: passes every grid point due by now, after the bridge's changes due by now (which
    // may come late, from computed inputs: `inputs` brings them).
    void catch_up() const;
    void set_inputs(std::function<void()> inputs) { inputs_ = std::move(inputs); }

private:
    void commit_to_now() { commit_to(scheduler_.now()); }
    void commit_to(Picos at);
    void pass_grid_points(Picos to) const;
    void resume();
    void predict() const;
    void predict_on() const;
    void bridge_changed(Picos at);
    void step();
    void grid_point() const;
    bool restful() const;

    // Passing grid points lazily changes what is cached, not what the stepper describes, so the
    // const accessors may do it: the state below is mutable.
    Scheduler& scheduler_;
    HBridge& bridge_;
    DcMotor& motor_;  // the committed state, at committed_at_
    QuadratureEncoder& encoder_;
    Picos fixed_step_;  // kChosenStep: step_ follows the parameters
    Picos step_;
    Terminals terminals_;  // in force since committed_at_
    mutable Picos committed_at_ = 0;
    mutable DcMotor::State predicted_;  // at next_at_
    mutable Picos next_at_ = 0;
    mutable bool stepping_ = false;  // a grid point is due at next_at_ (the event, if not lazy)
    mutable std::uint64_t steps_ = 0;
    bool lazy_ = false;
    std::function<void()> inputs_;
    mutable bool taking_inputs_ = false;
    mutable Event step_event_;
};

}  // namespace sim::bench
