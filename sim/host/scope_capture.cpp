/*
 * Records level changes on a set of pads and freezes the recent ones into snapshots. Pad callbacks
 * fill one ring per pad. Then command() cuts one time window, shared by all traces, out of the
 * rings, and reply() adds text to the newest snapshot.
 */
#include "host/scope_capture.h"

#include <algorithm>

#include "soc/pad.h"

namespace sim::host {

ScopeCapture::ScopeCapture(std::vector<Pad*> pads) {
    pads_.reserve(pads.size());
    for (Pad* p : pads) pads_.push_back({p, {}});
    for (std::size_t k = 0; k < pads_.size(); ++k) {
        // The callback keeps this and an index, so the object must stay at its address while pads
        // can still call it.
        pads_[k].pad->on_change([this, k](const Pad& p) {
            auto& ring = pads_[k].edges;
            ring.emplace_back(p.last_change(), p.level());
            if (ring.size() > kRing) ring.pop_front();
        });
    }
}

void ScopeCapture::command(Picos t) {
    if (views_.size() >= kMaxViews || pads_.empty()) return;
    ScopeView v;
    v.to = t;
    // Every second edge is one period back: the window spans kPeriods periods of the faster
    // wave, and no more than kMaxWindow (a wave that stopped long ago shows as a level).
    Picos window = kMaxWindow;
    const std::size_t back = 2 * kPeriods;
    for (const Followed& f : pads_) {
        // With edges 0.5 ms apart, eight edges back from the newest is 4 ms, so the window is 4 ms
        // plus the time since that edge.
        if (f.edges.size() > back)
            window = std::min(window, t - f.edges[f.edges.size() - 1 - back].first);
    }
    if (window == kMaxWindow && std::all_of(pads_.begin(), pads_.end(), [](const Followed& f) {
            return f.edges.size() <= 2 * kPeriods;
        })) {
        window = kDefaultWindow;
    }
    v.from = t > window ? t - window : 0;
    for (const Followed& f : pads_) {
        ScopeTrace trace;
        trace.pad = f.pad->name();
        trace.level_at_start = f.pad->level();
        bool known = false;
        for (const auto& [at, level] : f.edges) {
            if (at <= v.from) {
                trace.level_at_start = level;
                known = true;
            } else if (at <= t) {
                // With no earlier edge in the ring, the starting level is the opposite of what the
                // first edge inside the window led to.
                if (!known && trace.edges.empty()) trace.level_at_start = !level;
                trace.edges.emplace_back(at, level);
            }
        }
        if (!known && trace.edges.empty()) trace.level_at_start = f.pad->level();
        v.traces.push_back(std::move(trace));
    }
    views_.push_back(std::move(v));
}

void ScopeCapture::reply(const std::string& text) {
    if (!views_.empty() && views_.back().reply.empty()) views_.back().reply = text;
}

}  // namespace sim::host
