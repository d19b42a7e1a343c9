#include "host/run_loop.h"

#include <poll.h>

#include <algorithm>
#include <vector>

#include "bench/serial_peer.h"
#include "host/bench_prompt.h"
#include "host/gdb_server.h"
#include "host/output_watch.h"
#include "host/serial_bridge.h"
#include "host/status_printer.h"
#include "host/timed_task.h"
#include "soc/chip.h"

namespace sim::host {

namespace {

// Simulated time per chunk: short enough in real time that a typed key reaches the firmware
// within 10 ms, long enough that the loop's system calls cost nothing next to the simulation.
constexpr Picos kRealTimeChunk = 10 * kPicosPerMilli;
constexpr Picos kFastChunk = 20 * kPicosPerMilli;
// How often a halted target (under gdb) looks at its descriptors even without input.
constexpr int kHaltedPollMs = 200;

}  // namespace

RunLoop::RunLoop(Chip& chip, SerialPeer& peer, SerialBridge& bridge,
                 const volatile std::sig_atomic_t& stop)
    : chip_(chip), peer_(peer), bridge_(bridge), stop_(stop) {
    peer_.on_receive(
        [this](const SerialFrame& f) { output_.push_back(static_cast<char>(f.value)); });
}

void RunLoop::forward_output() {
    if (prompt_ != nullptr && prompt_->open()) {
        // Held while the bench prompt is open, so its line stays whole.
        if (output_.size() > kMaxHeldOutput) output_.erase(0, output_.size() - kMaxHeldOutput);
    } else {
        if (!output_.empty()) note_line_end(output_.back() == '\n');
        // Also with nothing new: a bridge may have bytes waiting for a slow client.
        bridge_.write(output_);
        output_.clear();
        if (status_ != nullptr) status_->release();
    }
    if (bridge_.take_client_left()) input_.clear();  // what it had not sent yet goes with it
    if (!ready_ || ready_()) input_.feed(peer_, chip_.now());
    peer_.clear_received();  // the run may be long; the bridge (or output_) has the bytes now
}

void RunLoop::note_line_end(bool ended) {
    // A carriage return alone does not end the firmware's line: a status line after "\r"
    // would be written over the line.
    const bool open = !ended;
    if (open && !line_open_) line_opened_at_ = chip_.now();
    line_open_ = open;
}

bool RunLoop::line_open() const {
    return line_open_ && chip_.now() - line_opened_at_ < kLineHold;
}

Picos RunLoop::next_task() const {
    Picos next = ~Picos{0};
    if (status_ != nullptr) next = std::min(next, status_->next_check());
    for (const TimedTask* t : tasks_) next = std::min(next, t->next_check());
    return next;
}

void RunLoop::poll_tasks() {
    const Picos now = chip_.now();
    // Settings first: a sample at the same time shows the bench as set.
    for (TimedTask* t : tasks_) {
        if (now >= t->next_check()) t->poll(now);
    }
    if (status_ != nullptr && now >= status_->next_check()) status_->poll(now);
}

void RunLoop::wait_and_serve(int timeout_ms) {
    std::vector<pollfd> fds;
    // A full input queue stops the reading (the client's flow control holds the rest back),
    // except on a bridge that drops what overflows, as a serial adapter without flow control.
    if (input_.accepting() || bridge_.drops_overflow()) {
        for (int fd : bridge_.input_fds()) fds.push_back({fd, POLLIN, 0});
    }
    const std::size_t serial_fds = fds.size();
    if (gdb_ != nullptr) {
        for (const pollfd& p : gdb_->poll_fds()) fds.push_back(p);
    }
    if (fds.empty() && timeout_ms == 0) return;
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;  // time-out or a signal

    std::string typed;
    for (std::size_t k = 0; k < serial_fds; ++k) {
        if (fds[k].revents != 0) bridge_.readable(fds[k].fd, typed);
    }
    // The bench prompt takes its escape and its line first; what is left is the firmware's,
    // with the client's Enter mapped as asked.
    if (prompt_ != nullptr && !typed.empty()) typed = prompt_->filter(typed, chip_.now());
    // The terminal echoes Enter (a carriage return or a line feed) as a new line.
    if (!typed.empty()) note_line_end(typed.back() == '\n' || typed.back() == '\r');
    input_.add(filter_ && !typed.empty() ? filter_(typed) : typed);
    if (bridge_.drops_overflow()) {
        if (const std::size_t dropped = input_.drop_overflow(); dropped > 0 && !overflowing_) {
            chip_.diagnostics().warning(
                "serial line", "input arrives faster than the line carries it: " +
                                   std::to_string(dropped) + " bytes dropped, and more may be");
            overflowing_ = true;
        }
        if (input_.size() < SerialInputQueue::kCapacity / 2) overflowing_ = false;
    }
    const bool gdb_ready = std::any_of(fds.begin() + static_cast<std::ptrdiff_t>(serial_fds),
                                       fds.end(), [](const pollfd& p) { return p.revents != 0; });
    if (gdb_ != nullptr && gdb_ready) {
        const bool was_running = gdb_->target_runs();
        gdb_->readable();
        if (!was_running && gdb_->target_runs()) pacer_.restart(chip_.now());
    }
    forward_output();  // a gdb step may have completed a character
}

RunLoop::Outcome RunLoop::run() {
    std::optional<Picos> input_end;  // when the run ends after the input ended
    pacer_.restart(chip_.now());
    poll_tasks();       // settings and samples at time 0
    wait_and_serve(0);  // input already waiting (or already ended) counts from time 0
    for (;;) {
        if (stop_) return {End::Interrupted, StopReason::TimeReached};
        if (gdb_ != nullptr && gdb_->killed()) return {End::Killed, StopReason::TimeReached};
        if (bridge_.output_closed()) return {End::OutputClosed, StopReason::TimeReached};
        if (outputs_ != nullptr && !outputs_->failure().empty()) {
            return {End::OutputFailed, StopReason::TimeReached};
        }
        if (end_after_input_ && !input_end && bridge_.input_ended() && input_.empty()) {
            input_end = std::max({peer_.idle_at(), chip_.now(), end_floor_}) + kLinger;
        }

        const bool runs = gdb_ == nullptr || gdb_->target_runs();
        int wait = kHaltedPollMs;
        if (runs) wait = fast_ ? 0 : pacer_.wait_ms(chip_.now());
        if (runs && wait == 0) {
            Picos until = chip_.now() + (fast_ ? kFastChunk : kRealTimeChunk);
            if (end_) until = std::min(until, *end_);
            if (input_end) until = std::min(until, *input_end);
            until = std::min(until, std::max(next_task(), chip_.now()));
            const StopReason reason = chip_.run_until(until);
            forward_output();
            poll_tasks();
            if (reason == StopReason::Interrupted)
                return {End::Interrupted, StopReason::TimeReached};
            if (reason != StopReason::TimeReached) {
                if (gdb_ == nullptr || !gdb_->attached()) return {End::Stopped, reason};
                std::string message;
                if (reason == StopReason::HardFault || reason == StopReason::Lockup ||
                    reason == StopReason::StackOverflow) {
                    message = chip_.cpu().fault_report().format();
                } else if (reason == StopReason::StrictStop) {
                    message = chip_.diagnostics_listing();
                }
                gdb_->stopped(reason, message);
                continue;
            }
            const bool at_end =
                (end_ && chip_.now() >= *end_) || (input_end && chip_.now() >= *input_end);
            if (at_end) {
                if (gdb_ != nullptr) gdb_->exited();
                return {End::TimeReached, StopReason::TimeReached};
            }
            wait = fast_ ? 0 : pacer_.wait_ms(chip_.now());  // fast: just a look at the input
        }
        wait_and_serve(wait);
    }
}

}  // namespace sim::host
