/*
 * Turns stop signals into one process-wide flag while a StopSignals object lives, and puts the
 * earlier signal actions back when it is destroyed.
 */
#include "host/stop_signals.h"

namespace sim::host {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) {
    g_stop = 1;
}

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

const volatile std::sig_atomic_t& stop_flag() {
    return g_stop;
}

StopSignals::StopSignals() {
    // Cleared before the handlers go in: the other order could erase a stop request that has just
    // arrived.
    g_stop = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &sa, &saved_[k]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe_);
}

StopSignals::~StopSignals() {
    for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &saved_[k], nullptr);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
}

}  // namespace sim::host
