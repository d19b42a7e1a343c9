#pragma once
// The scope views of --plot: the recent edges of a few pads, frozen each time a chosen command
// has been received by the chip, with the reply that followed it. Edges are kept in a short
// ring per pad, so a fast wave costs a fixed amount of memory.
#include <array>
#include <deque>
#include <string>
#include <vector>

#include "base/time.h"

namespace sim {
class Pad;
}  // namespace sim

namespace sim::host {

struct ScopeTrace {
    std::string pad;
    bool level_at_start = false;
    std::vector<std::pair<Picos, bool>> edges;  // (time, level after it), in the window
};

struct ScopeView {
    Picos from = 0;
    Picos to = 0;       // when the command had been received
    std::string reply;  // the firmware's next line
    std::vector<ScopeTrace> traces;
};

class ScopeCapture {
public:
    // Follows `pads`; the window of a view spans the last kPeriods periods of the faster wave.
    explicit ScopeCapture(std::vector<Pad*> pads);

    // A line the chip received at `t` (calls with other lines are ignored by the caller).
    void command(Picos t);
    // A line the firmware sent: the reply of the last view, if it has none yet.
    void reply(const std::string& text);

    const std::vector<ScopeView>& views() const { return views_; }

    static constexpr std::size_t kRing = 64;
    static constexpr std::size_t kMaxViews = 6;
    static constexpr int kPeriods = 4;
    static constexpr Picos kDefaultWindow = 2 * kPicosPerMilli;
    static constexpr Picos kMaxWindow = 100 * kPicosPerMilli;

private:
    struct Followed {
        Pad* pad;
        std::deque<std::pair<Picos, bool>> edges;
    };
    std::vector<Followed> pads_;
    std::vector<ScopeView> views_;
};

}  // namespace sim::host
