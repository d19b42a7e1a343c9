#pragma once
// The run: simulated time in chunks, and between chunks the host's side of things (typed
// input, the firmware's output, the debugger, status lines, real-time pacing). Nothing here
// runs per instruction: a chunk is one Chip::run_until call, so the loop costs a few system
// calls per 10 ms of simulated time.
#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include "core/cpu.h"
#include "host/real_time_pacer.h"
#include "host/serial_input_queue.h"
#include "soc/time.h"

namespace sim {
class Chip;
class SerialPeer;
}  // namespace sim

namespace sim::host {

class GdbServer;
class OutputWatch;
class SerialBridge;
class StatusPrinter;

class RunLoop {
public:
    enum class End {
        TimeReached,  // the --for time, or the end after a script or after the input
        Interrupted,  // a signal (Ctrl-C)
        Killed,       // gdb's kill
        OutputClosed, // nobody reads standard output any more
        OutputFailed, // an output could not be written (OutputWatch::failure says which)
        Stopped,      // the core stopped (fault, strict stop, reset request): see reason
    };
    struct Outcome {
        End end = End::TimeReached;
        StopReason reason = StopReason::TimeReached;
    };

    // How long the run goes on after the last scripted or piped character has been sent, so
    // the reply to it is seen.
    static constexpr Picos kLinger = kPicosPerSecond;

    RunLoop(Chip& chip, SerialPeer& peer, SerialBridge& bridge, const volatile std::sig_atomic_t& stop);

    void set_end(Picos t) { end_ = t; }
    void set_fast(bool fast) { fast_ = fast; }
    // End kLinger after the input ends (standard input that is not a terminal, without --for).
    void set_end_after_input(bool on) { end_after_input_ = on; }
    void set_status(StatusPrinter* status) { status_ = status; }
    void set_gdb(GdbServer* gdb) { gdb_ = gdb; }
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

    Chip& chip_;
    SerialPeer& peer_;
    SerialBridge& bridge_;
    const volatile std::sig_atomic_t& stop_;
    std::optional<Picos> end_;
    bool fast_ = false;
    bool end_after_input_ = false;
    StatusPrinter* status_ = nullptr;
    GdbServer* gdb_ = nullptr;
    const OutputWatch* outputs_ = nullptr;
    std::function<std::string(const std::string&)> filter_;
    std::function<bool()> ready_;
    RealTimePacer pacer_;
    SerialInputQueue input_;  // what the host end sent, not yet handed to the peer
    bool overflowing_ = false;  // warned about the input dropped since the queue was last low
    std::string output_;  // the firmware's bytes since the last forward
};

}  // namespace sim::host
