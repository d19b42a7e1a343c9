#pragma once
// The run: simulated time in chunks, and between chunks the host's side of things (typed
// input, the firmware's output, the debugger, status lines, real-time pacing). Nothing here
// runs per instruction: a chunk is one Chip::run_until call, so the loop costs a few system
// calls per 10 ms of simulated time.
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/cpu.h"
#include "host/real_time_pacer.h"
#include "host/serial_input_queue.h"

namespace sim {
class Chip;
class SerialPeer;
}  // namespace sim

namespace sim::host {

class BenchPrompt;
class GdbServer;
class OutputWatch;
class SerialBridge;
class StatusPrinter;
class TimedTask;

class RunLoop {
public:
    enum class End {
        TimeReached,   // the --for time, or the end after a script or after the input
        Interrupted,   // a signal (Ctrl-C)
        Killed,        // gdb's kill
        OutputClosed,  // nobody reads standard output any more
        OutputFailed,  // an output could not be written (OutputWatch::failure says which)
        Stopped,       // the core stopped (fault, strict stop, reset request): see reason
    };
    struct Outcome {
        End end = End::TimeReached;
        StopReason reason = StopReason::TimeReached;
    };

    // How long the run goes on after the last scripted or piped character has been sent, so
    // the reply to it is seen.
    static constexpr Picos kLinger = kPicosPerSecond;

    RunLoop(Chip& chip, SerialPeer& peer, SerialBridge& bridge,
            const volatile std::sig_atomic_t& stop);

    void set_end(Picos t) { end_ = t; }
    void set_fast(bool fast) { fast_ = fast; }
    // End kLinger after the input ends (standard input that is not a terminal, without --for).
    void set_end_after_input(bool on) { end_after_input_ = on; }
    // ...but not before kLinger after `t` (the last timed setting).
    void set_end_not_before(Picos t) { end_floor_ = t; }
    void set_status(StatusPrinter* status) { status_ = status; }
    void set_gdb(GdbServer* gdb) { gdb_ = gdb; }
    // Recording, timed settings: each runs at the simulated times it asks for.
    void add_task(TimedTask* task) { tasks_.push_back(task); }
    // The terminal's bench prompt: typed bytes pass through it, and the firmware's output
    // waits while it is open.
    void set_prompt(BenchPrompt* prompt) { prompt_ = prompt; }

    // The last character on the serial line's screen (the firmware's, or typed) did not end a
    // line, kLineHold ago at most (a line left open for longer no longer holds status lines).
    bool line_open() const;
    static constexpr Picos kLineHold = 2 * kPicosPerSecond;
    void set_outputs(const OutputWatch* outputs) { outputs_ = outputs; }
    // What the host end's bytes become before they queue for the peer (a client's line
    // conventions), and whether the peer may be handed them yet (the firmware's receiver is
    // on): until then they wait in the queue, and the input has not ended for the run.
    void set_input_filter(std::function<std::string(const std::string&)> filter) {
        filter_ = std::move(filter);
    }
    void set_input_gate(std::function<bool()> ready) { ready_ = std::move(ready); }

    Outcome run();

private:
    void forward_output();
    void wait_and_serve(int timeout_ms);
    Picos next_task() const;
    void poll_tasks();

    Chip& chip_;
    SerialPeer& peer_;
    SerialBridge& bridge_;
    const volatile std::sig_atomic_t& stop_;
    std::optional<Picos> end_;
    bool fast_ = false;
    bool end_after_input_ = false;
    Picos end_floor_ = 0;
    StatusPrinter* status_ = nullptr;
    GdbServer* gdb_ = nullptr;
    std::vector<TimedTask*> tasks_;
    BenchPrompt* prompt_ = nullptr;
    bool line_open_ = false;
    Picos line_opened_at_ = 0;
    void note_line_end(bool ended);
    const OutputWatch* outputs_ = nullptr;
    std::function<std::string(const std::string&)> filter_;
    std::function<bool()> ready_;
    RealTimePacer pacer_;
    SerialInputQueue input_;    // what the host end sent, not yet handed to the peer
    bool overflowing_ = false;  // warned about the input dropped since the queue was last low
    std::string output_;        // the firmware's bytes since the last forward

    // Output held while the bench prompt is open; beyond this the oldest is dropped.
    static constexpr std::size_t kMaxHeldOutput = 1 << 20;
};

}  // namespace sim::host
