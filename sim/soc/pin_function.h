#pragma once
// The connection between a peripheral and the pins: one alternate function of one peripheral
// signal (TIM1_CH3, USART1_TX, TIM2_CH2, ...). The GPIO model routes a function to a pad when a
// pin's mode and alternate-function number select it.
//
// A function can carry both directions: the peripheral may drive it (an output compare, a
// transmitter) and always hears the level at the pad it is routed to (an input capture, a
// receiver; a transmitter swapped onto the receive pin). Levels are delivered with the
// scheduler's now() as their time.
#include <functional>
#include <string>
#include <utility>

#include "base/time.h"
#include "soc/input_reactions.h"

namespace sim {

class PinFunction {
public:
    explicit PinFunction(std::string name) : name_(std::move(name)) {}
    PinFunction(const PinFunction&) = delete;
    PinFunction& operator=(const PinFunction&) = delete;

    const std::string& name() const { return name_; }

    // Peripheral side: drive the pin with `level`, or stop driving it (output disabled).
    void drive(bool level) { update(true, level); }
    void release() { update(false, level_out_); }
    // The level at the pad, as the GPIO last delivered it (false while not routed).
    bool pin_level() const { return level_in_; }
    bool routed() const { return routed_; }
    // Called on every change of the pad level while routed.
    void on_pin_change(std::function<void(bool)> fn) {
        pin_function_ = std::move(fn);
        on_pin_change(
            [](void* self, bool level) {
                auto& f = static_cast<PinFunction*>(self)->pin_function_;
                if (f) f(level);
            },
            this);
    }
    // The same as a plain function, `hear(listener, level)`: a timer's input, on every edge.
    using Hear = void (*)(void* listener, bool level);
    void on_pin_change(Hear hear, void* listener) {
        hear_ = hear;
        hear_listener_ = listener;
    }
    // Called just before the pins it is routed to change (a pin selects or leaves it).
    void on_route_change(std::function<void()> fn) { route_listener_ = std::move(fn); }
    // How soon after a level is delivered the peripheral's response may be noticed (a filtered
    // input's end), as `reaction(context)` says at the time; without one, at once. The
    // peripheral tells InputReactions whenever what it says may have changed.
    using Reaction = Picos (*)(const void* context);
    void set_reaction(Reaction reaction, const void* context) {
        reaction_ = reaction;
        reaction_context_ = context;
        InputReactions::changed();
    }
    Picos reaction() const { return reaction_ != nullptr ? reaction_(reaction_context_) : 0; }

    // GPIO side.
    bool driving() const { return driving_; }
    bool drive_level() const { return level_out_; }
    void on_drive_change(std::function<void()> fn) { drive_listener_ = std::move(fn); }
    void deliver(bool level) {
        if (routed_ && level == level_in_) return;
        routed_ = true;
        level_in_ = level;
        if (hear_ != nullptr) hear_(hear_listener_, level);
    }
    void route_changing() {
        if (route_listener_) route_listener_();
    }
    void unroute() {
        routed_ = false;
        level_in_ = false;
    }

private:
    void update(bool driving, bool level) {
        if (driving == driving_ && level == level_out_) return;
        driving_ = driving;
        level_out_ = level;
        if (drive_listener_) drive_listener_();
    }

    std::string name_;
    bool driving_ = false;
    bool level_out_ = false;
    bool routed_ = false;
    bool level_in_ = false;
    Hear hear_ = nullptr;
    void* hear_listener_ = nullptr;
    std::function<void(bool)> pin_function_;
    std::function<void()> drive_listener_;
    std::function<void()> route_listener_;
    Reaction reaction_ = nullptr;
    const void* reaction_context_ = nullptr;
};

}  // namespace sim
