#include "bench/motor_stepper.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim::bench {

MotorStepper::MotorStepper(Scheduler& scheduler, HBridge& bridge, DcMotor& motor,
                           QuadratureEncoder& encoder, Picos sub_step)
    : scheduler_(scheduler),
      bridge_(bridge),
      motor_(motor),
      encoder_(encoder),
      fixed_step_(sub_step > 0 ? sub_step : kChosenStep),
      step_(sub_step > 0 ? sub_step : chosen_step()),
      terminals_(bridge.terminals()),
      committed_at_(scheduler.now()),
      predicted_(motor.state()),
      step_event_("motor step", [this] { step(); }) {
    bridge_.on_change([this](HBridge::Mode, Picos at) { bridge_changed(at); });
    if (!restful()) {
        next_at_ = committed_at_ + step_;
        stepping_ = true;
        scheduler_.schedule(step_event_, next_at_);
        predict();
    }
}

Picos MotorStepper::chosen_step() const {
    const MotorParams& m = motor_.params();
    const BridgeParams& b = bridge_.params();
    const double current = 2.0 * b.supply / (m.resistance + 2.0 * b.switch_ohms);
    const double torque =
        m.torque_constant * current + m.coulomb + std::fabs(m.load) / m.gear_ratio;
    const double accel = torque / m.total_inertia();  // rad/s^2, motor shaft
    const double count = 2.0 * std::numbers::pi * m.gear_ratio / encoder_.counts_per_rev();  // rad
    const double seconds = std::sqrt(8.0 * 1e-3 * count / accel);
    const double us = std::floor(seconds * 1e6);
    const double clamped = std::isfinite(us) ? std::clamp(us, 1.0, 100.0) : 100.0;
    return static_cast<Picos>(clamped) * kPicosPerMicro;
}

bool MotorStepper::restful() const {
    const HBridge::Mode m = bridge_.mode();
    return motor_.at_rest() && (m == HBridge::Mode::Off || m == HBridge::Mode::Brake);
}

DcMotor MotorStepper::state_now() const {
    catch_up();
    DcMotor m = motor_;
    if (!sleeping()) {
        m.advance(to_seconds(scheduler_.now() - committed_at_), terminals_);
    }
    return m;
}

void MotorStepper::set_lazy(bool lazy) {
    if (lazy == lazy_) return;
    catch_up();
    lazy_ = lazy;
    if (lazy) {
        scheduler_.cancel(step_event_);
    } else if (stepping_) {
        scheduler_.schedule(step_event_, next_at_);  // after now: catch_up passed every point due
    }
}

void MotorStepper::catch_up() const {
    if (!lazy_) return;
    if (inputs_ && !taking_inputs_) {
        taking_inputs_ = true;
        inputs_();
        taking_inputs_ = false;
    }
    pass_grid_points(scheduler_.now());
}

void MotorStepper::pass_grid_points(Picos to) const {
    if (!lazy_) return;
    while (stepping_ && next_at_ <= to) grid_point();
}

// Commits the motor at `at`: now, or lazily an earlier time a computed input changed at.
void MotorStepper::commit_to(Picos at) {
    if (at == scheduler_.now()) {
        catch_up();
    } else {
        pass_grid_points(at);
    }
    if (!sleeping()) motor_.advance(to_seconds(at - committed_at_), terminals_);
    committed_at_ = at;
}

void MotorStepper::predict() const {
    predicted_ = motor_.state();
    predict_on();
}

// predict with predicted_ already the committed state.
void MotorStepper::predict_on() const {
    motor_.advance(predicted_, to_seconds(next_at_ - committed_at_), terminals_);
    encoder_.move_to(predicted_.revs, next_at_, committed_at_);
}

void MotorStepper::bridge_changed(Picos at) {
    commit_to(at);
    resume();
}

void MotorStepper::set_motor_params(const MotorParams& params) {
    commit_to_now();
    motor_.set_params(params);
    if (fixed_step_ == kChosenStep) step_ = chosen_step();
    resume();
}

void MotorStepper::set_fixed_step(Picos step) {
    commit_to_now();
    fixed_step_ = step > 0 ? step : kChosenStep;
    step_ = step > 0 ? step : chosen_step();
    resume();
}

void MotorStepper::set_bridge_params(const BridgeParams& params) {
    commit_to_now();
    bridge_.set_params(params);
    if (fixed_step_ == kChosenStep) step_ = chosen_step();
    resume();
}

// Continues from the state committed now with the terminals as they are now. A grid point due
// now (its event not yet run) is replaced by the next one.
void MotorStepper::resume() {
    terminals_ = bridge_.terminals();
    if (restful()) {
        stepping_ = false;
        scheduler_.cancel(step_event_);
        encoder_.move_to(motor_.output_revolutions(), committed_at_, committed_at_);
        return;
    }
    if (sleeping() || next_at_ <= committed_at_) {
        next_at_ = committed_at_ + step_;
        stepping_ = true;
        if (!lazy_) scheduler_.schedule(step_event_, next_at_);
    }
    predict();
}

void MotorStepper::step() {
    grid_point();
}

// The grid point next_at_ has come: its predicted state is committed and the next predicted.
void MotorStepper::grid_point() const {
    ++steps_;
    motor_.set_state(predicted_);
    committed_at_ = next_at_;
    if (restful()) {  // the encoder's segment already ends where the shaft rests
        stepping_ = false;
        return;
    }
    next_at_ = committed_at_ + step_;
    if (!lazy_) scheduler_.schedule(step_event_, next_at_);
    predict_on();  // the motor's state is the prediction just committed
}

}  // namespace sim::bench
