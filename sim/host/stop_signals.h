#pragma once
// Ctrl-C (SIGINT), SIGTERM and a hang-up end a run cleanly: the handler only sets a flag, which
// the run loop looks at between chunks and the scheduler every few thousand events, so a run
// ends even when a chunk of simulated time cannot finish; the terminal is restored and every
// output closed on the way out. No SA_RESTART: a wait in poll() or a blocked write returns.
// SIGPIPE is ignored while they are installed: a reader that goes away is seen as EPIPE.
#include <csignal>

namespace sim::host {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction saved_[3]{};
    struct sigaction saved_pipe_ {};
};

// Set by the handlers; cleared when StopSignals are installed.
const volatile std::sig_atomic_t& stop_flag();
inline bool stop_requested() {
    return stop_flag() != 0;
}

}  // namespace sim::host
