#pragma once
// Real-time pacing: keeps simulated time from running ahead of the wall clock. The run loop
// runs a chunk of simulated time, then asks how long to wait before the next one, and waits
// that long for input at the same time. A simulator slower than real time never waits; when it
// has fallen more than a quarter of a second behind (a slow host, a stop in the debugger) the
// reference moves up, so it does not race afterwards to make the time up.
#include <chrono>

#include "base/time.h"

namespace sim::host {

class RealTimePacer {
public:
    using Clock = std::chrono::steady_clock;

    // Wall time now corresponds to simulated time `sim`.
    void restart(Picos sim, Clock::time_point wall = Clock::now()) {
        sim_base_ = sim;
        wall_base_ = wall;
    }

    // Milliseconds until the wall clock reaches simulated time `sim` (0: it has).
    int wait_ms(Picos sim, Clock::time_point wall = Clock::now()) {
        const auto wall_ps =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wall_base_).count() *
            static_cast<Picos>(1000);
        const Picos sim_ps = sim - sim_base_;
        if (sim_ps > wall_ps) {
            const Picos ahead = sim_ps - wall_ps;
            return static_cast<int>((ahead + kPicosPerMilli - 1) / kPicosPerMilli);
        }
        if (wall_ps - sim_ps > kMaxLag) restart(sim, wall);
        return 0;
    }

private:
    static constexpr Picos kMaxLag = 250 * kPicosPerMilli;
    Picos sim_base_ = 0;
    Clock::time_point wall_base_ = Clock::now();
};

}  // namespace sim::host
