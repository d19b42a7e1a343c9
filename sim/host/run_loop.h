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
#include "soc/time.h"

namespace sim {
class Chip;
class SerialPeer;
}  // namespace sim

namespace sim::host {

class GdbServer;
class SerialBridge;
class StatusPrinter;

class RunLoop {
public:
    enum class End {
        TimeReached,  // the --for time, or the end after a script or after the input
        Interrupted,  // a signal (Ctrl-C)
        Killed,       // gdb's kill
        OutputClosed, // nobody reads standard output any more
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
    // Where the host end's input goes (default: straight to the peer at the current time), and
    // whether that sink still holds some of it back (the input has not ended for the run then).
    void set_input(std::function<void(const std::string&)> sink, std::function<bool()> holding) {
        input_ = std::move(sink);
        holding_ = std::move(holding);
    }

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
    std::function<void(const std::string&)> input_;
    std::function<bool()> holding_;
    RealTimePacer pacer_;
    std::string output_;  // the firmware's bytes since the last forward
};

}  // namespace sim::host
