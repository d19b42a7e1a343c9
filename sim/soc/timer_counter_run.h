#pragma once
// A timer counter as a function of time between two of its boundary steps.
//
// Between an overflow, an underflow or a wrap and the next, the counter moves in one direction
// only, one count per counter clock. So its value at any time, and the time at which it reaches
// any value, follow from four numbers: the value at the start, the direction, the time of the
// first step and the step period. The timer model plans one run at a time and re-plans at every
// boundary and at every register write that changes the counting; nothing is ticked.
#include <cstdint>

#include "base/time.h"

namespace sim {

enum class CountMode : std::uint8_t { Up, Down, Centre };

// What the last step of a run is.
enum class RunEnd : std::uint8_t {
    Overflow,   // edge-aligned up: ARR -> 0; centre-aligned: ARR - 1 -> ARR (then down)
    Underflow,  // edge-aligned down: 0 -> ARR; centre-aligned: 1 -> 0 (then up)
    Wrap,       // the counter was above ARR: it runs to its full width and wraps to 0, no update
};

struct CounterRun {
    std::uint32_t start = 0;  // counter value before the first step
    bool down = false;        // direction of the steps
    Picos first_step = 0;     // time of the first step
    Picos step = 1;           // counter clock period
    std::uint64_t steps = 1;  // number of steps up to and including the boundary step
    std::uint32_t end_value = 0;
    bool end_down = false;  // direction after the boundary step
    RunEnd end = RunEnd::Overflow;

    // A run from `value`, for an auto-reload value `arr` > 0 and a counter of `max` (0xFFFF or
    // 0xFFFFFFFF). `down` is the direction in centre mode; the edge-aligned modes have their own.
    static CounterRun plan(std::uint32_t value, bool down, CountMode mode, std::uint32_t arr,
                           std::uint32_t max, Picos first_step, Picos step) {
        CounterRun r;
        r.first_step = first_step;
        r.step = step;
        if (mode == CountMode::Centre) {
            // At a turning point the direction is already the one that leaves it.
            if (value == 0) down = false;
            if (value == arr) down = true;
        } else {
            down = mode == CountMode::Down;
        }
        r.down = down;
        r.end_down = down;
        if (down) {
            r.start = value;
            if (mode == CountMode::Centre) {
                r.steps = value;  // value > 0 here
                r.end_value = 0;
                r.end_down = false;
            } else {
                r.steps = std::uint64_t{value} + 1;
                r.end_value = arr;
            }
            r.end = RunEnd::Underflow;
            return r;
        }
        r.start = value;
        if (value > arr) {
            r.steps = std::uint64_t{max} - value + 1;
            r.end_value = 0;
            r.end = RunEnd::Wrap;
        } else if (mode == CountMode::Centre) {
            r.steps = arr - value;  // value < arr here
            r.end_value = arr;
            r.end_down = true;
            r.end = RunEnd::Overflow;
        } else {
            r.steps = std::uint64_t{arr} - value + 1;
            r.end_value = 0;
            r.end = RunEnd::Overflow;
        }
        return r;
    }

    // Time of step k (1-based), or kNever beyond the 64-bit range.
    Picos step_time(std::uint64_t k) const {
        Picos offset = 0;
        Picos t = 0;
        if (__builtin_mul_overflow(k - 1, step, &offset) ||
            __builtin_add_overflow(first_step, offset, &t)) {
            return kNever;
        }
        return t;
    }
    Picos end_time() const { return step_time(steps); }

    // Steps taken by time `t` (a step at exactly `t` counts).
    std::uint64_t steps_by(Picos t) const {
        return t < first_step ? 0 : (t - first_step) / step + 1;
    }

    // The value after `n` steps, n <= steps.
    std::uint32_t value_after(std::uint64_t n) const {
        if (n >= steps) return end_value;
        const auto k = static_cast<std::uint32_t>(n);
        return down ? start - k : start + k;
    }
    std::uint32_t value_at(Picos t) const { return value_after(steps_by(t)); }

    // The time of the step before the boundary that brings the counter to `v`, or kNever when
    // the run does not pass through `v` (values reached by the boundary step itself are the
    // boundary's business).
    Picos time_of(std::uint32_t v) const {
        std::uint64_t k = 0;
        if (down) {
            if (v >= start) return kNever;
            k = start - v;
        } else {
            if (v <= start) return kNever;
            k = v - start;
        }
        return k < steps ? step_time(k) : kNever;
    }

    // Moves the start to time `t` (before the boundary step): the steps taken so far become
    // the new start value, and the step phase is kept.
    void advance_to(Picos t) {
        std::uint64_t n = steps_by(t);
        if (n >= steps) n = steps - 1;
        if (n == 0) return;
        start = value_after(n);
        first_step += n * step;
        steps -= n;
    }
};

}  // namespace sim
